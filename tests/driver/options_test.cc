// permut's command line, run as a user runs it: option errors, --help and
// --version, --clock against a frozen clock, and the --results file.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "permut_version.h"
#include "support/run_program.h"
#include "textio/list_writer.h"

namespace permut::testing {
namespace {

const std::string kHeader =
    "step,studies,subjects,pooled_or,ci_lower,ci_upper,tau2,q,df,i2,"
    "change_or,rel_weight,zobs,exceedances,runs,p_value,p_se,p_adjusted,stable";

// The results file as rows of fields, after checking its form.
std::vector<std::vector<std::string>> read_results(const std::string& text) {
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('"'), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = lines_of(text);
  EXPECT_EQ(lines.at(0), kHeader);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    rows.push_back(fields_of(lines[i]));
    EXPECT_EQ(rows.back().size(), 19u) << lines[i];
  }
  return rows;
}

float as_float(const std::string& field) { return std::strtof(field.c_str(), nullptr); }

// --- Option errors ----------------------------------------------------------

TEST(Options, BadOptionsGiveOneLineAndStatusTwoBeforeAnyPromptOrFile) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string list =
      "; the options are --help, --version, --clock HH:MM:SS, --seed N, --keep-steps, --recommended, --results FILE, --report FILE, "
      "--steps FILE";
  const std::string seed = "--seed expects a whole number from 1 to 2147483646, not ";
  const std::string time = "--clock expects a time of day HH:MM:SS, 00:00:00 to 23:59:59, not ";
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'" + list},
      {{"--bogus=1", "--clock", "12:00:00"}, "unknown option '--bogus'" + list},
      {{"-x"}, "unknown option '-x'" + list},
      // A control character in an argument is shown escaped, never sent raw.
      {{"--bo\x1b[2Jgus"}, "unknown option '--bo\\x1b[2Jgus'" + list},
      {{"--seed", "1\x1b[31mX"}, seed + "'1\\x1b[31mX'"},
      {{"answers.txt"},
       "unexpected argument 'answers.txt'; permut takes only options (its data files are read "
       "from the working directory)"},
      {{"--clock"}, "--clock needs a time of day, HH:MM:SS"},
      {{"--clock="}, "--clock needs a time of day, HH:MM:SS"},
      {{"--clock", "24:00:00"}, time + "'24:00:00'"},
      {{"--clock", "12:60:00"}, time + "'12:60:00'"},
      {{"--clock", "12:00"}, time + "'12:00'"},
      {{"--clock", "1:00:00"}, time + "'1:00:00'"},
      {{"--clock", "+1:00:00"}, time + "'+1:00:00'"},
      {{"--clock", "noon"}, time + "'noon'"},
      {{"--results"}, "--results needs a file name"},
      {{"--results="}, "--results needs a file name"},
      {{"--results", "--clock", "12:00:00"},
       "--results expects a file name, not '--clock' (write ./--clock for a file of that name)"},
      {{"--results", "OR.txt"}, "--results 'OR.txt' would replace an input file of the run; choose another name"},
      {{"--results", "./YearStep.txt"},
       "--results './YearStep.txt' would replace an input file of the run; choose another name"},
      {{"--help=no"}, "--help takes no value"},
      {{"--keep-steps=yes"}, "--keep-steps takes no value"},
      {{"--seed"}, "--seed needs a whole number, 1 to 2147483646"},
      {{"--seed", "0"}, seed + "'0'"},
      {{"--seed", "2147483647"}, seed + "'2147483647'"},
      {{"--seed", "-5"}, seed + "'-5'"},
      {{"--seed", "+5"}, seed + "'+5'"},
      {{"--seed", "12.0"}, seed + "'12.0'"},
      {{"--seed", "99999999999999999999"}, seed + "'99999999999999999999'"},
      {{"--seed", "7", "--clock", "12:00:00"}, "--seed and --clock both seed the runs; give only one of them"},
      {{"--clock", "12:00:00", "--seed=7"}, "--seed and --clock both seed the runs; give only one of them"},
      {{"--report"}, "--report needs a file name"},
      {{"--report", "-r"}, "--report expects a file name, not '-r' (write ./-r for a file of that name)"},
      {{"--report", "VAR.txt"}, "--report 'VAR.txt' would replace an input file of the run; choose another name"},
      {{"--report", "out", "--results", "./out"},
       "--report 'out' would replace the --results file; choose another name"},
      {{"--report", "steps.csv", "--steps", "steps.csv"},
       "--report 'steps.csv' would replace the --steps file; choose another name"},
      {{"--steps", "steps.csv"}, "--steps names the years of the report; give --report FILE too"},
      {{"--report", "r.txt", "--steps", "steps.csv", "--results", "./steps.csv"},
       "--results './steps.csv' would replace the --steps file; choose another name"},
      {{"--report", "r.txt", "--steps"}, "--steps needs a file name"},
      {{"--", "--clock"}, "unexpected argument '--clock'"},
      {{"--version", "x"},
       "unexpected argument 'x'; permut takes only options (its data files are read from the "
       "working directory)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.copy_data_set(BCG_DIR);
    const std::set<std::string> before = files_in(dir);
    const RunResult r = run_permut(dir, {.input = "13\n12\n10\n", .args = c.args});
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.err, "permut: " + c.message + "\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_in(dir), before);
  }
}

