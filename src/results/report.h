// The report of a finished run (permut --report, and the browser page's): a
// short plain-text account a researcher can put in a paper (the data, the
// settings, the readings with their errors, the pooled odds ratio where it
// matters, a methods paragraph and the citation).
//
// Every number in it is one of the results file's values (the same
// engine::Step figures), rounded for reading: odds ratios to 4 significant digits, p-values to 3 decimals,
// standard errors to 2 significant digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis.h"
#include "files/step_table.h"

namespace permut {

// Why `steps` does not describe the steps of the run's `figures` (another
// number of steps, or another number of studies at a step); "" when it does.
std::string step_years_mismatch(const files::Steps& steps, const std::vector<engine::Step>& figures);

// How the runs were seeded and made.
struct ReportSettings {
  std::int32_t seed = 0;    // the seed the runs started from
  bool seed_given = false;  // by --seed; otherwise from a time of day
  bool keep_steps = false;  // --keep-steps
  std::string folder;       // where the data files were read
  std::string source;       // where the data came from, when not from data files: "the table X"
};

// The report of a run that ended normally, from its `figures` (those of the
// results file, engine::step_figures, at least 2 steps), its number of
// studies and of runs; LF line ends. `steps` (the steps.csv of
// permut-prepare, files::parse_steps) may be null: the steps are then named by
// number only.
std::string report_text(const std::vector<engine::Step>& figures, std::int32_t studies, std::int32_t runs,
                        const ReportSettings& settings, const files::Steps* steps);

}  // namespace permut
