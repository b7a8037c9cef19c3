// The console program's results file (--results): one CSV row per information
// step of the observed order, and its writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vector>

#include "engine/program.h"
#include "results/results_file.h"
#include "stability/program_data.h"

namespace permut {

// What the results file needs of the observed META call beyond ProgramData.
using engine::ObservedSteps;

// The file's text: a header row, then one row per step (the library's
// figures, engine::step_figures), LF line ends. Floats are written in the
// fewest digits that read back as the same float; a value a step does not
// have (the last step's change ratio, a p-value without runs) is an empty
// field, and `stable` is 1 or 0.
std::string results_csv(const ProgramData& d, const ObservedSteps& observed);
// The same from the figures themselves (one text for every front end).
using results::results_csv;

// Why the results file `path` cannot be written, or "" when it can: a
// folder, a dangling link, a missing or unwritable folder, or the very file
// standard output or standard input is (same device and inode), whose
// transcript or answers would be lost. Creates and opens nothing, so that it
// can be asked before the first prompt.
std::string results_file_refusal(const std::string& path);

// "permut: cannot write the results file FULL-PATH: REASON" on standard error;
// `what` names the file ("results file", "report").
void report_results_failure(const std::string& path, const std::string& reason, std::string_view what = "results file");

// Writes the text as the file `path` by the file layer's rules: a regular
// file (or a link's final target) is replaced in one step through a
// temporary beside it, which an interrupt or a termination request removes;
// a device, FIFO or socket is written straight into. On failure nothing is
// left behind and the reason is written to standard error, naming the file
// as `what`. After success the console events stay held: the run is complete.
bool write_results_file(const std::string& path, const std::string& text, std::string_view what = "results file");

}  // namespace permut
