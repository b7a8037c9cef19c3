// The tables and the significance report of the transcript, written with the
// console writer from the arrays the analysis leaves.
#pragma once

#include <cstdint>

#include "stability/program_data.h"

namespace permut {

class ListWriter;

// "         year pooled(y)", one row per step, then the one-blank record.
void print_pooled_table(ListWriter& out, const ProgramData& d);
// "changeOR(y)      relW(y)            Zobs(y)", rows, the one-blank record.
void print_stability_table(ListWriter& out, const ProgramData& d);
// A run's "run=" record.
void print_run(ListWriter& out, std::int64_t run);
// The one-blank record, then a "sig" row for every p-value EXCEED(j) at or
// above the significance level.
void print_significance(ListWriter& out, const ProgramData& d);

}  // namespace permut