TEST(Options, HelpAndVersionOnStandardOutputExitZeroTouchingNothing) {
  TempDir dir;
  const RunResult help = run_permut(dir, {.args = {"--help"}});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, "");
  const std::vector<std::string> lines = lines_of(help.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Usage: permut [OPTIONS]");
  EXPECT_NE(help.out.find("\nOptions:\n"), std::string::npos);
  for (const char* option : {"--help", "--version", "--clock HH:MM:SS", "--seed N", "--keep-steps", "--results FILE",
                             "--report FILE", "--steps FILE"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(run_permut(dir, {.args = {"-h"}}).out, help.out);

  const RunResult version = run_permut(dir, {.args = {"--version"}});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, std::string("permut ") + PERMUT_VERSION + "\n");
  EXPECT_TRUE(files_in(dir).empty());
}

// --- --clock ------------------------------------------------------------------

// The option must give what a frozen clock gives, and the real clock must not
// take part: a faketime clock at another second changes nothing.
TEST(Clock, SameBytesAsAClockFrozenAtThatTimeOfDay) {
  const std::string answers = read_file(BCG_DIR + "/answers.txt");
  for (const char* when : {"12:00:00", "00:00:00", "07:31:59", "23:59:59"}) {
    TempDir frozen, fixed;
    frozen.copy_data_set(BCG_DIR);
    fixed.copy_data_set(BCG_DIR);
    const RunResult a = run_permut(frozen, {.input = answers, .fake_time = std::string("2026-01-01 ") + when});
    const RunResult b = run_permut(fixed,
                                   {.input = answers, .fake_time = "2030-06-15 03:04:05", .args = {"--clock", when}});
    EXPECT_EQ(b.exit_status, 0);
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(a.out, b.out) << when;
  }
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  const RunResult r = run_permut(dir, {.input = answers, .args = {"--clock=12:00:00"}});
  EXPECT_EQ(r.out, read_file(GOLDEN_DIR + "/bcg_1000_runs_at_noon.txt"));
}

// --- --seed and --keep-steps ------------------------------------------------------

// A run started from the clock can be stated as a seed: --clock T is --seed
// with 2 + the seconds since midnight of T, byte for byte.
TEST(Seed, ClockIsTheSeedFromTheSecondsSinceMidnight) {
  const std::string answers = "13\n12\n300\n";
  struct Case {
    std::string clock, seed;
  };
  const Case cases[] = {{"00:00:00", "2"}, {"12:00:00", "43202"}, {"23:59:59", "86401"}};
  for (const Case& c : cases) {
    TempDir by_clock, by_seed;
    by_clock.copy_data_set(BCG_DIR);
    by_seed.copy_data_set(BCG_DIR);
    const RunResult a = run_permut(by_clock, {.input = answers, .args = {"--clock", c.clock}});
    const RunResult b = run_permut(by_seed, {.input = answers, .args = {"--seed", c.seed}});
    EXPECT_EQ(b.exit_status, 0);
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(a.out, b.out) << c.seed;
  }
  // Seeds beyond a day's seconds, up to the largest, run and give other draws.
  std::set<std::string> reports;
  for (const char* seed : {"1", "86402", "2147483646"}) {
    TempDir dir;
    dir.copy_data_set(BCG_DIR);
    const RunResult r = run_permut(dir, {.input = answers, .args = {"--seed", seed}});
    EXPECT_EQ(r.exit_status, 0) << seed;
    reports.insert(r.out);
  }
  EXPECT_EQ(reports.size(), 3u);
}

// --keep-steps changes only the runs' draws: the tables before the runs, the
// run records and the results' columns of the observed order are as without
// it; only the counts after the runs differ.
TEST(KeepSteps, TranscriptAndObservedColumnsAsWithoutIt) {
  const std::string answers = "33\n13\n200\n";
  TempDir plain, kept;
  plain.copy_data_set(LAU1992_DIR);
  kept.copy_data_set(LAU1992_DIR);
  const RunResult a = run_permut(plain, {.input = answers, .args = {"--seed", "43202", "--results", "r.csv"}});
  const RunResult b = run_permut(kept,
                                 {.input = answers, .args = {"--seed", "43202", "--keep-steps", "--results", "r.csv"}});
  ASSERT_EQ(b.exit_status, 0) << b.err;
  EXPECT_EQ(a.out, read_file(GOLDEN_DIR + "/lau1992_200_runs_at_noon.txt"));
  const std::vector<std::string> ra = records_of(a.out), rb = records_of(b.out);
  ASSERT_EQ(ra.size(), rb.size());
  // The report: the blank record after the last run record, then its rows.
  const auto report = std::find(ra.begin(), ra.end(), " run=" + format_integer(200)) - ra.begin() + 2;
  for (std::ptrdiff_t i = 0; i < report; ++i)
    EXPECT_EQ(ra[static_cast<std::size_t>(i)], rb[static_cast<std::size_t>(i)]) << i;
  const auto rows_a = read_results(plain.read("r.csv")), rows_b = read_results(kept.read("r.csv"));
  ASSERT_EQ(rows_a.size(), rows_b.size());
  bool some_count_differs = false;
  for (std::size_t j = 0; j < rows_a.size(); ++j) {
    EXPECT_EQ(std::vector<std::string>(rows_a[j].begin(), rows_a[j].begin() + 13),
              std::vector<std::string>(rows_b[j].begin(), rows_b[j].begin() + 13));
    some_count_differs = some_count_differs || rows_a[j][13] != rows_b[j][13];
  }
  EXPECT_TRUE(some_count_differs);
}

// --- --results ------------------------------------------------------------------

struct ResultsRun {
  RunResult run;
  std::string csv;
};

ResultsRun run_with_results(const std::string& set, const std::string& answers) {
  TempDir dir;
  dir.copy_data_set(set);
  ResultsRun r{run_permut(dir, {.input = answers, .args = {"--clock", "12:00:00", "--results", "results.csv"}}), ""};
  EXPECT_EQ(r.run.exit_status, 0) << r.run.err;
  EXPECT_EQ(r.run.err, "");
  std::set<std::string> expected = {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt", "results.csv"};
  EXPECT_EQ(files_in(dir), expected);
  r.csv = dir.read("results.csv");
  return r;
}

// Every value the transcript prints, printed from the file's value, is the
// transcript's field: the file holds the program's own floats.
TEST(Results, RowsCarryTheTranscriptsValues) {
  const ResultsRun r = run_with_results(BCG_DIR, read_file(BCG_DIR + "/answers.txt"));
  EXPECT_EQ(r.run.out, read_file(GOLDEN_DIR + "/bcg_1000_runs_at_noon.txt"));
  const auto rows = read_results(r.csv);
  const std::vector<std::string> rec = records_of(r.run.out);
  ASSERT_EQ(rows.size(), 12u);
  // Records: 6 of dialogue, the pooled header and 12 rows, a blank, the
  // stability header and 11 rows, a blank, 1000 runs, a blank, the report.
  std::set<std::string> report(rec.begin() + 6 + 1 + 12 + 1 + 1 + 11 + 1 + 1000 + 1, rec.end());
  const std::string studies[] = {"1", "2", "3", "4", "5", "6", "7", "9", "10", "11", "12", "13"};
  for (int j = 1; j <= 12; ++j) {
    const std::vector<std::string>& f = rows[j - 1];
    SCOPED_TRACE(j);
    EXPECT_EQ(f[0], std::to_string(j));
    EXPECT_EQ(f[1], studies[j - 1]);
    EXPECT_EQ(std::stoi(f[8]), std::stoi(f[1]) - 1);
    EXPECT_EQ(rec[6 + j], format_integer(j) + format_real(as_float(f[3])));
    EXPECT_EQ(f[14], "1000");
    if (j == 12) {
      for (int k : {10, 11, 12, 13, 15, 16, 17, 18}) EXPECT_EQ(f[k], "") << k;
      continue;
    }
    EXPECT_EQ(rec[6 + 14 + j],
              format_real(as_float(f[10])) + format_real(as_float(f[11])) + format_real(as_float(f[12])));
    const float p = as_float(f[15]);
    EXPECT_EQ(p, static_cast<float>(std::stod(f[13]) / 1000.0));
    // The Monte Carlo standard error of that p-value.
    const double pd = static_cast<double>(p);
    EXPECT_EQ(as_float(f[16]), static_cast<float>(std::sqrt(pd * (1.0 - pd) / 1000.0)));
    // stable: from the step after the last adjusted p-value below 0.05 on;
    // here none is below it.
    EXPECT_GE(as_float(f[17]), 0.05f);
    EXPECT_EQ(f[18], "1");
    // Steps with p >= 0.05 are the report's rows; here every step has one.
    EXPECT_EQ(report.count(format_integer(j) + format_real(as_float(f[12])) + " sig" + format_real(p)), 1u);
  }
}

// Against a double-precision meta-analysis package: the pooled odds ratio, tau2
// and the limits from its pooled estimate and standard error.
TEST(Results, AgreeWithTheReferencePackageToFloatPrecision) {
  struct Set {
    std::string dir, answers, reference;
  };
  const Set sets[] = {{BCG_DIR, "13\n12\n20\n", BCG_DIR + "/reference_cumulative.txt"},
                      {LAU1992_DIR, "33\n13\n20\n", LAU1992_DIR + "/reference_cumulative.txt"}};
  for (const Set& s : sets) {
    const auto rows = read_results(run_with_results(s.dir, s.answers).csv);
    std::istringstream ref(read_file(s.reference));
    std::string line;
    std::getline(ref, line);  // # step K year pooled_OR tau2 log_OR se_log_OR ci_lb_OR ci_ub_OR
    std::size_t n = 0;
    for (; std::getline(ref, line); ++n) {
      std::istringstream in(line);
      int step, k, year;
      double pooled, tau2, log_or, se, lower, upper;
      in >> step >> k >> year >> pooled >> tau2 >> log_or >> se >> lower >> upper;
      ASSERT_LT(n, rows.size());
      const std::vector<std::string>& f = rows[n];
      SCOPED_TRACE(s.dir + " step " + f[0]);
      EXPECT_EQ(std::stoi(f[1]), k);
      EXPECT_NEAR(std::stod(f[3]), pooled, 2e-6 * pooled);
      EXPECT_NEAR(std::stod(f[4]), lower, 4e-6 * lower);
      EXPECT_NEAR(std::stod(f[5]), upper, 4e-6 * upper);
      // A single study leaves a rounding residue in place of 0.
      EXPECT_NEAR(std::stod(f[6]), tau2, 2e-5 * tau2 + 1e-6);
      const double q = std::stod(f[7]);
      const int df = std::stoi(f[8]);
      if (df >= 1)
        EXPECT_FLOAT_EQ(std::stof(f[9]), static_cast<float>(std::fmax(0.0, (q - df) / q)));
      else
        EXPECT_EQ(f[9], "");
    }
    EXPECT_EQ(n, rows.size());
  }
}

// What R's read.csv and Python's csv module need: a header, plain unquoted
// fields, one LF per row, numbers they read; the floats read back exactly.
TEST(Results, PythonsCsvModuleReadsEveryValue) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  ASSERT_EQ(run_permut(dir, {.input = "13\n12\n0\n", .args = {"--results", "r.csv"}}).exit_status, 0);
  const std::string script =
      "import csv, sys\n"
      "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
      "assert len(rows) == 12, len(rows)\n"
      "for r in rows:\n"
      "    for k, v in r.items():\n"
      "        if v != '': float(v)\n"
      "print(rows[0]['pooled_or'], rows[11]['tau2'], rows[0]['p_value'] == '', rows[0]['exceedances'])\n";
  dir.write("check.py", script);
  const RunResult py = run_permut(dir,
                                  {.program = "python3", .args = {dir.path() + "/check.py", dir.path() + "/r.csv"}});
  EXPECT_EQ(py.exit_status, 0) << py.err;
  EXPECT_EQ(py.out, "0.3911383 0.36634347 True 0\n");
}

// A run that stops, or is interrupted, leaves no results file and no
// temporary; a results file from an earlier run stays as it was.
TEST(Results, StoppedOrInterruptedRunLeavesNothing) {
  {
    TempDir dir;
    dir.copy_data_set(BCG_DIR);
    dir.write("YearStep.txt", "13\n");
    dir.write("old.csv", "an earlier run\n");
    const std::set<std::string> before = files_in(dir);
    for (const char* name : {"results.csv", "old.csv"}) {
      const RunResult r = run_permut(dir, {.input = "13\n1\n10\n", .args = {"--results", name}});
      EXPECT_EQ(r.exit_status, 161);
      EXPECT_EQ(files_in(dir), before);
    }
    EXPECT_EQ(dir.read("old.csv"), "an earlier run\n");
  }
  TempDir dir;
  dir.copy_data_set(LAU1992_DIR);
  const std::set<std::string> before = files_in(dir);
  std::thread interrupter;
  const RunResult r = run_permut(
      dir, {.input = "33\n13\n2147483647\n", .args = {"--results", "results.csv"}, .on_start = [&](int pid) {
              interrupter = std::thread([pid] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(pid, SIGINT);
              });
            }});
  interrupter.join();
  EXPECT_EQ(r.exit_status, interrupt_cases().front().exit_status);
  EXPECT_EQ(files_in(dir), before);
}

