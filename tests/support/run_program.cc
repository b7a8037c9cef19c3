/*
 * Runs the program under test as a child process and collects its output, error text and exit
 * status for the tests. A test fills a TempDir, passes it to run_permut, which starts the program
 * there and serves its pipes until both output streams close, and then splits the result with the
 * text helpers. The choice of binary and launcher comes from the environment, and the expectations
 * that differ between a Windows and a Linux build follow from the binary's name. run_in_child
 * instead forks the test process itself and runs a function in the copy.
 */
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace permut::testing {

std::string permut_binary() {
  const char* program = std::getenv("PERMUT_PROGRAM");
  // A variable that is set but empty counts as unset and falls back to the built-in path.
  return program && *program ? program : PERMUT_BINARY;
}
std::string source_dir() { return PERMUT_SOURCE_DIR; }

bool testing_windows_program() { return permut_binary().ends_with(".exe"); }

void expect_system_line(const std::string& line, const std::string& linux_text) {
  if (!testing_windows_program()) {
    EXPECT_EQ(line, "permut: " + linux_text);
    return;
  }
  // The system's wording is not compared for a Windows program: the line needs only the prefix,
  // some text after it and no stray carriage return.
  EXPECT_EQ(line.rfind("permut: ", 0), 0u) << line;
  EXPECT_GT(line.size(), std::string("permut: ").size()) << line;
  EXPECT_EQ(line.find_first_of("\r"), std::string::npos) << line;
}

std::vector<InterruptCase> interrupt_cases() {
  const std::string prefix = "permut: error (200): program aborting due to ";
  if (testing_windows_program()) return {{SIGINT, prefix + "control-C event\n", 0x3A}};
  // A Linux build is expected to exit by itself with 128 plus the signal number, for example 130
  // for SIGINT (2), so the status arrives as an exit and not as a signal death.
  return {{SIGINT, prefix + "control-C event\n", 128 + SIGINT},
          {SIGQUIT, prefix + "control-BREAK event\n", 128 + SIGQUIT},
          {SIGHUP, prefix + "window-CLOSE event\n", 128 + SIGHUP}};
}

std::string report_path(const TempDir& dir, const std::string& name) {
  if (!testing_windows_program()) return dir.path() + "/" + name;
  // Turns /tmp/x and OR.txt into Z:\tmp\x\OR.txt, since wine shows the Linux root as drive Z by
  // default.
  std::string path = "Z:" + dir.path() + "/" + name;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

namespace {
std::vector<std::string> launcher_words() {
  std::vector<std::string> words;
  const char* launcher = std::getenv("PERMUT_LAUNCHER");
  std::istringstream in(launcher ? launcher : "");
  // Words split at whitespace only; quotes have no effect, so a launcher path cannot contain
  // spaces.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}
}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "permut-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X characters in place, so templ now holds the real directory name.
  path_ = templ;
  // Readable and enterable by an unprivileged user, for tests that drop root.
  ::chmod(path_.c_str(), 0777);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Permissions are restored first so that a directory a test has locked can still be emptied. The
  // error_code overloads report failures without throwing file system errors out of the
  // destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::all, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ + "/" + name, std::ios::binary);
  out << content;
}

std::string TempDir::read(const std::string& name) const { return read_file(path_ + "/" + name); }

bool TempDir::exists(const std::string& name) const { return std::filesystem::exists(path_ + "/" + name); }

void TempDir::copy_data_set(const std::string& dir) const {
  for (const char* f : {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt"}) write(f, read_file(dir + "/" + f));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Splits at \n alone, so a line that ended in \r\n keeps its \r; records_of is the splitter for
  // such output.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string crlf(const std::vector<std::string>& records) {
  std::string s;
  for (const auto& r : records) s += r + "\r\n";
  return s;
}

bool wait_for_console_read(int pid) {
  // The descriptor read may be a copy of standard input (wine reads through
  // one of its own).
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(proc + "/syscall");
    long number = -1;
    std::string fd;
    // For a blocked process this file starts with the system call number and then its arguments in
    // hex, so the second word is the descriptor given to read. A process that is running has no
    // number there, the extraction fails and the loop polls again.
    if (in >> number >> fd && number == SYS_read) {
      std::error_code ec;
      const auto read_from = std::filesystem::read_symlink(proc + "/fd/" + std::to_string(std::stol(fd, nullptr, 16)),
                                                           ec);
      if (!ec && read_from == std::filesystem::read_symlink(proc + "/fd/0", ec) && !ec) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

RunResult run_permut(const TempDir& dir, const RunOptions& o) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the spare pipe ends out of the program. If it inherited the write end of
  // its own input, it would never see end of file there; the dup2 copies on 0 to 2 do not carry
  // the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::vector<std::string> args = o.prefix;
  const std::vector<std::string> launcher = o.program.empty() ? launcher_words() : std::vector<std::string>{};
  // Under a launcher the program's own --clock takes the time of day (the
  // part after the date), since faketime does not reach the launched program.
  const bool fake_clock = !o.fake_time.empty() && launcher.empty();
  if (fake_clock) {
    args.insert(args.end(), {"faketime", "-f", o.fake_time});
  }
  args.insert(args.end(), launcher.begin(), launcher.end());
  args.push_back(o.program.empty() ? permut_binary() : o.program);
  // A fake_time of "DATE 12:30:00" passes on "12:30:00". Without a space, npos + 1 wraps to 0 and
  // the whole text is passed.
  if (!o.fake_time.empty() && !launcher.empty())
    args.insert(args.end(), {"--clock", o.fake_time.substr(o.fake_time.find(' ') + 1)});
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change from here until the
  // exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  // The inherited ASAN_OPTIONS is left out under faketime because an extended copy is added below,
  // and two entries of one name would be ambiguous.
  for (char** e = environ; *e; ++e)
    if (!fake_clock || std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env_store.emplace_back(*e);
  env_store.emplace_back("TZ=UTC");
  if (fake_clock) {
    // faketime preloads its library ahead of the sanitizer runtime; let a
    // sanitized build accept that.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_store.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                        "verify_asan_link_order=0");
  }
  for (const auto& e : o.env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(o.stdin_fd >= 0 ? o.stdin_fd : in_pipe[0], 0);
    ::dup2(o.stdout_fd >= 0 ? o.stdout_fd : out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Status 127 stands for a failed chdir as well as a failed exec.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    // Ignored signals stay ignored across exec, and this function itself ignores SIGPIPE further
    // down, so defaults are restored first and the requested ignores applied after them.
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ, SIGTERM}) ::signal(s, SIG_DFL);
    for (int s : o.ignored_signals) ::signal(s, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The callback runs before any input is written, so it can act on a program that is still
  // waiting for its first answer.
  if (o.on_start) o.on_start(pid);

  RunResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // Closing the write end at once makes a program reading this pipe meet end of file.
  if (o.close_stdin_early || o.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.timeout_seconds);
  ::signal(SIGPIPE, SIG_IGN);
  // Input and both outputs are served in one loop so that neither side can block for good on a
  // full pipe. With SIGPIPE ignored, writing to a program that has quit fails with -1 instead of
  // killing the tests.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    // The 100 ms limit brings the loop back to the deadline check even when the program is silent.
    if (::poll(fds, static_cast<nfds_t>(n), 100) < 0) continue;
    for (int k = 0; k < n; ++k) {
      // Hang-ups and errors are reported in revents unasked, so a closed output also gets through
      // to the read, which then returns 0 and retires the descriptor.
      if (!fds[k].revents) continue;
      if (fds[k].fd == in_fd) {
        const ssize_t w = ::write(in_fd, o.input.data() + written, o.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == o.input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
      } else {
        char buf[65536];
        const ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
        std::string& target = fds[k].fd == out_fd ? result.out : result.err;
        if (r > 0) {
          target.append(buf, static_cast<std::size_t>(r));
        } else {
          ::close(fds[k].fd);
          (fds[k].fd == out_fd ? out_fd : err_fd) = -1;
        }
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A run killed at the deadline shows up here as signal SIGKILL.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::vector<std::string> records_of(const std::string& out) {
  std::vector<std::string> r;
  std::size_t start = 0;
  // Text after the last \r\n is dropped: "a\r\nb" gives only "a".
  for (std::size_t p; (p = out.find("\r\n", start)) != std::string::npos; start = p + 2)
    r.push_back(out.substr(start, p - start));
  return r;
}

std::vector<std::string> fields_of(const std::string& row) {
  std::vector<std::string> f;
  std::size_t start = 0;
  for (std::size_t p; (p = row.find(',', start)) != std::string::npos; start = p + 1)
    f.push_back(row.substr(start, p - start));
  // The rest after the last comma is a field even when empty, so "a," gives two fields and an
  // empty row gives one.
  f.push_back(row.substr(start));
  return f;
}

std::set<std::string> files_in(const std::string& path) {
  std::set<std::string> names;
  DIR* d = ::opendir(path.c_str());
  // A directory that cannot be opened looks the same as an empty one.
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d))
    if (std::string n = e->d_name; n != "." && n != "..") names.insert(n);
  ::closedir(d);
  return names;
}

ChildResult run_in_child(const std::function<void()>& body, bool close_stderr) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The dispositions a program gets from an interactive shell, whatever
    // the tests inherited (a signal ignored at start-up stays ignored).
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) ::signal(s, SIG_DFL);
    ::close(p[0]);
    if (close_stderr) {
      ::close(2);
    } else {
      ::dup2(p[1], 2);
    }
    ::close(p[1]);
    // The body works on the child's copy of memory, so its changes do not reach the test. Status
    // 99 tells that it returned instead of ending the process.
    body();
    ::_exit(99);
  }
  ::close(p[1]);
  ChildResult r;
  char buf[4096];
  // Reading to end of file before waitpid lets the child write more than the pipe holds without
  // blocking. With close_stderr the child keeps no write end, so the text stays empty.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace permut::testing
