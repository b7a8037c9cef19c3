// The browser page's computation: the bytes of a CSV table of studies in, the
// results file, a report and every message out, as one JSON text for the
// page's script.
//
// The table goes through the table rules permut-prepare applies
// (prepare_data_set, program_input) and the analysis through the engine
// library, so the results
// file is the one `permut-prepare` followed by `permut --seed N --results`
// writes for the same table and seed, and the summary and warnings are
// permut-prepare's, in its words: a row with no value in a column it needs is
// left out with a warning, as permut-prepare leaves it out. Pure code: no I/O, so the
// WebAssembly build and the native tests share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis.h"

namespace permut::web {

struct Settings {
  // 0 .. 2147483647; none: the analysis's default, max(10^4, 50 L) runs for
  // the recommended analysis on L steps with a p-value (engine::recommended_runs),
  // 1000 for the classic one.
  std::optional<std::int32_t> runs;
  std::int32_t seed = 1;    // SEED_MIN .. SEED_MAX (random/permute.h)
  bool by_study = false;    // one information step per study instead of per year
  bool keep_steps = false;  // the classic analysis's runs rearrange only the study order (the recommended always do)
  std::string table_name;   // the table's file name, for the report ("" : "a table of studies")
  engine::Analysis analysis = engine::Analysis::Recommended;
  // The main runs made apart by make_run_part, all parts in order: read
  // instead of made (engine::Input::made_blocks), with the same answer.
  const std::vector<engine::RunBlock>* made_blocks = nullptr;
  // The family-wise adjustment's steps counted apart by count_step_part:
  // taken instead of counted (engine::Input::counted_steps).
  const std::vector<engine::StepCounts>* counted_steps = nullptr;
  // For count_step_part: the parts of the main runs narrowed to its steps
  // (narrowed_part), read instead of the whole parts.
  const std::vector<engine::RunBlock>* count_rows = nullptr;
};

// Reads the table without running anything. Returns
//   {"ok": true|false, "summary": [lines], "messages": [message...],
//    "warning_count": n, "warnings_text": "...", "studies": K, "steps": M,
//    "has_years": bool, "recommended_runs": R}
// where a message is {"kind": "error"|"warning"|"note", "text": "...",
// "line": n, "column": n} (line and column 0 when the message has no place),
// with "label": the study's label as the text begins with it, when it does
// (the page isolates it as a label of either writing direction).
// Never throws for any bytes. R is the recommended analysis's default number
// of runs for these steps.
// The summary is permut-prepare's (summary_lines, the table named "the
// table"); the warnings are prepare_data_set's, each with its line (0 for a
// column ignored), in its order: rows left out, tables corrected, columns
// ignored; the first 40 of them are messages, and "warnings_text" holds every
// one, a line each, so that a table of many thousand warnings costs the page
// a text about its own size. An error names the study, as permut-prepare does.
// Example: read_table_json("study,year,ai,bi,ci,di\nA,1990,4,119,11,128\n", false)
//   -> ok false: one study makes one step, and the analysis needs at least 2.
std::string read_table_json(std::string_view csv, bool by_study);

// Reads the table and runs the analysis. Returns what read_table_json returns
// plus, when ok:
//   "results": the results file's text, "report": the report's text (that of
//   permut --report in the page's own words: the table by its file name, the
//   page's settings for the console's options, the 1/2 correction stated as
//   done where the table rules made it),
//   "verdict_lines": what the test shows, in the words every front end shares
//   (results::verdict_lines: the decision, the drift, the descriptive line),
//   "verdict": the same lines as one text, "headline": the decision in a few
//   words (results::headline, the picture's legend), "warning_lines": the run
//   warnings the lines do not already say, "verdict_given": whether the runs
//   could reach 0.05, so that there is a reading,
//   "analysis": "recommended" or "classic", "stable_step" (the family-wise
//   j*), "location_step" (the recommended analysis's m: the order of the
//   studies mattered up to step m - 1; 0 for the classic analysis or without
//   runs), "seed", "runs" (as given, or the analysis's default), "keep_steps",
//   "trend": the recommended analysis's drift test {by_year, slope, ci_lower,
//   ci_upper, tau2, p_value, p_se} or null, "run_warnings":
//   {cannot_reach_level, below_35_per_step, few_orders, smallest_attainable,
//   runs_needed}, and "rows": per step {step, year, studies, subjects,
//   pooled_or, ci_lower, ci_upper, zobs, p_value, p_adjusted, stable, p_local,
//   order_matters} (null where a step has no such value).
// A stop of the analysis (a math error in a run, say) gives ok false with an
// error message naming it. `progress` is called with the runs done and the
// runs asked for, about every runs / 200 runs (at most 1000); returning false
// cancels ("cancelled": true). The recommended analysis's runs that locate the
// change count on past the runs asked for.
// Never throws for any bytes or settings; settings outside their ranges give
// an error message.
std::string analyse_json(std::string_view csv, const Settings& settings,
                         const std::function<bool(std::int64_t runs_done, std::int32_t runs)>& progress);

// One part of the main runs, for a pool of workers that share no memory:
// with R the runs analyse_json makes for the same table and settings, the
// runs R part / parts + 1 .. R (part + 1) / parts (whole divisions), made
// alone; where the runs shuffle the step sizes, earlier parts hold more runs
// (each worker repeats the step sizes' draws of the runs before its part). `progress` is called with the part's runs
// done and R. None where the table or settings are refused, the part holds no run, the analysis stops (analyse_json
// then gives the stop) or progress cancels.
std::optional<engine::RunBlock> make_run_part(
    std::string_view csv, const Settings& settings, std::int32_t part, std::int32_t parts,
    const std::function<bool(std::int64_t runs_done, std::int32_t runs)>& progress);

// One part of the family-wise adjustment's steps, for the same pool: with L
// the steps with a p-value, steps L part / parts + 1 .. L (part + 1) / parts
// (whole divisions), counted over the main runs as analyse_json makes them
// (or reads them from settings.made_blocks, or the parts' rows of these
// steps from settings.count_rows). None where the table or
// settings are refused, the part holds no step, the adjustment counts the
// runs as they come (its memory-bound form) or the analysis stops.
std::optional<engine::StepCounts> count_step_part(std::string_view csv, const Settings& settings, std::int32_t part,
                                                  std::int32_t parts);

// The steps of part `part` of `parts` of L steps, as count_step_part counts
// them: L part / parts + 1 .. L (part + 1) / parts (first > last: none).
struct StepRange {
  std::int32_t first = 0, last = 0;
};
StepRange step_part(std::int32_t L, std::int32_t part, std::int32_t parts);

// A part of the main runs with each run's statistic narrowed to the steps
// `range` of its L (the other members left out): what count_step_part needs
// of it, a part of the bytes to pass.
engine::RunBlock narrowed_part(const engine::RunBlock& block, std::int32_t L, StepRange range);

}  // namespace permut::web
