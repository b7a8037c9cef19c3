// The observed tables, the permutation runs and the significance report.
//
// The runs take shortcuts (repeated rearrangements in one jump, the observed
// study terms gathered); the plain runs that define their records, stops and
// bits are tests/stability/runs_reference.h, compared in runs_reference_test.cc.
#pragma once

#include "stability/program_data.h"

namespace permut {

class ListWriter;

// "         year pooled(y)", one row per step, then the one-blank record.
void print_pooled_table(ListWriter& out, const ProgramData& d);
// ZSTAT on the observed order.
void observed_statistic(ProgramData& d);
// "changeOR(y)      relW(y)            Zobs(y)", rows, the one-blank record.
void print_stability_table(ListWriter& out, const ProgramData& d);
// NRUNS permutation runs, each announced by a "run=" record; counts exceedances.
// exceed_count(j) counts the runs with ZPERM(j) >= ZOBS(j). The program starts at
// run 1; a later `first_run` lets a test reach the last run numbers quickly.
void permutation_runs(ListWriter& out, ProgramData& d, std::int32_t first_run = 1);
// The one-blank record, the p-values and the "sig" rows.
void significance_report(ListWriter& out, ProgramData& d);

}  // namespace permut
