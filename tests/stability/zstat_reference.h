// The plain ZSTAT: ratios, weights and the statistic in separate passes,
// every term through SQRT. It defines the bits of the ZSTAT in src/stability.
#pragma once

#include "engine_core/checked_array.h"

namespace permut::reference {

void ZSTAT(const RealArray& P, const IntArray& S, const float& W, RealArray& R, RealArray& C, RealArray& Z,
           const float& NRATIOS);

}  // namespace permut::reference
