// Placeholder: the full report with traceback and the interrupt handlers
// replace this.
#include "textio/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace permut {
namespace {
StopHook stop_hook = nullptr;

// Every stop in this file ends here. A hook, when set, gets the report in place of the write to
// descriptor 2; without one, `_exit` ends the process with no atexit handlers run and no stdio
// buffers flushed.
[[noreturn]] void finish(int condition, int status, const std::string& text) {
  if (stop_hook) {
    stop_hook(StopReport{condition, status, text});
    // Reached only when the hook returns, which a [[noreturn]] function must not do.
    std::abort();
  }
  (void)!::write(2, text.data(), text.size());
  ::_exit(status);
}
}  // namespace

void set_stop_hook(StopHook hook) { stop_hook = hook; }

[[noreturn]] void fatal_error(Condition condition, int unit, std::string_view file, int) {
  std::string text = "permut: severe (" + std::to_string(static_cast<int>(condition)) + "): unit " +
                     std::to_string(unit) + ", file " + std::string(file) + "\n";
  // The status keeps the low eight bits: 24 stays 24, 300 would become 44.
  finish(static_cast<int>(condition), static_cast<int>(condition) & 0xFF, text);
}

[[noreturn]] void bounds_failure(int) { fatal_error(Condition::ArrayBounds, 0, ""); }

[[noreturn]] void math_error(MathError kind, std::string_view text) {
  finish(static_cast<int>(kind), EXIT_MATH_ERROR,
         "\nrun-time error M" + std::to_string(static_cast<int>(kind)) + ": MATH\n- " + std::string(text) + "\n");
}

// Condition 0 and empty text: no message, only the status.
[[noreturn]] void stop_run(int status) { finish(0, status, ""); }

void install_interrupt_handlers() {}

}  // namespace permut
