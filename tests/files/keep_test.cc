// What replacing a file keeps of it and what it refuses, for one output file
// and for a set alike: the mode, owner and group carry over; a file that may
// not be written, one with other names (hard links), and a name whose
// temporary would not fit are refused before anything is written; the
// temporaries are locked from their creation to their rename; a folder that
// may be written but not read is named as such.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.h"
#include "files/file_set.h"
#include "files/output.h"
#include "files/temporary.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

// A user ID of nobody's, for files of "another user" and for a run without
// root's power over permissions.
constexpr uid_t OTHER = 65534;
constexpr uid_t STRANGER = 4321;

struct stat stat_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// Runs `body` in a child as an ordinary user (as root: as OTHER, which owns
// `dir`), so that permissions count; what `body` writes to standard error
// comes back.
ChildResult as_ordinary_user(const TempDir& dir, const std::function<void()>& body) {
  if (::geteuid() == 0 && ::chown(dir.path().c_str(), OTHER, OTHER) != 0) ADD_FAILURE() << "chown";
  return run_in_child([&] {
    if (::geteuid() == 0 && (::setresgid(OTHER, OTHER, OTHER) != 0 || ::setresuid(OTHER, OTHER, OTHER) != 0))
      ::_exit(98);
    body();
    ::_exit(0);
  });
}

void say(const std::string& text) {
  int ignored = 0;
  platform::write_all(2, text.data(), text.size(), ignored);
}

// Both ways of replacing, as one case: one output file, and a set of one.
enum class Writer { Output, Set };
std::string replace(Writer w, const TempDir& dir, const std::string& name, const std::string& content) {
  if (w == Writer::Output) return files::write_file(dir.path() + "/" + name, content);
  return files::replace_together(dir.path(), {{name, content}}).message;
}

TEST(Keep, ModeOwnerAndGroupCarryToTheNewFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  const Case cases[] = {{0444, 0, 0}, {0600, STRANGER, STRANGER}, {0640, 0, STRANGER}, {0664, STRANGER, 0}};
  for (const Writer w : {Writer::Output, Writer::Set}) {
    for (const Case& c : cases) {
      TempDir dir;
      dir.write("r.csv", "old");
      const std::string path = dir.path() + "/r.csv";
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      EXPECT_EQ(replace(w, dir, "r.csv", "new"), "") << c.mode;
      EXPECT_EQ(dir.read("r.csv"), "new");
      const struct stat st = stat_of(path);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << static_cast<int>(w);
      EXPECT_EQ(st.st_uid, c.owner);
      EXPECT_EQ(st.st_gid, c.group);
      EXPECT_EQ(files_in(dir), std::set<std::string>{"r.csv"});
    }
  }
}

// As the shell's `>` refuses a file that may not be written: before anything
// is written, the old file as it was. Another user's file in a folder the
// user may write is refused too, unless its mode lets everyone write it.
TEST(Keep, AFileThatMayNotBeWrittenIsRefused) {
  for (const Writer w : {Writer::Output, Writer::Set}) {
    TempDir dir;
    dir.write("mine.csv", "old");
    dir.write("theirs.csv", "old");
    ::chmod((dir.path() + "/mine.csv").c_str(), 0444);
    if (::geteuid() == 0) {
      ::chown((dir.path() + "/mine.csv").c_str(), OTHER, OTHER);
      ::chown((dir.path() + "/theirs.csv").c_str(), STRANGER, STRANGER);
      ::chmod((dir.path() + "/theirs.csv").c_str(), 0644);
    }
    const ChildResult r = as_ordinary_user(dir, [&] {
      say(replace(w, dir, "mine.csv", "new") + "\n");
      if (::getuid() == OTHER) say(replace(w, dir, "theirs.csv", "new") + "\n");
    });
    EXPECT_EQ(r.exit_status, 0);
    const std::string refusal = w == Writer::Output ? "Permission denied\n"
                                                    : "cannot write " + dir.path() +
                                                          "/mine.csv: Permission denied; nothing was written\n";
    EXPECT_TRUE(r.err.starts_with(refusal)) << r.err;
    if (::geteuid() == 0) {
      EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
      EXPECT_NE(lines_of(r.err).back().find("Permission denied"), std::string::npos) << r.err;
    }
    EXPECT_EQ(dir.read("mine.csv"), "old");
    EXPECT_EQ(dir.read("theirs.csv"), "old");
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"mine.csv", "theirs.csv"}));
  }
}

