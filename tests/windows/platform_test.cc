// The Windows layer seen from a Windows program: permut.exe's whole 32-bit
// exit statuses and its bytes as a Windows parent receives them, the console
// events delivered the way the system delivers them, the data files, and the
// system's own texts.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/fatal.h"
#include "platform/platform.h"

namespace permut::testing {
namespace {

namespace fs = std::filesystem;

// GetModuleFileNameA returns the length without the terminator, so path is cut to exactly n
// characters. Building on the executable's own place lets permut.exe be found whatever the working
// folder is.
std::string own_folder() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return fs::path(std::string(path, n)).parent_path().string();
}

// A fresh folder, removed with everything in it.
class Folder {
 public:
  Folder() {
    static int count = 0;
    // The process id keeps test processes running side by side apart, and the counter keeps
    // folders within one process apart.
    path_ = (fs::temp_directory_path() /
             ("permut-windows-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count)))
                .string();
    fs::create_directories(path_);
  }
  ~Folder() {
    // With an error code, a file that is still held open cannot make the destructor throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }
  void write(const std::string& name, const std::string& content) const {
    // Binary mode keeps "\r\n" as two bytes; text mode would store CR CR LF. The unnamed stream is
    // closed at the end of the statement, so the file is complete before permut.exe opens it.
    std::ofstream(file(name), std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

struct Outcome {
  std::string out, err;
  DWORD status = 0;
};

// Reads until ReadFile fails, which for a pipe happens once every handle to its write end is
// closed. Takes over h and closes it.
std::string drain(HANDLE h) {
  std::string text;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  CloseHandle(h);
  return text;
}

// Runs permut.exe (built beside this test) in `folder` with `input` on
// standard input, through pipes, as a Windows parent does.
Outcome run_permut_exe(const Folder& folder, const std::string& input) {
  // TRUE makes both ends of each pipe inheritable, and the child gets its three standard handles
  // by inheritance.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  EXPECT_TRUE(CreatePipe(&in_read, &in_write, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&out_read, &out_write, &inherit, 0));
  EXPECT_TRUE(CreatePipe(&err_read, &err_write, &inherit, 0));
  // The parent's ends must not pass to the child: holding its own copy of in_write, it would never
  // see the end of its input.
  for (HANDLE own_end : {in_write, out_read, err_read}) SetHandleInformation(own_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  const std::string program = own_folder() + "\\permut.exe";
  // The quotes keep a path with spaces together as one argument, and CreateProcessA takes the
  // command line as a writable buffer, hence data().
  std::string command = "\"" + program + "\"";
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      folder.path().c_str(), &startup, &process);
  EXPECT_TRUE(started) << GetLastError();
  // The parent's copies of the child's ends go as soon as the child has its own. An out_write or
  // err_write left open here would keep drain waiting after the child has ended.
  CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err_write);
  Outcome run;
  if (!started) return run;
  // Both outputs are emptied while the input is being written. Read one after the other, a full
  // pipe could block the child, which would then stop reading its input, and both sides would wait
  // for ever.
  std::thread out_reader([&] { run.out = drain(out_read); });
  std::thread err_reader([&] { run.err = drain(err_read); });
  DWORD written = 0;
  if (!input.empty()) WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  // Closing the write end is what the child sees as end-of-file; with an empty input it is the
  // only thing it sees.
  CloseHandle(in_write);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
  // run.out and run.err belong to the reader threads until these joins, so they may be read only
  // afterwards.
  out_reader.join();
  err_reader.join();
  GetExitCodeProcess(process.hProcess, &run.status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return run;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// A condition's status is 0xC0000000 plus its number: 24 is 0x18 and gives 0xC0000018, 161 is 0xA1
// and gives 0xC00000A1. The odds ratio case ends with a plain 3 instead.
TEST(ExitStatus, ConditionsEndWithTheirWhole32BitValue) {
  // One value fewer than the 101 studies asked for in the case that uses it.
  std::string hundred_values;
  for (int i = 0; i < 100; ++i) hundred_values += "1.5\r\n";
  const struct {
    const char* what;
    std::string input;
    std::string or_file;  // OR.txt, when given
    DWORD status;
    std::string report;
  } cases[] = {
      {"no answer", "", "", 0xC0000018, "permut: severe (24): end-of-file during read, unit -4, file CONIN$"},
      {"a letter", "x\r\n", "", 0xC000003B,
       "permut: severe (59): syntax error in free-form list input, unit -4, file CONIN$"},
      {"too large", "2147483648\r\n", "", 0xC0000040,
       "permut: severe (64): input conversion error, unit -4, file CONIN$"},
      {"101 studies", "101\r\n2\r\n0\r\n", hundred_values, 0xC00000A1,
       "permut: severe (161): Program Exception - array bounds exceeded"},
      {"odds ratio 0", "1\r\n2\r\n0\r\n", "0\r\n", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    // The first three cases end at the console input (unit -4), so their folder stays empty; the
    // other two need all four data files to get further.
    if (!c.or_file.empty()) {
      folder.write("OR.txt", c.or_file);
      folder.write("VAR.txt", "0.1\r\n");
      folder.write("NoSubjects.txt", "100\r\n");
      folder.write("YearStep.txt", "1\r\n1\r\n");
    }
    const Outcome r = run_permut_exe(folder, c.input);
    EXPECT_EQ(r.status, c.status) << std::hex << r.status << "\n" << r.err;
    // Records leave as CR LF, not CR CR LF, on a Windows pipe too.
    EXPECT_EQ(r.out.substr(0, 20), " How many studies?\r\n");
    // An empty report means that the error output is not compared, only the status and the first
    // prompt.
    if (!c.report.empty()) {
      EXPECT_EQ(first_line(r.err), c.report);
    }
  }
}

// The answers are all given, so the run gets as far as OR.txt. The file is created empty, and the
// first read from it meets the end of the file: condition 24 again, but on unit 10.
TEST(ExitStatus, MissingDataFileIsCreatedAndReportedWithItsWindowsPath) {
  Folder folder;
  const Outcome r = run_permut_exe(folder, "3\r\n2\r\n0\r\n");
  EXPECT_EQ(r.status, 0xC0000018);
  EXPECT_EQ(first_line(r.err), "permut: severe (24): end-of-file during read, unit 10, file " +
                                   platform::full_path(folder.file("OR.txt")));
  // The second line has to begin with "Image". Without a line end, find gives npos, npos + 1 wraps
  // to 0, and the comparison fails on the report's own first letters.
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1, 5), "Image");
  EXPECT_TRUE(fs::exists(folder.file("OR.txt")));
  EXPECT_EQ(folder.read("OR.txt"), "");
}

// --- Console events -----------------------------------------------------------

// Delivers `event` as the system does: a new thread that runs the process's
// console control handlers.
void deliver(DWORD event) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  // 98 differs from the 97 used after deliver returns, so a failed death test tells a missing
  // routine from a handler that did not end the process.
  if (!routine) std::exit(98);
  // The event number itself travels in the pointer-sized thread parameter; nothing is pointed to.
  const HANDLE thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<std::uintptr_t>(event)),
                                     0, nullptr);
  WaitForSingleObject(thread, 20000);
}

// The status arrives as an int, in which 0xC000013A is negative, so it is compared as an unsigned
// DWORD.
bool exited_with_control_c_exit(int status) { return static_cast<DWORD>(status) == 0xC000013A; }

TEST(ConsoleEventsDeathTest, EachEventReportsItsNameAndEndsWithControlCExit) {
  // The child process starts afresh and runs only this test up to its death statement, so the
  // handlers are never installed in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    DWORD event;
    // Matched against the child's error output and anchored at both ends, so nothing may be
    // printed before or after the report.
    const char* report;
  } cases[] = {
      {CTRL_C_EVENT, "^permut: error \\(200\\): program aborting due to control-C event\n$"},
      {CTRL_BREAK_EVENT, "^permut: error \\(200\\): program aborting due to control-BREAK event\n$"},
      {CTRL_CLOSE_EVENT, "^permut: error \\(200\\): program aborting due to window-CLOSE event\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EXIT(
        {
          install_interrupt_handlers();
          deliver(c.event);
          std::exit(97);  // the handler should have ended the process
        },
        exited_with_control_c_exit, c.report);
  }
}

// The hold has to be in place before the event is delivered. The 300 ms let the event reach its
// handler, so that a hold without effect would show as a report before "still running" or in its
// place. The delivering thread is detached because deliver waits for the held handler, and the
// last Sleep keeps the process alive for the handler to end it.
TEST(ConsoleEventsDeathTest, HeldEventWaitsUntilReleased) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_interrupt_handlers();
        platform::hold_console_events(true);
        std::thread([] { deliver(CTRL_C_EVENT); }).detach();
        Sleep(300);
        int ignored = 0;
        platform::write_all(2, "still running\n", 14, ignored);
        platform::hold_console_events(false);
        Sleep(20000);
        std::exit(97);
      },
      exited_with_control_c_exit,
      "^still running\npermut: error \\(200\\): program aborting due to control-C event\n$");
}

