// One output file: what each kind of destination becomes, the temporaries'
// names, and what an interrupt or a termination request leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/fatal.h"
#include "platform/platform.h"
#include "files/output.h"
#include "files/temporary.h"
#include "files/termination.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

using files::Way;

std::set<std::string> temporaries_in(const TempDir& dir) {
  std::set<std::string> found;
  for (const std::string& name : files_in(dir))
    if (files::is_temporary_name(name)) found.insert(name);
  return found;
}

TEST(Destination, EachKindIsReplacedWrittenIntoOrRefused) {
  TempDir dir;
  const std::string d = dir.path();
  dir.write("file.csv", "old");
  ::mkdir((d + "/folder").c_str(), 0755);
  ::symlink("file.csv", (d + "/link.csv").c_str());
  ::symlink("link.csv", (d + "/link2.csv").c_str());
  ::symlink("gone.csv", (d + "/dangling.csv").c_str());
  ::symlink("folder", (d + "/folder-link").c_str());
  ::mkfifo((d + "/pipe").c_str(), 0644);
  ::symlink("pipe", (d + "/pipe-link").c_str());
  struct Case {
    std::string name;
    Way way;
    std::string path;  // what is replaced or written into
    std::string refusal;
  };
  const Case cases[] = {
      {d + "/file.csv", Way::Replace, d + "/file.csv", ""},
      {d + "/new.csv", Way::Replace, d + "/new.csv", ""},
      {d + "/link.csv", Way::Replace, d + "/file.csv", ""},
      {d + "/link2.csv", Way::Replace, d + "/file.csv", ""},
      {d + "/pipe", Way::WriteInto, d + "/pipe", ""},
      {d + "/pipe-link", Way::WriteInto, d + "/pipe-link", ""},
      {"/dev/null", Way::WriteInto, "/dev/null", ""},
      {d + "/folder", Way::Replace, "", "it is a folder"},
      {d + "/folder-link", Way::Replace, "", "it is a symbolic link to " + d + "/folder: it is a folder"},
      {d + "/dangling.csv", Way::Replace, "", "it is a symbolic link to " + d + "/gone.csv, which does not exist"},
      {d + "/no/such.csv", Way::Replace, "", "its folder " + d + "/no does not exist or may not be written"},
  };
  for (const Case& c : cases) {
    const files::Destination got = files::examine_destination(c.name);
    EXPECT_EQ(got.refusal, c.refusal) << c.name;
    if (!c.refusal.empty()) continue;
    EXPECT_EQ(got.way, c.way) << c.name;
    EXPECT_EQ(got.path, c.path) << c.name;
  }
}

TEST(OutputFile, ReplacesInOneStepAndLeavesNoTemporary) {
  TempDir dir;
  dir.write("out.csv", "old");
  files::OutputFile out;
  ASSERT_TRUE(out.open(dir.path() + "/out.csv"));
  ASSERT_TRUE(out.write("new"));
  // Until the commit the old file is all a reader sees; the temporary stands beside it.
  EXPECT_EQ(dir.read("out.csv"), "old");
  ASSERT_EQ(temporaries_in(dir).size(), 1u);
  const std::string temporary = *temporaries_in(dir).begin();
  EXPECT_EQ(files::stands_for(temporary), "out.csv");
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(dir.read("out.csv"), "new");
  EXPECT_EQ(files_in(dir), std::set<std::string>{"out.csv"});
  // A new file gets the usual permissions, not a temporary's private ones.
  const mode_t mask = ::umask(022);
  EXPECT_EQ(files::write_file(dir.path() + "/fresh.csv", "x"), "");
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/fresh.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Abandoned (or destroyed uncommitted): the old file stays, nothing else.
  {
    files::OutputFile dropped;
    ASSERT_TRUE(dropped.open(dir.path() + "/out.csv"));
    ASSERT_TRUE(dropped.write("never"));
  }
  EXPECT_EQ(dir.read("out.csv"), "new");
  EXPECT_EQ(temporaries_in(dir), std::set<std::string>{});
}

// An event while the temporary exists removes it; the process still ends by
// that event. Under permut's own handling of the console events (a report
// and 128 + the signal), and under the layer's for the other tools (the
// signal itself), a termination request included.
TEST(OutputFile, EventsRemoveTheTemporary) {
  struct Case {
    int signal_number;
    bool permuts_handling;
    int exit_status, ended_by;
  };
  const Case cases[] = {
      {SIGINT, true, 130, 0},        {SIGHUP, true, 129, 0},        {SIGTERM, true, -1, SIGTERM},
      {SIGINT, false, -1, SIGINT},   {SIGQUIT, false, -1, SIGQUIT}, {SIGHUP, false, -1, SIGHUP},
      {SIGTERM, false, -1, SIGTERM},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("out.csv", "old");
    const ChildResult r = run_in_child([&] {
      if (c.permuts_handling)
        install_interrupt_handlers();
      else
        files::end_by_events_after_cleanup();
      files::OutputFile out;
      if (!out.open(dir.path() + "/out.csv") || !out.write("half")) ::_exit(98);
      ::raise(c.signal_number);
      ::_exit(97);
    });
    EXPECT_EQ(r.exit_status, c.exit_status) << c.signal_number << r.err;
    EXPECT_EQ(r.signal, c.ended_by) << c.signal_number;
    EXPECT_EQ(files_in(dir), std::set<std::string>{"out.csv"}) << c.signal_number;
    EXPECT_EQ(dir.read("out.csv"), "old");
  }
}

// Once the new file is in place a signal finds the tool's work done: with
// the events held after the commit it waits, and the tool ends with its own
// status of success; without, it ends the tool, the new file in place.
TEST(OutputFile, ASignalAfterTheRenameWaitsWhenAskedTo) {
  for (const bool hold : {true, false}) {
    TempDir dir;
    dir.write("out.csv", "old");
    const ChildResult r = run_in_child([&] {
      files::end_by_events_after_cleanup();
      files::OutputFile out;
      if (!out.open(dir.path() + "/out.csv") || !out.write("new") || !out.commit(hold)) ::_exit(98);
      ::raise(SIGTERM);
      ::_exit(0);
    });
    EXPECT_EQ(r.exit_status, hold ? 0 : -1);
    EXPECT_EQ(r.signal, hold ? 0 : SIGTERM);
    EXPECT_EQ(dir.read("out.csv"), "new");
    EXPECT_EQ(files_in(dir), std::set<std::string>{"out.csv"});
  }
}

// A temporary is reclaimed only when nobody holds it and it is not brand new.
TEST(Temporary, OnlyAbandonedOnesAreReclaimed) {
  TempDir dir;
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  files::Temporary live;
  int os_error = 0;
  ASSERT_TRUE(files::create_temporary(dir.path() + "/a.csv", files::TemporaryKind::New, live, os_error));
  std::filesystem::last_write_time(live.path, old);
  const std::string abandoned = ".a.csv.permut-000000000000.new", fresh = ".a.csv.permut-111111111111.new";
  dir.write(abandoned, "");
  std::filesystem::last_write_time(dir.path() + "/" + abandoned, old);
  dir.write(fresh, "");
  dir.write(".a.csv.permut-short.new", "");  // not of the layer's pattern
  EXPECT_EQ(files::reclaim_stale(dir.path()), std::vector<std::string>{abandoned});
  EXPECT_TRUE(std::filesystem::exists(live.path));
  EXPECT_TRUE(dir.exists(fresh));
  files::discard(live);
  EXPECT_FALSE(std::filesystem::exists(live.path));
}

}  // namespace
}  // namespace permut::testing
