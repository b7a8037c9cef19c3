// Family-wise adjusted p-values against plain brute-force counts.
#include "stability/family_wise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine_core/numeric.h"

namespace permut {
namespace {

using Matrix = std::vector<std::vector<float>>;  // [b][k], row 0 the observed statistic

// Does value v reach z? The plain reading of the rule: NaN never reaches,
// anything within tolerance |z| below a finite z does; with tolerance 0,
// exactly the values v >= z.
bool reaches(float v, float z, double tolerance) {
  if (std::isnan(v)) return false;
  if (tolerance == 0.0) return v >= z;
  const double dz = static_cast<double>(z);
  const double limit = std::isfinite(dz) ? dz - tolerance * std::fabs(dz) : dz;
  return static_cast<double>(v) >= limit;
}

// Count of the rows `reference` that reach z, over all rows; NaN's count is all of them.
std::int64_t count_of(const Matrix& rows, std::size_t first, std::size_t last, std::size_t k, float z,
                      double tolerance) {
  if (std::isnan(z)) return static_cast<std::int64_t>(last - first);
  std::int64_t c = 0;
  for (std::size_t b = first; b < last; ++b) c += reaches(rows[b][k], z, tolerance) ? 1 : 0;
  return c;
}

// The stored form, with a quadratic count per step and no sorting.
std::vector<float> brute_stored(const Matrix& z, double tolerance = TIE_TOLERANCE) {
  const std::size_t n = z.size(), L = z[0].size();
  std::vector<std::int64_t> m(n, static_cast<std::int64_t>(n));
  std::vector<std::int64_t> p0(L);
  for (std::size_t b = 0; b < n; ++b)
    for (std::size_t k = 0; k < L; ++k) {
      const std::int64_t c = count_of(z, 0, n, k, z[b][k], tolerance);
      m[b] = std::min(m[b], c);
      if (b == 0) p0[k] = c;
    }
  std::vector<float> p(L);
  for (std::size_t k = 0; k < L; ++k) {
    std::int64_t c = 0;
    for (std::size_t b = 0; b < n; ++b) c += m[b] <= p0[k] ? 1 : 0;
    p[k] = static_cast<float>(static_cast<double>(c) / static_cast<double>(n));
  }
  return p;
}

// The two-batch form: rows 1..B the reference, rows B+1.. the streamed runs.
std::vector<float> brute_two_batch(const Matrix& z, std::size_t B, double tolerance = TIE_TOLERANCE) {
  const std::size_t n = z.size(), L = z[0].size();
  const auto count = [&](std::size_t k, float v) {
    return std::isnan(v) ? static_cast<std::int64_t>(B) + 1 : 1 + count_of(z, 1, B + 1, k, v, tolerance);
  };
  std::vector<float> p(L);
  for (std::size_t k = 0; k < L; ++k) {
    const std::int64_t p0 = count(k, z[0][k]);
    std::int64_t c = 1;  // the observed row itself
    for (std::size_t b = B + 1; b < n; ++b) {
      std::int64_t m = static_cast<std::int64_t>(B) + 1;
      for (std::size_t j = 0; j < L; ++j) m = std::min(m, count(j, z[b][j]));
      c += m <= p0 ? 1 : 0;
    }
    p[k] = static_cast<float>(static_cast<double>(c) / static_cast<double>(n - B));
  }
  return p;
}

// `threads`: the threads the stored form's steps are counted on.
std::vector<float> run(const Matrix& z, FamilyWiseLimits limits = {}, std::int64_t announced = -1,
                       std::int32_t threads = 1) {
  const auto L = static_cast<std::int32_t>(z[0].size());
  RealArray row;
  for (std::int32_t k = 1; k <= L; ++k) row(k) = z[0][static_cast<std::size_t>(k - 1)];
  FamilyWise fw(row, L, announced >= 0 ? announced : static_cast<std::int64_t>(z.size()) - 1, limits);
  for (std::size_t b = 1; b < z.size(); ++b) {
    for (std::int32_t k = 1; k <= L; ++k) row(k) = z[b][static_cast<std::size_t>(k - 1)];
    fw.add_run(row);
  }
  return fw.p_adjusted(threads);
}

// A seeded matrix. Kinds of values: spread reals; few distinct values with
// copies off by one or two units in the last place (ties the tolerance
// joins); negatives and zeros; NaN now and then.
// mixed: all of these at once, with infinities, both zeros, copies up to a
// dozen units in the last place apart (across the tolerance's edge) and
// magnitudes whose bits differ in every byte.
enum class Kind { spread, ties, signs, nans, mixed };

Matrix make(std::uint32_t seed, std::size_t rows, std::size_t L, Kind kind) {
  std::mt19937 gen(seed);  // raw outputs only: the same numbers on every platform
  const auto unit = [&] { return static_cast<double>(gen()) / 4294967296.0; };
  Matrix z(rows, std::vector<float>(L));
  for (auto& r : z)
    for (auto& v : r) {
      switch (kind) {
        case Kind::spread:
          v = static_cast<float>(unit() * 3.0);
          break;
        case Kind::ties: {
          v = static_cast<float>(1 + gen() % 4) * 0.37f;
          const auto ulps = gen() % 3;
          for (decltype(gen()) i = 0; i < ulps; ++i) v = std::nextafter(v, 0.0f);
          break;
        }
        case Kind::signs:
          v = static_cast<float>(static_cast<int>(gen() % 5) - 2) * 0.5f;
          break;
        case Kind::nans:
          v = gen() % 7 == 0 ? std::nanf("") : static_cast<float>(unit());
          break;
        case Kind::mixed: {
          constexpr float specials[] = {0.0f, -0.0f, HUGE_VALF, -HUGE_VALF, 1e-30f, -1e-30f, 1e30f};
          const auto pick = gen() % 16;
          if (pick == 0) {
            v = std::nanf("");
          } else if (pick <= 2) {
            v = specials[gen() % 7];
          } else if (pick <= 8) {
            v = static_cast<float>(1 + gen() % 3) * (gen() % 2 == 0 ? 0.37f : -0.37f);
            const auto ulps = gen() % 13;
            for (decltype(gen()) i = 0; i < ulps; ++i) v = std::nextafter(v, 0.0f);
          } else {
            v = static_cast<float>((unit() - 0.3) * std::pow(10.0, static_cast<double>(gen() % 9) - 4.0));
          }
          break;
        }
      }
    }
  return z;
}

TEST(FamilyWise, StoredFormIsTheBruteForceCount) {
  struct Case {
    std::uint32_t seed;
    std::size_t rows, L;
    Kind kind;
  };
  const Case cases[] = {
      {1, 2, 1, Kind::spread}, {2, 20, 1, Kind::spread}, {3, 50, 7, Kind::spread}, {4, 101, 99, Kind::spread},
      {5, 40, 5, Kind::ties},  {6, 200, 3, Kind::ties},  {7, 60, 4, Kind::signs},  {8, 30, 1, Kind::signs},
      {9, 80, 6, Kind::nans},  {10, 15, 2, Kind::nans},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const Matrix z = make(c.seed, c.rows, c.L, c.kind);
    EXPECT_EQ(run(z), brute_stored(z));
    EXPECT_EQ(run(z, {}, -1, 4), brute_stored(z));
  }
}

TEST(FamilyWise, TiesWithinTheToleranceCountAsReaching) {
  // Three runs equal to the observed value but for the last bits, at both
  // signs: each counts, so the observed p-value is 4/4 and so is the adjusted
  // one. At zero the tolerance is zero: -0 reaches 0, the smallest negative does not.
  for (float z0 : {2.5f, -2.5f}) {
    SCOPED_TRACE(z0);
    const float below = std::nextafter(z0, -10.0f);
    const Matrix z = {{z0}, {below}, {below}, {std::nextafter(below, -10.0f)}};
    EXPECT_EQ(run(z), std::vector<float>{1.0f});
  }
  EXPECT_EQ(run({{0.0f}, {0.0f}, {-0.0f}, {0.0f}}), std::vector<float>{1.0f});
  EXPECT_EQ(run({{0.0f}, {-1e-30f}, {-1e-30f}, {-1e-30f}}), std::vector<float>{0.25f});
  // 1e-5 below is a real difference, not a tie.
  const Matrix apart = {{1.0f}, {0.99999f}, {0.99999f}, {0.99999f}};
  EXPECT_EQ(run(apart), std::vector<float>{0.25f});
  // Without a tolerance only values at or above count: the last bits apart
  // are apart, -0 still reaches 0.
  const Matrix near = {{2.5f}, {2.5f}, {std::nextafter(2.5f, 0.0f)}, {3.0f}};
  EXPECT_EQ(run(near, {.tie_tolerance = 0.0}), std::vector<float>{0.75f});
  EXPECT_EQ(run({{0.0f}, {-0.0f}, {-1e-30f}, {0.0f}}, {.tie_tolerance = 0.0}), std::vector<float>{0.75f});
}

TEST(FamilyWise, NanNeverReachesAndIsNoEvidence) {
  // The runs' NaN at step 1 does not count against the observed value there;
  // a NaN observed statistic has p-value 1 and adjusted p-value 1.
  const float nan = std::nanf("");
  const Matrix z = {{1.0f, nan}, {nan, 0.5f}, {nan, 0.5f}, {nan, 0.5f}};
  const std::vector<float> p = run(z);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], 0.25f);
  EXPECT_EQ(p[1], 1.0f);
}

