// First: no contraction into fused multiply-adds in all that follows.
#include "core/numeric.h"

#include "stability/family_wise.h"

#include <algorithm>
#include <cmath>

#include "core/significance.h"

namespace permut {
namespace {

// The smallest value that counts as reaching z. An infinite z is its own
// threshold (inf - 1e-6 inf is NaN); for a negative z the tolerance still
// lies below it.
double threshold(float z) {
  const double v = static_cast<double>(z);
  return std::isfinite(v) ? v - TIE_TOLERANCE * std::fabs(v) : v;
}

// How many of the sorted, NaN-free values reach z.
std::int64_t count_reaching(const std::vector<float>& sorted, float z) {
  const double t = threshold(z);
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), t,
                                      [](float x, double limit) { return static_cast<double>(x) < limit; });
  return static_cast<std::int64_t>(sorted.end() - first);
}

std::vector<float> sorted_without_nan(const std::vector<float>& values) {
  std::vector<float> s;
  s.reserve(values.size());
  for (float v : values)
    if (!std::isnan(v)) s.push_back(v);
  std::sort(s.begin(), s.end());
  return s;
}

float share(std::int64_t count, std::int64_t total) {
  return static_cast<float>(static_cast<double>(count) / static_cast<double>(total));
}

// The stored form over row 0 (observed) and the runs' columns (row b at index b - 1).
std::vector<float> stored_form(const std::vector<float>& observed, const std::vector<std::vector<float>>& runs) {
  const std::size_t L = observed.size();
  const std::size_t n = runs.empty() ? 1 : runs[0].size() + 1;
  const auto rows = static_cast<std::int64_t>(n);
  // m[b] as a count of rows; a NaN statistic's count is all rows (p-value 1).
  std::vector<std::int64_t> smallest(n, rows);
  std::vector<std::int64_t> observed_count(L);
  std::vector<float> column(n);
  for (std::size_t k = 0; k < L; ++k) {
    column[0] = observed[k];
    std::copy(runs[k].begin(), runs[k].end(), column.begin() + 1);
    const std::vector<float> sorted = sorted_without_nan(column);
    for (std::size_t b = 0; b < n; ++b) {
      const std::int64_t c = std::isnan(column[b]) ? rows : count_reaching(sorted, column[b]);
      smallest[b] = std::min(smallest[b], c);
      if (b == 0) observed_count[k] = c;
    }
  }
  std::sort(smallest.begin(), smallest.end());
  std::vector<float> p(L);
  for (std::size_t k = 0; k < L; ++k) {
    const auto at_most = std::upper_bound(smallest.begin(), smallest.end(), observed_count[k]) - smallest.begin();
    p[k] = share(at_most, rows);
  }
  return p;
}

}  // namespace

FamilyWise::FamilyWise(const RealArray& ZOBS, std::int32_t L, std::int64_t runs, FamilyWiseLimits limits)
    : L_(L >= 1 && L <= MAXDIM ? L : 0), first_batch_(std::max<std::int64_t>(limits.first_batch, 1)) {
  // Per row: L stored floats, and while p_adjusted() counts, one column with
  // its sorted copy and the row's smallest count.
  constexpr double COUNTING_BYTES = 2 * sizeof(float) + sizeof(std::int64_t);
  const double stored_bytes = (static_cast<double>(std::max<std::int64_t>(runs, 0)) + 1.0) *
                              (L_ * static_cast<double>(sizeof(float)) + COUNTING_BYTES);
  two_batch_ = stored_bytes > static_cast<double>(limits.stored_bytes) && runs > first_batch_;
  observed_.resize(static_cast<std::size_t>(L_));
  for (std::int32_t k = 1; k <= L_; ++k) observed_[static_cast<std::size_t>(k - 1)] = ZOBS(k);
  column_.resize(static_cast<std::size_t>(L_));
  const std::int64_t kept = two_batch_ ? first_batch_ : std::max<std::int64_t>(runs, 0);
  for (auto& c : column_) c.reserve(static_cast<std::size_t>(kept));
}

void FamilyWise::add_run(const RealArray& ZPERM) {
  ++runs_added_;
  if (!streaming_) {
    for (std::int32_t k = 1; k <= L_; ++k) column_[static_cast<std::size_t>(k - 1)].push_back(ZPERM(k));
    if (two_batch_ && runs_added_ == first_batch_) start_streaming();
    return;
  }
  std::int64_t smallest = first_batch_ + 1;
  for (std::int32_t k = 1; k <= L_; ++k) smallest = std::min(smallest, reference_count(k, ZPERM(k)));
  for (std::size_t k = 0; k < counter_.size(); ++k)
    if (smallest <= observed_count_[k]) ++counter_[k];
}

void FamilyWise::start_streaming() {
  // Later runs are compared per step, so each column is sorted once; the
  // aligned batch stays for the stored form when no later run comes.
  reference_.clear();
  for (const auto& c : column_) reference_.push_back(sorted_without_nan(c));
  streaming_ = true;
  observed_count_.resize(static_cast<std::size_t>(L_));
  counter_.assign(static_cast<std::size_t>(L_), 0);
  for (std::int32_t k = 1; k <= L_; ++k)
    observed_count_[static_cast<std::size_t>(k - 1)] = reference_count(k, observed_[static_cast<std::size_t>(k - 1)]);
}

std::int64_t FamilyWise::reference_count(std::int32_t k, float z) const {
  if (std::isnan(z)) return first_batch_ + 1;
  return 1 + count_reaching(reference_[static_cast<std::size_t>(k - 1)], z);
}

std::vector<float> FamilyWise::p_adjusted() const {
  if (runs_added_ == 0 || L_ == 0) return {};
  // Fewer runs than announced may end before any was streamed: the stored
  // form over the first batch is then the answer.
  if (!streaming_ || runs_added_ == first_batch_) return stored_form(observed_, column_);
  const std::int64_t rows = runs_added_ - first_batch_ + 1;
  std::vector<float> p(static_cast<std::size_t>(L_));
  for (std::size_t k = 0; k < p.size(); ++k) p[k] = share(1 + counter_[k], rows);
  return p;
}

std::int32_t family_wise_stable_step(const std::vector<float>& p_adjusted) {
  std::int32_t j = 1;
  for (std::size_t k = 0; k < p_adjusted.size(); ++k)
    if (p_adjusted[k] < SIGNIFICANCE_LEVEL) j = static_cast<std::int32_t>(k) + 2;
  return j;
}

}  // namespace permut
