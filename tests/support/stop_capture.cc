#include "support/stop_capture.h"

namespace permut::testing {
namespace {
[[noreturn]] void throw_stop(const StopReport& r) { throw Stopped(r); }
}  // namespace

CaptureStops::CaptureStops() { set_stop_hook(&throw_stop); }
CaptureStops::~CaptureStops() { set_stop_hook(nullptr); }

}  // namespace permut::testing
