// The program run as a user runs it: a fresh directory holding the four files,
// answers on standard input, the clock frozen where the run depends on it, and
// standard output compared byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace permut::testing {
namespace {

// Splits the output into records after checking that the last one is complete. The check records a
// failure but does not end the test, and output with nothing in it passes.
std::vector<std::string> records(const std::string& out) {
  EXPECT_TRUE(out.empty() || out.ends_with("\r\n")) << "output does not end with CR LF";
  return records_of(out);
}

// Without a newline, find returns npos and substr gives back the whole string.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The significance rows: everything after the last one-blank record.
std::vector<std::string> report_rows(const std::string& out) {
  std::vector<std::string> r = records(out);
  std::vector<std::string> rows;
  // Walks back from the end and inserts each row at the front, which keeps the printed order. If
  // the blank record is the last one, the result is empty.
  for (auto it = r.rbegin(); it != r.rend() && *it != "  "; ++it) rows.insert(rows.begin(), *it);
  return rows;
}

// The directory is local to this function, so callers can check the output but not the files left
// behind. The clock stands at noon unless the caller gives another time.
RunResult run_data_set(const std::string& set, const std::string& answers, const std::string& when = NOON) {
  TempDir dir;
  dir.copy_data_set(set);
  return run_permut(dir, {.input = answers, .fake_time = when});
}

TEST(Dialogue, SixRecordsEachEchoAfterItsAnswerThenMissingFileStops) {
  TempDir dir;
  const RunResult r = run_permut(dir, {.input = "3\n2\n0\n"});
  EXPECT_EQ(r.out,
            crlf({" How many studies?", " Number of studies=           3", " How many information steps are involved?",
                  " Number of steps=           2", " How many runs?", " Number of runs=           0"}));
  EXPECT_EQ(r.exit_status, 24);
  EXPECT_EQ(first_line(r.err),
            "permut: severe (24): end-of-file during read, unit 10, file " + report_path(dir, "OR.txt"));
  // The run itself creates the missing file, and reading it then meets the end at once. VAR.txt
  // does not exist because the stop comes before its turn.
  EXPECT_TRUE(dir.exists("OR.txt"));
  EXPECT_EQ(dir.read("OR.txt"), "");
  EXPECT_FALSE(dir.exists("VAR.txt"));
}

// The whole transcript of the bundled example, reviewed by hand once.
TEST(RealData, BcgWithThousandRunsMatchesItsGoldenTranscript) {
  const RunResult r = run_data_set(BCG_DIR, read_file(BCG_DIR + "/answers.txt"));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, read_file(GOLDEN_DIR + "/bcg_1000_runs_at_noon.txt"));
}

TEST(RealData, StreptokinaseWithTwoHundredRunsMatchesItsGoldenTranscript) {
  const RunResult r = run_data_set(LAU1992_DIR, "33\n13\n200\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, read_file(GOLDEN_DIR + "/lau1992_200_runs_at_noon.txt"));
}

TEST(RealData, SameTimeOfDaySameBytesOtherSecondOtherPermutations) {
  const std::string answers = read_file(BCG_DIR + "/answers.txt");
  const RunResult a = run_data_set(BCG_DIR, answers, "2026-01-01 12:00:00");
  const RunResult b = run_data_set(BCG_DIR, answers, "2030-06-15 12:00:00");  // same time of day
  const RunResult c = run_data_set(BCG_DIR, answers, "2026-01-01 12:00:01");
  EXPECT_EQ(a.out, b.out);
  // One second later the significance rows have to differ, which shows that the permutations
  // depend on the time of day. Above, two dates years apart with the same time give identical
  // bytes.
  EXPECT_NE(report_rows(a.out), report_rows(c.out));
}

TEST(RealData, PValuesTakeManyDistinctValues) {
  const RunResult r = run_data_set(BCG_DIR, read_file(BCG_DIR + "/answers.txt"));
  std::set<std::string> p_values;
  // The p-value is taken from the last 15 characters of a row. For a shorter row the subtraction
  // wraps round and substr throws.
  for (const std::string& row : report_rows(r.out)) p_values.insert(row.substr(row.size() - 15));
  EXPECT_GE(p_values.size(), 6u) << r.out;
}

TEST(RealData, ValuesLaidOutOnOneLineWithCommasReadTheSame) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  std::string one_line;
  std::istringstream values(read_file(BCG_DIR + "/OR.txt"));
  // Extraction splits at white space, so the values are joined again as "a, b, " on a single line,
  // with a comma after the last one too.
  for (std::string v; values >> v;) one_line += v + ", ";
  dir.write("OR.txt", one_line + "\r\n9.9 extra values are ignored\r\n");
  // The answers must be those of the golden run, 13 studies, 12 steps and 1000 runs, since its
  // transcript is used for the comparison.
  const RunResult r = run_permut(dir, {.input = "13\n12\n1000\n", .fake_time = NOON});
  EXPECT_EQ(r.out, read_file(GOLDEN_DIR + "/bcg_1000_runs_at_noon.txt"));
}

// Without runs every p-value is 0/0 (NaN) and with a negative count 0/-n: no row either way.
TEST(Runs, NoneOrNegativeGiveTheOneBlankRecordOnly) {
  for (const char* runs : {"0", "-3"}) {
    const RunResult r = run_data_set(BCG_DIR, std::string("13\n12\n") + runs + "\n");
    EXPECT_EQ(r.exit_status, 0);
    const std::vector<std::string> rec = records(r.out);
    // The checks below subtract 1 and 2 from the size, which would wrap round with fewer than two
    // records.
    ASSERT_GE(rec.size(), 2u);
    EXPECT_EQ(rec[rec.size() - 1], "  ");
    EXPECT_EQ(rec[rec.size() - 2], "  ");  // the stability table's closing record
    EXPECT_EQ(r.out.find("run="), std::string::npos);
  }
}

