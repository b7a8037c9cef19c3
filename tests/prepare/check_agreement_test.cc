// The check and the program agree on damaged folders: where the check finds
// no error, the program runs to its normal end; where the program stops, the
// check has found an error. The folders are the bcg example with a few
// seeded random edits to its data files.
#include <gtest/gtest.h>

#include <random>

#include "prepare/check.h"
#include "support/run_program.h"

namespace permut::prepare {
namespace {

using permut::testing::read_file;
using permut::testing::TempDir;

TEST(CheckAgreement, NoErrorMeansTheProgramRunsAndAStopMeansAnError) {
  const std::string bcg = permut::testing::source_dir() + "/examples/bcg/";
  const char* names[] = {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt"};
  const std::string alphabet = "0123456789 .,-+eE/*\nTF\r";
  std::mt19937 random(2026);
  int clean = 0, stopped = 0;
  for (int k = 0; k < 120; ++k) {
    TempDir dir;
    dir.copy_data_set(bcg);
    dir.write("answers.txt", "13\n12\n5\n");
    const std::string name = names[random() % 4];
    std::string s = dir.read(name);
    for (int e = 0, edits = 1 + static_cast<int>(random() % 3); e < edits; ++e) {
      const std::size_t at = random() % (s.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      if (random() % 2 == 0 || at == s.size())
        s.insert(at, 1, c);
      else
        s[at] = c;
    }
    dir.write(name, s);

    const CheckResult check = check_folder(dir.path(), {});
    const permut::testing::RunResult run =
        run_permut(dir, {.input = "13\n12\n5\n", .args = {"--clock", "12:00:00"}});
    SCOPED_TRACE(name + ":\n" + s + "\ncheck:\n" + check.report + "program:\n" + run.err);
    if (check.errors == 0) {
      EXPECT_EQ(run.exit_status, 0);
      ++clean;
    }
    if (run.exit_status != 0) {
      EXPECT_GT(check.errors, 0);
      ++stopped;
    }
  }
  EXPECT_GT(clean, 10) << stopped;
  EXPECT_GT(stopped, 10) << clean;
}

}  // namespace
}  // namespace permut::prepare
