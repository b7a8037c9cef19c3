// The parts of the picture that are decided apart from gnuplot: the texts of
// p-values, the ticks of the log axis, and reading the CSV files.
#include "plot/layout.h"
#include "plot/script.h"

#include <gtest/gtest.h>

#include <cmath>

#include "plot/results_and_steps.h"

namespace permut::plot {
namespace {

TEST(PText, ThreeDecimalsThatNeverCrossTheLevelOrShowZeroForNonZero) {
  const struct {
    float p;
    const char* text;
  } cases[] = {
      {0.16f, "p=0.160"},    {0.161f, "p=0.161"},  {1.0f, "p=1.000"}, {0.9996f, "p=1.000"}, {0.05f, "p=0.050"},
      {0.04995f, "p<0.050"}, {0.0495f, "p=0.049"}, {0.0f, "p=0.000"}, {0.0004f, "p<0.001"}, {0.0005f, "p=0.001"},
  };
  for (const auto& c : cases) EXPECT_EQ(p_text(c.p), c.text) << c.p;
  // Two decimals, where the layout is crowded: the same two rules.
  const struct {
    float p;
    const char* text;
  } two[] = {{0.394f, "p=0.39"}, {0.05f, "p=0.05"}, {0.0495f, "p<0.05"}, {0.004f, "p<0.01"}, {0.0f, "p=0.00"}};
  // The number of decimals decides the form: 0.0495 is "p=0.049" with three decimals, but with two
  // it would round up to the level, so it turns into "p<0.05".
  for (const auto& c : two) EXPECT_EQ(p_text(c.p, 2), c.text) << c.p;
}

TEST(Reading, TheStepFromWhichOnEveryPValueIsAtLeastTheLevel) {
  using P = ChartStep::P;
  // Builds steps numbered from 1 out of (kind, value) pairs and appends one more without a
  // p-value, so two pairs give three steps.
  const auto steps = [](std::vector<std::pair<P, float>> ps) {
    std::vector<ChartStep> out;
    for (const auto& [p, v] : ps)
      out.push_back({.step = static_cast<int>(out.size()) + 1, .has_zobs = true, .p = p, .p_value = v});
    out.push_back({.step = static_cast<int>(out.size()) + 1});  // the last step: no p-value
    return out;
  };
  const struct {
    std::vector<std::pair<P, float>> ps;
    int step;
  } cases[] = {
      {{{P::Value, 0.2f}, {P::BelowLevel, 0}, {P::Value, 0.3f}, {P::Value, 0.6f}}, 3},
      {{{P::Value, 0.2f}, {P::Value, 0.05f}}, 1},
      {{{P::Value, 0.2f}, {P::Value, 0.0499f}}, 0},  // the last p-value below: no such step
      {{{P::Value, 0.01f}, {P::Unknown, 0}}, 0},     // no p-value after the one below to read
      {{{P::Unknown, 0}, {P::Unknown, 0}}, 0},
  };
  // A result of 0 means that there is no such step. In the first case step 2 is below the level
  // and steps 3 and 4 are not, so the answer is 3; in the second, 0.05 counts as at least the
  // level, so the answer is 1.
  for (const auto& c : cases) EXPECT_EQ(every_p_value_step(steps(c.ps)), c.step);

  Chart chart;
  chart.steps = steps({{P::Value, 0.01f}, {P::Value, 0.2f}});
  chart.x_labels = {"1961", "2", "1970"};
  // The reading is set by hand here, so the wording is tested apart from the p-values: a
  // family-wise reading of 1 says that no step is flagged although step 1 has p=0.01. The wording
  // depends on the kind and on whether the step is 0, 1 or later.
  chart.reading = {Reading::Kind::EveryPValue, 2};
  EXPECT_EQ(reading_text(chart), "every p-value from step 2 on is at least 0.05");
  chart.reading = {Reading::Kind::FamilyWise, 1};
  EXPECT_EQ(reading_text(chart), "no step flagged (family-wise)");
  chart.reading = {Reading::Kind::FamilyWise, 2};
  EXPECT_EQ(reading_text(chart), "no step flagged from step 2 on (family-wise)");
  chart.reading = {Reading::Kind::FamilyWise, 0};
  EXPECT_EQ(reading_text(chart), "every step flagged (family-wise)");
  chart.reading = {Reading::Kind::EveryPValue, 0};
  EXPECT_EQ(reading_text(chart), "no step after which every p-value is at least 0.05");
}

TEST(GnuplotText, NothingGnuplotCouldExpandOrEndTheStringOnIsLeftRaw) {
  const std::string hostile[] = {
      "`touch pwned`",
      "$(touch pwned)",
      "system(\"touch pwned\")",
      "a; system('x')",
      "!touch pwned",
      "a\nsystem('x')",
      "@macro",
      "a\"b",
      "a'b",
      "a\\\"b",
      "\x1b]0;title\x07",
      "caf\xc3\xa9 \x01",
  };
  for (const std::string& text : hostile) {
    const std::string quoted = gnuplot_text(text);
    // The two quotes must be there before front(), back() and the subtraction below; on a shorter
    // text size() - 2 would wrap around.
    ASSERT_GE(quoted.size(), 2u);
    EXPECT_EQ(quoted.front(), '"');
    EXPECT_EQ(quoted.back(), '"');
    const std::string inside = quoted.substr(1, quoted.size() - 2);
    for (std::size_t i = 0; i < inside.size(); ++i) {
      const char c = inside[i];
      EXPECT_EQ(std::string("`$@'\"\n\r;!{}").find(c), std::string::npos) << text << " -> " << quoted;
      // The cast matters where char is signed: a byte such as 0xc3 would be negative and slip
      // under the upper bound on the next line.
      EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
      EXPECT_LT(static_cast<unsigned char>(c), 0x7f) << text;
      // Every backslash starts an octal escape of three digits.
      if (c == '\\') {
        // substr() shortens its result at the end of the string, so an escape cut to two digits
        // would pass the digit check alone; this bound catches it.
        ASSERT_LE(i + 3, inside.size() - 1) << quoted;
        EXPECT_EQ(inside.substr(i + 1, 3).find_first_not_of("01234567"), std::string::npos) << quoted;
        // Steps over the three digits; the loop's own increment then moves to the character after
        // the escape.
        i += 3;
      }
    }
  }
  // The octal codes are those of the characters: 140 for the backtick (96) and 044 for the dollar
  // sign (36). The leading zero keeps three digits, so a digit following in the text could not be
  // read as part of the escape.
  EXPECT_EQ(gnuplot_text("a`id`$x"), "\"a\\140id\\140\\044x\"");
  // Control characters are shown as printable escapes, the backslash of which
  // is itself escaped.
  EXPECT_EQ(gnuplot_text("\x1b"), "\"\\134x1b\"");
}

TEST(LogTicks, AtLeastFourAndAtMostADozenInsideAnyRange) {
  // The ranges run from a fraction of a percent to dozens of decades. 40 to 41 holds no power of
  // ten at all, while 1e-6 to 1e6 holds 13, already more than the dozen allowed, so a tick at
  // every decade would fail.
  const double ranges[][2] = {
      {0.8, 1.25}, {0.999, 1.001}, {0.2 / 1.25, 1.25}, {0.097, 1.58}, {0.5, 3}, {0.01, 1.25},
      {1e-6, 1e6}, {1e-38, 1.25},  {0.8, 1e30},        {0.3, 0.35},   {40, 41}, {0.8, 12.5},
  };
  for (const auto& [lo, hi] : ranges) {
    const auto ticks = log_ticks(lo, hi);
    EXPECT_GE(ticks.size(), 4u) << lo << " " << hi;
    EXPECT_LE(ticks.size(), 12u) << lo << " " << hi;
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      // Ticks may lie exactly on either end of the range, as 0.2 and 0.8 do in the label checks
      // below.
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
  // A wider range gets round values with uneven gaps, a narrow one gets steps of 0.1.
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
  // The blank line at the end of the file adds no row.
  ASSERT_EQ(r.value->rows.size(), 2u);
  const ResultRow& a = r.value->rows[0];
  EXPECT_EQ(a.step, 1);
  EXPECT_EQ(a.studies, 1);
  EXPECT_EQ(a.subjects, 100);
  EXPECT_EQ(a.p_value, 0.5);
  EXPECT_EQ(a.zobs, 0.25);
  EXPECT_TRUE(std::isinf(a.ci_upper));
  // NA and an empty field both become NaN, which compares unequal even to itself, hence isnan()
  // instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(r.value->rows[1].p_value));
  EXPECT_TRUE(std::isnan(r.value->rows[1].zobs));

  // The chart: the last step has no Zobs, whatever its fields say.
  const Chart c = chart_of(*r.value);
  ASSERT_EQ(c.steps.size(), 2u);
  EXPECT_TRUE(c.steps[0].has_zobs);
  EXPECT_EQ(c.steps[0].p, ChartStep::P::Value);
  EXPECT_FALSE(c.steps[1].has_zobs);
  // The study counts are running totals: the summary says 3, the count of the last row, not 1 + 3
  // = 4.
  EXPECT_EQ(c.summary, "Cumulative meta-analysis of 3 studies in 2 information steps, 20 permutation runs");

  // Steps without a year keep their number on the axis.
  const auto s = parse_steps("step,year,studies,subjects\r\n1,1990,1,100\r\n2,,3,300\r\n");
  ASSERT_TRUE(s.value) << s.error;
  // An empty text means that the two files agree.
  EXPECT_EQ(steps_mismatch(*s.value, *r.value), "");
  Chart labelled = c;
  add_steps(labelled, *s.value);
  EXPECT_EQ(labelled.x_labels, (std::vector<std::string>{"1990", "2"}));

  // Steps of a table without years: the axis keeps its numbers and says so.
  const auto no_years = parse_steps("step,year,studies,subjects\n1,,1,100\n2,,3,300\n");
  ASSERT_TRUE(no_years.value) << no_years.error;
  // The chart still carries the labels of the previous call, so this also checks that they are
  // replaced and not kept or added to.
  add_steps(labelled, *no_years.value);
  EXPECT_TRUE(labelled.x_labels.empty());
  std::vector<std::string> notes;
  const std::string script = gnuplot_script(labelled, Format::Png, notes);
  // Both checks are needed: the longer title contains "information step", so the second check
  // alone would pass with the year title too.
  EXPECT_EQ(script.find("year of the information step"), std::string::npos);
  EXPECT_NE(script.find("information step"), std::string::npos);
}

TEST(ResultsFile, TheColumnsOfNewerFilesAndTheFamilyWiseReading) {
  const std::string header =
      "step,studies,subjects,pooled_or,ci_lower,ci_upper,zobs,exceedances,runs,p_value,p_se,p_adjusted,stable,later\n";
  const auto r = parse_results(header +
                               "1,1,100,0.5,0.2,1.1,0.3,10,20,0.5,0.11,0.6,1,x\n"
                               "2,2,200,0.6,0.3,1.2,0.1,0,20,0.01,0.02,0.03,0,\n"
                               "3,3,300,0.7,0.4,1.0,0.05,10,20,0.5,0.11,0.5,1,\n"
                               "4,4,400,0.7,0.4,1.0,,,20,,,,,\n");
  ASSERT_TRUE(r.value) << r.error;
  EXPECT_TRUE(r.value->has_stable);
  EXPECT_EQ(r.value->rows[0].p_se, 0.11);
  EXPECT_EQ(r.value->rows[1].p_adjusted, 0.03);
  EXPECT_EQ(r.value->rows[1].stable, 0);
  // An empty field reads as -1, which keeps "not stated" apart from a stated 0.
  EXPECT_EQ(r.value->rows[3].stable, -1);
  // The family-wise reading comes from the column, not from the p-values.
  Chart c = chart_of(*r.value);
  EXPECT_EQ(c.reading.kind, Reading::Kind::FamilyWise);
  // The p-values 0.5, 0.01, 0.5 would give step 3, as they do for the older file below, so a 1
  // here can only come from the column.
  EXPECT_EQ(c.reading.stable_step, 1);

  // Without the new columns: the unadjusted reading.
  const auto old = parse_results(
      "step,studies,subjects,pooled_or,ci_lower,ci_upper,zobs,runs,p_value\n"
      "1,1,100,0.5,0.2,1.1,0.3,20,0.5\n2,2,200,0.6,0.3,1.2,0.1,20,0.01\n3,3,300,0.7,0.4,1.0,0.05,20,0.5\n"
      "4,4,400,0.7,0.4,1.0,,20,\n");
  ASSERT_TRUE(old.value) << old.error;
  EXPECT_FALSE(old.value->has_stable);
  // A missing column is not an error; its fields read as NaN.
  EXPECT_TRUE(std::isnan(old.value->rows[0].p_se));
  c = chart_of(*old.value);
  EXPECT_EQ(c.reading.kind, Reading::Kind::EveryPValue);
  EXPECT_EQ(c.reading.stable_step, 3);

  const auto bad = parse_results(header + "1,1,100,0.5,0.2,1.1,0.3,10,20,0.5,0.11,0.6,2,\n");
  EXPECT_EQ(bad.error, "line 2, column stable: found \"2\", expected 1, 0 or an empty field");
}

TEST(StepsFile, YearsAreWholeNumbersOrNothing) {
  const struct {
    const char* year;
    const char* error;  // "" when taken
  } cases[] = {
      {"1990", ""},
      {"", ""},
      {"-40", ""},
      {"1990.5", "line 2, column year: found \"1990.5\", expected a whole number"},
      {"`touch pwned`", "line 2, column year: found \"`touch pwned`\", expected a whole number"},
      {"\"19\"\"90\"", "line 2, column year: found \"19\"90\", expected a whole number"},
      {"1990\x1b[2J", "line 2, column year: found \"1990\\x1b[2J\", expected a whole number"},
      {"@x", "line 2, column year: found \"@x\", expected a whole number"},
  };
  for (const auto& c : cases) {
    // The year goes in as raw CSV, so quoting applies: "19""90" is read as 19"90 and then refused.
    // Control characters appear in the message as printable escapes.
    const auto s = parse_steps(std::string("step,year,studies\n1,") + c.year + ",1\n");
    EXPECT_EQ(s.error, c.error) << c.year;
    // A value is present exactly when the error is empty.
    EXPECT_EQ(s.value.has_value(), std::string(c.error).empty()) << c.year;
  }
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
      {header + "2,1,100,1,1,1,,20,\n",
       "line 2, column step: step 2, expected step 1 (rows numbered 1, 2, ... in order)"},
      {header + "1,1,100,one,1,1,,20,\n", "line 2, column pooled_or: found \"one\", expected a number"},
  };
  // Each data row has a single fault, so the message must name that field; the empty zobs and
  // p_value fields beside it are accepted.
  for (const auto& c : cases) {
    const auto r = parse_results(c.csv);
    EXPECT_FALSE(r.value) << c.csv;
    EXPECT_EQ(r.error, c.error) << c.csv;
  }
}

}  // namespace
}  // namespace permut::plot
