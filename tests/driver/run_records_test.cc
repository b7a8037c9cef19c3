// The runs' records counted up in place against print_run, which lays each
// one out with the writer.
#include "driver/transcript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "textio/list_writer.h"

namespace permut {
namespace {

// The records of `runs`, written by print_run or by one RunRecords, as the
// bytes of their file.
std::string records(const std::vector<std::int64_t>& runs, bool counted) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  {
    ListWriter out(fd);
    RunRecords run_records(out);
    for (const std::int64_t r : runs) {
      if (counted) {
        run_records.print(r);
      } else {
        print_run(out, r);
      }
    }
  }
  ::close(fd);
  return testing::read_file(path);
}

TEST(RunRecords, TheBytesOfPrintRunAcrossCarriesJumpsAndTheLargestRuns) {
  std::vector<std::int64_t> runs;
  for (std::int64_t r = 1; r <= 1200; ++r) runs.push_back(r);
  // A later first run, a run that does not follow, carries into a new digit,
  // the last 32-bit runs, and numbers that are not runs at all.
  for (std::int64_t r : {99998, 99999, 100000, 100001, 7, 8, 9, 10, 3, 4}) runs.push_back(r);
  for (std::int64_t r = 999999990; r <= 1000000010; ++r) runs.push_back(r);
  for (std::int64_t r = 2147483640; r <= 2147483647; ++r) runs.push_back(r);
  for (std::int64_t r : {0, 1, 2, -1, 0, 1, -2147483647 - 1}) runs.push_back(r);
  const std::string expected = records(runs, false);
  EXPECT_EQ(records(runs, true), expected);
  EXPECT_EQ(expected.substr(0, 38), " run=           1\r\n run=           2\r\n");
}

}  // namespace
}  // namespace permut