// A results file that cannot be written is refused before the first prompt:
// one line naming the file and the reason, status 2, nothing read from
// standard input or written to standard output, and nothing created.
TEST(Results, UnwritableDestinationIsRefusedBeforeTheRun) {
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  ::mkdir((dir.path() + "/taken.csv").c_str(), 0755);
  const bool links = !testing_windows_program();
  if (links) ::symlink("nowhere.csv", (dir.path() + "/dangling.csv").c_str());
  const std::set<std::string> before = files_in(dir);
  struct Case {
    std::string name, reason;
    bool linux_only;  // symbolic links; a control character, which Windows refuses in a name
  };
  const Case cases[] = {
      {"missing/results.csv", "its folder " + report_path(dir, "missing") + " does not exist or may not be written",
       false},
      {"taken.csv", "it is a folder", false},
      {"miss\x1b[31m/results.csv",
       "its folder " + report_path(dir, "miss\\x1b[31m") + " does not exist or may not be written", true},
      {"dangling.csv", "it is a symbolic link to nowhere.csv, which does not exist", true},
  };
  for (const Case& c : cases) {
    if (c.linux_only && !links) continue;
    const RunResult r = run_permut(dir, {.input = read_file(BCG_DIR + "/answers.txt"), .args = {"--results", c.name}});
    EXPECT_EQ(r.out, "") << c.name;
    std::string shown = c.name;  // the name as the message shows it: ESC escaped
    if (const std::size_t esc = shown.find('\x1b'); esc != std::string::npos) shown.replace(esc, 1, "\\x1b");
    EXPECT_EQ(r.err, "permut: cannot write the results file " + report_path(dir, shown) + ": " + c.reason + "\n");
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(files_in(dir), before);
  }
}

