// What the picture of a run shows, whichever file it came from: the steps
// with their pooled odds ratio, Zobs and p-value, and the texts around them.
// Built from a transcript or a results file, apart from how it is drawn.
#pragma once

#include <string>
#include <vector>

#include "plot/results.h"
#include "plot/transcript.h"

namespace permut::plot {

struct ChartStep {
  int step = 0;
  double pooled = 0;
  double ci_lower = 0, ci_upper = 0;  // read only when the chart has a band
  bool has_zobs = false;              // the last step has no change ratio, so no Zobs
  double zobs = 0;
  enum class P { Unknown, Value, BelowLevel } p = P::Unknown;  // BelowLevel: left out of the report
  float p_value = 0;                                             // when p is Value
};

struct Chart {
  std::string title;
  std::vector<ChartStep> steps;  // steps 1, 2, ... in order, at least one
  bool confidence_band = false;
  // Tick labels of the x axis, one per step (years); empty: step numbers.
  std::vector<std::string> x_labels;
  // Written in the lower panel when it has no p-value, or no Zobs, to show.
  std::string p_note, zobs_note;
};

// The chart of a transcript; requires t.pooled to be non-empty. The p-values
// are those the report prints, and "below 0.05" for every other step when the
// report is complete and there were runs.
Chart chart_of(const Transcript& t);
// The chart of a results file; requires at least one row.
Chart chart_of(const Results& r);
// Years on the x axis; requires one row of `steps` per step of `chart`. A step
// without a year keeps its number.
void label_with_years(Chart& chart, const Steps& steps);

// The texts of p-values, three decimals, p >= 0.05 never rounded below it and
// p < 0.05 never rounded up to it.
// Examples: 0.16f -> "p=0.160", 0.0495f -> "p<0.050", 0.0004f -> "p<0.001",
// 0 -> "p=0.000", 1 -> "p=1.000".
std::string p_text(float p);
}  // namespace permut::plot
