// The test's error rates and power, measured on simulated meta-analyses.
//
// A design fixes the studies' number and the step boundaries; each simulated
// data set draws its studies from one random-effects model, in publication
// order, and goes through the program's analysis and permutation runs: the
// classic analysis under either shuffle, or the recommended analysis. What is
// counted per data set: which steps have a p-value below 0.05, whether any
// has, whether the verdict claims that the order mattered (and whether that
// claim reaches past the steps where it is true), whether the trend test
// finds a drift, and whether swapping the arms changes the results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace permut::validation {

// How the true log odds ratio moves along the publication order.
enum class Effect {
  None,         // a random order: every hypothesis of the location procedure holds
  Drift,        // rising linearly by DRIFT from the first study to the last
  EarlyChange,  // the first EARLY_SHARE of the studies EARLY_SHIFT higher, the rest at the mean
  RisePlateau,  // rising linearly by RISE over the first half of the studies, then level
};
inline constexpr double DRIFT = 1.0;
inline constexpr double EARLY_SHIFT = 0.8;
inline constexpr double EARLY_SHARE = 0.2;
inline constexpr double RISE = 1.0;

struct Design {
  std::string name;
  std::vector<std::int32_t> steps;  // cumulative study counts, the program's YearStep
  Effect effect = Effect::None;
  // The studies sorted by size, the smallest first: a constant effect with an
  // order of precision.
  bool small_first = false;
  // Small control risks and event counts drawn per arm, 1/2 added to every
  // cell of a study with a zero cell, instead of normal log odds ratios.
  bool rare_events = false;
  // Data sets of this design, where fewer than the settings' (the slowest
  // designs); 0: the settings'.
  std::int32_t data_sets = 0;
};

// The number of leading studies whose true effect differs from the rest's
// (0 for none and for a drift, which moves every study): once these are
// pooled, the order of the remaining studies is random.
std::int32_t changed_studies(const Design& design);
// The first step k whose hypothesis H_k holds: the location procedure's H_k
// fixes the studies of step k - 1 (none for k = 1) and says that the order of
// the rest is random, so k is the first step after one that pools every
// changed study (1 without a change). 0 when no step with a p-value is such a
// step, or the effect moves every study.
std::int32_t first_true_step(const Design& design);

// Which analysis each data set goes through.
enum class Method {
  Default,      // classic, the step sizes shuffled with the order
  KeepSteps,    // classic, the order only (--keep-steps)
  Recommended,  // the recommended analysis (--recommended)
};

struct Settings {
  std::int32_t data_sets = 0;  // per design and method
  std::int32_t runs = 0;       // permutation runs per data set, at least; 50 L where that is more
  std::uint64_t seed = 1;      // the seed of everything: data sets and runs
};

// The runs a data set of the design gets: max(settings.runs, 50 L).
std::int32_t runs_for(const Design& design, const Settings& settings);

// Counts over data sets.
struct Tally {
  std::int64_t data_sets = 0;
  std::vector<std::int64_t> step_below;  // per step k = 1..L (index k-1): p(k) < 0.05
  std::int64_t some_below = 0;           // some step's p < 0.05
  // The verdict claims that the order mattered up to some step: the
  // recommended analysis's location step m >= 2, the classic's family-wise
  // step j* >= 2 (some p_adjusted < 0.05).
  std::int64_t claim = 0;
  // That claim reaches the first step whose hypothesis holds (m - 1 >= k0,
  // j* - 1 >= k0): a false claim. Under the null every claim is false.
  std::int64_t claim_wrong = 0;
  std::int64_t trend_below = 0;           // the trend test's p < 0.05 (the recommended analysis)
  std::int64_t swap_verdict_differs = 0;  // OR -> 1/OR moves the verdict's step (m or j*)
  std::int64_t swap_any_differs = 0;      // ... or any p-value, adjusted, local or the trend's
  void add(const Tally& other);
};

// One piece of work: data sets first .. first + count - 1 of a design under a method.
struct Task {
  std::size_t design = 0;  // index into the designs
  Method method = Method::Default;
  std::int32_t first = 0;
  std::int32_t count = 0;
  bool arm_swap = false;  // analyse every data set again with OR -> 1/OR, and compare
};

// The data sets of a task, simulated and analysed. Data set i of a design is
// the same under every method and whatever the task's split, so results do
// not depend on how the work is shared. Each goes through the engine's
// analysis (engine/analysis.h), as the console program and the R package run
// it. Requires a design of 2..100 steps ending at 2..100 studies; throws
// std::runtime_error when an analysis stops.
Tally simulate(const Design& design, const Task& task, const Settings& settings);

// Every (design, method) asked, each split into tasks (a design's own number
// of data sets where it has one), run in `jobs` worker
// processes (forked, so a fault in one analysis ends one worker); the tallies
// summed per measure, in the order asked. Throws std::runtime_error when a
// worker fails.
struct Measure {
  std::size_t design;
  Method method;
  bool arm_swap = false;
};
std::vector<Tally> measure_all(const std::vector<Design>& designs, const std::vector<Measure>& measures,
                               const Settings& settings, int jobs);

// The binomial 95 % limits (Wilson score interval) of a rate of `hits` in `n`.
struct Limits {
  double low, high;
};
Limits binomial_limits(std::int64_t hits, std::int64_t n);

}  // namespace permut::validation
