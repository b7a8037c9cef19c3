// A set of files replaced together: at every step a failure, each of the four
// signals and SIGKILL leave the whole old set or the whole new set and no
// temporary; a second writer waits for the folder's lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/platform.h"
#include "files/file_set.h"
#include "files/temporary.h"
#include "files/termination.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

using files::SetStep;

// The old set has A, B and C; the new one changes them and brings D.
const std::map<std::string, std::string> OLD_SET = {{"A", "old a\n"}, {"B", "old b\n"}, {"C", "old c\n"}};
const std::map<std::string, std::string> NEW_SET = {
    {"A", "new a\n"}, {"B", "new b\n"}, {"C", "new c\n"}, {"D", "new d\n"}};

std::vector<files::NewFile> as_files(const std::map<std::string, std::string>& set) {
  std::vector<files::NewFile> v;
  for (const auto& [name, content] : set) v.push_back({name, content});
  return v;
}

void write_old_set(const TempDir& dir) {
  for (const auto& [name, content] : OLD_SET) dir.write(name, content);
}

// Everything in the folder, by name.
std::map<std::string, std::string> folder_contents(const TempDir& dir) {
  std::map<std::string, std::string> m;
  for (const std::string& name : files_in(dir)) m[name] = dir.read(name);
  return m;
}

// Where the hook acts: at `step` for the file `name` ("" for the steps of the whole set).
struct Fault {
  SetStep step;
  std::string name;
  enum class Action { Fail, Signal } action = Action::Fail;
  int signal_number = 0;
};
Fault fault;
bool acting_hook(SetStep step, const std::string& name) {
  if (step != fault.step || name != fault.name) return true;
  if (fault.action == Fault::Action::Signal) {
    ::raise(fault.signal_number);
    return true;
  }
  return false;
}

struct StepCase {
  SetStep step;
  std::string name;
  bool held;  // within the renames, where an event waits until the new set is in
};
const StepCase STEPS[] = {
    {SetStep::Write, "A", false},     {SetStep::Write, "D", false},   {SetStep::Journal, "", false},
    {SetStep::SetAside, "A", true},   {SetStep::SetAside, "C", true}, {SetStep::PutIn, "A", true},
    {SetStep::PutIn, "C", true},      {SetStep::PutIn, "D", true},    {SetStep::Commit, "", true},
    {SetStep::RemoveOld, "B", false},
};

std::string step_text(const StepCase& c) { return std::to_string(static_cast<int>(c.step)) + " " + c.name; }

TEST(FileSet, ReplacesTheWholeSetAndLeavesNoTemporary) {
  TempDir dir;
  write_old_set(dir);
  const files::SetResult r = files::replace_together(dir.path(), as_files(NEW_SET));
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(folder_contents(dir), NEW_SET);
}

files::SetOptions with_hook() {
  files::SetOptions options;
  options.step_hook = &acting_hook;
  return options;
}

TEST(FileSet, AFailedStepPutsTheOldSetBack) {
  for (const StepCase& c : STEPS) {
    if (c.step == SetStep::RemoveOld) continue;  // after the commit nothing fails the set
    TempDir dir;
    write_old_set(dir);
    fault = {c.step, c.name};
    const files::SetResult r = files::replace_together(dir.path(), as_files(NEW_SET), with_hook());
    EXPECT_NE(r.message.find("nothing was written"), std::string::npos) << step_text(c) << ": " << r.message;
    EXPECT_NE(r.message.find("Input/output error"), std::string::npos) << r.message;
    EXPECT_EQ(folder_contents(dir), OLD_SET) << step_text(c);
  }
}

