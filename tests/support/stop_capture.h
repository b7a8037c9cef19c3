// Turns the program's stops into C++ exceptions, for unit tests, benchmarks
// and fuzz targets that must go on after a stop.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/fatal.h"
#include "engine_core/stop.h"

namespace permut::testing {

struct Stopped : std::runtime_error {
  explicit Stopped(const StopReport& r) : std::runtime_error(r.text), report(r) {}
  StopReport report;
};

// For the lifetime of the object, the engine's stops on this thread reach the
// console program's stop routine (as in the program), whose stop hook throws
// Stopped. Without a traceback the report is much cheaper to make (for a
// fuzzer).
class CaptureStops {
 public:
  explicit CaptureStops(bool with_traceback = true);
  ~CaptureStops();
  CaptureStops(const CaptureStops&) = delete;
  CaptureStops& operator=(const CaptureStops&) = delete;

 private:
  ScopedStopRoutine console_;
};

// Runs `call` with stops captured: the report of its stop, or nullopt when it
// returns.
std::optional<StopReport> stop_of(const std::function<void()>& call);

// A report up to the traceback's column titles, whose lines name source lines.
std::string report_head(std::string_view text);

}  // namespace permut::testing
