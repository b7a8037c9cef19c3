// The program started the way shells, job runners and other editors leave
// things: files written by other tools, closed or non-blocking standard
// descriptors, signals ignored by the parent, resource limits, and a standard
// output that takes only part of a record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace permut::testing {
namespace {

const std::string kBcg = source_dir() + "/examples/bcg";
const std::string kNoon = "2026-01-01 12:00:00";

// A small valid data set of three studies in two steps.
void write_small_set(const TempDir& dir) {
  dir.write("OR.txt", "1.5 2.0 2.5\n");
  dir.write("VAR.txt", "0.1 0.2 0.3\n");
  dir.write("NoSubjects.txt", "100 200 300\n");
  dir.write("YearStep.txt", "2 3\n");
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// --- Data written by other tools --------------------------------------------

// An editor's byte-order mark in front of every file changes no output byte.
TEST(OtherTools, DataFilesWithAByteOrderMarkReadAsWithout) {
  TempDir plain, marked;
  plain.copy_data_set(kBcg);
  for (const char* f : {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt"}) {
    std::string text = "\xEF\xBB\xBF";
    for (char c : plain.read(f)) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    marked.write(f, text);
  }
  const std::string answers = read_file(kBcg + "/answers.txt");
  const RunResult want = run_permut(plain, {.input = answers, .fake_time = kNoon});
  const RunResult got = run_permut(marked, {.input = answers, .fake_time = kNoon});
  ASSERT_EQ(want.exit_status, 0) << want.err;
  EXPECT_EQ(got.exit_status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, want.out);
}

// A whole number beyond 32 bits written in real form is refused like the same
// number without a point, instead of running with its low 32 bits.
TEST(OtherTools, IntegersBeyond32BitsInRealFormAreConversionFailures) {
  const struct {
    const char* where;
    std::string answers;
    std::string subjects;
    std::string out;
    std::string report;
  } cases[] = {
      {"runs at the console (low bits 10)", "3\n2\n4294967306.0\n", "100 200 300\n",
       crlf({" How many studies?", " Number of studies=           3", " How many information steps are involved?",
             " Number of steps=           2", " How many runs?"}),
       "permut: severe (64): input conversion error, unit -4, file CONIN$"},
      {"subjects in a data file (low bits 262)", "3\n2\n0\n", "100 4294967558.0 300\n",
       crlf({" How many studies?", " Number of studies=           3", " How many information steps are involved?",
             " Number of steps=           2", " How many runs?", " Number of runs=           0"}),
       "permut: severe (64): input conversion error, unit 10, file %s/NoSubjects.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    TempDir dir;
    write_small_set(dir);
    dir.write("NoSubjects.txt", c.subjects);
    const RunResult r = run_permut(dir, {.input = c.answers});
    EXPECT_EQ(r.exit_status, 64);
    EXPECT_EQ(r.out, c.out);
    std::string report = c.report;
    if (const auto at = report.find("%s"); at != std::string::npos) report.replace(at, 2, dir.path());
    EXPECT_EQ(first_line(r.err), report) << r.err;
  }
}

}  // namespace
}  // namespace permut::testing
