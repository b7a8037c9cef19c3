// The stop routine: condition table, report text, traceback, process end and
// the console-interrupt handlers.
#include "core/fatal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/platform.h"
#include "printable/printable.h"

namespace permut {

// Everything here is skipped by name at the top of a traceback, so that its
// first line is the code that failed; keep the stop helpers in this namespace.
namespace stop_internal {

enum class Severity { Severe, Error };

struct ConditionRow {
  Condition condition;
  Severity severity;
  const char* message;  // %d: unit, %s: file (or event name for 200)
  std::uint32_t value;  // the condition value; the exit status derives from it
};

// Condition values are 0xC0000000 + number for severe conditions and
// 0x80000000 + number for errors; platform::condition_exit_status says what
// of them the process's exit status keeps.
constexpr std::uint32_t SEVERE_BASE = 0xC0000000u;
constexpr std::uint32_t ERROR_BASE = 0x80000000u;
constexpr std::uint32_t value_of(std::uint32_t base, Condition c) { return base + static_cast<std::uint32_t>(c); }

// 200 is the one error condition; only the interrupt handler reports it, and
// it exits with platform::interrupt_exit_status so that an interrupted run
// never looks like success.
constexpr std::array<ConditionRow, 13> CONDITIONS{{
    {Condition::EndOfFile, Severity::Severe, "end-of-file during read, unit %d, file %s",
     value_of(SEVERE_BASE, Condition::EndOfFile)},
    {Condition::SyntaxError, Severity::Severe, "syntax error in free-form list input, unit %d, file %s",
     value_of(SEVERE_BASE, Condition::SyntaxError)},
    {Condition::ConversionError, Severity::Severe, "input conversion error, unit %d, file %s",
     value_of(SEVERE_BASE, Condition::ConversionError)},
    {Condition::ReadError, Severity::Severe, "error during read, unit %d, file %s",
     value_of(SEVERE_BASE, Condition::ReadError)},
    {Condition::InsufficientMemory, Severity::Severe, INSUFFICIENT_MEMORY_MESSAGE,
     value_of(SEVERE_BASE, Condition::InsufficientMemory)},
    {Condition::WriteError, Severity::Severe, "error during write, unit %d, file %s",
     value_of(SEVERE_BASE, Condition::WriteError)},
    {Condition::PermissionDenied, Severity::Severe, "permission to access file denied, unit %d, file %s",
     value_of(SEVERE_BASE, Condition::PermissionDenied)},
    {Condition::NoSuchDevice, Severity::Severe, "no such device, unit %d, file %s",
     value_of(SEVERE_BASE, Condition::NoSuchDevice)},
    {Condition::FileNameError, Severity::Severe, "file name specification error, unit %d, file %s",
     value_of(SEVERE_BASE, Condition::FileNameError)},
    {Condition::OpenFailure, Severity::Severe, "open failure, unit %d, file %s",
     value_of(SEVERE_BASE, Condition::OpenFailure)},
    {Condition::ArrayBounds, Severity::Severe, ARRAY_BOUNDS_MESSAGE, value_of(SEVERE_BASE, Condition::ArrayBounds)},
    {Condition::StackOverflow, Severity::Severe, "Program Exception - stack overflow",
     value_of(SEVERE_BASE, Condition::StackOverflow)},
    {Condition::Interrupt, Severity::Error, "program aborting due to %s event",
     value_of(ERROR_BASE, Condition::Interrupt)},
}};
static_assert(value_of(SEVERE_BASE, Condition::EndOfFile) == 0xC0000018u);
static_assert(value_of(SEVERE_BASE, Condition::ArrayBounds) == 0xC00000A1u);
static_assert(static_cast<int>(Condition::ArrayBounds) == ARRAY_BOUNDS_CONDITION);
static_assert(static_cast<int>(Condition::InsufficientMemory) == INSUFFICIENT_MEMORY_CONDITION);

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
      out += printable(file);  // a folder name cannot write control codes to the terminal
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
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

bool is_stop_machinery(const std::string& routine) {
  static constexpr std::string_view prefixes[] = {
      "boost::stacktrace::", "permut::platform::",      "permut::stop_internal::", "permut::fatal_error(",
      "permut::math_error(", "permut::bounds_failure(", "permut::stop_run(",       "permut::out_of_memory(",
      "permut::math_stop(",  "permut::terminal_stop(",
      "operator new(",   // the allocation that failed
      "permut::Array<",  // the checked accessor, when it is not inlined
  };
  for (std::string_view p : prefixes)
    if (routine.starts_with(p)) return true;
  return false;
}

// The active calls, innermost first, below the frames of this file and of the
// checked accessor; at most MAX_TRACEBACK_LINES lines under the header.
[[gnu::noinline]] std::string traceback() {
  constexpr std::size_t MAX_CALLS = 64;
  const void* calls[MAX_CALLS];
  const std::size_t ncalls = platform::capture_calls(calls, MAX_CALLS);
  std::string text = traceback_header();
  int lines = 0;
  bool skipping = true;
  for (std::size_t k = 0; k < ncalls; ++k) {
    const void* pc = calls[k];  // a return address
    if (!pc) continue;
    const platform::CallSite call = platform::describe_call(pc);
    if (skipping && is_stop_machinery(call.routine)) continue;
    skipping = false;
    if (lines == MAX_TRACEBACK_LINES) break;

    char address[32];
    std::snprintf(address, sizeof address, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pc)));
    std::string line;
    put_column(line, call.image.empty() ? "Unknown" : call.image, IMAGE_WIDTH);
    put_column(line, address, PC_WIDTH);
    put_column(line, call.routine.empty() ? "Unknown" : call.routine, ROUTINE_WIDTH);
    put_column(line, call.line ? std::to_string(call.line) : "Unknown", LINE_WIDTH);
    line += call.source.empty() ? "Unknown" : call.source;
    line += '\n';
    text += line;
    ++lines;
  }
  return text;
}