TEST(FamilyWise, OneStepIsThePlainPermutationPValue) {
  // With L = 1 the smallest p-value is the p-value: (1 + e) / (R + 1).
  const Matrix z = make(11, 40, 1, Kind::spread);
  std::int64_t e = 0;
  for (std::size_t b = 1; b < z.size(); ++b) e += z[b][0] >= z[0][0] ? 1 : 0;
  EXPECT_EQ(run(z), std::vector<float>{static_cast<float>(static_cast<double>(1 + e) / 40.0)});
}

TEST(FamilyWise, WithoutRunsThereAreNoPValues) {
  RealArray zobs;
  zobs(1) = 1.0f;
  EXPECT_TRUE(FamilyWise(zobs, 1, 0).p_adjusted().empty());
  EXPECT_TRUE(FamilyWise(zobs, 0, 10).p_adjusted().empty());
}

TEST(FamilyWise, TheDefaultBoundChoosesTheForm) {
  // 1000 runs at 99 steps are 0.4 MB: stored. 10^6 runs at 99 steps, or 2 x 10^7
  // at one step (counting included), are beyond the bound.
  const RealArray zobs;
  EXPECT_FALSE(FamilyWise(zobs, 99, 1000).two_batch());
  EXPECT_TRUE(FamilyWise(zobs, 99, 1000000).two_batch());
  EXPECT_TRUE(FamilyWise(zobs, 1, 20000000).two_batch());
}

