#include "engine_core/numeric.h"

#include <cfenv>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine_core/stop.h"

namespace permut {

std::string float_text(float x) {
  char buf[32];
#if defined(__EMSCRIPTEN__)
  // The C++ library of the WebAssembly build lacks the shortest to_chars of
  // a float; the page's build force-includes web/compat/wasm_compat.h, whose
  // shortest_float writes the same bytes (tests/web/wasm_compat_test.cc).
  const auto [end, ec] = wasm_compat::shortest_float(buf, buf + sizeof buf, x);
#else
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
#endif
  return std::string(buf, end);
}

void establish_numeric_settings() {
  std::fesetround(FE_TONEAREST);
  // Non-stop mode: every exception masked and its flag cleared.
  std::fenv_t previous;
  std::feholdexcept(&previous);
}

double LOG(double x) {
  if (std::isnan(x) || x < 0.0) math_stop(MathError::Domain, "log: DOMAIN error");
  if (x == 0.0) math_stop(MathError::Sing, "log: SING error");
  return std::log(x);
}

double SQRT(double x) {
  if (std::isnan(x) || x < 0.0) math_stop(MathError::Domain, "sqrt: DOMAIN error");
  return std::sqrt(x);
}

double EXP(double x) {
  if (std::isnan(x)) math_stop(MathError::Domain, "exp: DOMAIN error");
  double r = std::exp(x);
  if (std::isinf(r) && std::isfinite(x)) math_stop(MathError::Overflow, "exp: OVERFLOW error");
  return r;
}

std::int32_t to_int32(double x) {
  // Truncation of x lies in the 32-bit range exactly when -2^31 - 1 < x < 2^31.
  if (!(x > -2147483649.0 && x < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

}  // namespace permut
