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
#include <string>
#include <string_view>

namespace permut::web {

struct Settings {
  std::int32_t runs = 1000;  // 0 .. 2147483647
  std::int32_t seed = 1;     // SEED_MIN .. SEED_MAX (random/permute.h)
  bool by_study = false;     // one information step per study instead of per year
  bool keep_steps = false;   // the runs rearrange only the study order
  std::string table_name;    // the table's file name, for the report ("" : "a table of studies")
};

// Reads the table without running anything. Returns
//   {"ok": true|false, "summary": [lines], "messages": [message...],
//    "warning_count": n, "warnings_text": "...", "studies": K, "steps": M,
//    "has_years": bool}
// where a message is {"kind": "error"|"warning"|"note", "text": "...",
// "line": n, "column": n} (line and column 0 when the message has no place),
// with "label": the study's label as the text begins with it, when it does
// (the page isolates it as a label of either writing direction).
// Never throws for any bytes.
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
//   "verdict": the family-wise verdict in one paragraph, or why there is none
//   (fewer than 20 runs, or fewer than 20 distinct orders of the studies),
//   "verdict_given": whether it is a verdict,
//   "stable_step", "seed", "runs", "keep_steps", and "rows": per step
//   {step, year, studies, subjects, pooled_or, ci_lower, ci_upper, zobs,
//    p_value, p_adjusted, stable} (null where a step has no such value).
// A note follows the warnings when the studies have fewer than 1000
// distinct orders (the report's caution). A stop of the analysis (a math error in a run, say) gives ok false with an
// error message naming it. `progress` is called with the runs done, about
// every runs / 200 runs (at most 1000); returning false cancels ("cancelled": true).
// Never throws for any bytes or settings; settings outside their ranges give
// an error message.
std::string analyse_json(std::string_view csv, const Settings& settings,
                         const std::function<bool(std::int64_t runs_done)>& progress);

}  // namespace permut::web
