// The stop routine: report text, traceback, exit statuses, interrupts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/stop_capture.h"
#include "engine_core/checked_array.h"
#include "core/fatal.h"
#include "platform/platform.h"

namespace permut::testing {
namespace {

// Runs a stopping call inside the test process by way of stop_of and returns its report. When
// nothing stopped, the failure is recorded but the caller goes on with a default report, so a test
// that indexes the lines needs its own size check.
StopReport capture(const std::function<void()>& stop) {
  const auto report = stop_of(stop);
  if (!report) ADD_FAILURE() << "no stop";
  return report.value_or(StopReport{});
}

// Kept out of line so that it is a frame of its own in the traceback.
[[gnu::noinline]] void store_past_end(RealArray& a, int i) {
  a(i) = 2.5f;
  // The barrier makes the compiler assume that memory is read here. The store can't be dropped,
  // and work remains after the access, so a call made for it can't become a tail call that loses
  // this frame.
  asm volatile("" ::: "memory");
}

// Because it is volatile, the compiler can't assume its value, and the plain return at depth 0
// stays reachable.
volatile bool stop_at_bottom = true;  // keeps the recursion finite for the compiler
// A depth of n puts n + 1 frames of this function on the stack before the stop: 40 gives 41, more
// than twice what the traceback may show.
[[gnu::noinline]] int recurse_then_stop(int depth) {
  if (depth == 0) {
    if (stop_at_bottom) fatal_error(Condition::ReadError, CONSOLE_IN_UNIT, CONSOLE_IN_FILE);
    return 0;
  }
  const int r = recurse_then_stop(depth - 1);
  asm volatile("" ::: "memory");  // not a tail call: every level keeps its frame
  return r + 1;
}

// --- Report text ---------------------------------------------------------

TEST(FatalReport, MainLineAndExitStatusOfEverySevereCondition) {
  struct Case {
    Condition condition;
    int unit;
    const char* file;
    const char* line;
    int exit_status;
  };
  // In each row the exit status equals the number in brackets in the line. The array bounds,
  // memory and stack conditions expect a line without the unit and file part.
  const Case cases[] = {
      {Condition::EndOfFile, 10, "/tmp/d/OR.txt",
       "permut: severe (24): end-of-file during read, unit 10, file /tmp/d/OR.txt", 24},
      {Condition::SyntaxError, -4, "CONIN$",
       "permut: severe (59): syntax error in free-form list input, unit -4, file CONIN$", 59},
      {Condition::ConversionError, -4, "CONIN$", "permut: severe (64): input conversion error, unit -4, file CONIN$",
       64},
      {Condition::ReadError, 10, "/x/VAR.txt", "permut: severe (39): error during read, unit 10, file /x/VAR.txt", 39},
      {Condition::WriteError, -1, "CONOUT$", "permut: severe (38): error during write, unit -1, file CONOUT$", 38},
      {Condition::PermissionDenied, 10, "/x/OR.txt",
       "permut: severe (9): permission to access file denied, unit 10, file /x/OR.txt", 9},
      {Condition::NoSuchDevice, 10, "/x/OR.txt", "permut: severe (42): no such device, unit 10, file /x/OR.txt", 42},
      {Condition::FileNameError, 10, "/x/OR.txt",
       "permut: severe (43): file name specification error, unit 10, file /x/OR.txt", 43},
      {Condition::OpenFailure, 10, "/x/OR.txt", "permut: severe (30): open failure, unit 10, file /x/OR.txt", 30},
      // A working folder whose name holds control characters is shown escaped.
      {Condition::EndOfFile, 10, "/tmp/\x1b]0;x\a/OR.txt",
       "permut: severe (24): end-of-file during read, unit 10, file /tmp/\\x1b]0;x\\x07/OR.txt", 24},
      {Condition::ArrayBounds, 0, "", "permut: severe (161): Program Exception - array bounds exceeded", 161},
      {Condition::InsufficientMemory, 0, "", "permut: severe (41): insufficient virtual memory", 41},
      {Condition::StackOverflow, 0, "", "permut: severe (170): Program Exception - stack overflow", 170},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The stop is captured rather than carried out, so one process can go through all rows.
    const StopReport r = capture([&] { fatal_error(c.condition, c.unit, c.file); });
    const auto lines = lines_of(r.text);
    // ASSERT leaves the test here when a line is missing, because the checks below index the first
    // two.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.line);  // no system line without an os_error
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(lines[1].rfind("Image", 0), 0u);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.condition, static_cast<int>(c.condition));
    EXPECT_EQ(r.text.back(), '\n');
  }
}

// An errno value as fourth argument adds a line with the system's own text. That moves the severe
// line to index 1 and the table header to index 2, while the exit status stays that of the
// condition: 38, not the errno.
TEST(FatalReport, SystemDescriptionComesFirstExactlyWhenTheSystemGaveAnError) {
  const StopReport full = capture(
      [] { fatal_error(Condition::WriteError, CONSOLE_OUT_UNIT, CONSOLE_OUT_FILE, ENOSPC); });
  auto lines = lines_of(full.text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "permut: No space left on device");
  EXPECT_EQ(lines[1], "permut: severe (38): error during write, unit -1, file CONOUT$");
  EXPECT_EQ(lines[2].rfind("Image", 0), 0u);
  EXPECT_EQ(full.exit_status, 38);

  // A second condition with another errno shows that the leading line is not tied to write errors.
  const StopReport open = capture([] { fatal_error(Condition::OpenFailure, DATA_FILE_UNIT, "/x/OR.txt", EISDIR); });
  EXPECT_EQ(lines_of(open.text)[0], "permut: Is a directory");
}

TEST(FatalReport, HeaderNamesTheFiveColumnsInOrder) {
  const StopReport r = capture([] { fatal_error(Condition::EndOfFile, DATA_FILE_UNIT, "/x/OR.txt"); });
  const std::string header = lines_of(r.text).at(1);
  std::size_t at = 0;
  for (const char* title : {"Image", "PC", "Routine", "Line", "Source"}) {
    // Each search starts one character past the start of the previous title, so a title that
    // stands too early in the header is not found.
    const std::size_t found = header.find(title, at);
    ASSERT_NE(found, std::string::npos) << title << " in " << header;
    at = found + 1;
  }
}

TEST(FatalReport, BoundsFailureTracebackStartsInTheRoutineThatMadeTheBadAccess) {
  // Static storage lets the lambdas below use the array without capturing it.
  static RealArray a;
  // Index 100 is the last one accepted. The two captures then go one past it, 101, and below the
  // lower bound, 0.
  a(100) = 1.0f;
  const StopReport r = capture([] { store_past_end(a, 101); });
  EXPECT_EQ(r.exit_status, 161);
  const auto lines = lines_of(r.text);
  ASSERT_GE(lines.size(), 3u) << r.text;
  // Index 2 is the first frame, after the severe line and the header. Its place matters: the
  // routine to blame has to come first, not just somewhere in the traceback.
  EXPECT_NE(lines[2].find("store_past_end"), std::string::npos) << r.text;
  EXPECT_NE(lines[2].find("fatal_test.cc"), std::string::npos) << r.text;  // debug information gives the source
  EXPECT_EQ(lines[2].find("Unknown"), std::string::npos) << r.text;
  // These names are searched for in the whole report, so frames of the stop routine must not turn
  // up further down either.
  EXPECT_EQ(r.text.find("bounds_failure"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("fatal_error"), std::string::npos) << r.text;
  EXPECT_EQ(a(100), 1.0f);  // what was stored before stays stored

  const StopReport low = capture([] { store_past_end(a, 0); });
  EXPECT_NE(lines_of(low.text).at(2).find("store_past_end"), std::string::npos) << low.text;
}

TEST(FatalReport, MathErrorReport) {
  struct Case {
    MathError kind;
    const char* text;
    const char* expected;
  };
  // The expected text opens with a newline, so the report begins with an empty line. It ends at
  // "Image", which shows that the table follows the message directly, with no line between.
  const Case cases[] = {
      {MathError::Domain, "sqrt: DOMAIN error", "\nrun-time error M6201: MATH\n- sqrt: DOMAIN error\nImage"},
      {MathError::Sing, "log: SING error", "\nrun-time error M6202: MATH\n- log: SING error\nImage"},
      {MathError::Overflow, "exp: OVERFLOW error", "\nrun-time error M6203: MATH\n- exp: OVERFLOW error\nImage"},
  };
  for (const Case& c : cases) {
    const StopReport r = capture([&] { math_error(c.kind, c.text); });
    EXPECT_EQ(r.text.rfind(c.expected, 0), 0u) << r.text;
    // The three kinds share exit status 3. They are told apart by the condition field and by the M
    // number in the text.
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.condition, static_cast<int>(c.kind));
  }
}

// A stop through stop_run is an ordinary end: the status is passed on, no text is written and the
// condition stays 0.
TEST(FatalReport, StopRunEndsWithItsStatusAndNoReport) {
  const StopReport r = capture([] { stop_run(EXIT_TERMINAL_ERROR); });
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.condition, 0);
}

