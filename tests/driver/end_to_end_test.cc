// The program run as a user runs it: a fresh directory, answers on standard
// input, output compared byte for byte.
#include <gtest/gtest.h>

#include "support/run_program.h"

namespace permut::testing {
namespace {

TEST(Dialogue, SixRecordsEachEchoAfterItsAnswerThenMissingFileStops) {
  TempDir dir;
  const RunResult r = run_permut(dir, {.input = "3\n2\n0\n"});
  EXPECT_EQ(r.out, crlf({" How many studies?", " Number of studies=           3",
                         " How many information steps are involved?", " Number of steps=           2",
                         " How many runs?", " Number of runs=           0"}));
  EXPECT_EQ(r.exit_status, 24);
  EXPECT_TRUE(dir.exists("OR.txt"));
  EXPECT_EQ(dir.read("OR.txt"), "");
}

}  // namespace
}  // namespace permut::testing