// Each of the four signals at each step: before the renames the old set stays;
// within them the signal waits until the new set is in; either way the
// process ends by that signal and leaves no temporary.
TEST(FileSet, ASignalAtAnyStepLeavesAWholeSet) {
  for (const int signal_number : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    for (const StepCase& c : STEPS) {
      TempDir dir;
      write_old_set(dir);
      const ChildResult r = run_in_child([&] {
        files::end_by_events_after_cleanup();
        fault = {c.step, c.name, Fault::Action::Signal, signal_number};
        files::replace_together(dir.path(), as_files(NEW_SET), with_hook());
        ::_exit(0);
      });
      EXPECT_EQ(r.signal, signal_number) << step_text(c);
      const bool new_set_in = c.held || c.step == SetStep::RemoveOld;
      EXPECT_EQ(folder_contents(dir), new_set_in ? NEW_SET : OLD_SET) << signal_number << " at " << step_text(c);
    }
  }
}

// SIGKILL at any step cannot be caught: the next writer, under the lock, puts
// the killed writer's old set back (or keeps its finished new set) and
// removes what it left.
TEST(FileSet, TheNextWriterRecoversFromAKillAtAnyStep) {
  for (const StepCase& c : STEPS) {
    TempDir dir;
    write_old_set(dir);
    const ChildResult r = run_in_child([&] {
      fault = {c.step, c.name, Fault::Action::Signal, SIGKILL};
      files::replace_together(dir.path(), as_files(NEW_SET), with_hook());
      ::_exit(0);
    });
    EXPECT_EQ(r.signal, SIGKILL);
    // The killed writer's temporaries are too fresh to be taken for abandoned
    // ones by age; the journal and the old files are recovered at once.
    for (const std::string& name : files_in(dir))
      if (files::is_temporary_name(name)) {
        const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
        std::filesystem::last_write_time(dir.path() + "/" + name, old);
      }
    EXPECT_EQ(files::replace_together(dir.path(), {}).message, "");
    const bool committed = c.step == SetStep::RemoveOld;
    EXPECT_EQ(folder_contents(dir), committed ? NEW_SET : OLD_SET) << step_text(c);
  }
}

TEST(FileSet, ExistingNamesAreCheckedUnderTheLockWhenNotToBeReplaced) {
  TempDir dir;
  dir.write("B", "someone's b\n");
  files::SetOptions keep;
  keep.replace_existing = false;
  const files::SetResult r = files::replace_together(dir.path(), as_files(NEW_SET), keep);
  EXPECT_EQ(r.existing, std::vector<std::string>{"B"});
  EXPECT_EQ(folder_contents(dir), (std::map<std::string, std::string>{{"B", "someone's b\n"}}));
}

TEST(FileSet, ASecondWriterWaitsForTheLockOrGivesUp) {
  TempDir dir;
  int lock = -1, os_error = 0;
  ASSERT_EQ(platform::lock_folder(dir.path(), false, lock, os_error), platform::LockState::Taken);
  int waits = 0;
  files::SetOptions patient;
  patient.wait_seconds = 0.1;
  patient.on_wait = [&] { ++waits; };
  const files::SetResult gave_up = files::replace_together(dir.path(), as_files(NEW_SET), patient);
  EXPECT_EQ(gave_up.message,
            "another process is still writing files in " + dir.path() + "; gave up waiting; nothing was written");
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(files_in(dir), std::set<std::string>{});

  patient.wait_seconds = -1;
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::close_file(lock);
  });
  EXPECT_EQ(files::replace_together(dir.path(), as_files(NEW_SET), patient).message, "");
  releaser.join();
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(folder_contents(dir), NEW_SET);
}

TEST(FileSet, AFolderOrDeviceInTheSetIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  write_old_set(dir);
  ::mkdir((dir.path() + "/D").c_str(), 0755);
  EXPECT_EQ(files::replace_together(dir.path(), as_files(NEW_SET)).message,
            dir.path() + "/D is a folder; nothing was written");
  ::rmdir((dir.path() + "/D").c_str());
  ::mkfifo((dir.path() + "/D").c_str(), 0644);
  EXPECT_EQ(files::replace_together(dir.path(), as_files(NEW_SET)).message,
            dir.path() + "/D is not a regular file; nothing was written");
  ::unlink((dir.path() + "/D").c_str());
  EXPECT_EQ(folder_contents(dir), OLD_SET);
}

}  // namespace
}  // namespace permut::testing
