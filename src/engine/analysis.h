// permut's analysis as a library call: the studies in, every figure of the
// results file out, for any front end (the console program, the R package).
//
// One call runs the whole analysis: DerSimonian-Laird pooling of the
// cumulative steps in the observed order, the stability statistic, the
// permutation runs and their p-values. Everything it works on belongs to the
// call: two calls, one after the other or in two threads at once, give exactly
// what two runs of the console program with the same input and seed give; so
// does one call that makes its runs on several threads (Input::threads). It
// never ends the process, writes to standard output or error, or aborts: a stop
// of the console program comes back as a Stop in the Result.
//
// An Input that breaks the requirements below (a seed out of range) comes back
// as a Stop with condition -1; a Stop's exit_status is the one the console
// program ends with on POSIX systems (on Windows it keeps the whole condition
// value).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace permut::engine {

// Which analysis the runs make.
enum class Analysis {
  // The statistic (changeOR - 1)^2, the step sizes shuffled with the order
  // unless keep_steps, p = b / R: the console program's analysis without
  // options.
  Classic,
  // The analysis whose claims hold at their stated error: the order only is
  // shuffled at the observed steps; the change is measured on the log scale,
  // (ln changeOR)^2, so that swapping the arms changes nothing; each step's
  // pooled figures are summed over its studies in their observed order, so
  // that equal sets of studies give equal statistics; the observed order
  // counts as a run, p = (b + 1) / (R + 1); the steps up to which the order
  // mattered are located by closed testing of nested hypotheses; and a
  // permutation test of the meta-regression slope on the order (or year) looks
  // for a drift.
  Recommended,
};

// The runs the recommended analysis makes by default for L steps with a
// p-value: max(10^4, 50 L). Below 35 L runs its family-wise error does not
// reach 5 % on many steps.
std::int32_t recommended_runs(std::int32_t L);

// Main runs made apart from the analysis that reads them, for a front end
// whose workers share no memory (the page): runs first..last, each run's
// ZPERM(1..L) in run order, and the counts that do not depend on the order.
struct RunBlock {
  std::int64_t first = 0, last = 0;
  std::vector<float> rows;                             // (last - first + 1) L values
  std::vector<std::int64_t> exceedances;               // per step k = 1..L, element k-1
  std::int64_t trend_runs = 0, trend_exceedances = 0;  // the trend test's counts (recommended analysis)
  // Where the runs shuffle the step sizes: YEARSTEP(1..steps) after run `last`.
  std::vector<float> year_step_after;
};

// The family-wise adjustment's counts of steps first..last over the main
// runs (1 <= first <= last <= L), counted apart from the analysis that takes
// them (the page's pool): for each row, 0 the observed statistic and r run
// r, the fewest rows whose statistic reaches its own over those steps; and
// for each step k the rows reaching the observed statistic, element k - first.
struct StepCounts {
  std::int32_t first = 0, last = 0;
  std::vector<std::uint32_t> fewest;          // runs + 1 rows
  std::vector<std::uint32_t> observed_count;  // last - first + 1 steps
};

