// The plain permutation runs: every rearrangement made one call at a time,
// the permuted studies copied out and pooled by the plain META, the plain
// ZSTAT after it. They define what the runs in src/stability must produce:
// the same records, stops and arrays.
#pragma once

#include "meta/meta_reference.h"
#include "stability/program_data.h"

namespace permut {
class ListWriter;
}

namespace permut::reference {

// ZSTAT on the observed order, with the observed reference weight.
void observed_statistic(ProgramData& d);

// NRUNS runs, each announced by its "run=" record; `work` holds the plain
// META's arrays of the run (a fresh set for a fresh process).
void permutation_runs(ListWriter& out, ProgramData& d, MetaWork& work);

}  // namespace permut::reference
