// The table rules as a library call: the data set, the warnings and the
// errors as values, and the values permut itself reads.
#include "tables/data_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_core/checked_array.h"
#include "support/run_program.h"
#include "tables/program_input.h"
#include "textio/list_reader.h"

namespace permut::tables {
namespace {

// The values the list reader gives for the first `count` items of a file.
template <typename T>
std::vector<T> read_items(const std::string& path, int count) {
  ListReader in;
  EXPECT_FALSE(in.try_open_input(path, MissingFile::fail)) << path;
  Array<T> values;
  EXPECT_FALSE(in.try_read_values(values, count)) << path;
  std::vector<T> out;
  for (int i = 1; i <= count; ++i) out.push_back(values(i));
  return out;
}

// A caller that skips the files gets exactly the program's values: those the
// list reader reads from the bundled data files, which permut-prepare made,
// as the floats of each real and as the engine's input of the whole table.
TEST(DataSet, ProgramValuesAreThoseTheListReaderReads) {
  for (const std::string& folder : {permut::testing::BCG_DIR, permut::testing::LAU1992_DIR}) {
    SCOPED_TRACE(folder);
    const Prepared p = prepare_data_set(permut::testing::read_file(folder + "/trials.csv"), {});
    const int k = static_cast<int>(p.data.studies.size()), m = static_cast<int>(p.data.steps.size());
    const auto odds = read_items<float>(folder + "/OR.txt", k), variances = read_items<float>(folder + "/VAR.txt", k);
    for (int i = 0; i < k; ++i) {
      EXPECT_EQ(program_float(p.data.studies[i].odds_ratio), odds[i]) << i;
      EXPECT_EQ(program_float(p.data.studies[i].variance), variances[i]) << i;
    }
    const engine::Input in = program_input(p.data);
    EXPECT_EQ(in.odds_ratio, odds);
    EXPECT_EQ(in.variance, variances);
    EXPECT_EQ(in.subjects, read_items<std::int32_t>(folder + "/NoSubjects.txt", k));
    EXPECT_EQ(in.year_step, read_items<float>(folder + "/YearStep.txt", m));
  }
  // The second bcg variance lies near a midpoint between two floats: its nine
  // digits give the float above the one nearest to the double.
  const Prepared bcg = prepare_data_set(permut::testing::read_file(permut::testing::BCG_DIR + "/trials.csv"), {});
  const double v = bcg.data.studies[1].variance;
  EXPECT_NE(program_float(v), static_cast<float>(v));
  // Beyond the double range, as the reader takes it.
  EXPECT_EQ(nine_digits(2.68811714e43), "2.68811714e+43");
  EXPECT_EQ(program_float(1e-320), 0.0f);
}

TEST(DataSet, ZeroCellsInAnyOneCellAreCorrected) {
  // One row per cell: the zero there, 1/2 added to all four.
  struct Case {
    std::string row;
    double a, b, c, d;
  };
  const Case cases[] = {
      {"0,10,5,20", 0.5, 10.5, 5.5, 20.5},
      {"3,0,5,20", 3.5, 0.5, 5.5, 20.5},
      {"3,10,0,20", 3.5, 10.5, 0.5, 20.5},
      {"3,10,5,0", 3.5, 10.5, 5.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const StudyTable t = read_study_table("ai,bi,ci,di\n" + c.row + "\n1,2,3,4\n");
    ASSERT_EQ(t.studies.size(), 2u);
    EXPECT_TRUE(t.studies[0].corrected);
    EXPECT_FALSE(t.studies[1].corrected);
    EXPECT_EQ(t.studies[0].odds_ratio, (c.a * c.d) / (c.b * c.c));
    EXPECT_EQ(t.studies[0].variance, 1 / c.a + 1 / c.b + 1 / c.c + 1 / c.d);
    EXPECT_EQ(t.studies[0].subjects, 38 - 3 - 10 - 5 - 20 + static_cast<std::int64_t>(c.a + c.b + c.c + c.d - 2));
  }
}

TEST(DataSet, LabelsComeFromTheFirstLabelColumnElseTheLine) {
  struct Case {
    std::string header, row;
    std::string name;  // study_name of the first study
    std::string label_column;
  };
  const Case cases[] = {
      {"study,author,ai,bi,ci,di", "S1,A1,1,2,3,4", "S1 (line 2)", "study"},
      {"ID,Trial,Author,ai,bi,ci,di", "7,T1,A1,1,2,3,4", "A1 (line 2)", "Author"},
      {"authors,trial,ai,bi,ci,di", "A1,T1,1,2,3,4", "A1 (line 2)", "authors"},
      {"label,id,ai,bi,ci,di", "L1,7,1,2,3,4", "L1 (line 2)", "label"},
      {"id,ai,bi,ci,di", "7,1,2,3,4", "7 (line 2)", "id"},
      {"study,ai,bi,ci,di", ",1,2,3,4", "line 2", "study"},
      {"study,ai,bi,ci,di", "NA,1,2,3,4", "line 2", "study"},
      {"name,ai,bi,ci,di", "N1,1,2,3,4", "line 2", ""},
      {"author,year,ai,bi,ci,di", "A1,1990,1,2,3,4", "A1 (1990, line 2)", "author"},
      {"year,ai,bi,ci,di", "1990,1,2,3,4", "line 2 (1990)", ""},
      {"author,ai,bi,ci,di", "\x1b]0;t\a,1,2,3,4", "\\x1b]0;t\\x07 (line 2)", "author"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const StudyTable t = read_study_table(c.header + "\n" + c.row + "\n" + c.row + "\n");
    EXPECT_EQ(study_name(t.studies[0], t.has_years), c.name);
    EXPECT_EQ(t.label_column, c.label_column);
  }
}

TEST(DataSet, MissingValuesLeaveTheirRowsOutWithWarnings) {
  const std::string csv =
      "\"\",author,year,ai,n1i,ci,n2i,ni,notes\n"
      "1,Smith,1990,4,123,11,139,262,NA\n"
      "2,Jones,1991,NA,100,5,100,200,x\n"
      "3,Lee,.,3,50,5,NaN,100,\n"
      "4,Kim,1992,0,50,5,50,100,NA\n"
      "5,,1993,2,40,,50,NA,NA\n"
      "6,Ng,1994,2,40,5,50,,\n";
  const Prepared p = prepare_data_set(csv, {});
  ASSERT_EQ(p.data.studies.size(), 3u);
  EXPECT_EQ(p.data.studies[2].label, "Ng");
  EXPECT_EQ(p.table.used, (std::vector<std::string>{"author", "year", "ai", "n1i", "ci", "n2i"}));
  // The unnamed first column (R's row names) is passed over in silence.
  EXPECT_EQ(p.table.ignored, (std::vector<std::string>{"ni", "notes"}));
  std::vector<std::string> texts;
  for (const DataWarning& w : p.warnings) texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Jones (line 3): no value in column \"ai\"; the row is left out",
                       "Lee (line 4): no value in columns \"year\", \"n2i\"; the row is left out",
                       "line 6: no value in column \"ci\"; the row is left out",
                       "Kim (1992, line 5): a zero cell; 1/2 added to all four cells",
                       "column \"ni\" ignored: the subjects come from n1i + n2i",
                       "column \"notes\" ignored",
                   }));
  EXPECT_EQ(p.warnings[0].kind, WarningKind::row_dropped);
  EXPECT_EQ(p.warnings[1].columns, (std::vector<std::string>{"year", "n2i"}));
  EXPECT_EQ(p.warnings[3].kind, WarningKind::table_corrected);
  EXPECT_EQ(p.warnings[4].kind, WarningKind::column_ignored);

