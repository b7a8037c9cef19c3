// The smallest attainable adjusted p-value against a plain count over the
// whole matrix.
#include "stability/attainable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace permut {
namespace {

using Matrix = std::vector<std::vector<float>>;  // [row][k], row 0 the observed statistic

// Per step the rows holding its largest number; the share of rows at the
// step where the fewest tie (beyond KEPT_TIES, their count).
float plain_smallest(const Matrix& z) {
  const std::size_t L = z[0].size();
  std::size_t fewest = 0;
  std::vector<std::set<std::size_t>> holders(L);
  for (std::size_t k = 0; k < L; ++k) {
    bool any = false;
    float largest = 0;
    for (const auto& row : z)
      if (!std::isnan(row[k]) && (!any || row[k] > largest)) {
        largest = row[k];
        any = true;
      }
    if (!any) continue;
    for (std::size_t b = 0; b < z.size(); ++b)
      if (z[b][k] == largest) holders[k].insert(b);
    if (fewest == 0 || holders[k].size() < fewest) fewest = holders[k].size();
  }
  if (fewest == 0) return 1.0f;
  std::set<std::size_t> rows;
  for (const auto& h : holders)
    if (h.size() == fewest) rows.insert(h.begin(), h.end());
  const std::size_t count = fewest <= AttainableLevel::KEPT_TIES ? rows.size() : fewest;
  return static_cast<float>(static_cast<double>(count) / static_cast<double>(z.size()));
}

float smallest(const Matrix& z) {
  const auto L = static_cast<std::int32_t>(z[0].size());
  RealArray row;
  const auto fill = [&](const std::vector<float>& values) {
    for (std::int32_t k = 1; k <= L; ++k) row(k) = values[static_cast<std::size_t>(k - 1)];
  };
  fill(z[0]);
  AttainableLevel level(row, L);
  for (std::size_t b = 1; b < z.size(); ++b) {
    fill(z[b]);
    level.add_run(row);
  }
  return level.smallest();
}

TEST(AttainableLevel, IsThePlainShareOfRowsHoldingTheLargestValue) {
  // Seeded matrices of few distinct values (many ties, beyond KEPT_TIES in
  // some), NaN, infinities and both zeros.
  std::mt19937 gen(31);
  constexpr float values[] = {0.5f, 1.0f, 1.5f, 0.0f, -0.0f, -HUGE_VALF, HUGE_VALF, NAN};
  for (int c = 0; c < 300; ++c) {
    const auto rows = static_cast<std::size_t>(1 + gen() % 200);
    const auto L = static_cast<std::size_t>(1 + gen() % 12);
    const auto kinds = 1 + gen() % 8;  // the first `kinds` values
    Matrix z(rows, std::vector<float>(L));
    for (auto& r : z)
      for (auto& v : r) v = gen() % 5 == 0 ? static_cast<float>(gen() % 1000) / 7.0f : values[gen() % kinds];
    SCOPED_TRACE(::testing::Message() << "case " << c << ": " << rows << " rows, " << L << " steps");
    EXPECT_EQ(smallest(z), plain_smallest(z));
  }
}

TEST(AttainableLevel, StepsOfNanOrMinusInfinityAlone) {
  EXPECT_EQ(smallest({{NAN, NAN}, {NAN, NAN}}), 1.0f);  // no number at any step
  // -inf is a number: both rows hold it at step 1.
  EXPECT_EQ(smallest({{-HUGE_VALF, NAN}, {-HUGE_VALF, NAN}, {-HUGE_VALF, NAN}, {-HUGE_VALF, NAN}}), 1.0f);
  EXPECT_EQ(smallest({{-HUGE_VALF}, {0.0f}, {-HUGE_VALF}, {-HUGE_VALF}}), 0.25f);
}

}  // namespace
}  // namespace permut
