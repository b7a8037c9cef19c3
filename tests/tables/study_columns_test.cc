// The table rules on named columns (R's data frame): the studies, steps and
// warnings of the same table as a file, and its faults with the same words,
// each naming the caller's row.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"
#include "tables/csv.h"
#include "tables/data_set.h"
#include "tables/program_input.h"
#include "tables/study_table.h"

namespace permut::tables {
namespace {

constexpr double NA = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Columns that own their values, and the view the rules take.
struct Table {
  std::vector<std::pair<std::string, std::vector<double>>> columns;
  std::vector<int> rows;
  std::vector<std::string> labels;

  StudyColumns view() const {
    StudyColumns v;
    for (const auto& [name, values] : columns) v.columns.push_back({name, values});
    v.labels = labels;
    v.rows = rows;
    return v;
  }

  // The same table as a CSV file, each number in its shortest text, a column
  // "study" first when there are labels.
  std::string csv() const {
    std::string text = labels.empty() ? "" : "study,";
    // Appended piece by piece (GCC 12 at -O3 warns of a prepended string).
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) text += ',';
      text += columns[c].first;
    }
    text += "\n";
    for (std::size_t i = 0; i < columns.front().second.size(); ++i) {
      if (!labels.empty()) {
        text += '"';
        text += labels[i];
        text += "\",";
      }
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const double v = columns[c].second[i];
        char buf[32];
        const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        if (c) text += ',';
        if (std::isnan(v))
          text += "NA";
        else if (std::isinf(v))
          text += v > 0 ? "Inf" : "-Inf";
        else
          text.append(buf, end);
      }
      text += "\n";
    }
    return text;
  }
};

// A CSV file's table as columns: the form's columns and the year as numbers
// (NA as NaN), the labels of its column "study", each row numbered by `row`
// of its line.
Table table_of_csv(const std::string& bytes, int (*row)(int line)) {
  const CsvText text = split_csv(bytes, Separator::comma);
  Table t;
  std::size_t label_at = text.lines.front().fields.size();
  for (std::size_t c = 0; c < text.lines.front().fields.size(); ++c) {
    const std::string& name = text.lines.front().fields[c].text;
    if (name == "study") label_at = c;
    if (name == "study" || name == "author" || name == "notes") continue;
    std::vector<double> values;
    for (std::size_t l = 1; l < text.lines.size(); ++l) {
      const std::string& f = text.lines[l].fields[c].text;
      values.push_back(f == "NA" || f.empty() ? NA : std::strtod(f.c_str(), nullptr));
    }
    t.columns.emplace_back(name, values);
  }
  for (std::size_t l = 1; l < text.lines.size(); ++l) {
    t.rows.push_back(row(text.lines[l].number));
    if (label_at < text.lines.front().fields.size()) t.labels.push_back(text.lines[l].fields[label_at].text);
  }
  return t;
}

