// The report from hand-made figures: the branches the bundled data never
// reach (no runs, every step flagged) and the recommended analysis's report,
// from a Result and from the results file's figures alone.
#include "results/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permut_version.h"

namespace permut {
namespace {

// The report with its paragraphs joined: every run of blanks and line ends
// as one blank, so that a sentence is found wherever the lines were broken.
std::string joined(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// Three steps of one study each, pooled odds ratio 0.5 (0.25 to 1).
std::vector<engine::Step> three_steps() {
  std::vector<engine::Step> figures(3);
  for (int j = 1; j <= 3; ++j) {
    engine::Step& s = figures[static_cast<std::size_t>(j - 1)];
    s.step = s.studies = j;
    s.subjects = 100 * j;
    s.pooled_or = 0.5f;
    s.ci_lower = 0.25f;
    s.ci_upper = 1.0f;
  }
  return figures;
}

// The words a report never uses for a non-rejection, outside the citation's title.
void expect_no_finding_of_stability(const std::string& report) {
  EXPECT_EQ(report.find("stable"), std::string::npos) << report;
  EXPECT_EQ(report.find("taken as"), std::string::npos) << report;
  EXPECT_EQ(report.rfind("stability"), report.find("stability of a cumulative meta-analysis")) << report;
}

TEST(ReportText, NoRunsAndEveryStepFlagged) {
  std::vector<engine::Step> figures = three_steps();
  const ReportSettings settings{.seed = 5, .seed_given = true, .keep_steps = true, .folder = "/data"};
  std::string report = joined(report_text(figures, 3, 0, settings, nullptr));
  EXPECT_NE(report.find("There were no permutation runs, so there are no p-values and no reading."), std::string::npos);
  EXPECT_EQ(report.find("Monte Carlo"), std::string::npos);
  EXPECT_NE(report.find("at step 3, the last step, it is 0.5 (95 % CI 0.25 to 1)."), std::string::npos) << report;

  const float p[] = {0.5f, 0.01f}, adjusted[] = {0.9f, 0.03f};
  for (int j = 0; j < 2; ++j) {
    figures[static_cast<std::size_t>(j)].p_value = p[j];
    figures[static_cast<std::size_t>(j)].p_se = 0.01f;
    figures[static_cast<std::size_t>(j)].p_adjusted = adjusted[j];
    figures[static_cast<std::size_t>(j)].stable = false;
  }
  report = joined(report_text(figures, 3, 100, settings, nullptr));
  for (const char* text :
       {"Family-wise flags (adjusted p-value below 0.05): the last step with a p-value, step 2, is flagged (adjusted "
        "p = 0.030, Monte Carlo error 0.017).",
        "the last one, of step 2, is below 0.05 (p = 0.010);",
        "Caution The runs can fill these steps with the 3 studies in only 6 distinct ways",
        "The largest standard error sqrt(p (1 - p) / runs) among the p-values from 0.01 to 0.10 is 0.01, at step 2 "
        "(p = 0.010)"})
    EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
  expect_no_finding_of_stability(report);
}

// The recommended analysis located at step 2 of 4, with a drift by year and
// too few runs: every section worded for what it tests.
TEST(ReportText, RecommendedAnalysis) {
  engine::Result r;
  r.analysis = engine::Analysis::Recommended;
  r.keep_steps = true;
  r.runs = 100;
  r.seed = 9;
  r.steps = three_steps();
  r.steps.push_back(r.steps.back());
  r.steps.back().step = r.steps.back().studies = 4;
  r.steps.back().pooled_or = 0.75f;
  r.steps.back().subjects = 400;
  const float p_local[] = {0.0099f, 0.32f};
  for (std::size_t k = 0; k < 3; ++k) {
    r.steps[k].p_value = 0.2f;
    r.steps[k].p_adjusted = 0.3f;
    r.steps[k].order_matters = k == 0;
    if (k < 2) r.steps[k].p_local = p_local[k], r.steps[k].p_local_se = 0.047f;
  }
  r.location_step = 2;
  r.trend = engine::Trend{
      .by_year = true, .slope = 0.25f, .ci_lower = 0.05f, .ci_upper = 0.45f, .p_value = 0.0297f, .p_se = 0.017f};
  r.warnings = {.below_35_per_step = true, .runs_needed = 10000};
  const tables::Steps years{.rows = {{1, "1990", 1}, {2, "1991", 2}, {3, "1995", 3}, {4, "2001", 4}}};
  const ReportSettings settings{.seed = 9, .seed_given = true, .source = "the table t.csv"};
  const std::string report = joined(report_text(r, 4, settings, &years));
  for (const char* text : {
           "4 studies in 4 information steps, 1990 to 2001, 400 subjects (the table t.csv).",
           "100 permutation runs from seed 9; --seed 9 repeats them.",
           "Analysis: the recommended analysis (--recommended). Each run rearranged the order of the studies only",
           "Reading The order of the studies mattered up to step 1 (1990) (5 % error): the local test of step 1 "
           "(1990) rejected its hypothesis at 0.05",
           "against runs that keep the studies of the steps before it in place), p = 0.010 (Monte Carlo error "
           "0.047).",
           "No evidence that the order of the studies matters from step 2 (1991) on: the local test of step 2 "
           "(1991) gave p = 0.320 (Monte Carlo error 0.047), not rejected at 0.05.",
           "Drift: slope 0.25 per decade (95 % CI 0.05 to 0.45), permutation p = 0.030",
           "ranged from 0.5 to 0.75 between step 2 (1991) and the last step; at step 4 (2001), the last step, it is "
           "0.75 (95 % CI 0.25 to 1).",
           "Caution These 100 runs are fewer than 35 per step with a p-value (105 for 3 steps)",
           "The runs can fill these steps with the 4 studies in only 24 distinct ways, so",
           "is a claim that is wrong for at most 5 % of data sets.",
           "which is not evidence that the estimate has settled",
           "p-value of step j is (b + 1) / (R + 1)",
           "located by closed testing of nested hypotheses",
           "meta-regression of the studies' log odds ratios on their year, two-sided",
       })
    EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
  // Neither local p-value lies within 0.01 to 0.10.
  EXPECT_NE(report.find("No local p-value lies between 0.01 and 0.10"), std::string::npos);
  for (const char* text : {"Westfall-Young", "Shuffle:", "sig marks", "docs/validation.md, the power"})
    EXPECT_EQ(report.find(text), std::string::npos) << text;
  expect_no_finding_of_stability(report);

  // From the figures alone, the located step comes from their order_matters column.
  const std::string from_figures = joined(
      report_text(r.steps, 4, 100,
                  {.seed = 9, .seed_given = true, .source = "x", .analysis = engine::Analysis::Recommended}, &years));
  EXPECT_NE(from_figures.find("No evidence that the order of the studies matters from step 2 (1991) on"),
            std::string::npos)
      << from_figures;
  EXPECT_NE(from_figures.find("Drift: not tested"), std::string::npos);
  EXPECT_EQ(from_figures.find("fewer than 35 per step"), std::string::npos);
}

// The methods paragraph names the zero-cell correction when the front end
// knows it, and leaves the bracketed sentence to the reader when it does not.
TEST(ReportText, MethodsParagraphWithTheCorrectionKnownOrNot) {
  engine::Result r;
  r.steps = three_steps();
  r.runs = 20;
  r.keep_steps = true;
  const std::string unknown = methods_text(r, 3, 4);
  EXPECT_NE(unknown.find("[When permut-prepare made the data files"), std::string::npos);
  EXPECT_NE(unknown.find("with the observed step sizes kept (seed 4) whose statistic"), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find('\n'), std::string::npos);
  EXPECT_EQ(methods_text(r, 3, 4, 0).find("zero cell"), std::string::npos);
  EXPECT_NE(methods_text(r, 3, 4, 1).find("using permut " PERMUT_VERSION ". One table with a zero cell had 1/2 added"),
            std::string::npos);
  EXPECT_NE(
      methods_text(r, 3, 4, 2).find(". 2 tables with a zero cell had 1/2 added to each of their cells. The stability"),
      std::string::npos);
  EXPECT_NE(how_to_read_text(r).find("with at most 5 % error over all steps"), std::string::npos);
  // Without runs: the pooling only, no rule of a test that was not made.
  for (const engine::Analysis analysis : {engine::Analysis::Classic, engine::Analysis::Recommended}) {
    r.runs = 0;
    r.analysis = analysis;
    const std::string none = methods_text(r, 3, 4, 0);
    EXPECT_NE(none.find("on the log odds ratio, using permut " PERMUT_VERSION
                        ". No permutation runs were made, so there are no p-values."),
              std::string::npos)
        << none;
    EXPECT_EQ(none.find("rearrangements"), std::string::npos) << none;
  }
}

// A front end without the console's options and transcript names its own
// controls, and knows which tables it corrected.
TEST(ReportText, AFrontEndsOwnNamesForItsSettings) {
  std::vector<engine::Step> figures = three_steps();
  for (std::size_t j = 0; j < 2; ++j) figures[j].p_value = 0.5f, figures[j].p_adjusted = 0.9f, figures[j].stable = true;
  const ReportSettings page{.seed = 42,
                            .seed_given = true,
                            .keep_steps = true,
                            .source = "a table",
                            .repeat = "the seed 42 in the page's Seed field repeats them",
                            .keep_steps_as = "the setting \"Keep the observed steps\"",
                            .recommended_as = "the analysis \"recommended\"",
                            .transcript = false,
                            .corrected = 2};
  const std::string report = joined(report_text(figures, 3, 100, page, nullptr));
  for (const char* text : {"100 permutation runs from seed 42; the seed 42 in the page's Seed field repeats them.",
                           "pooling at the observed step boundaries (the setting \"Keep the observed steps\").",
                           "The recommended analysis (the analysis \"recommended\") locates",
                           "2 tables with a zero cell had 1/2 added to each of their cells."})
    EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
  for (const char* text : {"--", "transcript", "[When permut-prepare"})
    EXPECT_EQ(report.find(text), std::string::npos) << text << "\n" << report;
  // 3 studies one per step: 3! orders, the step sizes all equal.
  EXPECT_EQ(run_orderings(figures, 3, false), 6.0);
  // Sizes 1 and 2 of 3 studies: 3 ways to choose the first; shuffled sizes, twice as many.
  figures.pop_back();
  figures[1].studies = 3;
  EXPECT_NEAR(run_orderings(figures, 3, true), 3.0, 1e-9);
  EXPECT_NEAR(run_orderings(figures, 3, false), 6.0, 1e-9);
}

}  // namespace
}  // namespace permut
