// The program driver: dialogue, input files, and the fixed order of phases.
#pragma once

#include <cstdint>

#include "stability/program_data.h"

namespace permut {

// First thing in the process, before anything is opened or allocated (the
// program calls it from its first static initialiser): the standard
// descriptors and signal dispositions (platform::prepare_process), the
// memory handler and the stack overflow handler.
void begin_process();

// Numeric settings, interrupt handlers and the start-up draw.
void start_up();

struct ObservedSteps;

// Runs the whole program on the static ProgramData; returns after a normal run.
// With `observed`, also keeps what the results file needs of the observed order.
void PERMUT(ObservedSteps* observed = nullptr);

// The static ProgramData, as the last run left it.
const ProgramData& program_data();

// The four input files into OR, VAR, NSUBJ, YEARSTEP, then STUDYIDX.
void read_input_files(ProgramData& d);

class ListWriter;
struct MetaWorkspace;
// Everything after the files, in order: META on the observed order (in
// `observed`, which holds that call's per-step arrays afterwards), the pooled
// table, ZSTAT, the stability table, the permutation runs and the report.
void analyse(ListWriter& out, ProgramData& d, MetaWorkspace& observed);

}  // namespace permut
