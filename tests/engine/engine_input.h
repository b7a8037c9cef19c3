// The engine's input from a data set of the tests' support: the studies and
// steps as the console program reads them from its four files.
#pragma once

#include <cstdint>

#include "engine/analysis.h"
#include "support/data_set.h"

namespace permut::testing {

inline engine::Input engine_input(const DataSet& s, std::int32_t runs, std::int32_t seed) {
  engine::Input in;
  for (int i = 0; i < s.NSTUDIES; ++i) {
    in.odds_ratio.push_back(s.OR[i]);
    in.variance.push_back(s.VAR[i]);
    in.subjects.push_back(s.NSUBJ[i]);
  }
  for (int j = 0; j < s.NSTEPS; ++j) in.year_step.push_back(s.YEARSTEP[j]);
  in.runs = runs;
  in.seed = seed;
  return in;
}

}  // namespace permut::testing
