#include "plot/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "printable/printable.h"

namespace permut::plot {
namespace {

constexpr double WIDTH = PICTURE_WIDTH;
constexpr double HEIGHT = PICTURE_HEIGHT;
// Pixels per point: the PNG terminal draws at 96 dots per inch.
constexpr double PIXELS_PER_POINT = 96.0 / 72.0;
// Half the height of a line of text, as a share of the em: the letters with
// their accents and descenders.
constexpr double HALF_LINE = 0.6;
// The least room between two texts side by side.
constexpr double GAP = 6;

// The graph's left edge; its right edge, and that with a p-value axis on the
// right.
constexpr double GRAPH_LEFT = 0.10 * WIDTH;
constexpr double GRAPH_RIGHT = 0.96 * WIDTH;
constexpr double GRAPH_RIGHT_WITH_P_AXIS = 0.91 * WIDTH;

// The rows of the picture, from the top: the middle line of each text row,
// 24 pixels apart so that rows of 14-point text never touch.
constexpr double TITLE_Y = 22, SUMMARY_Y = 48;
constexpr double TOP_AREA_TOP = 62, TOP_AREA_BOTTOM = 478;
constexpr double TOP_TITLE_Y = 78, TOP_NOTE_Y = 102, TOP_KEY_Y = 128;
constexpr double TOP_GRAPH_TOP = 150, TOP_GRAPH_BOTTOM = 408;
constexpr double TOP_X_LABEL_Y = 428, STUDIES_Y = 452;
constexpr double BOTTOM_TITLE_Y = 494, BOTTOM_NOTE_Y = 518, BOTTOM_KEY_Y = 544;
constexpr double FIRST_P_ROW_Y = 570, ROW_STEP = 24;
constexpr double BOTTOM_GRAPH_BOTTOM = 800, BOTTOM_X_LABEL_Y = 820, X_TITLE_Y = 848;
// The room gnuplot's tick labels take beside a graph, up and down from its
// edges by half a line.
constexpr double TICK_LABEL_OVERHANG = 12;
// Key samples and their spacing.
constexpr double SAMPLE_LENGTH = 30, SAMPLE_GAP = 5, ENTRY_GAP = 18, KEY_MARGIN = 20;

// The advance widths of DejaVu Sans for the printable ASCII characters, in
// thousandths of an em, from the space (0x20) to the tilde (0x7e).
constexpr short ADVANCE[95] = {
    318, 401, 460, 838, 636, 950, 780,  275, 390, 390, 500, 838, 318, 361, 318, 337,  // space to /
    636, 636, 636, 636, 636, 636, 636,  636, 636, 636,                                // 0 to 9
    337, 337, 838, 838, 838, 531, 1000,                                               // : to @
    684, 686, 698, 770, 632, 575, 775,  752, 295, 295, 656, 557, 863,                 // A to M
    748, 787, 603, 787, 695, 635, 611,  732, 684, 989, 685, 611, 685,                 // N to Z
    390, 337, 390, 838, 500, 500,                                                     // [ to `
    613, 635, 550, 635, 615, 352, 635,  634, 278, 278, 579, 278, 974,                 // a to m
    634, 612, 635, 635, 411, 521, 392,  634, 592, 818, 592, 592, 525,                 // n to z
    636, 337, 636, 838,                                                               // { to ~
};

double em(int points) { return points * PIXELS_PER_POINT; }

Box box_of(double x, double y, double width, Anchor anchor, int points) {
  const double left = anchor == Anchor::Left ? x : anchor == Anchor::Right ? x - width : x - width / 2;
  const double half = HALF_LINE * em(points);
  return {left, y - half, left + width, y + half};
}

PlacedText place(PlacedText::Role role, std::string text, double x, double y, Anchor anchor = Anchor::Centre,
                 int points = 14) {
  PlacedText t{.role = role, .text = std::move(text), .x = x, .y = y, .anchor = anchor, .points = points};
  t.box = box_of(x, y, text_width(t.text, points), anchor, points);
  return t;
}

// `text` cut at a character boundary, with "...", to fit `width`.
std::string fitted(const std::string& text, double width, int points) {
  if (text_width(text, points) <= width) return text;
  std::string out = text;
  while (!out.empty() && text_width(out + "...", points) > width) {
    out.pop_back();
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xc0) out.pop_back();
  }
  return out + "...";
}

std::string short_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

bool drawable_band(const ChartStep& s) {
  return std::isfinite(s.ci_lower) && s.ci_lower > 0 && std::isfinite(s.ci_upper) && s.ci_upper > 0;
}

// The text of step s's p-value, or "" when it has none to write; without
// the prefix "p=" ("0.39", "<0.05") when `prefix` is false.
std::string p_label(const ChartStep& s, int decimals, bool prefix = true) {
  if (!s.has_zobs) return {};
  std::string text;
  if (s.p == ChartStep::P::Value && !std::isnan(s.p_value))
    text = p_text(s.p_value, decimals);
  else if (s.p == ChartStep::P::BelowLevel)
    text = decimals == 2 ? "p<0.05" : "p<0.050";
  if (!prefix && !text.empty()) text.erase(0, text[1] == '=' ? 2 : 1);
  return text;
}

// Places texts along a row, each centred on its step and moved inside
// [left, right] when it would cross an edge; false when two of them come
// closer than GAP.
bool fits_in_row(std::vector<PlacedText>& row, double left, double right) {
  for (auto& t : row) {
    const double width = t.box.right - t.box.left;
    const double shift = std::max(0.0, left - t.box.left) - std::max(0.0, t.box.right - right);
    t.box.left += shift, t.box.right += shift, t.x += shift;
    if (width > right - left) return false;
  }
  for (std::size_t i = 1; i < row.size(); ++i)
    if (row[i].box.left < row[i - 1].box.right + GAP) return false;
  return true;
}

// The key of a panel: entries side by side, the whole centred in its row.
void lay_out_key(PanelLayout& panel, std::vector<std::pair<KeyEntry::Sample, std::string>> entries, double y,
                 std::vector<PlacedText>& texts) {
  double total = 0;
  for (const auto& [sample, text] : entries) total += SAMPLE_LENGTH + SAMPLE_GAP + text_width(text, 14) + ENTRY_GAP;
  total -= ENTRY_GAP;
  double x = (panel.graph.left + panel.graph.right) / 2 - total / 2;
  x = std::max(x, KEY_MARGIN);
  panel.key_box = {x, y - HALF_LINE * em(14), x + total, y + HALF_LINE * em(14)};
  for (auto& [sample, text] : entries) {
    panel.key.push_back({sample, x, x + SAMPLE_LENGTH, y});
    x += SAMPLE_LENGTH + SAMPLE_GAP;
    texts.push_back(place(PlacedText::Role::Key, text, x, y, Anchor::Left));
    x = texts.back().box.right + ENTRY_GAP;
  }
}

}  // namespace

