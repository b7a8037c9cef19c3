// Reading a table of studies into the values permut needs: from the bytes of
// a CSV file (read_study_table), or from named columns of numbers that a
// front end holds (read_study_columns: R's data frame). Both apply the same
// rules to each row, with the same words (tables/study_rules.h).
//
// The table has a header row naming its columns (any order, any case, blanks
// around names ignored) and one row per study. The lines are split by
// tables/csv.h: commas, semicolons or tabs (the one the header row uses, or a
// spreadsheet's "sep=" line names), quoted fields (line breaks in them kept),
// LF, CR LF or lone CR line ends, a UTF-8 byte order mark skipped, UTF-16, a
// workbook and a PDF refused with their names. Blank rows and rows of empty fields are
// skipped. In a semicolon table a decimal comma is read as a decimal point
// ("0,57" = 0.57).
//
// Columns: `year` (a whole number, optional), a label (optional: `study`,
// else the first of `author`, `authors`, `trial`, `label`, `id`; without one,
// or where its field is empty, a study is named by its line), and one effect
// form:
//   ai, bi, ci, di     2x2 cells: events and non-events, treated then control
//   ai, n1i, ci, n2i   events and group sizes
//   yi, vi, ni         log odds ratio, its variance, number of subjects
//   or, lower, upper, ni   odds ratio, its 95 % limits, number of subjects
// Every other column is ignored, and named so (an `ni` beside the cells or
// the group sizes among them: the subjects come from the cells), except an
// unnamed first column: the row names R's write.csv writes, passed over.
// Without the columns of an effect form the error names the columns found.
//
// A missing value (an empty field, NA, NaN or ".") in a column of the form
// or in the year column leaves its row out, with a warning; with `strict` it
// is an error, as any other value that is not a number.
//
// From cells: OR = (ai di) / (bi ci), VAR = 1/ai + 1/bi + 1/ci + 1/di, with
// 1/2 added to all four cells of a table that has a zero cell; the subjects
// are the four cells as given (n1i + n2i for group sizes). From limits:
// VAR = ((log upper - log lower) / (2 x 1.959964))^2. Everything in double.
// The values must lie within what the program can take (program_limits.h).
//
// Pure code: no I/O, no printing, no exit; an R package compiles it.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tables/csv.h"
#include "tables/program_limits.h"

namespace permut::tables {

// The two-sided 95 % normal quantile used to turn limits into a variance.
inline constexpr double Z_95 = 1.959964;

// A fault in the table, at a line and column of the file (both from 1; the
// column counts characters of the line, the byte order mark not included),
// or, for columns, at the caller's number of the row (0 for a fault of no
// one row) and the column's place among the columns given (from 1).
// what(): "found ..., expected ..."; study(): the label of the study whose row
// it is in, as read ("" for the header and for a row without a label; shown
// through printable()).
class TableError : public std::runtime_error {
 public:
  TableError(int line, int column, const std::string& what, std::string study = {})
      : std::runtime_error(what), line_(line), column_(column), study_(std::move(study)) {}
  int line() const { return line_; }
  int column() const { return column_; }
  const std::string& study() const { return study_; }

 private:
  int line_, column_;
  std::string study_;
};

enum class EffectForm { cells, events, log_odds, limits };

struct Study {
  std::string label;      // from the label column, else "line N" ("row N" by_row)
  bool labelled = false;  // the label came from the label column
  std::int64_t year = 0;  // meaningful only when the table has years
  int line = 0;           // its line in the file, or the caller's number of its row (by_row)
  double odds_ratio = 0;
  double variance = 0;
  std::int64_t subjects = 0;
  bool corrected = false;  // 1/2 added to its cells
  bool by_row = false;     // read from columns: `line` is a row, named "row N"
};

// A row left out for a missing value.
struct DroppedRow {
  int line = 0;
  std::string study;                 // its label as in Study::label
  bool labelled = false;             // as in Study::labelled
  std::vector<std::string> columns;  // the columns without a value, as named in the header
  bool by_row = false;               // as in Study::by_row
};

struct StudyTable {
  EffectForm form = EffectForm::cells;
  bool has_years = false;
  char separator = ',';
  LineEnds line_ends = LineEnds::lf;
  std::string label_column;          // as named in the header, or ""
  std::vector<std::string> used;     // the columns read, as named: form, year, label
  std::vector<std::string> ignored;  // every other column, as named ("" for an unnamed one)
  std::vector<Study> studies;        // in the file's order
  std::vector<DroppedRow> dropped;   // in the file's order
  // Where a fault of the whole table is placed when it has no study: line 1
  // of a file; no row (0) of columns.
  int no_study_line = 1;
};

struct TableOptions {
  bool strict = false;  // a missing value is an error instead of leaving its row out
};

// Reads the table from the bytes of a CSV file. Throws TableError for the
// first fault: an encoding or a line that cannot be split, a missing column,
// a value that is not a number, a negative or fractional count, events above
// the group size, no subjects, an odds ratio, variance or limit that is not
// positive or outside the program's limits, lower above upper, more than
// MAXDIM studies, more than MAX_TOTAL_SUBJECTS subjects.
// Example: "study,year,ai,bi,ci,di\nA,1990,4,119,11,128\n" -> one study "A" of
// 1990 with odds ratio 512/1309, variance 0.357124952..., 262 subjects.
StudyTable read_study_table(std::string_view bytes, const TableOptions& options = {});

// A column of numbers, one per row, named as a table's header names it
// ("ai", "n1i", "yi", "or", "year", any case). NaN is a missing value (R's NA).
// A view of the caller's values, which must outlive the call.
struct StudyColumn {
  std::string name;
  std::span<const double> values;
};

// A table as columns: those of one effect form and, when the studies have
// years, "year" (any other column is ignored, and named so, as in a file),
// labels (one per row, "" for a row without one; or none at all) and the
// number that names each row in messages (R's row number of the data frame;
// none at all: 1, 2, ...).
struct StudyColumns {
  std::vector<StudyColumn> columns;
  std::vector<std::string> labels;
  std::span<const int> rows;
};

// Reads the table from columns, by the rules of read_study_table: the same
// checks and the same words, a row named "row N" (N from `rows`) where a
// file's is "line N", and TableError::line() that number. Throws TableError
// as read_study_table does, and for columns it cannot read as a table: a
// column given twice, and columns, labels or row numbers of unequal lengths
// (at row 0).
// Example: read_study_columns({{{"ai", a}, {"bi", b}, {"ci", c}, {"di", d}}, {}, rows}) with a = {4},
// b = {119}, c = {11}, d = {128} and rows = {7} -> one study "row 7" with odds ratio 512/1309.
StudyTable read_study_columns(const StudyColumns& columns, const TableOptions& options = {});

// The column names of a form, for messages: "ai, bi, ci, di".
std::string form_columns(EffectForm form);

// Where the subjects of a form come from: "ai + bi + ci + di", "n1i + n2i", "ni".
std::string subjects_source(EffectForm form);

// A study as messages and summaries name it: "Baroffio (1986, line 24)",
// "line 24 (1986)", "Baroffio (line 24)", "line 24"; "row 24" for one read
// from columns.
std::string study_name(const Study& study, bool has_years);

}  // namespace permut::tables