// --- The real write and exit ----------------------------------------------

TEST(FatalExit, WritesTheReportToStandardErrorAndExitsWithTheConditionStatus) {
  // EXPECT_EXIT runs the call in a child process, so the write and the exit are real. The last
  // argument is a regular expression matched against standard error, hence the escaped brackets.
  EXPECT_EXIT(fatal_error(Condition::EndOfFile, DATA_FILE_UNIT, "/tmp/d/OR.txt"), ::testing::ExitedWithCode(24),
              "^permut: severe \\(24\\): end-of-file during read, unit 10, file /tmp/d/OR.txt\nImage ");
  EXPECT_EXIT(math_error(MathError::Sing, "log: SING error"), ::testing::ExitedWithCode(3),
              "^\nrun-time error M6202: MATH\n- log: SING error\nImage ");
}

TEST(FatalExit, TracebackHasAtMostTwentyLinesUnderTheHeader) {
  const ChildResult r = run_in_child([] { recurse_then_stop(40); });
  EXPECT_EQ(r.exit_status, 39);
  const auto lines = lines_of(r.err);
  // One severe line, one header and 20 frames make 22. The check is for equality because 41 frames
  // are there to fill the table.
  ASSERT_EQ(lines.size(), 1u + 1u + 20u) << r.err;
  EXPECT_EQ(lines[0], "permut: severe (39): error during read, unit -4, file CONIN$");
  // Every frame row must still be the recursion. Neither the stop routine above it nor the callers
  // that started it may take up one of the 20 rows.
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_NE(lines[i].find("recurse_then_stop"), std::string::npos);
}

