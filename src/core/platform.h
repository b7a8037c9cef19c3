// What the program needs from the operating system, behind one small
// interface: platform_posix.cc implements it for Linux and other POSIX
// systems, platform_windows.cc for Windows; CMake builds one of them.
//
// Descriptors are the C run-time's small integers on every system (0, 1 and 2
// are standard input, output and error). An `os_error` is the system's own
// error code for the failed call (errno, or the Windows error code), 0 when
// the system gave none; system_error_text describes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace permut::platform {

// --- Start-up and end ----------------------------------------------------------

// Called first thing at start-up, before anything is opened: descriptors 0,
// 1 and 2, when closed, are opened on the null device, so that no data file
// takes their place; a closed output pipe or a file-size limit shows as a
// failed write, not as a death by signal.
void prepare_process();

// Ends the process with `status` at once: no destructors, no flushing; the
// system closes the open files. Safe inside a console event handler.
[[noreturn]] void exit_now(int status);

// --- Console events ----------------------------------------------------------

// control-C, control-BREAK and the closing of the console window (on POSIX:
// SIGINT, SIGQUIT and SIGHUP).
enum class ConsoleEvent { ControlC, ControlBreak, WindowClose };
inline constexpr int CONSOLE_EVENT_COUNT = 3;

// Runs when an event arrives, in a signal handler or on a thread of its own
// while the program may be anywhere: it may only call write_all, remove_file
// and exit_now, and must not return.
using ConsoleEventHandler = void (*)(ConsoleEvent event);

// Routes the console events to `handler` for the rest of the run, except an
// event the parent process asked to ignore (on POSIX, a signal ignored at
// start-up, as under nohup or in a shell's background job, stays ignored).
void watch_console_events(ConsoleEventHandler handler);

// The exit status after an interrupt by `event` (128 + the signal number on
// POSIX), never 0.
int interrupt_exit_status(ConsoleEvent event);

// The exit status after a condition whose 32-bit condition value is `value`
// (0xC0000018 for end of file): its low 8 bits on POSIX (24), where an exit
// status holds no more, the whole value on Windows.
int condition_exit_status(std::uint32_t value);

// While held, console events wait; released, a waiting one is delivered.
// For a moment that must not be cut in two, such as renaming a finished file.
void hold_console_events(bool hold);

// --- Stack overflow -----------------------------------------------------------

// Runs on a stack of its own when the main thread's stack has run out: it may
// only call write_all and exit_now, and must not return.
using StackOverflowHandler = void (*)();

// Routes a stack overflow of the main thread to `handler`; any other fault
// keeps its default action. Call it on the main thread, near the top of its
// stack (at start-up).
void watch_stack_overflow(StackOverflowHandler handler);

// --- Clock ----------------------------------------------------------------------

struct TimeOfDay {
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
};
// The local time of day now.
TimeOfDay local_time_of_day();

// --- Files ----------------------------------------------------------------------

enum class OpenError {
  None,
  AccessDenied,  // permission denied, write-protected medium
  NoSuchDevice,  // the name refers to a device that is not there
  BadName,       // not a valid file name
  Other,         // anything else; os_error says what
};

struct OpenedFile {
  int fd = -1;  // >= 0 when opened
  OpenError error = OpenError::None;
  int os_error = 0;
};

// Opens the data file `path` for reading. A file that does not exist is
// created empty and opened; the creation is exclusive, so a dangling symbolic
// link is refused rather than followed to create a file elsewhere. With
// `create_missing` false a missing file is left missing: Other with the
// system's "no such file" error (ENOENT).
OpenedFile open_data_file(const std::string& path, bool create_missing = true);

void close_file(int fd);

// Creates `path` as a new, empty file open for writing (bytes as they are,
// no line-end translation); fails when anything of that name exists, with
// `exists` set. Returns the descriptor, or -1 with `os_error` set.
int create_new_file(const std::string& path, bool& exists, int& os_error);

// Closes a file written with write_all; false with `os_error` set when the
// system reports that the data did not all reach the file.
bool finish_file(int fd, int& os_error);

// Renames `from` to `to`, replacing a file `to` in one step.
bool replace_file(const std::string& from, const std::string& to, int& os_error);

// Removes the file `path`; safe inside a console event handler.
void remove_file(const char* path);

// The full path of `name` as reports show it: `name` itself when absolute,
// else in the working directory ("/home/ann/data/OR.txt"); `name` itself
// when the system cannot tell the working directory.
std::string full_path(const std::string& name);

// --- Reading and writing ----------------------------------------------------------

// Reads up to `size` (> 0) bytes. Returns the count read, 0 at end of input,
// or -1 with `os_error` set. An interrupted call is repeated; on a
// non-blocking descriptor with nothing to read yet it waits, like a blocking
// read.
long read_some(int fd, void* buffer, std::size_t size, int& os_error);

// Writes all `size` bytes, repeating after an interruption or a partial
// write, and waiting on a non-blocking descriptor that is full. Returns the
// count written: `size`, or fewer when the system refused the rest, with
// `os_error` set (0 when it took nothing and gave no error). Safe inside a
// console event handler.
std::size_t write_all(int fd, const void* data, std::size_t size, int& os_error);

// After a write_all that wrote only `written` bytes of a record: on a
// regular file, cuts those bytes off again, so that the file ends with the
// last whole record. Elsewhere nothing can be taken back: a pipe takes a
// record (at most a few hundred bytes) whole or not at all, and on a terminal
// or socket the part written stays.
void drop_partial_write(int fd, std::size_t written);

// The system's own description of `os_error`, e.g. "No space left on device".
std::string system_error_text(int os_error);

// --- Stack ------------------------------------------------------------------------

// The return addresses of the active calls, innermost first, at most `max`.
std::size_t capture_calls(const void** out, std::size_t max);

// What is known of the call that returns to `return_address`; empty fields
// and a line of 0 where nothing is known.
struct CallSite {
  std::string image;    // file name of the executable or library, no folder
  std::string routine;  // e.g. "permut::META(...)"
  std::string source;   // source file name, no folder
  std::size_t line = 0;
};
CallSite describe_call(const void* return_address);

}  // namespace permut::platform
