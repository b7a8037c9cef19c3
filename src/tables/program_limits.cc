// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "tables/program_limits.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <version>

namespace permut::tables {
namespace {

constexpr double FLOAT_MAX = static_cast<double>(std::numeric_limits<float>::max());
constexpr double FLOAT_MIN = static_cast<double>(std::numeric_limits<float>::min());  // the least normal float

// The widest span of log odds ratios: from the least normal float to the
// largest, with room to spare.
constexpr double LOG_SPAN = 2 * 88.7228391;

float f(double x) { return static_cast<float>(x); }
double d(float x) { return static_cast<double>(x); }

// The pooled odds ratio of a step of this study alone: the exponential of its
// logarithm, each stored in float, as the program computes it.
float alone(float odds_ratio) { return f(std::exp(d(f(std::log(d(odds_ratio)))))); }

// The standard error of a step of this study alone: sqrt(1 / WFIX), WFIX = 1/VAR.
float alone_se(float variance) { return f(std::sqrt(1.0 / d(f(1.0 / d(variance))))); }

// The largest float from 1 up for which `fits` holds, where it holds up to
// some point and no further.
template <typename Fits>
float largest_that_fits(Fits fits) {
  float lo = 1.0f, hi = f(FLOAT_MAX);
  if (fits(hi)) return hi;
  for (;;) {
    const float mid = f(d(lo) / 2 + d(hi) / 2);
    if (mid <= lo || mid >= hi) return lo;
    (fits(mid) ? lo : hi) = mid;
  }
}

float max_odds_ratio() {
  static const float largest = largest_that_fits([](float v) { return std::isfinite(alone(v)); });
  return largest;
}
float max_variance() {
  static const float largest = largest_that_fits([](float v) { return alone_se(v) < EXP_OVERFLOW_FLOAT; });
  return largest;
}

const std::string POSITIVE = "one that is positive and finite in single precision";

}  // namespace

std::string nine_digits(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

double read_decimal(const std::string& text) {
#if defined(__cpp_lib_to_chars)
  double v = 0;
  const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  const std::from_chars_result r = std::from_chars(begin, text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: too small when its exponent is negative,
    // else too large.
    const std::size_t e = text.find_first_of("eE");
    const bool tiny = e != std::string::npos && e + 1 < text.size() && text[e + 1] == '-';
    v = tiny ? 0.0 : HUGE_VAL;
    if (text[0] == '-') v = -v;
  }
  return v;
#else
  // Standard libraries without the floating-point from_chars (that of the
  // browser build) come with a C library whose strtod rounds correctly.
  return std::strtod(text.c_str(), nullptr);
#endif
}

float program_float(double v) { return static_cast<float>(read_decimal(nine_digits(v))); }

std::string limit_text(double v) { return nine_digits(v); }

double min_variance() { return 100 * LOG_SPAN * LOG_SPAN / FLOAT_MAX; }

LimitFault odds_ratio_fault(float v) {
  if (!(v > 0) || !std::isfinite(v)) return {POSITIVE, "the program cannot take its logarithm and stops"};
  if (d(v) < FLOAT_MIN)
    return {"one of at least " + limit_text(FLOAT_MIN) + " (smaller ones are subnormal in single precision)",
            "it is subnormal in single precision: the pooled odds ratios lose their precision and the program "
            "prints Infinity or NaN"};
  if (v > max_odds_ratio())
    return {"one of at most " + limit_text(d(max_odds_ratio())) +
                " (above it, the exponential of its logarithm overflows single precision)",
            "the exponential of its logarithm overflows single precision: the program prints Infinity"};
  return {};
}

LimitFault variance_fault(float v) {
  if (!(v > 0) || !std::isfinite(v)) return {POSITIVE, "its weight 1/VAR is not a weight"};
  if (d(v) < min_variance())
    return {"one of at least " + limit_text(min_variance()) + " (the sums of the weights 1/VAR overflow below it)",
            "its weight 1/VAR is so large that the program's sums of weights overflow single precision, and the "
            "program stops or prints NaN"};
  if (v > max_variance())
    return {"one of at most " + limit_text(d(max_variance())) +
                " (above it, a step of this study alone has a standard error whose exponential overflows)",
            "a step that pools this study alone has a standard error whose exponential overflows, and the program "
            "stops"};
  return {};
}

}  // namespace permut::tables