TEST(FamilyWise, TwoBatchFormIsItsBruteForceCount) {
  const FamilyWiseLimits small{.stored_bytes = 1000, .first_batch = 30};
  for (Kind kind : {Kind::spread, Kind::ties, Kind::nans}) {
    const Matrix z = make(20 + static_cast<std::uint32_t>(kind), 200, 5, kind);
    FamilyWise probe(RealArray{}, 5, 199, small);
    EXPECT_TRUE(probe.two_batch());
    EXPECT_EQ(run(z, small), brute_two_batch(z, 30));
  }
}

TEST(FamilyWise, TwoBatchFormAgreesWithTheStoredFormWithinMonteCarloError) {
  // 4000 runs at 8 steps, a first batch of 1000: the two forms estimate the
  // same adjusted p-values from different rows. The stored form's standard
  // error is at most 0.5 / sqrt(4000) = 0.008, the two-batch form's at most
  // 0.5 / sqrt(3000) = 0.009 for the count and about as much again from the
  // first batch's grid; 0.04 is over two and a half times their combined error.
  Matrix z = make(31, 4001, 8, Kind::spread);
  // An observed row from far out at the late steps and ordinary early on.
  for (std::size_t k = 0; k < 8; ++k)
    z[0][k] = static_cast<float>(3.0 * (1.0 - std::pow(0.4, static_cast<double>(k + 1))));
  const std::vector<float> stored = run(z);
  const std::vector<float> batched = run(z, {.stored_bytes = 1000, .first_batch = 1000});
  ASSERT_EQ(stored.size(), batched.size());
  for (std::size_t k = 0; k < stored.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(stored[k], batched[k], 0.04);
  }
  EXPECT_GT(stored[0], 0.5f);  // the case spreads over the range
  EXPECT_LT(stored[7], 0.05f);
}

