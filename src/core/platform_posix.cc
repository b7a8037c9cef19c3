// The operating system on Linux and other POSIX systems: signals for the
// console events, open(2) and friends, getcwd, strerror descriptions, and
// tracebacks through libbacktrace.
#include "core/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

// --- Stack overflow ---
// A fault at an address in the main thread's stack region (between the top
// and the limit, or in the guard gap below it) is the stack running out; the
// handler runs on a stack of its own.
StackOverflowHandler overflow_handler = nullptr;
std::uintptr_t stack_top = 0;       // near the top, taken at start-up
std::uintptr_t stack_reach = 0;     // bytes below it that count; 0: none
constexpr std::uintptr_t GUARD_GAP = 1024 * 1024 + 64 * 1024;  // the kernel's gap, and a margin
alignas(16) char overflow_stack[64 * 1024];

void on_fault(int signal_number, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (overflow_handler && address < stack_top && stack_top - address <= stack_reach) overflow_handler();
  // Not the stack: the default action, on the fault that comes again when
  // the instruction is retried.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
}

}  // namespace

void watch_stack_overflow(StackOverflowHandler handler) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool sanitizer_watches = true;
#else
  constexpr bool sanitizer_watches = false;
#endif
  // AddressSanitizer's own handler reports stack overflows with more detail.
  if (sanitizer_watches) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  volatile char here = 0;
  stack_top = reinterpret_cast<std::uintptr_t>(&here);
  stack_reach = static_cast<std::uintptr_t>(limit.rlim_cur) + GUARD_GAP;
  overflow_handler = handler;
  stack_t alternate{};
  alternate.ss_sp = overflow_stack;
  alternate.ss_size = sizeof overflow_stack;
  if (::sigaltstack(&alternate, nullptr) != 0) return;
  struct sigaction action {};
  action.sa_sigaction = &on_fault;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigaction(SIGSEGV, &action, nullptr);
}

void prepare_process() {
  // A closed standard descriptor would be taken by the next file opened: a
  // data file created as descriptor 2 would then receive the failure report.
  // Each closed one is opened on the null device instead (open takes the
  // lowest free descriptor, so 0, 1, 2 are filled in order).
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int null;
    do null = ::open("/dev/null", O_RDWR);
    while (null < 0 && errno == EINTR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }

  // A closed output pipe and a file-size limit must show as a failed write
  // (EPIPE, EFBIG), not as a silent death by signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

void exit_now(int status) { ::_exit(status); }

void watch_console_events(ConsoleEventHandler handler) {
  event_handler = handler;
  struct sigaction action {};
  action.sa_handler = &on_event_signal;
  // One report only: the other events wait while one is handled.
  action.sa_mask = event_signal_set();
  action.sa_flags = 0;
  for (int s : EVENT_SIGNALS) {
    // A signal ignored when the program started stays ignored, as the parent
    // asked: nohup ignores SIGHUP, a shell's background job SIGINT and SIGQUIT.
    struct sigaction inherited {};
    if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

int interrupt_exit_status(ConsoleEvent event) { return 128 + EVENT_SIGNALS[static_cast<int>(event)]; }

int condition_exit_status(std::uint32_t value) { return static_cast<int>(value & 0xFFu); }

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
  // A buffer of its own first: getcwd's allocation would fail unseen where
  // memory has run out, whereas the string's goes through the new handler.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) return std::string(cwd) + "/" + name;
  char* long_cwd = ::getcwd(nullptr, 0);
  if (!long_cwd) return name;
  std::string path = std::string(long_cwd) + "/" + name;
  std::free(long_cwd);
  return path;
}

namespace {

// Waits until `fd` is ready for `events` (after EAGAIN on a non-blocking
// descriptor, as some parents hand over). Returns 0, or the error of poll.
int wait_until_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return errno;
  return 0;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

long read_some(int fd, void* buffer, std::size_t size, int& os_error) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    const int e = errno;
    if (e == EINTR) continue;
    if (would_block(e)) {
      if ((os_error = wait_until_ready(fd, POLLIN)) == 0) continue;
      return -1;
    }
    os_error = e;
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
    } else if (const int e = errno; would_block(e)) {
      if ((os_error = wait_until_ready(fd, POLLOUT)) != 0) return done;
    } else if (e != EINTR) {
      os_error = e;
      return done;
    }
  }
  return done;
}

void drop_partial_write(int fd, std::size_t written) {
  if (written == 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The bytes just written end at the current offset (with O_APPEND too,
  // where each write moves it to the end).
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(written)) return;
  const off_t start = end - static_cast<off_t>(written);
  int r;
  do r = ::ftruncate(fd, start);
  while (r != 0 && errno == EINTR);
  if (r == 0) ::lseek(fd, start, SEEK_SET);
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
