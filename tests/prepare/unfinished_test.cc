// The tools as a user runs them around the file layer's guarantees: a folder
// where a permut-prepare was killed while it renamed the data files is named
// by permut and by --check (nothing read, nothing created) and put back by
// --recover; a file-size limit is a failed write; every output name is
// checked, and its refusal escaped whole, before the first prompt.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "files/file_set.h"
#include "files/temporary.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

RunResult prepare(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> prefix = {}) {
  return run_permut(dir, {.prefix = std::move(prefix), .program = PERMUT_PREPARE_BINARY, .args = std::move(args)});
}

std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> m;
  for (const std::string& name : files_in(folder)) m[name] = read_file(folder + "/" + name);
  return m;
}

const char* const DATA_FILES[] = {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt", "answers.txt", "steps.csv"};

// The folder `data` of `dir` holds the example's set, and a permut-prepare
// (the file layer itself, in a child) was killed with SIGKILL replacing it by
// a second table's set once OR.txt and VAR.txt were in.
std::map<std::string, std::string> kill_a_replacement(const TempDir& dir) {
  dir.write("a.csv", read_file(BCG_DIR + "/trials.csv"));
  dir.write("b.csv", "year,ai,bi,ci,di\n1990,1,2,3,4\n1991,5,6,7,8\n");
  EXPECT_EQ(prepare(dir, {"a.csv", "--dir", "data"}).exit_status, 0);
  EXPECT_EQ(prepare(dir, {"b.csv", "--dir", "other"}).exit_status, 0);
  const std::map<std::string, std::string> old_set = contents(dir.path() + "/data");
  std::vector<files::NewFile> new_set;
  for (const char* name : DATA_FILES) new_set.push_back({name, dir.read(std::string("other/") + name)});
  const ChildResult killed = run_in_child([&] {
    files::SetOptions options;
    options.step_hook = [](files::SetStep step, const std::string& name) {
      if (step == files::SetStep::PutIn && name == "NoSubjects.txt") ::raise(SIGKILL);
      return true;
    };
    files::replace_together(dir.path() + "/data", new_set, options);
  });
  EXPECT_EQ(killed.signal, SIGKILL);
  return old_set;
}

TEST(Unfinished, PermutAndCheckNameItAndChangeNothingRecoverPutsTheOldSetBack) {
  TempDir dir;
  const std::map<std::string, std::string> old_set = kill_a_replacement(dir);
  const std::string data = dir.path() + "/data";
  const std::map<std::string, std::string> left = contents(data);
  ASSERT_FALSE(left.contains("NoSubjects.txt"));  // set aside under a temporary name

  const RunResult permut = run_permut(dir,
                                      {.input = read_file(BCG_DIR + "/answers.txt"), .prefix = {"env", "-C", data}});
  EXPECT_EQ(permut.exit_status, 5) << permut.err;
  EXPECT_EQ(permut.out, "");  // before the first prompt
  const std::string journal = files::unfinished_replacement(data);
  ASSERT_NE(journal, "");
  EXPECT_EQ(permut.err, "permut: " + data + " holds an unfinished replacement of the data files (" + journal +
                            "): a permut-prepare was stopped while it renamed them; permut-prepare --recover puts "
                            "the old files back; nothing was read\n");
  EXPECT_EQ(contents(data), left);  // no file created empty

  const RunResult check = prepare(dir, {"--check", "data"});
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "permut-prepare: data holds an unfinished replacement of its data files (" + journal +
                           "): a permut-prepare was stopped while it renamed them; permut-prepare --recover data "
                           "puts the old files back; nothing was checked\n");
  EXPECT_EQ(contents(data), left);

  // The killed writer's new files are abandoned temporaries, taken once
  // they are a few seconds old (as where files cannot be created locked).
  for (const std::string& name : files_in(data))
    if (files::is_temporary_name(name))
      std::filesystem::last_write_time(data + "/" + name,
                                       std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));
  const RunResult recover = prepare(dir, {"--recover", "data"});
  EXPECT_EQ(recover.exit_status, 0) << recover.err;
  EXPECT_EQ(recover.out, "Nothing unfinished is left in data.\n");
  EXPECT_EQ(contents(data), old_set);
  EXPECT_EQ(prepare(dir, {"--check", "data"}).exit_status, 0);
  const RunResult after = run_permut(dir,
                                     {.input = read_file(BCG_DIR + "/answers.txt"), .prefix = {"env", "-C", data}});
  EXPECT_EQ(after.exit_status, 0) << after.err;
}

// Under `ulimit -f 0` the first write fails with "File too large", reported
// as any failed write, and no temporary is left; SIGXFSZ ends no tool.
TEST(Unfinished, AFileSizeLimitIsAFailedWrite) {
  TempDir dir;
  dir.write("a.csv", read_file(BCG_DIR + "/trials.csv"));
  const RunResult r = prepare(dir, {"a.csv"}, {"sh", "-c", "ulimit -f 0 && exec \"$0\" \"$@\""});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "permut-prepare: cannot write ./OR.txt: File too large; nothing was written\n");
  EXPECT_EQ(files_in(dir), std::set<std::string>{"a.csv"});
}

// What can be known of --results and --report before the run is checked
// before the first prompt: nothing read, nothing created, status 2, and the
// whole message escaped (the reason names files too).
TEST(Unfinished, OutputNamesAreCheckedAndEscapedBeforeTheFirstPrompt) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  const std::string long_name(240, 'r');
  ::symlink("gone\x1b[31m/r.csv", (dir.path() + "/link.csv").c_str());
  dir.write("locked.csv", "old");
  dir.write("linked.csv", "old");
  ::link((dir.path() + "/linked.csv").c_str(), (dir.path() + "/other-name.csv").c_str());
  ::chmod((dir.path() + "/locked.csv").c_str(), 0444);
  // As root, as another user (the shell's `>` would write a 444 file for root).
  std::vector<std::string> user;
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0777);
    user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--results", "locked.csv"},
       "permut: cannot write the results file " + dir.path() + "/locked.csv: Permission denied\n"},
      {{"--results", "linked.csv"},
       "permut: cannot write the results file " + dir.path() +
           "/linked.csv: it has 2 names (hard links), and replacing it would leave the others with the old content\n"},
      {{"--results", long_name},
       "permut: cannot write the results file " + dir.path() + "/" + long_name +
           ": its name is 240 bytes long, and the temporary written beside it (25 bytes longer) would pass the "
           "folder's limit of 255; the longest name it takes is 230 bytes\n"},
      {{"--report", "link.csv"},
       "permut: cannot write the report " + dir.path() +
           "/link.csv: it is a symbolic link to gone\\x1b[31m/r.csv, which does not exist\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_permut(dir, {.input = read_file(BCG_DIR + "/answers.txt"), .prefix = user, .args = c.args});
    EXPECT_EQ(r.exit_status, 2) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt", "link.csv",
                                                    "locked.csv", "linked.csv", "other-name.csv"}));
    EXPECT_EQ(dir.read("locked.csv"), "old");
  }
}

}  // namespace
}  // namespace permut::testing
