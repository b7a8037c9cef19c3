// Reading answers.txt, the program's three console answers, for --check.
#pragma once

#include <cstdint>
#include <string>

#include "prepare/check_findings.h"

namespace permut::prepare {

// The three answers of answers.txt, read like the console answers.
struct Answers {
  bool complete = false;
  std::int32_t studies = 0, steps = 0, runs = 0;
};

// Reads `shown` (answers.txt) with the program's console reader, reporting
// into `out` what the program would make of each answer.
Answers read_answers(const std::string& shown, Findings& out);

}  // namespace permut::prepare
