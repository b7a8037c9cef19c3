// The operating system on Linux and other POSIX systems: signals for the
// console events, open(2) and friends, getcwd, strerror descriptions, folder
// locks and helper programs. The tracebacks are in platform_calls_posix.cc,
// apart, so that a tool can have this without the stack-trace library.
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <ctime>

extern char** environ;

namespace permut::platform {
namespace {

constexpr int EVENT_SIGNALS[CONSOLE_EVENT_COUNT] = {SIGINT, SIGQUIT, SIGHUP};

ConsoleEventHandler event_handler = nullptr;
CleanupRoutine volatile cleanup_routine = nullptr;

void run_cleanup() {
  if (const CleanupRoutine routine = cleanup_routine) routine();
}

void on_event_signal(int signal_number) {
  run_cleanup();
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

// --- Stack overflow ---
// A fault at an address in the main thread's stack region (between the top
// and the limit, or in the guard gap below it) is the stack running out; the
// handler runs on a stack of its own.
StackOverflowHandler overflow_handler = nullptr;
std::uintptr_t stack_top = 0;                                  // near the top, taken at start-up
std::uintptr_t stack_reach = 0;                                // bytes below it that count; 0: none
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

int event_holds = 0;

void hold_console_events(bool hold) {
  // Holds nest: the events come again when the outermost hold ends. A
  // termination request waits with them, so that it too finds the moment whole.
  if (hold ? event_holds++ > 0 : event_holds == 0 || --event_holds > 0) return;
  sigset_t set = event_signal_set();
  sigaddset(&set, SIGTERM);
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

// --- Kinds, links, flushing ---

EntryKind entry_kind(const std::string& path, int& os_error, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT) return EntryKind::Missing;
    os_error = errno;
    return EntryKind::Other;
  }
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
  if (S_ISCHR(st.st_mode)) return EntryKind::CharacterDevice;
  if (S_ISFIFO(st.st_mode)) return EntryKind::Fifo;
  if (S_ISSOCK(st.st_mode)) return EntryKind::Socket;
  return EntryKind::Other;
}

std::string final_link_target(const std::string& path, int& os_error) {
  // As many links as the kernel itself follows in one path.
  constexpr int MOST_LINKS = 40;
  std::string at = path;
  for (int hops = 0; hops < MOST_LINKS; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;
      os_error = errno;
      return "";
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) {
      os_error = n < 0 ? errno : ENAMETOOLONG;
      return "";
    }
    text.resize(static_cast<std::size_t>(n));
    if (!text.empty() && text.front() == '/') {
      at = text;
    } else {
      const std::size_t slash = at.rfind('/');
      at = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + text;
    }
  }
  os_error = ELOOP;
  return "";
}

bool same_file_as_descriptor(const std::string& path, int fd) {
  struct stat a {
  }, b{};
  return ::stat(path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool folder_accepts_new_files(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

int open_existing_for_writing(const std::string& path, int& os_error) {
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) os_error = errno;
  return fd;
}

bool flush_file(int fd, int& os_error) {
  if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return true;  // EINVAL: not a file that can be flushed
  os_error = errno;
  return false;
}

void flush_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void use_default_permissions(int fd) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
}

namespace {

FileFacts facts_of(const struct stat& st) {
  FileFacts f;
  f.regular = S_ISREG(st.st_mode);
  f.mode = static_cast<unsigned>(st.st_mode & 07777);
  f.owner = static_cast<long long>(st.st_uid);
  f.group = static_cast<long long>(st.st_gid);
  f.links = static_cast<unsigned long long>(st.st_nlink);
  f.ours = st.st_uid == ::geteuid();
  return f;
}

// The folder part of `path`, for the calls that need the folder itself.
std::string folder_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int create_locked_file(const std::string& path, bool& exists, int& os_error) {
  exists = false;
#ifdef O_TMPFILE
  // Made without a name, locked, then given its name: no moment exists in
  // which another process could find it unlocked.
  int fd;
  do fd = ::open(folder_part(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      if (::linkat(AT_FDCWD, link, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
      if (errno == EEXIST) {
        exists = true;
        os_error = EEXIST;
        ::close(fd);
        return -1;
      }
    }
    // No /proc to link through, or a file system that refuses: the plain way.
    ::close(fd);
  }
#endif
  fd = create_new_file(path, exists, os_error);
  if (fd >= 0) lock_descriptor(fd);
  return fd;
}

bool file_facts(const std::string& path, FileFacts& facts, int& os_error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    os_error = errno;
    return false;
  }
  facts = facts_of(st);
  return true;
}

bool may_write_file(const std::string& path, int& os_error) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return true;
  os_error = errno;
  return false;
}

bool may_read_folder(const std::string& dir) { return ::faccessat(AT_FDCWD, dir.c_str(), R_OK, AT_EACCESS) == 0; }

void carry_facts(int fd, const FileFacts& facts) {
  // The owner and group first (a change of owner clears the set-ID bits),
  // the group alone when the owner cannot be given; then the mode, with the
  // set-ID bits only on a file whose owner was kept.
  bool owner_kept = ::fchown(fd, static_cast<uid_t>(facts.owner), static_cast<gid_t>(facts.group)) == 0;
  if (!owner_kept) {
    ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(facts.group));
    struct stat st {};
    owner_kept = ::fstat(fd, &st) == 0 && static_cast<long long>(st.st_uid) == facts.owner;
  }
  ::fchmod(fd, static_cast<mode_t>(facts.mode & (owner_kept ? 07777u : 01777u)));
}

int open_entry_for_reading(const std::string& path, FileFacts& facts, int& os_error) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    os_error = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    os_error = errno;
    ::close(fd);
    return -1;
  }
  facts = facts_of(st);
  return fd;
}

