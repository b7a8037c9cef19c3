// The recommended analysis through engine::analyse: either arm gives the same
// test, ties between equal sets count whole, the location of the change by
// closed testing against a plain implementation, the trend test against
// metafor, and the run warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "meta/meta.h"
#include "random/permute.h"
#include "results/results_file.h"
#include "stability/order_runs.h"
#include "engine_input.h"
#include "support/data_set.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

using engine::Analysis;
using engine::Input;
using engine::Result;

Input recommended_input(const DataSet& s, std::int32_t runs, std::int32_t seed) {
  Input in = engine_input(s, runs, seed);
  in.analysis = Analysis::Recommended;
  return in;
}

// Studies one per step with the given odds ratios and variances.
Input one_per_step(const std::vector<float>& odds, const std::vector<float>& variances, std::int32_t runs,
                   std::int32_t seed) {
  Input in;
  for (std::size_t i = 0; i < odds.size(); ++i) {
    in.odds_ratio.push_back(odds[i]);
    in.variance.push_back(variances[i]);
    in.subjects.push_back(100 + 10 * static_cast<std::int32_t>(i));
    in.year_step.push_back(static_cast<float>(i + 1));
  }
  in.runs = runs;
  in.seed = seed;
  in.analysis = Analysis::Recommended;
  return in;
}

// Calling the other arm the treatment (every OR replaced by 1/OR) changes the
// logarithms by a rounding at most: the statistics agree to float precision,
// and the p-values, the location and the trend's test are the same.
TEST(Recommended, TheOtherArmGivesTheSameTest) {
  for (const std::string& folder : {BCG_DIR, LAU1992_DIR}) {
    SCOPED_TRACE(folder);
    const Input in = recommended_input(read_data_set(folder, 0), 2000, 43202);
    Input swapped = in;
    for (float& x : swapped.odds_ratio) x = static_cast<float>(1.0 / static_cast<double>(x));
    const Result a = analyse(in), b = analyse(swapped);
    ASSERT_FALSE(a.stop || b.stop);
    ASSERT_EQ(a.steps.size(), b.steps.size());
    for (std::size_t j = 0; j + 1 < a.steps.size(); ++j) {
      SCOPED_TRACE(j + 1);
      EXPECT_NEAR(*a.steps[j].zobs, *b.steps[j].zobs, 1e-5 * static_cast<double>(*a.steps[j].zobs));
      EXPECT_EQ(*a.steps[j].p_value, *b.steps[j].p_value);
      EXPECT_EQ(*a.steps[j].p_adjusted, *b.steps[j].p_adjusted);
      EXPECT_EQ(a.steps[j].p_local, b.steps[j].p_local);
      EXPECT_EQ(a.steps[j].order_matters, b.steps[j].order_matters);
    }
    EXPECT_EQ(a.location_step, b.location_step);
    ASSERT_TRUE(a.trend && b.trend);
    EXPECT_NEAR(a.trend->slope, -b.trend->slope, 1e-5 * std::fabs(static_cast<double>(a.trend->slope)));
    EXPECT_EQ(a.trend->p_value, b.trend->p_value);
  }
}

// One influential study last: whichever study comes last decides the last
// step's statistic, so the orders fall into 19 classes of equal statistics,
// and the observed order's class is the most extreme one: p = 1/19 exactly
// under the permutation distribution. Ties decided by rounding would count
// only some of the observed class.
TEST(Recommended, EqualSetsTieWholeWithOneInfluentialStudyLast) {
  std::vector<float> odds, variances;
  for (int i = 0; i < 18; ++i) {
    odds.push_back(0.9f + 0.012f * static_cast<float>(i));
    variances.push_back(0.08f + 0.01f * static_cast<float>(i % 5));
  }
  odds.push_back(3.0f);
  variances.push_back(0.002f);
  constexpr std::int32_t RUNS = 20000;
  const Result r = analyse(one_per_step(odds, variances, RUNS, 4711));
  ASSERT_FALSE(r.stop);
  const engine::Step& last = r.steps[17];
  ASSERT_TRUE(last.p_value);
  const double exact = 1.0 / 19.0, se = std::sqrt(exact * (1 - exact) / RUNS);
  EXPECT_NEAR(*last.p_value, exact, 4.5 * se);
}

