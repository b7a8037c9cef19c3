// permut's command line: the options, their checks, and the program's entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exit_status/exit_status.h"  // EXIT_USAGE, EXIT_RESULTS_NOT_WRITTEN
#include "random/permute.h"

namespace permut {

struct Options {
  std::optional<ClockTime> clock;    // --clock: the time of day that seeds the runs
  std::optional<std::int32_t> seed;  // --seed: the seed of the runs, SEED_MIN..SEED_MAX
  bool keep_steps = false;           // --keep-steps: the runs shuffle the study order only
  bool recommended = false;          // --recommended: the recommended analysis (implies keep_steps)
  std::string results;               // --results: the CSV file to write, or empty
  std::string report;                // --report: the plain-text report to write, or empty
  std::string steps;                 // --steps: the steps.csv naming the report's years, or empty
};

struct CommandLine {
  enum class Action { Run, Help, Version, Error };
  Action action = Action::Run;
  Options options;
  std::string error;  // for Error: one line, without the program name
};

// Parses argv[1..argc-1]. Reads no file and creates none.
CommandLine parse_command_line(int argc, const char* const* argv);

// The --help text (help2man reads it) and the --version line.
std::string help_text();
std::string version_line();

// The whole program: options, then the run, then the results file.
int permut_main(int argc, const char* const* argv);

}  // namespace permut