bool remove_entry(const std::string& path, int& os_error) {
  if (::unlink(path.c_str()) == 0) return true;
  os_error = errno;
  return false;
}

std::size_t longest_name(const std::string& dir) {
  errno = 0;
  const long most = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return most > 0 ? static_cast<std::size_t>(most) : 255;
}

void treat_file_size_limit_as_error() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

namespace {

// Opens `path` with `flags` and takes a lock on it (exclusive, or shared),
// waiting or not; on Busy and Failed the descriptor is closed again and fd is -1.
LockState open_and_lock(const std::string& path, int flags, bool wait, int& fd, int& os_error, bool shared = false) {
  do fd = ::open(path.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    os_error = errno;
    return LockState::Failed;
  }
  int r;
  do r = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB));
  while (r != 0 && errno == EINTR);
  if (r == 0) return LockState::Taken;
  const int e = errno;
  ::close(fd);
  fd = -1;
  if (e == EWOULDBLOCK) return LockState::Busy;
  os_error = e;
  return LockState::Failed;
}

}  // namespace

LockState lock_file(const std::string& path, bool create, bool wait, int& fd, int& os_error) {
  return open_and_lock(path, (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, wait, fd,
                       os_error);
}

LockState lock_folder(const std::string& dir, bool wait, int& fd, int& os_error, bool shared) {
  return open_and_lock(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, wait, fd, os_error, shared);
}

bool lock_descriptor(int fd) {
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

// --- Termination ---

namespace {

constexpr int END_SIGNALS[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Clean-up, then the signal's own default action: the process ends by it.
void on_ending_signal(int signal_number) {
  run_cleanup();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

void route_to_ending(int signal_number) {
  struct sigaction inherited {};
  if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = &on_ending_signal;
  sigemptyset(&action.sa_mask);
  for (int s : END_SIGNALS) sigaddset(&action.sa_mask, s);
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void set_termination_cleanup(CleanupRoutine routine) { cleanup_routine = routine; }

void watch_termination_request() { route_to_ending(SIGTERM); }

void end_by_events_after_cleanup() {
  for (int s : END_SIGNALS) route_to_ending(s);
}

bool rename_now(const char* from, const char* to) { return ::rename(from, to) == 0; }

// --- Helper programs ---

namespace {

// Starts the helper with its standard input, output and error on the three
// descriptors, and with the default dispositions of the signals: this
// process may ignore SIGPIPE or catch the ending signals, and it may hold
// some of them. Returns 0 or the error of the start.
int spawn_helper(const std::vector<std::string>& argv, int input_fd, int output_fd, int error_fd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const int spawn_error = ::posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawn_error;
}

// Writes the input to the helper and reads its error output (the first
// `max_errors` bytes kept) at once, so that a helper that fills its error
// pipe before reading all its input never waits on this process; closes
// both descriptors. A helper that stops reading early shows as input not
// taken, and does not end this process by SIGPIPE.
void exchange_with_helper(int input_fd, int error_fd, std::string_view input, std::size_t max_errors, ProgramRun& run) {
  struct sigaction ignore_pipe {
  }, old_pipe{};
  ignore_pipe.sa_handler = SIG_IGN;
  sigemptyset(&ignore_pipe.sa_mask);
  sigaction(SIGPIPE, &ignore_pipe, &old_pipe);
  ::fcntl(input_fd, F_SETFL, O_NONBLOCK);
  bool input_open = true, errors_open = true;
  if (input.empty()) {
    ::close(input_fd);
    input_open = false;
  }
  while (input_open || errors_open) {
    pollfd watched[2];
    nfds_t count = 0;
    if (errors_open) watched[count++] = {error_fd, POLLIN, 0};
    if (input_open) watched[count++] = {input_fd, POLLOUT, 0};
    if (::poll(watched, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (watched[k].revents == 0) continue;
      if (watched[k].fd == error_fd) {
        char buffer[4096];
        const ssize_t n = ::read(error_fd, buffer, sizeof buffer);
        if (n > 0) {
          const std::size_t room = max_errors - std::min(max_errors, run.errors.size());
          run.errors.append(buffer, std::min(room, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
          ::close(error_fd);
          errors_open = false;
        }
      } else {
        const ssize_t n = ::write(input_fd, input.data() + run.input_taken, input.size() - run.input_taken);
        if (n > 0) run.input_taken += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || run.input_taken == input.size()) {
          ::close(input_fd);
          input_open = false;
        }
      }
    }
  }
  if (input_open) ::close(input_fd);
  if (errors_open) ::close(error_fd);
  sigaction(SIGPIPE, &old_pipe, nullptr);
}

// Waits for the helper to end and notes how it ended.
void wait_for_helper(pid_t pid, ProgramRun& run) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exited = WIFEXITED(status);
  run.exit_status = run.exited ? WEXITSTATUS(status) : 0;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace

ProgramRun run_helper(const std::vector<std::string>& argv, std::string_view input, int output_fd,
                      std::size_t max_errors) {
  ProgramRun run;
  int in_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    run.start_error = errno;
    return run;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.start_error = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return run;
  }
  pid_t pid = 0;
  const int spawn_error = spawn_helper(argv, in_pipe[0], output_fd, err_pipe[1], pid);
  ::close(in_pipe[0]);
  ::close(err_pipe[1]);
  if (spawn_error != 0) {
    run.start_error = spawn_error;
    ::close(in_pipe[1]);
    ::close(err_pipe[0]);
    return run;
  }
  run.started = true;
  exchange_with_helper(in_pipe[1], err_pipe[0], input, max_errors, run);
  wait_for_helper(pid, run);
  return run;
}

}  // namespace permut::platform
