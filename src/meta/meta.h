// Cumulative DerSimonian-Laird random-effects meta-analysis of odds ratios.
#pragma once

#include <cstdint>

#include "core/checked_array.h"

namespace permut {

// For every step j = 1..NSTEPS, pools studies 1..K(j), K(j) = trunc(YEARSTEP(j)):
//   POOLED(j)   = exp(sum WRAND*LOGOR / sum WRAND)
//   POOLEDSE(j) = exp(sqrt(1 / sum WRAND))
//   CUMSUBJ(j)  = sum NSUBJ (wrapping 32-bit sum)
// Reads OR, VAR at 1..NSTUDIES; writes the three outputs at 1..NSTEPS only.
// Stops the run through LOG, SQRT, EXP or the index check on degenerate data.
void META(const RealArray& OR, const RealArray& VAR, const RealArray& YEARSTEP, const IntArray& NSUBJ,
          RealArray& POOLED, RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t& NSTUDIES,
          const std::int32_t& NSTEPS);

// For tests: pool steps with the lanes built for the baseline instruction set
// even where the processor has AVX2 (true), or as the processor allows (false).
void use_baseline_lanes(bool baseline);

// The per-study terms of META's first pass, 1/VAR(i) and LOG(OR(i)), made once
// for the studies in their observed order.
struct StudyTerms {
  RealArray WFIX, LOGOR;
};

// Fills terms(1..NSTUDIES) and returns true, or returns false (having stopped
// nothing) when NSTUDIES is outside 1..100 or LOG would stop for some OR(i).
bool study_terms(const RealArray& OR, const RealArray& VAR, const std::int32_t& NSTUDIES, StudyTerms& terms);

// META on the studies in the order ORDER(1..NSTUDIES), with terms from
// study_terms: the same POOLED, CUMSUBJ and stops as META(OR(ORDER(i)),
// VAR(ORDER(i)), YEARSTEP, NSUBJ, ...), where NSUBJ is already in that order.
// POOLEDSE, which nobody reads, is not formed (it holds 0 or the standard
// error): only the stops of its square root and exponential are kept.
void META_GATHERED(const StudyTerms& terms, const IntArray& ORDER, const RealArray& YEARSTEP, const IntArray& NSUBJ,
                   RealArray& POOLED, RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t& NSTUDIES,
                   const std::int32_t& NSTEPS);

}  // namespace permut
