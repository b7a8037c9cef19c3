/*
 * Makes a stop throw from the stop hook, so that stop_of can catch it and return its report.
 */
#include "support/stop_capture.h"

#include "textio/console_stop.h"

namespace permut::testing {
namespace {
[[noreturn]] void throw_stop(const StopReport& r) { throw Stopped(r); }
}  // namespace

CaptureStops::CaptureStops(bool with_traceback) : console_(console_stop_routine()) {
  set_stop_hook(&throw_stop, with_traceback);
}
// Clears the hook instead of restoring an earlier one, so captures must not nest.
CaptureStops::~CaptureStops() { set_stop_hook(nullptr); }

std::optional<StopReport> stop_of(const std::function<void()>& call) {
  CaptureStops capture;
  try {
    call();
  } catch (const Stopped& s) {
    return s.report;
  }
  return std::nullopt;
}

// Without "Image", find gives npos and the whole text is kept.
std::string report_head(std::string_view text) { return std::string(text.substr(0, text.find("Image"))); }

}  // namespace permut::testing
