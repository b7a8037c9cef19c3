// Running a helper program (gnuplot for permut-plot) with its input through a
// pipe and its output into an output file of the layer, in one place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/output.h"

namespace permut::files {

struct HelperOutcome {
  bool started = false;    // false: the program could not be run; `failure` says why
  bool succeeded = false;  // it exited with 0, read all its input and wrote something
  std::string failure;     // when not succeeded: "cannot run NAME: reason", or
                           // "exit status N" / "ended by signal N" / "wrote nothing"
  std::string errors;      // what it wrote to its standard error (at most 64 KiB)
};

// Runs `argv` (argv[0] looked up in PATH when it holds no slash) with `input`
// on its standard input and its standard output into `out`, which must be
// open; waits for it to end. Its name or arguments never pass through a
// shell. On success `out` is still to be committed by the caller, so the
// caller decides whether the output counts; a helper that failed leaves
// `out` as it was (the caller abandons it).
// Example: run_helper_into({"gnuplot", "-d"}, script, picture) -> succeeded.
HelperOutcome run_helper_into(const std::vector<std::string>& argv, std::string_view input, OutputFile& out);

}  // namespace permut::files
