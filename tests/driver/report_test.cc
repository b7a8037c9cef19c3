// permut --report, run as a user runs it: every number of the report against
// the results file of the same run, the readings on data sets with and without
// flagged steps, the shuffle's warning, the steps file, and the citation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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
std::string g4(float x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4g", static_cast<double>(x));
  return buf;
}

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

  // The unadjusted p-values, as the transcript's sig rows show them.
  int rule = 0;
  for (int j = L; j >= 1 && std::strtof(r.rows[static_cast<std::size_t>(j - 1)][Column::p].c_str(), nullptr) >= 0.05f;
       --j)
    rule = j;
  if (rule > 0)
    has("Unadjusted p-values (p >= 0.05: not flagged): none is below 0.05 from " + step_name(rule, years) + " on;");
  else
    has("Unadjusted p-values (p >= 0.05: not flagged): the last one, of " + step_name(L, years) +
        ", is below 0.05 (p = " + p3(r.rows[static_cast<std::size_t>(L - 1)][Column::p]) + ");");

  // The family-wise flags, from the stable column and the adjusted p-values.
  int verdict = L + 1;
  for (int j = L; j >= 1 && r.rows[static_cast<std::size_t>(j - 1)][Column::stable] == "1"; --j) verdict = j;
  // With its Monte Carlo error, sqrt(p (1 - p) / runs).
  const auto adjusted = [&r](int j) {
    const auto& row = r.rows[static_cast<std::size_t>(j - 1)];
    const double p = std::strtof(row[Column::p_adjusted].c_str(), nullptr);
    const double runs = std::strtod(row[Column::runs].c_str(), nullptr);
    char se[32];
    std::snprintf(se, sizeof se, "%.2g", static_cast<double>(static_cast<float>(std::sqrt(p * (1 - p) / runs))));
    return p3(row[Column::p_adjusted]) + ", Monte Carlo error " + se;
  };
  if (verdict == 1)
    has("Family-wise flags (adjusted p-value below 0.05): no step is flagged, the smallest at ");
  else if (verdict <= L)
    has("Family-wise flags (adjusted p-value below 0.05): the last step flagged is " + step_name(verdict - 1, years) +
        " (adjusted p = " + adjusted(verdict - 1) + "); from " + step_name(verdict, years) + " on no step is flagged");
  else
    has("Family-wise flags (adjusted p-value below 0.05): the last step with a p-value, " + step_name(L, years) +
        ", is flagged (adjusted p = " + adjusted(L) + ").");

  // The pooled odds ratio from the first step not flagged to the last, and at the last with its limits.
  const auto pooled = [&r](int j) {
    return std::strtof(r.rows[static_cast<std::size_t>(j - 1)][Column::pooled].c_str(), nullptr);
  };
  if (verdict <= L) {
    float low = pooled(verdict), high = low;
    for (int j = verdict; j <= steps; ++j) low = std::min(low, pooled(j)), high = std::max(high, pooled(j));
    has("ranged from " + g4(low) + " to " + g4(high) + " between " + step_name(verdict, years) + " and the last step;");
  }
  has(step_name(steps, years) + ", the last step, it is " + odds(last[Column::pooled]) + " (95 % CI " +
      odds(last[Column::lower]) + " to " + odds(last[Column::upper]) + ").");
  EXPECT_EQ(report.find("stable"), std::string::npos) << report;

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

