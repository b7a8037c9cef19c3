// Faults from outside, end to end: a standard output that goes away, file
// system failures met as an ordinary user, interrupts in the middle of a long
// permutation run, and data files far larger than memory should need.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace permut::testing {
namespace {

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const std::string kDialogue = crlf({" How many studies?", " Number of studies=           3",
                                    " How many information steps are involved?", " Number of steps=           2",
                                    " How many runs?", " Number of runs=           0"});

// Reads from `fd` until `text` has arrived (or the pipe ends); returns all read.
std::string read_until(int fd, const std::string& text) {
  std::string got;
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// --- Standard output that goes away --------------------------------------------
// (A full device is covered with the other output failures in failure_test.cc.)

TEST(OutputFailure, ReaderOfThePipeClosesItWithoutKillingTheProgramSilently) {
  TempDir data;
  data.copy_data_set(source_dir() + "/tests/data/lau1992");
  const struct {
    const char* when;
    std::string input;
    std::string close_after;  // what the reader waits for before closing
    bool with_data;
  } cases[] = {
      // Like `permut < answers | head -1`: the reader closes after the first
      // prompt, before the answers are sent, so the first echo meets it closed.
      {"at the first echo", "3\n2\n0\n", " How many studies?\r\n", false},
      // The reader goes away while the runs are writing as fast as they can.
      {"during the runs", "33\n13\n2147483647\n", " run=", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    TempDir empty;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::thread reader;
    const auto read_then_close = [&] {
      read_until(out[0], c.close_after);
      ::close(out[0]);
    };
    const RunResult r = run_permut(c.with_data ? data : empty,
                                   {.input = c.input, .stdout_fd = out[1], .on_start = [&](int) {
                                      ::close(out[1]);
                                      // The answers are sent only after on_start returns.
                                      if (c.with_data)
                                        reader = std::thread(read_then_close);
                                      else
                                        read_then_close();
                                    }});
    if (reader.joinable()) reader.join();
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exit_status, 38);
    const auto err = lines_of(r.err);
    ASSERT_GE(err.size(), 3u) << r.err;
    expect_system_line(err[0], "Broken pipe");
    EXPECT_EQ(err[1], "permut: severe (38): error during write, unit -1, file CONOUT$");
    EXPECT_EQ(err[2].rfind("Image", 0), 0u);
  }
}

// --- File system faults, as an ordinary user -------------------------------------

// Runs the program as "nobody" when the tests run as root, so that file
// permissions apply to it.
std::vector<std::string> as_ordinary_user() {
  if (::geteuid() != 0) return {};
  return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
}

// A copy of the program that an ordinary user can run wherever the build tree
// lives.
std::string program_copy(const TempDir& bin) {
  const std::string path = bin.path() + "/permut";
  std::filesystem::copy_file(permut_binary(), path);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

TEST(FileSystemFault, DataFileThatCannotBeOpenedOrCreated) {
  TempDir outside, bin;
  const std::string program = program_copy(bin);
  const struct {
    const char* what;
    void (*prepare)(const TempDir& dir, const TempDir& outside);
    std::vector<std::string> report;  // the first report lines; %s is the working directory
    int exit_status;
    std::vector<std::string> entries;  // the working directory afterwards
  } cases[] = {
      {"a data file without read permission",
       [](const TempDir& dir, const TempDir&) {
         dir.write("OR.txt", "1.5 2.0 2.5\n");
         ::chmod((dir.path() + "/OR.txt").c_str(), 0);
       },
       {"permut: severe (9): permission to access file denied, unit 10, file %s/OR.txt"},
       9,
       {"OR.txt"}},
      {"a missing data file in a directory that cannot be written",
       [](const TempDir& dir, const TempDir&) { ::chmod(dir.path().c_str(), 0555); },
       {"permut: severe (9): permission to access file denied, unit 10, file %s/OR.txt"},
       9,
       {}},
      {"a directory where a data file should be",
       [](const TempDir& dir, const TempDir&) { std::filesystem::create_directory(dir.path() + "/OR.txt"); },
       {"permut: Is a directory", "permut: severe (39): error during read, unit 10, file %s/OR.txt"},
       39,
       {"OR.txt"}},
      // Creating the missing file through the link would create it elsewhere.
      {"a dangling symbolic link to a file outside",
       [](const TempDir& dir, const TempDir& out) {
         std::filesystem::create_symlink(out.path() + "/outside.txt", dir.path() + "/OR.txt");
       },
       {"permut: File exists", "permut: severe (30): open failure, unit 10, file %s/OR.txt"},
       30,
       {"OR.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.prepare(dir, outside);
    const RunResult r = run_permut(dir, {.input = "3\n2\n0\n", .prefix = as_ordinary_user(), .program = program});
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, kDialogue);
    const auto err = lines_of(r.err);
    ASSERT_GT(err.size(), c.report.size()) << r.err;
    for (std::size_t k = 0; k < c.report.size(); ++k) {
      std::string expected = c.report[k];
      if (const std::size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, dir.path());
      EXPECT_EQ(err[k], expected);
    }
    EXPECT_EQ(err[c.report.size()].rfind("Image", 0), 0u) << r.err;
    EXPECT_EQ(entries_of(dir.path()), c.entries);
    EXPECT_TRUE(entries_of(outside.path()).empty());
  }
}

// --- Interrupts during a long permutation run ----------------------------------

// The records before the runs, for the lau1992 data set and `runs` as echoed.
std::string records_before_the_runs(const std::string& runs_echo) {
  TempDir dir;
  dir.copy_data_set(source_dir() + "/tests/data/lau1992");
  const RunResult r = run_permut(dir, {.input = "33\n13\n0\n"});
  std::string out = r.out;
  // Without runs the significance report is its one-blank record only (the
  // record's own leading blank, then the text " ").
  const std::string report = "  \r\n";
  EXPECT_TRUE(out.ends_with(report));
  out.resize(out.size() - report.size());
  const std::string echo = " Number of runs=           0\r\n";
  const std::size_t at = out.find(echo);
  EXPECT_NE(at, std::string::npos);
  return out.replace(at, echo.size(), runs_echo);
}

TEST(Interrupt, SignalDuringTheRunsLeavesOnlyWholeRecordsAndTheReport) {
  const std::string before = records_before_the_runs(" Number of runs=  2147483647\r\n");
  const std::vector<InterruptCase> cases = interrupt_cases();
  std::mt19937 random(20261220);  // a fixed seed: the moments vary, the test does not
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      SCOPED_TRACE(c.report + " attempt " + std::to_string(attempt));
      const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300000)(random));
      TempDir dir;
      dir.copy_data_set(source_dir() + "/tests/data/lau1992");
      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      std::string output;
      std::thread reader;
      // Reads standard output throughout; once the runs have begun, waits the
      // random delay and sends the signal.
      const auto read_and_interrupt = [&](int pid) {
        output = read_until(out[0], " run=");
        const auto deadline = std::chrono::steady_clock::now() + delay;
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
          const ssize_t n = ::read(out[0], buf, sizeof buf);
          if (n > 0) output.append(buf, static_cast<std::size_t>(n));
          if (n == 0) break;
        }
        ::kill(pid, c.signal_number);
        ::fcntl(out[0], F_SETFL, 0);
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
      };
      const RunResult r = run_permut(dir,
                                     {.input = "33\n13\n2147483647\n", .stdout_fd = out[1], .on_start = [&](int pid) {
                                        ::close(out[1]);
                                        reader = std::thread(read_and_interrupt, pid);
                                      }});
      reader.join();
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exit_status, c.exit_status);
      EXPECT_EQ(r.err, c.report);  // the report and nothing after it
      // Standard output: the records before the runs, then whole "run="
      // records numbered 1, 2, 3, ... and nothing else.
      ASSERT_EQ(output.substr(0, before.size()), before);
      std::size_t at = before.size();
      std::int64_t runs = 0;
      while (at < output.size()) {
        char record[32];
        std::snprintf(record, sizeof record, " run=%12lld\r\n", static_cast<long long>(++runs));
        ASSERT_EQ(output.compare(at, std::strlen(record), record), 0)
            << "after " << runs - 1 << " runs: " << output.substr(at, 40);
        at += std::strlen(record);
      }
      EXPECT_GE(runs, 1);
    }
  }
}

