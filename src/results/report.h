// The report of a finished run (permut --report, and the browser page's): a
// short plain-text account a researcher can put in a paper (the data, the
// settings, what the test shows in the words of results/verdict.h, the run
// warnings, the Monte Carlo error, how to read it, a methods paragraph and the
// citation).
//
// Every number in it is one of the results file's values (the same
// engine::Step figures), rounded for reading: odds ratios to 4 significant digits, p-values to 3 decimals,
// standard errors to 2 significant digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis.h"
#include "tables/step_table.h"

namespace permut {

// Why `steps` does not describe the steps of the run's `figures` (another
// number of steps, or another number of studies at a step); "" when it does.
std::string step_years_mismatch(const tables::Steps& steps, const std::vector<engine::Step>& figures);

// The number of distinct ways the runs can fill the steps of `figures` with
// the `studies` studies: the study orders, times the arrangements of the step
// sizes when the runs shuffle unequal sizes too (keep_steps false). 0 when the
// figures are not those of steps that each add studies. The p-values take at
// most this many values, so below 20 none can fall below 0.05.
double run_orderings(const std::vector<engine::Step>& figures, std::int32_t studies, bool keep_steps);

// How the runs were seeded and made.
struct ReportSettings {
  std::int32_t seed = 0;    // the seed the runs started from
  bool seed_given = false;  // by --seed; otherwise from a time of day
  bool keep_steps = false;  // --keep-steps
  std::string folder;       // where the data files were read
  std::string source;       // where the data came from, when not from data files: "the table X"
  // Which analysis the runs made (--recommended: Recommended).
  engine::Analysis analysis = engine::Analysis::Classic;
  // A front end without the console's options (the browser page) names its
  // own controls; empty, the report names the console's options.
  std::string repeat;          // how the runs are repeated: "the seed 42 repeats them" ("--seed 42 repeats them")
  std::string keep_steps_as;   // the keep-steps setting's name ("--keep-steps")
  std::string recommended_as;  // the recommended analysis's setting ("--recommended")
  bool transcript = true;      // the front end writes the console's transcript, whose sig rows the report explains
  // The tables that had 1/2 added to their cells, when the front end made the
  // data itself and knows; -1: the methods say when to add the sentence.
  std::int32_t corrected = -1;
};

// The report of a run that ended normally, from its `result` (at least 2
// steps, the figures of the results file) and its number of studies; LF line
// ends. The analysis, the shuffle and the runs are the result's; `settings`
// gives the seed's origin and where the data came from. `steps` may be null:
// the steps are then named by number only.
std::string report_text(const engine::Result& result, std::int32_t studies, const ReportSettings& settings,
                        const tables::Steps* steps);

// The number of distinct ways the runs can fill the steps of `figures` with
// the `studies` studies: the study orders, times the arrangements of the step
// sizes when the runs shuffle unequal sizes too (keep_steps false). 0 when the
// figures are not those of steps that each add studies. The p-values take at
// most this many values, so below 20 none can fall below 0.05.
double run_orderings(const std::vector<engine::Step>& figures, std::int32_t studies, bool keep_steps);

// The report's how-to-read and methods paragraph, each one paragraph without
// line breaks, for a front end that lays out its own text. `corrected` is the
// number of studies whose 2x2 table had 1/2 added to each cell for a zero
// cell; none: not known (the data files do not record it), and the methods
// paragraph then holds a bracketed sentence to keep or drop.
std::string how_to_read_text(const engine::Result& result, const ReportSettings& settings = {});
std::string methods_text(const engine::Result& result, std::int32_t studies, std::int32_t seed,
                         std::optional<std::int32_t> corrected = std::nullopt);

// The same from the results file's `figures` (engine::step_figures) and the
// number of runs, for a front end that has no engine::Result: the analysis and
// the shuffle are the settings', the family-wise flags the figures' `stable`
// column and, for the recommended analysis, the located step their
// `order_matters` column; such a report has no drift line or run warnings.
std::string report_text(const std::vector<engine::Step>& figures, std::int32_t studies, std::int32_t runs,
                        const ReportSettings& settings, const tables::Steps* steps);

}  // namespace permut
