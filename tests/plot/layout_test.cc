// The layout of the picture's texts: at any number of steps no two texts
// intersect, none enters the room of gnuplot's tick labels, a key sample or
// an axis, and every text stays inside its panel.
#include "plot/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace permut::plot {
namespace {

// A chart of `n` steps with four-digit years, up to three-digit study counts
// and p-values of every kind: above and below the level, rounded near it,
// left out of the report.
Chart chart_of_steps(int n, bool results_file) {
  Chart c;
  c.title = "bcg.csv";
  c.summary = "Cumulative meta-analysis of " + std::to_string(n) + " studies";
  c.confidence_band = results_file;
  for (int j = 1; j <= n; ++j) {
    ChartStep s{.step = j, .pooled = 0.5 + 0.01 * j, .ci_lower = 0.3, .ci_upper = 0.9};
    s.studies = 2 * j;
    s.has_zobs = j < n;
    s.zobs = 1.0 / j;
    const float ps[] = {0.394f, 0.0495f, 0.256f, 1.0f, 0.0004f, 0.05f};
    s.p = j < n ? (!results_file && j % 3 == 0 ? ChartStep::P::BelowLevel : ChartStep::P::Value)
                : ChartStep::P::Unknown;
    s.p_value = ps[j % 6];
    c.steps.push_back(s);
    c.x_labels.push_back(std::to_string(1900 + j));
  }
  c.reading = {results_file ? Reading::Kind::FamilyWise : Reading::Kind::EveryPValue, n / 2 + 1};
  return c;
}

std::string describe(const PlacedText& t) {
  return "\"" + t.text + "\" at " + std::to_string(t.x) + "," + std::to_string(t.y) + " [" +
         std::to_string(t.box.left) + ", " + std::to_string(t.box.right) + "]";
}

void expect_clear(const Layout& l, int n) {
  const Box picture{0, 0, PICTURE_WIDTH, PICTURE_HEIGHT};
  std::vector<Box> samples;
  for (const PanelLayout* p : {&l.top, &l.bottom})
    for (const auto& k : p->key) samples.push_back({k.sample_left, k.y - 10, k.sample_right, k.y + 10});
  for (std::size_t i = 0; i < l.texts.size(); ++i) {
    const PlacedText& t = l.texts[i];
    EXPECT_TRUE(t.box.inside(picture)) << n << " steps: " << describe(t);
    for (std::size_t k = i + 1; k < l.texts.size(); ++k)
      EXPECT_FALSE(t.box.intersects(l.texts[k].box))
          << n << " steps: " << describe(t) << " and " << describe(l.texts[k]);
    for (const Box& r : l.reserved) EXPECT_FALSE(t.box.intersects(r)) << n << " steps: " << describe(t);
    for (const Box& s : samples) EXPECT_FALSE(t.box.intersects(s)) << n << " steps: " << describe(t);
    for (const PanelLayout* p : {&l.top, &l.bottom}) {
      // No text crosses a graph's frame: it is inside the graph or outside it.
      EXPECT_TRUE(t.box.inside(p->graph) || !t.box.intersects(p->graph)) << n << " steps: " << describe(t);
      const bool in_panel = t.y >= p->area.top && t.y < p->area.bottom;
      if (in_panel && t.role != PlacedText::Role::Title && t.role != PlacedText::Role::Summary) {
        EXPECT_TRUE(t.box.inside(p->area)) << n << " steps: " << describe(t);
      }
    }
    // The rows under the axes and the p-values stay within the graphs' width.
    using Role = PlacedText::Role;
    if (t.role == Role::XLabel || t.role == Role::Studies || t.role == Role::PValue || t.role == Role::LastStep) {
      EXPECT_GE(t.box.left, l.top.graph.left) << n << " steps: " << describe(t);
      EXPECT_LE(t.box.right, l.top.graph.right) << n << " steps: " << describe(t);
    }
  }
  for (const PanelLayout* p : {&l.top, &l.bottom}) {
    if (p->key.empty()) continue;  // a panel without data to key
    EXPECT_TRUE(p->key_box.inside(p->area)) << n << " steps";
    EXPECT_FALSE(p->key_box.intersects(p->graph)) << n << " steps";
    EXPECT_LE(text_width(p->y_title, 14), p->graph.bottom - p->graph.top) << n << " steps: " << p->y_title;
  }
}

TEST(Layout, NoTwoTextsMeetAndNoneLeavesItsPanelAtAnyNumberOfSteps) {
  for (const bool results_file : {true, false})
    for (const int n : {2, 5, 12, 14, 16, 20, 21, 40, 41, 60, 99, 100}) {
      const Layout l = lay_out(chart_of_steps(n, results_file));
      expect_clear(l, n);
      // The first and the last step are labelled; between them every k-th.
      ASSERT_FALSE(l.labelled_steps.empty());
      EXPECT_EQ(l.labelled_steps.front(), 1) << n;
      EXPECT_EQ(l.labelled_steps.back(), n) << n;
      const int k = l.labelled_steps.size() > 1 ? l.labelled_steps[1] - 1 : 1;
      for (std::size_t i = 1; i + 1 < l.labelled_steps.size(); ++i)
        EXPECT_EQ(l.labelled_steps[i] - l.labelled_steps[i - 1], k) << n;
      // Every p-value is written, unless they are drawn as points.
      int p_texts = 0;
      for (const auto& t : l.texts) p_texts += t.role == PlacedText::Role::PValue;
      EXPECT_EQ(p_texts, l.p_points ? 0 : n - 1) << n;
    }
}

TEST(Layout, ChoosesItsFormsFromTheSpace) {
  const struct {
    int steps;
    int every;  // the gap of the labelled steps
    int p_rows, p_decimals;
    bool p_prefix, p_points;
  } cases[] = {
      {2, 1, 1, 3, true, false},   {5, 1, 1, 3, true, false},   {14, 1, 2, 3, true, false}, {16, 1, 2, 3, true, false},
      {40, 3, 3, 2, false, false}, {41, 3, 3, 2, false, false}, {100, 6, 0, 3, true, true},
  };
  for (const auto& c : cases) {
    const Layout l = lay_out(chart_of_steps(c.steps, true));
    const int every = l.labelled_steps.size() > 2 ? l.labelled_steps[1] - l.labelled_steps[0] : 1;
    EXPECT_EQ(every, c.every) << c.steps;
    EXPECT_EQ(l.p_rows, c.p_rows) << c.steps;
    EXPECT_EQ(l.p_points, c.p_points) << c.steps;
    if (!c.p_points) {
      EXPECT_EQ(l.p_decimals, c.p_decimals) << c.steps;
      EXPECT_EQ(l.p_prefix, c.p_prefix) << c.steps;
    }
  }
}

TEST(Layout, LongTitlesAreCutToThePictureAndWidthsFollowTheFont) {
  Chart c = chart_of_steps(5, true);
  c.title = std::string(300, 'W');
  const Layout l = lay_out(c);
  ASSERT_EQ(l.texts.front().role, PlacedText::Role::Title);
  EXPECT_EQ(l.texts.front().text.substr(l.texts.front().text.size() - 3), "...");
  expect_clear(l, 5);
  // Control characters are measured as the escapes that show them.
  c.title = std::string(60, '\x1b');
  const Layout escaped = lay_out(c);
  EXPECT_EQ(escaped.texts.front().text.rfind("\\x1b\\x1b", 0), 0u) << escaped.texts.front().text;
  expect_clear(escaped, 5);
  // Measured on the PNG terminal: ten digits at 14 points take 117 pixels of
  // ink, their advances a little more.
  EXPECT_NEAR(text_width("0123456789", 14), 118.7, 0.5);
  EXPECT_GT(text_width("é", 14), text_width("e", 14));
}

}  // namespace
}  // namespace permut::plot
