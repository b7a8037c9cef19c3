// The program driver: dialogue, input files, and the fixed order of phases.
#pragma once

#include <cstdint>
#include <optional>

#include "stability/program_data.h"
#include "stability/runs.h"

namespace permut {

// First thing in the process, before anything is opened or allocated (the
// program calls it from its first static initialiser): the standard
// descriptors and signal dispositions (platform::prepare_process), the
// memory handler and the stack overflow handler.
void begin_process();

// Numeric settings, interrupt handlers and the start-up draw, which seeds the
// runs with `seed` (1..2147483646) or, without one, from the time of day
// (clock_seed(read_clock())). Returns the seed the runs start from, which a
// later program run given as --seed repeats exactly.
std::int32_t start_up(std::optional<std::int32_t> seed = std::nullopt);

struct ObservedSteps;

// Runs the whole program on the static ProgramData; returns after a normal run.
// With `observed`, also keeps what the results file needs of the observed order.
// `choices` says how the permutation runs are made.
void PERMUT(ObservedSteps* observed = nullptr, const RunChoices& choices = {});

// The static ProgramData, as the last run left it.
const ProgramData& program_data();

// The four input files into OR, VAR, NSUBJ, YEARSTEP, then STUDYIDX.
void read_input_files(ProgramData& d);

class ListWriter;
struct MetaWorkspace;
// Everything after the files, in order: META on the observed order (in
// `observed`, which holds that call's per-step arrays afterwards), the pooled
// table, ZSTAT, the stability table, the permutation runs and the report.
void analyse(ListWriter& out, ProgramData& d, MetaWorkspace& observed, const RunChoices& choices = {});

}  // namespace permut
