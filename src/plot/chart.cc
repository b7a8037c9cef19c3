/*
 * Fills a Chart from parsed input and holds the tests and wordings that depend on the significance
 * level. Both chart_of overloads fill the steps first and set the reading afterwards, because
 * every_p_value_step needs the finished p-value states. add_steps comes after chart_of, since it
 * writes into steps that already exist. reading_text and step_name come last: they show a year
 * only once add_steps has set the labels.
 */
#include "plot/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "transcript_layout/transcript_text.h"

namespace permut::plot {
namespace {

// The report prints the steps whose p-value is at least this.
constexpr float SIG_LEVEL = SIGNIFICANCE_LEVEL;

std::string count_words(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string p_text(float p, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(p));
  const std::string digits = buf;
  // The decimals must not move a p-value across the level, nor show a
  // p-value that is not zero as zero.
  const std::string level = decimals == 2 ? "0.05" : "0.050";
  // Catches rounding up to the level: 0.0497 with three decimals prints as "0.050", which would
  // read as not below it, so the result is "p<0.050".
  if (p < SIG_LEVEL && digits == level) return "p<" + level;
  if (p > 0 && std::stod(digits) == 0) return decimals == 2 ? "p<0.01" : "p<0.001";
  return "p=" + digits;
}

// The state is tested first because p_value stays 0 unless the state is Value. A NaN p-value fails
// the comparison and so is not significant.
bool is_sig(const ChartStep& s) { return s.p == ChartStep::P::Value && s.p_value >= SIG_LEVEL; }

int every_p_value_step(const std::vector<ChartStep>& steps) {
  int last_known = 0, last_below = 0;
  for (const auto& s : steps) {
    // Unknown must be skipped before is_sig is asked, which would answer false and make the step
    // count as below the level.
    if (s.p == ChartStep::P::Unknown) continue;
    last_known = s.step;
    if (!is_sig(s)) last_below = s.step;
  }
  // When the last known step is itself below, or no p-value is known (0 < 0), the result is 0. The
  // + 1 relies on steps numbered without gaps.
  return last_below < last_known ? last_below + 1 : 0;
}

bool zobs_on_log_axis(const Chart& chart) {
  constexpr double SPAN = 100;
  double low = INFINITY, high = 0;
  for (const auto& s : chart.steps)
    if (s.has_zobs && std::isfinite(s.zobs) && s.zobs > 0) low = std::min(low, s.zobs), high = std::max(high, s.zobs);
  // Zeros, negatives and non-finite values were left out above, so low is positive here. Values
  // from 0.02 to 3 have a ratio of 150 and get the log axis; a ratio of exactly 100 does not.
  return chart.zobs_log || (high > 0 && high / low > SPAN);
}

std::string step_name(const Chart& chart, int step) {
  std::string name = "step " + std::to_string(step);
  // A label equal to the step number is a step without a year; leaving it out avoids "step 5 (5)".
  if (step >= 1 && static_cast<std::size_t>(step) <= chart.x_labels.size() &&
      chart.x_labels[static_cast<std::size_t>(step) - 1] != std::to_string(step))
    name += " (" + chart.x_labels[static_cast<std::size_t>(step) - 1] + ")";
  return name;
}

std::string reading_text(const Chart& chart) {
  const Reading& r = chart.reading;
  switch (r.kind) {
    case Reading::Kind::None:
      return {};
    case Reading::Kind::EveryPValue:
      return r.stable_step > 0 ? "every p-value from " + step_name(chart, r.stable_step) + " on is at least 0.05"
                               : "no step after which every p-value is at least 0.05";
    case Reading::Kind::FamilyWise:
      if (r.stable_step == 1) return "no step flagged (family-wise)";
      return r.stable_step > 1 ? "no step flagged from " + step_name(chart, r.stable_step) + " on (family-wise)"
                               : "every step flagged (family-wise)";
  }
  return {};
}

Chart chart_of(const Transcript& t) {
  Chart c;
  c.summary = "Cumulative meta-analysis of " + count_words(*t.studies, "study", "studies") + " in " +
              count_words(*t.steps, "information step", "information steps") + ", " +
              count_words(*t.runs, "permutation run", "permutation runs");
  for (const auto& r : t.pooled) c.steps.push_back({.step = r.step, .pooled = r.pooled});
  const bool all_p_known = t.complete() && t.runs && *t.runs > 0;
  // Table rows match steps by position. BelowLevel is only a provisional state, which the loop
  // over the printed p-values below overwrites, so the two loops must keep this order.
  for (std::size_t j = 0; j < t.stability.size() && j < c.steps.size(); ++j) {
    c.steps[j].has_zobs = true;
    c.steps[j].zobs = t.stability[j].zobs;
    if (all_p_known) c.steps[j].p = ChartStep::P::BelowLevel;
  }
  for (const auto& r : t.significance)
    if (r.step >= 1 && r.step <= static_cast<int>(c.steps.size())) {
      c.steps[r.step - 1].p = ChartStep::P::Value;
      c.steps[r.step - 1].p_value = r.p_value;
    }
  if (all_p_known) c.reading = {Reading::Kind::EveryPValue, every_p_value_step(c.steps)};
  if (!t.stability_header) c.zobs_note = "no stability table in the transcript";
  if (t.significance.empty()) {
    if (!t.report_started)
      c.p_note = "no significance report in the transcript";
    else if (*t.runs <= 0)
      c.p_note = "no p-values: no permutation runs";
  }
  return c;
}

Chart chart_of(const Results& r) {
  Chart c;
  c.confidence_band = true;
  const ResultRow& last = r.rows.back();
  // The counts come from a file: convert only what fits.
  const auto whole = [](double v) { return std::isfinite(v) && std::fabs(v) < 1e18; };
  const std::string runs = whole(last.runs) ? count_words(static_cast<std::int64_t>(last.runs), "permutation run",
                                                          "permutation runs")
                                            : "no permutation runs";
  c.summary = "Cumulative meta-analysis of " + count_words(last.studies, "study", "studies") + " in " +
              count_words(static_cast<std::int64_t>(r.rows.size()), "information step", "information steps") + ", " +
              runs;
  bool any_p = false;
  for (const auto& row : r.rows) {
    ChartStep s{.step = row.step, .pooled = row.pooled_or, .ci_lower = row.ci_lower, .ci_upper = row.ci_upper};
    s.studies = row.studies;
    // The last step has no change ratio and so no Zobs; an empty field elsewhere is a value that does not exist.
    s.has_zobs = row.step < static_cast<int>(r.rows.size());
    s.zobs = row.zobs;
    if (s.has_zobs && !std::isnan(row.p_value)) {
      s.p = ChartStep::P::Value;
      // Narrowed to float to match the level's type: 0.05 as a double is slightly less than 0.05
      // as a float and would otherwise fall below it.
      s.p_value = static_cast<float>(row.p_value);
      any_p = true;
    }
    c.steps.push_back(s);
  }
  if (!any_p) {
    c.p_note = "no p-values: no permutation runs";
  } else if (r.has_stable) {
    // The first step marked stable; the file marks every later step with a
    // p-value stable too.
    int first = 0;
    for (const auto& row : r.rows)
      if (row.stable == 1) {
        first = row.step;
        break;
      }
    // With no row marked stable, first stays 0, which reading_text words as "every step flagged
    // (family-wise)".
    c.reading = {Reading::Kind::FamilyWise, first};
  } else {
    c.reading = {Reading::Kind::EveryPValue, every_p_value_step(c.steps)};
  }
  return c;
}

void add_steps(Chart& chart, const Steps& steps) {
  for (std::size_t j = 0; j < steps.rows.size() && j < chart.steps.size(); ++j)
    chart.steps[j].studies = steps.rows[j].studies;
  // Cleared before the early return below, so labels from an earlier call cannot survive a table
  // without years.
  chart.x_labels.clear();
  // A steps.csv without any year (a table with no year column) leaves the
  // step numbers and their axis title as they are.
  if (std::none_of(steps.rows.begin(), steps.rows.end(), [](const auto& s) { return !s.year.empty(); })) return;
  for (const auto& s : steps.rows) chart.x_labels.push_back(s.year.empty() ? std::to_string(s.step) : s.year);
}

}  // namespace permut::plot
