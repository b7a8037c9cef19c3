// permut-plot's files through the file layer: what stands at the picture's
// name decides how it is written; no input makes the tool grow without
// bound; the four signals leave no temporary.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "support/run_program.h"

namespace permut::testing {
namespace {

// A stand-in for gnuplot that reads its script and writes a fixed picture, or
// runs `extra` first (in the helper's place, with the tool as its parent).
std::string fake_gnuplot(const TempDir& dir, const std::string& extra = "") {
  dir.write("fake-gnuplot", "#!/bin/sh\ncat > /dev/null\n" + extra + "printf 'PICTURE'\n");
  ::chmod((dir.path() + "/fake-gnuplot").c_str(), 0755);
  return "PERMUT_PLOT_GNUPLOT=" + dir.path() + "/fake-gnuplot";
}

void save_transcript(const TempDir& dir) {
  TempDir work;
  work.copy_data_set(BCG_DIR);
  dir.write("run.txt", run_permut(work, {.input = "13\n12\n20\n"}).out);
}

RunResult plot(const TempDir& dir, std::vector<std::string> args, RunOptions o = {}) {
  o.program = PERMUT_PLOT_BINARY;
  o.args = std::move(args);
  return run_permut(dir, o);
}

TEST(PlotFiles, WhatStandsAtThePicturesName) {
  TempDir dir;
  save_transcript(dir);
  const std::string gnuplot = fake_gnuplot(dir);
  dir.write("real.png", "old");
  ::symlink("real.png", (dir.path() + "/link.png").c_str());
  ::symlink("nowhere.png", (dir.path() + "/dangling.png").c_str());
  ::mkdir((dir.path() + "/folder.png").c_str(), 0755);
  const std::set<std::string> names = files_in(dir);

  RunResult r = plot(dir, {"run.txt", "link.png"}, {.env = {gnuplot}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(dir.read("real.png"), "PICTURE");
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() + "/link.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  r = plot(dir, {"run.txt", "/dev/stdout"}, {.env = {gnuplot}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "PICTURE");

  r = plot(dir, {"run.txt", "folder.png"}, {.env = {gnuplot}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "permut-plot: cannot write the picture folder.png: it is a folder\n");
  r = plot(dir, {"run.txt", "dangling.png"}, {.env = {gnuplot}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "permut-plot: cannot write the picture dangling.png: it is a symbolic link to nowhere.png, "
            "which does not exist\n");

  const std::string fifo = dir.path() + "/picture.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string got;
  std::thread reader([&] { got = read_file(fifo); });
  r = plot(dir, {"run.txt", "picture.fifo"}, {.env = {gnuplot}});
  reader.join();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(got, "PICTURE");
  std::set<std::string> expected = names;
  expected.insert("picture.fifo");
  EXPECT_EQ(files_in(dir), expected);  // no temporary anywhere
}

// gnuplot's own messages follow the tool's line by line, with their control
// characters escaped; the old picture stays and no temporary is left.
TEST(PlotFiles, AFailingHelperIsReportedWithItsMessages) {
  TempDir dir;
  save_transcript(dir);
  const std::string gnuplot = fake_gnuplot(dir, "printf 'line one\\n\\033[2Jline two\\n' >&2\nexit 3\n");
  dir.write("picture.png", "old");
  const RunResult r = plot(dir, {"run.txt", "picture.png"}, {.env = {gnuplot}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "permut-plot: gnuplot could not draw the picture (exit status 3):\nline one\n\\x1b[2Jline two\n");
  EXPECT_EQ(dir.read("picture.png"), "old");
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"run.txt", "fake-gnuplot", "picture.png"}));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// /dev/zero or an endless pipe as the transcript or the results file ends
// with a message, in a few megabytes, never with an abort.
TEST(PlotFiles, EndlessInputsEndWithAMessageUnderAMemoryLimit) {
  TempDir dir;
  const std::string gnuplot = fake_gnuplot(dir);
  // The sanitizers' runtime reserves far more address space than any limit here.
  std::vector<std::string> limit;
  if (!kAddressSanitizer) limit = {"prlimit", "--as=" + std::to_string(256 << 20)};
  const int zeros = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(zeros, 0);
  struct Case {
    std::vector<std::string> args;
    int stdin_fd;
    std::string err;
  };
  const Case cases[] = {
      {{"/dev/zero", "x.png"},
       -1,
       "permut-plot: /dev/zero is not a transcript of permut: line 1: a line longer than 4096 bytes\n"},
      {{"-", "x.png"},
       zeros,
       "permut-plot: standard input is not a transcript of permut: line 1: a line longer than 4096 bytes\n"},
      {{"--results", "/dev/zero", "x.png"},
       -1,
       "permut-plot: cannot read /dev/zero: larger than 16777216 bytes, more than such a file ever holds\n"},
      {{"--results", "-", "x.png"},
       zeros,
       "permut-plot: cannot read -: larger than 16777216 bytes, more than such a file ever holds\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = plot(dir, c.args, {.env = {gnuplot}, .prefix = limit, .stdin_fd = c.stdin_fd});
    EXPECT_EQ(r.exit_status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(dir.exists("x.png"));
  }
  ::close(zeros);
}

// A transcript of any number of runs reads in constant memory: its run
// records are counted, not kept. Two million of them (38 MB) under a limit
// that holding them would exceed.
TEST(PlotFiles, ALongTranscriptIsReadAsAStream) {
  TempDir dir;
  const std::string gnuplot = fake_gnuplot(dir);
  save_transcript(dir);
  const std::string short_one = dir.read("run.txt");
  constexpr int RUNS = 2000000;
  const auto field = [](int n) {
    std::string s = std::to_string(n);
    return std::string(12 - s.size(), ' ') + s;
  };
  // The echo of the run count and the run records, for two million runs.
  const std::string echo = " Number of runs=" + field(20) + "\r\n";
  const std::size_t first_run = short_one.find(" run=");
  const std::string last_run = " run=" + field(20) + "\r\n";
  const std::size_t after_runs = short_one.find(last_run) + last_run.size();
  ASSERT_NE(short_one.find(echo), std::string::npos);
  std::string runs;
  runs.reserve(static_cast<std::size_t>(RUNS) * 19);
  for (int k = 1; k <= RUNS; ++k) runs += " run=" + field(k) + "\r\n";
  std::string long_one = short_one.substr(0, first_run) + runs + short_one.substr(after_runs);
  long_one.replace(long_one.find(echo), echo.size(), " Number of runs=" + field(RUNS) + "\r\n");
  dir.write("long.txt", long_one);
  long_one.clear();
  runs.clear();
  std::vector<std::string> limit;
  if (!kAddressSanitizer) limit = {"prlimit", "--as=" + std::to_string(48 << 20)};
  const RunResult r = plot(dir, {"long.txt", "x.png"}, {.env = {gnuplot}, .prefix = limit});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(dir.read("x.png"), "PICTURE");
}

// Each of the four signals while gnuplot draws (sent by the stand-in itself,
// so no timing is involved): the tool ends by that signal, the old picture
// stays, and its temporary is gone.
TEST(PlotFiles, ASignalWhileDrawingLeavesNoTemporary) {
  for (const int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    TempDir dir;
    save_transcript(dir);
    const std::string gnuplot = fake_gnuplot(dir, "kill -" + std::to_string(signal_number) + " $PPID\nsleep 1\n");
    dir.write("picture.png", "old");
    const std::set<std::string> before = files_in(dir);
    const RunResult r = plot(dir, {"run.txt", "picture.png"}, {.env = {gnuplot}});
    EXPECT_EQ(r.signal, signal_number) << r.err;
    EXPECT_EQ(files_in(dir), before) << signal_number;
    EXPECT_EQ(dir.read("picture.png"), "old");
  }
}

}  // namespace
}  // namespace permut::testing
