// The results file's text from hand-made values: the forms of values the
// bundled data never produce.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "driver/permut.h"
#include "driver/results_output.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

ProgramData data;  // static: too large for the stack under the sanitizers
ObservedSteps observed;

void three_steps(std::int32_t runs) {
  data = ProgramData{};
  observed = ObservedSteps{};
  data.NSTEPS = 3;
  data.NRATIOS = 2.0f;
  data.NRUNS = runs;
  const std::int32_t K[] = {1, 3, 4};
  for (int j = 1; j <= 3; ++j) {
    observed.K(j) = K[j - 1];
    observed.SUMWR(j) = 4.0f;
    data.POOLED(j) = 0.5f;
    data.CUMSUBJ(j) = 100 * j;
  }
  for (int j = 1; j <= 2; ++j) data.CUMW(j) = static_cast<float>(data.CUMSUBJ(j));
}

TEST(ResultsText, NonFiniteValuesAndValuesThatDoNotExist) {
  three_steps(0);
  observed.QSTAT(1) = 1e-14f;  // one study: a rounding residue
  observed.TAU2(2) = NAN;
  observed.QSTAT(3) = 0.0f;  // identical studies: no heterogeneity
  data.CHANGEOR(1) = INFINITY;
  data.ZOBS(1) = -INFINITY;
  data.EXCEED(1) = NAN;  // 0 / 0 without runs
  const std::vector<std::string> lines = lines_of(results_csv(data, observed));
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> one = fields_of(lines[1]), two = fields_of(lines[2]), three = fields_of(lines[3]);
  EXPECT_EQ(one[8], "0");
  EXPECT_EQ(one[9], "");  // no share of heterogeneity without degrees of freedom
  EXPECT_EQ(one[10], "Inf");
  EXPECT_EQ(one[12], "-Inf");
  EXPECT_EQ(one[13], "0");
  EXPECT_EQ(one[14], "0");
  EXPECT_EQ(one[15], "");  // no runs, no p-value, nor its standard error
  EXPECT_EQ(one[16], "");
  EXPECT_EQ(one[17], "");
  EXPECT_EQ(one[18], "");
  EXPECT_EQ(two[6], "NaN");
  // i2 0; the last step has no change ratio and nothing built on it but the runs.
  EXPECT_EQ(std::vector<std::string>(three.begin() + 9, three.end()),
            (std::vector<std::string>{"0", "", "", "", "", "0", "", "", "", ""}));
}

// 0.5 pooled with sum of weights 4: se 0.5, limits exp(log 0.5 -/+ 1.959964 * 0.5).
TEST(ResultsText, ConfidenceLimitsFromTheSumOfWeights) {
  three_steps(10);
  const std::vector<std::string> f = fields_of(lines_of(results_csv(data, observed))[1]);
  EXPECT_EQ(std::strtof(f[4].c_str(), nullptr), static_cast<float>(0.5 * std::exp(-1.959964 * 0.5)));
  EXPECT_EQ(std::strtof(f[5].c_str(), nullptr), static_cast<float>(0.5 * std::exp(1.959964 * 0.5)));
  EXPECT_EQ(f[11], "0.5");  // relative weight 100 / 200
}

// stable is 1 from the step after the last adjusted p-value below 0.05 on.
TEST(ResultsText, StableFromTheStepAfterTheLastAdjustedPValueBelowTheLevel) {
  struct Case {
    std::vector<float> p_adjusted;
    std::string stable_1, stable_2;
  };
  const Case cases[] = {
      {{0.5f, 0.2f}, "1", "1"}, {{0.01f, 0.2f}, "0", "1"}, {{0.3f, 0.04f}, "0", "0"}, {{0.04f, 0.05f}, "0", "1"}};
  for (const Case& c : cases) {
    three_steps(10);
    observed.p_adjusted = c.p_adjusted;
    const std::vector<std::string> lines = lines_of(results_csv(data, observed));
    SCOPED_TRACE(c.p_adjusted[0]);
    EXPECT_EQ(fields_of(lines[1])[18], c.stable_1);
    EXPECT_EQ(fields_of(lines[2])[18], c.stable_2);
    EXPECT_EQ(std::strtof(fields_of(lines[2])[17].c_str(), nullptr), c.p_adjusted[1]);
    EXPECT_EQ(fields_of(lines[3])[18], "");
  }
}

TEST(ResultsText, EveryFloatReadsBackAsItself) {
  std::mt19937 gen(12);
  three_steps(10);
  for (int n = 0; n < 20000; ++n) {
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
    if (!std::isfinite(x)) continue;
    data.POOLED(2) = x;
    const std::string field = fields_of(lines_of(results_csv(data, observed))[2])[3];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(field.c_str(), nullptr)), std::bit_cast<std::uint32_t>(x))
        << field;
  }
}

}  // namespace
}  // namespace permut::testing