TEST(FatalExit, ClosedStandardErrorChangesNothing) {
  // Passing true runs the child with standard error closed. The report has nowhere to go, yet the
  // status must still be 38.
  EXPECT_EQ(run_in_child([] { fatal_error(Condition::WriteError, CONSOLE_OUT_UNIT, CONSOLE_OUT_FILE, EPIPE); }, true)
                .exit_status,
            38);
  EXPECT_EQ(run_in_child([] { stop_run(1); }).exit_status, 1);
}

// --- Memory ------------------------------------------------------------------

#if !defined(__SANITIZE_ADDRESS__)  // its allocator stops on a size it cannot serve
[[gnu::noinline]] void allocate_too_much() {
  // The size is 2 to the power 46, or 70,368,744,177,664 bytes, a request meant to fail. Volatile
  // hides the constant from the compiler.
  volatile std::size_t size = std::size_t{1} << 46;
  char* p = new char[size];
  // Handing the pointer to the assembler statement makes the allocation count as used; otherwise
  // the compiler may leave out the whole new expression.
  asm volatile("" ::"r"(p) : "memory");
}

TEST(Memory, AFailedAllocationReportsConditionFortyOneAndTheCodeThatAllocated) {
  const ChildResult r = run_in_child([] {
    // The handler has to be in place before the allocation, since a failing new would otherwise
    // throw std::bad_alloc. Installing it in the child leaves the test process unchanged.
    install_memory_handler();
    allocate_too_much();
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 41);
  const auto lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "permut: severe (41): insufficient virtual memory");
  EXPECT_EQ(lines[1].rfind("Image", 0), 0u);
  // The first frame is the function that used new, not the allocator or the handler.
  EXPECT_NE(lines[2].find("allocate_too_much"), std::string::npos) << r.err;
}
#endif