volatile bool keep_going = true;  // keeps the recursion endless for the compiler's eyes only
[[gnu::noinline]] int recurse_without_end(int depth) {
  // Volatile, so that each level really takes up its 4096 bytes of stack.
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (!keep_going) return 0;
  // Adding frame[0] after the call keeps this level's frame in use, so the recursion cannot be
  // turned into a loop that needs no stack.
  return recurse_without_end(depth + 1) + frame[0];
}

// 170 is 0xAA, hence 0xC00000AA. Windows' own status for an unhandled stack overflow is
// 0xC00000FD, so the value shows that the installed handler ended the process.
TEST(StackOverflowDeathTest, ReportedAsCondition170WithItsWholeValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_stack_overflow_handler();
        recurse_without_end(0);
      },
      [](int status) { return static_cast<DWORD>(status) == 0xC00000AA; },
      "^permut: severe \\(170\\): Program Exception - stack overflow\n$");
}

// --- Data files, reading and writing -------------------------------------------

TEST(DataFile, MissingIsCreatedEmptyExistingIsReadByteForByte) {
  Folder folder;
  int os_error = 0;
  char buf[64];

  const platform::OpenedFile created = platform::open_data_file(folder.file("OR.txt"));
  ASSERT_EQ(created.error, platform::OpenError::None);
  EXPECT_EQ(platform::read_some(created.fd, buf, sizeof buf, os_error), 0);
  platform::close_file(created.fd);
  EXPECT_TRUE(fs::exists(folder.file("OR.txt")));

  folder.write("VAR.txt", "1.5\r\n2.5\r\n\x1a");  // CR LF and a control-Z stay as they are
  const platform::OpenedFile existing = platform::open_data_file(folder.file("VAR.txt"));
  ASSERT_EQ(existing.error, platform::OpenError::None);
  const long n = platform::read_some(existing.fd, buf, sizeof buf, os_error);
  // A negative count from a failed read would become a huge size; it is taken as no bytes, and the
  // comparison fails cleanly.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "1.5\r\n2.5\r\n\x1a");
  platform::close_file(existing.fd);
}

