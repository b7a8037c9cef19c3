// The smallest family-wise adjusted p-value that a set of runs can give.
//
// Under the stored form of FamilyWise the adjusted p-value of a row is the
// share of rows whose smallest per-step count is at most its own. A row's
// count at step k is smallest when it holds the step's largest statistic, so
// the smallest adjusted p-value any row (the observed one or a run) can get
// is the share of rows that hold the largest statistic at a step where the
// fewest rows tie for it. With many steps and few runs nearly every row holds
// some step's largest value, and that share stays far above 0.05 (60 steps,
// 100 runs: about 0.83): the runs then cannot show anything at 5 %.
#pragma once

#include <cstdint>
#include <vector>

#include "engine_core/checked_array.h"

namespace permut {

class AttainableLevel {
 public:
  // The observed statistic Z(1..L) is row 0.
  AttainableLevel(const RealArray& ZOBS, std::int32_t L);
  void add_run(const RealArray& ZPERM);
  // The smallest adjusted p-value over the rows, 1 when no step has a
  // number (all NaN). Rows that tie for a step's largest value are listed up
  // to KEPT_TIES; beyond that the step's tie count stands in for the share's
  // numerator, a lower bound.
  float smallest() const;

  static constexpr std::size_t KEPT_TIES = 64;

 private:
  void add_row(const RealArray& Z);
  std::int32_t L_;
  std::int64_t rows_ = 0;
  std::vector<float> largest_;                    // per step
  std::vector<std::int64_t> ties_;                // rows holding it
  std::vector<std::vector<std::int64_t>> which_;  // the first KEPT_TIES of them
};

}  // namespace permut