// One write of the whole report to standard error; a failing error stream
// changes nothing.
void write_report(const char* data, std::size_t size) {
  int ignored = 0;
  platform::write_all(2, data, size, ignored);
}

// The report being built, up to its traceback, with its condition and exit
// status: a last resort writes it when memory or stack runs out while the
// traceback is added.
char pending_report[1024];
std::size_t pending_size = 0;
int pending_condition = 0;
int pending_status = 0;

void set_pending(int condition, int status, const char* text, std::size_t size) {
  pending_size = std::min(size, sizeof pending_report);
  std::memcpy(pending_report, text, pending_size);
  pending_condition = condition;
  pending_status = status;
}

[[noreturn]] void finish(int condition, int status, const std::string& text);

[[noreturn]] void finish_pending() {
  if (stop_hook) finish(pending_condition, pending_status, std::string(pending_report, pending_size));
  write_report(pending_report, pending_size);
  platform::exit_now(pending_status);
}

[[noreturn]] void finish(int condition, int status, const std::string& text) {
  pending_size = 0;  // a hook may carry on with the process
  if (stop_hook) {
    stop_hook(StopReport{condition, status, text});
    std::abort();  // a hook must not return
  }
  write_report(text.data(), text.size());
  // No static destructors and no stdio flush: every record has already been
  // written, and the system closes the open files.
  platform::exit_now(status);
}

// --- Console interrupts ------------------------------------------------------
// The reports are built at install time; the handler only writes and exits.
struct InterruptReport {
  const char* event;
  char text[96];
  std::size_t size;
};
// In the order of platform::ConsoleEvent.
InterruptReport interrupt_reports[platform::CONSOLE_EVENT_COUNT] = {
    {"control-C", {}, 0},
    {"control-BREAK", {}, 0},
    {"window-CLOSE", {}, 0},
};

// The file an interrupt removes before it reports, or nullptr.
const char* volatile interrupt_removes = nullptr;

