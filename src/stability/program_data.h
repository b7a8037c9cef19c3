// Every array and count of the program: what the analysis reads and writes.
// The driver owns the one instance and fills it from the dialogue and the files.
#pragma once

#include <cstdint>

#include "engine_core/checked_array.h"
#include "engine_core/numeric.h"

namespace permut {

struct ProgramData {
  std::int32_t NSTUDIES = 0;
  std::int32_t NSTEPS = 0;
  std::int32_t NRUNS = 0;
  float NRATIOS = 0.0f;  // NSTEPS - 1, a real; its uses take ratio_steps()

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
  // The recommended analysis: the pooled log odds ratio of each step, of the
  // observed order and of a run (the EXP of POOLED's argument).
  RealArray LOGPOOLED, PLOGPOOLED;
};

// L = trunc(NRATIOS), the steps that have a change ratio: NRATIOS is a real
// holding NSTEPS - 1, and every use of it as a count is its truncation.
inline std::int32_t ratio_steps(const ProgramData& d) { return to_int32(static_cast<double>(d.NRATIOS)); }

}  // namespace permut
