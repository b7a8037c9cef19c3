// permut's analysis as a library call: the studies in, every figure of the
// results file out, for any front end (the console program, the R package).
//
// One call runs the whole analysis: DerSimonian-Laird pooling of the
// cumulative steps in the observed order, the stability statistic, the
// permutation runs and their p-values. Everything it works on belongs to the
// call: two calls, one after the other or in two threads at once, give exactly
// what two runs of the console program with the same input and seed give. It
// never ends the process, writes to standard output or error, or aborts: a stop
// of the console program comes back as a Stop in the Result.
//
// Beyond the first sketch of this entry: Stop::condition -1 for an Input that
// breaks the requirements below (a seed out of range), and exit_status as on
// POSIX systems (the console program on Windows keeps the whole condition value).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace permut::engine {

// At most this many studies and steps, as the program's arrays hold.
inline constexpr int MAX_STUDIES = 100;

struct Input {                         // the studies in their observed order, as the program's four files hold them
  std::vector<float> odds_ratio;       // OR(i), i = 1..studies; the number of studies is its size
  std::vector<float> variance;         // VAR(i), variance of the log odds ratio
  std::vector<std::int32_t> subjects;  // NSUBJ(i)
  std::vector<float> year_step;        // YEARSTEP(j): cumulative study counts of the steps, j = 1..steps
  std::int32_t runs = 1000;            // NRUNS; 0 or less: no runs, no p-values
  std::int32_t seed = 1;    // 1..2147483646; the console's --clock HH:MM:SS is the seed 2 + seconds since midnight
  bool keep_steps = false;  // each run rearranges only the study order
  // Called about every `progress_every` runs and after the last with the runs done; returning false cancels.
  std::function<bool(std::int64_t runs_done)> progress;
  std::int64_t progress_every = 1000;  // less than 1 counts as 1
};

struct Step {  // one row of the results file, same values (the same floats)
  std::int32_t step = 0, studies = 0, subjects = 0;
  float pooled_or = 0, ci_lower = 0, ci_upper = 0, tau2 = 0, q = 0;
  std::int32_t df = 0;
  std::optional<float> i2;                           // none where df < 1
  std::optional<float> change_or, rel_weight, zobs;  // none on the last step
  std::optional<std::int64_t> exceedances;           // none on the last step or when cancelled
  std::optional<float> p_value;                      // none on the last step, without runs, or when cancelled
  std::optional<float> p_se;                         // Monte Carlo standard error sqrt(p (1 - p) / runs)
  std::optional<float> p_adjusted;                   // family-wise adjusted p-value
  std::optional<bool> stable;                        // from the family-wise stable step on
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
};

// Runs the analysis on `input`. Requires nothing of the vectors' contents: what
// the console program would stop on comes back in Result::stop (the numbers of
// the console program's reports), with empty steps. A variance or subjects
// vector shorter than odds_ratio stops as a data file with too few values does
// (condition 24, naming the file); values beyond the number of studies are not
// read, as the program reads none. More than 100 studies or steps stop with
// condition 161. An exception thrown by `progress` is passed on to the caller.
// Never exits, prints or aborts; safe to call from two threads at once.
// Example:
//   permut::engine::Input in{.odds_ratio = or_values, .variance = var_values, .subjects = n,
//                            .year_step = {2, 5, 13}, .runs = 1000, .seed = 43202};
//   const permut::engine::Result r = permut::engine::analyse(in);
//   if (!r.stop) for (const auto& s : r.steps) use(s.pooled_or, s.p_value);
Result analyse(const Input& input);

}  // namespace permut::engine