// --- Bounded memory -------------------------------------------------------------

// Writes `count` copies of `piece` to `path`, in large blocks.
void write_repeated(const std::string& path, const std::string& head, const std::string& piece, std::size_t count,
                    const std::string& tail) {
  std::ofstream out(path, std::ios::binary);
  out << head;
  std::string block;
  const std::size_t per_block = std::max<std::size_t>(1, (1 << 20) / piece.size());
  for (std::size_t i = 0; i < per_block; ++i) block += piece;
  for (std::size_t done = 0; done < count; done += per_block)
    out.write(block.data(), static_cast<std::streamsize>(piece.size() * std::min(per_block, count - done)));
  out << tail;
}

// Peak resident memory of one run in kilobytes, measured by /usr/bin/time.
struct MeasuredRun {
  RunResult result;
  long peak_kb = 0;
};

MeasuredRun run_measured(const TempDir& dir, const std::string& input) {
  TempDir elsewhere;  // the measurement must not land in the working directory
  const std::string report = elsewhere.path() + "/rss";
  MeasuredRun m;
  m.result = run_permut(dir, {.input = input, .prefix = {"/usr/bin/time", "-f", "%M", "-o", report}});
  m.peak_kb = std::stol(read_file(report));
  return m;
}

TEST(BoundedMemory, HugeDataFilesAreReadInConstantMemory) {
  constexpr std::size_t MB = 1000 * 1000;
  const struct {
    const char* what;
    std::string head, piece;
    std::size_t count;
    std::string tail;
  } cases[] = {
      {"200 MB of blanks on one line, then the values", "", " ", 200 * MB, "1.5 2.0 2.5\n"},
      {"five million blank lines, then the values", "", "\r\n", 5 * MB, "1.5\n2.0\n2.5\n"},
      {"a first value of 200 MB of digits", "1.5", "0", 200 * MB, " 2.0 2.5\n"},
  };
  TempDir plain;
  plain.write("OR.txt", "1.5 2.0 2.5\n");
  for (TempDir* d : {&plain}) {
    d->write("VAR.txt", "0.1 0.2 0.3\n");
    d->write("NoSubjects.txt", "100 200 300\n");
    d->write("YearStep.txt", "2 3\n");
  }
  const std::string input = "3\n2\n0\n";
  const MeasuredRun baseline = run_measured(plain, input);
  ASSERT_EQ(baseline.result.exit_status, 0) << baseline.result.err;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_repeated(dir.path() + "/OR.txt", c.head, c.piece, c.count, c.tail);
    for (const char* f : {"VAR.txt", "NoSubjects.txt", "YearStep.txt"}) dir.write(f, plain.read(f));
    const MeasuredRun big = run_measured(dir, input);
    EXPECT_EQ(big.result.exit_status, 0) << big.result.err;
    EXPECT_EQ(big.result.out, baseline.result.out);
    // The reader's buffer is the same whatever the file; the sanitizers'
    // own memory only allows the growth to be bounded there.
    EXPECT_LT(big.peak_kb - baseline.peak_kb, 2 * 1024) << "baseline " << baseline.peak_kb << " kB";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(big.peak_kb, 16 * 1024);
#endif
    std::cout << c.what << ": peak " << big.peak_kb << " kB (baseline " << baseline.peak_kb << " kB)\n";
  }
}

}  // namespace
}  // namespace permut::testing