// The library and the console program give the same results file.
TEST(Recommended, GivesTheConsoleProgramsResultsFile) {
  for (const std::string& folder : {BCG_DIR, LAU1992_DIR, DATA_DIR + "/uneven"}) {
    SCOPED_TRACE(folder);
    const DataSet s = read_data_set(folder, 0);
    const Result r = analyse(recommended_input(s, 300, 43202));
    ASSERT_FALSE(r.stop);
    TempDir dir;
    dir.copy_data_set(folder);
    const RunResult console = run_permut(
        dir, {.input = std::to_string(s.NSTUDIES) + "\n" + std::to_string(s.NSTEPS) + "\n300\n",
              .args = {"--recommended", "--seed", "43202", "--results", "results.csv"}});
    ASSERT_EQ(console.exit_status, 0) << console.err;
    EXPECT_EQ(results::results_csv(r.steps, r.runs, Analysis::Recommended), dir.read("results.csv"));
  }
}

// ---- The location of the change, done plainly ----

// Z(1..L) of one order, as the runs form it.
struct Orders {
  std::unique_ptr<ProgramData> d = std::make_unique<ProgramData>();
  StudyTerms terms;
  MetaWorkspace work;

  explicit Orders(const Input& in) {
    ProgramData& p = *d;
    p.NSTUDIES = static_cast<std::int32_t>(in.odds_ratio.size());
    p.NSTEPS = static_cast<std::int32_t>(in.year_step.size());
    p.NRATIOS = static_cast<float>(p.NSTEPS - 1);
    p.NRUNS = in.runs;
    for (std::int32_t i = 1; i <= p.NSTUDIES; ++i) {
      p.OR(i) = in.odds_ratio[static_cast<std::size_t>(i - 1)];
      p.VAR(i) = in.variance[static_cast<std::size_t>(i - 1)];
      p.NSUBJ(i) = in.subjects[static_cast<std::size_t>(i - 1)];
      p.STUDYIDX(i) = i;
    }
    for (std::int32_t j = 1; j <= p.NSTEPS; ++j) p.YEARSTEP(j) = in.year_step[static_cast<std::size_t>(j - 1)];
    META({.OR = p.OR,
          .VAR = p.VAR,
          .YEARSTEP = p.YEARSTEP,
          .NSUBJ = p.NSUBJ,
          .POOLED = p.POOLED,
          .POOLEDSE = p.POOLEDSE,
          .CUMSUBJ = p.CUMSUBJ,
          .NSTUDIES = p.NSTUDIES,
          .NSTEPS = p.NSTEPS},
         work);
    observed_symmetric_statistic(p, terms, work);
  }
  std::vector<float> statistic(const IntArray& order) {
    ProgramData& p = *d;
    meta_in_study_order({.terms = terms,
                         .ORDER = order,
                         .YEARSTEP = p.YEARSTEP,
                         .NSUBJ = p.NSUBJ,
                         .LOGPOOLED = p.PLOGPOOLED,
                         .CUMSUBJ = p.PCUMSUBJ,
                         .NSTUDIES = p.NSTUDIES,
                         .NSTEPS = p.NSTEPS},
                        work);
    symmetric_statistic(p.PLOGPOOLED, p.PCUMSUBJ, p.CUMW(ratio_steps(p)), p.PCUMW, p.ZPERM, p.NRATIOS);
    std::vector<float> z;
    for (std::int32_t j = 1; j <= ratio_steps(p); ++j) z.push_back(p.ZPERM(j));
    return z;
  }
};

// The min-p test over steps from..L of rows[0] (observed) and the runs, by
// direct counting: row b's p-value at step k is the share of rows at or above
// it; the local p-value is the share of rows whose smallest p-value is at
// most the observed row's.
float min_p_test(const std::vector<std::vector<float>>& rows, std::int32_t from) {
  const std::size_t n = rows.size(), L = rows[0].size();
  std::vector<std::size_t> smallest(n, n);
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t k = static_cast<std::size_t>(from - 1); k < L; ++k) {
      std::size_t c = 0;
      for (std::size_t a = 0; a < n; ++a) c += rows[a][k] >= rows[b][k];
      if (!std::isnan(rows[b][k])) smallest[b] = std::min(smallest[b], c);
    }
  std::size_t at_most = 0;
  for (std::size_t b = 0; b < n; ++b) at_most += smallest[b] <= smallest[0];
  return static_cast<float>(static_cast<double>(at_most) / static_cast<double>(n));
}

