#include "plot/picture.h"

#include "files/output.h"
#include "files/process.h"

namespace permut::plot {

// The message is raw text; the caller shows it line by line, made printable.
std::string run_gnuplot(const std::string& gnuplot, const std::string& script, const std::string& output_path) {
  // The picture goes where the file layer says (a temporary beside the file,
  // or straight into a device), handed to gnuplot as its standard output: no
  // file name ever enters the script or a command line.
  files::OutputFile picture;
  if (!picture.open(output_path)) return "cannot write the picture " + output_path + ": " + picture.failure();
  // -d: no private or system-wide start-up files, so the picture does not
  // depend on the user's settings.
  const files::HelperOutcome run = files::run_helper_into({gnuplot, "-d"}, script, picture);
  if (!run.started) return run.failure + " (install the package gnuplot-nox)";
  if (!run.succeeded) {
    std::string failure = "gnuplot could not draw the picture (" + run.failure + ")";
    if (!run.errors.empty()) failure += ":\n" + run.errors;
    return failure;
  }
  // Once the picture is in place the tool's work is done: a signal from then
  // on ends it with the status of success, as in permut and permut-prepare.
  if (!picture.commit(true)) return "cannot write the picture " + output_path + ": " + picture.failure();
  return "";
}

}  // namespace permut::plot
