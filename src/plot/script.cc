#include "plot/script.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "textio/transcript_text.h"

namespace permut::plot {
namespace {

// The report prints the steps whose p-value is at least this.
constexpr float SIG_LEVEL = transcript::SIGNIFICANCE_LEVEL;
// Steps above this count get their p-values written upright so they do not
// run into each other; above the second count they are drawn as points.
constexpr int UPRIGHT_LABELS_ABOVE = 20;
constexpr int LABELLED_STEPS = 40;
// Step-axis tics are thinned to keep at most about this many.
constexpr int MAX_STEP_TICS = 25;
constexpr int MAX_YEAR_TICS = 15;
// Room above and below the data on the log scale, as a factor.
constexpr double LOG_MARGIN = 1.25;
// A log axis gets at least this many labelled ticks, and about at most the
// second figure.
constexpr std::size_t MIN_LOG_TICKS = 4;
constexpr std::size_t MAX_LOG_TICKS = 12;

// Where the parts of the picture stand, as fractions of its height from the
// bottom. Each panel's key has a row of its own between the panel's title and
// its graph, so it never covers a point or a label.
struct PanelPlace {
  double graph_top, graph_bottom, key_row;
};
constexpr PanelPlace TOP_PANEL = {0.845, 0.585, 0.880};
constexpr PanelPlace BOTTOM_PANEL = {0.405, 0.085, 0.440};

const char* const POOLED_COLOUR = "#1f4e9c";
const char* const BAND_COLOUR = "#c6d4ee";
const char* const ZOBS_COLOUR = "#b03a2e";
const char* const SIG_COLOUR = "#1e8449";
const char* const GREY = "#606060";

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string tick_label(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Gnuplot text in double quotes, a line break written as \n. Years and
// labels come from the user's files, so quotes and backslashes are escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int step_tic_interval(int steps, int most) {
  int every = 1;
  while (steps / every > most) every = every == 1 ? 2 : every == 2 ? 5 : every * 2;
  return every;
}

std::string xtics(const Chart& c) {
  const int steps = static_cast<int>(c.steps.size());
  if (c.x_labels.empty())
    return "set xtics " + std::to_string(step_tic_interval(steps, MAX_STEP_TICS)) + " nomirror out\n";
  // Years are wider than step numbers: fewer of them.
  const int every = step_tic_interval(steps, MAX_YEAR_TICS);
  std::string list;
  for (int j = 1; j <= steps; j += every)
    list += (list.empty() ? "" : ", ") + quoted(c.x_labels[j - 1]) + " " + std::to_string(j);
  return "set xtics (" + list + ") nomirror out\n";
}

std::vector<std::pair<std::string, double>> ticks_of(double lo, double hi, int first, int last,
                                                     const std::vector<double>& mantissas, int every_power) {
  std::vector<std::pair<std::string, double>> out;
  for (int e = first; e <= last; ++e) {
    if ((e - first) % every_power != 0) continue;
    for (double m : mantissas) {
      const double v = m * std::pow(10.0, e);
      if (v >= lo && v <= hi) out.emplace_back(tick_label(v), v);
    }
  }
  return out;
}

}  // namespace

Format format_for(std::string_view output_name) {
  constexpr std::string_view SVG = ".svg";
  if (output_name.size() < SVG.size()) return Format::Png;
  const std::string_view tail = output_name.substr(output_name.size() - SVG.size());
  for (std::size_t i = 0; i < SVG.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != SVG[i]) return Format::Png;
  return Format::Svg;
}


std::vector<std::pair<std::string, double>> log_ticks(double lo, double hi) {
  const int first = static_cast<int>(std::floor(std::log10(lo)));
  const int last = static_cast<int>(std::ceil(std::log10(hi)));
  // From sparse to dense: the first set that gives enough ticks, and not too
  // many, wins.
  const std::vector<std::vector<double>> sets = {
      {1}, {1, 3}, {1, 2, 5}, {1, 2, 3, 5}, {1, 2, 3, 5, 7}, {1, 1.5, 2, 3, 4, 5, 7}, {1, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8, 9}};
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
  double step = std::pow(10.0, std::floor(std::log10(span)));
  for (const double shrink : {1.0, 2.0, 2.5, 2.0, 2.0, 2.5, 2.0}) {
    step /= shrink;
    if (span / step >= static_cast<double>(MIN_LOG_TICKS)) break;
  }
  std::vector<std::pair<std::string, double>> out;
  for (double k = std::ceil(lo / step); k * step <= hi; ++k) out.emplace_back(tick_label(k * step), k * step);
  return out;
}


std::string gnuplot_script(const Chart& c, Format format, std::vector<std::string>& notes) {
  const int steps = static_cast<int>(c.steps.size());
  const std::string x_title = c.x_labels.empty() ? "information step" : "year of the information step";
  std::string s;
  s += "set encoding utf8\n";
  s += std::string("set terminal ") + (format == Format::Svg ? "svg" : "pngcairo") + " size " +
       std::to_string(PICTURE_WIDTH) + "," + std::to_string(PICTURE_HEIGHT) +
       " font \"Sans,14\" noenhanced background rgb \"white\"\n";
  s += "set output\n";  // gnuplot's standard output, which the caller redirects

  // Data blocks.
  std::vector<double> drawn_or;
  s += "$pooled << EOD\n";
  for (const auto& r : c.steps) {
    if (std::isfinite(r.pooled) && r.pooled > 0) {
      s += std::to_string(r.step) + " " + number(r.pooled) + "\n";
      drawn_or.push_back(r.pooled);
    } else {
      notes.push_back("step " + std::to_string(r.step) + ": the pooled odds ratio " + number(r.pooled) +
                      " cannot be drawn on a log scale and is left out");
    }
  }
  s += "EOD\n";
  int band_rows = 0;
  if (c.confidence_band) {
    s += "$band << EOD\n";
    for (const auto& r : c.steps) {
      const bool ok = std::isfinite(r.ci_lower) && r.ci_lower > 0 && std::isfinite(r.ci_upper) && r.ci_upper > 0;
      if (ok) {
        s += std::to_string(r.step) + " " + number(r.ci_lower) + " " + number(r.ci_upper) + "\n";
        drawn_or.push_back(r.ci_lower);
        drawn_or.push_back(r.ci_upper);
        ++band_rows;
      } else {
        notes.push_back("step " + std::to_string(r.step) + ": the confidence limits " + number(r.ci_lower) + ", " +
                        number(r.ci_upper) + " cannot be drawn on a log scale and are left out");
      }
    }
    s += "EOD\n";
  }

  double zmax = 0;
  int zpoints = 0, sig_points = 0, other_points = 0, below_points = 0;
  std::string zobs_rows, sig_rows, other_rows, below_rows;
  for (const auto& r : c.steps) {
    if (!r.has_zobs) continue;
    const std::string step = std::to_string(r.step);
    if (!std::isfinite(r.zobs)) {
      notes.push_back("step " + step + ": Zobs " + number(r.zobs) + " cannot be drawn and is left out");
      continue;
    }
    // Each row: step, Zobs, p-value (0 when only "below 0.05" is known), its text.
    const std::string point = step + " " + number(r.zobs) + " ";
    zobs_rows += point + "\n";
    zmax = std::max(zmax, r.zobs);
    ++zpoints;
    if (r.p == ChartStep::P::Value && r.p_value >= SIG_LEVEL) {
      sig_rows += point + number(r.p_value) + " " + quoted(p_text(r.p_value)) + "\n";
      ++sig_points;
    } else if (r.p == ChartStep::P::Value && !std::isnan(r.p_value)) {
      other_rows += point + number(r.p_value) + " " + quoted(p_text(r.p_value)) + "\n";
      ++other_points;
    } else if (r.p == ChartStep::P::BelowLevel) {
      below_rows += point + "0 \"p<0.050\"\n";
      ++below_points;
    }
  }
  s += "$zobs << EOD\n" + zobs_rows + "EOD\n";
  s += "$sig << EOD\n" + sig_rows + "EOD\n";
  s += "$other << EOD\n" + other_rows + "EOD\n";
  s += "$below << EOD\n" + below_rows + "EOD\n";

  // Up to LABELLED_STEPS steps each p-value is written above its point; beyond
  // that the texts would run into each other, and the p-values are drawn as
  // points against a right-hand axis instead.
  const bool labelled = steps <= LABELLED_STEPS;
  const bool upright = steps > UPRIGHT_LABELS_ABOVE;
  const double right = labelled ? 0.96 : 0.91;

  s += "set multiplot title " + quoted(c.title) + " font \",18\"\n";
  s += "set lmargin at screen 0.10\nset rmargin at screen " + number(right) + "\n";
  s += "set xrange [0.5:" + std::to_string(steps) + ".5]\n";
  s += xtics(c) + "set mxtics 1\n";
  s += "set xlabel " + quoted(x_title) + " offset 0,0.3\n";
  s += "set grid xtics ytics lc rgb \"#d0d0d0\"\n";
  s += "set border 3\nset ytics nomirror out\n";
  const auto key_at = [&](const PanelPlace& p) {
    return "set key at screen " + number((0.10 + right) / 2) + ", screen " + number(p.key_row) +
           " center center horizontal nobox reverse Left samplen 2.5 width -1 maxrows 1\n";
  };
  const auto margins = [](const PanelPlace& p) {
    return "set tmargin at screen " + number(p.graph_top) + "\nset bmargin at screen " + number(p.graph_bottom) + "\n";
  };

  // Panel 1: pooled odds ratio on a log scale, reference line at 1.
  s += margins(TOP_PANEL) + key_at(TOP_PANEL);
  s += "set title " +
       quoted(c.confidence_band ? "Pooled odds ratio after each step (random effects), with its 95 % confidence band"
                                : "Pooled odds ratio after each step (random effects)") +
       " offset 0,1.6\n";
  s += "set ylabel \"pooled odds ratio (log scale)\"\nset logscale y\n";
  double lo = 1, hi = 1;
  for (double v : drawn_or) lo = std::min(lo, v), hi = std::max(hi, v);
  lo /= LOG_MARGIN;
  hi *= LOG_MARGIN;
  s += "set yrange [" + number(lo) + ":" + number(hi) + "]\n";
  std::string tics;
  for (const auto& [label, v] : log_ticks(lo, hi)) tics += (tics.empty() ? "" : ", ") + quoted(label) + " " + number(v);
  s += "set ytics (" + tics + ")\n";
  const std::string no_effect =
      "1 with lines dt 2 lw 2 lc rgb \"" + std::string(GREY) + "\" title \"no effect (OR 1)\"";
  if (drawn_or.empty()) {
    s += "set label 2 \"no pooled odds ratio can be drawn\" at graph 0.5, graph 0.5 center\n";
    s += "plot " + no_effect + "\n";
  } else {
    s += "plot ";
    if (band_rows > 0)
      s += "$band using 1:2:3 with filledcurves fc rgb \"" + std::string(BAND_COLOUR) +
           "\" fs solid 1.0 noborder title \"95 % confidence band\", \\\n  ";
    s += no_effect + ", \\\n  $pooled using 1:2 with linespoints lw 2 pt " + std::to_string(POOLED_POINT) +
         " ps 1.4 lc rgb \"" + POOLED_COLOUR + "\" title \"pooled odds ratio\"\n";
  }
  s += "unset label\nunset logscale y\n";

  // Panel 2: Zobs, the p-values, "sig" steps ringed.
  s += margins(BOTTOM_PANEL) + key_at(BOTTOM_PANEL);
  s += "set title \"Stability statistic Zobs from each step on, with permutation p-values\" offset 0,1.6\n";
  s += "set ylabel \"Zobs (0 = no further change)\"\nset ytics auto\n";
  // Headroom above the highest point for its p-value, more when written upright.
  s += "set yrange [0:" + number(zmax > 0 ? zmax * (!labelled ? 1.1 : upright ? 1.6 : 1.25) : 1) + "]\n";
  if (!labelled)
    s += "set y2range [0:1.05]\nset y2tics (\"0\" 0, \"0.25\" 0.25, \"0.5\" 0.5, \"0.75\" 0.75, "
         "\"1\" 1) nomirror out\nset y2label \"p-value\"\nset border 11\n";
  const std::string label_style = upright ? "rotate by 90 left offset 0,1.2" : "center offset 0,1.4";
  if (zpoints > 0 && !c.p_note.empty())
    s += "set label 2 " + quoted(c.p_note) + " at graph 0.02, graph 0.93 left\n";
  // The last step ends the sums: say so. With few steps in its column at mid
  // height, where no point and no p-value stands (Zobs falls towards the last
  // steps, so their labels are low); with many in the axis title.
  if (!c.steps.back().has_zobs) {
    if (labelled && !upright)
      s += "set label 3 \"last step:\\nno change\\nratio\" at first " + std::to_string(steps) +
           ", graph 0.45 center tc rgb \"" + GREY + "\"\n";
    else
      s += "set xlabel " + quoted(x_title + " (the last step, " + std::to_string(steps) + ", has no change ratio)") +
           " offset 0,0.3\n";
  }
  if (zpoints == 0) {
    s += "set label 1 " + quoted(c.zobs_note.empty() ? "no Zobs value can be drawn" : c.zobs_note) +
         " at graph 0.5, graph 0.5 center\n";
    s += "unset key\nplot NaN notitle\n";
  } else {
    s += "plot $zobs using 1:2 with linespoints lw 2 pt " + std::to_string(ZOBS_POINT) + " ps 1.2 lc rgb \"" +
         ZOBS_COLOUR + "\" title \"Zobs\"";
    if (sig_points > 0)
      s += ", \\\n  $sig using 1:2 with points pt " + std::to_string(SIG_POINT) + " ps 3 lw 2 lc rgb \"" + SIG_COLOUR +
           "\" title " + quoted(labelled ? "p ≥ 0.05 (printed \"sig\")" : "p ≥ 0.05 (sig)");
    if (labelled) {
      if (sig_points > 0)
        s += ", \\\n  $sig using 1:2:4 with labels " + label_style + " tc rgb \"" + SIG_COLOUR + "\" notitle";
      for (const char* block : {"$other", "$below"})
        if ((block[1] == 'o' ? other_points : below_points) > 0)
          s += ", \\\n  " + std::string(block) + " using 1:2:4 with labels " + label_style + " tc rgb \"" + GREY +
               "\" notitle";
    } else if (sig_points + other_points + below_points > 0) {
      s += ", \\\n  0.05 axes x1y2 with lines dt 3 lc rgb \"" + std::string(GREY) + "\" title \"p = 0.05\"";
      s += ", \\\n  '+' using 1:(NaN) with points pt " + std::to_string(P_POINT) + " lc rgb \"" + GREY +
           "\" title \"p-value, right axis\"";
      for (const char* block : {"$sig", "$other", "$below"})
        s += ", \\\n  " + std::string(block) + " using 1:3 axes x1y2 with points pt " + std::to_string(P_POINT) +
             " ps 0.8 lc rgb \"" + GREY + "\" notitle";
    }
    s += "\n";
  }
  s += "unset multiplot\n";
  return s;
}

}  // namespace permut::plot