bool Box::intersects(const Box& o) const {
  return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
}

bool Box::inside(const Box& o) const {
  return left >= o.left && right <= o.right && top >= o.top && bottom <= o.bottom;
}

double text_width(std::string_view text, int points) {
  double thousandths = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f)
      thousandths += ADVANCE[byte - 0x20];
    else if ((byte & 0xc0) != 0x80)
      thousandths += 1000;  // one em per character outside ASCII
  }
  return thousandths / 1000 * em(points);
}

double Layout::x_pixel(double step) const {
  return top.graph.left + (step - x_from) / (x_to - x_from) * (top.graph.right - top.graph.left);
}

namespace {

// The x axis: the steps, their labels, and the room the widest of them needs.
struct XAxis {
  explicit XAxis(const Chart& c)
      : chart(c),
        n(static_cast<int>(c.steps.size())),
        any_studies(std::any_of(c.steps.begin(), c.steps.end(), [](const ChartStep& s) { return s.studies > 0; })) {
    // The widest label under the axis decides the room at both ends and the
    // gap between labelled steps.
    for (const auto& s : chart.steps) {
      widest = std::max(widest, text_width(label(s.step), 14));
      if (any_studies) widest = std::max(widest, text_width(std::to_string(s.studies), 14));
    }
  }

  std::string label(int step) const {
    return chart.x_labels.empty() ? std::to_string(step) : chart.x_labels[static_cast<std::size_t>(step) - 1];
  }