struct Input {                         // the studies in their observed order, as the program's four files hold them
  std::vector<float> odds_ratio;       // OR(i), i = 1..studies; the number of studies is its size
  std::vector<float> variance;         // VAR(i), variance of the log odds ratio
  std::vector<std::int32_t> subjects;  // NSUBJ(i)
  std::vector<float> year_step;        // YEARSTEP(j): cumulative study counts of the steps, j = 1..steps
  std::int32_t runs = 1000;            // NRUNS; 0 or less: no runs, no p-values
  std::int32_t seed = 1;    // 1..2147483646; the console's --clock HH:MM:SS is the seed 2 + seconds since midnight
  bool keep_steps = false;  // each run rearranges only the study order (implied by Recommended)
  Analysis analysis = Analysis::Classic;
  // The year of each step, element j-1 for step j, when the steps are years:
  // the trend test's covariate is then the year (its slope given per decade);
  // empty: the covariate is the step number (slope per step). Any other size than year_step's stops with
  // condition -1.
  std::vector<double> step_year;
  // Called about every `progress_every` runs and after the last with the runs done; returning false cancels.
  // The recommended analysis's location runs (one more set of `runs` for each rejected hypothesis) count on
  // from `runs`, so the count can pass it.
  std::function<bool(std::int64_t runs_done)> progress;
  std::int64_t progress_every = 1000;  // less than 1 counts as 1
  // The threads the runs are made on: 1 the calling thread alone, 0 one per
  // hardware thread of the machine, at most 256. Every figure of the Result is
  // the same for any number: each run draws a fixed number of values, so a
  // thread starts its share of the runs from the stream advanced over the runs
  // before it, and everything that reads the runs in order takes them in run
  // order. progress is still called on the calling thread only, with the same
  // run counts, and a stop is the one of the earliest run that stops. Less
  // than 0 stops with condition -1.
  std::int32_t threads = 1;
  // Main runs made apart. With make_first >= 1 the analysis makes only the
  // main runs make_first..make_last (1 <= make_first <= make_last <= runs)
  // into Result::block, calling progress with the block's runs done, and
  // ends there (its steps hold only the observed analysis). With
  // made_blocks, blocks made so for the same input that cover runs 1..runs
  // in order, the main runs are read from them instead of made, with every
  // figure of the Result as if made here (progress is called as they are
  // read). Blocks that do not cover the runs exactly are not used.
  std::int64_t make_first = 0, make_last = 0;
  const std::vector<RunBlock>* made_blocks = nullptr;
  // The family-wise adjustment counted apart. With count_first >= 1 the
  // analysis makes (or reads) the main runs, counts only steps
  // count_first..count_last of the adjustment into Result::counts (none
  // where its memory-bound form counts the runs as they come, or without
  // runs) and ends there, as make_first does. With counted_steps, counts
  // made so for the same input: the steps they cover are taken from them,
  // the others counted; counts that do not fit the runs are not used.
  // With count_rows, blocks that cover runs 1..runs in order holding only
  // steps count_first..count_last of each run's statistic (count_last -
  // count_first + 1 values a run; their other members unused), the counts
  // are made from them without the main runs (none where they do not cover
  // the runs so).
  std::int32_t count_first = 0, count_last = 0;
  const std::vector<RunBlock>* count_rows = nullptr;
  const std::vector<StepCounts>* counted_steps = nullptr;
};

struct Step {  // one row of the results file, same values (the same floats)
  std::int32_t step = 0, studies = 0, subjects = 0;
  float pooled_or = 0, ci_lower = 0, ci_upper = 0, tau2 = 0, q = 0;
  std::int32_t df = 0;
  std::optional<float> i2;                           // none where df < 1
  std::optional<float> change_or, rel_weight, zobs;  // none on the last step
  std::optional<std::int64_t> exceedances;           // none on the last step or when cancelled
  // Classic: b / R; recommended: (b + 1) / (R + 1). None on the last step, without runs, or when cancelled.
  std::optional<float> p_value;
  std::optional<float> p_se;        // Monte Carlo standard error sqrt(p (1 - p) / runs)
  std::optional<float> p_adjusted;  // family-wise adjusted p-value
  std::optional<bool> stable;       // from the family-wise stable step on
  // The recommended analysis only:
  std::optional<float> p_adjusted_se;  // Monte Carlo standard error of p_adjusted
  std::optional<float> p_local;        // the local test of H_k (step k): min-p over steps k..L, for k = 1..m
  std::optional<float> p_local_se;     // its Monte Carlo standard error
  std::optional<bool> order_matters;   // H_k rejected: true for k < m, false from m on
};

