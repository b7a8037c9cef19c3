// The operating system on Windows: console control handlers for the console
// events, CreateFile for the data files, FormatMessage descriptions, and
// tracebacks from CaptureStackBackTrace with the routine names that the
// executable's own symbol table carries.
#include "platform/platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace permut::platform {
namespace {

// What the system itself gives a console program ended by control-C,
// control-BREAK or the closing of its window.
constexpr UINT STATUS_CONTROL_C_EXIT_CODE = 0xC000013Au;

ConsoleEventHandler event_handler = nullptr;
CleanupRoutine volatile cleanup_routine = nullptr;

void run_cleanup() {
  if (const CleanupRoutine routine = cleanup_routine) routine();
}
// Set as soon as a console event arrives, before its handler runs, so that a
// console read cut short by the event can tell that the process is ending.
std::atomic<bool> event_arrived{false};
// Held while events must wait; the handler thread takes it before it reports.
SRWLOCK event_lock = SRWLOCK_INIT;
int event_holds = 0;

// Runs on a thread the system creates for the event.
BOOL WINAPI on_console_control(DWORD type) {
  ConsoleEvent event;
  switch (type) {
    case CTRL_C_EVENT:
      event = ConsoleEvent::ControlC;
      break;
    case CTRL_BREAK_EVENT:
      event = ConsoleEvent::ControlBreak;
      break;
    case CTRL_CLOSE_EVENT:
      event = ConsoleEvent::WindowClose;
      break;
    default:
      return FALSE;  // log-off and shut-down: the system's default handling
  }
  event_arrived.store(true);
  // A second event waits here until the first has ended the process.
  AcquireSRWLockExclusive(&event_lock);
  run_cleanup();
  if (event_handler) event_handler(event);
  exit_now(interrupt_exit_status(event));
}

// For a tool without handling of its own: the clean-up, then the system's
// default handling, which ends the process with STATUS_CONTROL_C_EXIT.
BOOL WINAPI cleanup_then_default(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  AcquireSRWLockExclusive(&event_lock);
  run_cleanup();
  return FALSE;
}

StackOverflowHandler overflow_handler = nullptr;
DWORD main_thread = 0;
// Stack kept for the handler below the point where the overflow is raised.
constexpr ULONG OVERFLOW_GUARANTEE = 64 * 1024;

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW && GetCurrentThreadId() == main_thread &&
      overflow_handler)
    overflow_handler();
  return EXCEPTION_CONTINUE_SEARCH;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool is_console(HANDLE h) {
  DWORD mode;
  return GetConsoleMode(h, &mode) != 0;
}

// A console read cut short by control-C returns at once, while the event's
// handler starts on another thread. Gives the handler time to end the process;
// returns whether no event came, so the read's own result stands.
bool no_event_came() {
  for (int waited = 0; waited < 1000; waited += 10) {
    if (event_arrived.load()) Sleep(INFINITE);
    Sleep(10);
  }
  return !event_arrived.load();
}

std::string base_name(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string module_file_name(HMODULE module) {
  std::string name(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetModuleFileNameA(module, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return "";
    if (n < name.size()) {
      name.resize(n);
      return name;
    }
    name.resize(name.size() * 2);
  }
}

// --- Routine names from the executable's COFF symbol table --------------------

struct Routine {
  std::uint32_t rva;  // address relative to the image base
  std::string name;   // as the linker has it (mangled)
};

template <typename T>
T load(const std::vector<char>& bytes, std::size_t at) {
  T value{};
  if (at + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

std::vector<char> read_whole_file(const std::string& path) {
  std::vector<char> bytes;
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return bytes;
  LARGE_INTEGER size;
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0 && size.QuadPart < (std::int64_t{1} << 31)) {
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < bytes.size()) {
      DWORD got = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 24));
      if (!ReadFile(h, bytes.data() + done, want, &got, nullptr) || got == 0) break;
      done += got;
    }
    bytes.resize(done);
  }
  CloseHandle(h);
  return bytes;
}

