// The gnuplot script that draws a chart as a two-panel picture.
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
#include <utility>
#include <vector>

#include "plot/chart.h"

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

// The ticks of a log axis over [lo, hi], as (label, value) pairs: at least
// four in any range with 0 < lo < hi, at most about a dozen.
// Example: log_ticks(0.2, 1.25) -> 0.2, 0.3, 0.5, 1; log_ticks(0.8, 1.25) -> 0.8, 0.9, 1, 1.1, 1.2.
std::vector<std::pair<std::string, double>> log_ticks(double lo, double hi);

// The complete gnuplot script for `chart`, data inline, writing the picture to
// gnuplot's standard output. Values that cannot be drawn (non-finite, or not
// positive on the log scale) are left out, and a note for each is appended to
// `notes`.
std::string gnuplot_script(const Chart& chart, Format format, std::vector<std::string>& notes);

}  // namespace permut::plot
