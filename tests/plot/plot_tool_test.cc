// permut-plot as a user runs it: real transcripts in, PNG and SVG pictures
// out, with the points counted; bad input and failures leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "plot/picture.h"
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

// Runs permut-plot in `dir` with `args`. run_permut appends the program last,
// so the tool and all but the last argument go in front as the prefix.
RunResult plot(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env = {},
               std::string input = {}) {
  std::string last = args.empty() ? std::string() : args.back();
  if (!args.empty()) args.pop_back();
  args.insert(args.begin(), PERMUT_PLOT_BINARY);
  if (last.empty()) {  // no argument at all
    last = args.back();
    args.pop_back();
  }
  return run_permut(dir, {.input = std::move(input), .env = std::move(env), .prefix = args, .program = last});
}

std::set<std::string> files_in(const TempDir& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.path().c_str());
  while (dirent* e = ::readdir(d))
    if (std::string n = e->d_name; n != "." && n != "..") names.insert(n);
  ::closedir(d);
  return names;
}

// Point elements of one gnuplot point type in an SVG (its definition in
// <defs> has no transform and is not counted).
int svg_points(const std::string& svg, int point_type) {
  const std::string key = "<use xlink:href='#gpPt" + std::to_string(point_type - 1) + "' transform=";
  int n = 0;
  for (std::size_t p = svg.find(key); p != std::string::npos; p = svg.find(key, p + 1)) ++n;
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
  EXPECT_EQ(svg_points(svg, POOLED_POINT), 12);
  EXPECT_EQ(svg_points(svg, ZOBS_POINT), 11 + 1);          // and the key's sample
  EXPECT_EQ(svg_points(svg, SIG_POINT), sig_rows + 1);     // and the key's sample
  // Every step has its p-value written: those of the report, "p<0.05" for the rest.
  int labels = 0;
  for (std::size_t p = svg.find(">p="); p != std::string::npos; p = svg.find(">p=", p + 1)) ++labels;
  for (std::size_t p = svg.find(">p&lt;0.05<"); p != std::string::npos; p = svg.find(">p&lt;0.05<", p + 1)) ++labels;
  EXPECT_EQ(labels, 11);
}

TEST(PlotTool, ZeroRunsAndCutShortTranscriptsDrawWhatTheyHave) {
  const struct {
    const char* answers;
    int pooled, zobs;
    const char* note;
  } cases[] = {
      {"13\n12\n0\n", 12, 11 + 1, "asked for 0 runs"},
      {"13\n1\n5\n", 1, 0, "the stability table and the significance report are missing"},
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

TEST(PlotTool, TranscriptFromStandardInput) {
  TempDir dir;
  save_transcript(dir, "13\n12\n20\n", "run.txt");
  const RunResult r = plot(dir, {"-", "picture.svg"}, {}, dir.read("run.txt"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(svg_points(dir.read("picture.svg"), POOLED_POINT), 12);
}

TEST(PlotTool, BadInputIsRejectedWithStatusTwoAndNothingWritten) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "usage: permut-plot TRANSCRIPT PICTURE"},
      {{"notes.txt"}, "usage: permut-plot TRANSCRIPT PICTURE"},
      {{"notes.txt", "picture.png", "extra"}, "usage: permut-plot TRANSCRIPT PICTURE"},
      {{"missing.txt", "picture.png"}, "permut-plot: cannot read missing.txt: No such file or directory"},
      {{"notes.txt", "picture.png"}, "permut-plot: notes.txt is not a transcript of permut: line 1: expected the first prompt"},
      {{"notes.txt", "notes.txt"}, "would overwrite the transcript"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("notes.txt", "How many studies?\r\n");
    const RunResult r = plot(dir, c.args);
    EXPECT_EQ(r.exit_status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(files_in(dir), std::set<std::string>{"notes.txt"}) << c.message;
    EXPECT_EQ(dir.read("notes.txt"), "How many studies?\r\n");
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
  EXPECT_NE(r.err.find("cannot create a file beside no/such/dir/picture.png"), std::string::npos) << r.err;

  EXPECT_EQ(dir.read("picture.png"), "old picture");
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"run.txt", "short.txt", "picture.png"}));
}

}  // namespace
}  // namespace permut::plot
