// The results file: one CSV row per information step of the observed order.
#pragma once

#include <cstdint>
#include <string>

#include "core/checked_array.h"

namespace permut {

struct ProgramData;
struct MetaWorkspace;

// What the results file needs of the observed order beyond ProgramData.
struct ObservedSteps {
  IntArray K;                    // studies pooled at step j: YEARSTEP(j) truncated
  RealArray TAU2, QSTAT, SUMWR;  // between-study variance, Q, sum of random-effects weights
};

// Keeps steps 1..NSTEPS of the observed META call: its boundaries (YEARSTEP
// as read, before the runs rewrite it) and its workspace.
void observe_steps(std::int32_t NSTEPS, const RealArray& YEARSTEP, const MetaWorkspace& meta,
                   ObservedSteps& observed);

// The file's text: a header row, then one row per step, LF line ends.
// Floats are written in the fewest digits that read back as the same float.
std::string results_csv(const ProgramData& d, const ObservedSteps& observed);

// Writes the text to a new temporary file in the folder of `path`, then
// renames it to `path`; an interrupt meanwhile removes the temporary. On
// failure nothing is left behind and the reason is written to standard error.
bool write_results_file(const std::string& path, const std::string& text);

}  // namespace permut
