// Runs the built program as a user would: in a fresh directory, answers on
// standard input, standard output and error captured.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace permut::testing {

// A fresh temporary working directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Copies OR.txt, VAR.txt, NoSubjects.txt, YearStep.txt from `dir`.
  void copy_data_set(const std::string& dir) const;

 private:
  std::string path_;
};

struct RunOptions {
  std::string input;                // standard input
  std::string fake_time;            // "YYYY-MM-DD HH:MM:SS": clock frozen with faketime
  std::vector<std::string> env;     // extra NAME=VALUE entries
  std::vector<std::string> prefix;  // wrapper command, e.g. {"setpriv", "--reuid=65534", ...}
  std::string program;              // defaults to the built permut
  std::vector<std::string> args;    // arguments passed to the program
  int stdout_fd = -1;               // if >= 0, give the child this as standard output
  int stdin_fd = -1;                // if >= 0, give the child this as standard input (`input` unused)
  bool close_stdin_early = false;
  // The child starts with default signal dispositions and nothing blocked,
  // whatever the tests inherited, except these, which it starts ignoring (as
  // nohup or a shell's background job leave them).
  std::vector<int> ignored_signals;
  // Called in the parent once the child has started, with its pid.
  std::function<void(int pid)> on_start;
  double timeout_seconds = 120;
};

struct RunResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it, or 0
};

RunResult run_permut(const TempDir& dir, const RunOptions& options);

// Waits (up to 20 s) until process `pid` is blocked reading its standard
// input, that is, at a prompt with its handlers installed; returns whether it
// got there.
bool wait_for_console_read(int pid);

// Runs `body` in a forked child process with standard error captured (or
// closed): the real write-and-exit paths of the code under test, without a
// hook. The child starts with SIGINT, SIGQUIT, SIGHUP and SIGTERM at their
// defaults and exits with 99 if `body` returns.
struct ChildResult {
  std::string err;
  int exit_status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;        // the signal that ended it, or 0
};
ChildResult run_in_child(const std::function<void()>& body, bool close_stderr = false);

// Joins records with CR LF after each: crlf({"a", "b"}) -> "a\r\nb\r\n".
std::string crlf(const std::vector<std::string>& records);

// The absolute path of the program under test and of the source tree. The
// program is the built permut unless PERMUT_PROGRAM names another one (such as
// permut.exe), which then runs under the command PERMUT_LAUNCHER (such as
// "wine"; words split at blanks) with its clock fixed by --clock instead of
// faketime.
std::string permut_binary();
std::string source_dir();

// Whether the program under test is the Windows build.
bool testing_windows_program();

// Checks a report's first line, the system's own description of an error:
// "permut: " + `linux_text` (strerror's) on Linux; FormatMessage's text on
// Windows, of which only the form is checked.
void expect_system_line(const std::string& line, const std::string& linux_text);

// A console interrupt that a test can send as a signal, with the report and
// the exit status a Linux parent sees.
struct InterruptCase {
  int signal_number;
  std::string report;
  int exit_status;
};
// On Linux SIGINT, SIGQUIT and SIGHUP (control-C, control-BREAK, window-CLOSE;
// 128 + the signal). Under wine SIGINT alone, which arrives as control-C and
// ends with STATUS_CONTROL_C_EXIT (0xC000013A), of which a Linux parent sees
// the low byte.
std::vector<InterruptCase> interrupt_cases();

// `name` in the directory `dir` as the program's reports show it: the path
// itself on Linux, "Z:\tmp\permut-test-x\OR.txt" for a Windows program under
// wine (whose drive Z: is the root folder).
std::string report_path(const TempDir& dir, const std::string& name);

// The lines of a text, without their LF: lines_of("a\nb\n") -> {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text);

// Reads a whole file.
std::string read_file(const std::string& path);

// The complete records of the program's output, each without its CR LF:
// records_of(" a\r\n b\r\n") -> {" a", " b"}; text after the last CR LF is
// left out.
std::vector<std::string> records_of(const std::string& out);

// The comma-separated fields of one CSV row: fields_of("1,,x") -> {"1", "", "x"}.
std::vector<std::string> fields_of(const std::string& row);

// The names in a folder (none when it does not exist).
std::set<std::string> files_in(const std::string& path);
inline std::set<std::string> files_in(const TempDir& dir) { return files_in(dir.path()); }

// What the tests read: the bundled example, the data sets, the golden
// transcripts, and the time of day the golden transcripts were made at.
inline const std::string BCG_DIR = source_dir() + "/examples/bcg";
inline const std::string DATA_DIR = source_dir() + "/tests/data";
inline const std::string LAU1992_DIR = source_dir() + "/tests/data/lau1992";
inline const std::string GOLDEN_DIR = source_dir() + "/tests/driver/golden";
inline const std::string NOON = "2026-01-01 12:00:00";

}  // namespace permut::testing