// The results file must not be the transcript's own file, nor the answers':
// `permut --results run.txt < answers.txt > run.txt` would lose the one or the other.
TEST(Results, StandardOutputOrInputAsTheResultsFileIsRefused) {
  if (testing_windows_program()) GTEST_SKIP() << "descriptors handed over by a Linux parent";
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  dir.write("answers.txt", read_file(BCG_DIR + "/answers.txt"));
  dir.write("run.txt", "an earlier transcript\n");
  const int out = ::open((dir.path() + "/run.txt").c_str(), O_WRONLY | O_APPEND);
  const int in = ::open((dir.path() + "/answers.txt").c_str(), O_RDONLY);
  ASSERT_GE(out, 0);
  ASSERT_GE(in, 0);
  const RunResult to_out = run_permut(dir, {.args = {"--results", "run.txt"}, .stdout_fd = out, .stdin_fd = in});
  EXPECT_EQ(to_out.exit_status, 2);
  EXPECT_EQ(to_out.err, "permut: cannot write the results file " + dir.path() +
                            "/run.txt: it is the file standard output goes to, and the transcript would be lost\n");
  const RunResult to_in = run_permut(dir, {.args = {"--results", "./answers.txt"}, .stdin_fd = in});
  EXPECT_EQ(to_in.exit_status, 2);
  EXPECT_EQ(to_in.err, "permut: cannot write the results file " + dir.path() +
                           "/./answers.txt: it is the file standard input comes from\n");
  ::close(out);
  ::close(in);
  EXPECT_EQ(dir.read("run.txt"), "an earlier transcript\n");
  EXPECT_EQ(dir.read("answers.txt"), read_file(BCG_DIR + "/answers.txt"));
}

