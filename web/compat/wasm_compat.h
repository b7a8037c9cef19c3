// What the C++ library of Debian's emscripten lacks of C++20 and the engine
// uses: the shortest form of std::to_chars for float, which float_text
// (engine_core/numeric.h) calls in the WebAssembly build. Force-included into every
// source of that build (web/CMakeLists.txt); the native builds use their
// library's own. It defines nothing in namespace std.
//
// shortest_float gives the bytes the standard asks of std::to_chars(first,
// last, float) and GCC's library writes: the fewest significant digits that
// read back as the same float (the nearest such decimal), in fixed or
// scientific form, whichever is shorter, fixed on a tie. Its test compares it
// with the native std::to_chars (tests/web/wasm_compat_test.cc).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace permut::wasm_compat {

// The powers of ten a double holds exactly.
inline constexpr double EXACT_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr int MOST_EXACT_TEN = 22;

// The n-digit decimal nearest to v > 0 (n = 1..9) whose decimal exponent is
// e10, by double arithmetic: v x 10^s is one correctly rounded operation on
// exact operands, so its error is below 2^-23 at these sizes, and the nearest
// integer is certain unless the fraction lies within 10^-6 of one half. False
// when it is not certain, 10^s is not exact or e10 is not v's exponent.
inline bool nearest_decimal_fast(float v, int n, int e10, std::uint64_t& digits, int& exponent) {
  const int s = n - 1 - e10;
  if (s > MOST_EXACT_TEN || s < -MOST_EXACT_TEN) return false;
  const double x = static_cast<double>(v);
  const double scaled = s >= 0 ? x * EXACT_TEN[s] : x / EXACT_TEN[-s];
  // Only for the right exponent, 10^e10 <= v < 10^(e10 + 1), are the
  // scaled digits n of them; a computed value beside a bound rounds to the
  // same digits either way.
  if (scaled < EXACT_TEN[n - 1] || scaled >= EXACT_TEN[n]) return false;
  const double whole = std::floor(scaled);
  const double fraction = scaled - whole;  // exact: scaled < 2^30
  if (std::fabs(fraction - 0.5) < 1e-6) return false;
  auto c = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
  int e = e10;
  // Rounded up to 10^n: the digits 10...0 of the next exponent.
  if (c == static_cast<std::uint64_t>(EXACT_TEN[n])) {
    c /= 10;
    ++e;
  }
  digits = c;
  exponent = e;
  return true;
}

// The same by the C library's correctly rounded printf.
inline bool nearest_decimal_printf(float v, int n, std::uint64_t& digits, int& exponent) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", n - 1, static_cast<double>(v));
  std::uint64_t d = 0;
  const char* p = buf;
  for (; *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') d = d * 10 + static_cast<std::uint64_t>(*p - '0');
  digits = d;
  exponent = std::atoi(p + 1);
  return true;
}

// The decimal exponent of v > 0: 10^e <= v < 10^(e+1), as far as a double
// says it (a step off near a power of ten is mended by the digits' check).
inline int decimal_exponent(float v) { return static_cast<int>(std::floor(std::log10(static_cast<double>(v)))); }

// The n-digit decimal nearest to v (n = 1..9), moved by `shift` units of its
// last digit: its digits and its decimal exponent (v ~ d.ddd x 10^exponent).
inline bool decimal_near(float v, int n, int e10, int shift, std::uint64_t& digits, int& exponent) {
  std::uint64_t d = 0;
  int e = 0;
  if (!nearest_decimal_fast(v, n, e10, d, e) && !nearest_decimal_fast(v, n, e10 - 1, d, e) &&
      !nearest_decimal_fast(v, n, e10 + 1, d, e))
    nearest_decimal_printf(v, n, d, e);
  if (shift != 0) {
    // Add `shift` (+-1) to the n-digit integer, carrying or borrowing.
    std::uint64_t low = 1;
    for (int i = 1; i < n; ++i) low *= 10;
    if (shift < 0 && d == 0) return false;
    std::uint64_t m = shift < 0 ? d - 1 : d + 1;
    if (m == 0) return false;
    if (m >= low * 10) {
      m /= 10;
      ++e;
    } else if (m < low) {
      // One more digit than asked for: not an n-digit candidate.
      return false;
    }
    d = m;
  }
  digits = d;
  exponent = e;
  return true;
}

// The float that the n digits d.dd x 10^exponent read back as. By double
// arithmetic where it is exact (Clinger's fast path: the digits and the power
// of ten both exact, one correctly rounded operation, then to float unless
// the double lies on a float midpoint, where rounding twice could differ);
// else by the C library's strtof.
inline float read_back(std::uint64_t digits, int n, int exponent) {
  const int t = exponent - (n - 1);
  if (t <= MOST_EXACT_TEN && t >= -MOST_EXACT_TEN) {
    const auto d = static_cast<double>(digits);
    const double x = t >= 0 ? d * EXACT_TEN[t] : d / EXACT_TEN[-t];
    const auto f = static_cast<float>(x);
    if (std::isfinite(f)) {
      if (static_cast<double>(f) == x) return f;
      const float g = std::nextafter(f, x > static_cast<double>(f) ? INFINITY : -INFINITY);
      if (std::isfinite(g) && x != (static_cast<double>(f) + static_cast<double>(g)) / 2) return f;
    }
  }
  char text[48];
  std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(digits), t);
  return std::strtof(text, nullptr);
}

inline std::to_chars_result shortest_float(char* first, char* last, float v) {
  std::string out;
  if (std::signbit(v)) out += '-';
  const float a = std::fabs(v);
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += "inf";
  } else if (a == 0.0f) {
    out += "0";
  } else {
    std::uint64_t found = 0;
    int count = 0, exponent = 0;
    const int e10 = decimal_exponent(a);
    for (int n = 1; n <= 9 && count == 0; ++n) {
      std::uint64_t d = 0;
      int e = 0;
      if (decimal_near(a, n, e10, 0, d, e) && read_back(d, n, e) == a) {
        found = d;
        count = n;
        exponent = e;
        break;
      }
      // Beside a power of two the float's interval is lopsided: a decimal one
      // unit further away may read back when the nearest does not.
      for (const int shift : {-1, 1}) {
        if (decimal_near(a, n, e10, shift, d, e) && read_back(d, n, e) == a) {
          found = d;
          count = n;
          exponent = e;
        }
      }
    }
    std::string digits = std::to_string(found);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int n = static_cast<int>(digits.size());
    std::string scientific = digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : std::string()) + "e" +
                             (exponent < 0 ? "-" : "+");
    const int ae = exponent < 0 ? -exponent : exponent;
    scientific += (ae < 10 ? "0" : "") + std::to_string(ae);
    std::string fixed;
    if (exponent >= n - 1) {
      // A whole number in fixed form is written with its exact digits, as
      // printf's %f writes it (the shortest digits decide only the form).
      if (a < 0x1p63f) {
        fixed = std::to_string(static_cast<std::uint64_t>(a));
      } else {
        char whole[64];
        std::snprintf(whole, sizeof whole, "%.0f", static_cast<double>(a));
        fixed = whole;
      }
    } else if (exponent >= 0)
      fixed = digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
              digits.substr(static_cast<std::size_t>(exponent + 1));
    else
      fixed = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    out += fixed.size() <= scientific.size() ? fixed : scientific;
  }
  if (static_cast<std::size_t>(last - first) < out.size()) return {last, std::errc::value_too_large};
  std::memcpy(first, out.data(), out.size());
  return {first + out.size(), std::errc()};
}

}  // namespace permut::wasm_compat
