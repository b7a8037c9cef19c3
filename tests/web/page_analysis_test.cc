// The page's computation without a browser: what reaches the page for good
// and bad tables and settings. (tests/web/page.test.js runs the page itself.)
#include "web/page_analysis.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using permut::engine::Analysis;
using permut::web::analyse_json;
using permut::web::read_table_json;
using permut::web::Settings;

const std::string TABLE =
    "study,year,ai,bi,ci,di\n"
    "A,1990,4,119,11,128\n"
    "B,1991,0,300,29,274\n"
    "C,1992,180,1361,372,1079\n";

bool has(const std::string& json, const std::string& part) { return json.find(part) != std::string::npos; }

// The text with each escaped line break and the two spaces after it read as
// one space, built by appending (replace() in place trips GCC 12's -O3
// overlap warning).
std::string joined_lines(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 4, "\\n  ") == 0) {
      out += ' ';
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

TEST(PageAnalysis, ReadsTheTableWithItsSummaryAndWarnings) {
  const std::string r = read_table_json(TABLE, false);
  EXPECT_TRUE(has(r, "\"ok\":true")) << r;
  EXPECT_TRUE(has(r, "\"Read 3 studies from the table (2x2 cells), 3857 subjects, years 1990 to 1992.\"")) << r;
  EXPECT_TRUE(has(r, "3 information steps, one per year.")) << r;
  EXPECT_TRUE(has(r,
                  "{\"kind\":\"warning\",\"text\":\"B (1991, line 3): a zero cell; 1/2 added to all four cells\","
                  "\"line\":3,\"column\":0,\"label\":\"B\"}"))
      << r;
}

// A row with no value in a column it needs is left out with a warning, not
// refused; a missing value in a column not read costs nothing. The page gives
// permut-prepare's summary and its warnings, with their lines, in its order.
TEST(PageAnalysis, GivesEveryWarningOfTheTableRules) {
  const std::string table =
      "author,year,ai,n1i,ci,n2i,ni,notes\n"
      "Aronson,1948,4,123,11,139,262,NA\n"
      "Ferguson,1949,6,306,29,303,609,x\n"
      "Rosenthal,1960,NA,231,11,220,451,y\n"
      "Hart,1977,62,13598,248,12867,26465,NA\n"
      "Stein,1953,0,2498,4,2341,4839,z\n";
  const std::string summary =
      "\"summary\":["
      "\"Read 4 studies from the table (events and group sizes), 32175 subjects, years 1948 to 1977.\","
      "\"Columns used: author (labels), year, ai, n1i, ci, n2i; subjects from n1i + n2i; columns ni, notes ignored.\","
      "\"Left out 1 row with a missing value: Rosenthal (line 4).\","
      "\"4 information steps, one per year.\","
      "\"1/2 added to all four cells of 1 table with a zero cell (the usual default): Stein (1953, line 6).\"]";
  const std::string messages =
      "\"messages\":["
      "{\"kind\":\"warning\",\"text\":\"Rosenthal (line 4): no value in column \\\"ai\\\"; the row is left out\","
      "\"line\":4,\"column\":0,\"label\":\"Rosenthal\"},"
      "{\"kind\":\"warning\",\"text\":\"Stein (1953, line 6): a zero cell; 1/2 added to all four cells\","
      "\"line\":6,\"column\":0,\"label\":\"Stein\"},"
      "{\"kind\":\"warning\",\"text\":\"column \\\"ni\\\" ignored: the subjects come from n1i + n2i\","
      "\"line\":0,\"column\":0},"
      "{\"kind\":\"warning\",\"text\":\"column \\\"notes\\\" ignored\",\"line\":0,\"column\":0}]";
  for (const std::string& r : {read_table_json(table, false), analyse_json(table, {.runs = 10, .seed = 3}, {})}) {
    EXPECT_TRUE(has(r, "\"ok\":true")) << r;
    EXPECT_TRUE(has(r, summary)) << r;
    EXPECT_TRUE(has(r, messages)) << r;
  }
}

TEST(PageAnalysis, RefusesWhatTheAnalysisCannotTakeWithTheMessageAndItsPlace) {
  // The runs and seed of each case, not a whole Settings: an array of
  // aggregates holding Settings' string trips GCC 12's -O3
  // maybe-uninitialized warning.
  struct Case {
    std::string bytes;
    std::pair<std::int32_t, std::int32_t> runs_seed;
    std::string message;
  };
  const Case cases[] = {
      {"", {1000, 1}, "found no header row"},
      {"study,year,ai,bi,ci,di\nA,1990,4,119,11,128\n", {1000, 1}, "\"line\":2"},
      {"study,year,ai,bi,ci,di\nA,1990,-4,119,11,128\nB,1991,1,2,3,4\n", {1000, 1}, "\"line\":2,\"column\":"},
      // An error names the study of its row, as permut-prepare's does.
      {"study,year,ai,bi,ci,di\nA,1990,-4,119,11,128\nB,1991,1,2,3,4\n", {1000, 1}, "\"text\":\"A: found"},
      {std::string("\xff\xfe", 2) + "s\0t\0", {1000, 1}, "UTF-16"},
      {TABLE, {-1, 1}, "expected a whole number of runs from 0 to 2147483647"},
      {TABLE, {1000, 0}, "expected a whole number from 1 to 2147483646"},
      {TABLE, {1000, 2147483647}, "expected a whole number from 1 to 2147483646"},
  };
  for (const Case& c : cases) {
    const std::string r = analyse_json(c.bytes, {.runs = c.runs_seed.first, .seed = c.runs_seed.second}, {});
    EXPECT_TRUE(has(r, "\"ok\":false")) << r;
    EXPECT_TRUE(has(r, c.message)) << r;
    EXPECT_FALSE(has(r, "\"results\"")) << r;
  }
  EXPECT_TRUE(has(analyse_json(std::string((16u << 20) + 1, 'x'), {}, {}), "16 MiB"));
}

TEST(PageAnalysis, GivesTheResultsFileTheReportAndTheVerdict) {
  const std::string r = analyse_json(
      TABLE, {.runs = 100, .seed = 7, .keep_steps = true, .table_name = "t.csv", .analysis = Analysis::Classic}, {});
  EXPECT_TRUE(has(r, "\"ok\":true")) << r;
  EXPECT_TRUE(has(r, "\"results\":\"step,studies,subjects,pooled_or,")) << r;
  // The report in the page's words: its table, its settings, the correction
  // it made (its paragraphs read as one line each).
  std::string report = r.substr(r.find("\"report\":"), r.find("\"verdict\":") - r.find("\"report\":"));
  report = joined_lines(report);
  EXPECT_TRUE(has(report, "100 permutation runs from seed 7; the seed 7 in the page's Seed field repeats them.")) << r;
  EXPECT_TRUE(has(report, "(the table t.csv read in the browser page)")) << r;
  EXPECT_TRUE(has(report, "(the page's setting \\\"Keep the observed steps\\\")")) << r;
  EXPECT_TRUE(has(report, "One table with a zero cell had 1/2 added to each of its cells.")) << r;
  EXPECT_TRUE(has(report, "The recommended analysis (the page's Analysis setting \\\"recommended\\\")")) << r;
  EXPECT_FALSE(has(report, "transcript")) << report;
  EXPECT_FALSE(has(report, "--")) << report;
  EXPECT_FALSE(has(report, "README")) << report;
  EXPECT_FALSE(has(report, "[When")) << report;
  EXPECT_TRUE(has(r, "\"verdict\":\"")) << r;
  EXPECT_TRUE(has(r, "\"year\":1992")) << r;
}

// The recommended analysis unless the classic one is asked for, each with its
// own default number of runs; the recommended one always keeps the steps and
// tests the drift on the steps' years.
TEST(PageAnalysis, RunsTheRecommendedAnalysisUnlessTheClassicIsAsked) {
  EXPECT_TRUE(has(read_table_json(TABLE, false), "\"recommended_runs\":10000")) << read_table_json(TABLE, false);
  // The settings' parts that differ, not a whole Settings: an array of
  // aggregates holding Settings' string trips GCC 12's -O3 maybe-uninitialized
  // warning.
  struct Case {
    std::optional<std::int32_t> runs;
    bool by_study;
    Analysis analysis;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {std::nullopt,
       false,
       Analysis::Recommended,
       {"\"analysis\":\"recommended\"", "\"runs\":10000", "\"keep_steps\":true", ",order_matters,flagged\\n",
        "\"trend\":{\"by_year\":true,", "\"run_warnings\":{\"cannot_reach_level\":"},
       {}},
      {std::nullopt, true, Analysis::Recommended, {"\"trend\":{\"by_year\":true,"}, {}},
      {50, false, Analysis::Recommended, {"\"analysis\":\"recommended\"", "\"runs\":50", "\"keep_steps\":true"}, {}},
      {std::nullopt,
       false,
       Analysis::Classic,
       {"\"analysis\":\"classic\"", "\"runs\":1000", "\"keep_steps\":false", "\"location_step\":0", "\"trend\":null"},
       {",order_matters,flagged"}},
  };
  for (const Case& c : cases) {
    const std::string r = analyse_json(TABLE,
                                       {.runs = c.runs, .seed = 3, .by_study = c.by_study, .analysis = c.analysis}, {});
    EXPECT_TRUE(has(r, "\"ok\":true")) << r;
    for (const std::string& part : c.parts) EXPECT_TRUE(has(r, part)) << part << "\n" << r;
    for (const std::string& part : c.absent) EXPECT_FALSE(has(r, part)) << part << "\n" << r;
  }
}

// The pool's way: the main runs made in parts and the adjustment's steps
// counted in parts, each by a call of its own, then one call finishing from
// them: the answer of one call alone.
TEST(PageAnalysis, RunsAndCountsMadeInPartsGiveTheAnswerOfOneCall) {
  const std::string table = TABLE +
                            "D,1993,10,90,20,80\n"
                            "E,1994,5,95,9,91\n"
                            "F,1995,30,470,41,459\n";
  for (const Analysis analysis : {Analysis::Recommended, Analysis::Classic}) {
    SCOPED_TRACE(static_cast<int>(analysis));
    Settings settings{.runs = 900, .seed = 11, .analysis = analysis};
    const std::string whole = analyse_json(table, settings, {});
    ASSERT_TRUE(has(whole, "\"ok\":true")) << whole;
    std::vector<permut::engine::RunBlock> blocks;
    for (std::int32_t part = 0; part < 3; ++part) {
      auto block = permut::web::make_run_part(table, settings, part, 3, {});
      ASSERT_TRUE(block);
      blocks.push_back(std::move(*block));
    }
    settings.made_blocks = &blocks;
    // Five steps with a p-value in three parts; a sixth part would hold none.
    std::vector<permut::engine::StepCounts> counts;
    for (std::int32_t part = 0; part < 3; ++part) {
      auto c = permut::web::count_step_part(table, settings, part, 3);
      ASSERT_TRUE(c);
      counts.push_back(std::move(*c));
    }
    EXPECT_FALSE(permut::web::count_step_part(table, settings, 0, 6));
    settings.counted_steps = &counts;
    EXPECT_EQ(analyse_json(table, settings, {}), whole);
    // Each part counted from the parts' rows of its steps alone, as the workers pass them.
    std::vector<permut::engine::StepCounts> narrow_counts;
    for (std::int32_t part = 0; part < 3; ++part) {
      std::vector<permut::engine::RunBlock> narrow;
      for (const auto& b : blocks)
        narrow.push_back(permut::web::narrowed_part(b, 5, permut::web::step_part(5, part, 3)));
      Settings count = settings;
      count.counted_steps = nullptr;
      count.count_rows = &narrow;
      auto c = permut::web::count_step_part(table, count, part, 3);
      ASSERT_TRUE(c);
      narrow_counts.push_back(std::move(*c));
    }
    settings.counted_steps = &narrow_counts;
    EXPECT_EQ(analyse_json(table, settings, {}), whole);
  }
}

TEST(PageAnalysis, ProgressCanCancelTheRuns) {
  std::int64_t last = 0;
  std::int32_t asked = 0;
  const std::string r = analyse_json(TABLE, {.runs = 100000, .seed = 7}, [&](std::int64_t done, std::int32_t runs) {
    last = done;
    asked = runs;
    return done < 2000;
  });
  EXPECT_TRUE(has(r, "\"cancelled\":true")) << r;
  EXPECT_FALSE(has(r, "\"results\"")) << r;
  EXPECT_GE(last, 2000);
  EXPECT_LT(last, 100000);
  EXPECT_EQ(asked, 100000);
}

// A reading only where the runs can reach 0.05: enough runs, and enough
// distinct orders of the studies; otherwise the answer says why and what is
// needed, in the shared words, with the run warnings beside it.
TEST(PageAnalysis, GivesNoReadingWhereTheRunsCannotReachTheLevel) {
  std::string five = "study,year,ai,bi,ci,di\n";
  for (int i = 0; i < 5; ++i) {
    five += 'S';
    five += std::to_string(i);
    five += ',';
    five += std::to_string(1990 + i);
    five += ',';
    five += std::to_string(4 + 5 * i);
    five += ",119,11,128\n";
  }
  struct Case {
    std::string table;
    std::int32_t runs;
    bool given;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {five, 1, false, {"\"verdict_lines\":[\"No reading: these 1 runs cannot reach 0.05", "run at least 10000."}},
      {five, 19, false, {"No reading: these 19 runs cannot reach 0.05", "\"headline\":\"No reading: the runs cannot"}},
      // 120 orders: a reading, and the caution that the runs repeat them.
      {five, 200, true, {"The studies can fill these steps in so few distinct orders that the runs repeat them"}},
      // Three studies in three steps: 6 orders, whatever the runs.
      {TABLE, 5000, false, {"in only 6 distinct orders, so no p-value can fall below 0.05 however many runs"}},
  };
  for (const Analysis analysis : {Analysis::Recommended, Analysis::Classic}) {
    for (const Case& c : cases) {
      const std::string r = analyse_json(c.table, {.runs = c.runs, .seed = 5, .by_study = true, .analysis = analysis},
                                         {});
      EXPECT_TRUE(has(r, "\"ok\":true")) << r;
      for (const std::string& words : c.words) EXPECT_TRUE(has(r, words)) << words << "\n" << r;
      EXPECT_TRUE(has(r, c.given ? "\"verdict_given\":true" : "\"verdict_given\":false")) << r;
      // Said once: in the reading, not again among the warnings.
      EXPECT_FALSE(has(r, "\"warning_lines\":[\"These " + std::to_string(c.runs) + " runs cannot")) << r;
      // The results file is there all the same.
      EXPECT_TRUE(has(r, "\"results\":\"step,")) << r;
    }
  }
}

// Past the first 40, warnings are counted and kept as one text, every one a line.
TEST(PageAnalysis, ListsTheFirstWarningsAndKeepsAllAsOneText) {
  std::string table = "study,year,ai,bi,ci,di\nA,1990,4,119,11,128\nB,1991,6,300,29,274\n";
  for (int i = 0; i < 1000; ++i) {
    table += 'N';
    table += std::to_string(i);
    table += ",1992,NA,1,1,1\n";
  }
  const std::string r = read_table_json(table, false);
  EXPECT_TRUE(has(r, "\"warning_count\":1000")) << r.substr(0, 2000);
  std::size_t listed = 0;
  for (std::size_t at = r.find("\"kind\":\"warning\""); at != std::string::npos;
       at = r.find("\"kind\":\"warning\"", at + 1))
    ++listed;
  EXPECT_EQ(listed, 40u);
  EXPECT_TRUE(has(r, "\"warnings_text\":\"N0 (line 4): no value in column \\\"ai\\\"; the row is left out\\n"))
      << r.substr(0, 2000);
  EXPECT_TRUE(has(r, "N999 (line 1003): no value in column \\\"ai\\\"; the row is left out\\n\"")) << r.size();
}

// The table frictions a first user meets: a spreadsheet's tabs and its
// separator line read, R's row names passed over, a quoted line break in a
// label read, a label in Windows-1252 named with the fix, the columns found
// named when no effect form is there.
TEST(PageAnalysis, ReadsTheTablesSpreadsheetsAndRWriteAndNamesTheFix) {
  struct Case {
    std::string table;
    std::string part;
  };
  const Case cases[] = {
      {"study\tyear\tai\tbi\tci\tdi\nA\t1990\t4\t119\t11\t128\nB\t1991\t6\t300\t29\t274\n", "\"ok\":true"},
      {"sep=;\nstudy;year;ai;bi;ci;di\nA;1990;4;119;11;128\nB;1991;6;300;29;274\n", "\"ok\":true"},
      {"\"\",\"study\",\"year\",\"ai\",\"bi\",\"ci\",\"di\"\n\"1\",\"A\",1990,4,119,11,128\n\"2\",\"B\nsecond\","
       "1991,6,300,29,274\n",
       "\"messages\":[]"},
      {"study,year,ai,bi,ci,di\nM\xfcller,1990,4,119,11,128\nB,1991,6,300,29,274\n",
       "line 2 is the first to hold bytes that are not UTF-8 text"},
      {"name,when,events,total\nA,1990,4,119\n",
       "found no effect columns among the columns \\\"name\\\", \\\"when\\\""},
      {"%PDF-1.5\n", "found a PDF document, expected a CSV table"},
  };
  for (const Case& c : cases) {
    const std::string r = read_table_json(c.table, false);
    EXPECT_TRUE(has(r, c.part)) << r;
  }
}

}  // namespace
