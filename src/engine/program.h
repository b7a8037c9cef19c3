// The analysis on the program's own arrays, in the program's order of phases:
// the entry behind engine::analyse, and the console program's, which reads
// the counts and arrays from its dialogue and files as they come (a count may
// be 0, negative or beyond the arrays, and every stop is met where the
// program meets it). Each phase hands the arrays to a callback, so a front end
// writes its tables between the phases.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "engine_core/checked_array.h"
#include "engine/analysis.h"
#include "engine/threaded_runs.h"
#include "stability/family_wise.h"
#include "stability/program_data.h"
#include "stability/runs.h"

namespace permut {
class ClockDraw;
}

namespace permut::engine {

// What the per-step figures need of the observed META call beyond ProgramData.
struct ObservedSteps {
  IntArray K;                    // studies pooled at step j: YEARSTEP(j) truncated
  RealArray TAU2, QSTAT, SUMWR;  // between-study variance, Q, sum of random-effects weights
  // The family-wise adjusted p-values of the same runs, element k-1 for step
  // k = 1..L; empty when there were no runs (then no step has a p-value).
  std::vector<float> p_adjusted;
  // Which analysis the runs made, and what only the recommended one finds:
  // the local p-values of the hypotheses tested, element k-1 for H_k,
  // k = 1..m (m itself included when m <= L), the first step m whose H_m was
  // not rejected (L + 1 when none; 0 without runs), and the trend test.
  Analysis analysis = Analysis::Classic;
  std::vector<float> p_local;
  std::int32_t location_step = 0;
  std::optional<Trend> trend;
  // Both analyses.
  RunWarnings warnings;
};

struct Phases {
  // Which analysis the runs make; with Recommended, runs.keep_steps is
  // implied and the other members of runs but observe are used as they are.
  Analysis analysis = Analysis::Classic;
  // The year of each step (Input::step_year): the trend test's covariate
  // when it has one value per step.
  std::vector<double> step_year;
  // After META on the observed order: POOLED, CUMSUBJ.
  std::function<void(const ProgramData&)> pooled;
  // After ZSTAT on the observed order: CHANGEOR, CUMW, ZOBS.
  std::function<void(const ProgramData&)> stability;
  // How the runs are made, with their callbacks.
  RunChoices runs;
  // After the runs and their p-values: exceed_count, EXCEED.
  std::function<void(const ProgramData&)> significance;
  // With `observed` only (the console program's runs stay on its thread, in
  // the order of their records): the threads the runs are made on
  // (threaded_runs.h), with the figures of one thread.
  std::int32_t threads = 1;
  // Where the family-wise adjustment's stored form ends and the size of the
  // two-batch form's first batch (its tie tolerance is the analysis's own).
  FamilyWiseLimits family_wise;
  // With `observed` only: the main runs made apart (threaded_runs.h), a
  // block of them to make or blocks to read.
  BlockSeam blocks;
  // With `observed` only: the family-wise adjustment of the main runs
  // counted apart (Input::count_first, Input::counted_steps). With `made`,
  // steps first..last are counted into *made and the analysis ends after
  // the main runs, as if cancelled; with `given`, the steps they cover are
  // taken from them; with `made` and `rows`, the counts come from those
  // rows and no run is made. `reached` is set where the counting was reached (the
  // runs not cancelled), whether or not the counts could be made.
  struct {
    std::int32_t first = 0, last = 0;
    StepCounts* made = nullptr;
    bool* reached = nullptr;
    const std::vector<RunBlock>* rows = nullptr;  // with `made`: the rows of steps first..last only
    const std::vector<StepCounts>* given = nullptr;
  } counts;
};

// The classic analysis: META on the observed order, ZSTAT, the runs drawing
// from `stream` (seeded by the caller) and their p-values, on `d` as filled
// from the input.
//
// The recommended analysis: META on the observed order (the pooled table),
// the symmetric statistic (order_runs.h) in ZOBS with CHANGEOR and CUMW as
// the stability table shows them, NRUNS order runs (each announced; p-values
// (b + 1) / (R + 1) in EXCEED), and with `observed` also the location of the
// change by closed testing: H_k (k = 1..L) says that, given the studies of
// steps 1..k-1, the order of the rest is random; H_1 is tested on the main
// runs, each further H_k on NRUNS more runs from the same stream that keep
// the first K(k-1) studies in place (announced to nobody: the transcript's
// run= records are the main runs'), by the smallest p-value over the steps
// k..L; the hypotheses are tested in turn and the first one not rejected at
// 0.05 ends the procedure. `progress` counts the location runs on from
// NRUNS. Then the trend test on the main runs' orders.
//
// Both: with `observed`, keeps in it what step_figures needs of the observed
// META call (before the runs rewrite YEARSTEP), the family-wise adjusted
// p-values of the runs (which keeps each run's statistic: with `observed`
// only, as it costs memory and time the transcript does not need) and the
// run warnings. Returns false when the runs were
// cancelled; the significance phase is then left out. Stops raise through the
// calling thread's stop routine (stop.h).
bool analyse_program(ProgramData& d, ClockDraw& stream, const Phases& phases, ObservedSteps* observed = nullptr);

// engine::analyse with the family-wise adjustment's limits chosen (the
// two-batch form is reached with small ones).
Result analyse_with_limits(const Input& input, const FamilyWiseLimits& limits);

// One Step per information step 1..NSTEPS of the observed order, from the
// arrays after analyse_program: the figures of the results file.
std::vector<Step> step_figures(const ProgramData& d, const ObservedSteps& observed);

// The whole Result of a run that ended normally (not cancelled): step_figures,
// stable_step and unadjusted_stable_step, and what the analysis found beyond the steps (location,
// trend, warnings). The seed, runs, keep_steps and analysis as given.
Result program_result(const ProgramData& d, const ObservedSteps& observed, std::int32_t seed, bool keep_steps);

// The family-wise stable step j* of the figures, 0 when they have no adjusted
// p-values.
std::int32_t stable_step(const ProgramData& d, const ObservedSteps& observed);

// The first step of the stable range by the unadjusted rule: the earliest step
// j such that every p-value from j to the last step with one is at least
// 0.05; 0 when the last one is below 0.05 or there are no p-values.
// Example: p = {0.01, 0.2, 0.04, 0.3} -> 4.
std::int32_t unadjusted_stable_step(const std::vector<Step>& steps);

}  // namespace permut::engine
