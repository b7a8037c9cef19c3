// Every exit status that permut and its companion tools end with, in one
// place. The tools' mains and the stop routine take their numbers from here;
// docs/exit-status.md says when each one comes.
#pragma once

namespace permut {

// --- permut ----------------------------------------------------------------
inline constexpr int EXIT_NORMAL_END = 0;
// The permutation library's terminal-error report (a count below 1), written
// on standard output.
inline constexpr int EXIT_TERMINAL_ERROR = 1;
// An option or its value, or a --results, --report or --steps file, refused
// before the first prompt: nothing read, nothing created.
inline constexpr int EXIT_USAGE = 2;
// LOG, SQRT or EXP outside its domain (the math-error report).
inline constexpr int EXIT_MATH_ERROR = 3;
// The run ended normally, but its --results or --report file was not written.
inline constexpr int EXIT_RESULTS_NOT_WRITTEN = 4;
// The data files' folder holds a replacement of them left unfinished (a
// permut-prepare stopped while it renamed them), or a writer that did not
// finish within the wait: nothing read, nothing created.
inline constexpr int EXIT_DATA_FILES_UNFINISHED = 5;

// A severe condition ends with what the platform keeps of its condition
// value, 0xC0000000 + the number: the low 8 bits on POSIX systems (so the
// number itself: 24, 161, ...), the whole value on Windows (0xC0000018).
enum class Condition : int {
  PermissionDenied = 9,
  OpenFailure = 30,
  EndOfFile = 24,
  WriteError = 38,
  ReadError = 39,
  InsufficientMemory = 41,
  NoSuchDevice = 42,
  FileNameError = 43,
  SyntaxError = 59,
  ConversionError = 64,
  ArrayBounds = 161,
  StackOverflow = 170,
  // Reported for control-C, control-BREAK and window-CLOSE; the process then
  // ends with the interrupt's status below, not with this number.
  Interrupt = 200,
};

// An interrupt (SIGINT, SIGQUIT, SIGHUP; SIGTERM while a results or report
// file is being made) ends the process by its signal, so that the parent sees
// 128 + the signal number (130, 131, 129, 143) on POSIX systems; on Windows a
// console event ends it with STATUS_CONTROL_C_EXIT, 0xC000013A
// (platform::interrupt_exit_status).

namespace prepare {
// --- permut-prepare --------------------------------------------------------
enum ExitStatus : int {
  EXIT_DONE = 0,         // the files were written; --check found no error
  EXIT_NOT_WRITTEN = 1,  // a file or the folder could not be written; --check found errors
  EXIT_BAD_INPUT = 2,    // usage error, bad table, or files in the way
};
}  // namespace prepare

namespace plot {
// --- permut-plot -----------------------------------------------------------
enum ExitStatus : int {
  EXIT_DRAWN = 0,      // the picture was written (perhaps with notes)
  EXIT_NOT_DRAWN = 1,  // nothing to draw, gnuplot failed, or the picture could not be written
  EXIT_BAD_INPUT = 2,  // usage error, or the file is not a transcript of permut
};
}  // namespace plot

}  // namespace permut
