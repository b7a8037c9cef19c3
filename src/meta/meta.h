// Cumulative DerSimonian-Laird random-effects meta-analysis of odds ratios.
#pragma once

#include <cstdint>

#include "textio/checked_array.h"

namespace permut {

// For every step j = 1..NSTEPS, pools studies 1..K(j), K(j) = trunc(YEARSTEP(j)):
//   POOLED(j)   = exp(sum WRAND*LOGOR / sum WRAND)
//   POOLEDSE(j) = exp(sqrt(1 / sum WRAND))
//   CUMSUBJ(j)  = sum NSUBJ (wrapping 32-bit sum)
// Reads OR, VAR at 1..NSTUDIES; writes the three outputs at 1..NSTEPS only.
// Stops the run through LOG, SQRT, EXP or the index check on degenerate data.
void META(const RealArray& OR, const RealArray& VAR, const RealArray& YEARSTEP, const IntArray& NSUBJ,
          RealArray& POOLED, RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t& NSTUDIES,
          const std::int32_t& NSTEPS);

}  // namespace permut
