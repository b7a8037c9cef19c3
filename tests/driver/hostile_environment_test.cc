// The program started the way shells, job runners and other editors leave
// things: files written by other tools, closed or non-blocking standard
// descriptors, signals ignored by the parent, resource limits, and a standard
// output that takes only part of a record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"

namespace permut::testing {
namespace {

// A small valid data set of three studies in two steps.
void write_small_set(const TempDir& dir) {
  dir.write("OR.txt", "1.5 2.0 2.5\n");
  dir.write("VAR.txt", "0.1 0.2 0.3\n");
  dir.write("NoSubjects.txt", "100 200 300\n");
  dir.write("YearStep.txt", "2 3\n");
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

const std::string kDialogue = crlf({" How many studies?", " Number of studies=           3",
                                    " How many information steps are involved?", " Number of steps=           2",
                                    " How many runs?", " Number of runs=           0"});

// The bundled example's output without runs, which does not depend on the clock.
const std::string kBcgNoRunsAnswers = "13\n12\n0\n";

// Runs the program through `sh -c`, with `redirections` applied just before.
std::vector<std::string> through_shell(const std::string& redirections) {
  return {"sh", "-c", "exec \"$0\" \"$@\" " + redirections};
}

// The longest start of `text` that ends with a whole record and holds at
// most `limit` bytes.
std::string whole_records_within(const std::string& text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t at; (at = text.find("\r\n", end)) != std::string::npos && at + 2 <= limit;) end = at + 2;
  return text.substr(0, end);
}

// --- Standard descriptors the parent left closed ----------------------------------

TEST(ClosedDescriptors, AClosedStandardDescriptorIsNeverTakenByADataFile) {
  const struct {
    const char* redirection;
    bool with_data;
    int exit_status;
    std::string out;
    std::string report;   // the first line on standard error, when it is open
    const char* or_file;  // OR.txt afterwards, or null when there is none
  } cases[] = {
      // The missing OR.txt would be created as descriptor 2 and receive the report.
      {"2>&-", false, 24, kDialogue, "", ""},
      // Reading a closed descriptor would fail (39) rather than end the input.
      {"0<&-", false, 24, crlf({" How many studies?"}),
       "permut: severe (24): end-of-file during read, unit -4, file CONIN$", nullptr},
      // Writing would fail (38) rather than go nowhere.
      {"1>&-", true, 0, "", "", "1.5 2.0 2.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirection);
    TempDir dir;
    if (c.with_data) write_small_set(dir);
    const RunResult r = run_permut(dir, {.input = "3\n2\n0\n", .prefix = through_shell(c.redirection)});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(first_line(r.err), c.report) << r.err;
    ASSERT_EQ(dir.exists("OR.txt"), c.or_file != nullptr);
    if (c.or_file) {
      EXPECT_EQ(dir.read("OR.txt"), c.or_file);
    }
  }
}

// --- Signals the parent left ignored ---------------------------------------------

// nohup ignores SIGHUP; a shell's background job starts with SIGINT and
// SIGQUIT ignored. Those stay ignored; the others still end the run.
TEST(IgnoredSignals, ASignalIgnoredAtStartUpStaysIgnored) {
  const struct {
    const char* what;
    std::vector<std::string> prefix;
    std::vector<int> ignored;
    std::vector<int> sent;
    int exit_status;
    std::string err;
  } cases[] = {
      {"nohup, hang-up", {"nohup"}, {}, {SIGHUP}, 0, ""},
      {"background job, interrupt and quit", {}, {SIGINT, SIGQUIT}, {SIGINT, SIGQUIT}, 0, ""},
      {"nohup, interrupt",
       {"nohup"},
       {},
       {SIGINT},
       130,
       "permut: error (200): program aborting due to control-C event\n"},
      {"background job, hang-up",
       {},
       {SIGINT, SIGQUIT},
       {SIGHUP},
       129,
       "permut: error (200): program aborting due to window-CLOSE event\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_small_set(dir);
    bool waited = false;
    // The answers are sent once on_start returns: the signals arrive at the
    // first prompt, the run goes on with the answers if it survived them.
    const RunResult r = run_permut(
        dir, {.input = "3\n2\n0\n", .prefix = c.prefix, .ignored_signals = c.ignored, .on_start = [&](int pid) {
                waited = wait_for_console_read(pid);
                for (int s : c.sent) ::kill(pid, s);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }});
    EXPECT_TRUE(waited);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.err, c.err);
    if (c.exit_status == 0) {
      EXPECT_TRUE(r.out.starts_with(kDialogue)) << r.out;
    }
  }
}

// --- Output that takes only part of a record --------------------------------------

// Under a file-size limit the write that crosses it is short and the next one
// fails with EFBIG: the ordinary write failure, and the file cut back to its
// last whole record, whether the limit falls inside a record or after one,
// and for a file opened for appending too.
TEST(PartialWrites, FileSizeLimitEndsWithTheWriteFailureAndWholeRecords) {
  TempDir reference_dir;
  reference_dir.copy_data_set(BCG_DIR);
  const std::string answers = read_file(BCG_DIR + "/answers.txt");
  const RunResult reference = run_permut(reference_dir, {.input = answers, .fake_time = NOON});
  ASSERT_EQ(reference.exit_status, 0);
  const std::size_t boundary = whole_records_within(reference.out, 10000).size();
  const struct {
    const char* what;
    std::string before;  // already in the file, which is then opened for appending
    std::size_t limit;
  } cases[] = {
      {"inside a record", "", 10000},
      {"right after a record", "", boundary},
      {"appending, inside a record", "an earlier line\n", 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, out_dir;
    dir.copy_data_set(BCG_DIR);
    const std::string out_path = out_dir.path() + "/out.txt";
    out_dir.write("out.txt", c.before);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CLOEXEC | (c.before.empty() ? O_TRUNC : O_APPEND));
    ASSERT_GE(out, 0);
    const RunResult r = run_permut(dir, {.input = answers,
                                         .fake_time = NOON,
                                         .prefix = {"prlimit", "--fsize=" + std::to_string(c.limit)},
                                         .stdout_fd = out});
    ::close(out);
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
    EXPECT_EQ(r.exit_status, 38);
    const auto err = lines_of(r.err);
    ASSERT_GE(err.size(), 3u) << r.err;
    EXPECT_EQ(err[0], "permut: File too large");
    EXPECT_EQ(err[1], "permut: severe (38): error during write, unit -1, file CONOUT$");
    EXPECT_EQ(read_file(out_path), c.before + whole_records_within(reference.out, c.limit - c.before.size()));
  }
}

// --- Non-blocking descriptors -----------------------------------------------------

// A parent may hand over pipes in non-blocking mode: the program then waits
// for its slow reader and writer as it would on blocking ones.
TEST(NonBlockingDescriptors, SlowReaderAndWriterOnNonBlockingPipesChangeNothing) {
  const std::string answers = "13\n12\n10000\n";  // far more output than a pipe holds
  TempDir reference_dir;
  reference_dir.copy_data_set(BCG_DIR);
  const RunResult reference = run_permut(reference_dir, {.input = answers, .fake_time = NOON});
  ASSERT_EQ(reference.exit_status, 0);
  ASSERT_GT(reference.out.size(), 2u * 65536);
  const struct {
    const char* what;
    bool input, output;  // which of them is a non-blocking pipe
  } cases[] = {{"standard input", true, false}, {"standard output", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.copy_data_set(BCG_DIR);
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (c.input) ::fcntl(in[0], F_SETFL, O_NONBLOCK);
    if (c.output) ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    std::string got;
    std::thread writer, reader;
    const RunResult r = run_permut(
        dir, {.fake_time = NOON, .stdout_fd = out[1], .stdin_fd = in[0], .on_start = [&](int) {
                ::close(in[0]);
                ::close(out[1]);
                // One answer a tenth of a second.
                writer = std::thread([&] {
                  for (const std::string line : {"13\n", "12\n", "10000\n"}) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
                  }
                  ::close(in[1]);
                });
                // Starts late, when the pipe is long full, then takes
                // small pieces.
                reader = std::thread([&] {
                  std::this_thread::sleep_for(std::chrono::milliseconds(500));
                  char buf[4096];
                  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
                    got.append(buf, static_cast<std::size_t>(n));
                  ::close(out[0]);
                });
              }});
    writer.join();
    reader.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(got == reference.out) << got.size() << " bytes, want " << reference.out.size();
  }
}

// --- Data written by other tools --------------------------------------------

// An editor's byte-order mark in front of every file changes no output byte.
TEST(OtherTools, DataFilesWithAByteOrderMarkReadAsWithout) {
  TempDir plain, marked;
  plain.copy_data_set(BCG_DIR);
  for (const char* f : {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt"}) {
    std::string text = "\xEF\xBB\xBF";
    for (char c : plain.read(f)) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
    marked.write(f, text);
  }
  const std::string answers = read_file(BCG_DIR + "/answers.txt");
  const RunResult want = run_permut(plain, {.input = answers, .fake_time = NOON});
  const RunResult got = run_permut(marked, {.input = answers, .fake_time = NOON});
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

// --- Memory limits ------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

std::vector<std::string> address_space_limit(int kb) { return {"prlimit", "--as=" + std::to_string(kb * 1024)}; }

// Address-space limits from where the loader gives up (before the program
// starts) to where the whole run fits: each run ends normally, or with the
// report of condition 41 after whole records, never with an abort.
TEST(MemoryLimits, AnAllocationThatFailsEndsWithTheInsufficientMemoryReport) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs far more address space than these limits";
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  const RunResult reference = run_permut(dir, {.input = kBcgNoRunsAnswers});
  ASSERT_EQ(reference.exit_status, 0);
  int loader = 0, reports = 0, normal = 0;
  for (int kb = 4096; kb <= 16384; kb += 64) {
    SCOPED_TRACE(std::to_string(kb) + " kB");
    const RunResult r = run_permut(dir, {.input = kBcgNoRunsAnswers, .prefix = address_space_limit(kb)});
    ASSERT_EQ(r.signal, 0) << r.err;
    // The dynamic loader's own failures ("error while loading shared
    // libraries", "cannot allocate TLS data"), before the program starts.
    if (r.exit_status == 127 && r.out.empty() && r.err.find("permut: severe") == std::string::npos) {
      ++loader;
    } else if (r.exit_status == 0) {
      EXPECT_EQ(r.out, reference.out);
      EXPECT_EQ(r.err, "");
      ++normal;
    } else {
      EXPECT_EQ(r.exit_status, 41) << r.err;
      EXPECT_EQ(first_line(r.err), "permut: severe (41): insufficient virtual memory") << r.err;
      EXPECT_EQ(r.out, whole_records_within(reference.out, r.out.size()));
      ++reports;
    }
  }
  EXPECT_GT(loader, 0);
  EXPECT_GT(reports, 0);
  EXPECT_GT(normal, 0);
}

// Stack limits from where the loader cannot start the program to where the
// whole run fits: each run ends normally, with the report of condition 170
// after whole records, or, when it is a report's traceback that does not
// fit, with that report alone; a crash only before the program has started.
// The analysis itself needs about the stack the loader needs, so a limit
// between the two may not exist for the bundled example (it depends on the
// environment's size); the traceback of a report needs more, so the missing
// files always meet some limit that stops them.
TEST(StackLimits, AStackThatRunsOutEndsWithAReport) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reports stack overflows itself";
  const std::string answers = read_file(BCG_DIR + "/answers.txt");
  const std::vector<std::string> clock = {"--clock", "12:00:00"};
  const struct {
    const char* what;
    bool with_data;
    int exit_status;     // of a run that fits
    std::string report;  // of a run that fits, when the traceback does not
    bool always_stops;   // some limit between the loader's and a fit stops it
  } cases[] = {
      {"the bundled example", true, 0, "", false},
      {"missing data files", false, 24, "permut: severe (24): end-of-file during read, unit 10, file %s/OR.txt", true},
  };
  const std::string overflow = "permut: severe (170): Program Exception - stack overflow";
  for (const auto& c : cases) {
    TempDir reference_dir;
    if (c.with_data) reference_dir.copy_data_set(BCG_DIR);
    const RunResult reference = run_permut(reference_dir, {.input = answers, .args = clock});
    ASSERT_EQ(reference.exit_status, c.exit_status);
    int stopped = 0, fitted = 0;
    for (int kb = 8; kb <= 96; kb += 4) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(kb) + " kB");
      TempDir dir;
      if (c.with_data) dir.copy_data_set(BCG_DIR);
      const RunResult r = run_permut(
          dir, {.input = answers, .prefix = {"prlimit", "--stack=" + std::to_string(kb * 1024)}, .args = clock});
      if (r.signal != 0) {
        EXPECT_EQ(r.out + r.err, "") << "died by signal " << r.signal << " after it started";
        continue;
      }
      std::string report = c.report;
      if (const auto at = report.find("%s"); at != std::string::npos) report.replace(at, 2, dir.path());
      // A run that fits ends as without a limit (a traceback shows other
      // addresses each time, but as many lines).
      if (r.exit_status == c.exit_status && r.out == reference.out &&
          lines_of(r.err).size() == lines_of(reference.err).size()) {
        ++fitted;
      } else {
        EXPECT_TRUE(r.err == overflow + "\n" || (!report.empty() && r.err == report + "\n")) << r.err;
        EXPECT_EQ(r.out, whole_records_within(reference.out, r.out.size()));
        ++stopped;
      }
    }
    if (c.always_stops) {
      EXPECT_GT(stopped, 0) << c.what;
    }
    EXPECT_GT(fitted, 0) << c.what;
  }
}

}  // namespace
}  // namespace permut::testing
