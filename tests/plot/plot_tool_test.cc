// permut-plot as a user runs it: real transcripts in, PNG and SVG pictures
// out, with the points counted; bad input and failures leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "plot/script.h"
#include "support/run_program.h"

namespace permut::plot {
namespace {

using permut::testing::RunResult;
using permut::testing::TempDir;

// A transcript of the bcg example, saved in `dir` as `name`.
void save_transcript(const TempDir& dir, const std::string& answers, const std::string& name) {
  TempDir work;
  work.copy_data_set(permut::testing::source_dir() + "/examples/bcg");
  const RunResult r = run_permut(work, {.input = answers});
  dir.write(name, r.out);
}

// Runs permut-plot in `dir` with `args`.
RunResult plot(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {},
               std::string input = {}) {
  return run_permut(
      dir, {.input = std::move(input), .env = std::move(env), .program = PERMUT_PLOT_BINARY, .args = std::move(args)});
}

// Point elements of one gnuplot point type in an SVG (its definition in
// <defs> has no transform and is not counted).
int svg_points(const std::string& svg, int point_type) {
  const std::string key = "<use xlink:href='#gpPt" + std::to_string(point_type - 1) + "' transform=";
  int n = 0;
  for (std::size_t p = svg.find(key); p != std::string::npos; p = svg.find(key, p + 1)) ++n;
  return n;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::uint32_t big_endian(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(PlotTool, DrawsThePngOfTheBcgExample) {
  TempDir dir;
  save_transcript(dir, "13\n12\n1000\n", "run.txt");
  const RunResult r = plot(dir, {"run.txt", "picture.png"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string png = dir.read("picture.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16), static_cast<std::uint32_t>(PICTURE_WIDTH));
  EXPECT_EQ(big_endian(png, 20), static_cast<std::uint32_t>(PICTURE_HEIGHT));
  EXPECT_GT(png.size(), 20'000u);  // two panels with text, not a blank page
  EXPECT_LT(png.size(), 2'000'000u);
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"run.txt", "picture.png"}));
}

TEST(PlotTool, DrawsTheSvgWithOnePointPerValue) {
  TempDir dir;
  save_transcript(dir, "13\n12\n1000\n", "run.txt");
  const RunResult r = plot(dir, {"run.txt", "picture.svg"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string svg = dir.read("picture.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_GT(svg.size(), 10'000u);
  EXPECT_LT(svg.size(), 1'000'000u);

  const std::string transcript = dir.read("run.txt");
  // "sig" appears in no other record of a transcript.
  int sig_rows = 0;
  for (std::size_t p = transcript.find("sig"); p != std::string::npos; p = transcript.find("sig", p + 1)) ++sig_rows;
  EXPECT_GT(sig_rows, 0);
  EXPECT_EQ(svg_points(svg, POOLED_POINT), 12 + 1);  // and the key's sample
  EXPECT_EQ(svg_points(svg, ZOBS_POINT), 11 + 1);
  EXPECT_EQ(svg_points(svg, SIG_POINT), sig_rows + 1);  // and the key's sample
  // Every step has its p-value written: those of the report, "p<0.05" for the rest.
  int labels = 0;
  for (std::size_t p = svg.find(">p="); p != std::string::npos; p = svg.find(">p=", p + 1)) ++labels;
  for (std::size_t p = svg.find(">p&lt;0.050<"); p != std::string::npos; p = svg.find(">p&lt;0.050<", p + 1)) ++labels;
  EXPECT_EQ(labels, 11);
}

TEST(PlotTool, ZeroRunsAndCutShortTranscriptsDrawWhatTheyHave) {
  const struct {
    const char* answers;
    int pooled, zobs;
    const char* note;
  } cases[] = {
      {"13\n12\n0\n", 12 + 1, 11 + 1, "asked for 0 runs"},  // and the keys' samples
      {"13\n1\n5\n", 1 + 1, 0, "the stability table and the significance report are missing"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    save_transcript(dir, c.answers, "run.txt");
    const RunResult r = plot(dir, {"run.txt", "picture.svg"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
    const std::string svg = dir.read("picture.svg");
    EXPECT_EQ(svg_points(svg, POOLED_POINT), c.pooled) << c.answers;
    EXPECT_EQ(svg_points(svg, ZOBS_POINT), c.zobs) << c.answers;
    EXPECT_EQ(svg_points(svg, SIG_POINT), 0) << c.answers;
  }
}

TEST(PlotTool, ManyStepsGetTheirPValuesAgainstARightHandAxis) {
  TempDir dir;
  TempDir work;
  work.copy_data_set(permut::testing::source_dir() + "/tests/data/capacity");
  dir.write("run.txt", run_permut(work, {.input = "100\n100\n20\n"}).out);
  const RunResult r = plot(dir, {"run.txt", "picture.svg"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string svg = dir.read("picture.svg");
  EXPECT_EQ(svg_points(svg, ZOBS_POINT), 99 + 1);
  // Every step's p-value is a point (those left out of the report at 0),
  // none is written out, and the last step is named in the axis title.
  EXPECT_EQ(svg_points(svg, P_POINT), 99 + 1);
  EXPECT_EQ(count(svg, ">p="), 0);
  EXPECT_EQ(count(svg, "(the last step, 100, has no change ratio)"), 1);
}

TEST(PlotTool, TranscriptFromStandardInput) {
  TempDir dir;
  save_transcript(dir, "13\n12\n20\n", "run.txt");
  const RunResult r = plot(dir, {"-", "picture.svg"}, {}, dir.read("run.txt"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(svg_points(dir.read("picture.svg"), POOLED_POINT), 12 + 1);
}

// A results file of four steps as permut writes it, with the p-values that
// test the three decimals: on the level, just below it, and well above.
const std::string RESULTS =
    "step,studies,subjects,pooled_or,ci_lower,ci_upper,tau2,q,df,i2,change_or,rel_weight,zobs,exceedances,runs,"
    "p_value\r\n"
    "1,1,262,0.391138,0.121242,1.26185,0,0,0,0,0.631519,0.05,0.0483,18000,20000,0.9\r\n"
    "2,2,871,0.247011,0.121353,0.502786,0,0.936,1,0,1.43686,0.2,0.0431,1000,20000,0.05\r\n"
    "3,4,3863,0.354920,0.259355,0.485700,0.0213,2.31,3,0.13,1.03939,1,0.0016,999,20000,0.04995\r\n"
    "4,5,4314,0.368901,0.306245,0.444376,0,2.66,4,0,,,,,20000,\r\n";
const std::string STEPS =
    "step,year,studies,subjects\r\n1,1948,1,262\r\n2,1949,2,871\r\n3,1953,4,3863\r\n4,1960,5,4314\r\n";

TEST(PlotTool, DrawsAResultsFileWithBandEveryPValueAndYears) {
  TempDir dir;
  dir.write("results.csv", RESULTS);
  dir.write("steps.csv", STEPS);
  const RunResult r = plot(dir, {"--results", "results.csv", "--steps", "steps.csv", "picture.svg"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string svg = dir.read("picture.svg");
  EXPECT_EQ(svg_points(svg, POOLED_POINT), 4 + 1);  // and the key's sample
  EXPECT_EQ(svg_points(svg, ZOBS_POINT), 3 + 1);
  EXPECT_EQ(svg_points(svg, SIG_POINT), 2 + 1);  // p = 0.9 and p = 0.05 exactly
  // p = 0.04995 is written "p<0.050", not rounded up to the level it misses.
  for (const char* label : {">p=0.900<", ">p=0.050<", ">p&lt;0.050<", ">95 % confidence band<", ">last step:<"})
    EXPECT_EQ(count(svg, label), 1) << label;
  // Both panels have the years on their axis; the axis title stands once,
  // under the lower one.
  for (const char* label : {">1948<", ">1949<", ">1953<", ">1960<"}) EXPECT_EQ(count(svg, label), 2) << label;
  EXPECT_EQ(count(svg, ">year of the information step<"), 1);
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"results.csv", "steps.csv", "picture.svg"}));
}

// The README's walk-through: the table of trials through permut-prepare,
// permut with a fixed clock and a results file, then the picture of the
// results with the years; every p-value of the results file is on it, in the
// same three decimals as the transcript's report gives.
TEST(PlotTool, FromTheTableOfTrialsToThePicture) {
  TempDir dir;
  dir.write("trials.csv", permut::testing::read_file(permut::testing::source_dir() + "/examples/bcg/trials.csv"));
  RunResult r = run_permut(dir, {.program = PERMUT_PREPARE_BINARY, .args = {"trials.csv"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const RunResult run = run_permut(
      dir, {.input = dir.read("answers.txt"), .args = {"--clock", "12:00:00", "--results", "results.csv"}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  r = plot(dir, {"--results", "results.csv", "--steps", "steps.csv", "bcg.svg"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string svg = dir.read("bcg.svg");

  // The report's rows: step, Zobs, "sig", p-value in 15 columns.
  std::map<int, std::string> report;
  for (const std::string& line : permut::testing::lines_of(run.out))
    if (line.find(" sig ") != std::string::npos) {
      char p[16];
      std::snprintf(p, sizeof p, "p=%.3f", std::stod(line.substr(line.find(" sig ") + 5)));
      report[std::stoi(line.substr(0, 12))] = p;
    }
  ASSERT_EQ(report.size(), 11u);  // at noon every step of the example is printed
  for (const auto& [step, p] : report) EXPECT_EQ(count(svg, ">" + p + "<"), 1) << step << " " << p;
  EXPECT_EQ(svg_points(svg, POOLED_POINT), 12 + 1);
  EXPECT_EQ(svg_points(svg, ZOBS_POINT), 11 + 1);
  EXPECT_EQ(svg_points(svg, SIG_POINT), 11 + 1);
  for (const char* year : {">1948<", ">1953<", ">1973<", ">1980<"}) EXPECT_EQ(count(svg, year), 2) << year;
  EXPECT_EQ(count(svg, ">last step:<"), 1);
}

TEST(PlotTool, HelpAndVersion) {
  TempDir dir;
  RunResult r = plot(dir, {"--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.rfind("Usage: permut-plot [OPTIONS] TRANSCRIPT PICTURE\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nOptions:\n"), std::string::npos);
  EXPECT_NE(r.out.find("  --results FILE"), std::string::npos);
  r = plot(dir, {"--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.out.rfind("permut-plot ", 0) == 0 && r.out.size() > 13 && r.out.back() == '\n' &&
              std::count(r.out.begin(), r.out.end(), '\n') == 1)
      << r.out;
  EXPECT_EQ(files_in(dir), std::set<std::string>{});
}

TEST(PlotTool, BadInputIsRejectedWithStatusTwoAndNothingWritten) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "permut-plot: expected two names, TRANSCRIPT and PICTURE; found 0 (permut-plot --help shows the usage)"},
      {{"notes.txt"}, "expected two names, TRANSCRIPT and PICTURE; found 1"},
      {{"notes.txt", "picture.png", "extra"}, "expected two names, TRANSCRIPT and PICTURE; found 3"},
      {{"--colour", "notes.txt", "picture.png"},
       "permut-plot: unknown option '--colour' (permut-plot --help shows the usage)"},
      {{"--results"}, "permut-plot: --results needs a file name (permut-plot --help shows the usage)"},
      {{"notes.txt", "picture.png", "--steps"}, "permut-plot: --steps needs a file name"},
      {{"--results", "results.csv", "notes.txt", "picture.png"},
       "with --results, expected one name, the PICTURE; found 2"},
      {{"missing.txt", "picture.png"}, "permut-plot: cannot read missing.txt: No such file or directory"},
      {{"notes.txt", "picture.png"},
       "permut-plot: notes.txt is not a transcript of permut: line 1: expected the first prompt"},
      {{"notes.txt", "notes.txt"}, "permut-plot: the picture notes.txt would overwrite notes.txt"},
      {{"--results", "notes.txt", "picture.png"},
       "permut-plot: notes.txt: line 1: the header row lacks the columns step, studies, subjects, pooled_or"},
      {{"--results", "bad_number.csv", "picture.png"},
       "permut-plot: bad_number.csv: line 3, column zobs: found \"0.04x\", expected a number"},
      {{"--results", "bad_order.csv", "picture.png"},
       "permut-plot: bad_order.csv: line 3, column step: step 3, expected step 2"},
      {{"--results", "header_only.csv", "picture.png"}, "permut-plot: header_only.csv: no rows after the header row"},
      {{"--results", "results.csv", "--steps", "other_steps.csv", "picture.png"},
       "permut-plot: other_steps.csv does not belong to results.csv: step 3 has 3 studies there and 4 in the results"},
      {{"--results", "results.csv", "--steps", "notes.txt", "picture.png"},
       "permut-plot: notes.txt: line 1: the header row lacks the columns step, year, studies"},
      {{"--results", "results.csv", "--steps", "results.csv", "results.csv"}, "would overwrite results.csv"},
  };
  const std::map<std::string, std::string> files = {
      {"notes.txt", "How many studies?\r\n"},
      {"results.csv", RESULTS},
      {"bad_number.csv",
       [] {
         std::string s = RESULTS;
         return s.replace(s.find("0.0431"), 6, "0.04x");
       }()},
      {"bad_order.csv",
       [] {
         std::string s = RESULTS;
         return s.replace(s.find("\r\n2,") + 2, 1, "3");
       }()},
      {"header_only.csv", RESULTS.substr(0, RESULTS.find('\n') + 1)},
      {"other_steps.csv", "step,year,studies,subjects\n1,1948,1,262\n2,1949,2,871\n3,1953,3,3000\n4,1960,5,4314\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::set<std::string> names;
    for (const auto& [name, content] : files) dir.write(name, content), names.insert(name);
    const RunResult r = plot(dir, c.args);
    EXPECT_EQ(r.exit_status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_in(dir), names) << c.message;
    for (const auto& [name, content] : files) EXPECT_EQ(dir.read(name), content) << name;
  }
}

TEST(PlotTool, FailureToDrawLeavesAnExistingPictureAlone) {
  TempDir dir;
  save_transcript(dir, "13\n12\n20\n", "run.txt");
  dir.write("picture.png", "old picture");
  // gnuplot fails.
  RunResult r = plot(dir, {"run.txt", "picture.png"}, {"PERMUT_PLOT_GNUPLOT=false"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("gnuplot could not draw the picture"), std::string::npos) << r.err;
  // gnuplot missing.
  r = plot(dir, {"run.txt", "picture.png"}, {"PERMUT_PLOT_GNUPLOT=/nonexistent/gnuplot"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("cannot run /nonexistent/gnuplot"), std::string::npos) << r.err;
  // Nothing to draw: the transcript ends in the dialogue.
  dir.write("short.txt", " How many studies?\r\n Number of studies=          13\r\n");
  r = plot(dir, {"short.txt", "picture.png"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("nothing to draw"), std::string::npos) << r.err;
  // A directory that does not exist.
  r = plot(dir, {"run.txt", "no/such/dir/picture.png"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("cannot write the picture no/such/dir/picture.png: its folder"), std::string::npos) << r.err;

  EXPECT_EQ(dir.read("picture.png"), "old picture");
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"run.txt", "short.txt", "picture.png"}));
}

}  // namespace
}  // namespace permut::plot

namespace permut::plot {
namespace {

// Texts that would run a command, end a string or change the script if they
// reached gnuplot as they are; each tries to create the file "pwned".
const std::string HOSTILE[] = {
    "`touch pwned`",
    "$(touch pwned)",
    "system(\"touch pwned\")",
    "x\"; system(\"touch pwned\"); \"",
    "x'; system('touch pwned'); '",
    "; !touch pwned",
    "!touch pwned",
    "x\nsystem(\"touch pwned\")\n",
    "@touch",
    "x\\\"; system(\"touch pwned\") #",
    "\x1b]0;title\x07\x1b[2J\x01",
};

// The transcript and the results file of the bcg example with the years of
// their steps, saved in `dir` under `transcript` and `results`.
void save_run(const TempDir& dir, const std::string& transcript, const std::string& results) {
  dir.write("trials.csv", permut::testing::read_file(permut::testing::source_dir() + "/examples/bcg/trials.csv"));
  ASSERT_EQ(run_permut(dir, {.program = PERMUT_PREPARE_BINARY, .args = {"trials.csv"}}).exit_status, 0);
  const RunResult run = run_permut(
      dir, {.input = dir.read("answers.txt"), .args = {"--clock", "12:00:00", "--results", "results.csv"}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  dir.write(transcript, run.out);
  if (results != "results.csv") dir.write(results, dir.read("results.csv"));
}

TEST(PlotTool, HostileNamesAndTitlesRunNothingInEitherMode) {
  for (const std::string& text : HOSTILE) {
    for (const bool results_mode : {false, true}) {
      for (const bool as_title : {false, true}) {
        TempDir dir;
        // As the input's name (the default title), or as --title.
        const std::string name = as_title ? "run" : text;
        save_run(dir, name + ".txt", name + ".csv");
        std::vector<std::string> args;
        if (results_mode)
          args = {"--results", name + ".csv", "--steps", "steps.csv"};
        else
          args = {"--steps", "steps.csv", name + ".txt"};
        if (as_title) args.insert(args.begin(), {"--title", text});
        args.push_back("picture.svg");
        const RunResult r = plot(dir, args);
        const std::string what = (results_mode ? "results " : "transcript ") +
                                 std::string(as_title ? "title " : "name ") + permut::testing::lines_of(text).front();
        EXPECT_EQ(r.exit_status, 0) << what << "\n" << r.err;
        EXPECT_EQ(r.err, "") << what;
        const std::set<std::string> files = files_in(dir);
        EXPECT_EQ(files.count("pwned"), 0u) << what;
        EXPECT_EQ(files.count("picture.svg"), 1u) << what;
        // The text stands in the title, its control characters made visible.
        if (text.find("touch pwned") != std::string::npos) {
          EXPECT_NE(dir.read("picture.svg").find("touch pwned"), std::string::npos) << what;
        }
        EXPECT_EQ(dir.read("picture.svg").find('\x1b'), std::string::npos) << what;
      }
    }
  }
}

TEST(PlotTool, YearsThatAreNotWholeNumbersAreRefusedInEitherMode) {
  for (const std::string& text : HOSTILE) {
    for (const bool results_mode : {false, true}) {
      TempDir dir;
      save_run(dir, "run.txt", "results.csv");
      // The second step's year; permut-prepare wrote 1949.
      std::string steps = dir.read("steps.csv");
      const std::string quoted = "\"" + [&] {
        std::string q;
        for (const char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
        return q;
      }() + "\"";
      steps.replace(steps.find("1949"), 4, text.find('\n') == std::string::npos ? quoted : "19`touch pwned`49");
      dir.write("steps.csv", steps);
      const std::set<std::string> before = files_in(dir);
      std::vector<std::string> args = results_mode
                                          ? std::vector<std::string>{"--results", "results.csv", "--steps", "steps.csv"}
                                          : std::vector<std::string>{"--steps", "steps.csv", "run.txt"};
      args.push_back("picture.png");
      const RunResult r = plot(dir, args);
      EXPECT_EQ(r.exit_status, 2) << text;
      EXPECT_EQ(r.err.rfind("permut-plot: steps.csv: line 3, column year: found \"", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("\", expected a whole number\n"), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
      EXPECT_EQ(files_in(dir), before) << text;  // no picture, no "pwned"
    }
  }
}

TEST(PlotTool, InputTextInMessagesHasItsControlCharactersEscaped) {
  TempDir dir;
  dir.write("results.csv",
            "step,studies,subjects,pooled_or,ci_lower,ci_upper,zobs,runs,p_value\n"
            "1,1,100,0.5\x1b[2J,0.2,1.1,0.3,20,0.5\n");
  RunResult r = plot(dir, {"--results", "results.csv", "picture.png"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "permut-plot: results.csv: line 2, column pooled_or: found \"0.5\\x1b[2J\", expected a number\n");
  r = plot(dir, {"missing\x1b]0;t\x07\n.txt", "picture.png"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "permut-plot: cannot read missing\\x1b]0;t\\x07\\x0a.txt: No such file or directory\n");
  r = plot(dir, {"--\x1b[2J", "a", "b"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err.rfind("permut-plot: unknown option '--\\x1b[2J'", 0), 0u) << r.err;
}

// The SVG's text of a string that holds no character XML escapes.
int svg_texts(const std::string& svg, const std::string& text) { return count(svg, ">" + text + "<"); }

TEST(PlotTool, TheReadingTheStudiesAndTheFinalOddsRatioAreWritten) {
  TempDir dir;
  dir.write("results.csv", RESULTS);
  dir.write("steps.csv", STEPS);
  RunResult r = plot(dir, {"--results", "results.csv", "--steps", "steps.csv", "picture.svg"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string svg = dir.read("picture.svg");
  // The last p-value (0.04995) is below the level: no such step.
  EXPECT_EQ(svg_texts(svg, "Reading: no step after which every p-value is at least 0.05"), 1);
  EXPECT_EQ(svg_texts(svg, "After the last step, step 4 (1960): pooled OR 0.369, 95 % CI 0.306 to 0.444"), 1);
  EXPECT_EQ(svg_texts(svg, "results.csv"), 1);  // the default title
  EXPECT_EQ(svg_texts(svg, "studies"), 1);
  for (const char* studies : {"1", "2", "4", "5"}) EXPECT_GE(svg_texts(svg, studies), 1) << studies;

  // With the family-wise column the picture reads it, and says so.
  std::string with_stable = RESULTS;
  const std::string header_end = "p_value\r\n";
  with_stable.replace(with_stable.find(header_end), header_end.size(), "p_value,p_se,p_adjusted,stable\r\n");
  for (const char* row_end : {"0.9\r\n", "0.05\r\n", "0.04995\r\n", "20000,\r\n"}) {
    const std::size_t at = with_stable.find(row_end, with_stable.find("\r\n") + 2);
    const std::string added = std::string(row_end) == "0.9\r\n"      ? ",0.002,0.01,0"
                              : std::string(row_end) == "20000,\r\n" ? ",,,"
                                                                     : ",0.002,0.2,1";
    with_stable.insert(at + std::string(row_end).size() - 2, added);
  }
  dir.write("results.csv", with_stable);
  r = plot(dir,
           {"--results", "results.csv", "--steps", "steps.csv", "--title", "BCG trials", "--zobs-log", "picture.svg"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  svg = dir.read("picture.svg");
  EXPECT_EQ(svg_texts(svg, "Reading: no step flagged from step 2 (1949) on (family-wise)"), 1);
  EXPECT_EQ(svg_texts(svg, "steps not flagged (family-wise)"), 1);
  EXPECT_EQ(svg_texts(svg, "BCG trials"), 1);
  EXPECT_EQ(svg_texts(svg, "results.csv"), 0);
  EXPECT_EQ(svg_texts(svg, "Zobs (log scale)"), 1);

  // A transcript: the reading of the printed steps, no limits.
  TempDir run;
  save_transcript(run, "13\n12\n1000\n", "run.txt");
  r = plot(run, {"run.txt", "picture.svg"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  svg = run.read("picture.svg");
  EXPECT_EQ(count(svg, ">Reading: "), 1);
  EXPECT_EQ(count(svg, " (a transcript has no confidence limits)<"), 1);
  EXPECT_EQ(svg_texts(svg, "run.txt"), 1);
}

}  // namespace
}  // namespace permut::plot
