// The operating system on Linux and other POSIX systems: signals for the
// console events, open(2) and friends, getcwd, strerror descriptions, and
// tracebacks through libbacktrace.
#include "core/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/stacktrace.hpp>

namespace permut::platform {
namespace {

constexpr int EVENT_SIGNALS[CONSOLE_EVENT_COUNT] = {SIGINT, SIGQUIT, SIGHUP};

ConsoleEventHandler event_handler = nullptr;

void on_event_signal(int signal_number) {
  for (int k = 0; k < CONSOLE_EVENT_COUNT; ++k)
    if (EVENT_SIGNALS[k] == signal_number && event_handler) event_handler(static_cast<ConsoleEvent>(k));
  ::_exit(128 + signal_number);
}

sigset_t event_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : EVENT_SIGNALS) sigaddset(&set, s);
  return set;
}

std::string base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The image (executable or shared library) that holds `address`, "" when
// unknown.
std::string image_name(const void* address) {
  Dl_info info{}, own{};
  if (!dladdr(address, &info)) return "";
  // For the executable itself the loader reports argv[0]; the real file name
  // is more reliable.
  if (dladdr(reinterpret_cast<const void*>(&image_name), &own) && info.dli_fbase == own.dli_fbase) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      return base_name(path);
    }
  }
  if (info.dli_fname && *info.dli_fname) return base_name(info.dli_fname);
  return "";
}

}  // namespace

void prepare_process() {
  // A closed output pipe must show as a failed write, not as a silent death
  // by signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

void exit_now(int status) { ::_exit(status); }

void watch_console_events(ConsoleEventHandler handler) {
  event_handler = handler;
  struct sigaction action {};
  action.sa_handler = &on_event_signal;
  // One report only: the other events wait while one is handled.
  action.sa_mask = event_signal_set();
  action.sa_flags = 0;
  for (int s : EVENT_SIGNALS) sigaction(s, &action, nullptr);
}

int interrupt_exit_status(ConsoleEvent event) { return 128 + EVENT_SIGNALS[static_cast<int>(event)]; }

void hold_console_events(bool hold) {
  const sigset_t set = event_signal_set();
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

TimeOfDay local_time_of_day() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
}

OpenedFile open_data_file(const std::string& path, bool create_missing) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOENT && create_missing) {
    // Missing: create it empty. O_EXCL so that a dangling symbolic link is
    // never followed to create a file somewhere else.
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
  }
  if (fd >= 0) return {fd, OpenError::None, 0};
  const int e = errno;
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return {-1, OpenError::AccessDenied, e};
    case ENXIO:
    case ENODEV:
      return {-1, OpenError::NoSuchDevice, e};
    case ENAMETOOLONG:
    case EINVAL:
    case EILSEQ:
      return {-1, OpenError::BadName, e};
    default:
      return {-1, OpenError::Other, e};
  }
}

void close_file(int fd) { ::close(fd); }

int create_new_file(const std::string& path, bool& exists, int& os_error) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  exists = fd < 0 && errno == EEXIST;
  if (fd < 0) os_error = errno;
  return fd;
}

bool finish_file(int fd, int& os_error) {
  if (::close(fd) == 0 || errno == EINTR) return true;
  os_error = errno;
  return false;
}

bool replace_file(const std::string& from, const std::string& to, int& os_error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  os_error = errno;
  return false;
}

void remove_file(const char* path) { ::unlink(path); }

std::string full_path(const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) return name;
  std::string path = std::string(cwd) + "/" + name;
  std::free(cwd);
  return path;
}

long read_some(int fd, void* buffer, std::size_t size, int& os_error) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    os_error = errno;
    return -1;
  }
}

std::size_t write_all(int fd, const void* data, std::size_t size, int& os_error) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // Nothing taken and no error given: retrying would loop forever.
      os_error = 0;
      return done;
    } else if (errno != EINTR) {
      os_error = errno;
      return done;
    }
  }
  return done;
}

std::string system_error_text(int os_error) {
  if (const char* d = strerrordesc_np(os_error)) return d;
  return "Unknown error " + std::to_string(os_error);
}

std::size_t capture_calls(const void** out, std::size_t max) {
  const boost::stacktrace::stacktrace stack(0, max);
  std::size_t n = 0;
  for (const boost::stacktrace::frame& f : stack)
    if (n < max) out[n++] = f.address();
  return n;
}

CallSite describe_call(const void* return_address) {
  // A return address may already belong to the next routine after a call
  // that never returns; the call itself is one byte before it.
  const boost::stacktrace::frame call(static_cast<const char*>(return_address) - 1);
  CallSite site;
  site.image = image_name(call.address());
  site.routine = call.name();
  const std::string source = call.source_file();
  if (!source.empty()) site.source = base_name(source.c_str());
  site.line = call.source_line();
  return site;
}

}  // namespace permut::platform
