// The test's error rate and power, measured on simulated meta-analyses.
//
// A design fixes the studies' number and the step boundaries; each simulated
// data set draws its studies from one random-effects model, in publication
// order, and goes through the program's analysis and permutation runs under
// one of the two shuffles. What is counted per data set: which steps have a
// p-value below 0.05, whether any has, and whether the family-wise verdict
// flags any step (stable step after step 1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace permut::validation {

struct Design {
  std::string name;
  std::vector<std::int32_t> steps;  // cumulative study counts, the program's YearStep
  // The true log odds ratio moves by `drift` from the first study to the last,
  // linearly in publication order; 0 is the null (a random order).
  double drift = 0.0;
  // The studies sorted by size, the smallest first: a constant effect with an
  // order of precision.
  bool small_first = false;
};

struct Settings {
  std::int32_t data_sets = 0;  // per design and shuffle
  std::int32_t runs = 0;       // permutation runs per data set
  std::uint64_t seed = 1;      // the seed of everything: data sets and runs
};

// Counts over data sets.
struct Tally {
  std::int64_t data_sets = 0;
  std::vector<std::int64_t> step_below;  // per step k = 1..L (index k-1): p(k) < 0.05
  std::int64_t some_below = 0;           // some step's p < 0.05
  std::int64_t family_below = 0;         // some step's p_adjusted < 0.05
  void add(const Tally& other);
};

// One piece of work: data sets first .. first + count - 1 of a design under a shuffle.
struct Task {
  std::size_t design = 0;  // index into the designs
  bool keep_steps = false;
  std::int32_t first = 0;
  std::int32_t count = 0;
};

// The data sets of a task, simulated and analysed. Data set i of a design is
// the same under both shuffles and whatever the task's split, so results do
// not depend on how the work is shared. Each goes through the engine's
// analysis (engine/analysis.h), as the console program and the R package run
// it. Requires a design of 2..100 steps ending at 2..100 studies; throws
// std::runtime_error when an analysis stops.
Tally simulate(const Design& design, const Task& task, const Settings& settings);

// Every design under the shuffles asked, each split into tasks, run in `jobs`
// worker processes (forked, so a fault in one analysis ends one worker); the tallies
// summed per (design, shuffle), in the order designs x {default, keep-steps}
// with those asked. Throws std::runtime_error when a worker fails.
struct Measure {
  std::size_t design;
  bool keep_steps;
};
std::vector<Tally> measure_all(const std::vector<Design>& designs, const std::vector<Measure>& measures,
                               const Settings& settings, int jobs);

// The binomial 95 % limits (Wilson score interval) of a rate of `hits` in `n`.
struct Limits {
  double low, high;
};
Limits binomial_limits(std::int64_t hits, std::int64_t n);

}  // namespace permut::validation
