#include "plot/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "textio/transcript_text.h"

namespace permut::plot {
namespace {

// The report prints the steps whose p-value is at least this.
constexpr float SIG_LEVEL = transcript::SIGNIFICANCE_LEVEL;

std::string count_words(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string p_text(float p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(p));
  const std::string digits = buf;
  // Three decimals must not move a p-value across the level, nor show a
  // p-value that is not zero as zero.
  if (p < SIG_LEVEL && digits == "0.050") return "p<0.050";
  if (p > 0 && digits == "0.000") return "p<0.001";
  return "p=" + digits;
}


Chart chart_of(const Transcript& t) {
  Chart c;
  c.title = "Cumulative meta-analysis of " + count_words(*t.studies, "study", "studies") + " in " +
            count_words(*t.steps, "information step", "information steps") + ", " +
            count_words(*t.runs, "permutation run", "permutation runs");
  for (const auto& r : t.pooled) c.steps.push_back({.step = r.step, .pooled = r.pooled});
  const bool all_p_known = t.complete() && t.runs && *t.runs > 0;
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
  if (!t.stability_header) c.zobs_note = "no stability table in the transcript";
  if (t.significance.empty()) {
    if (!t.report_started) c.p_note = "no significance report in the transcript";
    else if (*t.runs <= 0) c.p_note = "no p-values: no permutation runs";
  }
  return c;
}

Chart chart_of(const Results& r) {
  Chart c;
  c.confidence_band = true;
  const ResultRow& last = r.rows.back();
  // The counts come from a file: convert only what fits.
  const auto whole = [](double v) { return std::isfinite(v) && std::fabs(v) < 1e18; };
  const std::string runs = whole(last.runs)
                               ? count_words(static_cast<std::int64_t>(last.runs), "permutation run", "permutation runs")
                               : "no permutation runs";
  c.title = "Cumulative meta-analysis of " + count_words(last.studies, "study", "studies") + " in " +
            count_words(static_cast<std::int64_t>(r.rows.size()), "information step", "information steps") + ", " +
            runs;
  bool any_p = false;
  for (const auto& row : r.rows) {
    ChartStep s{.step = row.step, .pooled = row.pooled_or, .ci_lower = row.ci_lower, .ci_upper = row.ci_upper};
    // The last step has no change ratio and so no Zobs; an empty field elsewhere is a value that does not exist.
    s.has_zobs = row.step < static_cast<int>(r.rows.size());
    s.zobs = row.zobs;
    if (s.has_zobs && !std::isnan(row.p_value)) {
      s.p = ChartStep::P::Value;
      s.p_value = static_cast<float>(row.p_value);
      any_p = true;
    }
    c.steps.push_back(s);
  }
  if (!any_p) c.p_note = "no p-values: no permutation runs";
  return c;
}

void label_with_years(Chart& chart, const Steps& steps) {
  chart.x_labels.clear();
  // A steps.csv without any year (a table with no year column) leaves the
  // step numbers and their axis title as they are.
  if (std::none_of(steps.rows.begin(), steps.rows.end(), [](const auto& s) { return !s.year.empty(); })) return;
  for (const auto& s : steps.rows) chart.x_labels.push_back(s.year.empty() ? std::to_string(s.step) : s.year);
}

}  // namespace permut::plot
