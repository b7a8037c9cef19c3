// permut --report, run as a user runs it: every number of the report against
// the results file of the same run, the readings on data sets with and without
// a stable step, the shuffle's warning, the steps file, and the citation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "results/report.h"
#include "engine/analysis.h"
#include "permut_version.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

// The report with its paragraphs joined: every run of blanks and line ends
// as one blank, so that a sentence is found wherever the lines were broken.
std::string joined(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

std::string printed(const std::string& field, int digits, char form) {
  const char format[] = {'%', '.', '*', form, '\0'};
  char buf[64];
  std::snprintf(buf, sizeof buf, format, digits, static_cast<double>(std::strtof(field.c_str(), nullptr)));
  return buf;
}
std::string odds(const std::string& f) { return printed(f, 4, 'g'); }
std::string p3(const std::string& f) { return printed(f, 3, 'f'); }

struct Column {
  static constexpr int step = 0, studies = 1, subjects = 2, pooled = 3, lower = 4, upper = 5, runs = 14, p = 15,
                       p_se = 16, p_adjusted = 17, stable = 18;
};

struct ReportRun {
  RunResult run;
  std::vector<std::vector<std::string>> rows;  // the results file, without its header
  std::string report;                          // joined
  std::set<std::string> files;
};

ReportRun run_with_report(const std::string& set, const std::string& answers, std::vector<std::string> args,
                          const std::string& steps_csv = "") {
  TempDir dir;
  dir.copy_data_set(set);
  if (!steps_csv.empty()) dir.write("steps.csv", steps_csv);
  args.insert(args.end(), {"--results", "results.csv", "--report", "report.txt"});
  ReportRun r{run_permut(dir, {.input = answers, .args = args}), {}, {}, files_in(dir)};
  EXPECT_EQ(r.run.exit_status, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  if (!dir.exists("report.txt") || !dir.exists("results.csv")) return r;
  const std::vector<std::string> lines = lines_of(dir.read("results.csv"));
  for (std::size_t i = 1; i < lines.size(); ++i) r.rows.push_back(fields_of(lines[i]));
  r.report = joined(dir.read("report.txt"));
  return r;
}

// The name the report gives step j: with the year from steps.csv when known.
std::string step_name(int j, const std::vector<std::string>& years) {
  const std::string step = "step " + std::to_string(j);
  return years.empty() || years[static_cast<std::size_t>(j - 1)].empty()
             ? step
             : step + " (" + years[static_cast<std::size_t>(j - 1)] + ")";
}

// Every number of the report, derived here from the results file alone.
void expect_numbers_of_results_file(const ReportRun& r, const std::vector<std::string>& years) {
  ASSERT_GE(r.rows.size(), 2u);
  const std::string& report = r.report;
  const auto has = [&report](const std::string& text) {
    EXPECT_NE(report.find(text), std::string::npos) << "missing: " << text << "\nin: " << report;
  };
  const auto& last = r.rows.back();
  const int steps = static_cast<int>(r.rows.size()), L = steps - 1;
  has(last[Column::studies] + " studies in " + std::to_string(steps) + " information steps");
  has(last[Column::subjects] + " subjects");
  has(last[Column::runs] + " permutation runs");

  // The README's rule, from the p-values.
  int rule = 0;
  for (int j = L; j >= 1 && std::strtof(r.rows[static_cast<std::size_t>(j - 1)][Column::p].c_str(), nullptr) >= 0.05f;
       --j)
    rule = j;
  if (rule > 0)
    has("every p-value from " + step_name(rule, years) + " on is at least 0.05.");
  else
    has("there is no step after which every p-value is at least 0.05; the p-value of " + step_name(L, years) +
        ", the last step with one, is " + p3(r.rows[static_cast<std::size_t>(L - 1)][Column::p]) + ".");

  // The family-wise verdict, from the stable column and the adjusted p-values.
  int verdict = L + 1;
  for (int j = L; j >= 1 && r.rows[static_cast<std::size_t>(j - 1)][Column::stable] == "1"; --j) verdict = j;
  if (verdict == 1)
    has("Family-wise verdict: stable from " + step_name(1, years) + " on: no adjusted p-value is below 0.05.");
  else
    has("Family-wise verdict: stable from " + step_name(verdict, years) + " on: the adjusted p-value of " +
        step_name(verdict - 1, years) + " is " + p3(r.rows[static_cast<std::size_t>(verdict - 2)][Column::p_adjusted]) +
        ", the last below 0.05.");

  // The pooled odds ratio and its limits where the readings start and at the end.
  for (const int j : {rule, verdict, steps}) {
    if (j < 1 || j > steps) continue;
    const auto& row = r.rows[static_cast<std::size_t>(j - 1)];
    has(step_name(j, years) + ", ");
    has(odds(row[Column::pooled]) + " (" + odds(row[Column::lower]) + " to " + odds(row[Column::upper]) + ").");
  }

  // The largest Monte Carlo error among the p-values from 0.01 to 0.10.
  int largest = 0;
  float largest_se = -1;
  for (int j = 1; j <= L; ++j) {
    const auto& row = r.rows[static_cast<std::size_t>(j - 1)];
    const float p = std::strtof(row[Column::p].c_str(), nullptr);
    const float se = std::strtof(row[Column::p_se].c_str(), nullptr);
    if (p >= 0.01f && p <= 0.10f && se > largest_se) largest = j, largest_se = se;
  }
  if (largest > 0)
    has("among the p-values from 0.01 to 0.10 is " +
        printed(r.rows[static_cast<std::size_t>(largest - 1)][Column::p_se], 2, 'g') + ", at " +
        step_name(largest, years) + " (p = " + p3(r.rows[static_cast<std::size_t>(largest - 1)][Column::p]) + ")");
  else
    has("No p-value lies between 0.01 and 0.10");
}

// With a stable step by both readings (at different steps), and without one by
// the README's rule; the shuffle that keeps the steps needs no warning.
TEST(Report, EveryNumberIsTheResultsFilesValue) {
  struct Case {
    std::string set, answers;
    std::string expected_rule;  // what the data set is for
  };
  const Case cases[] = {
      {DATA_DIR + "/drift", "12\n12\n1000\n", "every p-value from step 11 on"},
      {DATA_DIR + "/late_jump", "30\n30\n1000\n", "there is no step after which"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const ReportRun r = run_with_report(c.set, c.answers, {"--seed", "7", "--keep-steps"});
    expect_numbers_of_results_file(r, {});
    EXPECT_NE(r.report.find(c.expected_rule), std::string::npos);
    EXPECT_NE(r.report.find("Shuffle: each run rearranged the order of the studies only"), std::string::npos);
    EXPECT_EQ(r.report.find("docs/validation.md"), std::string::npos);
    EXPECT_NE(r.report.find("from seed 7; --seed 7 repeats them."), std::string::npos);
    EXPECT_EQ(r.report.find("seconds since midnight"), std::string::npos);
  }
  // drift: the two readings start at different steps, each with its pooled odds ratio.
  const ReportRun drift = run_with_report(DATA_DIR + "/drift", "12\n12\n1000\n", {"--seed", "7", "--keep-steps"});
  EXPECT_NE(drift.report.find("step 9, stable from here by the family-wise verdict: "), std::string::npos);
  EXPECT_NE(drift.report.find("step 11, stable from here by the README's rule: "), std::string::npos);
}

// The bundled example from permut-prepare's files, by the default shuffle: the
// years of steps.csv name the steps; the steps' unequal sizes earn the warning
// about the default shuffle's error rate; the transcript is the golden one.
TEST(Report, YearsFromTheStepsFileAndTheDefaultShufflesWarning) {
  // What permut-prepare writes for examples/bcg/trials.csv.
  const std::string steps_csv =
      "step,year,studies,subjects\n1,1948,1,262\n2,1949,2,871\n3,1953,3,3863\n"
      "4,1960,4,4314\n5,1961,5,7695\n6,1968,6,22471\n7,1969,7,27310\n8,1973,9,41361\n"
      "9,1974,10,119333\n10,1976,11,154100\n11,1977,12,180565\n12,1980,13,357347\n";
  const std::vector<std::string> years = {"1948", "1949", "1953", "1960", "1961", "1968",
                                          "1969", "1973", "1974", "1976", "1977", "1980"};
  const ReportRun r = run_with_report(BCG_DIR, read_file(BCG_DIR + "/answers.txt"),
                                      {"--clock", "12:00:00", "--steps", "steps.csv"}, steps_csv);
  EXPECT_EQ(r.run.out, read_file(GOLDEN_DIR + "/bcg_1000_runs_at_noon.txt"));
  EXPECT_EQ(r.files, (std::set<std::string>{"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt", "steps.csv",
                                            "results.csv", "report.txt"}));
  expect_numbers_of_results_file(r, years);
  for (const char* text : {"13 studies in 12 information steps, 1948 to 1980, 357347 subjects",
                           "from seed 43202 (2 + the seconds since midnight of 12:00:00",
                           "Shuffle: each run rearranged the order of the studies and the sizes of the steps",
                           "The steps have unequal sizes and the runs rearranged them", "see docs/validation.md",
                           "step 12 (1980), the last step: "})
    EXPECT_NE(r.report.find(text), std::string::npos) << text;
}

// Few studies have few distinct orders: the report says so.
TEST(Report, CautionWhenTheDataHaveFewDistinctOrderings) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  dir.write("YearStep.txt", "1 2 3 4 5\n");
  const RunResult r = run_permut(dir, {.input = "5\n5\n200\n", .args = {"--seed", "3", "--report", "report.txt"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string report = joined(dir.read("report.txt"));
  EXPECT_NE(report.find("Caution The runs can fill these steps with the 5 studies in only 120 distinct ways, so the "
                        "p-values take only a few values"),
            std::string::npos)
      << report;
  // 13 studies have billions.
  const ReportRun bcg = run_with_report(BCG_DIR, "13\n12\n100\n", {"--seed", "3"});
  EXPECT_EQ(bcg.report.find("Caution"), std::string::npos);
}

// A steps file that cannot serve: before the run, status 2 and nothing made;
// one of other steps: after the run, the results file but no report, status 4.
TEST(Report, StepsFileThatDoesNotFit) {
  struct Case {
    std::string steps, message;
  };
  const Case before_run[] = {
      {"", "the file is empty; expected a header row"},
      {"step,studies\n1,1\n", "line 1: the header row lacks the column year"},
      {"step,year,studies\n", "no rows after the header row"},
      {"step,year,studies\n1,1948,one\n", "line 2, column studies: found \"one\", expected a whole number"},
      {"step,year,studies\n2,1948,1\n",
       "line 2, column step: step 2, expected step 1 (rows numbered 1, 2, ... in order)"},
      {"step,year,studies\n1,\"1948,1\n", "line 2, character 3: found a quote that does not close on its line"},
      {"step,year,studies\n1,19\x1b[2J,1\n", "line 2, column year: found \"19\\x1b[2J\", expected a whole number"},
      {"-",
       testing_windows_program() ? "cannot be read (File not found.)" : "cannot be read (No such file or directory)"},
  };
  for (const Case& c : before_run) {
    TempDir dir;
    dir.copy_data_set(BCG_DIR);
    if (c.steps != "-") dir.write("steps.csv", c.steps);
    const std::set<std::string> before = files_in(dir);
    const RunResult r = run_permut(dir,
                                   {.input = "13\n12\n10\n", .args = {"--report", "r.txt", "--steps", "steps.csv"}});
    SCOPED_TRACE(c.steps);
    EXPECT_EQ(r.err.rfind("permut: --steps steps.csv: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_in(dir), before);
  }
  if (!testing_windows_program()) {
    // A device that never ends is read up to the cap and refused at once.
    TempDir dir;
    dir.copy_data_set(BCG_DIR);
    const RunResult r = run_permut(dir,
                                   {.input = "13\n12\n10\n", .args = {"--report", "r.txt", "--steps", "/dev/zero"}});
    EXPECT_EQ(r.err,
              "permut: --steps /dev/zero: cannot be read (larger than 16777216 bytes, more than such a file ever "
              "holds)\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_FALSE(dir.exists("r.txt"));
  }
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  dir.write("steps.csv", "step,year,studies\n1,1948,1\n2,1949,3\n");
  const RunResult r = run_permut(
      dir, {.input = "13\n12\n10\n", .args = {"--results", "r.csv", "--report", "r.txt", "--steps", "steps.csv"}});
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_EQ(r.err,
            "permut: the report was not written: --steps steps.csv does not describe the steps of this run: it "
            "has 2 steps, the run 12\n");
  EXPECT_TRUE(dir.exists("r.csv"));
  EXPECT_FALSE(dir.exists("r.txt"));
}

// A report that cannot be written is refused before the first prompt, as a
// results file is; one that fails at the end is reported with status 4.
TEST(Report, UnwritableReport) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  std::filesystem::create_directory(dir.path() + "/taken");
  const RunResult before = run_permut(dir, {.input = "13\n12\n10\n", .args = {"--report", "taken"}});
  EXPECT_EQ(before.err, "permut: cannot write the report " + report_path(dir, "taken") + ": it is a folder\n");
  EXPECT_EQ(before.exit_status, 2);
  EXPECT_EQ(before.out, "");
  if (testing_windows_program()) return;
  const RunResult full = run_permut(dir, {.input = "13\n12\n10\n", .args = {"--report", "/dev/full"}});
  EXPECT_EQ(full.err, "permut: cannot write the report /dev/full: No space left on device\n");
  EXPECT_EQ(full.exit_status, 4);
}

// The citation is CITATION.cff's, whose version is the program's.
TEST(Report, CitesTheVersionOfCitationCff) {
  std::string version, date;
  for (const std::string& line : lines_of(read_file(source_dir() + "/CITATION.cff"))) {
    if (line.rfind("version: ", 0) == 0) version = line.substr(9);
    if (line.rfind("date-released: ", 0) == 0) date = line.substr(15);
  }
  EXPECT_EQ(version, PERMUT_VERSION);
  // An ISO date, YYYY-MM-DD.
  ASSERT_EQ(date.size(), 10u) << date;
  for (std::size_t i = 0; i < date.size(); ++i)
    EXPECT_TRUE(i == 4 || i == 7 ? date[i] == '-' : date[i] >= '0' && date[i] <= '9') << date;
  const ReportRun r = run_with_report(BCG_DIR, "13\n12\n20\n", {"--seed", "11"});
  EXPECT_NE(
      r.report.find(std::string("How to cite The permut project. permut: a permutation test of the stability of a "
                                "cumulative meta-analysis of odds ratios, version ") +
                    PERMUT_VERSION + " (" + date.substr(0, 4) + ")"),
      std::string::npos)
      << r.report;
  EXPECT_NE(r.report.find(std::string("permut ") + PERMUT_VERSION + ": report of a run"), std::string::npos);
}

// The branches the bundled data never reach, from hand-made figures: no runs,
// and an adjusted p-value below 0.05 at the last step with one.
TEST(ReportText, NoRunsAndNoStableStep) {
  std::vector<engine::Step> figures(3);
  for (int j = 1; j <= 3; ++j) {
    engine::Step& s = figures[static_cast<std::size_t>(j - 1)];
    s.step = s.studies = j;
    s.subjects = 100 * j;
    s.pooled_or = 0.5f;
    s.ci_lower = 0.25f;
    s.ci_upper = 1.0f;
  }
  const ReportSettings settings{.seed = 5, .seed_given = true, .keep_steps = true, .folder = "/data"};
  std::string report = joined(report_text(figures, 3, 0, settings, nullptr));
  EXPECT_NE(report.find("There were no permutation runs, so there are no p-values and no reading."), std::string::npos);
  EXPECT_EQ(report.find("Monte Carlo"), std::string::npos);
  EXPECT_NE(report.find("step 3, the last step: 0.5 (0.25 to 1)."), std::string::npos) << report;

  const float p[] = {0.5f, 0.01f}, adjusted[] = {0.9f, 0.03f};
  for (int j = 0; j < 2; ++j) {
    figures[static_cast<std::size_t>(j)].p_value = p[j];
    figures[static_cast<std::size_t>(j)].p_se = 0.01f;
    figures[static_cast<std::size_t>(j)].p_adjusted = adjusted[j];
    figures[static_cast<std::size_t>(j)].stable = false;
  }
  report = joined(report_text(figures, 3, 100, settings, nullptr));
  EXPECT_NE(report.find("Family-wise verdict: no step is stable: the adjusted p-value of step 2, the last step with "
                        "one, is 0.030, below 0.05."),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("the p-value of step 2, the last step with one, is 0.010."), std::string::npos);
  EXPECT_NE(report.find("Caution The runs can fill these steps with the 3 studies in only 6 distinct ways"),
            std::string::npos);
}

}  // namespace
}  // namespace permut::testing
