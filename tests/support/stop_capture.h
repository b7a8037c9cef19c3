// Turns the program's stops into C++ exceptions inside unit tests.
#pragma once

#include <stdexcept>
#include <string>

#include "core/fatal.h"

namespace permut::testing {

struct Stopped : std::runtime_error {
  explicit Stopped(const StopReport& r) : std::runtime_error(r.text), report(r) {}
  StopReport report;
};

// Installs a stop hook that throws Stopped for the lifetime of the object.
class CaptureStops {
 public:
  CaptureStops();
  ~CaptureStops();
};

}  // namespace permut::testing
