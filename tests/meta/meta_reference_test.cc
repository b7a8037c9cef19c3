// The fast META against the plain one (tests/meta/meta_reference.h): for the
// observed call and the permuted-order call, with the baseline lanes and the
// AVX2 lanes, on real, seeded random and degenerate data sets, every output
// array bit for bit, and a stop with the same report at the same point (what
// the outputs hold when it happens).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "meta/meta.h"
#include "meta/meta_reference.h"
#include "support/data_set.h"
#include "support/run_program.h"
#include "support/stop_capture.h"

namespace permut::testing {
namespace {

// One call's input; ORDER(1..NSTUDIES) is the order of the permuted call.
struct Input {
  std::int32_t NSTUDIES = 0, NSTEPS = 0;
  RealArray OR, VAR, YEARSTEP;
  IntArray NSUBJ, ORDER;
};

enum class Call { Observed, Permuted };

struct Outcome {
  int condition = 0;   // 0: no stop
  std::string report;  // up to the traceback
  std::vector<std::uint32_t> bits;
  bool operator==(const Outcome&) const = default;
};

// The outputs, and after a normal end the per-step sums, Q and between-study
// variance of steps 1..NSTEPS. The permuted call does not form POOLEDSE, so it
// is left out there.
template <typename Work>
Outcome outcome_of(Call call, const RealArray& POOLED, const RealArray& POOLEDSE, const IntArray& CUMSUBJ,
                   const Work& work, std::int32_t nsteps, int condition, const std::string& report) {
  Outcome o;
  o.condition = condition;
  o.report = report_head(report);
  add_bits(o.bits, POOLED);
  add_bits(o.bits, CUMSUBJ);
  if (call == Call::Observed) add_bits(o.bits, POOLEDSE);
  if (condition == 0) {
    for (const RealArray* a :
         {&work.SUMWY, &work.SUMW, &work.SUMW2, &work.QSTAT, &work.TAU2, &work.SUMWRY, &work.SUMWR})
      for (int j = 1; j <= nsteps; ++j) o.bits.push_back(std::bit_cast<std::uint32_t>((*a)(j)));
  }
  return o;
}

// The permuted call's studies in their order, NSUBJ included; zero beyond.
void gather(const Input& in, RealArray& OR, RealArray& VAR, IntArray& NSUBJ) {
  for (int i = 1; i <= in.NSTUDIES; ++i) {
    OR(i) = in.OR(in.ORDER(i));
    VAR(i) = in.VAR(in.ORDER(i));
    NSUBJ(i) = in.NSUBJ(in.ORDER(i));
  }
}

Outcome fast(const Input& in, Call call, MetaWorkspace& work) {
  RealArray POOLED, POOLEDSE;
  IntArray CUMSUBJ;
  int condition = 0;
  std::string report;
  CaptureStops stops;
  try {
    if (call == Call::Observed) {
      META({.OR = in.OR,
            .VAR = in.VAR,
            .YEARSTEP = in.YEARSTEP,
            .NSUBJ = in.NSUBJ,
            .POOLED = POOLED,
            .POOLEDSE = POOLEDSE,
            .CUMSUBJ = CUMSUBJ,
            .NSTUDIES = in.NSTUDIES,
            .NSTEPS = in.NSTEPS},
           work);
    } else {
      StudyTerms terms;
      EXPECT_TRUE(study_terms(in.OR, in.VAR, in.NSTUDIES, terms));
      RealArray unused_or, unused_var;
      IntArray NSUBJ;
      gather(in, unused_or, unused_var, NSUBJ);
      meta_gathered({.terms = terms,
                     .ORDER = in.ORDER,
                     .YEARSTEP = in.YEARSTEP,
                     .NSUBJ = NSUBJ,
                     .POOLED = POOLED,
                     .POOLEDSE = POOLEDSE,
                     .CUMSUBJ = CUMSUBJ,
                     .NSTUDIES = in.NSTUDIES,
                     .NSTEPS = in.NSTEPS},
                    work);
    }
  } catch (const Stopped& e) {
    condition = e.report.condition;
    report = e.report.text;
  }
  return outcome_of(call, POOLED, POOLEDSE, CUMSUBJ, work, in.NSTEPS, condition, report);
}

Outcome plain(const Input& in, Call call) {
  RealArray POOLED, POOLEDSE;
  IntArray CUMSUBJ;
  auto work = std::make_unique<reference::MetaWork>();  // a fresh process
  int condition = 0;
  std::string report;
  CaptureStops stops;
  try {
    if (call == Call::Observed) {
      reference::META(in.OR, in.VAR, in.YEARSTEP, in.NSUBJ, POOLED, POOLEDSE, CUMSUBJ, in.NSTUDIES, in.NSTEPS, *work);
    } else {
      RealArray OR, VAR;
      IntArray NSUBJ;
      gather(in, OR, VAR, NSUBJ);
      reference::META(OR, VAR, in.YEARSTEP, NSUBJ, POOLED, POOLEDSE, CUMSUBJ, in.NSTUDIES, in.NSTEPS, *work);
    }
  } catch (const Stopped& e) {
    condition = e.report.condition;
    report = e.report.text;
  }
  return outcome_of(call, POOLED, POOLEDSE, CUMSUBJ, *work, in.NSTEPS, condition, report);
}

// Whether the permuted call may be made: it takes the observed terms, which
// exist only when LOG stops for no study.
bool permutable(const Input& in) {
  if (in.NSTUDIES < 1 || in.NSTUDIES > MAXDIM) return false;
  for (int i = 1; i <= in.NSTUDIES; ++i)
    if (!(in.OR(i) > 0.0f)) return false;
  return true;
}

// One workspace for every fast call of a test: no call may depend on what an
// earlier one, on other data, left in it.
MetaWorkspace& shared_workspace() {
  static auto work = std::make_unique<MetaWorkspace>();
  return *work;
}

// Both calls, both kinds of lanes. Returns the condition of the observed call.
int expect_same_as_plain(const Input& in, const std::string& what) {
  int observed_condition = -1;
  for (const bool baseline : {true, false}) {
    shared_workspace().lanes = baseline ? MetaLanes::Baseline : MetaLanes::Fastest;
    for (const Call call : {Call::Observed, Call::Permuted}) {
      if (call == Call::Permuted && !permutable(in)) continue;
      const Outcome want = plain(in, call);
      const Outcome got = fast(in, call, shared_workspace());
      EXPECT_TRUE(got == want) << what << (baseline ? ", baseline lanes" : ", AVX2 lanes")
                               << (call == Call::Observed ? ", observed" : ", permuted") << ": stop " << got.condition
                               << " against " << want.condition << "\n"
                               << got.report << " / " << want.report;
      if (call == Call::Observed) observed_condition = want.condition;
    }
  }
  shared_workspace().lanes = MetaLanes::Fastest;
  return observed_condition;
}

Input from_data_set(const DataSet& s) {
  Input in;
  in.NSTUDIES = s.NSTUDIES;
  in.NSTEPS = s.NSTEPS;
  for (int i = 1; i <= MAXDIM; ++i) {
    in.OR(i) = s.OR[i - 1];
    in.VAR(i) = s.VAR[i - 1];
    in.NSUBJ(i) = s.NSUBJ[i - 1];
    in.YEARSTEP(i) = s.YEARSTEP[i - 1];
    in.ORDER(i) = i;
  }
  return in;
}

void shuffle_order(Input& in, std::mt19937& g) {
  if (in.NSTUDIES < 1 || in.NSTUDIES > MAXDIM) return;
  std::vector<std::int32_t> order(static_cast<std::size_t>(in.NSTUDIES));
  std::iota(order.begin(), order.end(), 1);
  std::shuffle(order.begin(), order.end(), g);
  for (int i = 1; i <= in.NSTUDIES; ++i) in.ORDER(i) = order[static_cast<std::size_t>(i - 1)];
}

TEST(MetaReference, RealAndCapacitySetsInTheirOwnAndInShuffledOrders) {
  std::mt19937 g(11);
  const std::string data = source_dir() + "/tests/data";
  for (const std::string& set :
       {data + "/capacity", data + "/uneven", data + "/lau1992", source_dir() + "/examples/bcg"}) {
    Input in = from_data_set(read_data_set(set, 0));
    EXPECT_EQ(expect_same_as_plain(in, set), 0);
    for (int k = 0; k < 5; ++k) {
      shuffle_order(in, g);
      expect_same_as_plain(in, set + " shuffled");
    }
  }
}

// A random data set, clean or with one kind of trouble in it.
Input random_input(std::mt19937& g) {
  const auto uniform = [&g](double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); };
  const auto chance = [&](double p) { return uniform(0, 1) < p; };
  const auto pick = [&g](int n) { return static_cast<int>(g() % static_cast<unsigned>(n)); };
  constexpr float INF = std::numeric_limits<float>::infinity();
  const float NaN = std::nanf("");

