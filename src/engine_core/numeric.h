// The numeric rules every computation follows.
//
// Reals are stored as float; every expression is evaluated in double from the
// stored floats and rounded to float only when stored. Integers are 32-bit two's
// complement and wrap. LOG, SQRT and EXP take double arguments and stop the run
// with a math error (MathError, stop.h) outside their domain.
#pragma once

#include <cstdint>

namespace permut {

// Round to nearest, all floating-point exceptions masked, no flush to zero.
// Called once at start-up.
void establish_numeric_settings();

// Natural logarithm: +inf -> +inf; +-0 stops ("log: SING error");
// x < 0 or NaN stops ("log: DOMAIN error").
double LOG(double x);
// Square root: +-0 -> the same zero, +inf -> +inf; x < 0 or NaN stops
// ("sqrt: DOMAIN error").
double SQRT(double x);
// Exponential: -inf -> 0, +inf -> +inf, underflow silently to 0 or subnormal;
// NaN stops ("exp: DOMAIN error"); a finite x whose result overflows double
// stops ("exp: OVERFLOW error").
double EXP(double x);

// The smallest float whose exponential overflows double: EXP stops for every
// finite float argument from here on, and for none below it.
inline constexpr float EXP_OVERFLOW_FLOAT = 709.78271484375f;

// Real to integer by truncation toward zero. NaN, infinities and values whose
// truncation lies outside the 32-bit range give -2147483648.
// Examples: 2.9999 -> 2, -0.5 -> 0, -2.5 -> -2, NaN -> -2147483648, 3e9 -> -2147483648.
std::int32_t to_int32(double x);

// 32-bit two's-complement addition and subtraction that wrap without a check.
// Example: wrap_add(2147483647, 1) -> -2147483648.
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace permut