// The function symbols of the image file `path`, sorted by address; empty when
// the file carries no symbol table (a stripped executable).
std::vector<Routine> routines_of(const std::string& path) {
  std::vector<Routine> routines;
  const std::vector<char> file = read_whole_file(path);
  if (load<std::uint16_t>(file, 0) != 0x5A4D) return routines;  // "MZ"
  const std::uint32_t pe = load<std::uint32_t>(file, 0x3C);
  if (load<std::uint32_t>(file, pe) != 0x00004550) return routines;  // "PE\0\0"
  const std::size_t header = pe + 4;
  const std::uint16_t nsections = load<std::uint16_t>(file, header + 2);
  const std::uint32_t symbols = load<std::uint32_t>(file, header + 8);
  const std::uint32_t nsymbols = load<std::uint32_t>(file, header + 12);
  const std::uint16_t optional_size = load<std::uint16_t>(file, header + 16);
  if (symbols == 0 || nsymbols == 0) return routines;
  const std::size_t section_table = header + 20 + optional_size;
  std::vector<std::uint32_t> section_rva(nsections);
  for (std::size_t s = 0; s < nsections; ++s) section_rva[s] = load<std::uint32_t>(file, section_table + 40 * s + 12);

  constexpr std::size_t SYMBOL_SIZE = 18;
  const std::size_t strings = symbols + SYMBOL_SIZE * std::size_t{nsymbols};
  for (std::size_t k = 0; k < nsymbols; ++k) {
    const std::size_t at = symbols + SYMBOL_SIZE * k;
    if (at + SYMBOL_SIZE > file.size()) break;
    const std::int16_t section = load<std::int16_t>(file, at + 12);
    const std::uint16_t type = load<std::uint16_t>(file, at + 14);
    const std::uint8_t storage = load<std::uint8_t>(file, at + 16);
    const std::uint8_t aux = load<std::uint8_t>(file, at + 17);
    // Functions (derived type 2) that are external (2) or static (3).
    if ((type >> 4) == 2 && (storage == 2 || storage == 3) && section > 0 && section <= nsections) {
      std::string name;
      if (load<std::uint32_t>(file, at) == 0) {
        const std::size_t offset = strings + load<std::uint32_t>(file, at + 4);
        if (offset < file.size())
          name = std::string(file.data() + offset, strnlen(file.data() + offset, file.size() - offset));
      } else {
        name = std::string(file.data() + at, strnlen(file.data() + at, 8));
      }
      routines.push_back(
          {section_rva[static_cast<std::size_t>(section - 1)] + load<std::uint32_t>(file, at + 8), std::move(name)});
    }
    k += aux;
  }
  std::sort(routines.begin(), routines.end(), [](const Routine& a, const Routine& b) { return a.rva < b.rva; });
  return routines;
}

std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

// The routines of the executable, read once, at the first traceback.
const std::vector<Routine>& own_routines() {
  static const std::vector<Routine> routines = routines_of(module_file_name(nullptr));
  return routines;
}

}  // namespace

