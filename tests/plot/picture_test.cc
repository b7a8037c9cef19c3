// The parts of the picture that are decided apart from gnuplot: the texts of
// p-values, the ticks of the log axis, and reading the CSV files.
#include "plot/script.h"

#include <gtest/gtest.h>

#include <cmath>

#include "plot/results.h"

namespace permut::plot {
namespace {

TEST(PText, ThreeDecimalsThatNeverCrossTheLevelOrShowZeroForNonZero) {
  const struct {
    float p;
    const char* text;
  } cases[] = {
      {0.16f, "p=0.160"},   {0.161f, "p=0.161"},  {1.0f, "p=1.000"},    {0.9996f, "p=1.000"},
      {0.05f, "p=0.050"},   {0.04995f, "p<0.050"}, {0.0495f, "p=0.049"}, {0.0f, "p=0.000"},
      {0.0004f, "p<0.001"}, {0.0005f, "p=0.001"},
  };
  for (const auto& c : cases) EXPECT_EQ(p_text(c.p), c.text) << c.p;
}

TEST(LogTicks, AtLeastFourAndAtMostADozenInsideAnyRange) {
  const double ranges[][2] = {
      {0.8, 1.25},     {0.999, 1.001},  {0.2 / 1.25, 1.25}, {0.097, 1.58}, {0.5, 3},  {0.01, 1.25},
      {1e-6, 1e6},     {1e-38, 1.25},   {0.8, 1e30},        {0.3, 0.35},   {40, 41}, {0.8, 12.5},
  };
  for (const auto& [lo, hi] : ranges) {
    const auto ticks = log_ticks(lo, hi);
    EXPECT_GE(ticks.size(), 4u) << lo << " " << hi;
    EXPECT_LE(ticks.size(), 12u) << lo << " " << hi;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_GE(ticks[i].second, lo);
      EXPECT_LE(ticks[i].second, hi);
      if (i > 0) {
        EXPECT_GT(ticks[i].second, ticks[i - 1].second);
      }
      // The label reads back as the tick's value.
      EXPECT_NEAR(std::stod(ticks[i].first), ticks[i].second, ticks[i].second * 1e-5) << ticks[i].first;
    }
  }
  const auto labels = [](double lo, double hi) {
    std::vector<std::string> out;
    for (const auto& t : log_ticks(lo, hi)) out.push_back(t.first);
    return out;
  };
  EXPECT_EQ(labels(0.2, 1.25), (std::vector<std::string>{"0.2", "0.3", "0.5", "1"}));
  EXPECT_EQ(labels(0.8, 1.25), (std::vector<std::string>{"0.8", "0.9", "1", "1.1", "1.2"}));
}

TEST(ResultsFile, ReadsWhatOtherProgramsWriteToo) {
  // Byte order mark, LF line ends, columns in another order, a quoted field,
  // extra columns, NA and empty fields, infinities as R writes them.
  const std::string csv =
      "\xEF\xBB\xBF\"step\",p_value,runs,zobs,pooled_or,ci_lower,ci_upper,studies,subjects,note\n"
      "1,0.5,20,0.25,0.4,0.1,Inf,1,100,\"a, b\"\n"
      "2,NA,20,,1.5,1.2,1.8,3,300,\n"
      "\n";
  const auto r = parse_results(csv);
  ASSERT_TRUE(r.value) << r.error;
  ASSERT_EQ(r.value->rows.size(), 2u);
  const ResultRow& a = r.value->rows[0];
  EXPECT_EQ(a.step, 1);
  EXPECT_EQ(a.studies, 1);
  EXPECT_EQ(a.subjects, 100);
  EXPECT_EQ(a.p_value, 0.5);
  EXPECT_EQ(a.zobs, 0.25);
  EXPECT_TRUE(std::isinf(a.ci_upper));
  EXPECT_TRUE(std::isnan(r.value->rows[1].p_value));
  EXPECT_TRUE(std::isnan(r.value->rows[1].zobs));

  // The chart: the last step has no Zobs, whatever its fields say.
  const Chart c = chart_of(*r.value);
  ASSERT_EQ(c.steps.size(), 2u);
  EXPECT_TRUE(c.steps[0].has_zobs);
  EXPECT_EQ(c.steps[0].p, ChartStep::P::Value);
  EXPECT_FALSE(c.steps[1].has_zobs);
  EXPECT_EQ(c.title, "Cumulative meta-analysis of 3 studies in 2 information steps, 20 permutation runs");

  // Steps without a year keep their number on the axis.
  const auto s = parse_steps("step,year,studies,subjects\r\n1,1990,1,100\r\n2,,3,300\r\n");
  ASSERT_TRUE(s.value) << s.error;
  EXPECT_EQ(steps_mismatch(*s.value, *r.value), "");
  Chart labelled = c;
  label_with_years(labelled, *s.value);
  EXPECT_EQ(labelled.x_labels, (std::vector<std::string>{"1990", "2"}));

  // Steps of a table without years: the axis keeps its numbers and says so.
  const auto no_years = parse_steps("step,year,studies,subjects\n1,,1,100\n2,,3,300\n");
  ASSERT_TRUE(no_years.value) << no_years.error;
  label_with_years(labelled, *no_years.value);
  EXPECT_TRUE(labelled.x_labels.empty());
  std::vector<std::string> notes;
  const std::string script = gnuplot_script(labelled, Format::Png, notes);
  EXPECT_EQ(script.find("year of the information step"), std::string::npos);
  EXPECT_NE(script.find("information step"), std::string::npos);
}

TEST(ResultsFile, RequiredFieldsAndCounts) {
  const std::string header = "step,studies,subjects,pooled_or,ci_lower,ci_upper,zobs,runs,p_value\n";
  const struct {
    std::string csv;
    const char* error;
  } cases[] = {
      {"", "the file is empty; expected a header row"},
      {header + "1,,100,1,1,1,,20,\n", "line 2, column studies: found \"\", expected a whole number"},
      {header + "1,1.5,100,1,1,1,,20,\n", "line 2, column studies: found \"1.5\", expected a whole number"},
      {header + "2,1,100,1,1,1,,20,\n", "line 2, column step: step 2, expected step 1 (rows numbered 1, 2, ... in order)"},
      {header + "1,1,100,one,1,1,,20,\n", "line 2, column pooled_or: found \"one\", expected a number"},
  };
  for (const auto& c : cases) {
    const auto r = parse_results(c.csv);
    EXPECT_FALSE(r.value) << c.csv;
    EXPECT_EQ(r.error, c.error) << c.csv;
  }
}

}  // namespace
}  // namespace permut::plot
