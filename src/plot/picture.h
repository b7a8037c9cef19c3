// Drawing a transcript of permut as a two-panel picture with gnuplot.
//
// Top panel: the pooled odds ratio at each step on a log scale, with a dashed
// line at 1 (no effect). Bottom panel: the stability statistic Zobs at each
// step, the p-value of every step from the significance report beside its
// point, and the steps printed with "sig" ringed. Both panels share the step
// axis. The script is built apart from running gnuplot so that it can be
// tested without it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The complete gnuplot script for `t`, data inline, writing the picture to
// gnuplot's standard output. Requires t.pooled to be non-empty. Values that
// cannot be drawn (non-finite, or not positive on the log scale) are left out,
// and a note for each is appended to `notes`.
std::string gnuplot_script(const Transcript& t, Format format, std::vector<std::string>& notes);

// Runs `gnuplot` (a program name looked up in PATH, or a path) on `script` and
// stores its picture at `output_path`. The picture goes to a temporary file
// beside the output that is renamed over it only when gnuplot succeeded, so a
// failure leaves nothing behind. Returns an empty string on success, else a
// message that includes what gnuplot wrote to its standard error.
std::string run_gnuplot(const std::string& gnuplot, const std::string& script, const std::string& output_path);

}  // namespace permut::plot