TEST(Steps, OneStepPrintsThePooledTableThenStopsAtTheIndexCheck) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  dir.write("YearStep.txt", "13\n");
  const RunResult r = run_permut(dir, {.input = "13\n1\n10\n", .fake_time = NOON});
  EXPECT_EQ(r.exit_status, 161);
  const std::vector<std::string> rec = records(r.out);
  // Six dialogue records, the pooled header, one row and the closing blank make nine. Nothing of
  // the stability table has been printed when the index check stops the run.
  ASSERT_EQ(rec.size(), 9u);
  EXPECT_EQ(rec[6], "          year pooled(y)");
  EXPECT_EQ(rec[8], "  ");
  EXPECT_EQ(first_line(r.err), "permut: severe (161): Program Exception - array bounds exceeded");
}

TEST(Steps, TwoStepsGiveOneChangeRatioWithRelativeWeightOne) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  dir.write("YearStep.txt", "6\n13\n");
  const RunResult r = run_permut(dir, {.input = "13\n2\n40\n", .fake_time = NOON});
  EXPECT_EQ(r.exit_status, 0);
  const std::vector<std::string> rec = records(r.out);
  // dialogue 6, pooled header + 2 rows + blank, stability header + 1 row + blank.
  ASSERT_GE(rec.size(), 13u);
  // Counting from 0, the dialogue takes records 0 to 5, the pooled table 6 to 9 and the stability
  // header 10, so 11 is its only row. The relative weight is the second column of 15 characters.
  EXPECT_EQ(rec[11].substr(15, 15), "   1.000000    ");
  EXPECT_LE(report_rows(r.out).size(), 1u);
}

// A repeated boundary is a step that adds no study: the run whose rearranged
// step sizes start with that 0 leaves step 1 empty and stops right after its
// "run=" record.
TEST(Steps, RepeatedBoundaryStopsTheRunThatMovesTheEmptyStepFirst) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  // These boundaries give the step sizes 1 1 1 1 1 1 1 2 1 1 1 0 1. The second 12 is the 0.
  dir.write("YearStep.txt", "1 2 3 4 5 6 7 9 10 11 12 12 13\n");
  const RunResult r = run_permut(dir, {.input = "13\n13\n1000\n", .fake_time = NOON});
  EXPECT_EQ(r.exit_status, 3);
  const std::vector<std::string> rec = records(r.out);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back().substr(0, 5), " run=");
  // The inner find locates the "- " line and the outer one the newline that ends it, so the
  // traceback below is left out of the comparison.
  EXPECT_EQ(r.err.substr(0, r.err.find("\n", r.err.find("- "))), "\nrun-time error M6201: MATH\n- exp: DOMAIN error");
}

// 100 studies and 100 steps of one study each: the capacity runs to the end.
std::string capacity_files(TempDir& dir, int studies, int steps) {
  // The fixed seed gives the same files on each run with the same standard library.
  std::mt19937 gen(20261220);
  std::uniform_real_distribution<double> or_dist(0.3, 2.0), var_dist(0.01, 0.5);
  std::ostringstream o, v, n, y;
  for (int i = 1; i <= studies; ++i) {
    o << or_dist(gen) << "\n";
    v << var_dist(gen) << "\n";
    // Subject counts range from 50 to 5049.
    n << 50 + static_cast<int>(gen() % 5000) << "\n";
  }
  // Steps beyond the number of studies repeat the last boundary: with 100 studies, steps 100 and
  // 101 are both 100.
  for (int j = 1; j <= steps; ++j) y << (j <= studies ? j : studies) << "\n";
  dir.write("OR.txt", o.str());
  dir.write("VAR.txt", v.str());
  dir.write("NoSubjects.txt", n.str());
  dir.write("YearStep.txt", y.str());
  // Returns the first two answers of the dialogue; the caller adds the number of runs.
  return std::to_string(studies) + "\n" + std::to_string(steps) + "\n";
}

TEST(Capacity, HundredStudiesAndHundredStepsRunToTheEnd) {
  TempDir dir;
  const std::string answers = capacity_files(dir, 100, 100) + "50\n";
  const RunResult r = run_permut(dir, {.input = answers, .fake_time = NOON});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(" run=          50\r\n"), std::string::npos);
}

TEST(Capacity, HundredAndOneStudiesStopAfterHundredValues) {
  TempDir dir;
  // The returned answers are dropped because this run claims 101 studies while the files hold 100.
  // Status 161 rather than 24 shows that the index check comes before the end of the file is met.
  capacity_files(dir, 100, 100);
  const RunResult r = run_permut(dir, {.input = "101\n100\n5\n", .fake_time = NOON});
  EXPECT_EQ(r.exit_status, 161);
  EXPECT_EQ(first_line(r.err), "permut: severe (161): Program Exception - array bounds exceeded");
  EXPECT_EQ(records(r.out).size(), 6u);
  EXPECT_NE(r.err.find("read_values"), std::string::npos) << "the traceback should show the reader";
}

TEST(Capacity, HundredAndOneStepsStopWhileReadingTheSteps) {
  TempDir dir;
  // The file holds all 101 steps, so a lack of data can't be what ends this run.
  capacity_files(dir, 100, 101);
  const RunResult r = run_permut(dir, {.input = "100\n101\n5\n", .fake_time = NOON});
  EXPECT_EQ(r.exit_status, 161);
  EXPECT_EQ(records(r.out).size(), 6u);
}

}  // namespace
}  // namespace permut::testing
