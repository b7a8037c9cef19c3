// Drawing a picture with gnuplot: the script goes to gnuplot through a pipe
// and the picture it writes becomes the output file only when it succeeded.
#pragma once

#include <string>

namespace permut::plot {

// Runs `gnuplot` (a program name looked up in PATH, or a path) on `script` and
// stores its picture at `output_path` through the file layer (files/output.h):
// a file, or a link's target, is replaced only when gnuplot succeeded, so a
// failure leaves nothing behind; a device or FIFO (/dev/stdout) is written
// into; a folder is refused. Returns an empty string on success, else a
// message that includes what gnuplot wrote to its standard error.
std::string run_gnuplot(const std::string& gnuplot, const std::string& script, const std::string& output_path);

}  // namespace permut::plot
