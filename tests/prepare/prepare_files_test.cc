// permut-prepare's output folder through the file layer: two runs at once into
// one folder never leave a mixed set, and what stands at an output name
// decides what happens to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <map>
#include <set>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

RunResult prepare(const TempDir& dir, std::vector<std::string> args) {
  return run_permut(dir, {.program = PERMUT_PREPARE_BINARY, .args = std::move(args)});
}

const std::string SMALL_TABLE = "year,ai,bi,ci,di\n1990,1,2,3,4\n1991,5,6,7,8\n";

std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> m;
  for (const std::string& name : files_in(folder)) m[name] = read_file(folder + "/" + name);
  return m;
}

// The set each table gives on its own.
std::map<std::string, std::string> set_of(const TempDir& dir, const std::string& table) {
  const std::string out = "alone-" + table;
  EXPECT_EQ(prepare(dir, {table, "--dir", out}).exit_status, 0);
  return contents(dir.path() + "/" + out);
}

TEST(PrepareFiles, TwoRunsAtOnceNeverLeaveAMixedSet) {
  TempDir dir;
  dir.write("a.csv", read_file(BCG_DIR + "/trials.csv"));
  dir.write("b.csv", SMALL_TABLE);
  const auto set_a = set_of(dir, "a.csv"), set_b = set_of(dir, "b.csv");
  ASSERT_NE(set_a, set_b);
  for (int round = 0; round < 40; ++round) {
    // With --force into one folder: both succeed, one after the other.
    const bool force = round % 2 == 0;
    const std::string out = "out" + std::to_string(round);
    std::vector<std::string> args_a = {"a.csv", "--dir", out}, args_b = {"b.csv", "--dir", out};
    if (force) {
      args_a.push_back("--force");
      args_b.push_back("--force");
      ASSERT_EQ(prepare(dir, args_a).exit_status, 0);  // a set already there, replaced by both
    }
    RunResult ra, rb;
    std::thread first([&] { ra = prepare(dir, args_a); });
    std::thread second([&] { rb = prepare(dir, args_b); });
    first.join();
    second.join();
    const auto got = contents(dir.path() + "/" + out);
    EXPECT_TRUE(got == set_a || got == set_b) << "round " << round << ": a mixed set or a temporary";
    if (force) {
      EXPECT_EQ(ra.exit_status, 0) << ra.err;
      EXPECT_EQ(rb.exit_status, 0) << rb.err;
    } else {
      // Into an empty folder without --force: the first writer wins, the
      // second finds its files there.
      EXPECT_EQ((ra.exit_status == 0) + (rb.exit_status == 0), 1) << ra.err << rb.err;
      EXPECT_EQ(ra.exit_status + rb.exit_status, 2);
      EXPECT_EQ(got, ra.exit_status == 0 ? set_a : set_b);
    }
  }
}

// Whether process `pid` is blocked taking a lock (flock), within 20 s.
bool wait_for_lock_wait(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (in >> number && number == SYS_flock) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A folder another writer holds: the run says once that it waits, and writes
// its set when the other lets go.
TEST(PrepareFiles, ASecondWriterWaitsForTheFolderAndSaysSoOnce) {
  TempDir dir;
  dir.write("t.csv", SMALL_TABLE);
  ::mkdir((dir.path() + "/out").c_str(), 0755);
  int lock = -1, os_error = 0;
  ASSERT_EQ(platform::lock_folder(dir.path() + "/out", false, lock, os_error), platform::LockState::Taken);
  std::thread releaser;
  bool waited = false;
  const RunResult r = run_permut(
      dir, {.program = PERMUT_PREPARE_BINARY, .args = {"t.csv", "--dir", "out"}, .on_start = [&](int pid) {
              releaser = std::thread([&, pid] {
                waited = wait_for_lock_wait(pid);
                platform::close_file(lock);
              });
            }});
  releaser.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "permut-prepare: waiting for another permut-prepare writing in out\n");
  EXPECT_EQ(files_in(dir.path() + "/out").size(), 6u);
}

// A link at an output name is replaced itself, never followed (the set stays
// in one folder); a FIFO or device there is refused before anything is written.
TEST(PrepareFiles, WhatStandsAtAnOutputName) {
  TempDir dir;
  dir.write("t.csv", SMALL_TABLE);
  dir.write("elsewhere.txt", "keep\n");
  ::symlink("elsewhere.txt", (dir.path() + "/OR.txt").c_str());
  ::symlink("nowhere.txt", (dir.path() + "/VAR.txt").c_str());
  RunResult r = prepare(dir, {"t.csv", "--force"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() + "/OR.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(::lstat((dir.path() + "/VAR.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(dir.read("elsewhere.txt"), "keep\n");
  EXPECT_FALSE(dir.exists("nowhere.txt"));

  const auto before = contents(dir.path());
  ::unlink((dir.path() + "/YearStep.txt").c_str());
  ASSERT_EQ(::mkfifo((dir.path() + "/YearStep.txt").c_str(), 0644), 0);
  r = prepare(dir, {"t.csv", "--force"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "permut-prepare: ./YearStep.txt is not a regular file; nothing was written\n");
  ::unlink((dir.path() + "/YearStep.txt").c_str());
  auto after = contents(dir.path());
  EXPECT_EQ(after.size() + 1, before.size());
}

}  // namespace
}  // namespace permut::testing