void on_console_event(platform::ConsoleEvent event) {
  if (const char* path = interrupt_removes) platform::remove_file(path);
  const InterruptReport& r = interrupt_reports[static_cast<int>(event)];
  write_report(r.text, r.size);
  platform::exit_now(platform::interrupt_exit_status(event));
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
  if (os_error != 0) text += std::string(TAG) + ": " + platform::system_error_text(os_error) + "\n";
  const bool severe = !row || row->severity == Severity::Severe;
  text += std::string(TAG) + (severe ? ": severe (" : ": error (") + std::to_string(number) + "): ";
  text += row ? fill_template(row->message, unit, file) : "unknown condition";
  text += '\n';
  const int status = platform::condition_exit_status(row ? row->value : value_of(SEVERE_BASE, condition));
  if (severe && traceback_wanted()) {
    set_pending(number, status, text.data(), text.size());
    text += traceback();
  }
  finish(number, status, text);
}

[[noreturn]] void math_error(MathError kind, std::string_view text) {
  const int number = static_cast<int>(kind);
  std::string report = "\nrun-time error M" + std::to_string(number) + ": MATH\n- ";
  report += text;
  report += '\n';
  if (traceback_wanted()) {
    set_pending(number, EXIT_MATH_ERROR, report.data(), report.size());
    report += traceback();
  }
  finish(number, EXIT_MATH_ERROR, report);
}

[[noreturn]] void stop_run(int status) { finish(0, status, ""); }

void remove_on_interrupt(const char* path) { interrupt_removes = path; }

// --- Memory and stack ----------------------------------------------------------
namespace stop_internal {

// Given back when memory runs out, so that the full report with its
// traceback usually still fits.
constexpr std::size_t MEMORY_RESERVE = 256 * 1024;
void* memory_reserve = nullptr;

void on_allocation_failure() {
  // Memory that runs out while a report is built ends with that report, only
  // without its traceback.
  if (pending_size > 0) finish_pending();
  out_of_memory();
}

// The report line of condition 170, built when the watch begins.
char stack_report[80];
std::size_t stack_report_size = 0;

// On a stack of its own: the report being built, when the traceback was what
// ran out of stack, else condition 170.
void on_stack_overflow() {
  if (pending_size > 0) finish_pending();
  write_report(stack_report, stack_report_size);
  platform::exit_now(platform::condition_exit_status(find_row(Condition::StackOverflow)->value));
}

// "permut: severe (N): message\n" of a condition without placeholders, built
// without allocating.
std::size_t plain_report_line(Condition c, char* out, std::size_t size) {
  const int n = std::snprintf(out, size, "%s: severe (%d): %s\n", TAG, static_cast<int>(c), find_row(c)->message);
  return n > 0 ? std::min(static_cast<std::size_t>(n), size - 1) : 0;
}

}  // namespace stop_internal

void install_memory_handler() {
  std::set_new_handler(&on_allocation_failure);
  if (!memory_reserve) memory_reserve = std::malloc(MEMORY_RESERVE);
}

[[noreturn]] void out_of_memory() {
  // Should building the full report fail too, this line is written alone.
  const Condition c = Condition::InsufficientMemory;
  char line[80];
  set_pending(static_cast<int>(c), platform::condition_exit_status(find_row(c)->value), line,
              plain_report_line(c, line, sizeof line));
  std::free(memory_reserve);
  memory_reserve = nullptr;
  fatal_error(c, 0, "");
}

void install_stack_overflow_handler() {
  stack_report_size = plain_report_line(Condition::StackOverflow, stack_report, sizeof stack_report);
  platform::watch_stack_overflow(&on_stack_overflow);
}

void install_interrupt_handlers() {
  const ConditionRow* row = find_row(Condition::Interrupt);
  for (InterruptReport& r : interrupt_reports) {
    const std::string line = std::string(TAG) + ": error (" + std::to_string(static_cast<int>(Condition::Interrupt)) +
                             "): " + fill_template(row->message, 0, r.event) + "\n";
    r.size = std::min(line.size(), sizeof r.text);
    std::memcpy(r.text, line.data(), r.size);
  }
  platform::watch_console_events(&on_console_event);
}

}  // namespace permut
