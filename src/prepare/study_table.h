// Reading a CSV table of studies into the values permut needs.
//
// The table has a header row naming its columns (any order, any case, blanks
// around names ignored; unknown columns are ignored) and one row per study.
// Fields are separated by commas or by semicolons (the one the header row
// uses); a field may be quoted with "" (a doubled quote inside stands for
// one). A UTF-8 byte order mark before the header is skipped, blank rows and
// rows of empty fields are skipped, CR LF and LF line ends both work. In a
// semicolon table a decimal comma is read as a decimal point ("0,57" = 0.57).
//
// Columns: `study` (a label) and `year` (a whole number), both optional, and
// one effect form:
//   ai, bi, ci, di     2x2 cells: events and non-events, treated then control
//   ai, n1i, ci, n2i   events and group sizes
//   yi, vi, ni         log odds ratio, its variance, number of subjects
//   or, lower, upper, ni   odds ratio, its 95 % limits, number of subjects
//
// From cells: OR = (ai di) / (bi ci), VAR = 1/ai + 1/bi + 1/ci + 1/di, with
// 1/2 added to all four cells of a table that has a zero cell; the subjects
// are the four cells as given (n1i + n2i for group sizes). From limits:
// VAR = ((log upper - log lower) / (2 x 1.959964))^2. Everything in double.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace permut::prepare {

// The program's capacity: at most this many studies or steps.
inline constexpr int MAX_COUNT = 100;
// The two-sided 95 % normal quantile used to turn limits into a variance.
inline constexpr double Z_95 = 1.959964;

// A fault in the table, at a line and column of the file (both from 1; the
// column counts characters of the line, the byte order mark not included).
class TableError : public std::runtime_error {
 public:
  TableError(int line, int column, const std::string& what)
      : std::runtime_error(what), line_(line), column_(column) {}
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  int line_, column_;
};

enum class EffectForm { cells, events, log_odds, limits };

struct Study {
  std::string label;          // may be empty
  std::int64_t year = 0;      // meaningful only when the table has years
  int line = 0;               // its row in the file
  double odds_ratio = 0;
  double variance = 0;
  std::int64_t subjects = 0;
  bool corrected = false;     // 1/2 added to its cells
};

struct StudyTable {
  EffectForm form = EffectForm::cells;
  bool has_years = false;
  char separator = ',';
  std::vector<Study> studies;  // in the file's order
};

// Reads the table from the bytes of a CSV file. Throws TableError for the
// first fault: a missing column, a value that is not a number, a negative or
// fractional count, events above the group size, an odds ratio, variance or
// limit that is not positive, lower above upper, more than MAX_COUNT studies.
// Example: "study,year,ai,bi,ci,di\nA,1990,4,119,11,128\n" -> one study with
// odds ratio 512/1309, variance 0.357124952..., 262 subjects.
StudyTable read_study_table(std::string_view bytes);

// The column names of a form, for messages: "ai, bi, ci, di".
std::string form_columns(EffectForm form);

}  // namespace permut::prepare
