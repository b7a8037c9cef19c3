// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "stability/zstat.h"

#include <cmath>

namespace permut {

void ZSTAT(const ZstatCall& call) {
  const RealArray& P = call.P;
  const IntArray& S = call.S;
  const float& W = call.W;
  RealArray &R = call.R, &C = call.C, &Z = call.Z;
  const float& NRATIOS = call.NRATIOS;
  const auto d = [](float x) { return static_cast<double>(x); };
  const auto f = [](double x) { return static_cast<float>(x); };

  // SQRT with its stop: the square root itself for x >= 0 (where SQRT returns
  // the same), SQRT, which stops, otherwise.
  const auto root = [](double x) { return x >= 0.0 ? std::sqrt(x) : SQRT(x); };

  // NRATIOS is truncated once: nothing here changes it.
  const std::int32_t L = to_int32(d(NRATIOS));
  for (std::int32_t j = 1; j <= L; ++j) R(j) = f(d(P(j + 1)) / d(P(j)));
  for (std::int32_t j = 1; j <= L; ++j) C(j) = f(static_cast<double>(S(j)));

  // The last step; the square D is held in float before it meets the root.
  float D = f((d(R(L)) - 1.0) * (d(R(L)) - 1.0));
  Z(L) = f(d(D) * root(d(C(L)) / d(W)));

  // Downward sum, one rounding per stored partial sum.
  for (std::int32_t j = to_int32(d(NRATIOS) - 1.0); j >= 1; --j) {
    D = f((d(R(j)) - 1.0) * (d(R(j)) - 1.0));
    Z(j) = f(d(D) * root(d(C(j)) / d(W)) + d(Z(j + 1)));
  }
}

}  // namespace permut
