// The stability statistic of a cumulative meta-analysis.
//
// The plain version that defines the bits is tests/stability/zstat_reference.h.
#pragma once

#include <cstdint>

#include "engine_core/checked_array.h"

namespace permut {

// With L = trunc(NRATIOS):
//   R(j) = P(j+1) / P(j), C(j) = S(j) as a real,
//   Z(j) = sum over k = j..L of (R(k) - 1)^2 * sqrt(C(k) / W), summed downward.
// W is read after C is written, so the observed use passes C(L) itself.
// L < 1 stops with condition 161; an undefined or negative C(k)/W stops in SQRT.
// Every array is named, as the program calls it (three real arrays it writes
// are too easy to swap by position). W stays a reference.
//   ZSTAT({.P = d.POOLED, .S = d.CUMSUBJ, .W = W, .R = d.CHANGEOR, .C = d.CUMW, .Z = d.ZOBS, .NRATIOS = d.NRATIOS});
struct ZstatCall {
  const RealArray& P;
  const IntArray& S;
  const float& W;
  RealArray& R;
  RealArray& C;
  RealArray& Z;
  const float& NRATIOS;
};
void ZSTAT(const ZstatCall& call);

}  // namespace permut
