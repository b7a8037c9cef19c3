// The report of a finished run: a short plain-text account a researcher can
// put in a paper (the data, the settings, the readings with their errors, the
// pooled odds ratio where it matters, a methods paragraph and the citation).
//
// Every number in it is one of the results file's values, rounded for
// reading: odds ratios to 4 significant digits, p-values to 3 decimals,
// standard errors to 2 significant digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/results.h"
#include "stability/program_data.h"

namespace permut {

// The steps.csv of permut-prepare: per step its year (as written; empty when
// the table of studies had none) and its cumulative number of studies.
struct StepYears {
  std::vector<std::string> year;       // element j-1 is step j
  std::vector<std::int64_t> studies;   // element j-1 is step j
};

// Reads the text of a steps.csv: a header row with the columns step, year and
// studies (found by name, in any case and order; others ignored), then one row
// per step, numbered 1, 2, ... in order. Returns "" and fills `steps`, or
// what is wrong: "line 3, column studies: found \"x\", expected a whole number".
std::string read_step_years(std::string_view text, StepYears& steps);

// Why `steps` does not describe the steps of the run (another number of steps,
// or another number of studies at a step); "" when it does.
std::string step_years_mismatch(const StepYears& steps, const ProgramData& d, const ObservedSteps& observed);

// How the runs were seeded and made.
struct ReportSettings {
  std::int32_t seed = 0;         // the seed the runs started from
  bool seed_given = false;       // by --seed; otherwise from a time of day
  bool keep_steps = false;       // --keep-steps
  std::string folder;            // where the data files were read
};

// The first step of the stable range by the README's rule: the earliest step
// j such that every p-value from j to the last step with one is at least
// 0.05; 0 when the last one is below 0.05 or there were no runs.
// Example: p = {0.01, 0.2, 0.04, 0.3} -> 4.
std::int32_t rule_first_stable(const ProgramData& d);

// The report, LF line ends. `steps` may be null: the steps are then named by
// number only. Requires a run that ended normally (ProgramData as it left it).
std::string report_text(const ProgramData& d, const ObservedSteps& observed, const ReportSettings& settings,
                        const StepYears* steps);

}  // namespace permut
