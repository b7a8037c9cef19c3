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
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace permut::wasm_compat {

// The n-digit decimal nearest to v (n = 1..9), moved by `shift` units of its
// last digit: its digits and its decimal exponent (v ~ d.ddd x 10^exponent).
inline bool decimal_near(float v, int n, int shift, std::string& digits, int& exponent) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", n - 1, static_cast<double>(v));
  std::string d;
  const char* p = buf;
  for (; *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') d += *p;
  int e = std::atoi(p + 1);
  if (shift != 0) {
    // Add `shift` (+-1) to the n-digit integer, carrying or borrowing.
    long long m = std::atoll(d.c_str()) + shift;
    long long low = 1;
    for (int i = 1; i < n; ++i) low *= 10;
    if (m <= 0) return false;
    if (m >= low * 10) {
      m /= 10;
      ++e;
    } else if (m < low) {
      if (n == 1) return false;
      m = m * 10 + 9;
      --e;
      // One more digit than asked for: not an n-digit candidate.
      return false;
    }
    d = std::to_string(m);
  }
  digits = d;
  exponent = e;
  return true;
}

inline float read_back(const std::string& digits, int exponent) {
  const std::string text = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(exponent);
  return std::strtof(text.c_str(), nullptr);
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
    std::string digits;
    int exponent = 0;
    for (int n = 1; n <= 9 && digits.empty(); ++n) {
      std::string d;
      int e = 0;
      if (decimal_near(a, n, 0, d, e) && read_back(d, e) == a) {
        digits = d;
        exponent = e;
        break;
      }
      // Beside a power of two the float's interval is lopsided: a decimal one
      // unit further away may read back when the nearest does not.
      for (const int shift : {-1, 1}) {
        if (decimal_near(a, n, shift, d, e) && read_back(d, e) == a) {
          digits = d;
          exponent = e;
        }
      }
    }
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
      char whole[64];
      std::snprintf(whole, sizeof whole, "%.0f", static_cast<double>(a));
      fixed = whole;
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
