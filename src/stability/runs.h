// The observed statistic, the permutation runs and their p-values.
//
// The runs take shortcuts (repeated rearrangements in one jump, the observed
// study terms gathered); the plain runs that define their records, stops and
// bits are tests/stability/runs_reference.h, compared in runs_reference_test.cc.
#pragma once

#include <functional>

#include "stability/program_data.h"

namespace permut {

class ClockDraw;
struct MetaWorkspace;

// How the permutation runs are made.
struct RunChoices {
  // false: each run rearranges the step sizes (carried from run to run) and the
  // study order. true: each run rearranges only the study order and pools at
  // the observed boundaries, drawing nothing for the steps.
  bool keep_steps = false;
  // Called after every run with its ZPERM (1..trunc(NRATIOS) hold the run's
  // statistic), for what needs each run's statistic and not only the counts.
  std::function<void(const RealArray& ZPERM)> observe;
  // The program starts at run 1; a later first run lets a test reach the last
  // run numbers quickly.
  std::int64_t first_run = 1;
  // Called at the start of each run with its number, before anything of the
  // run is drawn (the console program writes the run's "run=" record), so a
  // stop within the run comes after it.
  std::function<void(std::int64_t run)> announce;
  // Called after every `progress_every` runs (progress_every >= 1) and after
  // the last one, with the number of the run just done; returning false
  // cancels the runs that remain.
  std::function<bool(std::int64_t runs_done)> progress;
  std::int64_t progress_every = 1000;
};

// Each run's rearrangement of the study order, and of the step sizes when it
// does not keep them, is this many PERMUTE calls, of which the last one's
// result is used: each call draws one value from the stream, so a run draws a
// fixed number of values (10 keeping the steps, 20 otherwise).
inline constexpr int REARRANGEMENTS_PER_RUN = 10;

// ZSTAT on the observed order.
void observed_statistic(ProgramData& d);
// The step sizes of one run that does not keep the steps: STEPSIZE from the
// current boundaries YEARSTEP, rearranged into PSTEPSIZE with
// REARRANGEMENTS_PER_RUN draws from `stream`, and YEARSTEP rewritten from
// them. The boundaries are carried from run to run: this is the only state
// one run hands the next.
void shuffle_step_sizes(ProgramData& d, ClockDraw& stream);
// NRUNS permutation runs drawing from `stream`, pooling in `work` (the
// caller's, so that the runs allocate nothing); counts exceedances:
// exceed_count(j) counts the runs with ZPERM(j) >= ZOBS(j). Returns false when
// `progress` cancelled the runs (the counts then cover the runs done).
bool permutation_runs(ProgramData& d, ClockDraw& stream, MetaWorkspace& work, const RunChoices& choices = {});
// EXCEED(j) = exceed_count(j) / NRUNS, j = 1..trunc(NRATIOS).
void p_values(ProgramData& d);

}  // namespace permut
