// The validation page's quick check: the order-only shuffle and the
// recommended analysis hold the level on unequal steps, and the page shows
// what the program computes now.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"
#include "validation/page.h"

namespace permut::validation {
namespace {

double share(std::int64_t hits, std::int64_t n) { return static_cast<double>(hits) / static_cast<double>(n); }

TEST(QuickCheck, OrderOnlyShuffleAndRecommendedAnalysisHoldTheLevelAndThePageIsCurrent) {
  const std::vector<Tally> tallies = measure_quick(QUICK_SETTINGS, 2);
  ASSERT_EQ(tallies.size(), 4u);  // per design: --keep-steps, then the recommended analysis
  const Limits one = level_limits(0.05, QUICK_SETTINGS.data_sets, 0.05);
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    SCOPED_TRACE("measure " + std::to_string(i));
    const Tally& t = tallies[i];
    ASSERT_EQ(t.data_sets, QUICK_SETTINGS.data_sets);
    // Per step, limits that hold for all steps of the design together.
    const Limits each = level_limits(0.05, t.data_sets, 0.05 / static_cast<double>(t.step_below.size()));
    for (std::size_t k = 0; k < t.step_below.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(k + 1));
      EXPECT_GE(share(t.step_below[k], t.data_sets), each.low);
      EXPECT_LE(share(t.step_below[k], t.data_sets), each.high);
    }
    // Under the null every claim that the order mattered is false.
    EXPECT_EQ(t.claim_wrong, t.claim);
    EXPECT_GE(share(t.claim, t.data_sets), one.low);
    EXPECT_LE(share(t.claim, t.data_sets), one.high);
    if (i % 2 == 1) {
      EXPECT_GE(share(t.trend_below, t.data_sets), one.low);
      EXPECT_LE(share(t.trend_below, t.data_sets), one.high);
    } else {
      EXPECT_EQ(t.trend_below, 0);  // the classic analysis has no trend test
    }
  }

  // The page's quick-check table is this table: regenerate the page
  // (bash scripts/validation.sh) when the program's numbers change.
  const std::string page = testing::read_file(testing::source_dir() + "/docs/validation.md");
  const std::string begin = "<!-- quick check -->\n", end = "<!-- end of quick check -->";
  const auto from = page.find(begin), to = page.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(page.substr(from + begin.size(), to - from - begin.size()), quick_table(tallies, QUICK_SETTINGS));
}

TEST(Simulate, ADataSetsResultDoesNotDependOnHowTheWorkIsSplit) {
  std::vector<Design> designs = quick_designs();
  designs[0].effect = Effect::EarlyChange;
  const Settings s{.data_sets = 6, .runs = 50, .seed = 7};
  for (Method method : {Method::Default, Method::KeepSteps, Method::Recommended}) {
    SCOPED_TRACE(static_cast<int>(method));
    const Tally whole = simulate(designs[0], {.design = 0, .method = method, .first = 0, .count = 6, .arm_swap = true},
                                 s);
    Tally parts = simulate(designs[0], {.design = 0, .method = method, .first = 0, .count = 2, .arm_swap = true}, s);
    parts.add(simulate(designs[0], {.design = 0, .method = method, .first = 2, .count = 4, .arm_swap = true}, s));
    const Tally pooled = measure_all(designs, {{0, method, true}}, s, 3)[0];
    for (const Tally* other : {static_cast<const Tally*>(&parts), &pooled}) {
      EXPECT_EQ(whole.step_below, other->step_below);
      EXPECT_EQ(whole.some_below, other->some_below);
      EXPECT_EQ(whole.claim, other->claim);
      EXPECT_EQ(whole.claim_wrong, other->claim_wrong);
      EXPECT_EQ(whole.trend_below, other->trend_below);
      EXPECT_EQ(whole.swap_verdict_differs, other->swap_verdict_differs);
      EXPECT_EQ(whole.swap_any_differs, other->swap_any_differs);
    }
  }
}

// H_k fixes the studies of step k - 1 and shuffles the rest: it holds from the
// step after the first one that pools every changed study.
TEST(FirstTrueStep, IsTheStepAfterTheOneThatPoolsEveryChangedStudy) {
  struct Case {
    std::vector<std::int32_t> steps;
    Effect effect;
    bool small_first;
    std::int32_t changed, first_true;
  };
  const std::vector<std::int32_t> twenty = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const std::vector<Case> cases = {
      {twenty, Effect::None, false, 0, 1},         // the null: H_1 holds
      {twenty, Effect::EarlyChange, false, 4, 5},  // 20 % of 20: steps 1..4 pool them, H_5 holds
      {{1, 2, 4, 6, 9, 12, 16, 20}, Effect::EarlyChange, false, 4, 4},
      {{5, 9, 12, 14, 16, 17, 18, 19, 20}, Effect::EarlyChange, false, 4, 2},           // the first step pools all four
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, Effect::EarlyChange, false, 3, 4},  // ceil(2.6)
      {twenty, Effect::RisePlateau, false, 10, 11},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40}, Effect::RisePlateau, false, 20, 0},  // no step with a p-value pools 20
      {twenty, Effect::Drift, false, 0, 0},                                      // every study moves
      {twenty, Effect::None, true, 0, 0},                                        // an order of precision
  };
  for (const Case& c : cases) {
    const Design d{"case", c.steps, c.effect, c.small_first};
    SCOPED_TRACE(std::to_string(c.steps.size()) + " steps, effect " + std::to_string(static_cast<int>(c.effect)));
    EXPECT_EQ(changed_studies(d), c.changed);
    EXPECT_EQ(first_true_step(d), c.first_true);
  }
}

TEST(LevelLimits, HoldTheLevelWithTheAskedProbability) {
  // The binomial range of 0.05 among 400: 12..29 of 400 by the exact tails (computed apart).
  const Limits l = level_limits(0.05, 400, 0.05);
  EXPECT_DOUBLE_EQ(l.low, 12.0 / 400);
  EXPECT_DOUBLE_EQ(l.high, 29.0 / 400);
  const Limits w = binomial_limits(20, 400);
  EXPECT_LT(w.low, 0.05);
  EXPECT_GT(w.high, 0.05);
}

}  // namespace
}  // namespace permut::validation