// H_1, H_2, ... in turn, each on its own runs from the one stream: the
// studies of steps 1..k-1 kept in place, the rest rearranged.
void plain_location(const Input& in, std::vector<float>& p_local, std::int32_t& m) {
  Orders o(in);
  const ProgramData& d = *o.d;
  const std::int32_t N = d.NSTUDIES, L = ratio_steps(d);
  ClockDraw stream;
  seed_runs(stream, in.seed);
  const auto runs_keeping = [&](std::int32_t fixed) {
    std::vector<std::vector<float>> rows = {o.statistic(d.STUDYIDX)};
    IntArray tail, drawn, order;
    for (std::int32_t i = 1; i <= N - fixed; ++i) tail(i) = fixed + i;
    for (std::int32_t r = 0; r < in.runs; ++r) {
      permute_repeated(tail, N - fixed, drawn, 10, stream);
      for (std::int32_t i = 1; i <= N; ++i) order(i) = i <= fixed ? i : drawn(i - fixed);
      rows.push_back(o.statistic(order));
    }
    return rows;
  };
  p_local = {min_p_test(runs_keeping(0), 1)};
  for (m = 1; p_local.back() <= 0.05f;) {
    if (++m > L) break;
    const std::int32_t fixed = to_int32(static_cast<double>(d.YEARSTEP(m - 1)));
    p_local.push_back(N - fixed < 2 ? 1.0f : min_p_test(runs_keeping(fixed), m));
  }
}

// Seeded data: a change of `shift` on the log odds ratio in the last
// `changed` of `n` studies (the first ones when `changed` is negative),
// noise from a fixed generator.
Input changed_studies(int n, int changed, double shift, std::uint32_t seed, std::int32_t runs) {
  std::vector<float> odds, variances;
  std::uint32_t state = seed;
  const auto uniform = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<double>(state >> 8) / 16777216.0;
  };
  for (int i = 0; i < n; ++i) {
    const double v = 0.03 + 0.1 * uniform();
    const bool moved = changed < 0 ? i < -changed : i >= n - changed;
    odds.push_back(static_cast<float>(std::exp((moved ? shift : 0.0) + std::sqrt(v) * (uniform() - 0.5))));
    variances.push_back(static_cast<float>(v));
  }
  return one_per_step(odds, variances, runs, static_cast<std::int32_t>(seed % 100000 + 2));
}

TEST(Recommended, LocationAgreesWithAPlainClosedTest) {
  struct Case {
    int n, changed;
    double shift;
    std::uint32_t seed;
  };
  // No change; a change in the first studies; late changes, which the
  // statistic weighs most.
  const Case cases[] = {{8, 0, 0.0, 11}, {12, -4, 1.6, 5}, {12, 3, 1.5, 29}, {14, 4, 1.2, 3}, {10, 2, 2.0, 8}};
  bool several_rejected = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Input in = changed_studies(c.n, c.changed, c.shift, c.seed, 199);
    const Result r = analyse(in);
    ASSERT_FALSE(r.stop);
    std::vector<float> p_local;
    std::int32_t m = 0;
    plain_location(in, p_local, m);
    EXPECT_EQ(r.location_step, m);
    several_rejected = several_rejected || m >= 3;
    for (std::size_t j = 0; j + 1 < r.steps.size(); ++j) {
      SCOPED_TRACE(j + 1);
      if (j < p_local.size()) {
        ASSERT_TRUE(r.steps[j].p_local);
        EXPECT_EQ(*r.steps[j].p_local, p_local[j]);
      } else {
        EXPECT_FALSE(r.steps[j].p_local);
      }
      EXPECT_EQ(r.steps[j].order_matters, static_cast<std::int32_t>(j + 1) < m);
    }
  }
  EXPECT_TRUE(several_rejected) << "no case tests H_3 or later";
}

// ---- The trend test against metafor ----

// The output of an R expression, or "" when R or metafor is missing.
std::string r_output(const std::string& program) {
  TempDir dir;
  dir.write("trend.R", program);
  const std::string command = "Rscript --vanilla " + dir.path() + "/trend.R 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  return pclose(pipe) == 0 ? out : "";
}