TEST(ResultsFile, ExclusiveCreateCutBackToTheLastRecordReplaceInOneStep) {
  Folder folder;
  // Starts as the opposite of what the first call must report, so a call that leaves it alone is
  // noticed.
  bool exists = true;
  int os_error = 0;
  const int fd = platform::create_new_file(folder.file("r.tmp1"), exists, os_error);
  ASSERT_GE(fd, 0) << os_error;
  EXPECT_FALSE(exists);
  EXPECT_EQ(platform::write_all(fd, "a,b\n1,2\n", 8, os_error), 8u);
  // Two bytes of a record that was broken off. Dropping them takes the file from 10 bytes back to
  // 8, the end of the record "1,2".
  EXPECT_EQ(platform::write_all(fd, "3,", 2, os_error), 2u);
  platform::drop_partial_write(fd, 2);
  EXPECT_TRUE(platform::finish_file(fd, os_error));

  // The name is taken now, so creation has to fail, and exists tells this cause from other
  // failures.
  EXPECT_EQ(platform::create_new_file(folder.file("r.tmp1"), exists, os_error), -1);
  EXPECT_TRUE(exists);

  folder.write("r.csv", "old");
  EXPECT_TRUE(platform::replace_file(folder.file("r.tmp1"), folder.file("r.csv"), os_error)) << os_error;
  EXPECT_EQ(folder.read("r.csv"), "a,b\n1,2\n");
  EXPECT_FALSE(fs::exists(folder.file("r.tmp1")));
}