TEST(FamilyWise, BothFormsAreThePlainCountOnManyRandomCases) {
  // Seeded sizes, kinds and first batches; the default tolerance, none and a
  // wide one.
  std::mt19937 gen(2024);
  for (int c = 0; c < 240; ++c) {
    const auto rows = static_cast<std::size_t>(2 + gen() % 160);
    const auto L = static_cast<std::size_t>(c % 23 == 0 ? 99 : 1 + gen() % 9);
    const auto kind = static_cast<Kind>(gen() % 5);
    // 1.5: thresholds that fall as positive values grow.
    const double tolerance = c % 3 == 0 ? 0.0 : c % 7 == 1 ? 1.5 : TIE_TOLERANCE;
    SCOPED_TRACE(::testing::Message() << "case " << c << ": " << rows << " rows, " << L << " steps, kind "
                                      << static_cast<int>(kind) << ", tolerance " << tolerance);
    const Matrix z = make(static_cast<std::uint32_t>(1000 + c), rows, L, kind);
    // Now and then fewer runs announced than come: the stored columns grow.
    const auto announced = c % 4 == 1 ? static_cast<std::int64_t>(rows / 3) : -1;
    EXPECT_EQ(run(z, {.tie_tolerance = tolerance}, announced), brute_stored(z, tolerance));
    // The steps shared among threads, each with its own smallest counts.
    EXPECT_EQ(run(z, {.tie_tolerance = tolerance}, announced, 2 + c % 5), brute_stored(z, tolerance));
    if (rows >= 3) {
      const auto B = static_cast<std::int64_t>(1 + gen() % (rows - 2));
      const FamilyWiseLimits two_batch{.stored_bytes = 1, .first_batch = B, .tie_tolerance = tolerance};
      EXPECT_EQ(run(z, two_batch), brute_two_batch(z, static_cast<std::size_t>(B), tolerance));
    }
  }
}

TEST(FamilyWise, ManyRunsAreThePlainCount) {
  // Beyond a few hundred rows each step's values are sorted by their bits'
  // digits rather than compared.
  for (Kind kind : {Kind::mixed, Kind::ties, Kind::spread}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Matrix z = make(77 + static_cast<std::uint32_t>(kind), 8300, 2, kind);
    EXPECT_EQ(run(z), brute_stored(z));
    // No tolerance, and one under which thresholds fall as positive values grow.
    for (const double tolerance : {0.0, 1.5})
      EXPECT_EQ(run(z, {.tie_tolerance = tolerance}), brute_stored(z, tolerance)) << tolerance;
  }
  // Values whose bits differ in one digit, in two, or not at all (one pass, two, none).
  std::mt19937 gen(5);
  for (const std::uint32_t spread : {200u, 4000u, 1u}) {
    SCOPED_TRACE(spread);
    Matrix z(3000, std::vector<float>(3));
    for (auto& row : z)
      for (auto& v : row) v = bits_of<float>(static_cast<std::uint32_t>(bits_of<std::uint32_t>(1.5f) + gen() % spread));
    EXPECT_EQ(run(z), brute_stored(z));
    EXPECT_EQ(run(z, {.tie_tolerance = 0.0}), brute_stored(z, 0.0));
  }
}

TEST(FamilyWise, TwoBatchEndingInsideTheFirstBatchIsTheStoredForm) {
  // Announced 200 runs, only 30 came: nothing was streamed.
  const Matrix z = make(40, 31, 4, Kind::spread);
  EXPECT_EQ(run(z, {.stored_bytes = 1000, .first_batch = 30}, 200), brute_stored(z));
  const Matrix fewer = make(41, 12, 4, Kind::spread);
  EXPECT_EQ(run(fewer, {.stored_bytes = 1000, .first_batch = 30}, 200), brute_stored(fewer));
}

