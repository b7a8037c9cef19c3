// The check and the program agree on damaged folders: where the check finds
// no error, the program runs to its normal end and prints only finite
// values; where the program stops or prints Infinity or NaN, the check has
// found an error. The folders are the bcg example with a few seeded random
// edits to its data files, or with values of the classes the program's
// arithmetic cannot take put in place of some of its values.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "prepare/check.h"
#include "support/run_program.h"

namespace permut::prepare {
namespace {

using permut::testing::TempDir;

const char* const NAMES[] = {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt"};

// A few characters inserted or changed at random.
std::string edit_characters(std::string s, std::mt19937& random) {
  const std::string alphabet = "0123456789 .,-+eE/*\nTF\r";
  for (int e = 0, edits = 1 + static_cast<int>(random() % 3); e < edits; ++e) {
    const std::size_t at = random() % (s.size() + 1);
    const char c = alphabet[random() % alphabet.size()];
    if (random() % 2 == 0 || at == s.size())
      s.insert(at, 1, c);
    else
      s[at] = c;
  }
  return s;
}

// One value (line) of a one-value-a-line file replaced by `value`.
std::string replace_value(const std::string& s, std::size_t line, const std::string& value) {
  std::istringstream in(s);
  std::string out, l;
  for (std::size_t i = 0; std::getline(in, l); ++i) out += (i == line ? value : l) + "\n";
  return out;
}

// Values at and beyond the edges of what the program's arithmetic takes,
// for each file; a few of them are within it.
const std::vector<std::string>& edge_values(const std::string& name) {
  static const std::vector<std::string> reals = {"0",     "1e-40", "1.1e-38", "1.2e-38", "1e-35",
                                                 "1e-30", "1e-20", "1e-8",    "1e8",     "1e20",
                                                 "3e38",  "4e5",   "6e5",     "1e30",    "-1"};
  static const std::vector<std::string> subjects = {"0", "-3", "1", "1500000000", "2000000000", "2147483647"};
  static const std::vector<std::string> steps = {"0", "1", "13", "14"};
  if (name == "NoSubjects.txt") return subjects;
  if (name == "YearStep.txt") return steps;
  return reals;
}

TEST(CheckAgreement, NoErrorMeansTheProgramRunsAndAStopMeansAnError) {
  const std::string bcg = permut::testing::source_dir() + "/examples/bcg/";
  std::mt19937 random(2026);
  int clean = 0, stopped = 0, not_finite = 0;
  for (int k = 0; k < 240; ++k) {
    TempDir dir;
    dir.copy_data_set(bcg);
    dir.write("answers.txt", "13\n12\n5\n");
    std::string what;
    if (k % 2 == 0) {
      const std::string name = NAMES[random() % 4];
      dir.write(name, edit_characters(dir.read(name), random));
      what = name + " edited:\n" + dir.read(name);
    } else {
      for (int e = 0, edits = 1 + static_cast<int>(random() % 2); e < edits; ++e) {
        const std::string name = NAMES[random() % 3];
        const auto& values = edge_values(name);
        const std::string value = values[random() % values.size()];
        // The first study half the time: a step of its own, where a value
        // beyond the limits shows in the observed tables themselves.
        const std::size_t line = random() % 2 == 0 ? 0 : random() % 13;
        dir.write(name, replace_value(dir.read(name), line, value));
        what += name + " line " + std::to_string(line + 1) + " = " + value + "\n";
      }
    }

    const CheckResult check = check_folder(dir.path(), {});
    const permut::testing::RunResult run = run_permut(dir, {.input = "13\n12\n5\n", .args = {"--clock", "12:00:00"}});
    const bool finite = run.out.find("Infinity") == std::string::npos && run.out.find("NaN") == std::string::npos;
    SCOPED_TRACE(what + "\ncheck:\n" + check.report + "program:\n" + run.err);
    if (check.errors == 0) {
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_TRUE(finite);
      ++clean;
    }
    if (run.exit_status != 0 || !finite) {
      EXPECT_GT(check.errors, 0);
    }
    stopped += run.exit_status != 0;
    not_finite += !finite;
  }
  EXPECT_GT(clean, 20) << stopped;
  EXPECT_GT(stopped, 20) << clean;
  EXPECT_GT(not_finite, 2) << clean;
}

}  // namespace
}  // namespace permut::prepare