void prepare_process() {
  // No dialog boxes: a missing medium or a crash is reported, never waited on.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // A standard handle the parent did not give is opened on the null device,
  // so that no data file takes its descriptor.
  constexpr DWORD STANDARD[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd <= 2; ++fd) {
    const HANDLE h = GetStdHandle(STANDARD[fd]);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    const int null = _open("NUL", _O_RDWR | _O_BINARY);
    if (null >= 0 && null != fd) {
      _dup2(null, fd);
      _close(null);
    }
  }
  // Binary mode, so that a CR LF record leaves as CR LF, never CR CR LF.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}

void exit_now(int status) {
  // Like _exit: every thread stops at once, nothing runs at exit; the system
  // closes the open files.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}

void watch_console_events(ConsoleEventHandler handler) {
  event_handler = handler;
  // A control-C that the parent asked to ignore (the flag a child inherits
  // from SetConsoleCtrlHandler(NULL, TRUE) or CREATE_NEW_PROCESS_GROUP) stays
  // ignored: the system then passes it to no handler.
  SetConsoleCtrlHandler(&on_console_control, TRUE);
}

int interrupt_exit_status(ConsoleEvent) { return static_cast<int>(STATUS_CONTROL_C_EXIT_CODE); }

int condition_exit_status(std::uint32_t value) { return static_cast<int>(value); }

void hold_console_events(bool hold) {
  if (hold) {
    if (event_holds++ == 0) AcquireSRWLockExclusive(&event_lock);
  } else if (event_holds > 0 && --event_holds == 0) {
    ReleaseSRWLockExclusive(&event_lock);
  }
}

void watch_stack_overflow(StackOverflowHandler handler) {
  // The handler runs on what the guarantee keeps of the main thread's stack.
  ULONG guarantee = OVERFLOW_GUARANTEE;
  if (!SetThreadStackGuarantee(&guarantee)) return;
  overflow_handler = handler;
  main_thread = GetCurrentThreadId();
  AddVectoredExceptionHandler(1, &on_exception);
}

TimeOfDay local_time_of_day() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return TimeOfDay{now.wHour, now.wMinute, now.wSecond};
}

OpenedFile open_data_file(const std::string& path, bool create_missing) {
  constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, SHARE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (e == ERROR_FILE_NOT_FOUND && create_missing) {
    // Missing: create it empty. CREATE_NEW on the name itself (a reparse point
    // is not followed), so that a dangling link never creates a file elsewhere.
    h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  }
  if (h != INVALID_HANDLE_VALUE) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd >= 0) return {fd, OpenError::None, 0};
    CloseHandle(h);
    return {-1, OpenError::Other, ERROR_TOO_MANY_OPEN_FILES};
  }
  const int os_error = static_cast<int>(e);
  switch (e) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return {-1, OpenError::AccessDenied, os_error};
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_UNIT:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return {-1, OpenError::NoSuchDevice, os_error};
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return {-1, OpenError::BadName, os_error};
    default:
      return {-1, OpenError::Other, os_error};
  }
}

void close_file(int fd) { _close(fd); }

int create_new_file(const std::string& path, bool& exists, int& os_error) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    exists = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    os_error = static_cast<int>(e);
    return -1;
  }
  exists = false;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    DeleteFileA(path.c_str());
    os_error = ERROR_TOO_MANY_OPEN_FILES;
  }
  return fd;
}

bool finish_file(int fd, int& os_error) {
  if (_close(fd) == 0) return true;
  os_error = static_cast<int>(GetLastError());
  return false;
}

bool replace_file(const std::string& from, const std::string& to, int& os_error) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  os_error = static_cast<int>(GetLastError());
  return false;
}

void remove_file(const char* path) { DeleteFileA(path); }

std::string full_path(const std::string& name) {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = GetFullPathNameA(name.c_str(), static_cast<DWORD>(path.size()), path.data(), nullptr);
    if (n == 0) return name;
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);  // n counts the terminating zero when the buffer was short
  }
}

long read_some(int fd, void* buffer, std::size_t size, int& os_error) {
  const HANDLE h = handle_of(fd);
  // A console takes reads of a few kilobytes only; a longer line arrives in
  // several reads.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, is_console(h) ? 4096 : 1u << 30));
  for (;;) {
    DWORD got = 0;
    if (ReadFile(h, buffer, want, &got, nullptr)) {
      // An empty console read is the end-of-file key, or control-C.
      if (got == 0 && is_console(h)) no_event_came();
      return static_cast<long>(got);
    }
    const DWORD e = GetLastError();
    // The writing end of a pipe has closed: the end of the input.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
    if (e == ERROR_OPERATION_ABORTED && is_console(h) && no_event_came()) continue;
    os_error = static_cast<int>(e);
    return -1;
  }
}

std::size_t write_all(int fd, const void* data, std::size_t size, int& os_error) {
  const HANDLE h = handle_of(fd);
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (!WriteFile(h, p + done, want, &n, nullptr)) {
      os_error = static_cast<int>(GetLastError());
      return done;
    }
    if (n == 0) {
      // Nothing taken and no error given: retrying would loop forever.
      os_error = 0;
      return done;
    }
    done += n;
  }
  return done;
}

void drop_partial_write(int fd, std::size_t written) {
  const HANDLE h = handle_of(fd);
  if (written == 0 || GetFileType(h) != FILE_TYPE_DISK) return;
  LARGE_INTEGER end{}, start{};
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_CURRENT)) return;
  if (end.QuadPart < static_cast<LONGLONG>(written)) return;
  start.QuadPart = end.QuadPart - static_cast<LONGLONG>(written);
  if (SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) SetEndOfFile(h);
}