  // Strict: the first missing value is an error, with the study named.
  try {
    prepare_data_set(csv, {.strict = true});
    ADD_FAILURE() << "not refused";
  } catch (const TableError& e) {
    EXPECT_EQ(e.line(), 3);
    EXPECT_EQ(e.column(), 14);
    EXPECT_EQ(e.study(), "Jones");
    EXPECT_STREQ(e.what(), "found \"NA\" in column \"ai\", expected a number");
  }
  // Too few studies left: an error that says why.
  try {
    prepare_data_set("ai,bi,ci,di\n1,2,3,4\nNA,1,1,1\n", {});
    ADD_FAILURE() << "not refused";
  } catch (const TableError& e) {
    EXPECT_STREQ(e.what(),
                 "found 1 study, expected at least 2 (the analysis needs 2 steps or more; 1 row was left out for "
                 "missing values)");
  }
}

// The values the program's arithmetic cannot take are refused where they are.
TEST(DataSet, ValuesBeyondTheProgramsArithmeticAreRefused) {
  struct Case {
    std::string csv;
    int line, column;
    std::string what;
  };
  const Case cases[] = {
      {"yi,vi,ni\n0,1e-40,10\n0,1,10\n", 2, 3,
       "found values that give a variance of 1e-40, expected one of at least 9.25318901e-33 (the sums of the "
       "weights 1/VAR overflow below it)"},
      {"yi,vi,ni\n0,1,10\n0,1e6,10\n", 3, 3,
       "found values that give a variance of 1000000, expected one of at most 503791.469 (above it, a step of this "
       "study alone has a standard error whose exponential overflows)"},
      {"yi,vi,ni\n-90,1,10\n0,1,10\n", 2, 1,
       "found values that give an odds ratio of 8.19401262e-40, expected one of at least 1.17549435e-38 (smaller "
       "ones are subnormal in single precision)"},
      {"yi,vi,ni\n88.722839,1,10\n0,1,10\n", 2, 1,
       "found values that give an odds ratio of 3.40282329e+38, expected one of at most 3.4028115e+38 (above it, "
       "the exponential of its logarithm overflows single precision)"},
      {"yi,vi,ni\n0,1,0\n0,1,10\n", 2, 5, "found \"0\" in column \"ni\", expected a number of subjects of at least 1"},
      {"yi,vi,ni\n-20,1,10\n20,1,10\n", 3, 1,
       "found odds ratios from 2.06115362e-09 (line 2) to 485165195 (line 3), expected a largest at most 1e+15 "
       "times the smallest: the program's statistic squares the changes of the pooled odds ratio, which then "
       "overflow single precision"},
      {"ni,yi,vi\n2000000000,0,1\n2000000000,0,1\n", 3, 1,
       "found 4e+09 subjects up to this study, expected at most 2147483647 in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    try {
      read_study_table(c.csv);
      ADD_FAILURE() << "not refused";
    } catch (const TableError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      EXPECT_EQ(e.what(), c.what);
    }
  }
}

}  // namespace
}  // namespace permut::tables