  // Sets the x axis of both panels for a graph right edge; returns the
  // spacing of steps.
  double set(Layout& l, double right) const {
    l.top.graph.left = l.bottom.graph.left = GRAPH_LEFT;
    l.top.graph.right = l.bottom.graph.right = right;
    const double length = right - GRAPH_LEFT, half = widest / 2 + 2;
    // pad * spacing >= half, with spacing = length / (n - 1 + 2 pad).
    const double pad = std::max(0.5, half * (n - 1) / (length - 2 * half));
    l.x_from = 1 - pad;
    l.x_to = n + pad;
    return length / (n - 1 + 2 * pad);
  }

  const Chart& chart;
  const int n;
  const bool any_studies;
  double widest = 0;
};

// The p-values: the first form that fits, from one row of three decimals
// to three rows of two, with the form set in `l`; else none, with
// l.p_points set: points against a right-hand axis.
std::vector<PlacedText> place_p_values(Layout& l, const Chart& chart) {
  bool any_p = false;
  for (const auto& s : chart.steps) any_p = any_p || !p_label(s, 3).empty();
  if (!any_p) return {};
  struct Form {
    int decimals, rows;
    bool prefix;
  };
  for (const auto& [decimals, rows, prefix] :
       {Form{3, 1, true}, {3, 2, true}, {2, 2, true}, {3, 3, true}, {2, 3, true}, {2, 2, false}, {2, 3, false}}) {
    std::vector<std::vector<PlacedText>> row(static_cast<std::size_t>(rows));
    std::size_t k = 0;
    for (const auto& s : chart.steps) {
      const std::string text = p_label(s, decimals, prefix);
      if (text.empty()) continue;
      const std::size_t r = k++ % static_cast<std::size_t>(rows);
      PlacedText t = place(PlacedText::Role::PValue, text, l.x_pixel(s.step),
                           FIRST_P_ROW_Y + ROW_STEP * static_cast<double>(r));
      t.step = s.step;
      t.sig = is_sig(s);
      row[r].push_back(std::move(t));
    }
    if (std::all_of(row.begin(), row.end(),
                    [&](auto& texts) { return fits_in_row(texts, l.top.graph.left, l.top.graph.right); })) {
      l.p_rows = rows;
      l.p_decimals = decimals;
      l.p_prefix = prefix;
      std::vector<PlacedText> placed;
      for (auto& r : row) placed.insert(placed.end(), r.begin(), r.end());
      return placed;
    }
  }
  l.p_points = true;
  return {};
}

// The labelled steps: every k-th, the first and the last always.
void label_steps(Layout& l, const XAxis& axis, double spacing) {
  const int n = axis.n;
  int every = 1;
  while (every * spacing < axis.widest + GAP) ++every;
  for (int j = 1; j <= n; j += every) l.labelled_steps.push_back(j);
  if (l.labelled_steps.back() != n) {
    if (l.labelled_steps.size() > 1 && (n - l.labelled_steps.back()) * spacing < axis.widest + GAP)
      l.labelled_steps.pop_back();
    l.labelled_steps.push_back(n);
  }
}

// The panels' areas and graphs, and the room gnuplot's tick labels take.
void lay_out_panels(Layout& l) {
  const double right = l.top.graph.right;
  l.top.area = {0, TOP_AREA_TOP, WIDTH, TOP_AREA_BOTTOM};
  l.top.graph.top = TOP_GRAPH_TOP;
  l.top.graph.bottom = TOP_GRAPH_BOTTOM;
  l.bottom.area = {0, TOP_AREA_BOTTOM, WIDTH, HEIGHT};
  l.bottom.graph.top = l.p_rows > 0 ? FIRST_P_ROW_Y + ROW_STEP * (l.p_rows - 1) + HALF_LINE * em(14) + GAP
                                    : BOTTOM_KEY_Y + HALF_LINE * em(14) + TICK_LABEL_OVERHANG + 2;
  l.bottom.graph.bottom = BOTTOM_GRAPH_BOTTOM;
  for (const PanelLayout* p : {&l.top, &l.bottom}) {
    l.reserved.push_back({0, p->graph.top - TICK_LABEL_OVERHANG, p->graph.left, p->graph.bottom + TICK_LABEL_OVERHANG});
  }
  if (l.p_points)
    l.reserved.push_back(
        {right, l.bottom.graph.top - TICK_LABEL_OVERHANG, WIDTH, l.bottom.graph.bottom + TICK_LABEL_OVERHANG});
}

double middle_of(const Layout& l) { return (GRAPH_LEFT + l.top.graph.right) / 2; }

// The picture's title and summary, then the top panel: its title, the final
// pooled odds ratio, the key.
void lay_out_top_panel(Layout& l, const Chart& chart) {
  auto& texts = l.texts;
  const double middle = middle_of(l);
  // The title is measured as it will be shown: its control characters
  // written as escapes.
  texts.push_back(place(PlacedText::Role::Title, fitted(printable(chart.title), WIDTH - 2 * KEY_MARGIN, 18), WIDTH / 2,
                        TITLE_Y, Anchor::Centre, 18));
  texts.push_back(
      place(PlacedText::Role::Summary, fitted(chart.summary, WIDTH - 2 * KEY_MARGIN, 14), WIDTH / 2, SUMMARY_Y));

  texts.push_back(place(PlacedText::Role::PanelTitle,
                        chart.confidence_band
                            ? "Pooled odds ratio after each step (random effects), with its 95 % confidence band"
                            : "Pooled odds ratio after each step (random effects)",
                        middle, TOP_TITLE_Y));
  const ChartStep& last = chart.steps.back();
  std::string final_or = "After the last step, " + step_name(chart, last.step) + ": pooled OR " +
                         short_number(last.pooled);
  final_or += chart.confidence_band ? ", 95 % CI " + short_number(last.ci_lower) + " to " + short_number(last.ci_upper)
                                    : " (a transcript has no confidence limits)";
  texts.push_back(place(PlacedText::Role::Note, fitted(final_or, WIDTH - 2 * KEY_MARGIN, 14), middle, TOP_NOTE_Y));
  std::vector<std::pair<KeyEntry::Sample, std::string>> top_key;
  if (chart.confidence_band && std::any_of(chart.steps.begin(), chart.steps.end(), drawable_band))
    top_key.emplace_back(KeyEntry::Sample::Band, "95 % confidence band");
  top_key.emplace_back(KeyEntry::Sample::NoEffect, "no effect (OR 1)");
  top_key.emplace_back(KeyEntry::Sample::Pooled, "pooled odds ratio");
  lay_out_key(l.top, top_key, TOP_KEY_Y, texts);
}

// The rows under the axes: the labelled steps and their study counts.
void lay_out_axis_rows(Layout& l, const Chart& chart, const XAxis& axis) {
  auto& texts = l.texts;
  for (const int j : l.labelled_steps) {
    const double x = l.x_pixel(j);
    for (const double y : {TOP_X_LABEL_Y, BOTTOM_X_LABEL_Y}) {
      texts.push_back(place(PlacedText::Role::XLabel, axis.label(j), x, y));
      texts.back().step = j;
    }
    if (axis.any_studies) {
      texts.push_back(place(PlacedText::Role::Studies,
                            std::to_string(chart.steps[static_cast<std::size_t>(j) - 1].studies), x, STUDIES_Y));
      texts.back().step = j;
    }
  }
  if (axis.any_studies)
    texts.push_back(place(PlacedText::Role::RowName, "studies", GRAPH_LEFT - 10, STUDIES_Y, Anchor::Right));
}

bool any_drawable_zobs(const Chart& chart) {
  return std::any_of(chart.steps.begin(), chart.steps.end(),
                     [](const ChartStep& s) { return s.has_zobs && std::isfinite(s.zobs); });
}

// The bottom panel: its title, the reading (or why there is none), the key,
// the p-value rows.
void lay_out_bottom_panel(Layout& l, const Chart& chart, std::vector<PlacedText> p_texts) {
  auto& texts = l.texts;
  const double middle = middle_of(l);
  texts.push_back(place(PlacedText::Role::PanelTitle,
                        "Stability statistic Zobs from each step on, with permutation p-values", middle,
                        BOTTOM_TITLE_Y));
  const std::string reading = reading_text(chart);
  const std::string note = !chart.p_note.empty() ? chart.p_note : reading.empty() ? "" : "Reading: " + reading;
  if (!note.empty())
    texts.push_back(place(PlacedText::Role::Note, fitted(note, WIDTH - 2 * KEY_MARGIN, 14), middle, BOTTOM_NOTE_Y));
  if (any_drawable_zobs(chart)) {
    std::vector<std::pair<KeyEntry::Sample, std::string>> bottom_key;
    bottom_key.emplace_back(KeyEntry::Sample::Zobs, "Zobs");
    if (std::any_of(chart.steps.begin(), chart.steps.end(), is_sig))
      bottom_key.emplace_back(KeyEntry::Sample::Sig, l.p_points ? "p ≥ 0.05 (sig)" : "p ≥ 0.05 (printed \"sig\")");
    if (l.p_points) {
      bottom_key.emplace_back(KeyEntry::Sample::Level, "p = 0.05");
      bottom_key.emplace_back(KeyEntry::Sample::PPoint, "p-value, right axis");
    }
    if (chart.reading.kind != Reading::Kind::None && chart.reading.stable_step > 0)
      bottom_key.emplace_back(KeyEntry::Sample::Stable, chart.reading.kind == Reading::Kind::FamilyWise
                                                            ? "steps not flagged (family-wise)"
                                                            : "steps from which every p ≥ 0.05");
    lay_out_key(l.bottom, bottom_key, BOTTOM_KEY_Y, texts);
  } else {
    texts.push_back(place(PlacedText::Role::Note,
                          chart.zobs_note.empty() ? "no Zobs value can be drawn" : chart.zobs_note, middle,
                          (l.bottom.graph.top + l.bottom.graph.bottom) / 2));
  }
  texts.insert(texts.end(), p_texts.begin(), p_texts.end());
  if (!l.p_prefix)
    texts.push_back(place(PlacedText::Role::RowName, "p", GRAPH_LEFT - 10, FIRST_P_ROW_Y, Anchor::Right));
}

// The axis titles gnuplot writes upright beside the graphs (the short form
// when the long one is longer than the graph is high), and the x axis's
// title, with the words on the last step.
void lay_out_axis_titles(Layout& l, const Chart& chart) {
  const auto y_title = [](const PanelLayout& p, const std::string& long_form, const std::string& short_form) {
    return text_width(long_form, 14) <= p.graph.bottom - p.graph.top ? long_form : short_form;
  };
  l.top.y_title = y_title(l.top, "pooled OR (log scale)", "OR (log)");
  l.bottom.y_title = zobs_on_log_axis(chart) ? y_title(l.bottom, "Zobs (log scale)", "Zobs (log)")
                                             : y_title(l.bottom, "Zobs (0 = no change)", "Zobs");

  // The last step ends the sums: said in its column when the words fit
  // there, where no point stands; else in the axis title.
  const int n = static_cast<int>(chart.steps.size());
  const double right = l.top.graph.right;
  l.x_title = chart.x_labels.empty() ? "information step" : "year of the information step";
  if (!chart.steps.back().has_zobs) {
    // The words stand in the last step's column, moved left from the graph's
    // edge where needed, but clear of the point of the step before it.
    const char* const words[] = {"last step:", "no change", "ratio"};
    double width = 0;
    for (const char* w : words) width = std::max(width, text_width(w, 14));
    const double x = std::min(l.x_pixel(n), right - width / 2 - GAP);
    l.last_step_note = !l.p_points && any_drawable_zobs(chart) && n >= 2 && x - width / 2 >= l.x_pixel(n - 1) + 2 * GAP;
    if (l.last_step_note) {
      const double y = (l.bottom.graph.top + l.bottom.graph.bottom) / 2;
      for (int i = 0; i < 3; ++i)
        l.texts.push_back(place(PlacedText::Role::LastStep, words[i], x, y + ROW_STEP * (i - 1)));
    } else {
      l.x_title += " (the last step, " + std::to_string(n) + ", has no change ratio)";
    }
  }
  l.texts.push_back(place(PlacedText::Role::XTitle, l.x_title, middle_of(l), X_TITLE_Y));
}

}  // namespace

Layout lay_out(const Chart& chart) {
  Layout l;
  const XAxis axis(chart);
  double spacing = axis.set(l, GRAPH_RIGHT);
  std::vector<PlacedText> p_texts = place_p_values(l, chart);
  if (l.p_points) spacing = axis.set(l, GRAPH_RIGHT_WITH_P_AXIS);
  label_steps(l, axis, spacing);
  lay_out_panels(l);
  if (chart.reading.kind != Reading::Kind::None) l.shade_from = chart.reading.stable_step;
  lay_out_top_panel(l, chart);
  lay_out_axis_rows(l, chart, axis);
  lay_out_bottom_panel(l, chart, std::move(p_texts));
  lay_out_axis_titles(l, chart);
  return l;
}

}  // namespace permut::plot