TEST(Keep, AFileWithOtherNamesIsRefusedAndStaysJoined) {
  for (const Writer w : {Writer::Output, Writer::Set}) {
    TempDir dir;
    dir.write("r.csv", "old");
    ASSERT_EQ(::link((dir.path() + "/r.csv").c_str(), (dir.path() + "/also.csv").c_str()), 0);
    const std::string why = replace(w, dir, "r.csv", "new");
    EXPECT_NE(why.find("hard links"), std::string::npos) << why;
    EXPECT_EQ(dir.read("r.csv"), "old");
    EXPECT_EQ(stat_of(dir.path() + "/r.csv").st_ino, stat_of(dir.path() + "/also.csv").st_ino);
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"r.csv", "also.csv"}));
  }
}

// The temporary adds 25 bytes to the name: a name that leaves no room for
// them is refused when it is examined, before any work.
TEST(Keep, ANameWhoseTemporaryWouldNotFitIsRefusedWhenExamined) {
  TempDir dir;
  const std::size_t most = platform::longest_name(dir.path());
  ASSERT_EQ(most, 255u);
  const std::string longest(most - files::TEMPORARY_NAME_EXTRA, 'a'), too_long(240, 'b');
  EXPECT_EQ(files::examine_destination(dir.path() + "/" + longest).refusal, "");
  EXPECT_EQ(files::write_file(dir.path() + "/" + longest, "x"), "");
  EXPECT_EQ(files::examine_destination(dir.path() + "/" + too_long).refusal,
            "its name is 240 bytes long, and the temporary written beside it (25 bytes longer) would pass the "
            "folder's limit of 255; the longest name it takes is 230 bytes");
  EXPECT_EQ(files_in(dir), std::set<std::string>{longest});
}

// Another process reclaiming abandoned temporaries never takes a live
// writer's: from its creation to its rename the writer holds its lock, the
// content written and flushed included.
TEST(Keep, ALiveTemporaryIsNeverReclaimed) {
  TempDir dir;
  files::OutputFile out;
  ASSERT_TRUE(out.open(dir.path() + "/r.csv"));
  ASSERT_TRUE(out.write("new"));
  std::string temporary;
  for (const std::string& name : files_in(dir)) temporary = name;
  ASSERT_TRUE(files::is_temporary_name(temporary));
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  std::filesystem::last_write_time(dir.path() + "/" + temporary, old);
  const ChildResult r = run_in_child([&] { ::_exit(files::reclaim_stale(dir.path()).empty() ? 0 : 1); });
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(dir.read("r.csv"), "new");
}

// A folder that may be written but not read (mode 333): a single file is
// written there (nothing needs the listing); a set, which needs the folder's
// lock and its listing, is refused with a message naming the read permission.
TEST(Keep, AFolderThatMayNotBeReadIsWrittenOrNamed) {
  TempDir dir;
  const ChildResult r = as_ordinary_user(dir, [&] {
    ::chmod(dir.path().c_str(), 0333);
    say(files::write_file(dir.path() + "/r.csv", "new") + "\n");
    say(files::replace_together(dir.path(), {{"A", "a"}}).message + "\n");
    ::chmod(dir.path().c_str(), 0755);
  });
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "\ncannot lock the folder " + dir.path() +
                       ": it may be written but not read, and its lock and the check for an unfinished replacement "
                       "need its read permission; nothing was written\n");
  EXPECT_EQ(dir.read("r.csv"), "new");
  EXPECT_EQ(files_in(dir), std::set<std::string>{"r.csv"});
}

}  // namespace
}  // namespace permut::testing