std::string system_error_text(int os_error) {
  char text[512];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(os_error), 0, text, sizeof text, nullptr);
  std::string description(text, n);
  // One line: the system's texts end with CR LF and may break lines inside.
  for (char& c : description)
    if (c == '\r' || c == '\n') c = ' ';
  while (!description.empty() && description.back() == ' ') description.pop_back();
  if (description.empty()) return "Unknown error " + std::to_string(os_error);
  return description;
}

std::size_t capture_calls(const void** out, std::size_t max) {
  // The system takes fewer than 63 frames at a time.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(max, 62));
  return CaptureStackBackTrace(0, want, const_cast<void**>(out), nullptr);
}

CallSite describe_call(const void* return_address) {
  // A return address may already belong to the next routine after a call
  // that never returns; the call itself is one byte before it.
  const char* call = static_cast<const char*>(return_address) - 1;
  CallSite site;
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, call,
                          &module))
    return site;
  site.image = base_name(module_file_name(module));
  // Only the executable's own routines are named; the system's are not.
  const char* base = reinterpret_cast<const char*>(GetModuleHandleA(nullptr));
  if (reinterpret_cast<const char*>(module) != base) return site;
  const std::uintptr_t offset = static_cast<std::uintptr_t>(call - base);
  const std::vector<Routine>& routines = own_routines();
  const auto after = std::upper_bound(routines.begin(), routines.end(), offset,
                                      [](std::uintptr_t at, const Routine& r) { return at < r.rva; });
  if (after != routines.begin()) site.routine = demangled(std::prev(after)->name);
  return site;
}

// --- Kinds, links, flushing ---

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_missing_error(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

}  // namespace

EntryKind entry_kind(const std::string& path, int& os_error, bool follow) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (!follow && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return EntryKind::Symlink;
  const DWORD open_flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = CreateFileA(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, open_flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (is_missing_error(e)) return EntryKind::Missing;
    os_error = static_cast<int>(e);
    return EntryKind::Other;
  }
  const DWORD type = GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(h);
  if (folder) return EntryKind::Directory;
  if (type == FILE_TYPE_CHAR) return EntryKind::CharacterDevice;
  if (type == FILE_TYPE_PIPE) return EntryKind::Fifo;
  return type == FILE_TYPE_DISK ? EntryKind::Regular : EntryKind::Other;
}

std::string final_link_target(const std::string& path, int& os_error) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  const HANDLE h = CreateFileA(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    os_error = static_cast<int>(GetLastError());
    return "";
  }
  char target[MAX_PATH * 4];
  const DWORD n = GetFinalPathNameByHandleA(h, target, sizeof target, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= sizeof target) os_error = static_cast<int>(n == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
  CloseHandle(h);
  return n == 0 || n >= sizeof target ? std::string() : std::string(target, n);
}

bool same_file_as_descriptor(const std::string& path, int fd) {
  const HANDLE h = CreateFileA(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  const bool known = GetFileInformationByHandle(h, &a) && GetFileInformationByHandle(handle_of(fd), &b);
  CloseHandle(h);
  return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

bool folder_accepts_new_files(const std::string& dir) {
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int open_existing_for_writing(const std::string& path, int& os_error) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    os_error = static_cast<int>(GetLastError());
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    os_error = ERROR_TOO_MANY_OPEN_FILES;
  }
  return fd;
}

bool flush_file(int fd, int& os_error) {
  const HANDLE h = handle_of(fd);
  if (GetFileType(h) != FILE_TYPE_DISK || FlushFileBuffers(h)) return true;
  os_error = static_cast<int>(GetLastError());
  return false;
}

// MoveFileEx with MOVEFILE_WRITE_THROUGH has already flushed the rename.
void flush_folder(const std::string&) {}

void use_default_permissions(int) {}

int create_locked_file(const std::string& path, bool& exists, int& os_error) {
  const int fd = create_new_file(path, exists, os_error);
  if (fd >= 0) lock_descriptor(fd);
  return fd;
}

namespace {

FileFacts facts_of_handle(HANDLE h) {
  FileFacts f;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return f;
  f.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
              GetFileType(h) == FILE_TYPE_DISK;
  f.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  f.links = info.nNumberOfLinks;
  return f;
}

}  // namespace

bool file_facts(const std::string& path, FileFacts& facts, int& os_error) {
  const HANDLE h = CreateFileA(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    os_error = static_cast<int>(GetLastError());
    return false;
  }
  facts = facts_of_handle(h);
  CloseHandle(h);
  return true;
}

bool may_write_file(const std::string& path, int& os_error) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    os_error = static_cast<int>(GetLastError());
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return true;
  os_error = ERROR_ACCESS_DENIED;
  return false;
}

