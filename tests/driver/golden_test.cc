// Whole transcripts of the program, made with the plain code before any
// speed-up, byte for byte: the capacity and uneven sets, and degenerate studies
// that stop the runs at a given run with a given report.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"
#include "support/stop_capture.h"

namespace permut::testing {
namespace {

TEST(Golden, CapacityAndUnevenSetsGiveTheirTranscripts) {
  for (const char* set : {"capacity", "uneven"}) {
    SCOPED_TRACE(set);
    TempDir dir;
    dir.copy_data_set(DATA_DIR + "/" + set);
    const RunResult r = run_permut(dir, {.input = read_file(DATA_DIR + "/" + set + "/answers.txt"), .fake_time = NOON});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, read_file(GOLDEN_DIR + "/" + set + "_300_runs_at_noon.txt"));
  }
}

// The bcg studies with steps 1..12, so that study 13 joins a step only when a
// rearrangement moves it forward, and one value of study 13 made degenerate:
// each stops in a later place of the runs, or in the observed call.
TEST(Golden, DegenerateStudiesStopAtTheSameRunWithTheSameReport) {
  struct Case {
    const char* name;
    const char* file;  // whose 13th value is replaced
    const char* value;
    const char* year_steps;
    int runs_before_stop;
    const char* report;
  };
  const Case cases[] = {
      {"var_zero", "VAR.txt", "0", "", 1, "\nrun-time error M6201: MATH\n- sqrt: DOMAIN error\n"},
      {"var_huge", "VAR.txt", "1e12", "", 3, "\nrun-time error M6203: MATH\n- exp: OVERFLOW error\n"},
      {"var_negative", "VAR.txt", "-0.05", "", 3, "\nrun-time error M6201: MATH\n- sqrt: DOMAIN error\n"},
      {"subjects_negative", "NoSubjects.txt", "-2000000000", "", 1,
       "\nrun-time error M6201: MATH\n- sqrt: DOMAIN error\n"},
      {"or_negative", "OR.txt", "-1", "", 0, "\nrun-time error M6201: MATH\n- log: DOMAIN error\n"},
      // All studies, one boundary repeated: an empty first step once its 0 comes first.
      {"repeated_step", "", "", "1 2 3 4 5 6 7 9 10 11 12 12 13\n", 9,
       "\nrun-time error M6201: MATH\n- exp: DOMAIN error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.copy_data_set(BCG_DIR);
    std::string steps = *c.year_steps ? c.year_steps : "1 2 3 4 5 6 7 8 9 10 11 12\n";
    dir.write("YearStep.txt", steps);
    if (*c.file) {
      std::string text = dir.read(c.file);
      std::size_t at = 0;
      for (int line = 1; line < 13; ++line) at = text.find('\n', at) + 1;
      text.replace(at, text.find('\n', at) - at, c.value);
      dir.write(c.file, text);
    }
    const int nsteps = *c.year_steps ? 13 : 12;
    const RunResult r = run_permut(dir, {.input = "13\n" + std::to_string(nsteps) + "\n1000\n", .fake_time = NOON});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(report_head(r.err), c.report);
    const std::string golden = read_file(GOLDEN_DIR + "/stop_" + c.name + "_at_noon.txt");
    EXPECT_EQ(r.out, golden);
    const std::string last_run = " run=" + std::string(12 - std::to_string(c.runs_before_stop).size(), ' ') +
                                 std::to_string(c.runs_before_stop) + "\r\n";
    if (c.runs_before_stop > 0) {
      EXPECT_EQ(golden.substr(golden.size() - last_run.size()), last_run);
    }
  }
}

}  // namespace
}  // namespace permut::testing
