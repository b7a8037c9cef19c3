// --recommended as a user runs it: the bundled example in a fresh folder,
// answers on standard input, a fixed seed, the transcript byte for byte, the
// results file's columns and nothing else left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace permut::testing {
namespace {

const std::string ANSWERS = "13\n12\n1000\n";

std::vector<std::string> records_until_blank(const std::vector<std::string>& records, std::size_t from) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < records.size() && records[i] != "  "; ++i) out.push_back(records[i]);
  return out;
}

TEST(RecommendedRun, TheBundledExampleGivesItsTranscriptAndResultsFile) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  const RunResult r = run_permut(
      dir, {.input = ANSWERS, .args = {"--recommended", "--seed", "43202", "--results", "results.csv"}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, read_file(GOLDEN_DIR + "/bcg_recommended_1000_runs_seed_43202.txt"));
  EXPECT_EQ(files_in(dir),
            (std::set<std::string>{"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt", "results.csv"}));

  // The dialogue and the pooled table are the classic transcript's; one run=
  // record per main run, numbered from 1.
  const std::vector<std::string> ours = records_of(r.out);
  const std::vector<std::string> classic = records_of(read_file(GOLDEN_DIR + "/bcg_1000_runs_at_noon.txt"));
  EXPECT_EQ(records_until_blank(ours, 0), records_until_blank(classic, 0));
  const auto run_records = [](const std::vector<std::string>& records) {
    std::vector<std::string> runs;
    for (const std::string& record : records)
      if (record.find("run=") != std::string::npos) runs.push_back(record);
    return runs;
  };
  EXPECT_EQ(run_records(ours).size(), 1000u);
  EXPECT_EQ(run_records(ours), run_records(classic));

  const std::vector<std::string> lines = lines_of(dir.read("results.csv"));
  ASSERT_EQ(lines.size(), 13u);
  const std::vector<std::string> header = fields_of(lines[0]);
  const std::vector<std::string> added = {"p_adjusted_se", "p_local", "p_local_se", "order_matters", "flagged"};
  ASSERT_EQ(header.size(), 19 + added.size());
  EXPECT_EQ(std::vector<std::string>(header.begin() + 19, header.end()), added);
  for (std::size_t row = 1; row <= 11; ++row) {
    SCOPED_TRACE(row);
    const std::vector<std::string> f = fields_of(lines[row]);
    ASSERT_EQ(f.size(), header.size());
    const double exceedances = std::atof(f[13].c_str()), p = std::atof(f[15].c_str());
    EXPECT_EQ(static_cast<float>(p), static_cast<float>((exceedances + 1) / 1001));  // the observed order counts
    EXPECT_EQ(f[23], p < 0.05 ? "1" : "0");                                          // flagged
    EXPECT_EQ(f[22], "0");               // H_1 is not rejected: no evidence that the order matters anywhere
    EXPECT_EQ(f[20].empty(), row != 1);  // only H_1 was tested
  }
  const std::vector<std::string> last = fields_of(lines[12]);
  for (std::size_t k = 19; k < last.size(); ++k) EXPECT_EQ(last[k], "");
}

// The classic analysis's results file keeps its columns, with or without
// --keep-steps, and --recommended takes no value.
TEST(RecommendedRun, WithoutItTheResultsFileIsAsBeforeAndItTakesNoValue) {
  for (const char* keep : {"", "--keep-steps"}) {
    TempDir dir;
    dir.copy_data_set(BCG_DIR);
    std::vector<std::string> args = {"--seed", "43202", "--results", "results.csv"};
    if (*keep) args.push_back(keep);
    const RunResult r = run_permut(dir, {.input = "13\n12\n20\n", .args = args});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fields_of(lines_of(dir.read("results.csv"))[0]).size(), 19u);
  }
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  const RunResult r = run_permut(dir, {.input = ANSWERS, .args = {"--recommended=yes"}});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "permut: --recommended takes no value\n");
}

}  // namespace
}  // namespace permut::testing
