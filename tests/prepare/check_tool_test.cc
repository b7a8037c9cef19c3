// permut-prepare --check as a user runs it: a folder of data files, the
// report, the exit status, and the folder left exactly as it was; and the
// check agrees with what the program itself then does.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "support/run_program.h"

namespace {

using permut::testing::read_file;
using permut::testing::RunResult;
using permut::testing::source_dir;
using permut::testing::TempDir;

// run_permut starts whichever program it is given; naming the permut-prepare binary here replaces
// permut itself, which the same helper runs when no program is named. Both can then work on the
// same folder.
RunResult prepare(const TempDir& dir, std::vector<std::string> args) {
  return run_permut(dir, {.program = PERMUT_PREPARE_BINARY, .args = std::move(args)});
}

// Every entry of a folder with its content and modification time.
std::map<std::string, std::string> snapshot(const std::string& path) {
  // Keyed by name, so the order in which readdir returns entries does not matter, and an added,
  // removed or renamed entry makes two snapshots differ.
  std::map<std::string, std::string> entries;
  DIR* d = ::opendir(path.c_str());
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // lstat does not follow a symbolic link, so a link is recorded as itself and not as the file
    // it points to.
    struct stat st {};
    ::lstat((path + "/" + n).c_str(), &st);
    // Opening a pipe for reading waits for a writer, and one of the tests below puts a pipe in
    // place of VAR.txt, so content is read from regular files alone. Subfolders get the same
    // marker and are not entered.
    std::string content = S_ISREG(st.st_mode) ? read_file(path + "/" + n) : "(not a file)";
    // The time, down to nanoseconds, shows a file that was rewritten with identical bytes, which
    // its content alone would not.
    entries[n] = content + "@" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  ::closedir(d);
  return entries;
}

const std::string BCG = "examples/bcg";

// copy_data_set brings the data files but not answers.txt, which the check reads for the numbers
// of studies and steps, so that file is copied here. A test that wants the folder without it calls
// copy_data_set directly.
void copy_folder(const TempDir& dir, const std::string& folder) {
  dir.copy_data_set(source_dir() + "/" + folder);
  dir.write("answers.txt", read_file(source_dir() + "/" + folder + "/answers.txt"));
}

TEST(CheckTool, BundledFoldersAndAPreparedOneHaveNoProblems) {
  for (const std::string& folder : {BCG, std::string("tests/data/lau1992")}) {
    TempDir dir;
    copy_folder(dir, folder);
    const RunResult r = prepare(dir, {"--check"});
    EXPECT_EQ(r.exit_status, 0) << folder;
    EXPECT_EQ(r.err, "");
    // The counts in the report come from each folder's own answers.txt, as none are given on the
    // command line.
    const std::string counts = folder == BCG ? "13 studies and 12 steps" : "33 studies and 13 steps";
    EXPECT_EQ(r.out, "No problems: permut reads " + counts + " from this folder as they are.\n");
  }
  // What the tool prepares must pass its own check: this folder is made from the CSV file beside
  // the bundled one, and the counts expected are the same as there.
  TempDir dir;
  dir.write("t.csv", read_file(source_dir() + "/examples/bcg/trials.csv"));
  ASSERT_EQ(prepare(dir, {"t.csv", "--dir", "made"}).exit_status, 0);
  // The folder is given with a slash at its end, and the report names it without one.
  const RunResult r = prepare(dir, {"--check", "made/"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "No problems: permut reads 13 studies and 12 steps from made as they are.\n");
}

// One change to the bcg folder per case: the whole report, the status, an
// untouched folder, and the program's own verdict on the same folder.
TEST(CheckTool, EachProblemIsReportedWithFileAndLineAndMatchesWhatTheProgramDoes) {
  // A case is a set of edits laid over a fresh copy of the bcg folder. The status follows the
  // check's own findings: 1 with at least one error, 0 with warnings alone. program_fails is
  // separate because the two can differ: a step count of 12.7 is an error to the check, but the
  // program reads 12 and ends normally.
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;  // replaced; "" removes the file
    std::string report;
    int status;
    bool program_fails;  // stops, or prints Infinity or NaN
  };
  // A file of one value a line with the value at `line` replaced.
  const auto with_value = [](const std::string& text, std::size_t line, const std::string& value) {
    // Lines count from 1, as in the reports. Each line is written back with a line end, including
    // a last line that had none, and a number past the last line changes nothing.
    std::istringstream in(text);
    std::string out, l;
    for (std::size_t i = 1; std::getline(in, l); ++i) out += (i == line ? value : l) + "\n";
    return out;
  };
  // Starts from the bundled file, not from the copy under test, and returns the whole new text. A
  // result can go through with_value again to change a second line, as the case with odds ratios
  // 1e-30 and 1e30 does.
  const auto bcg_with = [&](const std::string& name, std::size_t line, const std::string& value) {
    return with_value(read_file(source_dir() + "/examples/bcg/" + name), line, value);
  };
  const std::string bcg_or = read_file(source_dir() + "/examples/bcg/OR.txt");
  // The text searched for is the twelfth value of the file, so what comes before it is 11 values,
  // two short of the 13 studies. If the data file were rewritten with other digits, find would
  // return npos and the whole file would be kept.
  const std::string first_eleven_or = bcg_or.substr(0, bcg_or.find("0.233063682"));
  const std::vector<Case> cases = {
      {"too few values",
       {{"OR.txt", first_eleven_or}},
       "error: OR.txt holds 11 values; 13 studies were asked for, so the program stops at the end of the file.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"extra values",
       {{"VAR.txt", read_file(source_dir() + "/examples/bcg/VAR.txt") + "0.5 0.6\n"}},
       "warning: VAR.txt, line 14: the file holds 15 values; the program reads the first 13 and ignores the rest from "
       "here on.\n"
       "1 warning; permut would run normally.\n",
       0,
       false},
      {"extra text",
       {{"YearStep.txt", "1 2 3 4 5 6 7 9 10 11 12 13 end\n"}},
       "warning: YearStep.txt, line 1: \"end\" after the 12 values the program reads is not a number; the program "
       "ignores it.\n"
       "1 warning; permut would run normally.\n",
       0,
       false},
      {"a missing file",
       {{"VAR.txt", ""}},
       "error: VAR.txt is missing; the program would create it empty and stop at its end.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a name in the wrong case",
       {{"VAR.txt", ""}, {"Var.txt", read_file(source_dir() + "/examples/bcg/VAR.txt")}},
       "error: VAR.txt is missing; the program would create it empty and stop at its end. Var.txt is there, but "
       "names are case-sensitive: rename it VAR.txt.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a decimal comma that adds a value",
       {{"OR.txt", "0.391138273\n0,188965517\n" + bcg_or.substr(bcg_or.find("0.383612619"))}},
       "error: OR.txt, line 2: \"0,188965517\" is read as two values, 0 and 188965517; a decimal number is written "
       "with a point (0.188965517).\n"
       "error: OR.txt, line 2: the odds ratio 0 of study 2 is not positive; the program cannot take its logarithm "
       "and stops.\n"
       "warning: OR.txt, line 13: the file holds 14 values (the decimal comma on line 2 made two values of one); the "
       "program reads the first 13 and ignores the rest from here on.\n"
       "2 errors and 1 warning: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a decimal comma and a word",
       {{"OR.txt", "0,391\n0.189 five\n0.38 0.25 0.24 0.62 1.56 0.8 0.19 0.71 0.98\n"}},
       "error: OR.txt, line 1: \"0,391\" is read as two values, 0 and 391; a decimal number is written with a point "
       "(0.391).\n"
       "error: OR.txt, line 1: the odds ratio 0 of study 1 is not positive; the program cannot take its logarithm "
       "and stops.\n"
       "error: OR.txt, line 2: \"five\" is read as the logical value false (0), not as a number (value 4).\n"
       "3 errors: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a repeated logical value and an empty value",
       {{"OR.txt", "0.39 0.19 3*T 0.25 0.6,,1.5 0.8 0.2 0.7 0.98\n"}},
       "error: OR.txt, line 1: \"3*T\" is read as the logical value true (-1), not as a number (values 3 to 5).\n"
       "error: OR.txt, line 1: an empty value (a comma with no value before it, or r*) leaves value 8 at 0.\n"
       "2 errors: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a variance of 0 and a syntax error",
       {{"VAR.txt", "0.35 0.2 0 0.4 0.07 0.05 0.5 0.05 0.2 0.01 0.07 0.02 0.004\n"},
        {"NoSubjects.txt", "262 609 2992 451 3381 14776 4839 10877 3174 77972 34767 26465 1767x2\n"}},
       "error: VAR.txt, line 1: the variance 0 of study 3 is not positive.\n"
       "error: NoSubjects.txt, line 1: \"1767x2\" is not a number; the program stops there (syntax error, condition "
       "59).\n"
       "2 errors: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"subjects not whole, and negative",
       {{"NoSubjects.txt", "262\n609.5\n2992\n451\n3381\n14776\n4839\n10877\n3174\n77972\n34767\n26465\n-5\n"}},
       "error: NoSubjects.txt, line 2: 609.5 subjects in study 2 is not a whole number; the program reads 609.\n"
       "error: NoSubjects.txt, line 13: -5 subjects in study 13 is negative.\n"
       "2 errors: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"steps that do not increase, exceed the studies or are not whole",
       {{"YearStep.txt", "1\n2\n3.5\n3\n5\n6\n7\n9\n10\n11\n12\n14\n"}},
       "error: YearStep.txt, line 3: step 3 is 3.5, not a whole number; the program pools the first 3 studies.\n"
       "error: YearStep.txt, line 4: step 4 pools 3 studies, no more than step 3 (3); each value counts the studies "
       "up to its step.\n"
       "error: YearStep.txt, line 12: step 12 is 14, more than the 13 studies.\n"
       "3 errors: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a conversion failure and a slash",
       {{"OR.txt", "1e39\n"}, {"VAR.txt", "0.3 0.2 /\n"}},
       "error: OR.txt, line 1: \"1e39\" does not fit a single-precision real; the program stops there (conversion "
       "error, condition 64).\n"
       "error: VAR.txt, line 1: \"/\" ends the list, so values 3 to 13 stay 0.\n"
       "2 errors: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a subnormal variance",
       {{"VAR.txt", bcg_with("VAR.txt", 4, "1e-40")}},
       "error: VAR.txt, line 4: the variance 9.9999461e-41 of study 4: its weight 1/VAR is so large that the "
       "program's sums of weights overflow single precision, and the program stops or prints NaN.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a variance too large",
       {{"VAR.txt", bcg_with("VAR.txt", 5, "6e5")}},
       "error: VAR.txt, line 5: the variance 600000 of study 5: a step that pools this study alone has a standard "
       "error whose exponential overflows, and the program stops.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a subnormal odds ratio",
       {{"OR.txt", bcg_with("OR.txt", 1, "1e-40")}},
       "error: OR.txt, line 1: the odds ratio 9.9999461e-41 of study 1: it is subnormal in single precision: the "
       "pooled odds ratios lose their precision and the program prints Infinity or NaN.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"odds ratios too far apart",
       {{"OR.txt", with_value(bcg_with("OR.txt", 1, "1e-30"), 2, "1e30")}},
       "error: OR.txt, line 2: the odds ratio 1.00000002e+30 of study 2 is more than 1e+15 times the odds ratio "
       "1e-30 of study 1; the program's statistic squares the changes of the pooled odds ratio, which then "
       "overflow single precision, and it prints Infinity.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"no subjects, and too many in all",
       {{"NoSubjects.txt", with_value(bcg_with("NoSubjects.txt", 3, "0"), 6, "2147483000")}},
       "error: NoSubjects.txt, line 3: 0 subjects in study 3; every study needs at least 1: the program weights "
       "each step of its statistic by its subjects, and with none up to the last step it divides 0 by 0 and "
       "stops.\n"
       "error: NoSubjects.txt, line 13: the 13 studies have 2147822579 subjects in all, more than 2147483647; the "
       "program's 32-bit sums wrap and it stops.\n"
       "2 errors: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a word with terminal escapes",
       {{"NoSubjects.txt", bcg_with("NoSubjects.txt", 2, "6\x1b]0;x\x07")}},
       "error: NoSubjects.txt, line 2: \"6\\x1b]0;x\\x07\" is not a number; the program stops there (syntax error, "
       "condition 59).\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"a last step short of the studies",
       {{"YearStep.txt", "1 2 3 4 5 6 7 8 9 10 11 12\n"}},
       "warning: YearStep.txt, line 1: the last step pools 12 of the 13 studies.\n"
       "1 warning; permut would run normally.\n",
       0,
       false},
      {"too many steps for the studies",
       {{"answers.txt", "13\n101\n1000\n"}},
       "error: 101 steps; the program holds at most 100 and stops at the 101st (array bounds exceeded, condition "
       "161).\n"
       "The data files are read once the numbers of studies and steps are right.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"one step",
       {{"answers.txt", "13\n1\n1000\n"}},
       "error: 1 step; the analysis needs at least 2.\n"
       "The data files are read once the numbers of studies and steps are right.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"answers: a word and a fraction",
       {{"answers.txt", "13\n12.7\nfive\n"}},
       "error: answers.txt, line 2: \"12.7\" is not a whole number; the program reads 12 as the number of steps.\n"
       "error: answers.txt, line 3: \"five\" is read as the logical value false (0), not as the number of runs.\n"
       "warning: answers.txt: 0 runs; the program then gives no p-values.\n"
       "2 errors and 1 warning: permut would stop, or give a result that was not meant.\n",
       1,
       false},
      {"answers: too few, after a byte order mark",
       {{"answers.txt",
         "\xEF\xBB\xBF"
         "13\n12\n"}},
       "error: answers.txt, line 1: the file starts with a byte order mark, which the program reads as text at its "
       "first question (syntax error, condition 59).\n"
       "The data files are read once the numbers of studies and steps are known.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"answers: all on one line",
       {{"answers.txt", "13 12 1000\n"}},
       "error: answers.txt holds 1 answer; the program asks three questions (studies, steps, runs) and stops at its "
       "end (each answer goes on a line of its own: after an answer the rest of its line is ignored).\n"
       "The data files are read once the numbers of studies and steps are known.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
      {"answers: too few",
       {{"answers.txt", "13\n12\n"}},
       "error: answers.txt holds 2 answers; the program asks three questions (studies, steps, runs) and stops at its "
       "end.\n"
       "The data files are read once the numbers of studies and steps are known.\n"
       "1 error: permut would stop, or give a result that was not meant.\n",
       1,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    copy_folder(dir, BCG);
    // The map goes through names in byte order, so in the wrong-case entry VAR.txt is removed
    // before Var.txt is written. That case needs a file system that tells the two names apart.
    for (const auto& [name, content] : c.files) {
      // Empty content means the file is deleted, so a case cannot use this table to put an empty
      // file in place.
      if (content.empty())
        ::unlink((dir.path() + "/" + name).c_str());
      else
        dir.write(name, content);
    }
    const auto before = snapshot(dir.path());
    const RunResult r = prepare(dir, {"--check"});
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, c.status);
    // This comparison has to come before the program runs: permut works in the same folder and
    // creates a missing data file empty, as the report for a missing VAR.txt says.
    EXPECT_EQ(snapshot(dir.path()), before);

    // The program on the same folder: it stops or prints non-finite values
    // where the check says so, and runs to a normal end where the check
    // finds nothing amiss.
    const std::string answers = dir.read("answers.txt");
    // The text the check read from answers.txt becomes the program's standard input, so both judge
    // the same answers, including a byte order mark or a missing last answer.
    const RunResult run = run_permut(dir, {.input = answers, .args = {"--clock", "12:00:00"}});
    const bool finite = run.out.find("Infinity") == std::string::npos && run.out.find("NaN") == std::string::npos;
    // Compared for equality, so the test fails both when the program stops on a folder expected to
    // work and when it runs normally on one expected to fail.
    EXPECT_EQ(run.exit_status != 0 || !finite, c.program_fails) << run.err;
  }
}

TEST(CheckTool, CountsFromTheCommandLineAndUsageErrors) {
  TempDir dir;
  dir.copy_data_set(source_dir() + "/" + BCG);  // no answers.txt
  // Without answers.txt and without counts there is nothing to hold the data files against, so the
  // check reports that one error and leaves the data files unread.
  RunResult r = prepare(dir, {"--check"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "error: answers.txt is missing; give the counts with --studies N --steps M, or prepare the folder again.\n"
            "The data files are read once the numbers of studies and steps are known.\n"
            "1 error: permut would stop, or give a result that was not meant.\n");
  // The counts on the command line take the place of answers.txt, and "." means the same folder as
  // no name at all, with the same wording in the report.
  r = prepare(dir, {"--check", ".", "--studies", "13", "--steps", "12"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "No problems: permut reads 13 studies and 12 steps from this folder as they are.\n");
  // The count given is what the files are held against: one study more than the 13 values makes
  // OR.txt too short. Only that message is looked for; the rest of the report is left open.
  r = prepare(dir, {"--check", "--studies", "14", "--steps", "12"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("error: OR.txt holds 13 values; 14 studies were asked for"), std::string::npos) << r.out;

  // A pipe in place of a data file is reported, not waited on.
  ASSERT_EQ(::mkfifo((dir.path() + "/VAR.txt.fifo").c_str(), 0666), 0);
  // mkfifo fails on a name that exists, so the pipe is made under another name and renamed, which
  // replaces the regular file in one step.
  ASSERT_EQ(::rename((dir.path() + "/VAR.txt.fifo").c_str(), (dir.path() + "/VAR.txt").c_str()), 0);
  // Nothing writes to this pipe, so a check that opened it in the ordinary blocking way would
  // never return.
  r = prepare(dir, {"--check", "--studies", "13", "--steps", "12"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "error: VAR.txt is not a regular file (a pipe or a device); the check does not read it.\n"
            "1 error: permut would stop, or give a result that was not meant.\n");

  const auto before = snapshot(dir.path());
  // These are mistakes in the command itself: a file or a missing folder where a folder belongs,
  // one count without the other, options of preparing used with --check, counts without --check,
  // and a count that is not a number. Status 2 sets them apart from status 1, which means problems
  // found in the data.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--check", "OR.txt"},
                                             {"--check", "no-such-folder"},
                                             {"--check", "--studies", "13"},
                                             {"--check", "--force"},
                                             {"--check", "--dir", "x"},
                                             {"t.csv", "--studies", "13", "--steps", "12"},
                                             {"--check", "--studies", "many", "--steps", "12"}}) {
    SCOPED_TRACE(args.back());
    r = prepare(dir, args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match at the start only, so this tests that the message begins
    // with the program's name.
    EXPECT_EQ(r.err.rfind("permut-prepare: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // One comparison covers the seven commands; a folder x made by --dir would appear here as a new
  // entry.
  EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
