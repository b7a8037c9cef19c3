// The analysis as a library call: the same figures as the console program's
// results file, stops as values, progress and cancelling, and two analyses at
// once.
#include "engine/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "driver/results_output.h"
#include "engine_input.h"
#include "support/data_set.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

using engine::Input;
using engine::Result;

Input input_of(const DataSet& s, std::int32_t runs, std::int32_t seed) { return engine_input(s, runs, seed); }

// The console program's results file for a folder, `runs` runs at noon.
std::string console_results(const std::string& folder, std::int32_t runs) {
  TempDir dir;
  dir.copy_data_set(folder);
  const DataSet s = read_data_set(folder, runs);
  const RunResult r = run_permut(
      dir, {.input = std::to_string(s.NSTUDIES) + "\n" + std::to_string(s.NSTEPS) + "\n" + std::to_string(runs) + "\n",
            .args = {"--clock", "12:00:00", "--results", "results.csv"}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return dir.read("results.csv");
}

TEST(Analyse, GivesTheConsoleProgramsResultsFileForTheSameSeed) {
  for (const std::string& folder : {BCG_DIR, DATA_DIR + "/lau1992", DATA_DIR + "/uneven"}) {
    SCOPED_TRACE(folder);
    const Result r = analyse(input_of(read_data_set(folder, 0), 300, 43202));  // 43202: 12:00:00
    ASSERT_FALSE(r.stop);
    EXPECT_EQ(r.seed, 43202);
    EXPECT_EQ(results_csv(r.steps, r.runs), console_results(folder, 300));
  }
}

// The readings of the bundled example as the README gives them, and the
// family-wise verdict in the form the results file has it.
TEST(Analyse, TheStableStepsOfTheBundledExample) {
  const Result r = analyse(input_of(read_data_set(BCG_DIR, 0), 1000, 43202));
  ASSERT_FALSE(r.stop);
  EXPECT_EQ(r.unadjusted_stable_step, 1);  // every step 1 to 11 carries "sig"
  ASSERT_GE(r.stable_step, 1);
  for (const engine::Step& s : r.steps) {
    SCOPED_TRACE(s.step);
    if (s.step == static_cast<std::int32_t>(r.steps.size())) {
      EXPECT_FALSE(s.p_value || s.p_se || s.p_adjusted || s.stable);  // the last step has no change ratio
      continue;
    }
    ASSERT_TRUE(s.p_value && s.p_se && s.p_adjusted && s.stable);
    const double p = static_cast<double>(*s.p_value);
    EXPECT_EQ(*s.p_se, static_cast<float>(std::sqrt(p * (1 - p) / 1000)));
    EXPECT_GE(*s.p_adjusted, *s.p_value);  // the smallest of the steps' p-values is the stricter test
    EXPECT_EQ(*s.stable, s.step >= r.stable_step);
  }
}

TEST(Analyse, TwoThreadsAtOnceGiveWhatTwoRunsOfTheProgramGive) {
  const Input bcg = input_of(read_data_set(BCG_DIR, 0), 2000, 43202);
  const Input lau = input_of(read_data_set(DATA_DIR + "/lau1992", 0), 2000, 43202);
  std::string got_bcg, got_lau;
  std::thread one([&] { got_bcg = results_csv(analyse(bcg).steps, 2000); });
  std::thread two([&] { got_lau = results_csv(analyse(lau).steps, 2000); });
  one.join();
  two.join();
  EXPECT_EQ(got_bcg, console_results(BCG_DIR, 2000));
  EXPECT_EQ(got_lau, console_results(DATA_DIR + "/lau1992", 2000));
}

// A study with variance 0 that the observed steps leave out stops the first
// run that moves it into a step; the stop names that run, the program's last
// "run=" record.
TEST(Analyse, AStopInARunNamesTheRun) {
  TempDir dir;
  dir.write("OR.txt", "0.5\n0.7\n0.9\n");
  dir.write("VAR.txt", "0.25\n0.25\n0\n");
  dir.write("NoSubjects.txt", "10\n10\n10\n");
  dir.write("YearStep.txt", "1\n2\n");
  const RunResult console = run_permut(dir, {.input = "3\n2\n50\n", .args = {"--clock", "12:00:00"}});
  ASSERT_EQ(console.exit_status, 3) << console.err;
  const std::size_t last = console.out.rfind("run=");
  ASSERT_NE(last, std::string::npos);
  const std::int64_t last_run = std::stoll(console.out.substr(last + 4));

  const Result r = engine::analyse({.odds_ratio = {0.5f, 0.7f, 0.9f},
                                    .variance = {0.25f, 0.25f, 0.0f},
                                    .subjects = {10, 10, 10},
                                    .year_step = {1, 2},
                                    .runs = 50,
                                    .seed = 43202});
  ASSERT_TRUE(r.stop);
  EXPECT_EQ(r.stop->condition, 6201);
  EXPECT_EQ(r.stop->message, "sqrt: DOMAIN error");
  EXPECT_EQ(r.stop->run, last_run);
  EXPECT_GE(r.stop->run, 1);
  const std::string report = "\nrun-time error M6201: MATH\n- sqrt: DOMAIN error\n";
  EXPECT_EQ(console.err.substr(0, report.size()), report);
}

// Each stop of the console program, on the same input, comes back as a value
// with the condition, exit status and message of the program's report, and
// the run it happened in.
TEST(Analyse, EveryStopOfTheConsoleProgramComesBackAsAValue) {
  struct Case {
    std::string what;
    Input in;
    int condition, exit_status;
    std::string message;
    std::int64_t run;
  };
  const auto studies = [](std::vector<float> odds, std::vector<float> steps) {
    Input in;
    in.odds_ratio = odds;
    in.variance.assign(odds.size(), 0.25f);
    in.subjects.assign(odds.size(), 10);
    in.year_step = steps;
    in.runs = 5;
    in.seed = 43202;
    return in;
  };
  Input short_variance = studies({0.5f, 0.7f}, {1, 2});
  short_variance.variance.pop_back();
  Input bad_seed = studies({0.5f, 0.7f}, {1, 2});
  bad_seed.seed = 0;
  const Case cases[] = {
      {"an odds ratio of 0", studies({0.0f, 0.7f}, {1, 2}), 6202, 3, "log: SING error", 0},
      {"a negative odds ratio", studies({-1.0f, 0.7f}, {1, 2}), 6201, 3, "log: DOMAIN error", 0},
      {"one step", studies({0.5f, 0.7f}, {2}), 161, 161, "Program Exception - array bounds exceeded", 0},
      {"101 studies", studies(std::vector<float>(101, 0.5f), {1, 2}), 161, 161,
       "Program Exception - array bounds exceeded", 0},
      {"101 steps", studies({0.5f, 0.7f}, std::vector<float>(101, 2.0f)), 161, 161,
       "Program Exception - array bounds exceeded", 0},
      {"no studies", studies({}, {1, 2}), 6201, 3, "sqrt: DOMAIN error", 0},
      {"a variance short", short_variance, 24, 24, "end-of-file during read, unit 10, file VAR.txt", 0},
      {"seed 0", bad_seed, -1, 2, "the seed must lie in 1..2147483646, not 0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = analyse(c.in);
    ASSERT_TRUE(r.stop);
    EXPECT_EQ(r.stop->condition, c.condition);
    EXPECT_EQ(r.stop->exit_status, c.exit_status);
    EXPECT_EQ(r.stop->message, c.message);
    EXPECT_EQ(r.stop->run, c.run);
    EXPECT_TRUE(r.steps.empty());
  }
}

// The same stops from the console program, for the inputs it can be given.
TEST(Analyse, StopsAgreeWithTheConsoleProgramsReports) {
  struct Case {
    std::string odds, steps, answers;
    int exit_status;
    std::string report;
  };
  const Case cases[] = {
      {"0\n0.7\n", "1\n2\n", "2\n2\n5\n", 3, "\nrun-time error M6202: MATH\n- log: SING error\n"},
      {"0.5\n0.7\n", "2\n", "2\n1\n5\n", 161, "permut: severe (161): Program Exception - array bounds exceeded\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("OR.txt", c.odds);
    dir.write("VAR.txt", "0.25\n0.25\n");
    dir.write("NoSubjects.txt", "10\n10\n");
    dir.write("YearStep.txt", c.steps);
    const RunResult r = run_permut(dir, {.input = c.answers, .args = {"--clock", "12:00:00"}});
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.err.substr(0, c.report.size()), c.report);
  }
}

TEST(Analyse, ProgressIsCalledEverySoManyRunsAndCancels) {
  Input in = input_of(read_data_set(BCG_DIR, 0), 1000, 43202);
  std::vector<std::int64_t> calls;
  in.progress_every = 300;
  in.progress = [&calls](std::int64_t done) {
    calls.push_back(done);
    return true;
  };
  const Result whole = analyse(in);
  EXPECT_EQ(calls, (std::vector<std::int64_t>{300, 600, 900, 1000}));
  EXPECT_FALSE(whole.cancelled);

  calls.clear();
  in.progress = [&calls](std::int64_t done) {
    calls.push_back(done);
    return done < 600;
  };
  const Result cancelled = analyse(in);
  EXPECT_EQ(calls, (std::vector<std::int64_t>{300, 600}));
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.stop);
  ASSERT_EQ(cancelled.steps.size(), whole.steps.size());
  for (std::size_t k = 0; k < whole.steps.size(); ++k) {
    EXPECT_EQ(cancelled.steps[k].pooled_or, whole.steps[k].pooled_or);
    EXPECT_EQ(cancelled.steps[k].zobs, whole.steps[k].zobs);
    EXPECT_FALSE(cancelled.steps[k].p_value);
    EXPECT_FALSE(cancelled.steps[k].exceedances);
  }
}

}  // namespace
}  // namespace permut::testing
