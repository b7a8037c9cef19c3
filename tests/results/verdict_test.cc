// The words of each decision from hand-built results: the recommended
// analysis's location at its three kinds of step (m = 1, inside, L + 1), with
// and without a drift, the classic analysis at the observed steps and with
// shuffled step sizes, the run warnings, the p-values' forms and the stops.
#include "results/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace permut::results {
namespace {

using engine::Analysis;

// One sentence list as one text, for finding phrases.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  // Each line ends in a newline, so a phrase found in the joined text lies within one sentence of
  // the list and can't match across two of them.
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// A result of L + 1 steps of `size` studies each (sizes[j-1] when given),
// pooled odds ratios 2.0, 1.5, 1.25, ... and the last step's limits 1.1 to 1.3.
engine::Result steps_of(std::int32_t L, Analysis analysis, std::vector<std::int32_t> sizes = {}) {
  // Fields not set here, such as the location, the trend, the warnings and the stop, keep their
  // defaults; the callers fill in what their case needs.
  engine::Result r;
  r.analysis = analysis;
  r.runs = 1000;
  // Holds for the recommended analysis; classic() overwrites it, because there the choice between
  // kept and shuffled step sizes changes the wording.
  r.keep_steps = analysis == Analysis::Recommended;
  std::int32_t studies = 0;
  float pooled = 2.0f;
  for (std::int32_t j = 1; j <= L + 1; ++j) {
    engine::Step s;
    s.step = j;
    // Studies accumulate over the steps: sizes {2, 1, 3, 1, 1} give 2, 3, 6, 7, 8 and subjects
    // 200, 300, 600, 700, 800. A non-empty `sizes` needs at least L + 1 entries, since the index
    // is not checked.
    studies += sizes.empty() ? 1 : sizes[static_cast<std::size_t>(j - 1)];
    s.studies = studies;
    s.subjects = 100 * studies;
    s.pooled_or = pooled;
    s.ci_lower = pooled - 0.1f;
    s.ci_upper = pooled + 0.1f;
    // Halves the distance to 1, so L = 4 gives 2, 1.5, 1.25, 1.125 and 1.0625 at step 5, whose
    // limits are then 0.9625 and 1.1625. The expected texts show these as 1.062, 0.9625 and 1.163.
    pooled = 1.0f + (pooled - 1.0f) / 2;
    // Step L + 1 gets no p-values: it is the last step, the one the others are compared with. The
    // optional fields stay empty there.
    if (j <= L) {
      s.p_value = 0.5f;
      s.p_se = 0.016f;
      // No error is stored for the adjusted p-value. The texts expect sqrt(p (1 - p) / runs), here
      // sqrt(0.8 * 0.2 / 1000) = 0.013.
      s.p_adjusted = 0.8f;
      s.stable = true;
    }
    r.steps.push_back(s);
  }
  return r;
}

// The recommended analysis located at m, with local p-values `p_local` for
// steps 1..m (at most L).
engine::Result recommended(std::int32_t L, std::int32_t m, const std::vector<float>& p_local) {
  engine::Result r = steps_of(L, Analysis::Recommended);
  // m runs from 1 (no step matters) to L + 1 (every tested step does); the cases without runs pass
  // 0.
  r.location_step = m;
  for (std::int32_t k = 1; k <= L; ++k) {
    engine::Step& s = r.steps[static_cast<std::size_t>(k - 1)];
    // True just below the location: m = 3 with L = 4 gives true, true, false, false, and m = L + 1
    // gives true at all four.
    s.order_matters = k < m;
    // Steps beyond the end of `p_local` keep an empty local p-value, as when testing ends at the
    // first hypothesis not rejected.
    if (static_cast<std::size_t>(k) <= p_local.size()) {
      s.p_local = p_local[static_cast<std::size_t>(k - 1)];
      s.p_local_se = 0.0071f;
    }
  }
  return r;
}

// An empty `p` stands for a slope estimated without permutation runs: the error is then empty too,
// while slope and limits remain.
engine::Trend drift(bool by_year, std::optional<float> p) {
  return {.by_year = by_year,
          .slope = -0.123f,
          .ci_lower = -0.2f,
          .ci_upper = -0.0456f,
          .tau2 = 0.1f,
          .p_value = p,
          .p_se = p ? std::optional<float>(0.0014f) : std::nullopt};
}

// The classic analysis flagged up to step j - 1 (stable_step j).
engine::Result classic(std::int32_t L, std::int32_t j, bool keep_steps, std::vector<std::int32_t> sizes) {
  engine::Result r = steps_of(L, Analysis::Classic, std::move(sizes));
  // With unequal sizes this flag decides whether the texts may claim the 5 % family-wise error;
  // with equal sizes shuffling changes nothing.
  r.keep_steps = keep_steps;
  r.stable_step = j;
  // The bound k <= L matters for j = L + 1, where every step with a p-value is flagged and the
  // last step must stay without one.
  for (std::int32_t k = 1; k < j && k <= L; ++k) {
    engine::Step& s = r.steps[static_cast<std::size_t>(k - 1)];
    s.p_value = 0.004f;
    // The last flagged step gets 0.012 and the earlier ones 0.03, so a text that quoted the wrong
    // flagged step would show a different number. For j = 3, step 1 has 0.03 and step 2 has 0.012.
    s.p_adjusted = k == j - 1 ? 0.012f : 0.03f;
    s.stable = false;
  }
  return r;
}

TEST(VerdictLines, WhatEachDecisionSays) {
  // One name per step, L + 1 = 5 in all. Cases that pass {} instead expect bare step numbers.
  const StepNames years({"1948", "1949", "1953", "1960", "1961"});
  struct Case {
    const char* what;
    engine::Result result;
    StepNames names;
    // Phrases that must occur and phrases that must not; the second list catches wording that
    // belongs to another decision, such as a range when only the last step is left.
    std::vector<std::string> said, not_said;
  };
  engine::Result m1 = recommended(4, 1, {0.412f});
  m1.trend = drift(true, 0.002f);
  // The largest of the rejected p-values is 0.031 at step 2; the 0.2 at step 3 is the first not
  // rejected, so it sets the location and is quoted separately.
  engine::Result m3 = recommended(4, 3, {0.004f, 0.031f, 0.2f});
  m3.trend = drift(false, 0.4f);
  // The largest p-value, 0.02, sits at step 3 rather than at the last tested step, so quoting the
  // last one, 0.012, would fail.
  engine::Result all = recommended(4, 5, {0.001f, 0.01f, 0.02f, 0.012f});
  engine::Result no_runs = recommended(4, 0, {});
  // `runs` stays at 1000 here, so the sentence about missing runs has to follow from the absent
  // figures and the location 0, not from the number of runs.
  for (engine::Step& s : no_runs.steps) s.p_value.reset(), s.p_adjusted.reset(), s.order_matters.reset();
  no_runs.trend = drift(true, std::nullopt);
  // The location 1 would read as "no evidence"; the warning set below must override it, since runs
  // that can't reach 0.05 say nothing about the order.
  engine::Result unreachable = recommended(4, 1, {0.5f});
  unreachable.runs = 30;
  unreachable.warnings = {.cannot_reach_level = true, .smallest_attainable = 0.16f, .runs_needed = 10000};
  const Case cases[] = {
      {"recommended, m = 1, a drift by year",
       m1,
       years,
       {"No evidence that the order of the studies matters from step 1 (1948) on: the local test of step 1 (1948) "
        "gave p = 0.412 (Monte Carlo error 0.0071), not rejected at 0.05",
        "Drift: slope -0.123 per decade (95 % CI -0.2 to -0.0456), permutation p = 0.002 (Monte Carlo error "
        "0.0014); the slope of the studies' log odds ratios on their year",
        "the odds ratios drift with the year (5 % error).",
        "ranged from 1.062 to 2 between step 1 (1948) and the last step; at step 5 (1961), the last step, it is "
        "1.062 (95 % CI 0.9625 to 1.163)."},
       {"mattered up to", "no evidence of a drift"}},
      {"recommended, m = 3, no drift per step",
       m3,
       {},
       {"The order of the studies mattered up to step 2 (5 % error): the local tests of steps 1 to 2 each rejected "
        "its hypothesis at 0.05",
        "the largest p at step 2, p = 0.031 (Monte Carlo error 0.0071).",
        "No evidence that the order of the studies matters from step 3 on: the local test of step 3 gave p = 0.200",
        "Drift: slope -0.123 per step (95 % CI -0.2 to -0.0456), permutation p = 0.400", "on their step number",
        "no evidence of a drift.", "between step 3 and the last step"},
       {"per decade", "drift with"}},
      {"recommended, m = L + 1, no trend test",
       all,
       {},
       {"The order of the studies mattered up to step 4, the last step with a test (5 % error)",
        "the largest p at step 3, p = 0.020",
        "Drift: not tested (the trend test needs at least 3 studies at 2 or more distinct steps or years).",
        "The pooled odds ratio (DerSimonian-Laird random effects): at step 5, the last step, it is 1.062"},
       {"No evidence", "ranged"}},
      {"recommended, no runs",
       no_runs,
       years,
       {"There were no permutation runs, so there are no p-values and no reading.",
        "Drift: slope -0.123 per decade (95 % CI -0.2 to -0.0456), no permutation p-value without runs.",
        "at step 5 (1961), the last step, it is 1.062"},
       {"mattered", "No evidence", "ranged"}},
      {"recommended, runs that cannot reach 0.05: no reading",
       unreachable,
       {},
       {"No reading: these 30 runs cannot reach 0.05 (the smallest adjusted p-value they can give is 0.160), so "
        "they can flag no step, whatever the order of the studies; run at least 10000.",
        "Drift: not tested", "The pooled odds ratio (DerSimonian-Laird random effects): at step 5"},
       {"No evidence", "mattered", "ranged"}},
      {"classic at the observed steps, flagged up to step 2",
       classic(4, 3, true, {2, 1, 3, 1, 1}),
       {},
       {"Classic analysis: each step's p-value tests whether the pooled odds ratio moves more from that step to "
        "the last than it does with the studies in a random order at the observed steps",
        "the last step flagged is step 2 (adjusted p = 0.012, Monte Carlo error 0.0034); from step 3 on no step is flagged, which does "
        "not show that the estimate has settled there.",
        "the chance that any step is flagged is at most 5 % (Westfall-Young",
        "where the flags end has no stated error.",
        "Unadjusted p-values (p >= 0.05: not flagged): none is below 0.05 from step 3 on",
        "between step 3 and the last step"},
       {"docs/validation.md", "not 5 %, in either"}},
      {"classic, unequal steps shuffled, nothing flagged",
       classic(4, 1, false, {2, 1, 3, 1, 1}),
       {},
       {"in a random order and the step sizes shuffled",
        "no step is flagged, the smallest at step 1 (adjusted p = 0.800, Monte Carlo error 0.013): no evidence that the order of "
        "the studies matters.",
        "so the error of these flags is not 5 %, in either direction (docs/validation.md)",
        "their error is not controlled."},
       {"at most 5 %", "(5 % error)"}},
      {"classic, equal steps shuffled: the same distribution as kept steps, every step flagged",
       classic(4, 5, false, {}),
       {},
       {"the last step with a p-value, step 4, is flagged (adjusted p = 0.012, Monte Carlo error 0.0034).",
        "at most 5 %", "the last one, of step 4, is below 0.05 (p = 0.004)", "at step 5, the last step"},
       {"docs/validation.md", "ranged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = joined(verdict_lines(c.result, c.names));
    for (const std::string& phrase : c.said) EXPECT_NE(text.find(phrase), std::string::npos) << phrase << "\n" << text;
    for (const std::string& phrase : c.not_said)
      EXPECT_EQ(text.find(phrase), std::string::npos) << phrase << "\n" << text;
    // A non-rejection is never worded as a finding, and no p-value reads as 0.
    EXPECT_EQ(text.find("stable"), std::string::npos) << text;
    // A p-value too small for three decimals has to appear with more digits or as a bound, never
    // as zero.
    EXPECT_EQ(text.find("= 0.000"), std::string::npos) << text;
    // Checked on the separate lines, because the joined text would hide an empty entry or a
    // newline inside one.
    for (const std::string& line : verdict_lines(c.result, c.names))
      EXPECT_TRUE(!line.empty() && line.find('\n') == std::string::npos) << line;
  }
}

TEST(Headline, EachDecisionInAFewWords) {
  const StepNames years({"1948", "1949", "1953", "1960", "1961"});
  engine::Result unreachable = recommended(4, 1, {0.5f});
  unreachable.warnings.cannot_reach_level = true;
  engine::Result stopped;
  // In order: the condition number, the console program's exit status, the message, and the
  // permutation run that stopped.
  stopped.stop = engine::Stop{6201, 3, "sqrt: DOMAIN error", 17};
  engine::Result no_runs = classic(4, 1, true, {});
  // The adjusted p-values and stable_step 1 are left in place, so without a check for missing
  // p-values the headline would wrongly be "No step flagged".
  for (engine::Step& s : no_runs.steps) s.p_value.reset();
  const std::pair<engine::Result, std::string> cases[] = {
      {recommended(4, 1, {0.4f}), "No evidence that the order of the studies matters"},
      {recommended(4, 3, {0.01f, 0.02f, 0.3f}),
       "The order of the studies mattered up to step 2 (1949) (5 % error); no evidence from step 3 (1953) on"},
      {recommended(4, 5, {0.01f, 0.02f, 0.01f, 0.01f}),
       "The order of the studies mattered up to step 4 (1960) (5 % error)"},
      {classic(4, 1, true, {}), "No step flagged (family-wise)"},
      {classic(4, 3, false, {2, 1, 1, 1, 1}),
       "Flagged up to step 2 (1949), none from step 3 (1953) on (family-wise, "
       "error not 5 %)"},
      {classic(4, 5, true, {2, 1, 1, 1, 1}), "Every step flagged (family-wise)"},
      {unreachable, "No reading: the runs cannot reach 0.05"},
      {no_runs, "No p-values, no reading"},
      {stopped, "The analysis stopped"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(headline(result, years), text);
}

TEST(VerdictLines, StoppedAndCancelled) {
  engine::Result stopped;
  stopped.stop = engine::Stop{6201, 3, "sqrt: DOMAIN error", 17};
  EXPECT_EQ(verdict_lines(stopped, {}),
            std::vector<std::string>{"the analysis stopped in permutation run 17: sqrt: DOMAIN error (condition "
                                     "6201; the console program exits with status 3 here)"});
  engine::Result cancelled = classic(2, 1, true, {});
  // A cancelled result also lacks p-values, but its first sentence must name the cancellation
  // instead of saying that there were no runs.
  cancelled.cancelled = true;
  for (engine::Step& s : cancelled.steps) s.p_value.reset(), s.p_adjusted.reset();
  EXPECT_EQ(verdict_lines(cancelled, {}).front(), "The runs were cancelled, so there are no p-values and no reading.");
}

TEST(StopText, EachKindOfStop) {
  // Run 0 means the observed order, and condition 0 is left out of the text.
  EXPECT_EQ(stop_text({0, 0, "*** TERMINAL ERROR 2 from RNPER.", 0}),
            "the analysis stopped in the analysis of the observed order: *** TERMINAL ERROR 2 from RNPER. (the "
            "console program exits with status 0 here)");
  // Condition -1 marks a stop before the analysis began: the text then gives the message alone,
  // without the exit status 2.
  EXPECT_EQ(stop_text({-1, 2, "the seed must lie in 1..2147483646, not 0", 0}),
            "the analysis did not start: the seed must lie in 1..2147483646, not 0");
}

TEST(WarningLines, EachRunWarning) {
  engine::Result r = recommended(60, 1, {0.9f});
  r.runs = 100;
  // 100 runs for 60 steps are too few, yet nothing is said: the lines follow the flags in
  // `warnings` and don't work them out again from the counts.
  EXPECT_TRUE(warning_lines(r).empty());
  r.warnings = {.cannot_reach_level = true,
                .below_35_per_step = true,
                .few_orders = true,
                .smallest_attainable = 0.83f,
                .runs_needed = 10000};
  EXPECT_EQ(warning_lines(r),
            (std::vector<std::string>{
                "These 100 runs cannot reach 0.05: the smallest adjusted p-value they can give is 0.830, so no step "
                "can be flagged; run at least 10000.",
                "These 100 runs are fewer than 35 per step with a p-value (2100 for 60 steps): the family-wise error "
                "falls short of 5 % and changes are missed; 10000 runs are recommended.",
                "The studies can fill these steps in so few distinct orders that the runs repeat them: the p-values "
                "take only a few values, and more runs only repeat them."}));
  // Assigning a whole new value clears the other flags, so just the sentence on 35 runs per step
  // (35 * 60 = 2100) remains.
  r.warnings = {.below_35_per_step = true, .runs_needed = 10000};
  EXPECT_EQ(warning_lines(r).size(), 1u);
}

TEST(PValueText, NeverZero) {
  // A p of 0 is shown as a bound of 1 / runs: 300 runs give "< 0.00333" and 20 give "< 0.05". A
  // small p above 0 gets two significant digits, so 0.0004 reads "0.00040".
  struct Case {
    float p;
    std::int32_t runs;
    const char* text;
  };
  const Case cases[] = {
      {0.0346f, 1000, "0.035"},       {0.05f, 1000, "0.050"},      {0.0f, 1000, "< 0.001"},
      {0.0f, 300, "< 0.00333"},       {0.0f, 100000, "< 0.00001"}, {0.0f, 1, "< 1"},
      {0.0f, 20, "< 0.05"},           {0.0004f, 10000, "0.00040"}, {1.0f / 1001, 1000, "0.001"},
      {0.00002f, 100000, "0.000020"}, {1.0f, 20, "1.000"},
  };
  for (const Case& c : cases) EXPECT_EQ(p_value_text(c.p, c.runs), c.text) << c.p << " " << c.runs;
  EXPECT_EQ(p_is("p", 0.034f, 1000), "p = 0.034");
  // The "<" replaces the "=" instead of following it.
  EXPECT_EQ(p_is("adjusted p", 0.0f, 1000), "adjusted p < 0.001");
  EXPECT_EQ(odds_ratio_text(0.4896f, 0.3449f, 0.695f), "0.4896 (95 % CI 0.3449 to 0.695)");
}

}  // namespace
}  // namespace permut::results
