// The observed tables, the permutation runs and the significance report.
//
// The runs take shortcuts (repeated rearrangements in one jump, the observed
// study terms gathered); the plain runs that define their records, stops and
// bits are tests/stability/runs_reference.h, compared in runs_reference_test.cc.
#pragma once

#include <functional>

#include "stability/program_data.h"

namespace permut {

class ListWriter;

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
};

// "         year pooled(y)", one row per step, then the one-blank record.
void print_pooled_table(ListWriter& out, const ProgramData& d);
// ZSTAT on the observed order.
void observed_statistic(ProgramData& d);
// "changeOR(y)      relW(y)            Zobs(y)", rows, the one-blank record.
void print_stability_table(ListWriter& out, const ProgramData& d);
// NRUNS permutation runs, each announced by a "run=" record; counts exceedances.
// exceed_count(j) counts the runs with ZPERM(j) >= ZOBS(j).
void permutation_runs(ListWriter& out, ProgramData& d, const RunChoices& choices = {});
// The one-blank record, the p-values and the "sig" rows.
void significance_report(ListWriter& out, ProgramData& d);

}  // namespace permut
