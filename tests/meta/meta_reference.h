// The plain META: the passes of the algorithm one after the other, each step
// pooled on its own, every value stored to float as it is formed. It defines
// the bits that the fast META in src/meta must reproduce.
#pragma once

#include <cstdint>

#include "engine_core/checked_array.h"

namespace permut::reference {

// The work arrays, as a program keeps them: zero at start, then kept from
// call to call (a fresh set stands for a fresh process).
struct MetaWork {
  RealArray WFIX, LOGOR, WRAND;
  RealArray SUMWY, SUMW, SUMW2, FEMEAN, FESE, QSTAT, TAU2, SUMWRY, SUMWR;
};

void META(const RealArray& OR, const RealArray& VAR, const RealArray& YEARSTEP, const IntArray& NSUBJ,
          RealArray& POOLED, RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t& NSTUDIES,
          const std::int32_t& NSTEPS, MetaWork& work);

}  // namespace permut::reference
