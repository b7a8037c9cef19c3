// permut-prepare as a user runs it: a CSV table in a fresh folder, the files
// it leaves there, what it says and its exit status.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "permut_version.h"
#include "support/run_program.h"

namespace {

using permut::testing::files_in;
using permut::testing::read_file;
using permut::testing::RunResult;
using permut::testing::source_dir;
using permut::testing::TempDir;

// The tests write a table into a temporary folder, run the prepare program there through this
// helper, and compare its exit status, both output streams and the files left behind with the
// expected text. A message check is mostly on the exact text, so changed wording in the program
// has to be changed here too. The helper has no using-declaration for run_permut; its TempDir
// argument brings in the lookup in permut::testing. Arguments go to the program as a list, so a
// name with a space or an escape byte needs no quoting.
RunResult prepare(const TempDir& dir, std::vector<std::string> args) {
  return run_permut(dir, {.program = PERMUT_PREPARE_BINARY, .args = std::move(args)});
}

// A set rather than a list, because the folder checks compare it whole with what files_in returns:
// a missing output fails them, and so does a temporary file left over.
const std::set<std::string> WRITTEN{"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt", "answers.txt", "steps.csv"};

// Takes its argument by value so that the caller's set stays as it was. Names present on both
// sides merge, so an input that already bears an output name would count once.
std::set<std::string> with_written(std::set<std::string> names) {
  names.insert(WRITTEN.begin(), WRITTEN.end());
  return names;
}

// The values of a data file as the floats nearest to them.
std::vector<float> values(const std::string& text) {
  // Comparing as floats makes two spellings of one number equal, such as 0.5 and 0.50. Words are
  // split at any white space, so line layout plays no part, but order and count do, since whole
  // vectors are compared.
  std::vector<float> v;
  std::istringstream in(text);
  for (std::string word; in >> word;) v.push_back(std::strtof(word.c_str(), nullptr));
  return v;
}

// The four data files and answers.txt of `dir` equal those of `folder` as values.
void expect_same_data_set(const TempDir& dir, const std::string& folder) {
  // steps.csv is not in this list; the caller compares its first rows as text, because its header
  // is not a number.
  for (const char* f : {"OR.txt", "VAR.txt", "NoSubjects.txt", "YearStep.txt", "answers.txt"})
    EXPECT_EQ(values(dir.read(f)), values(read_file(folder + "/" + f))) << f;
}

// Goes the whole way for two real tables: prepare the files from trials.csv alone, compare them
// with the data set kept beside it, then run the main program on both sets. The transcripts must
// match, which shows that the prepared files work as input and not only look alike.
TEST(PrepareTool, BundledTablesGiveTheFolderFilesAndTheSameRun) {
  struct Case {
    std::string folder;
    std::string summary;
    std::string steps_head;  // the first rows of steps.csv
  };
  // The summaries are compared character for character. In the first table 13 studies give 12
  // steps because two of them share the year 1973; in the second, 33 studies fall into 13 steps.
  // The 1000 runs are the default, as the test passes no --runs.
  const std::vector<Case> cases = {
      {"examples/bcg",
       "Read 13 studies from trials.csv (2x2 cells), 357347 subjects, years 1948 to 1980.\n"
       "Columns used: study (labels), year, ai, bi, ci, di; subjects from ai + bi + ci + di.\n"
       "12 information steps, one per year.\n"
       "No table has a zero cell: no correction was needed.\n"
       "Wrote OR.txt, VAR.txt, NoSubjects.txt, YearStep.txt, answers.txt (13 studies, 12 steps, 1000 runs)"
       " and steps.csv into the current folder.\n"
       "Next: permut --results results.csv < answers.txt > run.txt\n",
       "step,year,studies,subjects\n1,1948,1,262\n2,1949,2,871\n3,1953,3,3863\n"},
      {"tests/data/lau1992",
       "Read 33 studies from trials.csv (2x2 cells), 36974 subjects, years 1959 to 1988.\n"
       "Columns used: study (labels), year, ai, bi, ci, di; subjects from ai + bi + ci + di.\n"
       "13 information steps, one per year.\n"
       "1/2 added to all four cells of 1 table with a zero cell (the usual default): Baroffio (1986, line 24).\n"
       "Wrote OR.txt, VAR.txt, NoSubjects.txt, YearStep.txt, answers.txt (33 studies, 13 steps, 1000 runs)"
       " and steps.csv into the current folder.\n"
       "Next: permut --results results.csv < answers.txt > run.txt\n",
       "step,year,studies,subjects\n1,1959,1,23\n2,1963,2,65\n3,1969,3,232\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = source_dir() + "/" + c.folder;
    // A new folder for each table: the check of the exact folder contents and the run without
    // --force both need one that holds no outputs yet.
    TempDir dir;
    dir.write("trials.csv", read_file(folder + "/trials.csv"));
    const RunResult r = prepare(dir, {"trials.csv"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.summary);
    EXPECT_EQ(files_in(dir.path()), with_written({"trials.csv"}));
    expect_same_data_set(dir, folder);
    // Compares only as many characters as the expected rows have. If the file is shorter, substr
    // returns what there is and the comparison fails.
    EXPECT_EQ(dir.read("steps.csv").substr(0, c.steps_head.size()), c.steps_head);

    // The program gives the same transcript on the prepared files.
    TempDir original;
    original.copy_data_set(folder);
    const std::string answers = read_file(folder + "/answers.txt");
    // Both runs get the same fixed time, so the clock cannot make the two transcripts differ. This
    // one reads the answers kept with the data set, the next one those that were just prepared.
    const RunResult want = run_permut(original, {.input = answers, .fake_time = "2026-01-01 12:00:00"});
    const RunResult got = run_permut(dir, {.input = dir.read("answers.txt"), .fake_time = "2026-01-01 12:00:00"});
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.out, want.out);
  }
}

// The bcg table's last two steps: 1977 then 1980, with the totals.
TEST(PrepareTool, StepsKeyGivesYearsAndCumulativeSubjects) {
  TempDir dir;
  dir.write("trials.csv", read_file(source_dir() + "/examples/bcg/trials.csv"));
  // With --by-study the 13 studies give 13 steps, where the default of one step per year gives 12.
  // The run count 20 differs from the default 1000, so its arrival in answers.txt can be seen.
  ASSERT_EQ(prepare(dir, {"trials.csv", "--by-study", "--runs", "20"}).exit_status, 0);
  const auto rows = permut::testing::lines_of(dir.read("steps.csv"));
  // The header plus 13 steps. As the header is row 0, rows[k] is step k. This has to be an ASSERT,
  // since the lines below index up to 13.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[8], "8,1973,8,38187");  // two studies of 1973, one step each
  // The last field is a running total: the second study of 1973 adds 41361 - 38187 = 3174
  // subjects.
  EXPECT_EQ(rows[9], "9,1973,9,41361");
  EXPECT_EQ(rows[13], "13,1980,13,357347");
  // Each line is the number of studies included by the end of that step, so one study per step
  // counts 1 to 13.
  EXPECT_EQ(dir.read("YearStep.txt"), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n");
  EXPECT_EQ(dir.read("answers.txt"), "13\n13\n20\n");
}

// One small table written in every accepted way gives the same files.
TEST(PrepareTool, TheSameTableInEveryFormGivesTheSameFiles) {
  // The rows are out of year order, two years occur twice and C has a zero cell, so this one table
  // exercises the sorting, the order of ties and the correction together.
  const std::string plain =
      "study,year,ai,bi,ci,di\n"
      "B,1990,10,90,20,80\n"
      "A,1985,4,119,11,128\n"
      "C,1990,0,50,5,45\n"
      "D,1985,7,13,9,11\n";
  TempDir reference;
  reference.write("t.csv", plain);
  ASSERT_EQ(prepare(reference, {"t.csv"}).exit_status, 0);
  // Ordered by year, ties in file order: A, D (1985) then B, C (1990).
  EXPECT_EQ(reference.read("NoSubjects.txt"), "262\n40\n200\n100\n");
  // Running study counts again: two studies by the end of 1985 and four by the end of 1990. The
  // subject counts above are sums of the cells, for example 4 + 119 + 11 + 128 = 262 for A.
  EXPECT_EQ(reference.read("YearStep.txt"), "2\n4\n");
  // C has a zero cell: 0.5 * 45.5 / (50.5 * 5.5) and 1/0.5 + 1/50.5 + 1/5.5 + 1/45.5.
  const auto odds = values(reference.read("OR.txt"));
  const auto vars = values(reference.read("VAR.txt"));
  ASSERT_EQ(odds.size(), 4u);
  // Index 3 is C, the last after sorting. The expected value is worked out in double and rounded
  // to float once at the end, so that exact equality can be asked for.
  EXPECT_EQ(odds[3], static_cast<float>(0.5 * 45.5 / (50.5 * 5.5)));
  EXPECT_EQ(vars[3], static_cast<float>(1 / 0.5 + 1 / 50.5 + 1 / 5.5 + 1 / 45.5));
  // A has no zero cell and so gets no 1/2 added: 4 * 128 / (119 * 11) = 512 / 1309, about 0.391.
  // The correction belongs to the one table that needs it, not to the whole file.
  EXPECT_EQ(odds[0], static_cast<float>(4.0 * 128 / (119.0 * 11)));

  // The byte order mark stands in a literal of its own because a hex escape takes in every hex
  // digit that follows, and the D of "DI" is one. In the last variant the group sizes are the row
  // sums of the plain table, for example n1i = 10 + 90 = 100 for B, so the cells can be recovered
  // by subtraction.
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"semicolons, decimal commas unused, BOM, CR LF, odd case and order",
       "\xEF\xBB\xBF"
       "DI; Year ;ai;BI;ci;Study\r\n80;1990;10;90;20;B\r\n128;1985;4;119;11;A\r\n"
       "45;1990;0;50;5;C\r\n11;1985;7;13;9;D\r\n"},
      {"quoted labels, blank rows, an unknown column, empty trailing fields",
       "notes,study,year,ai,bi,ci,di\n\n"
       "x,\"B, the \"\"second\"\"\",1990,10,90,20,80,,\n"
       ",A,1985,4.0,119,11,128\n,,,,,,\n"
       ",C,1990,0,50,5,45\n"
       ",D,1985,7,13,9,11"},
      {"events and group sizes",
       "study,year,ai,n1i,ci,n2i\nB,1990,10,100,20,100\nA,1985,4,123,11,139\nC,1990,0,50,5,50\nD,1985,7,20,9,20\n"},
  };
  for (const auto& [what, csv] : variants) {
    SCOPED_TRACE(what);
    TempDir dir;
    dir.write("t.csv", csv);
    const RunResult r = prepare(dir, {"t.csv"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const auto& f : WRITTEN) {
      if (f == "steps.csv") continue;
      EXPECT_EQ(dir.read(f), reference.read(f)) << f;
    }
  }

  // The log odds ratio form and the limits form, with ni: the same values
  // to the precision of the numbers given.
  const std::string log_form =
      "study,year,yi,vi,ni\nA,1985,-0.938694141,0.357124952,262\nD,1985,-0.5,0.25,40\n"
      "B,1990,-0.810930216,0.180555556,200\n";
  // Decimal commas are possible here because the fields are separated by semicolons; in a
  // comma-separated table the same spelling is refused.
  const std::string limits_form =
      "study;year;or;lower;upper;ni\nA;1985;0,39;0,12;1,26;262\nD;1985;0,61;0,2;1,8;40\nB;1990;0,44;0,2;0,97;200\n";
  for (const auto& csv : {log_form, limits_form}) {
    TempDir dir;
    dir.write("t.csv", csv);
    const RunResult r = prepare(dir, {"t.csv"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(dir.read("NoSubjects.txt"), "262\n40\n200\n");
    // Without C there are three studies: A and D end the 1985 step at 2, B ends the 1990 step at
    // 3.
    EXPECT_EQ(dir.read("YearStep.txt"), "2\n3\n");
  }
  TempDir dir;
  dir.write("t.csv", log_form);
  ASSERT_EQ(prepare(dir, {"t.csv"}).exit_status, 0);
  // The odds ratio is the exponential of yi, for example exp(-0.5) = 0.60653066, while vi goes
  // through as the variance unchanged.
  EXPECT_EQ(dir.read("OR.txt"), "0.391138273\n0.60653066\n0.444444445\n");
  EXPECT_EQ(dir.read("VAR.txt"), "0.357124952\n0.25\n0.180555556\n");
  dir.write("t.csv", limits_form);
  // The second table goes into the same folder, where the files of the first now stand, so --force
  // is needed here.
  ASSERT_EQ(prepare(dir, {"t.csv", "--force"}).exit_status, 0);
  // ((log 1.26 - log 0.12) / (2 x 1.959964))^2
  const double w = (std::log(1.26) - std::log(0.12)) / (2 * 1.959964);
  // For A the width of the limits on the log scale is about 2.3514; divided by 3.919928 it gives a
  // standard error of about 0.5999, and the square is about 0.360.
  EXPECT_EQ(values(dir.read("VAR.txt"))[0], static_cast<float>(w * w));
  EXPECT_EQ(dir.read("OR.txt"), "0.39\n0.61\n0.44\n");
}

// Without a year column the table's own order sets the steps. The folder name has a space so that
// the suggested command must quote it, and 0 is the smallest run count accepted.
TEST(PrepareTool, WithoutYearsEachStudyIsAStepInFileOrder) {
  TempDir dir;
  dir.write("t.csv", "ai,bi,ci,di\n1,2,3,4\n5,6,7,8\n2,2,2,2\n");
  const RunResult r = prepare(dir, {"t.csv", "--dir", "out dir", "--runs", "0"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(files_in(dir.path() + "/out dir"), WRITTEN);
  EXPECT_EQ(read_file(dir.path() + "/out dir/NoSubjects.txt"), "10\n26\n8\n");
  EXPECT_EQ(read_file(dir.path() + "/out dir/answers.txt"), "3\n3\n0\n");
  // The year field stays empty but keeps its comma, so the columns do not shift. The subjects add
  // up: 10, then 10 + 26 = 36, then 36 + 8 = 44.
  EXPECT_EQ(read_file(dir.path() + "/out dir/steps.csv"), "step,year,studies,subjects\n1,,1,10\n2,,2,36\n3,,3,44\n");
  EXPECT_NE(r.out.find("3 information steps, one per study in the table's order (no year column).\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Next: cd 'out dir' && permut --results results.csv < answers.txt > run.txt\n"),
            std::string::npos)
      << r.out;
}

// A data frame as R's write.csv leaves it: row names in an unnamed column,
// NA in needed and in unused columns, an author column, ni beside the group
// sizes, and a label with terminal escapes.
TEST(PrepareTool, ATableAsRWritesItNaRowsAndAll) {
  // Only a gap in a column that is used drops a row. Jones lacks ai and Lee lacks the year, so
  // both go; the last row stays although its author and ni are NA, because the label is not needed
  // and subjects come from n1i + n2i = 40 + 50 = 90.
  const std::string csv =
      "\"\",\"author\",\"year\",\"ai\",\"n1i\",\"ci\",\"n2i\",\"ni\",\"notes\"\n"
      "\"1\",\"Smith\",1990,4,123,11,139,262,NA\n"
      "\"2\",\"Jones\",1991,NA,100,5,100,200,\"x\"\n"
      "\"3\",\"Lee\",NA,3,50,5,50,100,NA\n"
      "\"4\",\"\x1b]0;t\a\x1b[2J\",1992,0,50,5,50,100,NA\n"
      "\"5\",NA,1993,2,40,5,50,NA,NA\n";
  TempDir dir;
  dir.write("r.csv", csv);
  RunResult r = prepare(dir, {"r.csv"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err,
            "permut-prepare: r.csv:3: warning: Jones: no value in column \"ai\"; the row is left out\n"
            "permut-prepare: r.csv:4: warning: Lee: no value in column \"year\"; the row is left out\n");
  EXPECT_EQ(r.out,
            "Read 3 studies from r.csv (events and group sizes), 452 subjects, years 1990 to 1993.\n"
            "Columns used: author (labels), year, ai, n1i, ci, n2i; subjects from n1i + n2i;"
            " columns ni, notes ignored.\n"
            "Left out 2 rows with a missing value: Jones (line 3); Lee (line 4).\n"
            "3 information steps, one per year.\n"
            "1/2 added to all four cells of 1 table with a zero cell (the usual default):"
            " \\x1b]0;t\\x07\\x1b[2J (1992, line 5).\n"
            "Wrote OR.txt, VAR.txt, NoSubjects.txt, YearStep.txt, answers.txt (3 studies, 3 steps, 1000 runs)"
            " and steps.csv into the current folder.\n"
            "Next: permut --results results.csv < answers.txt > run.txt\n");
  EXPECT_EQ(dir.read("NoSubjects.txt"), "262\n100\n90\n");
  EXPECT_EQ(dir.read("steps.csv"), "step,year,studies,subjects\n1,1990,1,262\n2,1992,2,362\n3,1993,3,452\n");

  // --strict keeps the refusal, with the study named; nothing is replaced.
  r = prepare(dir, {"r.csv", "--strict", "--force"});
  EXPECT_EQ(r.exit_status, 2);
  // Columns count the raw text with its quotes: "2", takes 4 characters, "Jones", 8 and 1991, 5,
  // so NA starts at 18. The run stops at this first bad field and does not go on to Lee.
  EXPECT_EQ(r.err, "permut-prepare: r.csv:3:18: Jones: found \"NA\" in column \"ai\", expected a number\n");
  // Since --force was given, existing files would not have stopped the run; they are unchanged
  // because the table is refused before anything is written.
  EXPECT_EQ(dir.read("NoSubjects.txt"), "262\n100\n90\n");
}

// Tables in another encoding or with old line ends are named as such.
TEST(PrepareTool, EncodingsAndLineEndsAreNamed) {
  const std::string table = "study,year,ai,bi,ci,di\nA,1990,4,119,11,128\nB,1991,5,100,3,90\n";
  std::string utf16 = "\xFF\xFE";
  // Each ASCII character followed by a NUL byte is its little-endian UTF-16 form. The braces build
  // a string of exactly two characters, NUL included.
  for (char c : table) utf16 += std::string{c, '\0'};
  std::string cr = table;
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  TempDir dir;
  dir.write("u.csv", utf16);
  // Dropping the first two bytes removes the byte order mark, so the encoding has to be recognised
  // from the NUL bytes, and the message names that as its evidence.
  dir.write("u-nobom.csv", utf16.substr(2));
  dir.write("mac.csv", cr);
  RunResult r = prepare(dir, {"u.csv"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err,
            "permut-prepare: u.csv:1:1: found text in UTF-16 (little-endian, from its byte order mark),"
            " expected UTF-8 or ASCII: save the file as UTF-8 text\n");
  r = prepare(dir, {"u-nobom.csv"});
  EXPECT_EQ(r.err,
            "permut-prepare: u-nobom.csv:1:1: found text in UTF-16 (little-endian, from its NUL bytes),"
            " expected UTF-8 or ASCII: save the file as UTF-8 text\n");
  r = prepare(dir, {"mac.csv"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\nThe table's lines end in CR alone (as old Mac files do); they were read as lines.\n"),
            std::string::npos)
      << r.out;
  // 4 + 119 + 11 + 128 = 262 and 5 + 100 + 3 + 90 = 198: both rows were read as separate lines.
  EXPECT_EQ(dir.read("NoSubjects.txt"), "262\n198\n");
}

// Control characters in names and table text never reach the terminal raw.
TEST(PrepareTool, InputTextIsShownWithControlCharactersEscaped) {
  TempDir dir;
  const std::string name = "t\x1b[2J.csv";
  // The bad field is in the second study, so the label of the first, with its own escape sequence,
  // is read without complaint. The byte 9b is not valid UTF-8 on its own and is shown as an
  // escape, whereas a valid letter in a label is printed as it is.
  dir.write(name, "study,ai,bi,ci,di\nA\x1b]0;x\a,1,2,3,4\nB,1,q\x9b\x01,3,4\n");
  RunResult r = prepare(dir, {name});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "permut-prepare: t\\x1b[2J.csv:3:5: B: found \"q\\x9b\\x01\" in column \"bi\", expected a number\n");
  r = prepare(dir, {"missing\x07.csv"});
  EXPECT_EQ(r.err, "permut-prepare: missing\\x07.csv: cannot read: No such file or directory\n");
  dir.write("ok.csv", "study,ai,bi,ci,di\nA,1,2,3,4\nB,1,2,3,4\n");
  // The name is split into two literals because d is a hex digit and would otherwise become part
  // of the escape.
  r = prepare(dir, {"ok.csv", "--dir",
                    "o\x1b"
                    "d"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The sentence shows the escaped name for reading, while the command uses the shell's $'...'
  // quoting, which turns the escape back into the real byte, so the line can be pasted and still
  // reaches the folder.
  EXPECT_NE(r.out.find("into o\\x1bd.\nNext: cd $'o\\x1bd' && permut"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// Every class of bad table: its message, status 2, nothing written. With
// --strict, so that a missing value is one of them.
TEST(PrepareTool, BadTablesAreReportedWithLineAndColumnAndNothingIsWritten) {
  std::string many = "ai,bi,ci,di\n";
  for (int i = 0; i < 101; ++i) many += "1,2,3,4\n";
  // Each pair is a table and its message without the program's name in front. Positions are
  // line:column from 1 and point at the start of the faulty field; in "1991,1,2,,4" the empty ci
  // field is at column 10. The limits are tested by value: exp(100) is about 2.7e43, beyond the
  // float maximum of about 3.4e38, and two studies of 2000000000 subjects pass 2147483647 only in
  // their sum, so the second one is named.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "t.csv:1:1: found no header row, expected column names such as study, year, ai, bi, ci, di"},
      {"study,year,ai,bi,ci\nA,1990,1,2,3\n",
       "t.csv:1:1: found no column di for ai, bi, ci, di, expected the columns of one effect form: ai, bi, ci, di;"
       " or ai, n1i, ci, n2i; or yi, vi, ni; or or, lower, upper, ni"},
      {"study,year\nA,1990\n",
       "t.csv:1:1: found no effect columns among the columns \"study\", \"year\", expected the columns of one"
       " effect form: ai, bi, ci, di; or ai, n1i, ci, n2i; or yi, vi, ni; or or, lower, upper, ni"},
      // A table copied from a spreadsheet reads with its tabs; a workbook is named.
      {"PK\x03\x04\x14\x00",
       "t.csv:1:1: found an Excel workbook (.xlsx) or another zip archive, expected a CSV table: open it in its"
       " program and save the table as CSV (UTF-8)"},
      {"ai,bi,ci,di,n1i,n2i\n",
       "t.csv:1:1: found the columns of two effect forms (ai, bi, ci, di and ai, n1i, ci,"
       " n2i), expected those of one"},
      {"ai,bi,AI,ci,di\n", "t.csv:1:7: found a second column \"ai\", expected each column once"},
      {"ai,bi;ci,di\n", "t.csv:1:1: found both ',' and ';' between the column names, expected one separator"},
      {"year,ai,bi,ci,di\n1990,1,2,3,4\n1991,1,x2,3,4\n",
       "t.csv:3:8: found \"x2\" in column \"bi\", expected a number"},
      {"year,ai,bi,ci,di\n1990,1,2,3,4\n1991,1,2,,4\n",
       "t.csv:3:10: found an empty field in column \"ci\", expected a number"},
      {"year,ai,bi,ci,di\n1990,1,2,3,4\n1991,1,2,3\n",
       "t.csv:3:11: found an empty field in column \"di\", expected a number"},
      {"year,ai,bi,ci,di\n1990,1,2,3,0,57\n",
       "t.csv:2:14: found \"57\" beyond the 5 columns of the header,"
       " expected at most 5 fields"},
      {"year;ai;bi;ci;di\n1990;1;2;3;0.5,7\n", "t.csv:2:12: found \"0.5,7\" in column \"di\", expected a number"},
      {"year,ai,bi,ci,di\n1990,1,2,3,\"0,5\"\n",
       "t.csv:2:12: found \"0,5\" in column \"di\", expected a number (a"
       " decimal comma is read only in a table separated by semicolons)"},
      // Columns count characters, not bytes, after a label in UTF-8.
      {"study,year,ai,bi,ci,di\nM\xC3\xB8ller,1990,x,2,3,4\n",
       "t.csv:2:13: M\xC3\xB8ller: found \"x\" in column \"ai\", expected a number"},
      {"year,ai,bi,ci,di\n1990,-1,2,3,4\n", "t.csv:2:6: found \"-1\" in column \"ai\", expected a count of 0 or more"},
      {"year,ai,bi,ci,di\n1990,1.5,2,3,4\n", "t.csv:2:6: found \"1.5\" in column \"ai\", expected a whole number"},
      {"year,ai,bi,ci,di\n1990,1e10,2,3,4\n",
       "t.csv:2:6: found \"1e10\" in column \"ai\", expected a count of at most 2147483647"},
      {"year,ai,bi,ci,di\n1990,inf,2,3,4\n", "t.csv:2:6: found \"inf\" in column \"ai\", expected a number"},
      {"year,ai,bi,ci,di\n1990,0,0,3,4\n",
       "t.csv:2:6: found ai = bi = 0, expected a treated group of at least one subject"},
      {"ai,n1i,ci,n2i\n5,4,1,10\n", "t.csv:2:1: found ai = 5 above n1i = 4, expected events of at most the group size"},
      {"ai,n1i,ci,n2i\n1,4,11,10\n",
       "t.csv:2:5: found ci = 11 above n2i = 10, expected events of at most the group size"},
      {"yi,vi,ni\n0.1,0,10\n", "t.csv:2:5: found \"0\" in column \"vi\", expected a positive variance"},
      {"yi,vi,ni\n100,0.1,10\n",
       "t.csv:2:1: found values that give an odds ratio of 2.68811714e+43, expected one"
       " that is positive and finite in single precision"},
      {"or,lower,upper,ni\n-1,0.5,2,10\n", "t.csv:2:1: found \"-1\" in column \"or\", expected a positive odds ratio"},
      {"or,lower,upper,ni\n1,0,2,10\n",
       "t.csv:2:3: found \"0\" in column \"lower\", expected a positive confidence limit"},
      {"or,lower,upper,ni\n1,2,0.5,10\n",
       "t.csv:2:3: found lower = 2 above upper = 0.5, expected the lower limit first"},
      {"or,lower,upper,ni\n1,1,1,10\n", "t.csv:2:3: found lower = upper = 1, expected limits of positive width"},
      {"or,lower,upper,ni\n3,0.5,2,10\n",
       "t.csv:2:1: found or = 3 outside its limits 0.5 to 2, expected an odds ratio between them"},
      {"study,year,ai,bi,ci,di\n\"A,1990,1,2,3,4\n",
       "t.csv:2:1: found a quote that does not close on its line, expected a closing \""},
      {"study,year,ai,bi,ci,di\n\"A\" x,1990,1,2,3,4\n", "t.csv:2:5: found text after a closing quote, expected ','"},
      {"year,ai,bi,ci,di\n1990.5,1,2,3,4\n",
       "t.csv:2:1: found \"1990.5\" in column \"year\", expected a year as a whole number"},
      {"ni,yi,vi\n2000000000,0,1\n2000000000,0,1\n",
       "t.csv:3:1: found 4e+09 subjects up to this study, expected at most 2147483647 in all"},
      {"ai,bi,ci,di\n", "t.csv:1:1: found 0 studies, expected at least 2 (the analysis needs 2 steps or more)"},
      {"ai,bi,ci,di\n1,2,3,4\n", "t.csv:2:1: found 1 study, expected at least 2 (the analysis needs 2 steps or more)"},
      {"year,ai,bi,ci,di\n1990,1,2,3,4\n1990,1,2,3,4\n",
       "t.csv:2:1: found 1 step (all 2 studies are from 1990), expected at least 2: use --by-study for one step per"
       " study"},
      {many, "t.csv:102:1: found study 101, expected at most 100 studies"},
  };
  for (const auto& [csv, message] : cases) {
    SCOPED_TRACE(message);
    TempDir dir;
    dir.write("t.csv", csv);
    const RunResult r = prepare(dir, {"t.csv", "--dir", "out", "--strict"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "permut-prepare: " + message + "\n");
    EXPECT_EQ(r.out, "");
    // files_in lists folders as well, so this also shows that the folder out was not created for a
    // table that is refused.
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"t.csv"});
  }
}

// Three runs in one folder, and the order matters: first existing files without --force, then a
// folder at an output name with --force, then --force with only plain files in the way. The first
// two must leave everything as it was, or the third would not start from the state it needs.
TEST(PrepareTool, ExistingFilesAreReplacedOnlyWithForce) {
  TempDir dir;
  dir.write("t.csv", "year,ai,bi,ci,di\n1990,1,2,3,4\n1991,5,6,7,8\n");
  dir.write("VAR.txt", "keep\n");
  dir.write("steps.csv", "keep\n");
  RunResult r = prepare(dir, {"t.csv"});
  EXPECT_EQ(r.exit_status, 2);
  // All the names in the way are listed in one message, so the user does not meet them one run at
  // a time. One existing file is enough to hold back the whole set.
  EXPECT_EQ(r.err,
            "permut-prepare: the current folder already holds VAR.txt, steps.csv; nothing was written"
            " (--force replaces them)\n");
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"t.csv", "VAR.txt", "steps.csv"}));
  EXPECT_EQ(dir.read("VAR.txt"), "keep\n");

  // A folder in the way is never replaced, and stops the whole set.
  ASSERT_EQ(::mkdir((dir.path() + "/steps.csv.d").c_str(), 0777), 0);
  ::unlink((dir.path() + "/steps.csv").c_str());
  // The file had to be removed first, since rename cannot put a folder in the place of a regular
  // file.
  ASSERT_EQ(::rename((dir.path() + "/steps.csv.d").c_str(), (dir.path() + "/steps.csv").c_str()), 0);
  r = prepare(dir, {"t.csv", "--force"});
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "permut-prepare: steps.csv is a folder; nothing was written\n");
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"t.csv", "VAR.txt", "steps.csv"}));
  EXPECT_EQ(dir.read("VAR.txt"), "keep\n");
  // rmdir succeeds only on an empty folder, so this also shows that the refused run put nothing
  // inside it.
  ASSERT_EQ(::rmdir((dir.path() + "/steps.csv").c_str()), 0);

  r = prepare(dir, {"t.csv", "--force"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(files_in(dir.path()), with_written({"t.csv"}));  // no temporary file left
  EXPECT_EQ(dir.read("answers.txt"), "2\n2\n1000\n");
  EXPECT_NE(dir.read("VAR.txt"), "keep\n");
}

TEST(PrepareTool, UsageErrorsAndFilesThatCannotBeUsed) {
  TempDir dir;
  dir.write("t.csv", "year,ai,bi,ci,di\n1990,1,2,3,4\n1991,5,6,7,8\n");
  // A valid table under one of the output names, for the last case below, where input and output
  // would be the same file.
  dir.write("steps.csv", dir.read("t.csv"));
  struct Case {
    std::vector<std::string> args;
    // 2 stands for a wrong command line or a table that cannot be used, 1 for an output folder
    // that cannot be made.
    int status;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{}, 2, "permut-prepare: expected the CSV table of studies (see permut-prepare --help)\n"},
      {{"t.csv", "--bogus"}, 2, "permut-prepare: unknown option '--bogus' (see permut-prepare --help)\n"},
      {{"t.csv", "--runs", "many"},
       2,
       "permut-prepare: --runs: found \"many\", expected a whole number of runs from 0 to 2147483647"
       " (see permut-prepare --help)\n"},
      {{"t.csv", "--runs", "-5"}, 2, "permut-prepare: "},
      {{"t.csv", "--runs"}, 2, "permut-prepare: "},
      {{"t.csv", "u.csv"}, 2, "permut-prepare: one argument too many: 'u.csv' (see permut-prepare --help)\n"},
      {{"missing.csv"}, 2, "permut-prepare: missing.csv: cannot read: No such file or directory\n"},
      {{"."}, 2, "permut-prepare: .: cannot read: Is a directory\n"},
      // A folder that cannot be made: its parent is a file.
      {{"t.csv", "--dir", "t.csv/out"}, 1, "permut-prepare: cannot create the folder t.csv/out: "},
      // The table itself in the way, under one of the names written.
      {{"steps.csv", "--force"},
       2,
       "permut-prepare: writing steps.csv would replace the table steps.csv; nothing was written\n"},
  };
  for (const auto& c : cases) {
    // Calling back() on an empty vector is undefined, and the first case has no arguments.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    const RunResult r = prepare(dir, c.args);
    EXPECT_EQ(r.exit_status, c.status);
    // Only the start is compared, as some cases leave the end of the message open, such as the
    // system's reason after a folder that cannot be created. The newline count below still holds
    // the whole message to one line.
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The cases share one folder, so each must leave it as found; otherwise a later case would
    // fail for the wrong reason.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"t.csv", "steps.csv"}));
  }
  // The names alone would not show an overwritten table, so its contents are compared too.
  EXPECT_EQ(dir.read("steps.csv"), dir.read("t.csv"));
}

// Both options print to standard output, end with status 0 and need no table. The empty folder at
// the end shows that neither writes a file.
TEST(PrepareTool, HelpAndVersion) {
  TempDir dir;
  RunResult r = prepare(dir, {"--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Usage: permut-prepare [OPTIONS] STUDIES.csv");
  EXPECT_NE(r.out.find("\nOptions:\n"), std::string::npos);
  for (const char* option : {"--dir", "--runs", "--by-study", "--force", "--help", "--version"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  r = prepare(dir, {"--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string("permut-prepare ") + PERMUT_VERSION + "\n");
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{});
}

}  // namespace