std::string r_vector(const std::vector<double>& v) {
  std::ostringstream s;
  s.precision(17);
  s << "c(";
  for (std::size_t i = 0; i < v.size(); ++i) s << (i ? "," : "") << v[i];
  return s.str() + ")";
}

TEST(Recommended, TrendAgreesWithMetaforsRandomEffectsMetaRegression) {
  const DataSet s = read_data_set(BCG_DIR, 0);
  // The bundled example's steps are years; steps 8 and 9 of the files' order
  // share 1973.
  const std::vector<double> years = {1948, 1949, 1953, 1960, 1961, 1968, 1969, 1973, 1974, 1976, 1977, 1980};
  for (const bool by_year : {false, true}) {
    SCOPED_TRACE(by_year);
    Input in = recommended_input(s, 200, 43202);
    if (by_year) in.step_year = years;
    const Result r = analyse(in);
    ASSERT_FALSE(r.stop);
    ASSERT_TRUE(r.trend);
    std::vector<double> y, v, x;
    for (std::int32_t i = 1; i <= s.NSTUDIES; ++i) {
      y.push_back(static_cast<double>(static_cast<float>(std::log(static_cast<double>(s.OR[i - 1])))));
      v.push_back(static_cast<double>(s.VAR[i - 1]));
      std::int32_t j = 1;
      while (static_cast<std::int32_t>(s.YEARSTEP[j - 1]) < i) ++j;
      x.push_back(by_year ? years[static_cast<std::size_t>(j - 1)] : j);
    }
    const std::string out = r_output(
        "suppressMessages(library(metafor))\nm <- rma(yi = " + r_vector(y) + ", vi = " + r_vector(v) + ", mods = ~ " +
        r_vector(x) + ", method = \"DL\")\ncat(sprintf(\"%.17g %.17g %.17g\", coef(m)[2], " + "m$se[2], m$tau2))\n");
    if (out.empty()) GTEST_SKIP() << "R with metafor is not installed";
    double slope = 0, se = 0, tau2 = 0;
    std::istringstream(out) >> slope >> se >> tau2;
    const double scale = by_year ? 10 : 1;
    EXPECT_EQ(r.trend->by_year, by_year);
    EXPECT_NEAR(r.trend->slope, slope * scale, 1e-6 * std::fabs(slope * scale));
    EXPECT_NEAR(r.trend->tau2, tau2, 1e-6 * tau2);
    EXPECT_NEAR(r.trend->ci_lower, (slope - 1.959964 * se) * scale, 1e-5 * std::fabs(se * scale));
    EXPECT_NEAR(r.trend->ci_upper, (slope + 1.959964 * se) * scale, 1e-5 * std::fabs(se * scale));
    ASSERT_TRUE(r.trend->p_value);
    EXPECT_GT(*r.trend->p_value, 0.0f);
  }
}

// A drift is what the trend test finds; a series without one it leaves alone.
TEST(Recommended, TrendFindsADriftAndNoTrendWithoutTwoCovariateValues) {
  std::vector<float> odds, variances;
  for (int i = 0; i < 15; ++i) {
    odds.push_back(static_cast<float>(std::exp(1.0 - 0.12 * i + 0.05 * ((i * 7) % 3 - 1))));
    variances.push_back(0.05f + 0.01f * static_cast<float>(i % 4));
  }
  const Result drift = analyse(one_per_step(odds, variances, 999, 99));
  ASSERT_TRUE(drift.trend && drift.trend->p_value);
  EXPECT_LT(drift.trend->slope, 0.0f);
  EXPECT_LT(drift.trend->ci_upper, 0.0f);
  EXPECT_EQ(*drift.trend->p_value, 0.001f);  // no run reaches it: 1 / (999 + 1)
  EXPECT_FALSE(drift.trend->by_year);

  // Two studies, or every study in the first step: no trend.
  Input two = one_per_step({1.2f, 0.8f}, {0.1f, 0.2f}, 10, 5);
  EXPECT_FALSE(analyse(two).trend);
  Input one_step = one_per_step({1.2f, 0.8f, 1.5f, 0.9f}, {0.1f, 0.2f, 0.1f, 0.3f}, 10, 5);
  one_step.year_step = {4, 4};
  EXPECT_FALSE(analyse(one_step).trend);
}

