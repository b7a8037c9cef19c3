// Drawing a run of permut as a two-panel picture with gnuplot.
//
// Top panel: the pooled odds ratio at each step on a log scale, with a dashed
// line at 1 (no effect) and, when known, the 95 % confidence band. Bottom
// panel: the stability statistic Zobs at each step, each step's p-value beside
// its point, and the steps with p >= 0.05 (printed "sig") ringed. Both panels
// share the x axis: step numbers, or the years of the steps. The keys stand
// above the panels, outside the data. The script is built apart from running
// gnuplot so that it can be tested without it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plot/results.h"
#include "plot/transcript.h"

namespace permut::plot {

enum class Format { Png, Svg };

// SVG when `output_name` ends in ".svg" (any case), PNG otherwise.
// Example: "run.SVG" -> Svg; "run.png", "run" -> Png.
Format format_for(std::string_view output_name);

// Size of the picture in pixels (PNG) or user units (SVG).
inline constexpr int PICTURE_WIDTH = 1200;
inline constexpr int PICTURE_HEIGHT = 900;

// Point types of the three plotted series (gnuplot numbering), so that a test
// can count each series in an SVG: there every point is one
// <use xlink:href='#gpPt{N-1}'> element.
inline constexpr int POOLED_POINT = 7;  // filled circle
inline constexpr int ZOBS_POINT = 5;    // filled square
inline constexpr int SIG_POINT = 6;     // large open circle around the square
inline constexpr int P_POINT = 9;       // filled triangle: a p-value on the right-hand axis (many steps)

// What the picture shows, whichever file it came from.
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
// The ticks of a log axis over [lo, hi], as (label, value) pairs: at least
// four in any range with 0 < lo < hi, at most about a dozen.
// Example: log_ticks(0.2, 1.25) -> 0.2, 0.3, 0.5, 1; log_ticks(0.8, 1.25) -> 0.8, 0.9, 1, 1.1, 1.2.
std::vector<std::pair<std::string, double>> log_ticks(double lo, double hi);

// The complete gnuplot script for `chart`, data inline, writing the picture to
// gnuplot's standard output. Values that cannot be drawn (non-finite, or not
// positive on the log scale) are left out, and a note for each is appended to
// `notes`.
std::string gnuplot_script(const Chart& chart, Format format, std::vector<std::string>& notes);

// Runs `gnuplot` (a program name looked up in PATH, or a path) on `script` and
// stores its picture at `output_path`. The picture goes to a temporary file
// beside the output that is renamed over it only when gnuplot succeeded, so a
// failure leaves nothing behind. Returns an empty string on success, else a
// message that includes what gnuplot wrote to its standard error.
std::string run_gnuplot(const std::string& gnuplot, const std::string& script, const std::string& output_path);

}  // namespace permut::plot
