// Reading the CSV files around a run of permut: the results file that
// `permut --results` writes (one row per information step) and the steps.csv
// of permut-prepare (the key from step numbers back to years).
//
// Both have a header row; columns are found by name, in any order, and
// columns this tool does not draw may be absent or extra. The lines are split
// as tables/csv.h splits every CSV file of the tools: fields separated by
// commas, quoted with double quotes where needed, lines ending in LF, CR LF or
// a lone CR, a UTF-8 byte order mark skipped. An empty field (or NA) is a
// value that does not exist, such as the last step's change ratio.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tables/step_table.h"

namespace permut::plot {

// One row of the results file. Reals hold what the file says, NaN where the
// field is empty; the three counts must be present.
struct ResultRow {
  std::int32_t step = 0;
  std::int64_t studies = 0;   // K(j), the cumulative number of studies
  std::int64_t subjects = 0;  // cumulative subjects
  double pooled_or = 0, ci_lower = 0, ci_upper = 0;
  double zobs = 0;
  double runs = 0;     // the number of permutation runs (NaN when the field is empty)
  double p_value = 0;  // NaN where the step has no p-value
  // Columns that newer files add at their end; NaN (-1 for `stable`) when the
  // file lacks them or the field is empty.
  double p_se = std::numeric_limits<double>::quiet_NaN();        // Monte Carlo standard error of p_value
  double p_adjusted = std::numeric_limits<double>::quiet_NaN();  // family-wise adjusted p-value
  int stable = -1;  // 1 from the step after the last family-wise flagged one on, 0 before
};

struct Results {
  std::vector<ResultRow> rows;  // steps 1, 2, ... in order
  bool has_stable = false;      // the file has the column `stable`
};

// steps.csv and the shape of a parsed file: the file layer's, shared with
// permut --steps.
using tables::parse_steps;
using tables::Parsed;
using tables::Steps;
using tables::StepYear;

// Reads a results file. Requires the columns step, studies, subjects,
// pooled_or, ci_lower, ci_upper, zobs, runs and p_value, and at least one
// row; steps must be numbered 1, 2, ... in order. Reads p_se, p_adjusted and
// stable (1, 0 or empty) when the file has them; other columns are ignored.
Parsed<Results> parse_results(std::string_view bytes);

// Why `steps` does not describe the same steps as `results` (another number of
// steps, or another number of studies at some step); empty when it does.
std::string steps_mismatch(const Steps& steps, const Results& results);

}  // namespace permut::plot
