// Every array and count of the program: what the analysis reads and writes.
// The driver owns the one instance and fills it from the dialogue and the files.
#pragma once

#include <cstdint>

#include "core/checked_array.h"

namespace permut {

struct ProgramData {
  std::int32_t NSTUDIES = 0;
  std::int32_t NSTEPS = 0;
  std::int32_t NRUNS = 0;
  float NRATIOS = 0.0f;  // NSTEPS - 1, truncated back to an integer at every use

  // Per study.
  RealArray OR, VAR;
  IntArray NSUBJ, STUDYIDX;
  // Per step.
  RealArray YEARSTEP, POOLED, POOLEDSE;
  IntArray CUMSUBJ, STEPSIZE, PSTEPSIZE;
  // Per change ratio.
  RealArray CHANGEOR, CUMW, ZOBS, EXCEED;
  // Exact exceedance counts behind EXCEED; a float count would stop growing at 2^24.
  Array<std::int64_t> exceed_count;
  // Permuted counterparts.
  RealArray POR, PVAR;
  IntArray PNSUBJ, PSTUDYIDX;
  RealArray PPOOLED, PPOOLEDSE;
  IntArray PCUMSUBJ;
  RealArray PCHANGEOR, PCUMW, ZPERM;
};

}  // namespace permut