// The bundled tables, and one of each further form with a row left out,
// give the studies, steps, warnings and engine input of the file, each row
// named by its number where the file names its line.
TEST(StudyColumns, GiveWhatTheSameTableAsAFileGives) {
  const std::vector<std::string> tables = {
      permut::testing::read_file(permut::testing::BCG_DIR + "/trials.csv"),
      permut::testing::read_file(permut::testing::LAU1992_DIR + "/trials.csv"),
      "year,ai,n1i,ci,n2i,ni\n1990,4,123,11,139,262\n1991,NA,100,5,100,200\n1991,0,50,5,50,100\n1992,3,40,2,41,81\n",
      "yi,vi,ni,year\n-0.9,0.35,262,1990\n0.1,NA,300,1991\n0.2,0.01,1000,1993\n",
      "or,lower,upper,ni\n0.5,0.25,1,262\n1.2,0.9,1.6,300\n2,1,4,NA\n0.8,0.7,0.9,5000\n",
  };
  for (const std::string& csv : tables) {
    SCOPED_TRACE(csv.substr(0, 60));
    for (const bool by_study : {false, true}) {
      const Prepared file = prepare_data_set(csv, {.step_per_study = by_study});
      // Row numbers 100 above the lines, so that a line read for a row shows.
      const Table t = table_of_csv(csv, [](int line) { return line + 100; });
      const Prepared columns = prepare_data_set(t.view(), {.step_per_study = by_study});
      EXPECT_EQ(columns.table.form, file.table.form);
      EXPECT_EQ(columns.table.has_years, file.table.has_years);
      ASSERT_EQ(columns.data.studies.size(), file.data.studies.size());
      for (std::size_t i = 0; i < file.data.studies.size(); ++i) {
        const Study &c = columns.data.studies[i], &f = file.data.studies[i];
        EXPECT_EQ(c.line, f.line + 100) << i;
        EXPECT_TRUE(c.by_row);
        EXPECT_EQ(c.labelled, f.labelled) << i;
        if (f.labelled) {
          EXPECT_EQ(c.label, f.label) << i;
        }
        EXPECT_EQ(c.year, f.year) << i;
        EXPECT_EQ(c.odds_ratio, f.odds_ratio) << i;
        EXPECT_EQ(c.variance, f.variance) << i;
        EXPECT_EQ(c.subjects, f.subjects) << i;
        EXPECT_EQ(c.corrected, f.corrected) << i;
      }
      ASSERT_EQ(columns.data.steps.size(), file.data.steps.size());
      for (std::size_t j = 0; j < file.data.steps.size(); ++j) {
        EXPECT_EQ(columns.data.steps[j].studies, file.data.steps[j].studies);
        EXPECT_EQ(columns.data.steps[j].year, file.data.steps[j].year);
        EXPECT_EQ(columns.data.steps[j].subjects, file.data.steps[j].subjects);
      }
      const engine::Input a = program_input(columns.data), b = program_input(file.data);
      EXPECT_EQ(a.odds_ratio, b.odds_ratio);
      EXPECT_EQ(a.variance, b.variance);
      EXPECT_EQ(a.subjects, b.subjects);
      EXPECT_EQ(a.year_step, b.year_step);
      // The warnings in the same words, "row N" for "line N" (the columns
      // ignored aside: a file's header has columns the caller never gives).
      std::vector<std::string> expected, found;
      for (const DataWarning& w : file.warnings) {
        if (w.kind == WarningKind::column_ignored) continue;
        std::string text = w.text;
        const std::size_t at = text.find("line ");
        const std::size_t digits = text.find_first_not_of("0123456789", at + 5);
        text.replace(at, digits - at, "row " + std::to_string(w.line + 100));
        expected.push_back(text);
      }
      for (const DataWarning& w : columns.warnings)
        if (w.kind != WarningKind::column_ignored) found.push_back(w.text);
      EXPECT_EQ(found, expected);
    }
  }
}

