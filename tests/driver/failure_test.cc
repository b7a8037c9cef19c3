// How the program ends when something goes wrong, seen from outside: the
// report on standard error, the exit status, and what standard output and the
// working directory hold afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace permut::testing {
namespace {

// The six dialogue records for the answers 3, 2 and 0. It fits only tests that give exactly these
// answers.
const std::string kDialogue = crlf({" How many studies?", " Number of studies=           3",
                                    " How many information steps are involved?", " Number of steps=           2",
                                    " How many runs?", " Number of runs=           0"});

TEST(InputFailure, MissingDataFileIsCreatedEmptyAndEndsAtEndOfFile) {
  TempDir dir;
  const RunResult r = run_permut(dir, {.input = "3\n2\n0\n"});
  EXPECT_EQ(r.exit_status, 24);
  EXPECT_EQ(r.out, kDialogue);
  const auto err = lines_of(r.err);
  ASSERT_GE(err.size(), 3u) << r.err;
  EXPECT_EQ(err[0], "permut: severe (24): end-of-file during read, unit 10, file " + report_path(dir, "OR.txt"));
  EXPECT_EQ(err[1].rfind("Image", 0), 0u);
  EXPECT_TRUE(dir.exists("OR.txt"));
  EXPECT_EQ(dir.read("OR.txt"), "");
}

TEST(InputFailure, BadAnswersAtTheFirstPrompt) {
  // 2147483648 is one more than the largest signed 32-bit integer. It is well formed as a number,
  // so it fails in the conversion (64) and not in the syntax (59).
  const struct {
    const char* input;
    const char* line;
    int exit_status;
  } cases[] = {
      {"abc\n", "permut: severe (59): syntax error in free-form list input, unit -4, file CONIN$", 59},
      {"2147483648\n", "permut: severe (64): input conversion error, unit -4, file CONIN$", 64},
      {"", "permut: severe (24): end-of-file during read, unit -4, file CONIN$", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    const RunResult r = run_permut(dir, {.input = c.input});
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, crlf({" How many studies?"}));
    EXPECT_EQ(lines_of(r.err).at(0), c.line) << r.err;
    // The stop at the first prompt comes before any data file is opened, so OR.txt is not created
    // as it would be after a full dialogue.
    EXPECT_FALSE(dir.exists("OR.txt"));
  }
}

TEST(ArrayBounds, HundredAndFirstStudyStopsAfterTheDialogue) {
  TempDir dir;
  std::string values;
  // Only 100 values are written for 101 studies. Ending with 161 and not with end-of-file, 24,
  // shows that the index is checked before a further value is read. The other files are not
  // needed, as the run stops in this one.
  for (int i = 1; i <= 100; ++i) values += "1.5\n";
  dir.write("OR.txt", values);
  const RunResult r = run_permut(dir, {.input = "101\n2\n0\n"});
  EXPECT_EQ(r.exit_status, 161);
  EXPECT_EQ(r.out,
            crlf({" How many studies?", " Number of studies=         101", " How many information steps are involved?",
                  " Number of steps=           2", " How many runs?", " Number of runs=           0"}));
  const auto err = lines_of(r.err);
  ASSERT_GE(err.size(), 3u) << r.err;
  EXPECT_EQ(err[0], "permut: severe (161): Program Exception - array bounds exceeded");
  EXPECT_EQ(err[1].rfind("Image", 0), 0u);
  // At most 22 lines: the severe line, the header and up to 20 frames.
  EXPECT_LE(err.size(), 22u);
  // The first call shown is the program's own code, not the stop machinery.
  EXPECT_EQ(err[2].find("bounds_failure"), std::string::npos) << r.err;
  EXPECT_NE(err[2].find("permut::"), std::string::npos) << r.err;
}

TEST(Interrupt, SignalAtAPromptReportsTheEventAndExitsWithTheInterruptStatus) {
  const std::vector<InterruptCase> cases = interrupt_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    TempDir dir;
    bool waited = false;
    // Standard input stays open with nothing in it while on_start runs, so
    // the program waits at the first prompt.
    const RunResult r = run_permut(dir, {.on_start = [&](int pid) {
                                     // The signal is sent after waiting for the program to read
                                     // from the console, so that it arrives at the prompt and not
                                     // during start-up. The result is kept and checked after the
                                     // run, since a wait that failed would make the other checks
                                     // meaningless.
                                     waited = wait_for_console_read(pid);
                                     ::kill(pid, c.signal_number);
                                   }});
    EXPECT_TRUE(waited);
    // Signal 0 means that the program caught the interrupt and exited by itself instead of being
    // killed by it.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.err, c.report);
    EXPECT_EQ(r.out, crlf({" How many studies?"}));
  }
}

