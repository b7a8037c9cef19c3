// What a finished analysis shows, in words: one wording of each decision, the
// run warnings and the stop messages, written here once for every front end
// (the console program's report, the R package's print and summary, the
// browser page). Pure text from an engine::Result: no I/O.
//
// The words say what the test shows and no more. A p-value of 0.05 or more is
// no evidence that the order of the studies matters, never a finding that the
// estimate has settled; "5 % error" is said only of a claim whose error is
// controlled at 5 % (the recommended analysis's location claim, the
// family-wise flag at the observed steps).
//
// Numbers: odds ratios to 4 significant digits, p-values to 3 decimals (below
// 0.0005 to 2 significant digits, below 1/R as "< 1/R"), standard errors and
// slopes to 2 and 3 significant digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis.h"

namespace permut::results {

// How the words name step j: "step 5 (1961)" where the year of the step is
// known, "step 5" without one.
class StepNames {
 public:
  StepNames() = default;
  // years[j-1] is the year of step j as written ("" where unknown).
  explicit StepNames(std::vector<std::string> years);
  std::string operator()(std::int32_t j) const;  // "step 5 (1961)"
  std::string year(std::int32_t j) const;        // "1961", "" where unknown

 private:
  std::vector<std::string> years_;
};

// A p-value of `runs` runs: "0.035"; "0.00042" below 0.0005; "< 0.001" below
// 1/runs (a count of 0 exceedances), so that no p-value reads as 0.
// Examples: (0.0346, 1000) -> "0.035"; (0, 1000) -> "< 0.001";
// (0.0004, 10000) -> "0.00040"; (0, 300) -> "< 0.00333".
std::string p_value_text(float p, std::int32_t runs);

// A named p-value as a statement: ("p", 0.034, 1000) -> "p = 0.034",
// ("adjusted p", 0, 1000) -> "adjusted p < 0.001".
std::string p_is(std::string_view name, float p, std::int32_t runs);

// An odds ratio with its 95 % limits: "0.4896 (95 % CI 0.3449 to 0.695)".
std::string odds_ratio_text(float pooled, float lower, float upper);

// The decision of `result` in sentences, one element per line of thought, each
// a complete sentence without a line break:
// - the recommended analysis: where the order of the studies mattered (closed
//   testing of H_1, H_2, ...: "The order of the studies mattered up to step
//   m - 1 (5 % error) ...") and from where there is no evidence that it
//   matters, each with its deciding local p-value and Monte Carlo error; the
//   drift (the trend test's slope per step or per decade, its interval and
//   permutation p-value);
// - the classic analysis: what it tests, the family-wise flags worded as
//   non-rejection (with the deciding adjusted p-value and its Monte Carlo
//   error), the transcript's unadjusted p-values (p >= 0.05: not
//   flagged), and, where the runs shuffled unequal step sizes, that its error
//   is not 5 % (docs/validation.md);
// - for both, last, a descriptive line: the pooled odds ratio's range from
//   the first step not flagged to the last step and the last step's odds
//   ratio with its 95 % limits.
// A result without p-values (no runs, cancelled) says so; so does one whose
// runs cannot reach 0.05 (RunWarnings::cannot_reach_level), where every
// hypothesis stands whatever the data: no reading, the runs needed, the drift
// and the descriptive line. A stopped one gives stop_text. Requires the steps of a Result that ended normally (at least
// one).
std::vector<std::string> verdict_lines(const engine::Result& result, const StepNames& names);

// The decision in a few words, for a legend, a heading or a print header:
// "The order of the studies mattered up to step 4 (1960) (5 % error); no
// evidence from step 5 (1961) on", "No evidence that the order of the studies
// matters", "Flagged up to step 3, none from step 4 on (family-wise, error not
// 5 %)", "No reading: the runs cannot reach 0.05".
std::string headline(const engine::Result& result, const StepNames& names);

// The run warnings of `result`, one sentence each, in the order
// cannot_reach_level, below_35_per_step, few_orders; empty without warnings.
// Example: "These 100 runs cannot reach 0.05: the smallest adjusted p-value
// they can give is 0.091, so no step can be flagged; run at least 10000."
std::vector<std::string> warning_lines(const engine::Result& result);

// Why an analysis ended early, as every front end words it:
// "the analysis stopped in permutation run 17: sqrt: DOMAIN error (condition
// 6201; the console program exits with status 3 here)". An Input outside the
// engine's requirements (condition -1): "the analysis did not start: ...".
std::string stop_text(const engine::Stop& stop);

}  // namespace permut::results
