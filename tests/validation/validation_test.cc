// The validation page's quick check: the order-only shuffle holds the level on
// unequal steps, and the page shows what the program computes now.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"
#include "validation/page.h"

namespace permut::validation {
namespace {

TEST(QuickCheck, OrderOnlyShuffleHoldsTheLevelAndThePageIsCurrent) {
  const std::vector<Tally> tallies = measure_quick(QUICK_SETTINGS, 2);
  ASSERT_EQ(tallies.size(), 2u);
  for (const Tally& t : tallies) {
    ASSERT_EQ(t.data_sets, QUICK_SETTINGS.data_sets);
    // Per step, limits that hold for all steps of the design together.
    const Limits each = level_limits(0.05, t.data_sets, 0.05 / static_cast<double>(t.step_below.size()));
    for (std::size_t k = 0; k < t.step_below.size(); ++k) {
      SCOPED_TRACE("step " + std::to_string(k + 1));
      const double r = static_cast<double>(t.step_below[k]) / static_cast<double>(t.data_sets);
      EXPECT_GE(r, each.low);
      EXPECT_LE(r, each.high);
    }
    const Limits family = level_limits(0.05, t.data_sets, 0.05);
    const double f = static_cast<double>(t.family_below) / static_cast<double>(t.data_sets);
    EXPECT_GE(f, family.low);
    EXPECT_LE(f, family.high);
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
  const std::vector<Design> designs = quick_designs();
  const Settings s{.data_sets = 6, .runs = 50, .seed = 7};
  for (bool keep : {false, true}) {
    const Tally whole = simulate(designs[0], {.design = 0, .keep_steps = keep, .first = 0, .count = 6}, s);
    Tally parts = simulate(designs[0], {.design = 0, .keep_steps = keep, .first = 0, .count = 2}, s);
    parts.add(simulate(designs[0], {.design = 0, .keep_steps = keep, .first = 2, .count = 4}, s));
    EXPECT_EQ(whole.step_below, parts.step_below);
    EXPECT_EQ(whole.some_below, parts.some_below);
    EXPECT_EQ(whole.family_below, parts.family_below);
    const Tally pooled = measure_all(designs, {{0, keep}}, s, 3)[0];
    EXPECT_EQ(whole.step_below, pooled.step_below);
    EXPECT_EQ(whole.family_below, pooled.family_below);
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