// The recommended analysis's permutation test of a drift: the random-effects
// meta-regression (DerSimonian-Laird residual heterogeneity) of the studies'
// log odds ratios on their step number or year, the slope's z tested against
// the runs' orders, two-sided, p = (b + 1) / (R + 1).
struct Trend {
  bool by_year = false;              // the covariate is the year (slope and interval per decade), else the step number
  float slope = 0;                   // change of the log odds ratio per step, or per decade
  float ci_lower = 0, ci_upper = 0;  // its 95 % Wald interval from the model
  float tau2 = 0;                    // the residual between-study variance
  std::optional<float> p_value;      // none without runs
  std::optional<float> p_se;
};

// Why a verdict from these runs says less than it seems to; every front end
// shows each one.
struct RunWarnings {
  bool cannot_reach_level = false;  // the smallest adjusted p-value these runs can give is at least 0.05
  bool below_35_per_step = false;   // runs < 35 L: the family-wise error does not reach 5 %
  bool few_orders = false;          // no more distinct orders than runs, or fewer than 20: the runs repeat them
  // The smallest adjusted p-value these runs can give: the share of the rows (the observed order and the
  // runs) that hold the largest statistic at the step where the fewest rows tie for it (attainable.h).
  float smallest_attainable = 0;
  std::int32_t runs_needed = 0;  // recommended_runs(L)
};

struct Stop {            // why an analysis ended early, as the console program would report it
  int condition = 0;     // condition number (24, 161, ...), math error (6201 ...), 0 for the permutation
                         // library's terminal error, -1 for an Input outside its requirements
  int exit_status = 0;   // what the console program exits with (on POSIX systems)
  std::string message;   // the report without a traceback, e.g. "sqrt: DOMAIN error"
  std::int64_t run = 0;  // 0: in the observed analysis; r: in permutation run r
};

struct Result {
  std::vector<Step> steps;  // as far as the analysis got: empty after a stop
  std::int32_t seed = 0, runs = 0;
  bool keep_steps = false;
  bool cancelled = false;  // progress returned false; steps then hold only the observed analysis
  std::optional<Stop> stop;
  std::int32_t stable_step = 0;             // the family-wise stable step j* (0 when there are no p-values)
  std::int32_t unadjusted_stable_step = 0;  // the earliest step from which every p-value is >= 0.05 (0: none)
  Analysis analysis = Analysis::Classic;
  // The recommended analysis: m, the first step whose hypothesis H_m was not
  // rejected (L + 1 when every one was; 0 without p-values). The order of the
  // studies mattered at least up to step m - 1 (5 % error); from m on there is
  // no evidence that it matters.
  std::int32_t location_step = 0;
  std::optional<Trend> trend;  // the recommended analysis, at least 3 studies and 2 distinct covariate values
  RunWarnings warnings;
  std::optional<RunBlock> block;     // the runs Input::make_first..make_last asked for
  std::optional<StepCounts> counts;  // the steps Input::count_first..count_last asked for
};

// Runs the analysis on `input`. Requires nothing of the vectors' contents: what
// the console program would stop on comes back in Result::stop (the numbers of
// the console program's reports), with empty steps. A variance or subjects
// vector shorter than odds_ratio stops as a data file with too few values does
// (condition 24, naming the file); values beyond the number of studies are not
// read, as the program reads none. More than 100 studies or steps stop with
// condition 161. An exception thrown by `progress` is passed on to the caller
// (the worker threads are ended first). Never exits, prints or aborts; safe to
// call from two threads at once.
// Example:
//   permut::engine::Input in{.odds_ratio = or_values, .variance = var_values, .subjects = n,
//                            .year_step = {2, 5, 13}, .runs = 1000, .seed = 43202};
//   const permut::engine::Result r = permut::engine::analyse(in);
//   if (!r.stop) for (const auto& s : r.steps) use(s.pooled_or, s.p_value);
Result analyse(const Input& input);

}  // namespace permut::engine
