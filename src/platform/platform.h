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
#include <string_view>
#include <vector>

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

// While held, console events (and on POSIX a termination request) wait;
// released, a waiting one is delivered. Holds nest: the events come when the
// outermost hold is released. For a moment that must not be cut in two, such
// as renaming a finished file.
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

// What a name in the file system is, seen without following a final
// symbolic link.
enum class EntryKind { Missing, Regular, Directory, Symlink, CharacterDevice, Fifo, Socket, Other };

// The kind of `path` itself (a symbolic link is Symlink, whatever it points
// at), or with `follow` of what a chain of links ends at (Missing for a
// dangling link); Missing when nothing has that name, Other with `os_error`
// set when the system cannot tell (a folder on the way that may not be
// searched).
EntryKind entry_kind(const std::string& path, int& os_error, bool follow = false);

// The name a chain of symbolic links starting at `path` ends at, the final
// target being a file, anything else or nothing at all (a dangling link gives
// the name it would create). Relative link texts count from the link's own
// folder. "" with `os_error` set for a loop or a chain the system refuses.
// Example: with b -> sub/c and sub/c -> ../d, final_link_target("b") is "sub/../d".
std::string final_link_target(const std::string& path, int& os_error);

// Whether `path` names the same file (device and inode, or the Windows file
// index) as the open descriptor `fd`; false when either cannot be examined.
bool same_file_as_descriptor(const std::string& path, int fd);

// Whether the folder `dir` exists as a folder and this process may create
// and remove names in it.
bool folder_accepts_new_files(const std::string& dir);

// Opens the existing `path` (a device, FIFO or socket: nothing is created or
// cut) for writing; -1 with `os_error` set.
int open_existing_for_writing(const std::string& path, int& os_error);

// Makes the data written to `fd` reach the medium (fsync) before a rename
// publishes the file; false with `os_error` set when the system says it did not.
bool flush_file(int fd, int& os_error);

// Makes a rename in the folder `dir` reach the medium; best effort, since
// some file systems do not flush folders.
void flush_folder(const std::string& dir);

// Gives a new file created by create_new_file the permissions a file created
// in the usual way gets (0666 less the creation mask); nothing on Windows.
void use_default_permissions(int fd);

// Creates `path` like create_new_file, holding the exclusive lock of
// lock_descriptor from the moment the name exists (on Linux the file is made
// without a name, locked, then linked in), so that no other process ever
// finds it unlocked while its creator lives. Where the system cannot make a
// file without a name, it is created and locked at once after.
int create_locked_file(const std::string& path, bool& exists, int& os_error);

// What replacing a file keeps of it, and what decides whether it may be
// replaced.
struct FileFacts {
  bool regular = false;  // a regular file (not a folder, device, FIFO, socket or link)
  unsigned mode = 0;     // its permission bits (0444 or 0666 on Windows)
  long long owner = -1;  // user and group IDs (-1 on Windows)
  long long group = -1;
  unsigned long long links = 1;  // the number of names (hard links) it has
  bool ours = true;              // owned by this process's effective user
};

// The facts of `path`, a chain of links followed; false with `os_error` set
// when it cannot be examined.
bool file_facts(const std::string& path, FileFacts& facts, int& os_error);

// Whether this process may open the existing file `path` for writing, as the
// shell's `>` would; false with `os_error` set (EACCES for a file that may not
// be written) otherwise.
bool may_write_file(const std::string& path, int& os_error);

// Whether this process may list the folder `dir` (its read permission).
bool may_read_folder(const std::string& dir);

// Gives the open new file `fd` the permission bits of `facts`, and its owner
// and group where this process may set them (a process may always keep its
// own; as root, any); nothing on Windows.
void carry_facts(int fd, const FileFacts& facts);

// Opens `path` for reading without following a final symbolic link and
// without waiting (a FIFO or a device never blocks the open), and examines
// what was opened. -1 with `os_error` set (for a link, the system's "too many
// levels of symbolic links").
int open_entry_for_reading(const std::string& path, FileFacts& facts, int& os_error);

