// A set of files replaced together: at every step a failure, each of the four
// signals and SIGKILL leave the whole old set or the whole new set and no
// temporary; a second writer waits for the folder's lock; only journals of
// this user's are acted on; a recovery that fails keeps every file for the
// next one; a reader never sees a mixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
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

// Ages the killed writer's temporaries, so that they count as abandoned.
void age_temporaries(const TempDir& dir) {
  for (const std::string& name : files_in(dir))
    if (files::is_temporary_name(name)) {
      const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
      std::filesystem::last_write_time(dir.path() + "/" + name, old);
    }
}

// A writer killed (SIGKILL) at `c`, leaving its journal.
void kill_writer_at(const TempDir& dir, SetStep step, const std::string& name) {
  write_old_set(dir);
  const ChildResult r = run_in_child([&] {
    fault = {step, name, Fault::Action::Signal, SIGKILL};
    files::replace_together(dir.path(), as_files(NEW_SET), with_hook());
    ::_exit(0);
  });
  ASSERT_EQ(r.signal, SIGKILL);
  age_temporaries(dir);
}

std::string journal_in(const TempDir& dir) {
  for (const std::string& name : files_in(dir)) {
    files::TemporaryKind kind;
    if (files::is_temporary_name(name, &kind) && kind == files::TemporaryKind::Journal) return name;
  }
  return "";
}

// Every old file's content is somewhere in the folder: in its place, or set
// aside under a temporary name.
void expect_no_old_file_lost(const TempDir& dir, const std::string& when) {
  const std::map<std::string, std::string> now = folder_contents(dir);
  for (const auto& [name, content] : OLD_SET)
    EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](const auto& e) { return e.second == content; }))
        << name << " lost " << when;
}

// A recovery that fails keeps the journal and every old file, says so, and
// leaves the finishing to the next writer, which puts the old set back.
TEST(FileSet, AFailedRecoveryLosesNothingAndTheNextOneFinishesIt) {
  const StepCase faults[] = {
      {SetStep::PutBack, "A", false}, {SetStep::PutBack, "C", false}, {SetStep::RemoveJournal, "", false}};
  for (const StepCase& c : faults) {
    TempDir dir;
    kill_writer_at(dir, SetStep::PutIn, "C");  // A and B in, C set aside
    const std::string journal = journal_in(dir);
    ASSERT_NE(journal, "");
    fault = {c.step, c.name};
    const files::SetResult failed = files::replace_together(dir.path(), as_files(NEW_SET), with_hook());
    const std::string expected = c.step == SetStep::RemoveJournal ? "cannot remove the journal "
                                                                  : "cannot put the old ";
    EXPECT_TRUE(failed.message.starts_with(expected)) << failed.message;
    EXPECT_NE(failed.message.find("stays recorded for the next run to finish; nothing was written"), std::string::npos)
        << failed.message;
    EXPECT_EQ(journal_in(dir), journal) << step_text(c);
    expect_no_old_file_lost(dir, "after " + step_text(c));
    EXPECT_EQ(files::replace_together(dir.path(), {}).message, "");
    EXPECT_EQ(folder_contents(dir), OLD_SET) << step_text(c);
  }
}

// What is named like a journal but is not one of this user's, for this set,
// is reported and left alone: no hang on a FIFO, no file of the folder moved
// or removed on its word, and the replacement goes on.
TEST(FileSet, OnlyOurOwnJournalsAreActedOn) {
  const std::string planted = ".permut-set.permut-aaaaaaaaaaaa.journal";
  // Each journal that can be read names keep.txt as a file the set brought,
  // which acting on it would remove.
  struct Case {
    std::string what;
    std::function<void(const TempDir&)> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&](const TempDir& d) { ::mkfifo((d.path() + "/" + planted).c_str(), 0644); },
       "it is not a regular file"},
      {"a link to a journal",
       [&](const TempDir& d) {
         d.write("real", "keep.txt\t\n");
         ::symlink("real", (d.path() + "/" + planted).c_str());
       },
       "it is a symbolic link"},
      {"another user's journal",
       [&](const TempDir& d) {
         d.write(planted, "keep.txt\t\n");
         ::chown((d.path() + "/" + planted).c_str(), 4321, 4321);
       },
       "it belongs to another user"},
      {"a journal naming a file of another set", [&](const TempDir& d) { d.write(planted, "keep.txt\t\n"); },
       "it names files that are not of this set"},
      {"a journal naming a file elsewhere", [&](const TempDir& d) { d.write(planted, "../A\t\n"); },
       "it names files that are not of this set"},
  };
  for (const Case& c : cases) {
    if (c.what == "another user's journal" && ::geteuid() != 0) continue;  // giving it away needs root
    TempDir dir;
    write_old_set(dir);
    dir.write("keep.txt", "someone's\n");
    c.plant(dir);
    ChildResult r = run_in_child([&] {
      ::alarm(10);  // a FIFO that blocked would end the child here
      const files::SetResult set = files::replace_together(dir.path(), as_files(NEW_SET));
      const std::string text = set.message + "|" + (set.notes.empty() ? "" : set.notes.front());
      int ignored = 0;
      platform::write_all(2, text.data(), text.size(), ignored);
      ::_exit(0);
    });
    EXPECT_EQ(r.exit_status, 0) << c.what;
    EXPECT_EQ(r.err, "|" + dir.path() + "/" + planted + " is left alone: " + c.why) << c.what;
    EXPECT_EQ(dir.read("keep.txt"), "someone's\n") << c.what;
    for (const auto& [name, content] : NEW_SET) EXPECT_EQ(dir.read(name), content) << c.what;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() + "/" + planted))) << c.what;
  }
}

