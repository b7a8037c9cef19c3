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

// ZSTAT on the observed order.
void observed_statistic(ProgramData& d);
// NRUNS permutation runs drawing from `stream`, pooling in `work` (the
// caller's, so that the runs allocate nothing); counts exceedances:
// exceed_count(j) counts the runs with ZPERM(j) >= ZOBS(j). Returns false when
// `progress` cancelled the runs (the counts then cover the runs done).
bool permutation_runs(ProgramData& d, ClockDraw& stream, MetaWorkspace& work, const RunChoices& choices = {});
// EXCEED(j) = exceed_count(j) / NRUNS, j = 1..trunc(NRATIOS).
void p_values(ProgramData& d);

}  // namespace permut