// Every fault names the caller's row (0 where it is no one row's), the
// column's place among those given, and says what the file route says.
TEST(StudyColumns, FaultsNameTheRowWithTheWordsOfAFile) {
  struct Case {
    const char* what_for;
    Table table;
    bool strict;
    int row, column;
    std::string what;
    std::string in_file = {};  // the file's words, where they differ
  };
  const std::vector<double> a{4, 6, 3}, b{119, 300, 200}, c{11, 29, 11}, d{128, 274, 250};
  const std::vector<int> rows{4, 7, 12};
  const Case cases[] = {
      {"a negative count",
       {{{"ai", {4, -6, 3}}, {"bi", b}, {"ci", c}, {"di", d}}, rows, {"A", "B", "C"}},
       false,
       7,
       1,
       "found \"-6\" in column \"ai\", expected a count of 0 or more"},
      {"a fractional count",
       {{{"ai", a}, {"bi", b}, {"ci", {11, 29, 1.5}}, {"di", d}}, rows, {}},
       false,
       12,
       3,
       "found \"1.5\" in column \"ci\", expected a whole number"},
      {"events above the group size",
       {{{"ai", a}, {"n1i", {123, 306, 203}}, {"ci", c}, {"n2i", {139, 10, 261}}}, rows, {}},
       false,
       7,
       3,
       "found ci = 29 above n2i = 10, expected events of at most the group size"},
      {"a variance of 0",
       {{{"yi", {-0.9, 0.1, 0.2}}, {"vi", {0.3, 0.2, 0}}, {"ni", {262, 300, 1000}}}, rows, {}},
       false,
       12,
       2,
       "found \"0\" in column \"vi\", expected a positive variance"},
      {"no subjects",
       {{{"yi", {-0.9, 0.1, 0.2}}, {"vi", {0.3, 0.2, 0.1}}, {"ni", {262, 0, 1000}}}, rows, {}},
       false,
       7,
       3,
       "found \"0\" in column \"ni\", expected a number of subjects of at least 1"},
      {"an infinite log odds ratio",
       {{{"yi", {-INF, 0.1, 0.2}}, {"vi", {0.3, 0.2, 0.1}}, {"ni", {262, 300, 1000}}}, rows, {}},
       false,
       4,
       1,
       "found \"-Inf\" in column \"yi\", expected a finite number",
       // In a file "-Inf" is no number at all.
       "found \"-Inf\" in column \"yi\", expected a number"},
      {"a missing value, strict",
       {{{"ai", a}, {"bi", {119, NA, 200}}, {"ci", c}, {"di", d}}, rows, {}},
       true,
       7,
       2,
       "found \"NA\" in column \"bi\", expected a number"},
      {"a year that is no whole number",
       {{{"year", {1990, 1990.5, 1991}}, {"ai", a}, {"bi", b}, {"ci", c}, {"di", d}}, rows, {}},
       false,
       7,
       1,
       "found \"1990.5\" in column \"year\", expected a year as a whole number"},
      {"limits the wrong way round",
       {{{"or", {0.5, 1.2, 2}}, {"lower", {0.25, 1.6, 1}}, {"upper", {1, 0.9, 4}}, {"ni", {262, 300, 80}}}, rows, {}},
       false,
       7,
       2,
       "found lower = 1.6 above upper = 0.9, expected the lower limit first"},
      {"odds ratios too far apart",
       {{{"yi", {-20, 0, 20}}, {"vi", {1, 1, 1}}, {"ni", {10, 10, 10}}}, rows, {}},
       false,
       12,
       1,
       "found odds ratios from 2.06115362e-09 (row 4) to 485165195 (row 12), expected a largest at most 1e+15 "
       "times the smallest: the program's statistic squares the changes of the pooled odds ratio, which then "
       "overflow single precision"},
      {"a variance beyond the program's",
       {{{"yi", {0, 0, 0}}, {"vi", {1, 1e6, 1}}, {"ni", {10, 10, 10}}}, rows, {}},
       false,
       7,
       2,
       "found values that give a variance of 1000000, expected one of at most 503791.469 (above it, a step of "
       "this study alone has a standard error whose exponential overflows)"},
      {"too few studies left",
       {{{"ai", {4, NA, NA}}, {"bi", b}, {"ci", c}, {"di", d}}, rows, {}},
       false,
       4,
       1,
       "found 1 study, expected at least 2 (the analysis needs 2 steps or more; 2 rows were left out for missing "
       "values)"},
      {"one year only",
       {{{"year", {1990, 1990, 1990}}, {"ai", a}, {"bi", b}, {"ci", c}, {"di", d}}, rows, {}},
       false,
       4,
       1,
       "found 1 step (all 3 studies are from 1990), expected at least 2: use --by-study for one step per study"},
      {"no columns of a form",
       {{{"ai", a}, {"bi", b}, {"ci", c}}, rows, {}},
       false,
       0,
       1,
       "found no column di for ai, bi, ci, di, expected the columns of one effect form: ai, bi, ci, di; or ai, n1i, "
       "ci, n2i; or yi, vi, ni; or or, lower, upper, ni"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what_for);
    try {
      prepare_data_set(k.table.view(), {.strict = k.strict});
      ADD_FAILURE() << "not refused";
    } catch (const TableError& e) {
      EXPECT_EQ(e.line(), k.row);
      EXPECT_EQ(e.column(), k.column);
      EXPECT_EQ(e.what(), k.what);
      const auto at = std::find(k.table.rows.begin(), k.table.rows.end(), k.row);
      if (at != k.table.rows.end() && !k.table.labels.empty()) {
        EXPECT_EQ(e.study(), k.table.labels[static_cast<std::size_t>(at - k.table.rows.begin())]);
      }
    }
    // The file of the same table says the same, of its line.
    if (k.row == 0) continue;
    try {
      prepare_data_set(k.table.csv(), {.strict = k.strict});
      ADD_FAILURE() << "the file is not refused";
    } catch (const TableError& e) {
      std::string what = k.in_file.empty() ? k.what : k.in_file;
      for (const auto& [row, line] : {std::pair{"(row 4)", "(line 2)"}, std::pair{"(row 12)", "(line 4)"}})
        if (const std::size_t at = what.find(row); at != std::string::npos)
          what.replace(at, std::string(row).size(), line);
      EXPECT_EQ(e.what(), what);
    }
  }
}

