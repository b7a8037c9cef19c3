// The one way the program stops abnormally.
//
// Every run-time condition a user can meet goes through fatal_error (or
// math_error for LOG/SQRT/EXP): one report written with one write to standard
// error, then the process ends with the condition's exit status. Parsers and
// engines never call exit themselves.
#pragma once

#include <string>
#include <string_view>

#include "exit_status/exit_status.h"  // the condition numbers and the other statuses
#include "engine_core/stop.h"

namespace permut {

// Units used in reports.
inline constexpr int CONSOLE_IN_UNIT = -4;
inline constexpr int CONSOLE_OUT_UNIT = -1;
inline constexpr int DATA_FILE_UNIT = 10;
inline constexpr std::string_view CONSOLE_IN_FILE = "CONIN$";
inline constexpr std::string_view CONSOLE_OUT_FILE = "CONOUT$";

// Writes the report of a severe condition and ends the process with what the
// platform keeps of its condition value (0xC0000000 + number): the low 8 bits
// on Linux, the whole value on Windows. `os_error` is the system's error code
// for the failing call (errno, or the Windows error code), or 0 when the
// system gave none; when non-zero the system's own description comes first,
// on a line of its own.
// Example: fatal_error(Condition::EndOfFile, 10, "/tmp/x/OR.txt") writes
//   "permut: severe (24): end-of-file during read, unit 10, file /tmp/x/OR.txt"
// and a traceback, then exits with status 24 (0xC0000018 on Windows).
// The traceback lists at most 20 active calls, innermost first, under a header
// with the columns Image, PC, Routine, Line and Source; the frames of the stop
// routine and of the checked array accessor are left out, so its first line is
// the code that failed.
[[noreturn]] void fatal_error(Condition condition, int unit, std::string_view file, int os_error = 0);

// Math-error report for LOG, SQRT and EXP, exit status 3.
// `text` is the function's own text, e.g. "sqrt: DOMAIN error".
[[noreturn]] void math_error(MathError kind, std::string_view text);

// Ends the process with `status` and no report of its own (after a report the
// caller has already written to standard output, such as the permutation
// library's terminal error).
[[noreturn]] void stop_run(int status);

// Makes an allocation that fails end the run with the report of condition 41,
// "insufficient virtual memory", and its exit status: through the new
// handler, so that nothing has to be thrown or allocated once memory is gone.
// Installed first thing at start-up, before anything is allocated; it keeps a
// small reserve that is given back for the traceback.
void install_memory_handler();

// The same report for an allocation failure met elsewhere: a system call that
// found no memory, or a std::bad_alloc that reached main. Without a traceback
// when even that cannot be built. Memory that runs out while another report
// is built leaves that report, without its traceback.
[[noreturn]] void out_of_memory();

// Makes a stack that runs out end the run with the report of condition 170,
// "Program Exception - stack overflow", written from a stack of its own
// (without a traceback, which would need the stack that is gone). When it is
// a report's traceback that runs out of stack, that report is written without
// it. Installed at start-up.
void install_stack_overflow_handler();

// Registers the console-interrupt handler: control-C, control-BREAK and
// window-CLOSE (SIGINT, SIGQUIT, SIGHUP) each report condition 200 and exit
// with platform::interrupt_exit_status (128 + the signal number on Linux,
// STATUS_CONTROL_C_EXIT on Windows).
void install_interrupt_handlers();

// A file that an interrupt removes before it reports (a temporary that must
// not outlive the run), or none for nullptr. The text must stay valid while set.
void remove_on_interrupt(const char* path);

// --- Seam for tests and fuzzing -------------------------------------------
// A stop hook, when set, receives every stop instead of the process ending:
// the report text as it would be written to standard error and the exit
// status. The hook must not return (it throws or jumps away).
struct StopReport {
  int condition;     // condition number, math-error number, or 0 for stop_run
  int exit_status;   // what the process would exit with
  std::string text;  // the whole report as written to standard error
};
using StopHook = void (*)(const StopReport&);
// With `with_traceback` false the report text leaves out the traceback, for a
// hook that never looks at it (a fuzzer, where building one per stop would
// dominate the run time).
void set_stop_hook(StopHook hook, bool with_traceback = true);

}  // namespace permut
