// The float exponential against the library's: bits, order of stops, and
// every float of (-80, 80) in the opt-in test.
#include "meta/exp_float.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine_core/numeric.h"
#include "support/stop_capture.h"

namespace permut {
namespace {

float library(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }

// Floats of bit patterns first, first + stride, ... below last whose value
// lies in (-80, 80), four at a time through the array form and one at a time
// through the scalar: the number that differ from the library.
std::uint64_t differences(std::uint64_t first, std::uint64_t last, std::uint64_t stride) {
  std::uint64_t differ = 0;
  std::vector<float> in, out;
  const auto flush = [&] {
    out.resize(in.size());
    exp_to_float(in.data(), out.data(), static_cast<std::int32_t>(in.size()));
    for (std::size_t i = 0; i < in.size(); ++i)
      differ += std::bit_cast<std::uint32_t>(out[i]) != std::bit_cast<std::uint32_t>(library(in[i])) ? 1 : 0;
    in.clear();
  };
  for (std::uint64_t bits = first; bits < last; bits += stride) {
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (!(x > -80.0f && x < 80.0f)) continue;
    in.push_back(x);
    if (in.size() == 99) flush();
  }
  flush();
  return differ;
}

TEST(ExpToFloat, LibraryBitsOnASampleOfTheFastRangeAndAtItsEdges) {
  EXPECT_EQ(differences(0, std::uint64_t{1} << 32, 1009), 0u);
  // Both zeros, the smallest magnitudes, the edges of the fast range and of
  // float's range, the log odds of the example's odds ratios.
  const float values[] = {0.0f,           -0.0f,
                          1e-45f,         -1e-45f,
                          1.1754944e-38f, 0.5f,
                          -0.5f,          0.3465736f,
                          -0.3465736f,    std::nextafter(80.0f, 0.0f),
                          80.0f,          std::nextafter(-80.0f, 0.0f),
                          -80.0f,         88.72283f,
                          88.72284f,      -87.33655f,
                          -103.97208f,    -120.0f,
                          200.0f,         -HUGE_VALF,
                          HUGE_VALF,      -0.8948f,
                          -1.5854f,       0.0120f,
                          -0.4719f};
  for (const float x : values) {
    SCOPED_TRACE(x);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(exp_to_float(x)), std::bit_cast<std::uint32_t>(library(x)));
  }
}

TEST(ExpToFloat, StopsAsEXPDoesAtTheFirstValueInOrder) {
  testing::CaptureStops capture;
  struct Case {
    std::vector<float> x;
    std::size_t stop_at;  // index of the first value that stops
    int condition;
  };
  const Case cases[] = {
      {{1.0f, std::nanf(""), 2.0f, 3.0f, 4.0f}, 1, 6201},
      {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, EXP_OVERFLOW_FLOAT, std::nanf("")}, 5, 6203},
      {{800.0f, 1.0f}, 0, 6203},
  };
  for (const Case& c : cases) {
    std::vector<float> out(c.x.size(), -1.0f);
    int condition = 0;
    try {
      exp_to_float(c.x.data(), out.data(), static_cast<std::int32_t>(c.x.size()));
    } catch (const testing::Stopped& stop) {
      condition = stop.report.condition;
    }
    EXPECT_EQ(condition, c.condition);
    for (std::size_t i = 0; i < c.x.size(); ++i) EXPECT_EQ(out[i], i < c.stop_at ? library(c.x[i]) : -1.0f) << i;
  }
}

// Every float of (-80, 80), about 2.2e9. Opt-in, a minute or two on all cores
// of a Release build:
//   exp_float_test --gtest_also_run_disabled_tests --gtest_filter='*EveryFloat*'
TEST(ExpToFloat, DISABLED_LibraryBitsOnEveryFloatOfTheFastRange) {
  const std::uint64_t total = std::uint64_t{1} << 32;
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  const std::uint64_t chunk = total / workers + 1;
  std::atomic<std::uint64_t> differ{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&, w] { differ += differences(w * chunk, std::min(total, (w + 1) * chunk), 1); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(differ.load(), 0u);
}

}  // namespace
}  // namespace permut