TEST(DataFile, FailuresAreSortedByTheirCause) {
  Folder folder;
  fs::create_directories(folder.file("folder"));
  // A folder cannot be opened as a file, "<" is not allowed in a Windows file name, and a path
  // through a folder that does not exist falls under Other.
  const struct {
    std::string name;
    platform::OpenError error;
  } cases[] = {
      {folder.file("folder"), platform::OpenError::AccessDenied},
      {folder.file("a<b.txt"), platform::OpenError::BadName},
      {folder.file("missing\\OR.txt"), platform::OpenError::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::OpenedFile f = platform::open_data_file(c.name);
    EXPECT_EQ(f.fd, -1);
    EXPECT_EQ(f.error, c.error) << f.os_error;
    EXPECT_NE(f.os_error, 0);
  }
  // A missing data file is created, but not the folder it would be in.
  EXPECT_FALSE(fs::exists(folder.file("missing")));
}

TEST(DataFile, FullPathIsInTheWorkingFolder) {
  char cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryA(MAX_PATH, cwd);
  std::string expected(cwd, n);
  if (expected.back() != '\\') expected += '\\';
  EXPECT_EQ(platform::full_path("OR.txt"), expected + "OR.txt");
  EXPECT_EQ(platform::full_path("C:\\data\\OR.txt"), "C:\\data\\OR.txt");
}

TEST(Pipes, ClosedWriterIsTheEndOfInputClosedReaderAFailedWrite) {
  HANDLE r, w;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  // The descriptor takes over the handle, so _close ends both and CloseHandle must not be called
  // on it as well.
  const int read_fd = _open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  const int write_fd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  int os_error = 0;
  EXPECT_EQ(platform::write_all(write_fd, "1\r\n", 3, os_error), 3u);
  _close(write_fd);
  char buf[8];
  // The three bytes written before the close are still delivered; only the next read finds the
  // pipe ended.
  EXPECT_EQ(platform::read_some(read_fd, buf, sizeof buf, os_error), 3);
  EXPECT_EQ(platform::read_some(read_fd, buf, sizeof buf, os_error), 0);  // not a read error
  _close(read_fd);

  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
  CloseHandle(r);
  const int orphan_fd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  // Cleared so that the value checked below can come only from the failed write.
  os_error = 0;
  EXPECT_EQ(platform::write_all(orphan_fd, "1\r\n", 3, os_error), 0u);
  EXPECT_NE(os_error, 0);
  EXPECT_FALSE(platform::system_error_text(os_error).empty());
  _close(orphan_fd);
}

TEST(SystemText, OneLineFromTheSystemOrTheNumber) {
  const std::string text = platform::system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(text.back(), ' ');
  // 0x2FFFFFFF is 805306367, a code without a system text, so the number is given in decimal.
  EXPECT_EQ(platform::system_error_text(0x2FFFFFFF), "Unknown error 805306367");
}

// --- Traceback -------------------------------------------------------------------

[[gnu::noinline]] const void* return_address() { return __builtin_return_address(0); }

// Must not be inlined: the address that return_address gives lies in its caller, and the test
// expects that caller to carry this routine's name.
[[gnu::noinline]] platform::CallSite site_of_this_routine() {
  const platform::CallSite site = platform::describe_call(return_address());
  asm volatile("" ::: "memory");  // not a tail call
  return site;
}

TEST(Traceback, RoutinesOfTheExecutableAreNamed) {
  const platform::CallSite site = site_of_this_routine();
  EXPECT_NE(site.routine.find("site_of_this_routine()"), std::string::npos) << site.routine;
  EXPECT_EQ(site.image.substr(site.image.size() - 4), ".exe") << site.image;

  const void* calls[64];
  const std::size_t n = platform::capture_calls(calls, 64);
  ASSERT_GE(n, 2u);
  // calls[1] lies in this test's body, which GoogleTest puts in a class named from the suite and
  // the test joined by an underscore.
  EXPECT_NE(platform::describe_call(calls[1]).routine.find("Traceback_RoutinesOfTheExecutableAreNamed"),
            std::string::npos);
}

}  // namespace
}  // namespace permut::testing