// What only columns can get wrong, at no one row: a column given twice, and
// columns, labels or row numbers of unequal lengths. Without row numbers the
// rows count from 1; without a study at all the fault is at no row.
TEST(StudyColumns, RefuseColumnsThatAreNoTable) {
  struct Case {
    Table table;
    int column;
    std::string what;
  };
  const std::vector<double> a{4, 6}, b{119, 300};
  const Case cases[] = {
      {{{{"ai", a}, {"bi", b}, {"ci", a}, {"AI", a}, {"di", b}}, {}, {}},
       4,
       "found a second column \"ai\", expected each column once"},
      {{{{"ai", a}, {"bi", b}, {"ci", {1}}, {"di", b}}, {}, {}},
       3,
       "found 1 value in column \"ci\", expected 2 (one per row, as column \"ai\" has)"},
      {{{{"ai", a}, {"bi", b}, {"ci", a}, {"di", b}}, {}, {"A"}},
       0,
       "found 1 label, expected 2 (one per row, as column \"ai\" has)"},
      {{{{"ai", a}, {"bi", b}, {"ci", a}, {"di", b}}, {1, 2, 3}, {}},
       0,
       "found 3 row numbers, expected 2 (one per row, as column \"ai\" has)"},
      {{{{"ai", {}}, {"bi", {}}, {"ci", {}}, {"di", {}}}, {}, {}},
       1,
       "found 0 studies, expected at least 2 (the analysis needs 2 steps or more)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    try {
      prepare_data_set(k.table.view(), {});
      ADD_FAILURE() << "not refused";
    } catch (const TableError& e) {
      EXPECT_EQ(e.line(), 0);
      EXPECT_EQ(e.column(), k.column);
      EXPECT_EQ(e.what(), k.what);
    }
  }
  // Rows numbered 1, 2, ... by default; an extra column is ignored, and named.
  const Table t{{{"ai", {4, 0}}, {"bi", {119, 300}}, {"ci", {11, 29}}, {"di", {128, 274}}, {"ni", {262, 603}}},
                {},
                {"", "Rosenthal"}};
  const Prepared p = prepare_data_set(t.view(), {});
  EXPECT_EQ(study_name(p.data.studies[0], false), "row 1");
  EXPECT_EQ(study_name(p.data.studies[1], false), "Rosenthal (row 2)");
  EXPECT_EQ(p.table.ignored, std::vector<std::string>{"ni"});
  EXPECT_EQ(p.warnings.back().text, "column \"ni\" ignored: the subjects come from ai + bi + ci + di");
}

}  // namespace
}  // namespace permut::tables