// --- Interrupts --------------------------------------------------------------

TEST(Interrupts, EachSignalWritesOneErrorLineAndExitsWith128PlusItsNumber) {
  struct Case {
    int signal_number;
    const char* report;
    int exit_status;
  };
  // The statuses follow from the signal numbers: SIGINT is 2 and gives 130, SIGQUIT is 3 and gives
  // 131, SIGHUP is 1 and gives 129.
  const Case cases[] = {
      {SIGINT, "permut: error (200): program aborting due to control-C event\n", 130},
      {SIGQUIT, "permut: error (200): program aborting due to control-BREAK event\n", 131},
      {SIGHUP, "permut: error (200): program aborting due to window-CLOSE event\n", 129},
  };
  for (const Case& c : cases) {
    const ChildResult r = run_in_child([&] {
      // Without the handlers the default action would kill the child, and its signal field would
      // not be 0 as checked below.
      install_interrupt_handlers();
      ::raise(c.signal_number);
    });
    EXPECT_EQ(r.err, c.report);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.signal, 0);
  }
}

// The results file's temporary: an interrupt removes it before it reports,
// and an interrupt that arrives while held waits for the release.
TEST(Interrupts, RemoveTheRegisteredFileAndWaitWhileHeld) {
  TempDir dir;
  const std::string path = dir.path() + "/results.csv.tmp1";
  const ChildResult removed = run_in_child([&] {
    install_interrupt_handlers();
    dir.write("results.csv.tmp1", "partial");
    // The path string lives outside the lambda, so the pointer handed over here is still valid
    // when the interrupt arrives.
    remove_on_interrupt(path.c_str());
    ::raise(SIGINT);
  });
  EXPECT_EQ(removed.err, "permut: error (200): program aborting due to control-C event\n");
  EXPECT_EQ(removed.exit_status, 130);
  // Parent and child share the directory, so the parent can see whether the child's file is gone.
  EXPECT_FALSE(dir.exists("results.csv.tmp1"));

  const ChildResult held = run_in_child([] {
    install_interrupt_handlers();
    platform::hold_console_events(true);
    ::raise(SIGQUIT);
    ::write(2, "held\n", 5);
    // The release lets the waiting SIGQUIT take effect, so the exit with 0 after it is not
    // reached. A lost signal would show as status 0 instead of 131, and one that did not wait
    // would leave out "held".
    platform::hold_console_events(false);
    ::_exit(0);
  });
  EXPECT_EQ(held.err, "held\npermut: error (200): program aborting due to control-BREAK event\n");
  EXPECT_EQ(held.exit_status, 131);
}

TEST(ProcessPreparation, BrokenPipeIsIgnoredSoThatWritesFail) {
  const ChildResult r = run_in_child([] {
    platform::prepare_process();
    int p[2];
    // Status 2 keeps a failed pipe apart from 1, which means that the write did not fail as
    // expected.
    if (::pipe(p) != 0) ::_exit(2);
    ::close(p[0]);
    // With the reading end closed, a write raises SIGPIPE, whose default action ends the process.
    // Once it is ignored, write returns -1 with EPIPE.
    const bool failed = ::write(p[1], "x", 1) < 0 && errno == EPIPE;
    ::_exit(failed ? 0 : 1);
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
}  // namespace permut::testing
