// The stop routine: condition table, report text, traceback, process end and
// the console-interrupt handlers.
#include "core/fatal.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/stacktrace.hpp>

namespace permut {

// Everything here is skipped by name at the top of a traceback, so that its
// first line is the code that failed; keep the stop helpers in this namespace.
namespace stop_internal {

enum class Severity { Severe, Error };

struct ConditionRow {
  Condition condition;
  Severity severity;
  const char* message;  // %d: unit, %s: file (or event name for 200)
  int exit_status;
};

// Condition values are 0xC0000000 + number for severe conditions and
// 0x80000000 + number for errors; the exit status keeps their low 8 bits.
constexpr int low_byte(std::uint32_t base, Condition c) {
  return static_cast<int>((base + static_cast<std::uint32_t>(c)) & 0xFFu);
}
constexpr std::uint32_t SEVERE_BASE = 0xC0000000u;

// 200 is the one error condition; only the interrupt handler reports it, and
// it exits with 128 + the signal number (130 after control-C) so that an
// interrupted run never looks like success.
constexpr std::array<ConditionRow, 11> CONDITIONS{{
    {Condition::EndOfFile, Severity::Severe, "end-of-file during read, unit %d, file %s",
     low_byte(SEVERE_BASE, Condition::EndOfFile)},
    {Condition::SyntaxError, Severity::Severe, "syntax error in free-form list input, unit %d, file %s",
     low_byte(SEVERE_BASE, Condition::SyntaxError)},
    {Condition::ConversionError, Severity::Severe, "input conversion error, unit %d, file %s",
     low_byte(SEVERE_BASE, Condition::ConversionError)},
    {Condition::ReadError, Severity::Severe, "error during read, unit %d, file %s",
     low_byte(SEVERE_BASE, Condition::ReadError)},
    {Condition::WriteError, Severity::Severe, "error during write, unit %d, file %s",
     low_byte(SEVERE_BASE, Condition::WriteError)},
    {Condition::PermissionDenied, Severity::Severe, "permission to access file denied, unit %d, file %s",
     low_byte(SEVERE_BASE, Condition::PermissionDenied)},
    {Condition::NoSuchDevice, Severity::Severe, "no such device, unit %d, file %s",
     low_byte(SEVERE_BASE, Condition::NoSuchDevice)},
    {Condition::FileNameError, Severity::Severe, "file name specification error, unit %d, file %s",
     low_byte(SEVERE_BASE, Condition::FileNameError)},
    {Condition::OpenFailure, Severity::Severe, "open failure, unit %d, file %s",
     low_byte(SEVERE_BASE, Condition::OpenFailure)},
    {Condition::ArrayBounds, Severity::Severe, "Program Exception - array bounds exceeded",
     low_byte(SEVERE_BASE, Condition::ArrayBounds)},
    {Condition::Interrupt, Severity::Error, "program aborting due to %s event", 128 + SIGINT},
}};
static_assert(low_byte(SEVERE_BASE, Condition::EndOfFile) == 24);  // 0xC0000018
static_assert(low_byte(SEVERE_BASE, Condition::ArrayBounds) == 161);  // 0xC00000A1

constexpr const char* TAG = "permut";
constexpr int MAX_TRACEBACK_LINES = 20;

StopHook stop_hook = nullptr;
bool hook_traceback = true;

// A report without a hook always has its traceback.
bool traceback_wanted() { return !stop_hook || hook_traceback; }

const ConditionRow* find_row(Condition c) {
  for (const ConditionRow& row : CONDITIONS)
    if (row.condition == c) return &row;
  return nullptr;
}

// Fills %d with `unit` and %s with `file`.
std::string fill_template(const char* message, int unit, std::string_view file) {
  std::string out;
  for (const char* p = message; *p; ++p) {
    if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(unit);
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      out += file;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string system_description(int os_error) {
  if (const char* d = strerrordesc_np(os_error)) return d;
  return "Unknown error " + std::to_string(os_error);
}

std::string base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Pads `text` with blanks to `width`; a longer text is kept whole and
// followed by one blank, so the next column still starts after a gap.
void put_column(std::string& line, const std::string& text, std::size_t width) {
  line += text;
  line.append(text.size() < width ? width - text.size() : 1, ' ');
}

constexpr std::size_t IMAGE_WIDTH = 16, PC_WIDTH = 18, ROUTINE_WIDTH = 44, LINE_WIDTH = 9;

std::string traceback_header() {
  std::string line;
  put_column(line, "Image", IMAGE_WIDTH);
  put_column(line, "PC", PC_WIDTH);
  put_column(line, "Routine", ROUTINE_WIDTH);
  put_column(line, "Line", LINE_WIDTH);
  line += "Source\n";
  return line;
}

// The image (executable or shared library) that holds `address`.
std::string image_name(const void* address) {
  Dl_info info{}, own{};
  if (!dladdr(address, &info)) return "Unknown";
  // For the executable itself the loader reports argv[0]; the real file name
  // is more reliable.
  if (dladdr(reinterpret_cast<const void*>(&find_row), &own) && info.dli_fbase == own.dli_fbase) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) return base_name(std::string_view(path, static_cast<std::size_t>(n)));
  }
  if (info.dli_fname && *info.dli_fname) return base_name(info.dli_fname);
  return "Unknown";
}

bool is_stop_machinery(const std::string& routine) {
  static constexpr std::string_view prefixes[] = {
      "boost::stacktrace::",     "permut::stop_internal::", "permut::fatal_error(",
      "permut::math_error(",     "permut::bounds_failure(", "permut::stop_run(",
      "permut::Array<",  // the checked accessor, when it is not inlined
  };
  for (std::string_view p : prefixes)
    if (routine.starts_with(p)) return true;
  return false;
}

// The active calls, innermost first, below the frames of this file and of the
// checked accessor; at most MAX_TRACEBACK_LINES lines under the header.
[[gnu::noinline]] std::string traceback() {
  const boost::stacktrace::stacktrace stack(0, 64);
  std::string text = traceback_header();
  int lines = 0;
  bool skipping = true;
  for (const boost::stacktrace::frame& f : stack) {
    const void* pc = f.address();
    if (!pc) continue;
    // Frames hold return addresses; the call itself is one byte before, which
    // matters after a call to a function that never returns, where the return
    // address may already belong to the next routine.
    const boost::stacktrace::frame call(static_cast<const char*>(pc) - 1);
    const std::string routine = call.name();
    if (skipping && is_stop_machinery(routine)) continue;
    skipping = false;
    if (lines == MAX_TRACEBACK_LINES) break;

    char address[32];
    std::snprintf(address, sizeof address, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pc)));
    const std::size_t source_line = call.source_line();
    const std::string source = call.source_file();

