// Where every text of the picture stands, decided from the space it needs.
//
// The tool writes its texts itself (titles, the year and study rows under the
// axes, the p-value rows, the keys) at positions it computes here, rather
// than leaving them to gnuplot, so that it can promise what a reader needs:
// no text runs into another, into an axis or into a key, at any number of
// steps. Each text is measured with the advance widths of the picture's font
// (DejaVu Sans at 14 points, as the PNG terminal draws it; the SVG one draws
// smaller, so the same layout has room to spare there). The choices follow
// from the measures:
//   - the year (or step) row labels every step, or every k-th with the first
//     and the last always shown, with k the smallest gap that fits;
//   - the p-values stand in one, two or three staggered rows above the lower
//     graph, in three decimals or, when that does not fit, two, and then
//     without their "p=" (the row is named "p" instead); when no form fits
//     they are drawn as points against a right-hand p-value axis;
//   - an axis title that is longer than its graph is high is shortened;
//   - the x range leaves room at both ends so that the first and the last
//     labels stay inside the graph's width.
// Coordinates are pixels of the picture, x from the left, y from the top.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plot/chart.h"

namespace permut::plot {

// Size of the picture in pixels (PNG) or user units (SVG).
inline constexpr int PICTURE_WIDTH = 1200;
inline constexpr int PICTURE_HEIGHT = 900;

struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
  // Whether the two boxes share any area (touching edges do not).
  bool intersects(const Box& other) const;
  // Whether this box lies within `outer`, edges included.
  bool inside(const Box& outer) const;
};

// The width in pixels of `text` in the picture's font at `points` (14 or 18),
// from the font's advance widths; a character outside ASCII counts as one em,
// wider than any the labels use. Example: text_width("1990", 14) ~ 47.5.
double text_width(std::string_view text, int points);

enum class Anchor { Left, Centre, Right };

// One text the tool writes. `box` is the space its letters take.
struct PlacedText {
  enum class Role { Title, Summary, PanelTitle, Note, XLabel, Studies, RowName, PValue, XTitle, LastStep, Key };
  Role role;
  std::string text;
  double x = 0, y = 0;  // the anchor point; y is the text's middle
  Anchor anchor = Anchor::Centre;
  int points = 14;
  int step = 0;      // the step of an x label, a study count or a p-value
  bool sig = false;  // a p-value of at least 0.05
  Box box;
};

// One entry of a key: its sample (drawn by the script) and its text.
struct KeyEntry {
  enum class Sample { Band, NoEffect, Pooled, Zobs, Sig, Level, PPoint, Stable };
  Sample sample;
  double sample_left = 0, sample_right = 0, y = 0;
};

struct PanelLayout {
  Box area;   // the part of the picture that belongs to the panel
  Box graph;  // the plotting area inside it (gnuplot's margins)
  std::vector<KeyEntry> key;
  Box key_box;          // the space of the key, samples and texts
  std::string y_title;  // the axis title gnuplot writes upright beside the graph
};

struct Layout {
  PanelLayout top, bottom;
  // The x axis in steps: the graph's left edge is x_from, its right x_to.
  double x_from = 0.5, x_to = 1.5;
  std::vector<int> labelled_steps;  // steps with a label under the axis, in order
  int p_rows = 0;                   // rows of written p-values (0: none written)
  int p_decimals = 3;
  bool p_prefix = true;         // "p=0.394"; without: "0.39", the row named "p" at its left
  bool p_points = false;        // p-values as points against a right-hand axis
  bool last_step_note = false;  // "last step: no change ratio" stands in its column
  int shade_from = 0;           // the first step of the reading's range not flagged, 0 for none: shaded from there on
  std::string x_title;
  // Every text, with the keys' texts; the boxes gnuplot's own tick labels and
  // axis titles may use, which no text of ours may enter.
  std::vector<PlacedText> texts;
  std::vector<Box> reserved;

  // The x pixel of a step (or any x in steps).
  double x_pixel(double step) const;
};

// Lays out the picture of `chart`.
Layout lay_out(const Chart& chart);

}  // namespace permut::plot
