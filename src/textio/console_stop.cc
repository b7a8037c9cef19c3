#include "textio/console_stop.h"

#include <string>

#include "core/fatal.h"
#include "textio/list_writer.h"

namespace permut {

// Skipped at the top of a traceback with the rest of the stop routine.
namespace stop_internal {

// The terminal error's records: a blank record, then the message, of which
// the first record takes what fits in 77 columns (broken at a blank) and a
// second record, indented under the first, the rest.
[[noreturn]] void terminal_error_records(const std::string& message) {
  constexpr std::size_t FIRST_LINE = 77;
  std::string first = message, rest;
  if (message.size() > FIRST_LINE) {
    const std::size_t cut = message.rfind(' ', FIRST_LINE - 1);
    first = message.substr(0, cut);
    rest = message.substr(cut + 1);
  }
  ListWriter& out = console_writer();
  out.end_record();
  // The record's own leading blank is the blank before "***".
  out.put_text(first);
  out.end_record();
  if (!rest.empty()) {
    out.put_text("***          " + rest);
    out.end_record();
  }
  stop_run(EXIT_TERMINAL_ERROR);
}

[[noreturn]] void console_stop(const RaisedStop& stop) {
  switch (stop.kind) {
    case RaisedStop::Kind::Math:
      math_error(static_cast<MathError>(stop.number), stop.text);
    case RaisedStop::Kind::TerminalError:
      terminal_error_records(stop.text);
    case RaisedStop::Kind::ArrayBounds:
      break;
  }
  fatal_error(Condition::ArrayBounds, 0, "");
}

}  // namespace stop_internal

StopRoutine console_stop_routine() { return &stop_internal::console_stop; }

void install_console_stops() { set_thread_stop_routine(&stop_internal::console_stop); }

}  // namespace permut
