/*
 * Forms the statistic as a running sum from the last step down to step 1, computing in double and
 * rounding to float at each store.
 */
#include "stability/zstat_reference.h"

#include <cstdint>

#include "engine_core/numeric.h"

namespace permut::reference {
namespace {

inline double d(float x) { return static_cast<double>(x); }
inline float f(double x) { return static_cast<float>(x); }

}  // namespace

void ZSTAT(const RealArray& P, const IntArray& S, const float& W, RealArray& R, RealArray& C, RealArray& Z,
           const float& NRATIOS) {
  for (std::int32_t j = 1; j <= to_int32(d(NRATIOS)); ++j) R(j) = f(d(P(j + 1)) / d(P(j)));
  for (std::int32_t j = 1; j <= to_int32(d(NRATIOS)); ++j) C(j) = f(static_cast<double>(S(j)));
  const std::int32_t L = to_int32(d(NRATIOS));
  float D = f((d(R(L)) - 1.0) * (d(R(L)) - 1.0));
  // W is first read here, after C is filled, so a caller may pass C(L) itself as the reference
  // weight.
  Z(L) = f(d(D) * SQRT(d(C(L)) / d(W)));
  for (std::int32_t j = to_int32(d(NRATIOS) - 1.0); j >= 1; --j) {
    D = f((d(R(j)) - 1.0) * (d(R(j)) - 1.0));
    Z(j) = f(d(D) * SQRT(d(C(j)) / d(W)) + d(Z(j + 1)));
  }
}

}  // namespace permut::reference
