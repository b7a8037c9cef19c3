// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "meta/exp_float.h"
#include "meta/float_lanes.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace permut {
namespace {

using v4d = double __attribute__((vector_size(32)));
using v4f = float __attribute__((vector_size(16)));
using v4u = std::uint64_t __attribute__((vector_size(32)));

constexpr double LOG2_E = 0x1.71547652b82fep0;
// ln 2 in two parts; k ln2_hi is exact for |k| < 2^20.
constexpr double LN2_HI = 0x1.62e42fee00000p-1;
constexpr double LN2_LO = 0x1.a39ef35793c76p-33;
// Adding it rounds to an integer held in the low bits of the sum.
constexpr double SHIFTER = 0x1.8p52;
constexpr std::uint64_t SHIFTER_BITS = 0x4338000000000000;
constexpr double MARGIN = 0x1p-40;
constexpr float FAST_ABOVE = -80.0f, FAST_BELOW = 80.0f;

// 1/n!, n = 0..11.
constexpr double INVERSE_FACTORIAL[12] = {
    1.0,         1.0,          1.0 / 2.0,     1.0 / 6.0,      1.0 / 24.0,      1.0 / 120.0,
    1.0 / 720.0, 1.0 / 5040.0, 1.0 / 40320.0, 1.0 / 362880.0, 1.0 / 3628800.0, 1.0 / 39916800.0,
};

// Four exponentials; fast[i] says whether lane i's float is settled. The
// rounding to float is a parameter, as in the lanes of META (taking the vector
// by reference: by value it would change the ABI between the two instruction
// sets).
template <typename ToFloat>
inline void four(const float* x, float* result, bool* fast, ToFloat to_float) {
  v4d v;
  for (int i = 0; i < 4; ++i) v[i] = static_cast<double>(x[i]);
  const v4d shifted = v * LOG2_E + SHIFTER;
  const v4d k = shifted - SHIFTER;
  const v4d r = (v - k * LN2_HI) - k * LN2_LO;
  v4d p = v4d{} + INVERSE_FACTORIAL[11];
  for (int n = 10; n >= 0; --n) p = p * r + INVERSE_FACTORIAL[n];
  const v4u exponent = (reinterpret_cast<v4u>(shifted) - SHIFTER_BITS + 1023) << 52;
  const v4d y = p * reinterpret_cast<v4d>(exponent);
  const v4f low = to_float(y * (1.0 - MARGIN));
  const v4f high = to_float(y * (1.0 + MARGIN));
  for (int i = 0; i < 4; ++i) {
    result[i] = low[i];
    fast[i] = x[i] > FAST_ABOVE && x[i] < FAST_BELOW && low[i] == high[i];
  }
}

struct ToFloatBaseline {
  v4f operator()(const v4d& y) const { return float_lanes::to_float(y); }
};

[[gnu::flatten]] void four_baseline(const float* x, float* result, bool* fast) {
  four(x, result, fast, ToFloatBaseline{});
}

#if defined(__x86_64__) || defined(__i386__)
#define PERMUT_EXP_AVX2 1
struct ToFloatAvx2 {
  [[gnu::target("avx2")]] v4f operator()(const v4d& y) const {
    return reinterpret_cast<v4f>(_mm256_cvtpd_ps(reinterpret_cast<__m256d>(y)));
  }
};
[[gnu::target("avx2"), gnu::flatten]] void four_avx2(const float* x, float* result, bool* fast) {
  four(x, result, fast, ToFloatAvx2{});
}
const bool processor_has_avx2 = __builtin_cpu_supports("avx2");
#endif

void four_exponentials(const float* x, float* result, bool* fast) {
#ifdef PERMUT_EXP_AVX2
  if (processor_has_avx2) return four_avx2(x, result, fast);
#endif
  four_baseline(x, result, fast);
}

float library(float x) { return static_cast<float>(EXP(static_cast<double>(x))); }

}  // namespace

void exp_to_float(const float* x, float* out, std::int32_t n) {
  for (std::int32_t at = 0; at < n; at += 4) {
    const std::int32_t count = n - at < 4 ? n - at : 4;
    float in[4] = {0.0f, 0.0f, 0.0f, 0.0f}, result[4];
    bool fast[4];
    std::memcpy(in, x + at, static_cast<std::size_t>(count) * sizeof(float));
    four_exponentials(in, result, fast);
    for (std::int32_t i = 0; i < count; ++i) out[at + i] = fast[i] ? result[i] : library(in[i]);
  }
}

float exp_to_float(float x) {
  float result;
  exp_to_float(&x, &result, 1);
  return result;
}

}  // namespace permut
