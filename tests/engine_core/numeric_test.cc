// The numeric rules: truncation, wrapping, LOG/SQRT/EXP and their stops.
#include "engine_core/numeric.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "support/stop_capture.h"

namespace permut::testing {
namespace {

// Pins exact boundary values of the numeric functions: tables of inputs and expected results for
// truncation and for stops, single expectations for wrapping and for values inside the domain. A
// call expected to stop goes through math_stop_of, which turns the captured stop into a plain
// record that the test compares field by field. Only the settings test calls
// establish_numeric_settings itself, and it then observes the floating-point environment through
// arithmetic done at run time.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The math-error number and text of a LOG/SQRT/EXP call that must stop.
struct MathStop {
  int number = 0;
  std::string text;
  int exit_status = 0;
};
// A return from f is itself recorded as a failure, with the value and the argument, so callers
// need not check that a stop happened.
MathStop math_stop_of(double (*f)(double), double x) {
  const auto stop = stop_of([&] {
    const double r = f(x);
    ADD_FAILURE() << "returned " << r << " for " << x;
  });
  // Without a stop the record keeps number 0 and an empty text, which match no expected report.
  if (!stop) return {};
  return {stop->condition, stop->text, stop->exit_status};
}

TEST(Truncation, TowardZeroAndTheOneValueForEverythingOutOfRange) {
  // MIN is both a genuine result and the out-of-range value: -2147483648.9 truncates to it in
  // range, while -2147483649.0 gets it for being out of range, so the result alone cannot tell
  // them apart.
  constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
  const struct {
    double x;
    std::int32_t expected;
  } cases[] = {
      {2.9999, 2},
      {-0.5, 0},
      {-2.5, -2},
      {0.0, 0},
      {-0.0, 0},
      {2147483647.0, 2147483647},
      {2147483647.9, 2147483647},
      {2147483648.0, MIN},
      {-2147483648.0, MIN},
      {-2147483648.9, MIN},
      {-2147483649.0, MIN},
      {3.0e9, MIN},
      {-3.0e9, MIN},
      {NaN, MIN},
      {-NaN, MIN},
      {INF, MIN},
      {-INF, MIN},
      {1e-300, 0},
  };
  // Hexfloat prints the exact value of a failing input, which default precision would round.
  for (const auto& c : cases) EXPECT_EQ(to_int32(c.x), c.expected) << std::hexfloat << c.x;
  // Through float, as counts are stored: 2147483520 is the largest float below 2^31.
  EXPECT_EQ(to_int32(static_cast<double>(2147483520.0f)), 2147483520);
  EXPECT_EQ(to_int32(static_cast<double>(2147483647.0f)), MIN);  // rounds to 2^31 when stored
}

TEST(Wrapping, AdditionAndSubtractionWrapModulo2To32) {
  EXPECT_EQ(wrap_add(2147483647, 1), -2147483647 - 1);
  EXPECT_EQ(wrap_add(-2147483647 - 1, -1), 2147483647);
  EXPECT_EQ(wrap_add(-5, 3), -2);
  EXPECT_EQ(wrap_sub(-2147483647 - 1, 1), 2147483647);
  EXPECT_EQ(wrap_sub(2147483647, -1), -2147483647 - 1);
  // Negating the minimum gives 2^31, which wraps back to the minimum itself.
  EXPECT_EQ(wrap_sub(0, -2147483647 - 1), -2147483647 - 1);
}

TEST(Settings, RoundToNearestNoTrapsNoFlushToZero) {
  establish_numeric_settings();
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
  // Every exception masked: a division by zero gives infinity and raises only
  // its flag (a trap would end the test).
  std::feclearexcept(FE_ALL_EXCEPT);
  // Volatile forces the division to happen at run time; folded at compile time, it would raise no
  // flag for the check below.
  volatile double numerator = 1.0, denominator = 0.0;
  EXPECT_EQ(numerator / denominator, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::fetestexcept(FE_DIVBYZERO));
  volatile float tiny = std::numeric_limits<float>::denorm_min();
  volatile float half = 0.5f;
  // The smallest subnormal, 2^-149, doubles to 2^-148 and halves back; treating subnormal inputs
  // or results as zero would give 0 instead.
  EXPECT_EQ(static_cast<float>(tiny * 2.0f * half), tiny);  // subnormals survive arithmetic
  volatile float zero = 0.0f, one = 1.0f, big = 3.0e38f;
  EXPECT_EQ(static_cast<float>(one / zero), std::numeric_limits<float>::infinity());
  EXPECT_EQ(static_cast<float>(-one / zero), -std::numeric_limits<float>::infinity());
  // The product, 3.0e39, fits a double, so the infinity comes from narrowing to float.
  EXPECT_EQ(static_cast<float>(static_cast<double>(big) * 10.0), std::numeric_limits<float>::infinity());
  const float nan = zero / zero;
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_FALSE(nan < 0.0f);  // ordered comparisons are all false with a NaN
  EXPECT_FALSE(nan == 0.0f);
  EXPECT_FALSE(static_cast<double>(nan) >= 0.05);
}

TEST(MathFunctions, ValuesInsideTheDomain) {
  EXPECT_EQ(LOG(1.0), 0.0);
  EXPECT_EQ(LOG(INF), INF);
  EXPECT_TRUE(std::isfinite(LOG(std::numeric_limits<double>::denorm_min())));
  EXPECT_EQ(SQRT(4.0), 2.0);
  EXPECT_EQ(SQRT(INF), INF);
  const double neg_zero = SQRT(-0.0);
  EXPECT_EQ(neg_zero, 0.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(neg_zero));
  EXPECT_FALSE(std::signbit(SQRT(0.0)));
  EXPECT_EQ(EXP(0.0), 1.0);
  EXPECT_EQ(EXP(INF), INF);
  EXPECT_EQ(EXP(-INF), 0.0);
  EXPECT_EQ(EXP(-1000.0), 0.0);
  EXPECT_GT(EXP(-708.5), 0.0);  // subnormal, no stop
  EXPECT_LT(EXP(-708.5), std::numeric_limits<double>::min());
}

TEST(MathFunctions, ExpThresholdsForStoredFloatArguments) {
  // The largest float argument whose exponential fits double, and the next one.
  EXPECT_TRUE(std::isfinite(EXP(709.7826538085938)));
  // Floats here are 2^-14 apart, so the next one is 709.78271484375, just past the logarithm of
  // the largest double, about 709.78271289.
  EXPECT_EQ(std::nextafter(709.7826538085938f, 1000.0f), EXP_OVERFLOW_FLOAT);
  EXPECT_EQ(math_stop_of(EXP, static_cast<double>(EXP_OVERFLOW_FLOAT)).number, 6203);
  // Stored as float, the exponential overflows from 88.72283935546875 on and
  // vanishes from -103.97208404541016 down.
  EXPECT_EQ(static_cast<float>(EXP(88.72283935546875)), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isfinite(static_cast<float>(EXP(88.72283172607422))));
  EXPECT_EQ(static_cast<float>(EXP(-103.97208404541016)), 0.0f);
  // One float step up, the exponential lies just above 2^-150, half the smallest float, and rounds
  // up to 2^-149; at the argument before, it lies just below and rounds to zero.
  EXPECT_GT(static_cast<float>(EXP(static_cast<double>(std::nextafter(-103.97208404541016f, 0.0f)))), 0.0f);
}

TEST(MathFunctions, StopsOutsideTheDomainWithTheirReport) {
  // SQRT of -1e-310 must stop although the argument is subnormal: flushed to -0.0, it would return
  // normally.
  const struct {
    double (*f)(double);
    double x;
    int number;
    const char* text;
  } cases[] = {
      {LOG, 0.0, 6202, "log: SING error"},         {LOG, -0.0, 6202, "log: SING error"},
      {LOG, -1.0, 6201, "log: DOMAIN error"},      {LOG, -INF, 6201, "log: DOMAIN error"},
      {LOG, NaN, 6201, "log: DOMAIN error"},       {SQRT, -1.0, 6201, "sqrt: DOMAIN error"},
      {SQRT, -INF, 6201, "sqrt: DOMAIN error"},    {SQRT, NaN, 6201, "sqrt: DOMAIN error"},
      {SQRT, -1e-310, 6201, "sqrt: DOMAIN error"}, {EXP, NaN, 6201, "exp: DOMAIN error"},
      {EXP, 710.0, 6203, "exp: OVERFLOW error"},   {EXP, 1e300, 6203, "exp: OVERFLOW error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const MathStop s = math_stop_of(c.f, c.x);
    EXPECT_EQ(s.number, c.number) << c.x;
    EXPECT_EQ(s.exit_status, 3);
    const std::string head = "\nrun-time error M" + std::to_string(c.number) + ": MATH\n- " + c.text + "\n";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the rest of the report open.
    EXPECT_EQ(s.text.rfind(head, 0), 0u) << s.text;
  }
}

}  // namespace
}  // namespace permut::testing