// Removes the file `path`; false with `os_error` set when the system refuses.
bool remove_entry(const std::string& path, int& os_error);

// The longest name (one path component, in bytes) the folder `dir` takes.
std::size_t longest_name(const std::string& dir);

// For a tool that writes files: a write that meets the file-size limit
// (`ulimit -f`) fails with "File too large" instead of the signal (SIGXFSZ)
// ending the process; nothing on Windows. prepare_process does this for
// permut.
void treat_file_size_limit_as_error();

// --- Folder locks -------------------------------------------------------------------

enum class LockState { Taken, Busy, Failed };
// Opens the file `path` (created when missing and `create` is true) and takes
// its exclusive lock: at once, or Busy when `wait` is false, else once the
// holder lets go. The lock ends with the process or with close_file(fd). On
// Taken `fd` is the open file; on Busy and Failed no file stays open, and on
// Failed `os_error` says why (the system's "no such file" error for a
// missing file that was not to be created).
LockState lock_file(const std::string& path, bool create, bool wait, int& fd, int& os_error);

// Takes the exclusive lock of the folder `dir` for this process (with
// `shared`, a shared one: readers hold it together, and a writer's exclusive
// lock waits for them as they wait for it), with no file left behind: at
// once, or Busy when `wait` is false, else once the holder lets go. On POSIX
// the lock is on the folder itself; on Windows on a hidden file
// ".permut.lock" in it that is removed when the last holder lets go. The
// lock ends with the process or with close_file(fd).
LockState lock_folder(const std::string& dir, bool wait, int& fd, int& os_error, bool shared = false);

// Takes the exclusive lock of the open file `fd` at once; false when another
// process holds it or the system refuses.
bool lock_descriptor(int fd);

// --- Termination -------------------------------------------------------------------

// Runs first when a console event or a termination request (SIGTERM on
// POSIX) arrives, before whatever handles the event. It may only call
// remove_file, rename_now and write_all. One routine; nullptr for none.
using CleanupRoutine = void (*)();
void set_termination_cleanup(CleanupRoutine routine);

// A termination request (SIGTERM) runs the clean-up routine, then ends the
// process as the request would have without it, so the parent still sees it
// ended by that signal. A request ignored at start-up stays ignored; nothing
// on Windows, where no such request reaches a console program.
void watch_termination_request();

// For a tool without console-event handling of its own: the console events
// and the termination request run the clean-up routine, then end the process
// by that same event as the system's default would (by the signal on POSIX,
// with STATUS_CONTROL_C_EXIT on Windows). Events ignored at start-up stay
// ignored.
void end_by_events_after_cleanup();

// rename(2) for a clean-up routine: `from` to `to`, replacing `to`; safe
// inside a signal handler. Returns whether it succeeded.
bool rename_now(const char* from, const char* to);

// --- Helper programs ---------------------------------------------------------------

// What a helper program did.
struct ProgramRun {
  bool started = false;
  int start_error = 0;          // os_error when it did not start
  bool exited = false;          // ended by exit (else by a signal)
  int exit_status = 0;          // when exited
  int signal = 0;               // when ended by a signal
  std::size_t input_taken = 0;  // bytes of `input` it read
  std::string errors;           // what it wrote to its standard error
};

// Runs `argv[0]` (looked up in PATH when it holds no slash) with the
// arguments `argv`, `input` on its standard input through a pipe, its
// standard output into the open descriptor `output_fd`, and its standard
// error collected (at most `max_errors` bytes kept). Waits for it to end. A
// helper that stops reading early shows as input_taken < input.size(), never
// as a signal to this process. Not available on Windows (started = false).
ProgramRun run_helper(const std::vector<std::string>& argv, std::string_view input, int output_fd,
                      std::size_t max_errors);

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