bool may_read_folder(const std::string&) { return true; }

void carry_facts(int, const FileFacts&) {}

int open_entry_for_reading(const std::string& path, FileFacts& facts, int& os_error) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    os_error = static_cast<int>(GetLastError());
    return -1;
  }
  facts = facts_of_handle(h);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    os_error = ERROR_TOO_MANY_OPEN_FILES;
  }
  return fd;
}

bool remove_entry(const std::string& path, int& os_error) {
  if (DeleteFileA(path.c_str())) return true;
  os_error = static_cast<int>(GetLastError());
  return false;
}

std::size_t longest_name(const std::string&) { return 255; }

void treat_file_size_limit_as_error() {}

LockState lock_file(const std::string& path, bool create, bool wait, int& fd, int& os_error) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                               create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    os_error = static_cast<int>(GetLastError());
    return LockState::Failed;
  }
  OVERLAPPED at{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (!LockFileEx(h, flags, 0, 1, 0, &at)) {
    const DWORD e = GetLastError();
    CloseHandle(h);
    fd = -1;
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return LockState::Busy;
    os_error = static_cast<int>(e);
    return LockState::Failed;
  }
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    os_error = ERROR_TOO_MANY_OPEN_FILES;
    return LockState::Failed;
  }
  return LockState::Taken;
}

LockState lock_folder(const std::string& dir, bool wait, int& fd, int& os_error, bool shared) {
  const std::string path = dir + "\\.permut.lock";
  // Access is denied for a moment while the last holder's file is going
  // away, and for good in a folder that may not be written: a few seconds of it end the wait.
  for (int denied = 0;;) {
    // A writer opens it alone (no sharing); readers open it together (each
    // shares reading with the others), and it is gone when the last one closes it.
    const HANDLE h = CreateFileA(path.c_str(), shared ? GENERIC_READ | DELETE : GENERIC_READ | GENERIC_WRITE | DELETE,
                                 shared ? FILE_SHARE_READ | FILE_SHARE_DELETE : 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
      if (fd >= 0) return LockState::Taken;
      CloseHandle(h);
      os_error = ERROR_TOO_MANY_OPEN_FILES;
      return LockState::Failed;
    }
    const DWORD e = GetLastError();
    // A reader in a folder it may not write (the lock file cannot be made)
    // reads without the lock: no writer can lock such a folder either.
    if (shared && e == ERROR_ACCESS_DENIED) {
      os_error = static_cast<int>(e);
      return LockState::Failed;
    }
    if (e == ERROR_ACCESS_DENIED) ++denied;
    if ((e != ERROR_SHARING_VIOLATION && e != ERROR_ACCESS_DENIED) || denied > 100) {
      os_error = static_cast<int>(e);
      return LockState::Failed;
    }
    if (!wait) return LockState::Busy;
    Sleep(50);
  }
}

bool lock_descriptor(int fd) {
  OVERLAPPED at{};
  return LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// --- Termination ---

void set_termination_cleanup(CleanupRoutine routine) { cleanup_routine = routine; }

// A console program receives no termination request but the console events.
void watch_termination_request() {}

void end_by_events_after_cleanup() { SetConsoleCtrlHandler(&cleanup_then_default, TRUE); }

bool rename_now(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// --- Helper programs ---

// permut-plot, the one tool that runs a helper, is not built for Windows.
ProgramRun run_helper(const std::vector<std::string>&, std::string_view, int, std::size_t) {
  ProgramRun run;
  run.start_error = ERROR_NOT_SUPPORTED;
  return run;
}

}  // namespace permut::platform
