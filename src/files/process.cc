/*
 * Runs a helper with its output going to an open OutputFile and turns the way it ended into one
 * outcome, leaving commit or abandon to the caller.
 */
#include "files/process.h"

#include "platform/platform.h"

namespace permut::files {
namespace {

constexpr std::size_t MOST_ERRORS = 64 * 1024;

}  // namespace

HelperOutcome run_helper_into(const std::vector<std::string>& argv, std::string_view input, OutputFile& out) {
  HelperOutcome o;
  const platform::ProgramRun run = platform::run_helper(argv, input, out.descriptor(), MOST_ERRORS);
  if (!run.started) {
    o.failure = "cannot run " + argv.front() + ": " + platform::system_error_text(run.start_error);
    return o;
  }
  o.started = true;
  o.errors = run.errors;
  // The first check that fails names the reason: a helper that exits with 1 and writes nothing
  // reports "exit status 1", not "wrote nothing". The status is read only after a normal exit.
  if (!run.exited)
    o.failure = "ended by signal " + std::to_string(run.signal);
  else if (run.exit_status != 0)
    o.failure = "exit status " + std::to_string(run.exit_status);
  else if (run.input_taken < input.size())
    o.failure = "stopped reading its input";
  else if (out.destination().way == Way::Replace && !out.has_content())
    o.failure = "wrote nothing";
  o.succeeded = o.failure.empty();
  return o;
}

}  // namespace permut::files
