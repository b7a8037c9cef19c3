// The program driver: dialogue, input files, and the fixed order of phases.
#pragma once

#include <cstdint>

#include "core/checked_array.h"

namespace permut {

// Every array and count of the program, owned by the driver for the whole run.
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
  Array<std::int64_t> NEXCEED;
  // Permuted counterparts.
  RealArray POR, PVAR;
  IntArray PNSUBJ, PSTUDYIDX;
  RealArray PPOOLED, PPOOLEDSE;
  IntArray PCUMSUBJ;
  RealArray PCHANGEOR, PCUMW, ZPERM;
};

// Numeric settings, interrupt handlers and the start-up draw.
void start_up();

// Runs the whole program on the static ProgramData; returns after a normal run.
void PERMUT();

// The four input files into OR, VAR, NSUBJ, YEARSTEP, then STUDYIDX.
void read_input_files(ProgramData& d);

class ListWriter;
// Everything after the files, in order: META on the observed order, the pooled
// table, ZSTAT, the stability table, the permutation runs and the report.
void analyse(ListWriter& out, ProgramData& d);

}  // namespace permut
