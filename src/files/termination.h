// What the file layer undoes when a tool is ended by a console event (SIGINT,
// SIGQUIT, SIGHUP; on Windows control-C, control-BREAK, the window closing)
// or a termination request (SIGTERM): its temporaries are removed before the
// process ends, so that no interrupted write leaves a file behind.
#pragma once

#include <string>

namespace permut::files {

// For a tool without console-event handling of its own (permut-plot,
// permut-prepare): the four events remove the layer's temporaries, then end
// the process by that same event, as they would have without the layer, so
// that the parent still sees which one ended it; and a write that meets the
// file-size limit (`ulimit -f`) fails with "File too large", reported as any
// failed write, instead of SIGXFSZ ending the tool. Call it once at start-up.
// permut keeps its own handling of the console events, which runs the same
// clean-up first, and treats the file-size limit the same way.
void end_by_events_after_cleanup();

// Registers `path` for removal when an event ends the process, and makes a
// termination request do that removal too; returns a ticket for forget(), or
// -1 when every place is taken (then the caller removes the file itself).
// Requires the console events to be held (the registration must not be cut
// in two).
int remove_on_termination(const std::string& path);

// The file of `ticket` is no longer removed (it was renamed into place or
// removed). -1 is allowed and does nothing.
void forget(int ticket);

// Holds the console events back for its lifetime; one that arrives meanwhile
// is delivered when the outermost hold ends.
class HeldEvents {
 public:
  HeldEvents();
  ~HeldEvents();
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;
};

}  // namespace permut::files
