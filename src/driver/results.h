// The results file: one CSV row per information step of the observed order.
#pragma once

#include <cstdint>
#include <string>

#include <vector>

#include "engine/program.h"
#include "stability/program_data.h"

namespace permut {

// What the results file needs of the observed META call beyond ProgramData.
using engine::ObservedSteps;

// The file's text: a header row, then one row per step (the library's
// figures, engine::step_figures), LF line ends. Floats are written in the
// fewest digits that read back as the same float.
std::string results_csv(const ProgramData& d, const ObservedSteps& observed);
// The same from the figures themselves; `runs` fills the runs column.
std::string results_csv(const std::vector<engine::Step>& steps, std::int32_t runs);

// Writes the text to a new temporary file in the folder of `path`, then
// renames it to `path`; an interrupt meanwhile removes the temporary. On
// failure nothing is left behind and the reason is written to standard error.
bool write_results_file(const std::string& path, const std::string& text);

}  // namespace permut