// Steps not flagged by both readings (from different steps on), and a last
// unadjusted p-value below 0.05; the shuffle that keeps the steps needs no
// warning.
TEST(Report, EveryNumberIsTheResultsFilesValue) {
  struct Case {
    std::string set, answers;
    std::string expected_rule;  // what the data set is for
  };
  const Case cases[] = {
      {DATA_DIR + "/drift", "12\n12\n1000\n", "none is below 0.05 from step 11 on"},
      {DATA_DIR + "/late_jump", "30\n30\n1000\n", "the last one, of step 29, is below 0.05 (p = 0.034)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const ReportRun r = run_with_report(c.set, c.answers, {"--seed", "7", "--keep-steps"});
    expect_numbers_of_results_file(r, {});
    EXPECT_NE(r.report.find(c.expected_rule), std::string::npos);
    EXPECT_NE(r.report.find("Analysis: the classic analysis. Shuffle: each run rearranged the order of the studies "
                            "only"),
              std::string::npos);
    EXPECT_NE(r.report.find("the chance that any step is flagged is at most 5 %"), std::string::npos);
    EXPECT_EQ(r.report.find("docs/validation.md"), std::string::npos);
    EXPECT_NE(r.report.find("from seed 7; --seed 7 repeats them."), std::string::npos);
    EXPECT_EQ(r.report.find("seconds since midnight"), std::string::npos);
  }
  // drift: flagged up to step 8 by the family-wise adjustment, the unadjusted p-values below 0.05 up to step 10.
  const ReportRun drift = run_with_report(DATA_DIR + "/drift", "12\n12\n1000\n", {"--seed", "7", "--keep-steps"});
  EXPECT_NE(
      drift.report.find(
          "the last step flagged is step 8 (adjusted p = 0.035, Monte Carlo error 0.0058); from step 9 on no step is "
          "flagged, which does not show that the estimate has settled there."),
      std::string::npos)
      << drift.report;
  EXPECT_NE(drift.report.find("none is below 0.05 from step 11 on"), std::string::npos);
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
  EXPECT_EQ(r.report.find("at most 5 %"), std::string::npos) << r.report;
  EXPECT_EQ(r.files, (std::set<std::string>{"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt", "steps.csv",
                                            "results.csv", "report.txt"}));
  expect_numbers_of_results_file(r, years);
  for (const char* text : {"13 studies in 12 information steps, 1948 to 1980, 357347 subjects",
                           "from seed 43202 (2 + the seconds since midnight of 12:00:00",
                           "Shuffle: each run rearranged the order of the studies and the sizes of the steps",
                           "The steps have unequal sizes and the runs shuffled them, so the error of these flags "
                           "is not 5 %, in either direction (docs/validation.md)",
                           "with an error that is not 5 % on these unequal steps",
                           "with unequal step sizes shuffled, the error of these flags is not 5 %.",
                           "sig marks the steps whose unadjusted p-value is at least 0.05 (p >= 0.05: not flagged)"})
    EXPECT_NE(r.report.find(text), std::string::npos) << text;
}

// --recommended: the reading of the located step with the results file's local
// p-value, the drift per step, or per decade where steps.csv names the years
// (the results file and transcript the same either way).
TEST(Report, RecommendedAnalysis) {
  const ReportRun drift = run_with_report(DATA_DIR + "/drift", "12\n12\n2000\n", {"--seed", "7", "--recommended"});
  ASSERT_FALSE(drift.rows.empty());
  constexpr std::size_t P_LOCAL = 20, ORDER_MATTERS = 22;
  ASSERT_EQ(drift.rows[0][ORDER_MATTERS], "0");
  for (const std::string& text :
       {std::string("Analysis: the recommended analysis (--recommended). Each run rearranged the order of the "
                    "studies only"),
        "Reading No evidence that the order of the studies matters from step 1 on: the local test of step 1 gave p = " +
            p3(drift.rows[0][P_LOCAL]) + " (Monte Carlo error ",
        std::string("Drift: slope 0.273 per step (95 % CI 0.25 to 0.296), permutation p = 0.00050"),
        std::string("the odds ratios drift with the order (5 % error)."),
        std::string("p-value of step j is (b + 1) / (R + 1)"), std::string("ratios on their step number, two-sided")})
    EXPECT_NE(drift.report.find(text), std::string::npos) << text << "\n" << drift.report;
  for (const char* text : {"stable", "Westfall-Young", "sig marks", "Classic"})
    EXPECT_EQ(drift.report.find(text), std::string::npos) << text;

  const std::string steps_csv =
      "step,year,studies\n1,1948,1\n2,1949,2\n3,1953,3\n4,1960,4\n5,1961,5\n6,1968,6\n7,1969,7\n8,1973,9\n"
      "9,1974,10\n10,1976,11\n11,1977,12\n12,1980,13\n";
  const std::vector<std::string> args = {"--seed", "43202", "--recommended"};
  const ReportRun by_year = run_with_report(BCG_DIR, "13\n12\n1000\n",
                                            {"--seed", "43202", "--recommended", "--steps", "steps.csv"}, steps_csv);
  const ReportRun by_step = run_with_report(BCG_DIR, "13\n12\n1000\n", args);
  EXPECT_EQ(by_year.run.out, by_step.run.out);
  EXPECT_EQ(by_year.rows, by_step.rows);
  EXPECT_NE(by_year.report.find("Drift: slope 0.306 per decade (95 % CI -0.0294 to 0.641), permutation p = 0.117"),
            std::string::npos)
      << by_year.report;
  EXPECT_NE(by_year.report.find("ratios on their year, two-sided"), std::string::npos);
  EXPECT_NE(by_step.report.find(" per step (95 % CI "), std::string::npos);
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
  // 13 studies have billions; 100 runs are too few for 11 steps with a p-value,
  // and cannot reach 0.05: no reading.
  const ReportRun bcg = run_with_report(BCG_DIR, "13\n12\n100\n", {"--seed", "3"});
  EXPECT_EQ(bcg.report.find("distinct ways"), std::string::npos);
  EXPECT_NE(bcg.report.find("Reading No reading: these 100 runs cannot reach 0.05 (the smallest adjusted p-value "
                            "they can give is 0.059), so they can flag no step"),
            std::string::npos);
  EXPECT_EQ(bcg.report.find("no step can be flagged"), std::string::npos);
  EXPECT_NE(bcg.report.find("Caution These 100 runs are fewer than 35 per step with a p-value (385 for 11 steps): "
                            "the family-wise error falls short of 5 % and changes are missed; 10000 runs are "
                            "recommended."),
            std::string::npos)
      << bcg.report;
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

}  // namespace
}  // namespace permut::testing
