// The results file: one CSV row per information step of the observed order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/checked_array.h"

namespace permut {

struct ProgramData;
struct MetaWorkspace;

// What the results file needs of the observed order beyond ProgramData.
struct ObservedSteps {
  IntArray K;                    // studies pooled at step j: YEARSTEP(j) truncated
  RealArray TAU2, QSTAT, SUMWR;  // between-study variance, Q, sum of random-effects weights
  // The family-wise adjusted p-values of the same runs, element k-1 for step
  // k = 1..L; empty when there were no runs (then no step has a p-value).
  std::vector<float> p_adjusted;
};

// Keeps steps 1..NSTEPS of the observed META call: its boundaries (YEARSTEP
// as read, before the runs rewrite it) and its workspace.
void observe_steps(std::int32_t NSTEPS, const RealArray& YEARSTEP, const MetaWorkspace& meta,
                   ObservedSteps& observed);

// The figures of one step that the results file and the report both show,
// computed in one place so that the two always agree.
struct StepLimits {
  float lower, upper;  // 95 % limits of the pooled odds ratio
};
// exp(log POOLED(j) -/+ 1.959964 se), se = sqrt(1 / SUMWR(j)); 1 <= j <= NSTEPS.
StepLimits confidence_limits(const ProgramData& d, const ObservedSteps& observed, std::int32_t j);
// The Monte Carlo standard error of step j's p-value, sqrt(p (1 - p) / NRUNS);
// requires 1 <= j <= L and NRUNS >= 1 (the steps that have a p-value).
// Example: p 0.05 from 1000 runs -> 0.0068920227.
float monte_carlo_error(const ProgramData& d, std::int32_t j);

// The file's text: a header row, then one row per step, LF line ends.
// Floats are written in the fewest digits that read back as the same float.
// The columns after p_value are empty where a step has no p-value.
std::string results_csv(const ProgramData& d, const ObservedSteps& observed);

// Writes the text to a new temporary file in the folder of `path`, then
// renames it to `path`; an interrupt meanwhile removes the temporary. On
// failure nothing is left behind and the reason is written to standard error,
// naming the file as `what` ("results file", "report").
bool write_results_file(const std::string& path, const std::string& text, std::string_view what = "results file");

}  // namespace permut
