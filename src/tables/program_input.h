// The engine's input for a prepared data set: the values the console program
// reads from the data files permut-prepare writes for it, so that every front
// end that skips the files (the browser page, the R package) analyses exactly
// the console program's values.
//
// Pure code: no I/O, no printing, no exit; an R package compiles it.
#pragma once

#include "engine/analysis.h"
#include "tables/data_set.h"

namespace permut::tables {

// OR(i) and VAR(i) as program_float of the study's odds ratio and variance
// (the float the list reader makes of its nine digits in OR.txt and VAR.txt),
// NSUBJ(i) the study's subjects, YEARSTEP(j) the studies pooled at step j.
// The runs, the seed and the rest of the settings keep engine::Input's
// defaults: they are the caller's.
// Example: for the bundled bcg table, odds_ratio[0] is the float nearest to
// 0.391138273, the first line of its OR.txt, and subjects[0] == 262.
engine::Input program_input(const DataSet& data);

}  // namespace permut::tables
