// The recommended analysis's pooling and statistic: the same bits as META on
// the observed order, equal sets of studies giving equal bits in any order,
// and the same statistic for either arm; and the exact permutation
// distribution of six studies against the runs.
#include "stability/order_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "meta/meta.h"
#include "random/permute.h"
#include "stability/family_wise.h"
#include "support/data_set.h"
#include "support/run_program.h"

namespace permut {
namespace {

using testing::DATA_DIR;

std::unique_ptr<ProgramData> program_data(const std::string& folder) {
  auto d = std::make_unique<ProgramData>();
  testing::fill_program_data(testing::read_data_set(folder, 0), *d);
  return d;
}

// META and the observed recommended statistic on the observed order.
void observed(ProgramData& d, StudyTerms& terms, MetaWorkspace& work) {
  META({.OR = d.OR,
        .VAR = d.VAR,
        .YEARSTEP = d.YEARSTEP,
        .NSUBJ = d.NSUBJ,
        .POOLED = d.POOLED,
        .POOLEDSE = d.POOLEDSE,
        .CUMSUBJ = d.CUMSUBJ,
        .NSTUDIES = d.NSTUDIES,
        .NSTEPS = d.NSTEPS},
       work);
  observed_symmetric_statistic(d, terms, work);
}

// The pooled log odds ratios and ZPERM of one order at the observed boundaries.
void pool_order(ProgramData& d, const StudyTerms& terms, MetaWorkspace& work, const IntArray& order) {
  meta_in_study_order({.terms = terms,
                       .ORDER = order,
                       .YEARSTEP = d.YEARSTEP,
                       .NSUBJ = d.NSUBJ,
                       .LOGPOOLED = d.PLOGPOOLED,
                       .CUMSUBJ = d.PCUMSUBJ,
                       .NSTUDIES = d.NSTUDIES,
                       .NSTEPS = d.NSTEPS},
                      work);
  symmetric_statistic(d.PLOGPOOLED, d.PCUMSUBJ, d.CUMW(ratio_steps(d)), d.PCUMW, d.ZPERM, d.NRATIOS);
}

const char* const FOLDERS[] = {"lau1992", "uneven", "capacity", "drift", "late_jump"};

TEST(StudyOrderPooling, TheObservedOrderGivesMetasBitsInBothLanes) {
  for (const char* folder : FOLDERS) {
    for (const MetaLanes lanes : {MetaLanes::Fastest, MetaLanes::Baseline}) {
      SCOPED_TRACE(folder);
      const auto d = program_data(DATA_DIR + "/" + folder);
      MetaWorkspace meta, ordered;
      ordered.lanes = lanes;
      StudyTerms terms;
      META({.OR = d->OR,
            .VAR = d->VAR,
            .YEARSTEP = d->YEARSTEP,
            .NSUBJ = d->NSUBJ,
            .POOLED = d->POOLED,
            .POOLEDSE = d->POOLEDSE,
            .CUMSUBJ = d->CUMSUBJ,
            .NSTUDIES = d->NSTUDIES,
            .NSTEPS = d->NSTEPS},
           meta);
      observed_symmetric_statistic(*d, terms, ordered);
      for (std::int32_t j = 1; j <= d->NSTEPS; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(std::exp(static_cast<double>(d->LOGPOOLED(j))))),
                  std::bit_cast<std::uint32_t>(d->POOLED(j)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(ordered.QSTAT(j)), std::bit_cast<std::uint32_t>(meta.QSTAT(j)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(ordered.TAU2(j)), std::bit_cast<std::uint32_t>(meta.TAU2(j)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(ordered.SUMWR(j)), std::bit_cast<std::uint32_t>(meta.SUMWR(j)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(ordered.SUMWRY(j)), std::bit_cast<std::uint32_t>(meta.SUMWRY(j)));
      }
    }
  }
}

// Orders that only rearrange the studies each step adds among themselves
// pool the same set at every step: every ZPERM(j) is exactly ZOBS(j). Orders
// that rearrange only the studies after step j keep steps 1..j and their
// statistic's terms, but change the later sums.
TEST(StudyOrderPooling, EqualSetsAtEveryStepGiveExactlyTheObservedStatistic) {
  for (const char* folder : FOLDERS) {
    SCOPED_TRACE(folder);
    const auto d = program_data(DATA_DIR + "/" + folder);
    MetaWorkspace work;
    StudyTerms terms;
    observed(*d, terms, work);
    const std::int32_t L = ratio_steps(*d);
    std::vector<std::int32_t> order(static_cast<std::size_t>(d->NSTUDIES));
    std::iota(order.begin(), order.end(), 1);
    std::uint32_t state = 12345;
    const auto next = [&state](std::uint32_t n) {
      state = state * 1664525u + 1013904223u;
      return (state >> 8) % n;
    };
    for (int trial = 0; trial < 20; ++trial) {
      // Shuffle within each step's block of added positions.
      std::int32_t before = 0;
      for (std::int32_t j = 1; j <= d->NSTEPS; ++j) {
        const std::int32_t k = std::min(to_int32(static_cast<double>(d->YEARSTEP(j))), d->NSTUDIES);
        for (std::int32_t i = k; i > before + 1; --i)
          std::swap(order[static_cast<std::size_t>(i - 1)],
                    order[static_cast<std::size_t>(
                        before + static_cast<std::int32_t>(next(static_cast<std::uint32_t>(i - before))))]);
        before = std::max(before, k);
      }
      IntArray o;
      for (std::int32_t i = 1; i <= d->NSTUDIES; ++i) o(i) = order[static_cast<std::size_t>(i - 1)];
      pool_order(*d, terms, work, o);
      for (std::int32_t j = 1; j <= L; ++j)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(d->ZPERM(j)), std::bit_cast<std::uint32_t>(d->ZOBS(j)))
            << "trial " << trial << " step " << j;
    }
  }
}

// Every log odds ratio negated: the pooled log odds ratios negate exactly
// and the statistic keeps its bits. Odds ratios that are powers of two have
// exact reciprocals whose logarithms negate exactly.
TEST(SymmetricStatistic, TheOtherArmGivesTheSameBits) {
  const std::vector<int> exponents = {3, -1, 2, 0, 1, -2, 4, 1, -3};
  const std::vector<float> variances = {0.3f, 0.1f, 0.5f, 0.05f, 0.2f, 0.07f, 0.9f, 0.15f, 0.4f};
  float Z[2][MAXDIM] = {};
  for (int arm = 0; arm < 2; ++arm) {
    ProgramData d;
    d.NSTUDIES = 9;
    d.NSTEPS = 5;
    d.NRATIOS = 4.0f;
    for (std::int32_t i = 1; i <= 9; ++i) {
      d.OR(i) = std::ldexp(
          1.0f, arm == 0 ? exponents[static_cast<std::size_t>(i - 1)] : -exponents[static_cast<std::size_t>(i - 1)]);
      d.VAR(i) = variances[static_cast<std::size_t>(i - 1)];
      d.NSUBJ(i) = 100 * i;
      d.STUDYIDX(i) = i;
    }
    const float steps[] = {2, 3, 5, 7, 9};
    for (std::int32_t j = 1; j <= 5; ++j) d.YEARSTEP(j) = steps[j - 1];
    MetaWorkspace work;
    StudyTerms terms;
    observed(d, terms, work);
    for (std::int32_t j = 1; j <= 4; ++j) Z[arm][j - 1] = d.ZOBS(j);
    if (arm == 1) continue;
    // Halving and doubling the pooled odds ratio weigh the same.
    RealArray up, down, C, Zup, Zdown;
    IntArray S;
    float one = 1.0f;
    up(1) = down(1) = 0.0f;
    up(2) = std::log(2.0f);
    down(2) = -std::log(2.0f);
    S(1) = 10;
    symmetric_statistic(up, S, 10.0f, C, Zup, one);
    symmetric_statistic(down, S, 10.0f, C, Zdown, one);
    EXPECT_EQ(Zup(1), Zdown(1));
  }
  for (int j = 0; j < 4; ++j) EXPECT_EQ(std::bit_cast<std::uint32_t>(Z[0][j]), std::bit_cast<std::uint32_t>(Z[1][j]));
}

// Six studies, every one of the 720 orders: the exact permutation p-value of
// each step, #{orders with Z(j) >= ZOBS(j)} / 720 (the observed order among
// them), is what 10^5 runs estimate, within their Monte Carlo error.
TEST(OrderRuns, SixStudiesMatchTheirExactPermutationDistribution) {
  const float odds[] = {2.5f, 0.8f, 1.9f, 1.1f, 0.6f, 1.4f};
  const float variances[] = {0.2f, 0.05f, 0.4f, 0.1f, 0.3f, 0.08f};
  const std::int32_t subjects[] = {120, 600, 80, 300, 150, 450};
  const std::vector<std::vector<float>> designs = {{1, 2, 3, 4, 5, 6}, {2, 3, 6}, {1, 4, 5, 6}};
  for (const auto& boundaries : designs) {
    SCOPED_TRACE(boundaries.size());
    ProgramData d;
    d.NSTUDIES = 6;
    d.NSTEPS = static_cast<std::int32_t>(boundaries.size());
    d.NRATIOS = static_cast<float>(d.NSTEPS - 1);
    d.NRUNS = 100000;
    for (std::int32_t i = 1; i <= 6; ++i) {
      d.OR(i) = odds[i - 1];
      d.VAR(i) = variances[i - 1];
      d.NSUBJ(i) = subjects[i - 1];
      d.STUDYIDX(i) = i;
    }
    for (std::int32_t j = 1; j <= d.NSTEPS; ++j) d.YEARSTEP(j) = boundaries[static_cast<std::size_t>(j - 1)];
    MetaWorkspace work;
    StudyTerms terms;
    observed(d, terms, work);
    const std::int32_t L = ratio_steps(d);

    std::vector<std::int64_t> reaching(static_cast<std::size_t>(L), 0);
    std::vector<std::int32_t> order = {1, 2, 3, 4, 5, 6};
    int orders = 0;
    do {
      IntArray o;
      for (std::int32_t i = 1; i <= 6; ++i) o(i) = order[static_cast<std::size_t>(i - 1)];
      pool_order(d, terms, work, o);
      for (std::int32_t j = 1; j <= L; ++j)
        if (d.ZPERM(j) >= d.ZOBS(j)) ++reaching[static_cast<std::size_t>(j - 1)];
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    ASSERT_EQ(orders, 720);

    ClockDraw stream;
    seed_runs(stream, 43202);
    ASSERT_TRUE(order_runs(d, terms, stream, work, {.runs = d.NRUNS, .count_exceedances = true}));
    order_p_values(d);
    for (std::int32_t j = 1; j <= L; ++j) {
      SCOPED_TRACE(j);
      const double exact = static_cast<double>(reaching[static_cast<std::size_t>(j - 1)]) / 720.0;
      const double se = std::sqrt(exact * (1.0 - exact) / d.NRUNS);
      EXPECT_NEAR(static_cast<double>(d.EXCEED(j)), exact, 4.5 * se + 2.0 / d.NRUNS);
      EXPECT_GE(reaching[static_cast<std::size_t>(j - 1)], 1);  // the observed order reaches itself
    }
  }
}

// The recommended analysis's adjustment counts ties on the exact floats: a
// run one float below the observed statistic does not reach it, as it does
// within the classic tolerance; in both forms of FamilyWise.
TEST(ExactTies, ARunOneFloatBelowReachesOnlyWithinTheTolerance) {
  for (const bool two_batch : {false, true}) {
    SCOPED_TRACE(two_batch);
    float p[2] = {};
    for (const double tolerance : {TIE_TOLERANCE, 0.0}) {
      RealArray observed, run;
      observed(1) = 1.0f;
      FamilyWiseLimits limits;
      limits.tie_tolerance = tolerance;
      if (two_batch) {
        limits.stored_bytes = 0;
        limits.first_batch = 3;
      }
      FamilyWise fw(observed, 1, 9, limits);
      // The close run first (in the two-batch form: in the reference batch,
      // and a later run between it and the rest that reaches the observed
      // row's count only when the close run counted as reaching 1).
      for (int r = 0; r < 9; ++r) {
        run(1) = r == 0 ? std::nextafter(1.0f, 0.0f) : 0.5f;
        if (two_batch && r >= 3) run(1) = r == 3 ? 0.9f : 0.1f;
        fw.add_run(run);
      }
      ASSERT_EQ(fw.two_batch(), two_batch);
      p[tolerance == 0.0 ? 1 : 0] = fw.p_adjusted()[0];
    }
    // With the tolerance the close run ties with the observed row; without, it does not.
    EXPECT_EQ(p[0], two_batch ? 2.0f / 7.0f : 2.0f / 10.0f);
    EXPECT_EQ(p[1], two_batch ? 1.0f / 7.0f : 1.0f / 10.0f);
  }
}

// The runs that keep the first studies in place never move them.
TEST(OrderRuns, FixedPositionsStayInPlace) {
  const auto d = program_data(DATA_DIR + "/lau1992");
  MetaWorkspace work;
  StudyTerms terms;
  observed(*d, terms, work);
  ClockDraw stream;
  seed_runs(stream, 7);
  bool moved_tail = false;
  const auto check = [&](const RealArray&, const IntArray& order) {
    for (std::int32_t i = 1; i <= 5; ++i) ASSERT_EQ(order(i), i);
    for (std::int32_t i = 6; i <= d->NSTUDIES; ++i) moved_tail = moved_tail || order(i) != i;
  };
  ASSERT_TRUE(order_runs(*d, terms, stream, work, {.fixed = 5, .runs = 50, .first_step = 2, .observe = check}));
  EXPECT_TRUE(moved_tail);
}

}  // namespace
}  // namespace permut
