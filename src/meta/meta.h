// Cumulative DerSimonian-Laird random-effects meta-analysis of odds ratios.
//
// The code here is fast; the plain version that defines its bits, pass after
// pass, is tests/meta/meta_reference.h, and tests/meta/meta_reference_test.cc
// holds the two side by side. Change both together.
#pragma once

#include <cstdint>

#include "core/checked_array.h"

namespace permut {

// How steps are pooled side by side: WIDTH doubles to a vector, VECS vectors
// interleaved, so LANES steps to a group.
namespace meta_lanes {
inline constexpr int WIDTH = 4;
inline constexpr int VECS = 3;
inline constexpr int LANES = WIDTH * VECS;
using vector = double __attribute__((vector_size(WIDTH * sizeof(double))));
}  // namespace meta_lanes

// Everything one META call works in. The caller owns it and may pass the same
// workspace to any number of calls: a call reads nothing an earlier call left
// behind (per-study positions beyond NSTUDIES read as zero, as in a fresh
// program). After a call, per step j = 1..NSTEPS, the program's own arrays:
//   QSTAT(j)  heterogeneity Q of the fixed-effect estimate
//   TAU2(j)   DerSimonian-Laird between-study variance (0 where not estimable)
//   SUMWR(j)  sum of the random-effects weights; the pooled log odds ratio has
//             the standard error sqrt(1 / SUMWR(j))
struct MetaWorkspace {
  // Per study: 1/VAR(i) and LOG(OR(i)) as stored, at 1..NSTUDIES of the call.
  RealArray WFIX, LOGOR;
  // Per step: fixed-effect sums, mean and standard error, Q, TAU2 and the
  // random-effects sums.
  RealArray SUMWY, SUMW, SUMW2, FEMEAN, FESE, QSTAT, TAU2, SUMWRY, SUMWR;

  // Working storage of the passes, 0-based by study (index 0 unused) or step.
  struct Scratch {
    // WFIX(i) and LOGOR(i) as doubles, and 1/WFIX(i), which pass 9 needs for
    // every step.
    double weight[MAXDIM + 1], log_or[MAXDIM + 1], inverse_weight[MAXDIM + 1];
    // Running sums over studies 1..i, each stored to float after every term
    // exactly as the sum of one step is: sum w*y, sum w and sum w^2 of pass 3,
    // sum wr*y and sum wr of pass 9 with a between-study variance of +0, and
    // the subjects of pass 17.
    float prefix_wy[MAXDIM + 1], prefix_w[MAXDIM + 1], prefix_w2[MAXDIM + 1];
    float prefix_wry[MAXDIM + 1], prefix_wr[MAXDIM + 1];
    std::int32_t prefix_subjects[MAXDIM + 1];
    // K(j) = trunc(YEARSTEP(j)), the studies pooled at step j.
    std::int32_t studies_in_step[MAXDIM + 1];
    // For a group of steps pooled side by side, per study i and vector of
    // lanes: each lane's running sum after study i (Q in pass 6, sum wr*y in
    // pass 9) and the running sum of the weights (pass 9). A lane reads its
    // own at its K.
    meta_lanes::vector lane_sum[MAXDIM + 1][meta_lanes::VECS];
    meta_lanes::vector lane_weight_sum[MAXDIM + 1][meta_lanes::VECS];
  } scratch;
};

// For every step j = 1..NSTEPS, pools studies 1..K(j), K(j) = trunc(YEARSTEP(j)):
//   POOLED(j)   = exp(sum WRAND*LOGOR / sum WRAND)
//   POOLEDSE(j) = exp(sqrt(1 / sum WRAND))
//   CUMSUBJ(j)  = sum NSUBJ (wrapping 32-bit sum)
// Reads OR, VAR at 1..NSTUDIES; writes the three outputs at 1..NSTEPS only.
// Stops the run through LOG, SQRT, EXP or the index check on degenerate data.
void META(const RealArray& OR, const RealArray& VAR, const RealArray& YEARSTEP, const IntArray& NSUBJ,
          RealArray& POOLED, RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t& NSTUDIES,
          const std::int32_t& NSTEPS, MetaWorkspace& work);

// The same call with every array named, as the program makes it: nine
// arguments of two types are too easy to swap by position.
//   META({.OR = d.OR, .VAR = d.VAR, .YEARSTEP = d.YEARSTEP, .NSUBJ = d.NSUBJ, .POOLED = d.POOLED,
//         .POOLEDSE = d.POOLEDSE, .CUMSUBJ = d.CUMSUBJ, .NSTUDIES = d.NSTUDIES, .NSTEPS = d.NSTEPS}, work);
struct MetaCall {
  const RealArray& OR;
  const RealArray& VAR;
  const RealArray& YEARSTEP;
  const IntArray& NSUBJ;
  RealArray& POOLED;
  RealArray& POOLEDSE;
  IntArray& CUMSUBJ;
  std::int32_t NSTUDIES;
  std::int32_t NSTEPS;
};
void META(const MetaCall& call, MetaWorkspace& work);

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
struct GatheredCall {
  const StudyTerms& terms;
  const IntArray& ORDER;
  const RealArray& YEARSTEP;
  const IntArray& NSUBJ;
  RealArray& POOLED;
  RealArray& POOLEDSE;
  IntArray& CUMSUBJ;
  std::int32_t NSTUDIES;
  std::int32_t NSTEPS;
};
void meta_gathered(const GatheredCall& call, MetaWorkspace& work);

}  // namespace permut
