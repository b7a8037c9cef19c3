// The recommended analysis's statistic and its runs: the order of the studies
// shuffled at the observed boundaries, the change measured on the log scale,
// each step pooled over its studies in their observed index order.
//
// Why each choice:
// - (ln changeOR)^2 is symmetric on the log scale: halving and doubling the
//   pooled odds ratio weigh the same, so calling the other arm the treatment
//   (every OR replaced by 1/OR) gives the same statistic.
// - A run that pools the same set of studies at every step from j on as the
//   observed order must give exactly ZOBS(j), or rounding decides whether it
//   counts as reaching it: the sums of a step meet its studies in index order
//   whatever their positions (meta_in_study_order).
// - The observed order is one of the orders the null makes equally likely, so
//   it counts as a run: p = (b + 1) / (R + 1), never 0.
#pragma once

#include <cstdint>
#include <functional>

#include "stability/program_data.h"
#include "stability/runs.h"

namespace permut {

class ClockDraw;
struct MetaWorkspace;
struct StudyTerms;

// With L = trunc(NRATIOS), from the pooled log odds ratios LP(1..L+1) and
// the cumulative subjects S(1..L):
//   C(j) = S(j) as a real,
//   Z(j) = sum over k = j..L of (LP(k+1) - LP(k))^2 * sqrt(C(k) / W),
// summed downward with the roundings of ZSTAT (the square held in float, one
// rounding per stored partial sum). The difference is taken on the log scale
// itself, so negating every LP negates it exactly and Z stays the same.
// Stops as ZSTAT does (L outside 1..100, an undefined or negative C(k)/W).
void symmetric_statistic(const RealArray& LP, const IntArray& S, float W, RealArray& C, RealArray& Z,
                         const float& NRATIOS);

// The observed analysis of the recommended statistic: the pooled log odds
// ratios of the observed order (the same bits as META's), ZOBS and CUMW, and
// CHANGEOR = POOLED(j+1) / POOLED(j) as ZSTAT forms it for the stability
// table. Fills `terms` (the observed studies' 1/VAR and LOG(OR)) for the runs.
// Requires META to have run on the observed order (POOLED, CUMSUBJ).
void observed_symmetric_statistic(ProgramData& d, StudyTerms& terms, MetaWorkspace& work);

// How one set of order runs is made.
struct OrderRunChoices {
  // The studies at positions 1..fixed keep their places; positions
  // fixed+1..NSTUDIES are shuffled (0: the whole order).
  std::int32_t fixed = 0;
  std::int64_t runs = 0;
  // The runs made are first_run..runs: a later first run continues a set of
  // runs from the stream as it stands after run first_run - 1 (a thread's
  // share of them).
  std::int64_t first_run = 1;
  // Steps before first_step pool only fixed studies: they are not pooled
  // again, and keep the observed figures in ZPERM's sums.
  std::int32_t first_step = 1;
  // Whether the runs count exceedances into exceed_count (the main runs).
  bool count_exceedances = false;
  // At the start of each run, with its number 1..runs.
  std::function<void(std::int64_t run)> announce;
  // After each run, with its statistic (ZPERM(1..L)) and its order
  // (PSTUDYIDX(1..NSTUDIES): position i holds study PSTUDYIDX(i)).
  std::function<void(const RealArray& ZPERM, const IntArray& PSTUDYIDX)> observe;
  // After every `progress_every` runs and after the last, with the number of
  // the run just done; returning false cancels the rest.
  std::function<bool(std::int64_t runs_done)> progress;
  std::int64_t progress_every = 1000;
};

// `choices.runs` runs drawing from `stream`: each rearranges the shuffled
// positions (REARRANGEMENTS_PER_RUN rearrangements, the last used, as the
// classic runs draw them, so REARRANGEMENTS_PER_RUN draws a run, none when no
// position is shuffled; with fixed = 0 the same orders as the classic runs that keep the
// steps), pools at the observed boundaries YEARSTEP with meta_in_study_order
// and forms ZPERM with symmetric_statistic against the observed CUMW(L).
// Requires observed_symmetric_statistic on `d` and `terms`. Returns false
// when `progress` cancelled.
bool order_runs(ProgramData& d, const StudyTerms& terms, ClockDraw& stream, MetaWorkspace& work,
                const OrderRunChoices& choices);

// EXCEED(j) = (exceed_count(j) + 1) / (NRUNS + 1), j = 1..L; NaN without
// runs (NRUNS <= 0), where no p-value exists.
void order_p_values(ProgramData& d);

}  // namespace permut
