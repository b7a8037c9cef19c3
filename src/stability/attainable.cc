// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "stability/attainable.h"

#include <algorithm>
#include <cmath>

namespace permut {

AttainableLevel::AttainableLevel(const RealArray& ZOBS, std::int32_t L)
    : L_(L >= 1 && L <= MAXDIM ? L : 0),
      largest_(static_cast<std::size_t>(L_), -HUGE_VALF),
      ties_(static_cast<std::size_t>(L_), 0),
      which_(static_cast<std::size_t>(L_)) {
  add_row(ZOBS);
}

void AttainableLevel::add_run(const RealArray& ZPERM) { add_row(ZPERM); }

void AttainableLevel::add_row(const RealArray& Z) {
  const std::int64_t row = rows_++;
  // A row reaches a step's largest value seldom: one pass finds whether it
  // does at any step (NaN never does; -inf, the start, is reached by the
  // first number, so a step without one keeps no ties).
  const float* z = &Z(1);
  const float* largest = largest_.data();
  std::int32_t k = 0;
  while (k < L_ && !(z[k] >= largest[k])) ++k;
  if (k == L_) return;
  for (; k < L_; ++k) {
    const auto at = static_cast<std::size_t>(k);
    if (!(z[k] >= largest_[at])) continue;
    if (z[k] > largest_[at]) {
      largest_[at] = z[k];
      ties_[at] = 0;
      which_[at].clear();
    }
    ++ties_[at];
    if (which_[at].size() < KEPT_TIES) which_[at].push_back(row);
  }
}

float AttainableLevel::smallest() const {
  std::int64_t fewest = 0;
  for (std::size_t k = 0; k < ties_.size(); ++k)
    if (ties_[k] > 0 && (fewest == 0 || ties_[k] < fewest)) fewest = ties_[k];
  if (fewest == 0 || rows_ == 0) return 1.0f;
  std::int64_t rows_at_fewest = fewest;
  if (static_cast<std::size_t>(fewest) <= KEPT_TIES) {
    std::vector<std::int64_t> all;
    for (std::size_t k = 0; k < ties_.size(); ++k)
      if (ties_[k] == fewest) all.insert(all.end(), which_[k].begin(), which_[k].end());
    std::sort(all.begin(), all.end());
    rows_at_fewest = std::unique(all.begin(), all.end()) - all.begin();
  }
  return static_cast<float>(static_cast<double>(rows_at_fewest) / static_cast<double>(rows_));
}

}  // namespace permut
