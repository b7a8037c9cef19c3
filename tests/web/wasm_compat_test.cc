// The WebAssembly build's shortest float text against the native
// std::to_chars, which the console program's results file uses: the page's
// results file is byte for byte the console program's only if they agree.
#include "wasm_compat.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace {

std::string native(float f) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
}

std::string compat(float f) {
  char buf[64];
  return std::string(buf, permut::wasm_compat::shortest_float(buf, buf + sizeof buf, f).ptr);
}

TEST(ShortestFloat, AgreesWithToCharsOnPowersOfTwoAndTheirNeighbours) {
  // Beside a power of two the float's interval is lopsided, and whole
  // numbers above 2^24 are written with their exact digits.
  for (int e = -149; e < 128; ++e) {
    const float p = std::ldexp(1.0f, e);
    for (const float f : {p, std::nextafter(p, 0.0f), std::nextafter(p, INFINITY), -p})
      ASSERT_EQ(compat(f), native(f)) << std::hexfloat << f;
  }
  for (const float f : {0.0f, -0.0f, 1e-5f, 0.1f, 123456790.0f, 16777217.0f, 3.4028235e38f, 1.4e-45f})
    EXPECT_EQ(compat(f), native(f)) << f;
}

TEST(ShortestFloat, AgreesWithToCharsOnRandomFloats) {
  std::mt19937 bits(20261221);
  std::uniform_real_distribution<float> results_range(0.0f, 200.0f);
  for (int i = 0; i < 200000; ++i) {
    const float any = std::bit_cast<float>(static_cast<std::uint32_t>(bits()));
    if (std::isfinite(any)) {
      ASSERT_EQ(compat(any), native(any)) << std::hexfloat << any;
    }
    const float typical = results_range(bits);
    ASSERT_EQ(compat(typical), native(typical)) << typical;
  }
}

}  // namespace
