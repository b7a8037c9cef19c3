// How the engine stops: a stop is handed to the calling thread's stop routine.
//
// The engine's checks (the array index check, LOG, SQRT and EXP, the
// permutation library's count check) never end the process or write.
// Each raises a RaisedStop, which goes to the stop routine that the calling thread
// has set, at the point of the stop and before anything is unwound, so that a
// routine that reports (the console program's, with its traceback) sees the
// calls that led there. Without a routine set, the stop is thrown as a C++
// exception of type RaisedStop, which the library entry catches and returns.
#pragma once

#include <string>
#include <string_view>

#include "exit_status/exit_status.h"

namespace permut {

// Math errors of LOG, SQRT and EXP; the numbers are those of their reports.
enum class MathError : int { Domain = 6201, Sing = 6202, Overflow = 6203 };

// Condition numbers the engine itself raises, with the text of their reports
// (the stop routine's condition table has the same).
inline constexpr int ARRAY_BOUNDS_CONDITION = static_cast<int>(Condition::ArrayBounds);
inline constexpr const char* ARRAY_BOUNDS_MESSAGE = "Program Exception - array bounds exceeded";
inline constexpr int INSUFFICIENT_MEMORY_CONDITION = static_cast<int>(Condition::InsufficientMemory);
inline constexpr const char* INSUFFICIENT_MEMORY_MESSAGE = "insufficient virtual memory";

struct RaisedStop {
  enum class Kind {
    ArrayBounds,    // an index outside 1..100
    Math,           // LOG, SQRT or EXP outside its domain; `number` is the MathError
    TerminalError,  // the permutation library's terminal error; `text` holds its lines
  };
  Kind kind;
  int number;        // 161, the math error's number (6201 ...), or 0 for the terminal error
  std::string text;  // "sqrt: DOMAIN error", or the terminal error's message in one line
};

// Receives every stop of the calling thread; must not return (it ends the
// process or throws). Without one the stop is thrown.
using StopRoutine = void (*)(const RaisedStop&);

// Sets the calling thread's stop routine for the lifetime of the object and
// sets the previous one back afterwards. nullptr: stops are thrown as RaisedStop.
// Example: const ScopedStopRoutine console(&console_stop);
class ScopedStopRoutine {
 public:
  explicit ScopedStopRoutine(StopRoutine routine);
  ~ScopedStopRoutine();
  ScopedStopRoutine(const ScopedStopRoutine&) = delete;
  ScopedStopRoutine& operator=(const ScopedStopRoutine&) = delete;

 private:
  StopRoutine previous_;
};

// Sets the calling thread's stop routine for the rest of the thread's life
// (the console program, which ends in its routine).
void set_thread_stop_routine(StopRoutine routine);

// The stops. Kept out of line, so that the frame that made the failing call is
// the first one a traceback shows.
[[noreturn]] void math_stop(MathError kind, std::string_view text);
[[noreturn]] void terminal_stop(std::string text);
// (bounds_failure, the index check's stop, is declared in checked_array.h.)

}  // namespace permut
