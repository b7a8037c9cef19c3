// From a table of studies to the data set of an analysis and the files
// permut reads.
//
// The whole of the table rules is one call, for every front end (the
// permut-prepare command, the browser page: a file's bytes; the R package:
// its data frame's columns):
//
//   const Prepared p = prepare_data_set(csv_bytes, {.step_per_study = false, .strict = false});
//   const Prepared p = prepare_data_set(StudyColumns{...}, {...});
//   p.data.studies   the studies in the order of the analysis: label, year,
//                    line, odds ratio, variance, subjects, whether corrected
//   p.data.steps     the information steps: studies pooled, year, subjects
//   p.warnings       rows left out (missing values), tables corrected (a zero
//                    cell), columns ignored, as values with plain-words text
//   program_float(p.data.studies[i].odds_ratio)
//                    the float permut reads from OR.txt for it (the same for
//                    VAR.txt), so a caller that skips the files computes
//                    with exactly the program's values
// A table that cannot be used throws TableError (line, column, the study's
// label, what was found and what was expected); nothing is printed, nothing
// exits.
//
// The steps: the studies are ordered by year (ties keep the table's order);
// each distinct year is one information step whose YearStep value counts the
// studies up to and including that year. With one step per study (asked for,
// or a table without years) the values are 1, 2, ..., K.
//
// Pure code: no I/O, no printing, no exit; an R package compiles it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tables/program_limits.h"
#include "tables/study_table.h"

namespace permut::tables {

struct InformationStep {
  int studies = 0;            // YearStep value: studies pooled at this step
  std::int64_t year = 0;      // the step's year, when the table has years
  std::int64_t subjects = 0;  // subjects of those studies
};

struct DataSet {
  std::vector<Study> studies;  // in the order of the analysis
  std::vector<InformationStep> steps;
  bool has_years = false;
};

// Orders the studies and forms the steps. Throws TableError when the result
// has fewer than 2 studies, fewer than 2 or more than MAXDIM steps, at the
// position of the first study row (the table's no_study_line when there is
// none).
DataSet make_data_set(const StudyTable& table, bool step_per_study);

struct DataOptions {
  bool step_per_study = false;  // one step per study, even with years
  bool strict = false;          // a missing value is an error, not a row left out
};

enum class WarningKind {
  row_dropped,      // a row left out: no value in a column it needs
  table_corrected,  // 1/2 added to the four cells of a table with a zero cell
  column_ignored,   // a column of the table that is not read
};

struct DataWarning {
  WarningKind kind;
  int line = 0;                      // the row (the header row for a column)
  std::string study;                 // the study's label ("" for a column)
  std::vector<std::string> columns;  // the columns concerned, as named in the header
  // In plain words, control characters escaped:
  //   Smith (line 13): no value in column "ai"; the row is left out
  //   Baroffio (1986, line 24): a zero cell; 1/2 added to all four cells
  //   column "ni" ignored: the subjects come from n1i + n2i
  std::string text;
};

struct Prepared {
  StudyTable table;  // as read, in the file's order
  DataSet data;
  std::vector<DataWarning> warnings;  // rows dropped, then tables corrected, then columns ignored
};

// Reads the table from the bytes of a CSV file and forms the data set.
// Throws TableError as read_study_table and make_data_set do.
// Example: prepare_data_set("year,ai,bi,ci,di\n1990,1,2,3,4\n1991,NA,6,7,8\n1992,5,6,7,0\n", {})
//   -> 2 studies, 2 steps; warnings: line 3 dropped, line 4 corrected.
Prepared prepare_data_set(std::string_view bytes, const DataOptions& options);

// The same from named columns (read_study_columns): the studies, the steps
// and the warnings as from a file, each row named by its number in `rows`.
// Throws TableError as read_study_columns and make_data_set do.
// Example: prepare_data_set({{{"year", y}, {"ai", a}, {"bi", b}, {"ci", c}, {"di", d}}, {}, rows}, {}) with
//   the values of the file example above and rows = {4, 5, 6} -> 2 studies, 2 steps; warnings: row 5
//   dropped, row 6 corrected.
Prepared prepare_data_set(const StudyColumns& columns, const DataOptions& options);

// What permut-prepare says about a table it read, one line each without a
// line end: the studies read from `source` (shown with control characters
// escaped), the columns used and ignored, the rows left out, the steps, the
// tables corrected. Every front end shows the same words.
// Example: for the table of prepare_data_set's example, read from "t.csv":
//   Read 2 studies from t.csv (2x2 cells), 28 subjects, years 1990 to 1992.
//   Columns used: year, ai, bi, ci, di; subjects from ai + bi + ci + di.
//   Left out 1 row with a missing value: line 3.
//   2 information steps, one per year.
//   1/2 added to all four cells of 1 table with a zero cell (the usual default): line 4 (1992).
std::vector<std::string> summary_lines(const Prepared& p, std::string_view source, bool step_per_study);

// One named file with its whole content.
struct DataFile {
  std::string name;
  std::string content;
};

// OR.txt, VAR.txt, NoSubjects.txt, YearStep.txt (one value a line, reals as
// nine_digits of the computed double, as the bundled data sets hold them;
// the program reads program_float of each), answers.txt (studies, steps,
// runs) and steps.csv (step, year, studies, subjects), all with LF line ends.
std::vector<DataFile> data_files(const DataSet& data, int runs);

// The names data_files gives, in its order.
const std::vector<std::string>& data_file_names();

}  // namespace permut::tables