TEST(OutputFailure, FullDeviceReportsTheSystemErrorThenTheWriteError) {
  TempDir dir;
  // Every write to /dev/full fails with ENOSPC, which gives a real output error without filling a
  // disk.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const RunResult r = run_permut(dir, {.input = "3\n2\n0\n", .stdout_fd = full});
  ::close(full);
  EXPECT_EQ(r.exit_status, 38);
  const auto err = lines_of(r.err);
  ASSERT_GE(err.size(), 3u) << r.err;
  // The system's text stands first because the failed write supplied an errno. The severe line and
  // the header follow at indexes 1 and 2.
  expect_system_line(err[0], "No space left on device");
  EXPECT_EQ(err[1], "permut: severe (38): error during write, unit -1, file CONOUT$");
  EXPECT_EQ(err[2].rfind("Image", 0), 0u);
}

TEST(MathFailure, ZeroOddsRatioStopsInTheLogarithm) {
  TempDir dir;
  // The second odds ratio is 0, whose logarithm is a pole, so the report says SING and not DOMAIN.
  // The other three files are valid, which leaves this value as the cause.
  dir.write("OR.txt", "1.5\n0\n2.0\n");
  dir.write("VAR.txt", "0.1\n0.2\n0.3\n");
  dir.write("NoSubjects.txt", "100\n200\n300\n");
  dir.write("YearStep.txt", "2\n3\n");
  const RunResult r = run_permut(dir, {.input = "3\n2\n0\n"});
  EXPECT_EQ(r.exit_status, 3);
  // Standard output ends with the dialogue: the logarithm is taken before any table is printed.
  EXPECT_EQ(r.out, kDialogue);
  const auto err = lines_of(r.err);
  ASSERT_GE(err.size(), 4u) << r.err;
  EXPECT_EQ(err[0], "");
  EXPECT_EQ(err[1], "run-time error M6202: MATH");
  EXPECT_EQ(err[2], "- log: SING error");
  EXPECT_EQ(err[3].rfind("Image", 0), 0u);
}

// With fewer than 1 study every step pools zero weights, so the observed
// pooling stops before any shuffling could meet the count: no terminal-error
// report of the permutation library reaches standard output.
TEST(MathFailure, FewerThanOneStudyStopsInTheObservedPooling) {
  const struct {
    const char* studies;
    const char* steps;
    const char* error;
  } cases[] = {
      {"0", "1 2\n", "- sqrt: DOMAIN error"},
      {"-1", "1 2\n", "- sqrt: DOMAIN error"},
      {"0", "0 0\n", "- exp: DOMAIN error"},  // steps without studies
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.studies) + " studies, steps " + c.steps);
    TempDir dir;
    // The three study files need just one value each, as the cases claim 0 or -1 studies. The step
    // file differs from case to case and decides which function fails.
    for (const char* f : {"OR.txt", "VAR.txt", "NoSubjects.txt"}) dir.write(f, "1\n");
    dir.write("YearStep.txt", c.steps);
    // Ten runs are asked for so that shuffling would take place if the pooling let the program get
    // that far.
    const RunResult r = run_permut(dir, {.input = std::string(c.studies) + "\n2\n10\n"});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out.find("TERMINAL ERROR"), std::string::npos) << r.out;
    // No "run=" record may appear, which shows that the stop came before the first run.
    EXPECT_EQ(r.out.find("run="), std::string::npos) << r.out;
    const auto err = lines_of(r.err);
    ASSERT_GE(err.size(), 3u) << r.err;
    EXPECT_EQ(err[1], "run-time error M6201: MATH");
    EXPECT_EQ(err[2], c.error);
  }
}

}  // namespace
}  // namespace permut::testing
