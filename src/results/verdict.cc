// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "results/verdict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

#include "printable/printable.h"

namespace permut::results {
namespace {

// The level every flag and every rejection is read at: a p-value below it
// flags a step (or rejects a hypothesis), one at or above it does not.
constexpr float LEVEL = 0.05f;

// printf's %.*g or %.*f of a value, through double.
std::string number(double x, int digits, char form) {
  // snprintf cuts the text at 63 characters and ends it with a null, so an unusually long value is
  // shortened instead of overrunning the buffer.
  char buf[64];
  // With form 'g' this spells "%.*g" and digits counts significant digits; with 'f' it counts
  // decimals. The star takes digits from the argument list.
  const char format[] = {'%', '.', '*', form, '\0'};
  std::snprintf(buf, sizeof buf, format, digits, x);
  return buf;
}
// The 'g' form drops trailing zeros, so 0.6950 reads 0.695, and it turns to an exponent once the
// value needs more than four digits before the point: 123456 reads 1.235e+05.
std::string odds(float x) { return number(static_cast<double>(x), 4, 'g'); }
std::string error_text(float x) { return number(static_cast<double>(x), 2, 'g'); }
std::string slope_text(float x) { return number(static_cast<double>(x), 3, 'g'); }

using Steps = std::vector<engine::Step>;

// The number of steps with a p-value: every step but the last.
std::int32_t tested_steps(const Steps& steps) { return static_cast<std::int32_t>(steps.size()) - 1; }

// Steps are numbered from 1, as in the texts, while the vector counts from 0. Nothing checks the
// range: j must lie in 1..steps.size(), and a 0 would wrap to a huge index.
const engine::Step& at(const Steps& steps, std::int32_t j) { return steps[static_cast<std::size_t>(j - 1)]; }

// " (Monte Carlo error 0.0071)", or nothing without one.
std::string with_error(const std::optional<float>& se) {
  return se ? " (Monte Carlo error " + error_text(*se) + ")" : std::string();
}

// Whether the runs rearranged step sizes that are not all equal: the classic
// shuffle whose error is not 5 %.
bool unequal_sizes_shuffled(const engine::Result& r) {
  if (r.keep_steps || r.analysis == engine::Analysis::Recommended) return false;
  // The studies field is a running total, so a step's size is its difference from the step before.
  // Totals 2, 4, 6 give sizes 2, 2, 2 and false; totals 1, 3, 5 give 1, 2, 2 and true at the
  // second step. The -1 in first marks that no size has been seen yet.
  std::int64_t before = 0, first = -1;
  for (const engine::Step& s : r.steps) {
    const std::int64_t size = std::int64_t{s.studies} - before;
    before = s.studies;
    if (first < 0) first = size;
    if (size != first) return true;
  }
  return false;
}

// The descriptive line: the pooled odds ratio from step `from` to the last
// step, and at the last step with its 95 % limits. `from` outside the steps
// before the last: the last step only.
std::string estimate_line(const Steps& steps, std::int32_t from, const StepNames& name) {
  const auto S = static_cast<std::int32_t>(steps.size());
  const engine::Step& last = steps.back();
  const std::string at_last = "at " + name(S) + ", the last step, it is " +
                              odds_ratio_text(last.pooled_or, last.ci_lower, last.ci_upper) + ".";
  // Callers rely on this branch in two ways: they pass 0 when there is no reading, and a first
  // unflagged step past the last tested one equals S, where a range would cover a single step.
  if (from < 1 || from >= S) return "The pooled odds ratio (DerSimonian-Laird random effects): " + at_last;
  // Both ends start from the value at `from`, not from 0, so the range holds only odds ratios that
  // occur. The loop runs through S, so the last step's own value always lies inside the printed
  // range.
  float low = at(steps, from).pooled_or, high = low;
  for (std::int32_t j = from; j <= S; ++j) {
    low = std::min(low, at(steps, j).pooled_or);
    high = std::max(high, at(steps, j).pooled_or);
  }
  return "The pooled odds ratio (DerSimonian-Laird random effects) ranged from " + odds(low) + " to " + odds(high) +
         " between " + name(from) + " and the last step; " + at_last;
}

// The steps whose local test gave the largest p-value among 1..last: the one
// nearest to not being rejected, on which the claim rests.
std::int32_t largest_local(const Steps& steps, std::int32_t last) {
  // The strict comparison keeps the earliest step on a tie: local p-values 0.01, 0.03, 0.03 give
  // step 2. Steps without a local p-value are passed over, and if step 1 has none the answer stays
  // 1.
  std::int32_t k = 1;
  for (std::int32_t j = 1; j <= last; ++j)
    if (at(steps, j).p_local && at(steps, k).p_local && *at(steps, j).p_local > *at(steps, k).p_local) k = j;
  return k;
}

// The wording for a missing p-value lets location_lines build its sentence without testing the
// optional itself.
std::string local_p(const engine::Result& r, std::int32_t k) {
  const engine::Step& s = at(r.steps, k);
  return s.p_local ? p_is("p", *s.p_local, r.runs) + with_error(s.p_local_se) : "no p-value";
}

// Where the order of the studies mattered, by closed testing of H_1, H_2, ...
std::vector<std::string> location_lines(const engine::Result& r, const StepNames& name) {
  // m is the first step whose hypothesis was not rejected, so steps 1 to m - 1 were rejected and m
  // = L + 1 means that all were. It must lie in 1..L + 1. With m = 1 only the second sentence is
  // written, with m = L + 1 only the first, and otherwise both.
  const std::int32_t L = tested_steps(r.steps), m = r.location_step;
  // This explanation goes into whichever sentence comes first: the rejection when m >= 2, the
  // non-rejection when m = 1. It therefore appears exactly once.
  const std::string local =
      "the local test of a step takes the smallest p-value over that step and the later ones, against runs that "
      "keep the studies of the steps before it in place";
  std::vector<std::string> lines;
  if (m >= 2) {
    const std::int32_t k = largest_local(r.steps, m - 1);
    std::string line = "The order of the studies mattered up to " + name(m - 1) +
                       (m > L ? ", the last step with a test" : "") + " (5 % error): ";
    line += m == 2
                ? "the local test of " + name(1) + " rejected its hypothesis at 0.05 (" + local + "), " +
                      local_p(r, 1) + "."
                : "the local tests of steps 1 to " + std::to_string(m - 1) + " each rejected its hypothesis at 0.05 (" +
                      local + "), the largest p at " + name(k) + ", " + local_p(r, k) + ".";
    lines.push_back(std::move(line));
  }
  if (m <= L)
    lines.push_back("No evidence that the order of the studies matters from " + name(m) + " on: the local test of " +
                    name(m) + " gave " + local_p(r, m) + ", not rejected at 0.05" +
                    (m == 1 ? " (" + local + ")" : std::string()) +
                    ". This is not a finding that the estimate has settled: a change may have gone undetected.");
  return lines;
}

// The trend test: the meta-regression slope of the studies' log odds ratios
// on their step or year.
std::string drift_line(const engine::Result& r) {
  if (!r.trend)
    return "Drift: not tested (the trend test needs at least 3 studies at 2 or more distinct steps or years).";
  const engine::Trend& t = *r.trend;
  // Only the unit's name is chosen here. The slope and its limits are printed unscaled, so they
  // must already be per decade when by_year is set.
  const std::string per = t.by_year ? " per decade" : " per step";
  std::string line = "Drift: slope " + slope_text(t.slope) + per + " (95 % CI " + slope_text(t.ci_lower) + " to " +
                     slope_text(t.ci_upper) + "), ";
  // Without runs the slope and its interval still stand, so the line ends here with them instead
  // of dropping the drift altogether.
  if (!t.p_value) return line + "no permutation p-value without runs.";
  line += p_is("permutation p", *t.p_value, r.runs) + with_error(t.p_se) + "; the slope of the " +
          "studies' log odds ratios on their " + (t.by_year ? "year" : "step number") +
          " (random-effects meta-regression), two-sided, against the runs' orders: ";
  // Decided on the unrounded p-value: 0.0496 is printed as 0.050 and still counts as a drift.
  line += *t.p_value < LEVEL
              ? "the odds ratios drift with the " + std::string(t.by_year ? "year" : "order") + " (5 % error)."
              : "no evidence of a drift.";
  return line;
}

// "adjusted p = 0.012, Monte Carlo error 0.0034": the step's family-wise
// adjusted p-value, a share of the runs, with its binomial standard error.
std::string adjusted_p(const engine::Result& r, std::int32_t j) {
  // The adjusted p-value is read without a test, so j must be a step that has one.
  const engine::Step& s = at(r.steps, j);
  const auto p = static_cast<double>(*s.p_adjusted);
  std::optional<float> se = s.p_adjusted_se;
  // Used when the engine gave no standard error: sqrt(p(1 - p) / R). For p = 0.012 and 1000 runs
  // that is sqrt(0.012 * 0.988 / 1000) = 0.00344, printed as 0.0034. The test on runs keeps the
  // division from meeting 0.
  if (!se && r.runs > 0) se = static_cast<float>(std::sqrt(p * (1 - p) / r.runs));
  return p_is("adjusted p", *s.p_adjusted, r.runs) + (se ? ", Monte Carlo error " + error_text(*se) : "");
}

// The earliest step from which no unadjusted p-value is below the level; 0
// when the last one is.
std::int32_t unflagged_from(const Steps& steps) {
  // A value below the level clears the candidate, so only an unbroken stretch up to the last
  // p-value counts. For 0.20, 0.03, 0.30, 0.40 the candidate goes 1, 0, 3 and stays 3.
  std::int32_t first = 0;
  for (const engine::Step& s : steps) {
    if (!s.p_value) continue;
    if (*s.p_value >= LEVEL) {
      if (first == 0) first = s.step;
    } else {
      first = 0;
    }
  }
  return first;
}

// The classic analysis: each step's p-value against the runs, the family-wise
// flags from the adjusted p-values.
std::vector<std::string> classic_lines(const engine::Result& r, const StepNames& name) {
  const Steps& steps = r.steps;
  // j is the first step from which no family-wise flag is raised: 1 or less means no flag, above L
  // means that the last tested step is still flagged.
  const std::int32_t L = tested_steps(steps), j = r.stable_step;
  // Found once, because two sentences depend on it: the error stated for the flags, and the one
  // stated for the unadjusted p-values.
  const bool shuffled = unequal_sizes_shuffled(r);
  std::vector<std::string> lines;
  lines.push_back(std::string("Classic analysis: each step's p-value tests whether the pooled odds ratio moves more "
                              "from that step to the last than it does with the studies in a random order") +
                  (r.keep_steps ? " at the observed steps" : " and the step sizes shuffled") +
                  "; every step tests the same hypothesis, that the whole order is random.");
  std::string flags = "Family-wise flags (adjusted p-value below 0.05): ";
  if (j <= 1) {
    // Finds the smallest adjusted p-value, the earliest on a tie. It reads the value at every step
    // from 1 to L unchecked, so verdict_lines must have ruled out a result without p-values first.
    std::int32_t k = 1;
    for (std::int32_t i = 1; i <= L; ++i)
      if (*at(steps, i).p_adjusted < *at(steps, k).p_adjusted) k = i;
    flags += "no step is flagged, the smallest at " + name(k) + " (" + adjusted_p(r, k) +
             "): no evidence that the order of the studies matters.";
  } else {
    flags += j > L ? "the last step with a p-value, " + name(L) + ", is flagged (" + adjusted_p(r, L) + ")."
                   : "the last step flagged is " + name(j - 1) + " (" + adjusted_p(r, j - 1) + "); from " + name(j) +
                         " on no step is flagged, which does not show that the estimate has settled there.";
  }
  if (shuffled)
    flags +=
        " The steps have unequal sizes and the runs shuffled them, so the error of these flags is not "
        "5 %, in either direction (docs/validation.md); a shuffle of the order only, at the observed steps, holds "
        "it.";
  else
    flags += std::string(
                 " Under a random order of the studies the chance that any step is flagged is at most 5 % "
                 "(Westfall-Young adjustment over all steps, from the same runs)") +
             (j <= 1 ? "." : "; where the flags end has no stated error.");
  lines.push_back(std::move(flags));
  // This comes from the unadjusted p-values and can differ from j, which rests on the adjusted
  // ones. A 0 means that the last tested step is itself below the level, so that p-value is quoted
  // instead of a starting step.
  const std::int32_t rule = unflagged_from(steps);
  std::string single = "Unadjusted p-values (p >= 0.05: not flagged): ";
  single += rule > 0
                ? "none is below 0.05 from " + name(rule) + " on"
                : "the last one, of " + name(L) + ", is below 0.05 (" + p_is("p", *at(steps, L).p_value, r.runs) + ")";
  single += "; each tests one step, so read over several steps together their error is not " +
            std::string(shuffled ? "controlled." : "5 %.");
  lines.push_back(std::move(single));
  return lines;
}

}  // namespace

StepNames::StepNames(std::vector<std::string> years) : years_(std::move(years)) {}

// The year is dropped with its parentheses when it is unknown, so no text shows "step 5 ()".
std::string StepNames::operator()(std::int32_t j) const {
  const std::string step = "step " + std::to_string(j);
  const std::string y = year(j);
  return y.empty() ? step : step + " (" + y + ")";
}

// A step beyond the list counts as unknown, so a default-constructed StepNames names steps by
// number alone. Testing j < 1 first matters: the cast would otherwise turn a negative j into a
// huge size. Years are shown through printable here, the one place that reads them.
std::string StepNames::year(std::int32_t j) const {
  if (j < 1 || static_cast<std::size_t>(j) > years_.size()) return "";
  return printable(years_[static_cast<std::size_t>(j - 1)]);
}

// With runs = 0 the value is not taken as a share of runs, so the "<" form and its division are
// skipped. The callers that print the smallest attainable p-value pass 0 for this.
std::string p_value_text(float p, std::int32_t runs) {
  const auto x = static_cast<double>(p);
  // No exceedance: b / R = 0, below 1 / R (half of 1 / R allows for the float).
  if (runs > 0 && x * runs < 0.5) {
    // 1 / R to 3 significant digits in fixed notation, trailing zeros dropped:
    // 0.001, 0.00333, 0.00001 (never an exponent, whose form differs between C libraries).
    const double least = 1.0 / runs;
    // The exponent sets the number of decimals. For 300 runs 1 / R is 0.003333, its log10 has
    // floor -3, and 2 + 3 = 5 decimals give 0.00333. For 1000 runs the same 5 decimals give
    // 0.00100, which the loop below trims to 0.001.
    std::string text = number(least, 2 - static_cast<int>(std::floor(std::log10(least))), 'f');
    while (text.back() == '0') text.pop_back();
    // Needed for a single run, where 1 / R is 1: "1.00" loses its zeros to become "1." and then
    // the point.
    if (text.back() == '.') text.pop_back();
    return "< " + text;
  }
  // Two significant digits in fixed notation: 0.00040, 0.000020.
  if (x > 0 && x < 0.0005) return number(x, 1 - static_cast<int>(std::floor(std::log10(x))), 'f');
  // Values from 0.0005 up round to at least 0.001, so no positive p-value reads as 0.000. The
  // rounding is for reading only: decisions elsewhere compare the unrounded float.
  return number(x, 3, 'f');
}

// The sign is chosen from the first character of p_value_text, so the "< " prefix there and the
// test here must change together.
std::string p_is(std::string_view name, float p, std::int32_t runs) {
  const std::string text = p_value_text(p, runs);
  return std::string(name) + (text.front() == '<' ? " " : " = ") + text;
}

std::string odds_ratio_text(float pooled, float lower, float upper) {
  return odds(pooled) + " (95 % CI " + odds(lower) + " to " + odds(upper) + ")";
}

std::vector<std::string> verdict_lines(const engine::Result& r, const StepNames& name) {
  // The order of these two tests matters: a stopped analysis is explained even if it left no
  // steps, and the code after them reads the last step, which an empty list does not have.
  if (r.stop) return {stop_text(*r.stop)};
  if (r.steps.empty()) return {};
  const std::int32_t L = tested_steps(r.steps);
  // L >= 1 must come first, since a single step leaves L = 0 and no step to look up. The last
  // tested step stands for all of them here; the classic texts later read the p-values of earlier
  // steps without asking again.
  const bool tested = L >= 1 && !r.cancelled && at(r.steps, L).p_value;
  const bool recommended = r.analysis == engine::Analysis::Recommended;
  std::vector<std::string> lines;
  if (!tested) {
    lines.push_back(r.cancelled ? "The runs were cancelled, so there are no p-values and no reading."
                                : "There were no permutation runs, so there are no p-values and no reading.");
    // The drift is reported without runs too, as its slope and interval do not need them. Without
    // a trend the line is left out here, whereas the branches below print that it was not tested.
    if (recommended && r.trend) lines.push_back(drift_line(r));
    lines.push_back(estimate_line(r.steps, 0, name));
    return lines;
  }
  // Checked before either analysis is worded, because non-rejection would otherwise read as a
  // result about the studies when it follows from the number of runs alone.
  if (r.warnings.cannot_reach_level) {
    // Every hypothesis stands whatever the data: a reading would be empty.
    lines.push_back("No reading: these " + std::to_string(r.runs) +
                    " runs cannot reach 0.05 (the smallest adjusted p-value they can give is " +
                    p_value_text(r.warnings.smallest_attainable, 0) +
                    "), so they can flag no step, whatever the order of the studies; run at least " +
                    std::to_string(r.warnings.runs_needed) + ".");
    if (recommended) lines.push_back(drift_line(r));
    lines.push_back(estimate_line(r.steps, 0, name));
    return lines;
  }
  if (recommended) {
    lines = location_lines(r, name);
    lines.push_back(drift_line(r));
  } else {
    lines = classic_lines(r, name);
  }
  // The range starts at the first step not rejected or not flagged. When that is past the last
  // tested step it equals the number of steps, and estimate_line falls back to the last step
  // alone.
  lines.push_back(estimate_line(r.steps, recommended ? r.location_step : r.stable_step, name));
  return lines;
}

// The tests run in the same order as in verdict_lines, so a heading never announces a decision
// that the full text withholds. A new case has to be added to both.
std::string headline(const engine::Result& r, const StepNames& name) {
  if (r.stop) return "The analysis stopped";
  if (r.steps.empty()) return "";
  const std::int32_t L = tested_steps(r.steps);
  if (L < 1 || r.cancelled || !at(r.steps, L).p_value) return "No p-values, no reading";
  if (r.warnings.cannot_reach_level) return "No reading: the runs cannot reach 0.05";
  if (r.analysis == engine::Analysis::Recommended) {
    const std::int32_t m = r.location_step;
    if (m <= 1) return "No evidence that the order of the studies matters";
    if (m > L) return "The order of the studies mattered up to " + name(L) + " (5 % error)";
    return "The order of the studies mattered up to " + name(m - 1) + " (5 % error); no evidence from " + name(m) +
           " on";
  }
  // The closing parenthesis is part of this text, since each of the three headings below opens one
  // with "(family-wise".
  const std::string error = unequal_sizes_shuffled(r) ? ", error not 5 %)" : ")";
  const std::int32_t j = r.stable_step;
  if (j <= 1) return "No step flagged (family-wise" + error;
  if (j > L) return "Every step flagged (family-wise" + error;
  // For j = 4 without years this gives "Flagged up to step 3, none from step 4 on (family-wise)".
  // The two tests above keep both j - 1 and j within the tested steps.
  return "Flagged up to " + name(j - 1) + ", none from " + name(j) + " on (family-wise" + error;
}

std::vector<std::string> warning_lines(const engine::Result& r) {
  const engine::RunWarnings& w = r.warnings;
  // An empty list would make tested_steps return -1, so it is mapped to 0.
  const std::int32_t L = r.steps.empty() ? 0 : tested_steps(r.steps);
  const std::string runs = std::to_string(r.runs);
  // The warnings are independent tests, not alternatives, so one result can carry several. The
  // flags and the recommended number of runs come from the engine and are only worded here.
  std::vector<std::string> lines;
  if (w.cannot_reach_level)
    lines.push_back("These " + runs + " runs cannot reach 0.05: the smallest adjusted p-value they can give is " +
                    p_value_text(w.smallest_attainable, 0) + ", so no step can be flagged; run at least " +
                    std::to_string(w.runs_needed) + ".");
  if (w.below_35_per_step)
    lines.push_back("These " + runs + " runs are fewer than 35 per step with a p-value (" +
                    std::to_string(std::int64_t{35} * L) + " for " + std::to_string(L) +
                    " steps): the family-wise error falls short of 5 % and changes are missed; " +
                    std::to_string(w.runs_needed) + " runs are recommended.");
  if (w.few_orders)
    lines.push_back(
        "The studies can fill these steps in so few distinct orders that the runs repeat them: the p-values take "
        "only a few values, and more runs only repeat them.");
  return lines;
}

std::string stop_text(const engine::Stop& stop) {
  // Condition -1 comes first because such an analysis has no run to name and no exit status to
  // report.
  if (stop.condition == -1) return "the analysis did not start: " + stop.message;
  const std::string where = stop.run == 0 ? "in the analysis of the observed order"
                                          : "in permutation run " + std::to_string(stop.run);
  std::string text = "the analysis stopped " + where + ": " + stop.message + " (";
  // A condition of 0 stands for no number, so the parenthesis then holds the exit status alone.
  if (stop.condition != 0) text += "condition " + std::to_string(stop.condition) + "; ";
  return text + "the console program exits with status " + std::to_string(stop.exit_status) + " here)";
}

}  // namespace permut::results
