// engine::analyse on one thread and on several, timed in interleaved pairs:
// the wall-time and CPU-time ratios of T threads to one, each the median over
// the pairs, and whether every pair gave the same figures.
//
//   permut_threads_bench [--set DIR] [--runs R] [--threads T] [--pairs P]
//                        [--analysis classic|keep-steps|recommended]
//   permut_threads_bench --once T [same options]   one analysis on T threads
//                                                  (for callgrind)
//
// Defaults: examples/bcg, 100000 runs, 4 threads, 5 pairs, classic. The CPU
// time is the process's, every thread's together.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "support/data_set.h"

namespace {

using permut::engine::Analysis;
using permut::engine::Input;
using permut::engine::Result;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The steady clock's starting point is arbitrary, so only the difference of two readings means
// anything; it never runs backwards, so that difference cannot be negative.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Timed {
  double wall = 0, cpu = 0;
  Result result;
};

// Takes its own copy of the input, so setting the thread count here leaves the caller's data ready
// for the next timing.
Timed timed(Input in, std::int32_t threads) {
  in.threads = threads;
  Timed t;
  // The wall clock is read first here and last below, so the CPU interval lies inside the wall
  // interval.
  const double w = wall_seconds(), c = cpu_seconds();
  t.result = analyse(in);
  t.cpu = cpu_seconds() - c;
  t.wall = wall_seconds() - w;
  return t;
}

// Compares with no tolerance: one exceedance more, or a p-value off in its last bit, makes the
// results differ.
bool same_figures(const Result& a, const Result& b) {
  if (a.steps.size() != b.steps.size() || a.stable_step != b.stable_step || a.location_step != b.location_step)
    return false;
  // The step counts were found equal above, so k is valid in both results.
  for (std::size_t k = 0; k < a.steps.size(); ++k)
    if (a.steps[k].exceedances != b.steps[k].exceedances || a.steps[k].p_adjusted != b.steps[k].p_adjusted ||
        a.steps[k].p_local != b.steps[k].p_local)
      return false;
  // With a trend on both sides the p-values decide; otherwise the results agree only if neither
  // has one.
  return (a.trend && b.trend) ? a.trend->p_value == b.trend->p_value : a.trend.has_value() == b.trend.has_value();
}

// Sorts a copy, so the caller's ratios keep their pair order. Needs at least one value. An even
// count averages the middle two: 0.9, 1.0, 1.1, 1.2 gives 0.5 * (1.0 + 1.1) = 1.05.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string set = PERMUT_SOURCE_DIR "/examples/bcg", analysis = "classic";
  // A negative once means the option was not given, which selects the paired comparison.
  std::int32_t runs = 100000, threads = 4, pairs = 5, once = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--set") {
      set = value;
    } else if (option == "--runs") {
      runs = std::atoi(value.c_str());
    } else if (option == "--threads") {
      threads = std::atoi(value.c_str());
    } else if (option == "--pairs") {
      pairs = std::atoi(value.c_str());
    } else if (option == "--analysis") {
      analysis = value;
    } else if (option == "--once") {
      once = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "permut_threads_bench: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  const permut::testing::DataSet s = permut::testing::read_data_set(set, 0);
  Input in;
  for (int i = 0; i < s.NSTUDIES; ++i) {
    in.odds_ratio.push_back(s.OR[i]);
    in.variance.push_back(s.VAR[i]);
    in.subjects.push_back(s.NSUBJ[i]);
  }
  for (int j = 0; j < s.NSTEPS; ++j) in.year_step.push_back(s.YEARSTEP[j]);
  in.runs = runs;
  // One fixed seed for every analysis, so that the figures of the two thread counts can be
  // compared at all.
  in.seed = 43202;
  // keep-steps is the classic analysis with this flag set, not a third Analysis value.
  in.keep_steps = analysis == "keep-steps";
  in.analysis = analysis == "recommended" ? Analysis::Recommended : Analysis::Classic;

  if (once >= 0) {
    const Timed t = timed(in, once);
    std::printf("%d threads: %.3f s wall, %.3f s CPU%s\n", once, t.wall, t.cpu, t.result.stop ? " (stopped)" : "");
    return t.result.stop ? 1 : 0;
  }
  std::vector<double> wall_ratio, cpu_ratio;
  bool same = true;
  std::printf("%s, %s, %d runs: 1 thread against %d, %d pairs\n", set.c_str(), analysis.c_str(), runs, threads, pairs);
  // Each ratio is formed within a pair run back to back, so slow drift in the machine's speed
  // largely cancels.
  for (int p = 0; p < pairs; ++p) {
    const Timed one = timed(in, 1);
    const Timed many = timed(in, threads);
    same = same && same_figures(one.result, many.result);
    // Below 1 means several threads were faster: 0.5 s against 2.0 s gives 0.25, while 2.2 s of
    // CPU against 2.0 s gives 1.1, the cost of threading.
    wall_ratio.push_back(many.wall / one.wall);
    cpu_ratio.push_back(many.cpu / one.cpu);
    std::printf("pair %d: 1 thread %.3f s wall %.3f s CPU; %d threads %.3f s wall %.3f s CPU\n", p + 1, one.wall,
                one.cpu, threads, many.wall, many.cpu);
  }
  std::printf("median ratio, %d threads to 1: wall %.3f, CPU %.3f; figures %s\n", threads, median(wall_ratio),
              median(cpu_ratio), same ? "identical" : "DIFFER");
  // A difference in any pair fails the process, whatever the timings; status 2 is kept for an
  // unknown option.
  return same ? 0 : 1;
}
