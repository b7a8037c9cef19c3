// The CSV files of one row per information step around a run of permut: the
// results file that `permut --results` writes and the steps.csv of
// permut-prepare (the key from step numbers back to years). One reader for
// both, used by permut --steps, permut-plot and the tests.
//
// Both have a header row; columns are found by name (in any case and order),
// and columns a reader does not use may be absent or extra. The lines are
// split as tables/csv.h splits every CSV file of the tools. The rows are
// numbered by a column `step`: 1, 2, ... in order.
//
// Pure code: no I/O and nothing of ours beyond csv.h and printable().
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tables/csv.h"

namespace permut::tables {

// A results file or steps.csv holds at most a few hundred rows; this is far
// beyond any, and keeps /dev/zero or an endless pipe from filling memory.
inline constexpr std::size_t MOST_STEP_TABLE_BYTES = std::size_t{16} << 20;

// A parsed file, or why it could not be used: "line 3, column zobs: found
// \"abc\", expected a number" (the caller puts the file name in front).
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;
};

// The header and the rows of a table whose rows are numbered by `step`.
// Errors: "the file is empty; expected a header row", "line 1: the header row
// lacks the columns step, year", "no rows after the header row", "line 2,
// character 3: found a quote that does not close on its line".
class StepTable {
 public:
  StepTable(std::string_view bytes, const std::vector<std::string_view>& required);

  // "" while nothing failed.
  const std::string& error() const { return error_; }
  std::size_t rows() const { return lines_.empty() ? 0 : lines_.size() - 1; }
  bool has(std::string_view name) const { return column_.count(std::string(name)) > 0; }

  // Makes row r (0-based, after the header) the current one; it must be
  // step r + 1 ("line 3, column step: step 3, expected step 2 (rows numbered
  // 1, 2, ... in order)").
  bool select(std::size_t r);

  // Fields of the current row; an absent field reads as empty.
  std::string text(std::string_view name) const;
  // A real; NaN for an empty field or NA. Accepts inf, infinity and nan in
  // any case, as other programs write them.
  std::optional<double> real(std::string_view name);
  // A whole number; the field must not be empty.
  std::optional<std::int64_t> integer(std::string_view name);
  // A whole number or an empty field (nullopt inside: empty); the outer
  // nullopt after a failure.
  std::optional<std::optional<std::int64_t>> integer_or_empty(std::string_view name);

  // Records a failure at the current row's column `name`.
  void fail(std::string_view name, const std::string& what);

 private:
  std::vector<CsvLine> lines_;
  std::map<std::string, std::size_t> column_;
  const CsvLine* line_ = nullptr;
  std::string error_;
};

// A field quoted for a message, its control characters escaped and cut short
// when long: "\"19\\x1b[2J\"".
std::string shown_field(std::string_view field);

// One row of a steps.csv.
struct StepYear {
  std::int32_t step = 0;
  std::string year;          // a whole number as written; empty when the table of studies had no year
  std::int64_t studies = 0;  // K(j), the cumulative number of studies
};

struct Steps {
  std::vector<StepYear> rows;  // steps 1, 2, ... in order
};

// Reads a steps.csv. Requires the columns step, year and studies and at
// least one row. A year is a whole number or empty; anything else is refused
// ("line 3, column year: found \"19`x`\", expected a whole number"), so that
// no other text reaches a report or a picture through it.
Parsed<Steps> parse_steps(std::string_view bytes);

}  // namespace permut::tables
