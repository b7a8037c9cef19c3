// The gnuplot script that draws a chart as a two-panel picture.
//
// Top panel: the pooled odds ratio at each step on a log scale, with a dashed
// line at 1 (no effect), when known the 95 % confidence band, and the final
// pooled odds ratio written above it. Bottom panel: the stability statistic
// Zobs at each step (on a log axis when it spans more than two decades), each
// step's p-value in a row above the graph, and the steps with p >= 0.05
// (printed "sig") ringed. The range of steps not flagged, as the reading
// of the p-values names it, is shaded in both. Both panels share the x axis:
// step numbers, or the years of the steps, with the number of studies of each
// step under the upper one. Where each text stands is decided by
// plot/layout.h; the script draws the data with gnuplot and writes the texts
// where the layout put them. It is built apart from running gnuplot so that
// it can be tested without it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plot/chart.h"
#include "plot/layout.h"

namespace permut::plot {

enum class Format { Png, Svg };

// SVG when `output_name` ends in ".svg" (any case), PNG otherwise.
// Example: "run.SVG" -> Svg; "run.png", "run" -> Png.
Format format_for(std::string_view output_name);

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

// Text for a gnuplot script: in double quotes, control characters shown as
// escapes (printable/printable.h), and every character that gnuplot could expand
// or that could end the string (backquote, $, @, \, quotes, ...) written as
// an octal escape, so that text from a file, a file name or the command line
// can never run a command or change the script.
// Example: gnuplot_text("a`id`$x") -> "\"a\140id\140\044x\"".
std::string gnuplot_text(std::string_view text);

// The complete gnuplot script for `chart`, data inline, writing the picture to
// gnuplot's standard output. Values that cannot be drawn (non-finite, or not
// positive on the log scale) are left out, and a note for each is appended to
// `notes`.
std::string gnuplot_script(const Chart& chart, Format format, std::vector<std::string>& notes);

}  // namespace permut::plot
