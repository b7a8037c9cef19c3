#include "files/termination.h"

#include <csignal>
#include <cstring>

#include "platform/platform.h"

namespace permut::files {
namespace {

// Room for a few temporaries at once: a set of output files, or the results
// file and the report. Fixed storage, so that the clean-up in a signal handler
// touches no allocator.
constexpr int PLACES = 16;
constexpr std::size_t PATH_ROOM = 4096;
struct Place {
  char path[PATH_ROOM];
  volatile std::sig_atomic_t used;
};
Place places[PLACES];

void remove_registered() {
  for (Place& p : places)
    if (p.used) platform::remove_file(p.path);
}

void install_cleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  platform::set_termination_cleanup(&remove_registered);
}

}  // namespace

void end_by_events_after_cleanup() {
  install_cleanup();
  platform::end_by_events_after_cleanup();
  platform::treat_file_size_limit_as_error();
}

int remove_on_termination(const std::string& path) {
  if (path.size() >= PATH_ROOM) return -1;
  install_cleanup();
  platform::watch_termination_request();
  for (int k = 0; k < PLACES; ++k) {
    if (places[k].used) continue;
    std::memcpy(places[k].path, path.c_str(), path.size() + 1);
    places[k].used = 1;
    return k;
  }
  return -1;
}

void forget(int ticket) {
  if (ticket >= 0 && ticket < PLACES) places[ticket].used = 0;
}

HeldEvents::HeldEvents() { platform::hold_console_events(true); }
HeldEvents::~HeldEvents() { platform::hold_console_events(false); }

}  // namespace permut::files
