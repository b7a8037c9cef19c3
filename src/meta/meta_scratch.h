// META's working storage: internal to meta.cc (and its tests), not part of
// what a caller of META sees.
#pragma once

#include <cstdint>

#include "engine_core/checked_array.h"

namespace permut {

// How steps are pooled side by side: WIDTH doubles to a vector, VECS vectors
// interleaved, so LANES steps to a group.
namespace meta_lanes {
inline constexpr int WIDTH = 4;
inline constexpr int VECS = 3;
inline constexpr int LANES = WIDTH * VECS;
using vector = double __attribute__((vector_size(WIDTH * sizeof(double))));
}  // namespace meta_lanes

// Working storage of the passes, 0-based by study (index 0 unused) or step.
struct MetaScratch {
  // WFIX(i) and LOGOR(i) as doubles, and 1/WFIX(i), which pass 9 needs for
  // every step.
  double weight[MAXDIM + 1], log_or[MAXDIM + 1], inverse_weight[MAXDIM + 1];
  // Running sums over studies 1..i, each stored to float after every term
  // exactly as the sum of one step is: sum w*y, sum w and sum w^2 of pass 3,
  // sum wr*y and sum wr of pass 9 with a between-study variance of +0, and
  // the subjects of pass 17.
  float prefix_wy[MAXDIM + 1], prefix_w[MAXDIM + 1], prefix_w2[MAXDIM + 1];
  float prefix_wry[MAXDIM + 1], prefix_wr[MAXDIM + 1];
  std::int32_t prefix_subjects[MAXDIM + 1];
  // K(j) = trunc(YEARSTEP(j)), the studies pooled at step j.
  std::int32_t studies_in_step[MAXDIM + 1];
  // meta_in_study_order: the position of study i in the run's order, as a
  // double for the lanes' comparisons with K(j).
  double position[MAXDIM + 1];
  // The studies a group of lanes reads (those at positions up to the
  // group's largest K), in their index order.
  std::int32_t members[MAXDIM];
  // For a group of steps pooled side by side, per study i and vector of
  // lanes: each lane's running sum after study i (Q in pass 6, sum wr*y in
  // pass 9) and the running sum of the weights (pass 9). A lane reads its
  // own at its K.
  meta_lanes::vector lane_sum[MAXDIM + 1][meta_lanes::VECS];
  meta_lanes::vector lane_weight_sum[MAXDIM + 1][meta_lanes::VECS];
};

}  // namespace permut
