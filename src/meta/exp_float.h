// e^x rounded to float, for the pooled odds ratios' way back from the log
// scale: the bits of static_cast<float>(EXP(x)) for every float x, and EXP's
// stops.
//
// For -80 < x < 80 (results well inside float's normal range) the exponential
// is a polynomial in double, four values side by side: x = k ln 2 + r with
// |r| <= ln 2 / 2, e^r by its Taylor series to r^11 (relative error below
// 2e-14), scaled by 2^k. A double within 2^-40 of e^x, relative, rounds to the
// float that e^x itself rounds to unless a float midpoint lies within 2^-40 of
// it; so when both ends of that interval round to the same float, that float
// is the library's too (its double is far closer to e^x than 2^-40). Near a
// midpoint (about one value in 30,000), and outside (-80, 80), the library is
// called, through EXP with its stops.
#pragma once

#include <cstdint>

namespace permut {

// out[i] = static_cast<float>(EXP(x[i])), i = 0..n-1, in increasing i: a stop
// of EXP comes at the first x[i] that stops it, with out[0..i) written and
// nothing after. `out` may be `x`.
void exp_to_float(const float* x, float* out, std::int32_t n);

// One value, the same bits.
float exp_to_float(float x);

}  // namespace permut
