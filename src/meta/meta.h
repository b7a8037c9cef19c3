// Cumulative DerSimonian-Laird random-effects meta-analysis of odds ratios.
//
// The code here is fast; the plain version that defines its bits, pass after
// pass, is tests/meta/meta_reference.h, and tests/meta/meta_reference_test.cc
// holds the two side by side. Change both together.
//
// The computation is a fixed sequence of passes, each finished for all its
// indices before the next starts (so the first stop met decides the report).
// The comments here, in meta.cc and in the tests name them by number; K(j) is
// trunc(YEARSTEP(j)), i runs over the studies 1..K(j) of step j:
//    1  per study: WFIX(i) = 1 / VAR(i), LOGOR(i) = LOG(OR(i))
//    2  per step: the six sums set to 0
//    3  per step over its studies: SUMWY += LOGOR WFIX, SUMW += WFIX, SUMW2 += WFIX^2
//    4  FEMEAN = SUMWY / SUMW
//    5  FESE = SQRT(1 / SUMW)
//    6  per step over its studies: QSTAT += (LOGOR - FEMEAN)^2 WFIX
//    7  TAU2 = (QSTAT - (YEARSTEP - 1)) / (SUMW - SUMW2 / SUMW)
//    8  TAU2 = 0 where it is negative or +infinity, and where QSTAT = 0 (a NaN
//       stays NaN)
//    9  per step over its studies: WRAND = 1 / (1 / WFIX + TAU2),
//       SUMWRY += LOGOR WRAND, SUMWR += WRAND
//   10  POOLED = SUMWRY / SUMWR
//   11  POOLEDSE = SQRT(1 / SUMWR)
//   12-15  FEMEAN, FESE, POOLED, POOLEDSE each through EXP, one pass each
//   16  CUMSUBJ = 0
//   17  per step over its studies: CUMSUBJ += NSUBJ (32-bit, wrapping)
// Every value is stored to float as it is formed (numeric.h).
#pragma once

#include <cstdint>
#include <memory>

#include "engine_core/checked_array.h"

namespace permut {

struct MetaScratch;  // the passes' working storage (meta_scratch.h, internal)

// How steps are pooled side by side. Both give the same bits; Baseline is for
// tests that check so on a processor with AVX2.
enum class MetaLanes {
  Fastest,   // AVX2 where the processor has it, else the baseline instruction set
  Baseline,  // the baseline instruction set's vectors only
};

// Everything one META call works in. The caller owns it and may pass the same
// workspace to any number of calls, from one thread at a time: a call reads
// nothing an earlier call left behind (per-study positions beyond NSTUDIES
// read as zero, as in a fresh program). After a call, per step j = 1..NSTEPS,
// the program's own arrays:
//   QSTAT(j)  heterogeneity Q of the fixed-effect estimate
//   TAU2(j)   DerSimonian-Laird between-study variance (0 where not estimable)
//   SUMWR(j)  sum of the random-effects weights; the pooled log odds ratio has
//             the standard error sqrt(1 / SUMWR(j))
struct MetaWorkspace {
  MetaWorkspace();
  ~MetaWorkspace();
  MetaWorkspace(MetaWorkspace&&) noexcept;
  MetaWorkspace& operator=(MetaWorkspace&&) noexcept;

  // Per study: 1/VAR(i) and LOG(OR(i)) as stored, at 1..NSTUDIES of the call.
  RealArray WFIX, LOGOR;
  // Per step: fixed-effect sums, mean and standard error, Q, TAU2 and the
  // random-effects sums.
  RealArray SUMWY, SUMW, SUMW2, FEMEAN, FESE, QSTAT, TAU2, SUMWRY, SUMWR;

  MetaLanes lanes = MetaLanes::Fastest;
  std::unique_ptr<MetaScratch> scratch;
};

// For every step j = 1..NSTEPS, pools studies 1..K(j), K(j) = trunc(YEARSTEP(j)):
//   POOLED(j)   = exp(sum WRAND*LOGOR / sum WRAND)
//   POOLEDSE(j) = exp(sqrt(1 / sum WRAND))
//   CUMSUBJ(j)  = sum NSUBJ (wrapping 32-bit sum)
// Reads OR, VAR at 1..NSTUDIES; writes the three outputs at 1..NSTEPS only.
// Stops through LOG, SQRT, EXP or the index check on degenerate data.
// Every array is named, as the program calls it: nine arguments of two types
// are too easy to swap by position.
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

// The pooling of a run that keeps the observed boundaries, with equal sets of
// studies giving equal bits: step j pools the studies at positions 1..K(j) of
// the order ORDER(1..NSTUDIES), but sums over them in their observed index
// order (study 1 first), whatever their positions. Each sum is formed and
// stored as META forms it, so for the identity order every figure equals
// META's bit for bit. terms and NSUBJ are by observed study; K(j) beyond
// NSTUDIES pools every study. Only steps first_step..NSTEPS are pooled (the
// others keep what they held). Writes per step LOGPOOLED (the pooled log odds
// ratio, before EXP), CUMSUBJ, and the workspace's SUMWY, SUMW, SUMW2,
// FEMEAN, QSTAT, TAU2, SUMWRY, SUMWR. Stops as META does on the same sums
// (SQRT of a negative or undefined sum, EXP of an undefined or overflowing
// mean or standard error).
struct StudyOrderCall {
  const StudyTerms& terms;
  const IntArray& ORDER;
  const RealArray& YEARSTEP;
  const IntArray& NSUBJ;
  RealArray& LOGPOOLED;
  IntArray& CUMSUBJ;
  std::int32_t NSTUDIES;
  std::int32_t NSTEPS;
  std::int32_t first_step = 1;
};
void meta_in_study_order(const StudyOrderCall& call, MetaWorkspace& work);

}  // namespace permut
