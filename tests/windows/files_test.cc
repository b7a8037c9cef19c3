// The file layer on Windows, seen from a Windows program: an output file
// replaced in one step, a device written into, a set replaced together and
// put back when a step fails, the folder's lock for writers and readers,
// refused destinations, and an input's size cap.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "files/file_set.h"
#include "files/input.h"
#include "files/output.h"

namespace permut::testing {
namespace {

namespace fs = std::filesystem;

// A fresh folder with every file in it, removed at the end.
struct Scratch {
  Scratch() {
    static int count = 0;
    path = (fs::temp_directory_path() /
            ("permut-files-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count)))
               .string();
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "\\" + name; }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(path)) n += e.path().filename() != "" ? 1 : 0;
    return n;
  }
  std::string path;
};

TEST(WindowsFiles, AnOutputFileIsReplacedInOneStepAndTheNullDeviceWrittenInto) {
  Scratch dir;
  dir.write("out.csv", "old");
  EXPECT_EQ(files::write_file(dir.file("out.csv"), "new"), "");
  EXPECT_EQ(dir.read("out.csv"), "new");
  EXPECT_EQ(dir.entries(), 1u);  // no temporary left
  EXPECT_EQ(files::examine_destination("NUL").way, files::Way::WriteInto);
  EXPECT_EQ(files::write_file("NUL", "nothing"), "");
  EXPECT_EQ(files::examine_destination(dir.path).refusal, "it is a folder");
}

bool fail_second_put_in(files::SetStep step, const std::string& name) {
  return !(step == files::SetStep::PutIn && name == "B");
}

TEST(WindowsFiles, ASetIsReplacedTogetherOrPutBack) {
  Scratch dir;
  dir.write("A", "old a");
  dir.write("B", "old b");
  const std::vector<files::NewFile> set = {{"A", "new a"}, {"B", "new b"}, {"C", "new c"}};
  files::SetOptions failing;
  failing.step_hook = &fail_second_put_in;
  EXPECT_NE(files::replace_together(dir.path, set, failing).message, "");
  EXPECT_EQ(dir.read("A"), "old a");
  EXPECT_EQ(dir.read("B"), "old b");
  EXPECT_EQ(dir.entries(), 2u);
  EXPECT_EQ(files::replace_together(dir.path, set).message, "");
  EXPECT_EQ(dir.read("A") + dir.read("B") + dir.read("C"), "new anew bnew c");
  EXPECT_EQ(dir.entries(), 3u);
}

TEST(WindowsFiles, TheFolderLockIsHeldByOneAtATime) {
  Scratch dir;
  int first = -1, second = -1, os_error = 0;
  ASSERT_EQ(platform::lock_folder(dir.path, false, first, os_error), platform::LockState::Taken);
  EXPECT_EQ(platform::lock_folder(dir.path, false, second, os_error), platform::LockState::Busy);
  files::SetOptions impatient;
  impatient.wait_seconds = 0.1;
  EXPECT_NE(files::replace_together(dir.path, {{"A", "a"}}, impatient).message.find("gave up waiting"),
            std::string::npos);
  platform::close_file(first);
  ASSERT_EQ(platform::lock_folder(dir.path, false, second, os_error), platform::LockState::Taken);
  platform::close_file(second);
}

// Readers share the lock with each other and keep a writer out; a
// read-only file and one with a second name are refused, as on Linux.
TEST(WindowsFiles, ReadersShareTheLockAndRefusedFilesStayAsTheyWere) {
  Scratch dir;
  files::SetReading one, two;
  EXPECT_TRUE(one.try_take(dir.path));
  EXPECT_TRUE(two.try_take(dir.path));
  files::SetOptions impatient;
  impatient.wait_seconds = 0.1;
  EXPECT_NE(files::replace_together(dir.path, {{"A", "a"}}, impatient).message.find("gave up waiting"),
            std::string::npos);

  dir.write("locked.csv", "old");
  SetFileAttributesA(dir.file("locked.csv").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_NE(files::examine_destination(dir.file("locked.csv")).refusal, "");
  SetFileAttributesA(dir.file("locked.csv").c_str(), FILE_ATTRIBUTE_NORMAL);
  dir.write("linked.csv", "old");
  ASSERT_TRUE(CreateHardLinkA(dir.file("other.csv").c_str(), dir.file("linked.csv").c_str(), nullptr));
  EXPECT_NE(files::examine_destination(dir.file("linked.csv")).refusal.find("hard links"), std::string::npos);
  EXPECT_EQ(dir.read("locked.csv") + dir.read("linked.csv"), "oldold");
}

TEST(WindowsFiles, AnInputBeyondItsCapIsRefused) {
  Scratch dir;
  dir.write("big.csv", std::string(2000, 'x'));
  EXPECT_EQ(files::read_whole_file(dir.file("big.csv"), 1000).failure,
            "larger than 1000 bytes, more than such a file ever holds");
  EXPECT_EQ(files::read_whole_file(dir.file("big.csv"), 4000).bytes, std::string(2000, 'x'));
}

}  // namespace
}  // namespace permut::testing