  Input in;
  in.NSTUDIES = 1 + pick(100);
  const double spread = chance(0.3) ? 0.05 : 1.5;  // small: many steps without between-study variance
  for (int i = 1; i <= MAXDIM; ++i) {
    in.OR(i) = static_cast<float>(std::exp(uniform(-spread, spread)));
    in.VAR(i) = static_cast<float>(uniform(0.005, 1.0));
    in.NSUBJ(i) = 10 + pick(5000);
  }
  if (chance(0.2)) {  // identical studies: Q is 0 wherever they stand alone
    const int first = 1 + pick(50), length = 2 + pick(30);
    for (int i = first; i <= std::min(MAXDIM, first + length); ++i) {
      in.OR(i) = in.OR(first);
      in.VAR(i) = in.VAR(first);
    }
  }
  if (chance(0.2)) in.VAR(1 + pick(in.NSTUDIES)) = 0.2f;  // weight 5: a lone study's variance is infinite
  if (chance(0.4)) {                                      // one degenerate value
    const int i = 1 + pick(in.NSTUDIES);
    const float ors[] = {0.0f, -1.0f, NaN, INF, 1e-30f, 1e30f};
    const float vars[] = {0.0f, -0.0f, -0.05f, -1.0f, INF, -INF, NaN, 1e12f, 1e-30f, 1e30f, 3e-6f};
    const std::int32_t subjects[] = {-2000000000, 2000000000, std::numeric_limits<std::int32_t>::min(), 0};
    switch (pick(3)) {
      case 0:
        in.OR(i) = ors[pick(6)];
        break;
      case 1:
        in.VAR(i) = vars[pick(11)];
        break;
      default:
        in.NSUBJ(i) = subjects[pick(4)];
        break;
    }
  }
  // Boundaries of mostly 1..3 studies, sometimes up to 20, perhaps beyond the
  // studies, at most 100.
  const int max_size = chance(0.2) ? 20 : 3;
  float b = 0.0f;
  int j = 0;
  while (j < MAXDIM && b < static_cast<float>(MAXDIM)) {
    b += static_cast<float>(1 + pick(max_size));
    in.YEARSTEP(++j) = std::min(b, static_cast<float>(MAXDIM));
    if (b > static_cast<float>(in.NSTUDIES) && chance(0.7)) break;
  }
  in.NSTEPS = j;
  if (chance(0.25)) in.YEARSTEP(1 + pick(j)) += 0.5f;                       // fractional
  if (chance(0.1) && j > 2) in.YEARSTEP(2 + pick(j - 1)) = in.YEARSTEP(1);  // repeated or falling back
  if (chance(0.05)) {
    const float odd[] = {NaN, INF, 150.0f, -3.0f, 0.0f, 2.9f, 3e9f};
    in.YEARSTEP(1 + pick(j)) = odd[pick(7)];
  }
  shuffle_order(in, g);
  return in;
}

TEST(MetaReference, RandomAndDegenerateSetsGiveTheSameArraysAndStops) {
  std::mt19937 g(7);
  int normal = 0, stopped = 0;
  for (int k = 0; k < 400; ++k) {
    const Input in = random_input(g);
    const int condition = expect_same_as_plain(in, "data set " + std::to_string(k));
    (condition == 0 ? normal : stopped) += 1;
  }
  EXPECT_GE(normal, 150);
  EXPECT_GE(stopped, 40);
}

// A step of one study whose weight squares exactly (VAR 0.2, weight 5) has a
// denominator of exactly 0 in pass 7; with OR 0.4 its Q is a rounding residue,
// not 0, so TAU2 comes out +infinity and pass 8 sets it to 0. The random sets
// rarely put such a study alone at a step, so here it stands first in both
// calls' orders.
TEST(MetaReference, ALoneStudyWithAnInfiniteTauSquaredPoolsAlike) {
  const float ors[] = {0.4f, 0.7f, 1.3f, 0.9f, 0.5f};
  const float vars[] = {0.2f, 0.3f, 0.1f, 0.45f, 0.2f};
  const std::int32_t order[] = {1, 3, 5, 2, 4};
  Input in;
  in.NSTUDIES = 5;
  in.NSTEPS = 3;
  for (int i = 1; i <= 5; ++i) {
    in.OR(i) = ors[i - 1];
    in.VAR(i) = vars[i - 1];
    in.NSUBJ(i) = 100 * i;
    in.ORDER(i) = order[i - 1];
  }
  in.YEARSTEP(1) = 1.0f;
  in.YEARSTEP(2) = 3.0f;
  in.YEARSTEP(3) = 5.0f;
  // The case meets the path: the lone study's weight is 5 and its Q is not 0.
  const float w = static_cast<float>(1.0 / static_cast<double>(vars[0]));
  const float y = static_cast<float>(std::log(static_cast<double>(ors[0])));
  const double wd = static_cast<double>(w);
  const float sum = static_cast<float>(static_cast<double>(y) * wd);
  const float mean = static_cast<float>(static_cast<double>(sum) / wd);
  ASSERT_EQ(w, 5.0f);
  ASSERT_NE(mean, y);
  EXPECT_EQ(expect_same_as_plain(in, "a lone study with an infinite tau squared"), 0);
}

// Counts at and beyond the arrays' ends: no studies, no steps, more than fit.
TEST(MetaReference, CountsOutsideTheArraysStopOrPoolNothingAlike) {
  std::mt19937 g(3);
  for (const std::int32_t nstudies : {-1, 0, 1, 100, 101}) {
    for (const std::int32_t nsteps : {-1, 0, 1, 100, 101}) {
      Input in = random_input(g);
      in.NSTUDIES = nstudies;
      in.NSTEPS = nsteps;
      for (int j = 1; j <= MAXDIM; ++j) in.YEARSTEP(j) = static_cast<float>(std::min(j, std::max(nstudies, 1)));
      for (int i = 1; i <= std::min(nstudies, MAXDIM); ++i) in.ORDER(i) = nstudies + 1 - i;
      expect_same_as_plain(in, std::to_string(nstudies) + " studies, " + std::to_string(nsteps) + " steps");
    }
  }
}

}  // namespace
}  // namespace permut::testing