// What the destination is decides how it is written: a link keeps pointing at
// its replaced target, a device or pipe is written straight into and stays
// what it is, and a write that fails there is reported after the transcript
// with status 4.
TEST(Results, DestinationKindsAreWrittenByWhatTheyAre) {
  if (testing_windows_program()) GTEST_SKIP() << "links, FIFOs and devices of the Linux side";
  const std::string answers = "13\n12\n0\n";
  TempDir reference;
  reference.copy_data_set(BCG_DIR);
  const RunResult plain = run_permut(reference, {.input = answers, .args = {"--results", "r.csv"}});
  ASSERT_EQ(plain.exit_status, 0);
  const std::string csv = reference.read("r.csv");
  const std::string transcript = plain.out;

  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  {  // A link to a file: the file is replaced, the link stays.
    dir.write("real.csv", "old\n");
    ::symlink("real.csv", (dir.path() + "/link.csv").c_str());
    const RunResult r = run_permut(dir, {.input = answers, .args = {"--results", "link.csv"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() + "/link.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.read("real.csv"), csv);
  }
  {  // /dev/stdout: the CSV follows the transcript on standard output.
    const RunResult r = run_permut(dir, {.input = answers, .args = {"--results", "/dev/stdout"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, transcript + csv);
  }
  {  // A FIFO: its reader gets the CSV; it stays a FIFO.
    const std::string fifo = dir.path() + "/results.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::string got;
    std::thread reader([&] { got = read_file(fifo); });
    const RunResult r = run_permut(dir, {.input = answers, .args = {"--results", "results.fifo"}});
    reader.join();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(got, csv);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  {  // /dev/null (as root the device could be replaced): stays the null device.
    const RunResult r = run_permut(dir, {.input = answers, .args = {"--results", "/dev/null"}});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  {  // A device that takes nothing: the transcript, then the reason, status 4.
    const RunResult r = run_permut(dir, {.input = answers, .args = {"--results", "/dev/full"}});
    EXPECT_EQ(r.out, transcript);
    EXPECT_EQ(r.err, "permut: cannot write the results file /dev/full: No space left on device\n");
    EXPECT_EQ(r.exit_status, 4);
  }
  EXPECT_EQ(files_in(dir), (std::set<std::string>{"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt", "real.csv",
                                                  "link.csv", "results.fifo"}));
}

// Temporaries that killed runs left beside the results file never block a
// run, and are reclaimed by the next one.
TEST(Results, StaleTemporariesAreReclaimed) {
  if (testing_windows_program()) GTEST_SKIP() << "file times set from the Linux side";
  TempDir dir;
  dir.copy_data_set(BCG_DIR);
  const std::string stale = ".r.csv.permut-abcdefghijkl.new";
  dir.write(stale, "a killed run's half\n");
  const std::string path = dir.path() + "/" + stale;
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(path, old);
  dir.write(".other.csv.permut-abcdefghijkl.new", "another file's\n");
  std::filesystem::last_write_time(dir.path() + "/.other.csv.permut-abcdefghijkl.new", old);
  const RunResult r = run_permut(dir, {.input = "13\n12\n0\n", .args = {"--results", "r.csv"}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_FALSE(dir.exists(stale));
  EXPECT_TRUE(dir.exists(".other.csv.permut-abcdefghijkl.new"));  // not this run's file
  EXPECT_TRUE(dir.exists("r.csv"));
}

}  // namespace
}  // namespace permut::testing
