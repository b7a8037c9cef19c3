// The program driver: dialogue, input files, and the fixed order of phases.
#pragma once

#include <cstdint>

#include "engine/program.h"
#include "random/permute.h"
#include "stability/program_data.h"

namespace permut {

// First thing in the process, before anything is opened or allocated (the
// program calls it from its first static initialiser): the standard
// descriptors and signal dispositions (platform::prepare_process), the
// memory handler and the stack overflow handler.
void begin_process();

// Numeric settings, interrupt handlers and the console program's stop
// routine for the engine's stops.
void start_up();

// The local time of day.
ClockTime read_clock();

// Runs the whole program on `d` (zero at the start), the runs seeded with
// `seed` (1..2147483646); returns after a normal run. With `observed`, also
// keeps what the results file needs of the observed order. With `keep_steps`
// the runs rearrange only the study order (RunChoices::keep_steps); the
// transcript is computed as without it. With the recommended `analysis` the
// transcript shows its statistic and p-values (engine::analyse_program), and
// `step_year` (one year per step, else empty) is its trend test's covariate.
void PERMUT(ProgramData& d, std::int32_t seed, engine::ObservedSteps* observed = nullptr, bool keep_steps = false,
            engine::Analysis analysis = engine::Analysis::Classic, const std::vector<double>& step_year = {});

// How long the reading of the data files waits for a writer of the folder
// (permut-prepare replacing them), saying once that it waits.
inline constexpr double DATA_WAIT_SECONDS = 30;

// Before the first prompt: why the data files in the working directory
// cannot be read as one set, or "". A replacement left unfinished there (a
// permut-prepare stopped while it renamed them) is such a reason; a writer
// at work now is not yet (the reading waits for it).
std::string unfinished_data_files();

// The four input files into OR, VAR, NSUBJ, YEARSTEP, then STUDYIDX, under
// the folder's shared lock (waiting at most DATA_WAIT_SECONDS for a writer);
// a folder with an unfinished replacement, or a writer that does not finish
// in time, ends the process with a message and EXIT_DATA_FILES_UNFINISHED,
// nothing read and nothing created.
void read_input_files(ProgramData& d);

class ListWriter;
// Everything after the files, in order: META on the observed order, the pooled
// table, ZSTAT, the stability table, the permutation runs drawing from
// `stream` (as `keep_steps` says) and the report, written to `out`.
void analyse(ListWriter& out, ProgramData& d, ClockDraw& stream, engine::ObservedSteps* observed = nullptr,
             bool keep_steps = false, engine::Analysis analysis = engine::Analysis::Classic,
             const std::vector<double>& step_year = {});

}  // namespace permut
