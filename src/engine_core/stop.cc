// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "engine_core/stop.h"

#include <utility>

#include "engine_core/checked_array.h"

namespace permut {

// Every frame here is skipped at the top of a traceback, as the stop
// routine's own are: keep the raising in this namespace.
namespace stop_internal {

// One routine per thread: two analyses in two threads each stop their own way.
thread_local StopRoutine thread_routine = nullptr;

[[noreturn]] [[gnu::noinline]] void raise_stop(RaisedStop stop) {
  if (StopRoutine routine = thread_routine) {
    routine(stop);
  }
  throw stop;
}

}  // namespace stop_internal

using stop_internal::thread_routine;

ScopedStopRoutine::ScopedStopRoutine(StopRoutine routine) : previous_(thread_routine) { thread_routine = routine; }
ScopedStopRoutine::~ScopedStopRoutine() { thread_routine = previous_; }

void set_thread_stop_routine(StopRoutine routine) { thread_routine = routine; }

[[noreturn]] [[gnu::noinline]] void bounds_failure(int) {
  stop_internal::raise_stop(RaisedStop{RaisedStop::Kind::ArrayBounds, ARRAY_BOUNDS_CONDITION, {}});
}

[[noreturn]] [[gnu::noinline]] void math_stop(MathError kind, std::string_view text) {
  stop_internal::raise_stop(RaisedStop{RaisedStop::Kind::Math, static_cast<int>(kind), std::string(text)});
}

[[noreturn]] [[gnu::noinline]] void terminal_stop(std::string text) {
  stop_internal::raise_stop(RaisedStop{RaisedStop::Kind::TerminalError, 0, std::move(text)});
}

}  // namespace permut