// From the first rename on, a signal with hold_events_after finds the set in
// place and the tool's work done: the process goes on to its own end (here
// _exit(0)), where without it the signal ends it once the set is in.
TEST(FileSet, WithEventsHeldAfterASignalOnceTheRenamesBeganEndsInSuccess) {
  for (const StepCase& c : STEPS) {
    if (!c.held && c.step != SetStep::RemoveOld) continue;
    TempDir dir;
    write_old_set(dir);
    const ChildResult r = run_in_child([&] {
      files::end_by_events_after_cleanup();
      fault = {c.step, c.name, Fault::Action::Signal, SIGTERM};
      files::SetOptions options = with_hook();
      options.hold_events_after = true;
      ::_exit(files::replace_together(dir.path(), as_files(NEW_SET), options).message.empty() ? 0 : 1);
    });
    EXPECT_EQ(r.exit_status, 0) << step_text(c);
    EXPECT_EQ(folder_contents(dir), NEW_SET) << step_text(c);
  }
}

// A reader holding the folder's shared lock and a writer paused in the middle
// of its renames: the reader cannot take the lock until the writer is done,
// so it never reads a mixture; a journal left by a killed writer is named.
TEST(FileSet, AReaderNeverSeesAMixture) {
  TempDir dir;
  write_old_set(dir);
  int to_writer[2], from_writer[2];
  ASSERT_EQ(::pipe(to_writer), 0);
  ASSERT_EQ(::pipe(from_writer), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    files::SetOptions options;
    options.step_hook = [&](SetStep step, const std::string& name) {
      if (step == SetStep::PutIn && name == "C") {
        char c = 'p';
        if (::write(from_writer[1], &c, 1) != 1 || ::read(to_writer[0], &c, 1) != 1) ::_exit(98);
      }
      return true;
    };
    ::_exit(files::replace_together(dir.path(), as_files(NEW_SET), options).message.empty() ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(from_writer[0], &c, 1), 1);  // paused: A and B new, C set aside
  {
    files::SetReading reading;
    int waits = 0;
    EXPECT_EQ(reading.take(dir.path(), 0.1, [&] { ++waits; }),
              "another process is still writing files in " + dir.path());
    EXPECT_EQ(waits, 1);
  }
  EXPECT_EQ(files::unfinished_replacement(dir.path()), journal_in(dir));  // a journal, of a live writer
  ASSERT_EQ(::write(to_writer[1], &c, 1), 1);
  {
    files::SetReading reading;
    EXPECT_EQ(reading.take(dir.path(), -1), "");
    EXPECT_EQ(folder_contents(dir), NEW_SET);
    // While a reader holds it, a writer waits.
    files::SetOptions impatient;
    impatient.wait_seconds = 0;
    EXPECT_NE(files::replace_together(dir.path(), as_files(OLD_SET), impatient).message, "");
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(files::unfinished_replacement(dir.path()), "");

  TempDir killed;
  kill_writer_at(killed, SetStep::PutIn, "C");
  EXPECT_NE(files::unfinished_replacement(killed.path()), "");
  // Recovery alone puts the old set back and writes nothing new.
  files::SetOptions set;
  set.set_names = {"A", "B", "C", "D"};
  EXPECT_EQ(files::recover_set(killed.path(), set).message, "");
  EXPECT_EQ(folder_contents(killed), OLD_SET);
}

// A set's temporaries stay locked from their creation until their rename:
// another process reclaiming abandoned temporaries meanwhile takes none.
TEST(FileSet, ALiveWritersTemporariesAreNeverReclaimed) {
  TempDir dir;
  write_old_set(dir);
  files::SetOptions options;
  std::vector<std::string> reclaimed;
  options.step_hook = [&](SetStep step, const std::string& name) {
    if (step == SetStep::PutIn && name == "A") {
      age_temporaries(dir);
      const ChildResult r = run_in_child([&] { ::_exit(files::reclaim_stale(dir.path()).empty() ? 0 : 1); });
      EXPECT_EQ(r.exit_status, 0);
    }
    return true;
  };
  EXPECT_EQ(files::replace_together(dir.path(), as_files(NEW_SET), options).message, "");
  EXPECT_EQ(folder_contents(dir), NEW_SET);
}

}  // namespace
}  // namespace permut::testing