// The same rows in another FamilyWise, as a worker that holds them all counts them.
FamilyWise filled(const Matrix& z, FamilyWiseLimits limits = {}) {
  const auto L = static_cast<std::int32_t>(z[0].size());
  RealArray row;
  for (std::int32_t k = 1; k <= L; ++k) row(k) = z[0][static_cast<std::size_t>(k - 1)];
  FamilyWise fw(row, L, static_cast<std::int64_t>(z.size()) - 1, limits);
  for (std::size_t b = 1; b < z.size(); ++b) {
    for (std::int32_t k = 1; k <= L; ++k) row(k) = z[b][static_cast<std::size_t>(k - 1)];
    fw.add_run(row);
  }
  return fw;
}

struct Counts {
  std::int32_t first, last;
  std::vector<std::uint32_t> fewest, observed_count;
  CountedSteps view() const { return {first, last, fewest, observed_count}; }
};

TEST(FamilyWise, StepsCountedApartGiveTheSameFigures) {
  // Steps cut into ranges counted by other instances over the same rows;
  // the ranges left out are counted by the one that takes the others.
  const Matrix z = make(90, 9000, 7, Kind::mixed);
  const std::vector<float> whole = brute_stored(z);
  const FamilyWise counter = filled(z);
  const std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> cuts = {
      {{1, 7}}, {{1, 2}, {3, 5}, {6, 7}}, {{6, 7}, {1, 1}}, {{4, 4}}, {}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.size());
    std::vector<Counts> counts;
    for (const auto& [first, last] : cut) {
      Counts c{first, last, {}, {}};
      ASSERT_TRUE(counter.count_steps(first, last, c.fewest, c.observed_count));
      counts.push_back(std::move(c));
    }
    std::vector<CountedSteps> views;
    for (const Counts& c : counts) views.push_back(c.view());
    EXPECT_EQ(filled(z).p_adjusted(1, views), whole);
    EXPECT_EQ(filled(z).p_adjusted(3, views), whole);
  }
}

TEST(FamilyWise, CountsThatAreNotTheRowsAreCountedAgain) {
  const Matrix z = make(91, 300, 5, Kind::ties);
  const std::vector<float> whole = brute_stored(z);
  const FamilyWise counter = filled(z);
  Counts good{2, 3, {}, {}};
  ASSERT_TRUE(counter.count_steps(2, 3, good.fewest, good.observed_count));
  Counts short_rows = good, too_large = good, overlapping = good, outside = good;
  short_rows.fewest.pop_back();
  too_large.fewest[7] = 302;  // above the 301 rows
  overlapping.first = 3;      // step 3 taken already
  overlapping.last = 4;
  outside.first = 5;
  outside.last = 6;  // beyond L = 5
  for (const Counts& bad : {short_rows, too_large, overlapping, outside}) {
    SCOPED_TRACE(bad.first);
    EXPECT_EQ(filled(z).p_adjusted(1, {good.view(), bad.view()}), whole);
  }
  // Nothing to count apart: without runs, outside 1..L, in the two-batch form once streaming.
  std::vector<std::uint32_t> fewest, observed;
  EXPECT_FALSE(counter.count_steps(0, 2, fewest, observed));
  EXPECT_FALSE(counter.count_steps(4, 6, fewest, observed));
  EXPECT_FALSE(filled(z, {.stored_bytes = 1, .first_batch = 50}).count_steps(1, 5, fewest, observed));
  EXPECT_FALSE(filled({z[0]}).count_steps(1, 5, fewest, observed));
}

TEST(FamilyWiseStableStep, OneAfterTheLastStepBelowTheLevel) {
  struct Case {
    std::vector<float> p;
    std::int32_t step;
  };
  const Case cases[] = {
      {{0.01f, 0.2f, 0.04f, 0.3f}, 4}, {{0.3f, 0.5f}, 1}, {{}, 1}, {{0.05f}, 1}, {{0.0499f}, 2}, {{0.3f, 0.0f}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(family_wise_stable_step(c.p), c.step);
}

}  // namespace
}  // namespace permut
