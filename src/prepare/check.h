// Checking a folder's data files the way permut reads them.
//
// The four data files are read with the program's own reader and counts, so
// the values checked are the values the program would use. Every problem is
// reported in plain words with its file and line, as an error (the program
// would stop, or give a result the user did not mean) or a warning (it runs
// normally, but something is likely amiss, such as values it ignores). No
// file is created or changed: a missing file is reported, not made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace permut::prepare {

struct CheckCounts {
  // Both given, or neither: then they and the runs come from answers.txt,
  // read like the program's three console answers.
  std::optional<std::int32_t> studies, steps;
};

struct CheckResult {
  std::string report;  // one problem a line, then a closing line
  int errors = 0;
  int warnings = 0;
};

// Checks OR.txt, VAR.txt, NoSubjects.txt and YearStep.txt in `dir`.
// Example line: "error: OR.txt holds 5 values; 6 studies were asked for, so
// the program stops at the end of the file."
CheckResult check_folder(const std::string& dir, const CheckCounts& counts);

}  // namespace permut::prepare