    std::string line;
    put_column(line, image_name(call.address()), IMAGE_WIDTH);
    put_column(line, address, PC_WIDTH);
    put_column(line, routine.empty() ? "Unknown" : routine, ROUTINE_WIDTH);
    put_column(line, source_line ? std::to_string(source_line) : "Unknown", LINE_WIDTH);
    line += source.empty() ? "Unknown" : base_name(source);
    line += '\n';
    text += line;
    ++lines;
  }
  return text;
}

// One write of the whole text, repeated only for an interruption or a partial
// write; a failing error stream is ignored.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void finish(int condition, int status, const std::string& text) {
  if (stop_hook) {
    stop_hook(StopReport{condition, status, text});
    std::abort();  // a hook must not return
  }
  write_all(2, text.data(), text.size());
  // No static destructors and no stdio flush: every record has already been
  // written, and the kernel closes the open files.
  ::_exit(status);
}

// --- Console interrupts ------------------------------------------------------
// The reports are built at install time; the handler only writes and exits.
struct InterruptReport {
  int signal_number;
  const char* event;
  char text[96];
  std::size_t size;
};
InterruptReport interrupt_reports[] = {
    {SIGINT, "control-C", {}, 0},
    {SIGQUIT, "control-BREAK", {}, 0},
    {SIGHUP, "window-CLOSE", {}, 0},
};

void on_interrupt(int signal_number) {
  for (const InterruptReport& r : interrupt_reports) {
    if (r.signal_number != signal_number) continue;
    write_all(2, r.text, r.size);
    ::_exit(128 + signal_number);
  }
  ::_exit(128 + signal_number);
}

}  // namespace stop_internal

using namespace stop_internal;

void set_stop_hook(StopHook hook, bool with_traceback) {
  stop_hook = hook;
  hook_traceback = with_traceback;
}

[[noreturn]] void fatal_error(Condition condition, int unit, std::string_view file, int os_error) {
  const ConditionRow* row = find_row(condition);
  const int number = static_cast<int>(condition);
  std::string text;
  if (os_error != 0) text += std::string(TAG) + ": " + system_description(os_error) + "\n";
  const bool severe = !row || row->severity == Severity::Severe;
  text += std::string(TAG) + (severe ? ": severe (" : ": error (") + std::to_string(number) + "): ";
  text += row ? fill_template(row->message, unit, file) : "unknown condition";
  text += '\n';
  if (severe && traceback_wanted()) text += traceback();
  finish(number, row ? row->exit_status : low_byte(SEVERE_BASE, condition), text);
}

[[noreturn]] [[gnu::noinline]] void bounds_failure(int) { fatal_error(Condition::ArrayBounds, 0, ""); }

[[noreturn]] void math_error(MathError kind, std::string_view text) {
  const int number = static_cast<int>(kind);
  std::string report = "\nrun-time error M" + std::to_string(number) + ": MATH\n- ";
  report += text;
  report += '\n';
  if (traceback_wanted()) report += traceback();
  finish(number, EXIT_MATH_ERROR, report);
}

[[noreturn]] void stop_run(int status) { finish(0, status, ""); }

void install_interrupt_handlers() {
  const ConditionRow* row = find_row(Condition::Interrupt);
  for (InterruptReport& r : interrupt_reports) {
    const std::string line = std::string(TAG) + ": error (" + std::to_string(static_cast<int>(Condition::Interrupt)) +
                             "): " + fill_template(row->message, 0, r.event) + "\n";
    r.size = std::min(line.size(), sizeof r.text);
    std::memcpy(r.text, line.data(), r.size);
  }
  struct sigaction action {};
  action.sa_handler = &on_interrupt;
  sigemptyset(&action.sa_mask);
  // One report only: the other two interrupts wait while one is handled.
  for (const InterruptReport& r : interrupt_reports) sigaddset(&action.sa_mask, r.signal_number);
  action.sa_flags = 0;
  for (const InterruptReport& r : interrupt_reports) sigaction(r.signal_number, &action, nullptr);

  // A closed output pipe must show as a failed write (condition 38), not as a
  // silent death by signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace permut
