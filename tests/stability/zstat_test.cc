// The stability statistic ZSTAT.
#include "stability/zstat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/stop_capture.h"

namespace permut {
namespace {

using testing::CaptureStops;
using testing::Stopped;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float UNTOUCHED = -7.0f;

struct Call {
  RealArray P, R, C, Z;
  IntArray S;
  float NRATIOS = 0.0f;

  // P(1..L+1), S(1..L); outputs start as UNTOUCHED everywhere.
  Call(const std::vector<float>& pooled, const std::vector<std::int32_t>& subjects) {
    for (std::size_t j = 0; j < pooled.size(); ++j) P(static_cast<int>(j) + 1) = pooled[j];
    for (std::size_t j = 0; j < subjects.size(); ++j) S(static_cast<int>(j) + 1) = subjects[j];
    for (int j = 1; j <= MAXDIM; ++j) R(j) = C(j) = Z(j) = UNTOUCHED;
    NRATIOS = static_cast<float>(subjects.size());
  }
  int L() const { return static_cast<int>(NRATIOS); }
  // The observed use: the reference weight is C(L), read after ZSTAT wrote it.
  void observed() { ZSTAT({.P = P, .S = S, .W = C(L()), .R = R, .C = C, .Z = Z, .NRATIOS = NRATIOS}); }
  // The permuted use: a reference weight of its own.
  void permuted(float W) { ZSTAT({.P = P, .S = S, .W = W, .R = R, .C = C, .Z = Z, .NRATIOS = NRATIOS}); }
};

TEST(Zstat, TwoStepsGiveOneSquaredChange) {
  Call call({2.0f, 3.0f}, {100});
  call.observed();
  EXPECT_EQ(call.R(1), 1.5f);
  EXPECT_EQ(call.C(1), 100.0f);
  EXPECT_EQ(call.Z(1), 0.25f);
  EXPECT_EQ(call.R(2), UNTOUCHED);
  EXPECT_EQ(call.C(2), UNTOUCHED);
  EXPECT_EQ(call.Z(2), UNTOUCHED);
}

TEST(Zstat, SumsWeightedSquaredChangesFromTheLastStepDown) {
  // Ratios 1.5, 1 and 2; weights 1, 4, 9 of 9. A ratio of exactly 1 adds
  // nothing.
  Call call({2.0f, 3.0f, 3.0f, 6.0f}, {1, 4, 9});
  call.observed();
  EXPECT_EQ(call.R(2), 1.0f);
  EXPECT_EQ(call.Z(3), 1.0f);
  EXPECT_EQ(call.Z(2), 1.0f);
  EXPECT_EQ(call.Z(1), static_cast<float>(0.25 * std::sqrt(1.0 / 9.0) + 1.0));
  EXPECT_EQ(call.C(3), 9.0f);
}

TEST(Zstat, PermutedWeightsUseTheGivenReference) {
  Call call({1.0f, 2.0f, 4.0f}, {50, 400});
  call.permuted(100.0f);
  EXPECT_EQ(call.Z(2), 2.0f) << "relative weight 4 above 1";
  EXPECT_EQ(call.Z(1), static_cast<float>(std::sqrt(0.5) + 2.0));
}

TEST(Zstat, InfiniteAndUndefinedTermsReachOnlyTheStepsBelowThem) {
  const float NaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> P;
    std::vector<std::int32_t> S;
    std::vector<float> Z;  // expected; NaN stands for any NaN
  };
  const Case cases[] = {
      {"pooled 0 makes an infinite ratio", {1, 2, 0, 3, 6}, {1, 1, 1, 1}, {INF, INF, INF, 1}},
      {"infinite pooled values make 0/inf and inf/inf", {1, INF, INF, 2}, {1, 1, 1}, {NaN, NaN, 1}},
      {"an infinite square times a zero root", {1, 0, 1, 2}, {4, 0, 4}, {NaN, NaN, 1}},
      {"NaN pooled value", {1, NaN, 1, 3}, {1, 1, 1}, {NaN, NaN, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(c.P, c.S);
    call.observed();
    for (int j = 1; j <= call.L(); ++j) {
      const float expected = c.Z[j - 1];
      if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(call.Z(j))) << "step " << j << ": " << call.Z(j);
      else
        EXPECT_EQ(call.Z(j), expected) << "step " << j;
    }
  }
}

TEST(ZstatStops, WeightQuotientOutsideTheRootsDomain) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> S;
    bool observed;
    float W;
    int untouched_up_to;  // Z(1..this) is not written before the stop
  };
  const Case cases[] = {
      {"no subjects up to the last step: 0/0", {5, 0}, true, 0, 2},
      {"a negative count", {-5, 10}, true, 0, 1},
      {"a negative reference", {5, 10}, false, -10.0f, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call({1.0f, 2.0f, 3.0f}, c.S);
    const auto stop = testing::stop_of([&] { c.observed ? call.observed() : call.permuted(c.W); });
    ASSERT_TRUE(stop) << "no stop";
    EXPECT_EQ(stop->condition, 6201);
    EXPECT_EQ(testing::report_head(stop->text), "\nrun-time error M6201: MATH\n- sqrt: DOMAIN error\n");
    EXPECT_EQ(call.R(2), 1.5f) << "ratios and weights come first";
    EXPECT_EQ(call.C(2), static_cast<float>(c.S[1]));
    for (int j = 1; j <= c.untouched_up_to; ++j) EXPECT_EQ(call.Z(j), UNTOUCHED) << j;
  }
  // An infinite quotient is no stop.
  Call call({1.0f, 2.0f}, {5});
  call.permuted(0.0f);
  EXPECT_EQ(call.Z(1), INF);
}

TEST(ZstatStops, FewerThanOneRatioIsAnIndexOutsideTheArrays) {
  for (const float nratios : {0.0f, -1.0f, 0.75f, -2147483648.0f}) {
    SCOPED_TRACE(nratios);
    Call call({1.0f, 2.0f}, {5});
    call.NRATIOS = nratios;
    const auto stop = testing::stop_of([&] { call.permuted(5.0f); });
    ASSERT_TRUE(stop) << "no stop";
    EXPECT_EQ(stop->condition, 161);
    EXPECT_EQ(call.R(1), UNTOUCHED);
    EXPECT_EQ(call.Z(1), UNTOUCHED);
  }
}

TEST(Zstat, SquareIsHeldInFloatAndEachPartialSumRoundedOnce) {
  // Ratio 0x1.4ccccep+0, weight 3 of 7: with the square kept in double the
  // statistic would be 0x1.e2a9cep-5.
  Call one({1.0f, 0x1.4ccccep+0f}, {3});
  one.permuted(7.0f);
  EXPECT_EQ(one.Z(1), 0x1.e2a9ccp-5f);

  // Two ratios, weights 2 and 5 of 7: rounding the product before the sum, or
  // keeping the square in double, would both give 0x1.2c2eccp-2.
  Call two({1.0f, 0x1.4ccd3p+0f, 2.0f}, {2, 5});
  two.permuted(7.0f);
  EXPECT_EQ(two.Z(2), 0x1.f5d6acp-3f);
  EXPECT_EQ(two.Z(1), 0x1.2c2ecep-2f);
}

}  // namespace
}  // namespace permut
