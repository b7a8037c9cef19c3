/*
 * Builds the text of a gnuplot script from a chart, and chooses the ticks and the quoting for it.
 * gnuplot_script takes the pixel layout, writes the numbers as inline data blocks, then appends
 * the commands of the upper and the lower panel. DataBlocks tells the panel functions what the
 * blocks hold, so that the ranges fit the drawn values and an empty series is not plotted. gnuplot
 * keeps settings from one plot to the next, so order matters: the blocks come before the plots,
 * and the upper panel clears its labels, objects and log scale before the lower one starts.
 */
#include "plot/script.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "printable/printable.h"

namespace permut::plot {
namespace {

// A log axis gets at least this many labelled ticks, and about at most the
// second figure.
constexpr std::size_t MIN_LOG_TICKS = 4;
// With more ticks than this, log_ticks thins the axis out to powers of ten.
constexpr std::size_t MAX_LOG_TICKS = 12;
// Room above and below the data on a log scale, as a factor; above the data
// on a linear one.
constexpr double LOG_MARGIN = 1.25;
// An exponent on high / low, so the margin grows with the length of the axis. It overtakes
// LOG_MARGIN once the data span a factor of about 16; a span of 100 gives 100^0.08, about 1.45.
constexpr double LOG_MARGIN_SHARE = 0.08;
// A highest Zobs of 3 gives a linear axis from 0 to 3.3.
constexpr double LINEAR_HEADROOM = 1.1;

const char* const POOLED_COLOUR = "#1f4e9c";
const char* const BAND_COLOUR = "#c6d4ee";
const char* const ZOBS_COLOUR = "#b03a2e";
const char* const SIG_COLOUR = "#1e8449";
// Used for the shaded range and for its box in the key, which have to match.
const char* const STABLE_COLOUR = "#e2f0e2";
const char* const GREY = "#606060";

// Nine significant digits are enough to tell any two float values apart, and the longest result
// fits easily in the buffer.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Six digits hide the rounding of computed ticks: 3 * 0.1 is not exactly 0.3 in binary, but its
// label reads "0.3".
std::string tick_label(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Layout pixels count down from the top edge, gnuplot's screen coordinates run from 0 at the
// bottom to 1 at the top, hence the 1 - y. Pixel row 0 becomes 1 and row PICTURE_HEIGHT becomes 0.
std::string screen(double x_pixel, double y_pixel) {
  return "screen " + number(x_pixel / PICTURE_WIDTH) + ", screen " + number(1 - y_pixel / PICTURE_HEIGHT);
}

// Ticks at mantissa times a power of ten that lie inside [lo, hi], ends included. They come out in
// rising order as long as the mantissas rise and stay below 10.
std::vector<std::pair<std::string, double>> ticks_of(double lo, double hi, int first, int last,
                                                     const std::vector<double>& mantissas, int every_power) {
  std::vector<std::pair<std::string, double>> out;
  for (int e = first; e <= last; ++e) {
    // Counted from `first`, not from 10^0: with first = -3 and every_power = 2 the powers kept are
    // -3, -1, 1, ...
    if ((e - first) % every_power != 0) continue;
    for (double m : mantissas) {
      const double v = m * std::pow(10.0, e);
      if (v >= lo && v <= hi) out.emplace_back(tick_label(v), v);
    }
  }
  return out;
}

// The data of the two panels as inline data blocks, with what the axes need
// to know of them.
struct DataBlocks {
  std::string text;
  // Sets the y range of the upper panel; when it is empty that panel shows a message in place of
  // the curve.
  std::vector<double> drawn_or;  // every pooled odds ratio and limit drawn
  // Rows written to $band. At 0 the band is left out of the plot command, since gnuplot has
  // nothing to draw from an empty block.
  int band_rows = 0;
  bool zobs_log = false;
  // Meaningful once zobs_points is above 0; both stay 0 until then.
  double zobs_low = 0, zobs_high = 0;  // the Zobs drawn, lowest and highest
  int zobs_points = 0, sig_points = 0, p_points = 0;
};

// Infinities and NaN fail on either scale; zero and negative values fail on a log scale, where
// they have no position.
bool drawable(double v, bool log_scale) { return std::isfinite(v) && (!log_scale || v > 0); }

// Writes the five blocks, $band only when the chart has a confidence band, and appends one note
// for each value it has to leave out. A step that is left out has no row, so the curve joins its
// neighbours directly.
DataBlocks data_blocks(const Chart& c, std::vector<std::string>& notes) {
  DataBlocks d;
  std::string& s = d.text;
  s += "$pooled << EOD\n";
  for (const auto& r : c.steps) {
    if (drawable(r.pooled, true)) {
      s += std::to_string(r.step) + " " + number(r.pooled) + "\n";
      d.drawn_or.push_back(r.pooled);
    } else {
      notes.push_back("step " + std::to_string(r.step) + ": the pooled odds ratio " + number(r.pooled) +
                      " cannot be drawn on a log scale and is left out");
    }
  }
  s += "EOD\n";
  if (c.confidence_band) {
    s += "$band << EOD\n";
    for (const auto& r : c.steps) {
      // The band needs both limits at a step, so one bad limit drops the pair.
      if (drawable(r.ci_lower, true) && drawable(r.ci_upper, true)) {
        s += std::to_string(r.step) + " " + number(r.ci_lower) + " " + number(r.ci_upper) + "\n";
        d.drawn_or.push_back(r.ci_lower);
        d.drawn_or.push_back(r.ci_upper);
        ++d.band_rows;
      } else {
        notes.push_back("step " + std::to_string(r.step) + ": the confidence limits " + number(r.ci_lower) + ", " +
                        number(r.ci_upper) + " cannot be drawn on a log scale and are left out");
      }
    }
    s += "EOD\n";
  }

  // Settled before the loop, because the scale decides which Zobs values can be drawn.
  d.zobs_log = zobs_on_log_axis(c);
  std::string zobs_rows, sig_rows, p_rows;
  for (const auto& r : c.steps) {
    // A step without a statistic is no loss of data, so it gets no note.
    if (!r.has_zobs) continue;
    const std::string step = std::to_string(r.step);
    if (!drawable(r.zobs, d.zobs_log)) {
      notes.push_back("step " + step + ": Zobs " + number(r.zobs) + " cannot be drawn" +
                      (std::isfinite(r.zobs) ? " on a log scale" : "") + " and is left out");
      continue;
    }
    const std::string point = step + " " + number(r.zobs);
    zobs_rows += point + "\n";
    // The first point drawn sets both ends; comparing it with the initial 0 would pull the low end
    // down to 0, which a log axis cannot show.
    d.zobs_low = d.zobs_points == 0 ? r.zobs : std::min(d.zobs_low, r.zobs);
    d.zobs_high = d.zobs_points == 0 ? r.zobs : std::max(d.zobs_high, r.zobs);
    ++d.zobs_points;
    // Reached only for a Zobs that is drawn, so each ring has a square inside it. The p-value rows
    // below depend on a drawn Zobs in the same way.
    if (is_sig(r)) sig_rows += point + "\n", ++d.sig_points;
    // Each row: step, p-value (0 when only "below 0.05" is known).
    if (r.p == ChartStep::P::Value && !std::isnan(r.p_value))
      p_rows += step + " " + number(r.p_value) + "\n", ++d.p_points;
    else if (r.p == ChartStep::P::BelowLevel)
      p_rows += step + " 0\n", ++d.p_points;
  }
  // These blocks are written even when they have no rows; the counts in DataBlocks keep the lower
  // panel from plotting the empty ones.
  s += "$zobs << EOD\n" + zobs_rows + "EOD\n";
  s += "$sig << EOD\n" + sig_rows + "EOD\n";
  s += "$p << EOD\n" + p_rows + "EOD\n";
  return d;
}

// The y range and ticks of a log axis over the drawn values.
std::string log_axis(const std::string& axis, double low, double high) {
  // A few per cent of the axis beyond the data at either end, so that the
  // rings of the highest and the lowest points stay inside the graph.
  const double margin = std::max(LOG_MARGIN, std::pow(high / low, LOG_MARGIN_SHARE));
  // Dividing and multiplying by the same factor gives equal room at both ends of a log axis. Data
  // from 0.5 to 2 have a ratio of 4, so the margin is 1.25 and the axis runs from 0.4 to 2.5. A
  // single value, with low equal to high, still gets a range of some width. Both ends must be
  // positive.
  low /= margin;
  high *= margin;
  std::string tics;
  for (const auto& [label, v] : log_ticks(low, high))
    tics += (tics.empty() ? "" : ", ") + gnuplot_text(label) + " " + number(v);
  return "set logscale " + axis + "\nset " + axis + "range [" + number(low) + ":" + number(high) + "]\nset " + axis +
         "tics (" + tics + ") nomirror out\n";
}

// The tool's own texts of one panel, and the samples of its key.
std::string panel_texts(const Layout& l, const PanelLayout& panel) {
  std::string s;
  // Texts and key markers are both gnuplot labels and share this counter, because setting a label
  // with a tag already in use would replace the earlier one.
  int tag = 0;
  for (const auto& t : l.texts) {
    // The texts above the upper panel go with it.
    if ((t.y < panel.area.top && panel.area.top > l.top.area.top) || t.y >= panel.area.bottom) continue;
    const char* const align = t.anchor == Anchor::Left ? "left" : t.anchor == Anchor::Right ? "right" : "centre";
    const char* colour = t.role == PlacedText::Role::PValue ? (t.sig ? SIG_COLOUR : GREY)
                         : t.role == PlacedText::Role::LastStep || t.role == PlacedText::Role::RowName ? GREY
                                                                                                       : "black";
    s += "set label " + std::to_string(++tag) + " " + gnuplot_text(t.text) + " at " + screen(t.x, t.y) + " " +
         (align[0] == 'c' ? "center" : align) + " font \"," + std::to_string(t.points) + "\" tc rgb \"" + colour +
         "\"\n";
  }
  // Arrows and objects are numbered apart from labels; gnuplot keeps separate tags for each kind.
  int arrow = 0, object = 0;
  const auto line = [&](const KeyEntry& k, const std::string& style) {
    s += "set arrow " + std::to_string(++arrow) + " from " + screen(k.sample_left, k.y) + " to " +
         screen(k.sample_right, k.y) + " nohead " + style + "\n";
  };
  // Draws a lone marker: a label with empty text that carries a point, placed in the middle of the
  // sample.
  const auto point = [&](const KeyEntry& k, const std::string& style) {
    s += "set label " + std::to_string(++tag) + " \"\" at " + screen((k.sample_left + k.sample_right) / 2, k.y) +
         " point " + style + "\n";
  };
  // A box 14 pixels high around the middle of the key line. The first corner is the lower one, as
  // k.y + 7 lies further down the picture.
  const auto box = [&](const KeyEntry& k, const char* colour) {
    s += "set object " + std::to_string(++object) + " rect from " + screen(k.sample_left, k.y + 7) + " to " +
         screen(k.sample_right, k.y - 7) + " fc rgb \"" + colour + "\" fs solid 1.0 border lc rgb \"" + GREY +
         "\" front\n";
  };
  // Samples repeat the line and colour styles that the plot commands use, so a change of style in
  // one place needs the same change in the other.
  for (const auto& k : panel.key) {
    switch (k.sample) {
      case KeyEntry::Sample::Band:
        box(k, BAND_COLOUR);
        break;
      case KeyEntry::Sample::Stable:
        box(k, STABLE_COLOUR);
        break;
      case KeyEntry::Sample::NoEffect:
        line(k, "dt 2 lw 2 lc rgb \"" + std::string(GREY) + "\"");
        break;
      case KeyEntry::Sample::Level:
        line(k, "dt 3 lc rgb \"" + std::string(GREY) + "\"");
        break;
      case KeyEntry::Sample::Pooled:
        line(k, "lw 2 lc rgb \"" + std::string(POOLED_COLOUR) + "\"");
        point(k, "pt " + std::to_string(POOLED_POINT) + " ps 1.4 lc rgb \"" + POOLED_COLOUR + "\"");
        break;
      case KeyEntry::Sample::Zobs:
        line(k, "lw 2 lc rgb \"" + std::string(ZOBS_COLOUR) + "\"");
        point(k, "pt " + std::to_string(ZOBS_POINT) + " ps 1.2 lc rgb \"" + ZOBS_COLOUR + "\"");
        break;
      case KeyEntry::Sample::Sig:
        point(k, "pt " + std::to_string(SIG_POINT) + " ps 2 lw 2 lc rgb \"" + SIG_COLOUR + "\"");
        break;
      case KeyEntry::Sample::PPoint:
        point(k, "pt " + std::to_string(P_POINT) + " ps 0.8 lc rgb \"" + GREY + "\"");
        break;
    }
  }
  // The range the reading names, shaded behind the data of both panels.
  if (l.shade_from > 0)
    s += "set object " + std::to_string(++object) + " rect from first " + number(l.shade_from - 0.5) +
         ", graph 0 to first " + number(l.x_to) + ", graph 1 fc rgb \"" + STABLE_COLOUR +
         "\" fs solid 1.0 noborder behind\n";
  return s;
}

// Fixes the graph at the layout's pixels through absolute margins. Without them gnuplot would
// choose margins from its own labels, and the texts placed by pixel would no longer line up with
// the data.
std::string panel_frame(const Layout& l, const PanelLayout& p) {
  const auto at = [](double pixel, double size) { return number(pixel / size); };
  std::string s = "set lmargin at screen " + at(p.graph.left, PICTURE_WIDTH) + "\nset rmargin at screen " +
                  at(p.graph.right, PICTURE_WIDTH) + "\nset tmargin at screen " +
                  at(PICTURE_HEIGHT - p.graph.top, PICTURE_HEIGHT) + "\nset bmargin at screen " +
                  at(PICTURE_HEIGHT - p.graph.bottom, PICTURE_HEIGHT) + "\n";
  s += "set xrange [" + number(l.x_from) + ":" + number(l.x_to) + "]\n";
  // Tick marks and grid lines at the labelled steps; their labels are the
  // tool's own texts.
  std::string tics;
  // An empty label for each tick leaves the mark and the grid line without a text; steps 1 and 5
  // give ("" 1, "" 5).
  for (const int j : l.labelled_steps) tics += (tics.empty() ? "" : ", ") + std::string("\"\" ") + std::to_string(j);
  s += "set xtics (" + tics + ") nomirror out\n";
  return s;
}

std::string top_panel(const Chart& c, const Layout& l, const DataBlocks& d) {
  std::string s = panel_frame(l, l.top) + panel_texts(l, l.top);
  s += "set ylabel " + gnuplot_text(l.top.y_title) + "\n";
  // Starting from 1 keeps the no-effect line inside the range even when the data lie wholly on one
  // side of it. It also gives log_axis valid ends when nothing can be drawn.
  double low = 1, high = 1;
  for (double v : d.drawn_or) low = std::min(low, v), high = std::max(high, v);
  s += log_axis("y", low, high);
  const std::string no_effect = "1 with lines dt 2 lw 2 lc rgb \"" + std::string(GREY) + "\" notitle";
  // The tag 9999 lies far above the numbers panel_texts counts up to, so the message does not
  // replace one of its labels. A plot command is still needed, since gnuplot draws labels and
  // frame only along with a plot.
  if (d.drawn_or.empty()) {
    s += "set label 9999 \"no pooled odds ratio can be drawn\" at graph 0.5, graph 0.5 center\n";
    s += "plot " + no_effect + "\n";
  } else {
    s += "plot ";
    // The band comes first because gnuplot draws in the order of the list: it must lie under the
    // dashed line and the curve.
    if (c.confidence_band && d.band_rows > 0)
      s += "$band using 1:2:3 with filledcurves fc rgb \"" + std::string(BAND_COLOUR) +
           "\" fs solid 1.0 noborder notitle, \\\n  ";
    s += no_effect + ", \\\n  $pooled using 1:2 with linespoints lw 2 pt " + std::to_string(POOLED_POINT) +
         " ps 1.4 lc rgb \"" + POOLED_COLOUR + "\" notitle\n";
  }
  // These settings would otherwise carry over into the lower panel: its labels would mix with
  // leftovers of this one, and a linear Zobs axis would still be logarithmic.
  s += "unset label\nunset arrow\nunset object\nunset logscale y\n";
  return s;
}

// Drawn last, so its settings for the right-hand axis and the border need no undoing.
std::string bottom_panel(const Layout& l, const DataBlocks& d) {
  std::string s = panel_frame(l, l.bottom) + panel_texts(l, l.bottom);
  s += "set ylabel " + gnuplot_text(l.bottom.y_title) + "\n";
  if (d.zobs_log && d.zobs_points > 0)
    s += log_axis("y", d.zobs_low, d.zobs_high);
  else
    s += "set ytics auto nomirror out\nset yrange [0:" + number(d.zobs_high > 0 ? d.zobs_high * LINEAR_HEADROOM : 1) +
         "]\n";
  // Border 11 is bottom (1), left (2) and right (8), so the p-value axis gets a line of its own.
  // The range ends at 1.05 to keep a point at p = 1 clear of the edge.
  if (l.p_points)
    s += "set y2range [0:1.05]\nset y2tics (\"0\" 0, \"0.25\" 0.25, \"0.5\" 0.5, \"0.75\" 0.75, "
         "\"1\" 1) nomirror out\nset y2label \"p-value\"\nset border 11\n";
  // Plotting NaN draws no point but makes gnuplot put out the frame, the axes and the texts.
  if (d.zobs_points == 0) {
    s += "plot NaN notitle\n";
    return s;
  }
  s += "plot $zobs using 1:2 with linespoints lw 2 pt " + std::to_string(ZOBS_POINT) + " ps 1.2 lc rgb \"" +
       ZOBS_COLOUR + "\" notitle";
  if (d.sig_points > 0)
    s += ", \\\n  $sig using 1:2 with points pt " + std::to_string(SIG_POINT) + " ps 3 lw 2 lc rgb \"" + SIG_COLOUR +
         "\" notitle";
  // Two different things share a name: l.p_points says that the layout wants p-values on the
  // right-hand axis, d.p_points counts the rows there are to draw.
  if (l.p_points && d.p_points > 0) {
    s += ", \\\n  0.05 axes x1y2 with lines dt 3 lc rgb \"" + std::string(GREY) + "\" notitle";
    s += ", \\\n  $p using 1:2 axes x1y2 with points pt " + std::to_string(P_POINT) + " ps 0.8 lc rgb \"" + GREY +
         "\" notitle";
  }
  return s + "\n";
}

}  // namespace

std::string gnuplot_text(std::string_view text) {
  // Control characters become visible escapes first; then every character
  // but letters, digits and a few plain signs is written as an octal escape,
  // which gnuplot turns back into the character only after it has looked for
  // backquotes, macros and the like: nothing in the text can run a command.
  const std::string shown = printable(text);
  std::string out = "\"";
  for (const char c : shown) {
    // isalnum needs a value in the range of unsigned char; a plain char may be negative for bytes
    // above 127.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::string_view(" .,:-+=()%/<>_").find(c) != std::string_view::npos) {
      out += c;
    } else {
      char buf[8];
      // Three digits in every case, so that a digit following in the text is not read as part of
      // the escape: "$1" becomes \0441.
      std::snprintf(buf, sizeof buf, "\\%03o", byte);
      out += buf;
    }
  }
  return out + "\"";
}

Format format_for(std::string_view output_name) {
  constexpr std::string_view SVG = ".svg";
  // Without this check the subtraction below would wrap around for a name shorter than the suffix,
  // and substr would throw.
  if (output_name.size() < SVG.size()) return Format::Png;
  const std::string_view tail = output_name.substr(output_name.size() - SVG.size());
  for (std::size_t i = 0; i < SVG.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != SVG[i]) return Format::Png;
  return Format::Svg;
}

std::vector<std::pair<std::string, double>> log_ticks(double lo, double hi) {
  // Rounding outwards makes the decades cover the range; ticks_of then drops the ticks outside it.
  // For 0.2 to 1.25 this gives first = -1 and last = 1.
  const int first = static_cast<int>(std::floor(std::log10(lo)));
  const int last = static_cast<int>(std::ceil(std::log10(hi)));
  // From sparse to dense: the first set that gives enough ticks, and not too
  // many, wins.
  const std::vector<std::vector<double>> sets = {{1},
                                                 {1, 3},
                                                 {1, 2, 5},
                                                 {1, 2, 3, 5},
                                                 {1, 2, 3, 5, 7},
                                                 {1, 1.5, 2, 3, 4, 5, 7},
                                                 {1, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9}};
  // For 0.2 to 1.25 the sets give 1, 2 and 3 ticks, then {1, 2, 3, 5} gives 0.2, 0.3, 0.5 and 1
  // and is taken.
  for (const auto& mantissas : sets) {
    auto ticks = ticks_of(lo, hi, first, last, mantissas, 1);
    if (ticks.size() >= MIN_LOG_TICKS && ticks.size() <= MAX_LOG_TICKS) return ticks;
    if (ticks.size() > MAX_LOG_TICKS) {
      // A wide range: powers of ten, every so many.
      int every = 1;
      while (ticks.size() > MAX_LOG_TICKS) ticks = ticks_of(lo, hi, first, last, {1}, ++every);
      return ticks;
    }
  }
  // A narrow range: evenly spaced ticks of 1, 2 or 5 times a power of ten.
  const double span = hi - lo;
  // The largest power of ten not above the span, so the span holds between 1 and 10 such steps.
  double step = std::pow(10.0, std::floor(std::log10(span)));
  // The divisors multiply up to 1, 2, 5, 10, 20, 50, 100, which keeps the step at 1, 2 or 5 times
  // a power of ten. A span of 0.15 starts at 0.1 (1.5 steps), then tries 0.05 (3) and stops at
  // 0.02 (7.5).
  for (const double shrink : {1.0, 2.0, 2.5, 2.0, 2.0, 2.5, 2.0}) {
    step /= shrink;
    if (span / step >= static_cast<double>(MIN_LOG_TICKS)) break;
  }
  std::vector<std::pair<std::string, double>> out;
  // Multiplying k by the step avoids the error that repeated addition would build up. From 0.8 to
  // 1.25 with step 0.1, k runs from 8 to 12.
  for (double k = std::ceil(lo / step); k * step <= hi; ++k) out.emplace_back(tick_label(k * step), k * step);
  return out;
}

std::string gnuplot_script(const Chart& c, Format format, std::vector<std::string>& notes) {
  const Layout layout = lay_out(c);
  const DataBlocks data = data_blocks(c, notes);
  std::string s = "set encoding utf8\n";
  // noenhanced makes gnuplot print characters such as _ and ^ as they are instead of reading them
  // as markup.
  s += std::string("set terminal ") + (format == Format::Svg ? "svg" : "pngcairo") + " size " +
       std::to_string(PICTURE_WIDTH) + "," + std::to_string(PICTURE_HEIGHT) +
       " font \"Sans,14\" noenhanced background rgb \"white\"\n";
  s += "set output\n";  // gnuplot's standard output, which the caller redirects
  s += data.text;
  s += "set multiplot\nunset key\nset xlabel \"\"\n";
  // Border 3 is bottom and left; the lower panel widens it when it needs a right-hand axis.
  s += "set grid xtics ytics lc rgb \"#d0d0d0\"\nset border 3\n";
  s += top_panel(c, layout, data);
  s += bottom_panel(layout, data);
  s += "unset multiplot\n";
  return s;
}

}  // namespace permut::plot
