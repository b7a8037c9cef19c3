// The numeric rules every computation follows.
//
// Reals are stored as float; every expression is evaluated in double from the
// stored floats and rounded to float only when stored. Integers are 32-bit two's
// complement and wrap. LOG, SQRT and EXP take double arguments and stop the run
// with a math error (MathError, stop.h) outside their domain.
//
// No a * b + c is contracted into a fused multiply-add, whatever the flags a
// front end compiles with (R's -march=native or -march=haswell among them):
// the pragma below turns contraction off for every function that follows it
// in the source file, so each source of the engine and of the table rules
// includes this header first. (Only clang's -ffp-contract=fast overrides it,
// by that option's definition; GCC, which R uses, honours it under every
// flag. scripts/r-haswell.sh shows it on the R package.)
#pragma once

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cstdint>
#include <string>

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

// The fewest decimal digits that read back as the same float (std::to_chars's
// shortest form), for finite x: the one way every front end writes a real as
// text. Examples: 0.1f -> "0.1", 1e-10f -> "1e-10", 262.0f -> "262".
std::string float_text(float x);

// The bits of `from` as a `To` of the same size (what std::bit_cast does, which
// the C++ library of the WebAssembly build lacks).
// Example: bits_of<std::uint32_t>(1.0f) -> 0x3f800000.
template <class To, class From>
constexpr To bits_of(const From& from) noexcept {
  static_assert(sizeof(To) == sizeof(From));
  return __builtin_bit_cast(To, from);
}

// 32-bit two's-complement addition and subtraction that wrap without a check.
// Example: wrap_add(2147483647, 1) -> -2147483648.
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int32_t wrap_sub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

}  // namespace permut
