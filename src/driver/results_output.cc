#include "driver/results_output.h"

#include "core/fatal.h"
#include "engine_core/numeric.h"
#include "platform/platform.h"
#include "driver/message.h"
#include "files/output.h"

namespace permut {

std::string results_csv(const ProgramData& d, const ObservedSteps& observed) {
  return results::results_csv(engine::step_figures(d, observed), d.NRUNS, observed.analysis);
}

std::string results_file_refusal(const std::string& path) {
  const files::Destination d = files::examine_destination(path);
  if (!d.refusal.empty()) return d.refusal;
  // A file the run reads from or writes its transcript to would be lost.
  if (d.way == files::Way::Replace && d.exists) {
    if (platform::same_file_as_descriptor(d.path, 1))
      return "it is the file standard output goes to, and the transcript would be lost";
    if (platform::same_file_as_descriptor(d.path, 0)) return "it is the file standard input comes from";
  }
  return "";
}

void report_results_failure(const std::string& path, const std::string& reason, std::string_view what) {
  say("cannot write the " + std::string(what) + " " + platform::full_path(path) + ": " + reason);
}

bool write_results_file(const std::string& path, const std::string& text, std::string_view what) {
  files::OutputFile out;
  if (!out.open(path) || !out.write(text)) {
    report_results_failure(path, out.failure(), what);
    return false;
  }
  // From the rename on, the run is complete: the interrupts wait until the
  // process has ended.
  platform::hold_console_events(true);
  if (!out.commit()) {
    platform::hold_console_events(false);
    report_results_failure(path, out.failure(), what);
    return false;
  }
  return true;
}

}  // namespace permut