// Cancelled runs leave no p-value, location or trend test; years that do
// not match the steps are refused.
TEST(Recommended, CancellingAndStepYearsOfTheWrongSize) {
  Input in = recommended_input(read_data_set(BCG_DIR, 0), 1000, 43202);
  in.progress_every = 100;
  in.progress = [](std::int64_t done) { return done < 500; };
  const Result r = analyse(in);
  ASSERT_FALSE(r.stop);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.location_step, 0);
  EXPECT_FALSE(r.trend);
  for (const engine::Step& s : r.steps) EXPECT_FALSE(s.p_value || s.p_adjusted || s.p_local || s.order_matters);

  in.progress = nullptr;
  in.step_year = {1948, 1949};
  const Result wrong = analyse(in);
  ASSERT_TRUE(wrong.stop);
  EXPECT_EQ(wrong.stop->condition, -1);
  EXPECT_EQ(wrong.stop->message, "step_year has 2 years for 12 steps");
}

// ---- Run warnings ----

TEST(Recommended, RunWarnings) {
  EXPECT_EQ(engine::recommended_runs(1), 10000);
  EXPECT_EQ(engine::recommended_runs(200), 10000);
  EXPECT_EQ(engine::recommended_runs(201), 10050);
  struct Case {
    const char* name;
    int studies;  // one per step
    std::int32_t runs;
    Analysis analysis;
    bool cannot_reach, below_35, few_orders;
  };
  const Case cases[] = {
      {"60 steps, 100 runs", 61, 100, Analysis::Recommended, true, true, false},
      {"60 steps, 3000 runs", 61, 3000, Analysis::Recommended, false, false, false},
      {"6 studies, 1000 runs: 720 orders", 6, 1000, Analysis::Recommended, false, false, true},
      {"6 studies, 500 runs", 6, 500, Analysis::Recommended, false, false, false},
      {"3 studies: 6 orders", 3, 100, Analysis::Recommended, true, false, true},
      {"classic, 60 steps, 100 runs", 61, 100, Analysis::Classic, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> odds, variances;
    for (int i = 0; i < c.studies; ++i) {
      odds.push_back(0.7f + 0.05f * static_cast<float>(i % 9));
      variances.push_back(0.05f + 0.02f * static_cast<float>(i % 7));
    }
    Input in = one_per_step(odds, variances, c.runs, 77);
    in.analysis = c.analysis;
    const Result r = analyse(in);
    ASSERT_FALSE(r.stop);
    const std::int32_t L = c.studies - 1;
    EXPECT_EQ(r.warnings.cannot_reach_level, c.cannot_reach) << r.warnings.smallest_attainable;
    EXPECT_EQ(r.warnings.cannot_reach_level, r.warnings.smallest_attainable >= 0.05f);
    EXPECT_EQ(r.warnings.below_35_per_step, c.below_35);
    EXPECT_EQ(r.warnings.few_orders, c.few_orders);
    EXPECT_EQ(r.warnings.runs_needed, engine::recommended_runs(L));
    // No adjusted p-value is below what the runs can give.
    for (const engine::Step& s : r.steps)
      if (s.p_adjusted) {
        EXPECT_GE(*s.p_adjusted, r.warnings.smallest_attainable);
      }
  }
}

// The Monte Carlo errors, and p = (b + 1) / (R + 1).
TEST(Recommended, PValuesCountTheObservedOrderAndCarryTheirErrors) {
  const Result r = analyse(recommended_input(read_data_set(BCG_DIR, 0), 1000, 43202));
  ASSERT_FALSE(r.stop);
  EXPECT_TRUE(r.keep_steps);
  EXPECT_EQ(r.analysis, Analysis::Recommended);
  const auto se = [](float p) {
    return static_cast<float>(std::sqrt(static_cast<double>(p) * (1 - static_cast<double>(p)) / 1000));
  };
  for (const engine::Step& s : r.steps) {
    SCOPED_TRACE(s.step);
    if (!s.zobs) continue;
    EXPECT_EQ(*s.p_value, static_cast<float>((static_cast<double>(*s.exceedances) + 1) / 1001));
    EXPECT_EQ(*s.p_se, se(*s.p_value));
    EXPECT_EQ(*s.p_adjusted_se, se(*s.p_adjusted));
    if (s.p_local) {
      EXPECT_EQ(*s.p_local_se, se(*s.p_local));
    }
  }
}

}  // namespace
}  // namespace permut::testing
