// The free-form list reader: accepted syntax with exact bits, failures with
// their condition, line handling, null values and repeats, file opening, the
// index check, and constant memory on huge input.
#include "textio/list_reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/stop_capture.h"
#include "core/fatal.h"

namespace permut::testing {
namespace {

constexpr std::int32_t SENTINEL = 99;  // the value items hold before a read

// A descriptor holding `text`, positioned at its start.
int memfd_with(std::string_view text) {
  const int fd = ::memfd_create("list", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// A reader over a fixed text.
struct Feed {
  explicit Feed(std::string_view text, int unit = DATA_FILE_UNIT, std::string_view file = "/data/in.txt")
      : fd(memfd_with(text)), in(fd, unit, file) {}
  ~Feed() { ::close(fd); }
  int fd;
  ListReader in;
};

// The condition a call stops with, or 0 when it returns; the report text too.
int stop_condition(const std::function<void()>& call, std::string* text = nullptr) {
  const auto stop = stop_of(call);
  if (stop && text) *text = stop->text;
  return stop ? stop->condition : 0;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

enum class Item { Int, Real };

// --- Accepted syntax ----------------------------------------------------------

// Two items are read from `text` followed by a line "42"; items not given a
// value keep SENTINEL. The next read must then start on the line after the one
// holding the last value taken, so it gives 42.
struct Accepted {
  const char* text;
  Item item;
  double first;
  double second;
};

const Accepted kAccepted[] = {
    // Integers: exact, or through double truncated toward zero.
    {"15 7", Item::Int, 15, 7},
    {"+5 -0", Item::Int, 5, 0},
    {"2147483647 -2147483648", Item::Int, 2147483647, -2147483648.0},
    {"000000000000000000012 7", Item::Int, 12, 7},
    {"2.0,2.9", Item::Int, 2, 2},
    {"-2.9 3.7", Item::Int, -2, 3},
    {"-3.7 -.5", Item::Int, -3, 0},
    {"1.5e2 5.", Item::Int, 150, 5},
    {"1e-5 1D3", Item::Int, 0, 1000},
    {"1q3 5e", Item::Int, 1000, 5},
    {"1.0+5 1.0-5", Item::Int, 100000, 0},
    {"2147483647.9 -2147483648.9", Item::Int, 2147483647, -2147483648.0},
    {"2.147483647e9 -0.9", Item::Int, 2147483647, 0},
    // Logical values.
    {"T F", Item::Int, -1, 0},
    {".true. .f.", Item::Int, -1, 0},
    {"true,false", Item::Int, -1, 0},
    {"Tabc*x 7", Item::Int, -1, 7},
    {"t/8", Item::Int, -1, SENTINEL},
    // Separators, null values, slash.
    {"7\t8 9", Item::Int, 7, 8},
    {"7,8,9", Item::Int, 7, 8},
    {"7 , 8", Item::Int, 7, 8},
    {",7", Item::Int, SENTINEL, 7},
    {"7,,8", Item::Int, 7, SENTINEL},
    {" , ,8", Item::Int, SENTINEL, SENTINEL},
    {"7\n,8", Item::Int, 7, 8},
    {"7,\n,8", Item::Int, 7, SENTINEL},
    {"7\n\n  \t\n\n8 9", Item::Int, 7, 8},
    {"/ 7", Item::Int, SENTINEL, SENTINEL},
    {"7/8", Item::Int, 7, SENTINEL},
    // Repeat counts.
    {"2*5", Item::Int, 5, 5},
    {"3*5 6", Item::Int, 5, 5},
    {"99999999999*7", Item::Int, 7, 7},
    {"2*", Item::Int, SENTINEL, SENTINEL},
    {"1*,7", Item::Int, SENTINEL, 7},
    {"1* 7", Item::Int, SENTINEL, 7},
    {"1*\n7", Item::Int, SENTINEL, 7},
    {"1*/7", Item::Int, SENTINEL, SENTINEL},
    {"1*T 7", Item::Int, -1, 7},
    {"1*-2.5e0,7", Item::Int, -2, 7},
    // Reals: correctly rounded to double, then to float.
    {"15 1e3", Item::Real, 15, 1000},
    {"1D3 .5", Item::Real, 1000, 0.5},
    {"5. -0", Item::Real, 5, -0.0},
    {"0.1 2.9", Item::Real, 0x1.99999ap-4, 0x1.733334p+1},
    {"1.0-5 1.0+5", Item::Real, 0x1.4f8b58p-17, 100000},
    {"3.40282356E+38 -3.40282356E+38", Item::Real, 0x1.fffffep127, -0x1.fffffep127},
    {"1.0E-45 7E-46", Item::Real, 0x1p-149, 0},
    {"1e-50 -1e-50", Item::Real, 0, -0.0},
    {"1e-400 0e999999999999", Item::Real, 0, 0},
    {"123456789012345678901234567890 7", Item::Real, 0x1.8ee91p+96, 7},
    {"0.0000000000000000000000000000000000000000000000000000000000001e61 7", Item::Real, 1, 7},
    {"T .F.", Item::Real, -1, 0},
    {"3*0.5", Item::Real, 0.5, 0.5},
    // Just above the float midpoint 1 + 2^-24, but rounded to that midpoint
    // in double first, which then ties to even: double rounding on purpose.
    {"1.000000059604644775390625001 7", Item::Real, 1, 7},
};

void PrintTo(const Accepted& row, std::ostream* os) { *os << '"' << row.text << '"'; }

class AcceptedSyntax : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedSyntax, GivesExactValuesAndNextReadStartsOnFollowingLine) {
  const Accepted& row = GetParam();
  Feed feed(std::string(row.text) + "\n42\n");
  std::int32_t next = 0;
  if (row.item == Item::Int) {
    IntArray a;
    a(1) = a(2) = SENTINEL;
    feed.in.read_values(a, 2);
    EXPECT_EQ(a(1), static_cast<std::int32_t>(row.first));
    EXPECT_EQ(a(2), static_cast<std::int32_t>(row.second));
  } else {
    RealArray a;
    a(1) = a(2) = SENTINEL;
    feed.in.read_values(a, 2);
    const float want1 = static_cast<float>(row.first), want2 = static_cast<float>(row.second);
    EXPECT_EQ(bits(a(1)), bits(want1)) << std::hexfloat << a(1) << " want " << want1;
    EXPECT_EQ(bits(a(2)), bits(want2)) << std::hexfloat << a(2) << " want " << want2;
  }
  feed.in.read_values(next);
  EXPECT_EQ(next, 42);
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedSyntax, ::testing::ValuesIn(kAccepted));

// Ties beyond the 800 kept digits: the decimal is the double midpoint
// 1 + 2^-24 + 2^-53, which ties to the even 1 + 2^-24 (and then to 1.0 in
// float); the same with a non-zero digit far beyond the kept ones rounds up
// to the next double and so to 1 + 2^-23 in float. Zeros there change nothing.
TEST(LongValues, DigitsBeyondTheKeptOnesStillBreakTies) {
  const std::string midpoint = "1.00000005960464488641292746251565404236316680908203125";
  const std::string zeros(900, '0');
  struct {
    std::string text;
    float want;
  } rows[] = {{midpoint, 1.0f}, {midpoint + zeros, 1.0f}, {midpoint + zeros + "1", 0x1.000002p0f}};
  for (const auto& row : rows) {
    Feed feed(row.text + "\n");
    RealArray a;
    feed.in.read_values(a, 1);
    EXPECT_EQ(bits(a(1)), bits(row.want)) << row.text.size() << " chars: " << std::hexfloat << a(1);
  }
}

// --- Failures -----------------------------------------------------------------

struct Failure {
  const char* text;
  Item item;
  int condition;
};

const Failure kFailures[] = {
    // Syntax.
    {"abc", Item::Int, 59},
    {"1.2.3", Item::Real, 59},
    {"1e5e3", Item::Real, 59},
    {"--5", Item::Int, 59},
    {"5-", Item::Int, 59},
    {"e5", Item::Real, 59},
    {"+", Item::Int, 59},
    {"-", Item::Real, 59},
    {".", Item::Real, 59},
    {".e5", Item::Real, 59},
    {".+5", Item::Real, 59},
    {"5e+", Item::Real, 59},
    {"1e.5", Item::Real, 59},
    {"1e5.3", Item::Real, 59},
    {"1.0-5.3", Item::Real, 59},
    {"1e5-3", Item::Real, 59},
    {"1-5-3", Item::Real, 59},
    {"1-5e3", Item::Real, 59},
    {"1 x", Item::Int, 59},
    {"5)", Item::Int, 59},
    {"(1,2)", Item::Real, 59},
    {"1\r2", Item::Int, 59},
    {"1\r 2", Item::Int, 59},
    {"*5", Item::Int, 59},
    {"0*5", Item::Int, 59},
    {"-2*5", Item::Int, 59},
    {"2.0*5", Item::Int, 59},
    {"2*3*4", Item::Int, 59},
    {"1,2*)", Item::Int, 59},
    // Conversion.
    {"2147483648", Item::Int, 64},
    {"-2147483649", Item::Int, 64},
    {"99999999999", Item::Int, 64},
    {"1-5", Item::Int, 64},
    {"1+5", Item::Int, 64},
    {"1e400", Item::Int, 64},
    // Beyond 32 bits in real form: the same failure, not the low 32 bits.
    {"2147483648.0", Item::Int, 64},
    {"-2147483649.0", Item::Int, 64},
    {"4294967306.0", Item::Int, 64},
    {"3e9", Item::Int, 64},
    {"-3e9", Item::Int, 64},
    {"1e300", Item::Int, 64},
    {"'7'", Item::Int, 64},
    {"\"7\"", Item::Real, 64},
    {"2*'a'", Item::Real, 64},
    {"1e39", Item::Real, 64},
    {"-1e39", Item::Real, 64},
    {"3.40282357E+38", Item::Real, 64},
    {"1e400", Item::Real, 64},
    {"10000000000000000000000000000000000000000", Item::Real, 64},
    // End of input before both items have a value.
    {"", Item::Int, 24},
    {"\n", Item::Int, 24},
    {"7", Item::Int, 24},
    {"7\n\n \n", Item::Real, 24},
    {"7,", Item::Real, 24},
    {"1*", Item::Int, 24},
};

void PrintTo(const Failure& row, std::ostream* os) { *os << '"' << row.text << '"'; }

class FailingSyntax : public ::testing::TestWithParam<Failure> {};

TEST_P(FailingSyntax, StopsWithCondition) {
  const Failure& row = GetParam();
  Feed feed(row.text);
  IntArray ints;
  RealArray reals;
  EXPECT_EQ(stop_condition([&] {
              if (row.item == Item::Int)
                feed.in.read_values(ints, 2);
              else
                feed.in.read_values(reals, 2);
            }),
            row.condition)
      << '"' << row.text << '"';
}

// The failure returned by a try_ read is the one the plain read stops with:
// the same condition, and stop_with gives the same report.
TEST_P(FailingSyntax, TheTryReadReturnsWhatThePlainReadStopsWith) {
  const Failure& row = GetParam();
  std::string stopped;
  {
    Feed feed(row.text);
    IntArray ints;
    RealArray reals;
    stop_condition([&] { row.item == Item::Int ? feed.in.read_values(ints, 2) : feed.in.read_values(reals, 2); },
                   &stopped);
  }
  Feed feed(row.text);
  IntArray ints;
  RealArray reals;
  const ReadResult failed = row.item == Item::Int ? feed.in.try_read_values(ints, 2)
                                                  : feed.in.try_read_values(reals, 2);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(static_cast<int>(failed->condition), row.condition);
  EXPECT_EQ(failed->unit, DATA_FILE_UNIT);
  EXPECT_EQ(failed->file, "/data/in.txt");
  std::string returned;
  stop_condition([&] { stop_with(*failed); }, &returned);
  EXPECT_EQ(report_head(returned), report_head(stopped));
  EXPECT_NE(returned, "");
}

INSTANTIATE_TEST_SUITE_P(Table, FailingSyntax, ::testing::ValuesIn(kFailures));

// --- Failures as values -------------------------------------------------------

// Where a try_ read failed: the start of the bad value, or where the input
// ended, and how many items had a value by then.
TEST(FailureValues, GiveLineColumnAndItemsDone) {
  struct Row {
    const char* text;
    int count;
    int condition;
    std::int64_t line, column;
    int items_done;
  } rows[] = {
      {"1 2\n3", 4, 24, 2, 2, 3},    // ends after the 3
      {"1 2\n3\n", 4, 24, 3, 1, 3},  // ends on the line after
      {"", 1, 24, 1, 1, 0},
      {"1\n\n  2 1.2.3 4\n", 4, 59, 3, 5, 2},
      {"1, 2,\r\n 3*7 x", 9, 59, 2, 6, 5},
      {"\xEF\xBB\xBF"
       "5 1e39",
       2, 64, 1, 3, 1},  // columns after the mark
      {"1 'text'", 2, 64, 1, 3, 1},
  };
  for (const auto& r : rows) {
    Feed feed(r.text);
    RealArray a;
    const ReadResult failed = feed.in.try_read_values(a, r.count);
    ASSERT_TRUE(failed.has_value()) << r.text;
    EXPECT_EQ(static_cast<int>(failed->condition), r.condition) << r.text;
    EXPECT_EQ(failed->line, r.line) << r.text;
    EXPECT_EQ(failed->column, r.column) << r.text;
    EXPECT_EQ(failed->items_done, r.items_done) << r.text;
  }
}

// A failed try_ read leaves the values before it and the reader usable; a
// read that succeeds returns nothing.
TEST(FailureValues, ValuesBeforeTheFailureStayAndTheNextReadGoesOn) {
  Feed feed("1 2 x 4\n5 6\n");
  IntArray a;
  const ReadResult failed = feed.in.try_read_values(a, 4);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->condition, Condition::SyntaxError);
  EXPECT_EQ(a(1), 1);
  EXPECT_EQ(a(2), 2);
  EXPECT_EQ(a(3), 0);
  EXPECT_FALSE(feed.in.try_read_values(a, 2).has_value());
  EXPECT_EQ(a(1), 5);
  EXPECT_EQ(a(2), 6);
  std::int32_t n = 0;
  EXPECT_EQ(feed.in.try_read_values(n)->condition, Condition::EndOfFile);
}

// The observer hears where each item's value came from, with its position.
TEST(FailureValues, TheObserverHearsEveryItem) {
  struct Notes : ItemObserver {
    std::vector<std::string> seen;
    void on_item(const ItemNote& n) override {
      const char* kind[] = {"number", "logical", "null", "slash"};
      seen.push_back(std::to_string(n.item) + "@" + std::to_string(n.line) + ":" + std::to_string(n.column) + " " +
                     kind[static_cast<int>(n.source)]);
    }
  } notes;
  Feed feed("1.5 five\n 2*3,, 2* /\n9");
  RealArray a;
  EXPECT_FALSE(feed.in.try_read_values(a, 10, &notes).has_value());
  EXPECT_EQ(notes.seen, (std::vector<std::string>{"1@1:1 number", "2@1:5 logical", "3@2:2 number", "4@2:2 number",
                                                  "5@2:6 null", "6@2:8 null", "7@2:8 null", "8@2:11 slash"}));
  EXPECT_EQ(a(2), 0.0f);
  EXPECT_EQ(a(4), 3.0f);
}

// --- Lines and reads ----------------------------------------------------------

TEST(Lines, CrLfAndLfAndNoFinalLineEndReadTheSame) {
  for (const char* text : {"1 2 x\n3\n", "1 2 x\r\n3\r\n", "1 2 x\n3", "1 2 x\r\n3"}) {
    Feed feed(text);
    IntArray a;
    std::int32_t n = 0;
    feed.in.read_values(a, 2);
    feed.in.read_values(n);
    EXPECT_EQ(a(1), 1);
    EXPECT_EQ(a(2), 2);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(stop_condition([&] { feed.in.read_values(a, 0); }), 24) << text;
  }
}

TEST(Lines, AReadOfNoItemsStillNeedsALine) {
  Feed empty("");
  IntArray a;
  EXPECT_EQ(stop_condition([&] { empty.in.read_values(a, 0); }), 24);
  // One empty line is a line: the first read takes it, the second finds none.
  Feed one("\n");
  one.in.read_values(a, 0);
  EXPECT_EQ(stop_condition([&] { one.in.read_values(a, 0); }), 24);
}

TEST(Lines, ExtraValuesAreIgnoredAndEachReadStartsOnANewLine) {
  Feed feed("1.5, 2.5 3.5 4.5\n5.5\n\n6.5 7.5\n8.5\n");
  RealArray a;
  feed.in.read_values(a, 3);
  EXPECT_EQ(a(1), 1.5f);
  EXPECT_EQ(a(2), 2.5f);
  EXPECT_EQ(a(3), 3.5f);
  feed.in.read_values(a, 2);  // 5.5, then a blank line, then 6.5; 7.5 is ignored
  EXPECT_EQ(a(1), 5.5f);
  EXPECT_EQ(a(2), 6.5f);
  EXPECT_EQ(a(3), 3.5f);
  feed.in.read_values(a, 1);
  EXPECT_EQ(a(1), 8.5f);
}

// A read stopped half-way (as under a test or fuzzing hook) leaves the next
// read starting on a fresh line.
TEST(Lines, AReadAfterAStopStartsOnTheNextLine) {
  Feed feed("1 x 3\n4\n");
  IntArray a;
  EXPECT_EQ(stop_condition([&] { feed.in.read_values(a, 3); }), 59);
  EXPECT_EQ(a(1), 1);
  feed.in.read_values(a, 1);
  EXPECT_EQ(a(1), 4);
}

// A byte-order mark counts only at the very start of a data file.
TEST(Lines, AByteOrderMarkIsSkippedOnlyAtTheStartOfADataFile) {
  const std::string mark = "\xEF\xBB\xBF";
  const struct {
    std::string text;
    int unit;
    int condition;  // 0: reads 1 and 2
  } rows[] = {
      {mark + "1 2\r\n", DATA_FILE_UNIT, 0},
      {mark + "\n1\n2\n", DATA_FILE_UNIT, 0},
      {mark, DATA_FILE_UNIT, 24},
      {mark + mark + "1 2\n", DATA_FILE_UNIT, 59},
      {" " + mark + "1 2\n", DATA_FILE_UNIT, 59},
      {"1\n" + mark + "2\n", DATA_FILE_UNIT, 59},
      {"\xEF\xBB"
       "1 2\n",
       DATA_FILE_UNIT, 59},
      {mark + "1 2\n", CONSOLE_IN_UNIT, 59},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text) + " unit " + std::to_string(row.unit));
    Feed feed(row.text, row.unit);
    IntArray a;
    EXPECT_EQ(stop_condition([&] { feed.in.read_values(a, 2); }), row.condition);
    if (row.condition == 0) {
      EXPECT_EQ(a(1), 1);
      EXPECT_EQ(a(2), 2);
    }
  }
}

// A data file on a pipe holding less than a mark's three bytes is read
// without waiting for more; alarm() turns a hang into a failure.
TEST(Lines, AShortDataFileOnAPipeIsNotWaitedForByTheMarkCheck) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "7\n", 2), 2);
  ListReader in(p[0], DATA_FILE_UNIT, "/data/in.txt");
  IntArray a;
  ::alarm(10);
  in.read_values(a, 1);
  ::alarm(0);
  EXPECT_EQ(a(1), 7);
  ::close(p[1]);
  ::close(p[0]);
}

// --- Console ------------------------------------------------------------------

TEST(Console, SkipsEmptyLinesIgnoresTheRestAndKeepsTheCountOnNullOrSlash) {
  Feed feed("\n\n  5 junk ''\n,\n /\n\r\n7\n", CONSOLE_IN_UNIT, CONSOLE_IN_FILE);
  std::int32_t count = 0;
  feed.in.read_values(count);
  EXPECT_EQ(count, 5);
  feed.in.read_values(count);
  EXPECT_EQ(count, 5);
  feed.in.read_values(count);
  EXPECT_EQ(count, 5);
  feed.in.read_values(count);
  EXPECT_EQ(count, 7);
  std::string text;
  EXPECT_EQ(stop_condition([&] { feed.in.read_values(count); }, &text), 24);
  EXPECT_NE(text.find("unit -4, file CONIN$"), std::string::npos) << text;
}

// A console read returns as soon as its line is complete: it never waits
// for the next line. alarm() turns a hang into a failure.
TEST(Console, AReadDoesNotWaitForTheNextLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "12 \r\n", 5), 5);
  ListReader in(p[0], CONSOLE_IN_UNIT, CONSOLE_IN_FILE);
  std::int32_t count = 0;
  ::alarm(10);
  in.read_values(count);
  ::alarm(0);
  EXPECT_EQ(count, 12);
  ::close(p[1]);
  EXPECT_EQ(stop_condition([&] { in.read_values(count); }), 24);
  ::close(p[0]);
}

// --- Index checks -------------------------------------------------------------

TEST(IndexCheck, TheItemIsCheckedBeforeItsValueIsScanned) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += std::to_string(i) + (i % 10 ? " " : "\n");
  for (const std::string& text : {hundred, std::string("200*3\n")}) {
    Feed feed(text);
    IntArray a;
    EXPECT_EQ(stop_condition([&] { feed.in.read_values(a, 101); }), 161);
    EXPECT_EQ(a(100), text == hundred ? 100 : 3);
  }
}

// --- Opening files ------------------------------------------------------------

// Runs in a fresh working directory, restored afterwards.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char* old = ::getcwd(nullptr, 0);
    old_ = old;
    std::free(old);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    char* now = ::getcwd(nullptr, 0);
    cwd_ = now;
    std::free(now);
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_.c_str()), 0); }
  TempDir dir_;
  std::string old_, cwd_;
};

TEST_F(InTempDir, MissingFileIsCreatedEmptyAndTheReadReportsEndOfFileWithTheFullPath) {
  ListReader in;
  in.open_input("  OR.txt  ");
  EXPECT_EQ(in.file_name(), cwd_ + "/OR.txt");
  RealArray a;
  std::string text;
  EXPECT_EQ(stop_condition([&] { in.read_values(a, 2); }, &text), 24);
  EXPECT_NE(text.find("unit 10, file " + cwd_ + "/OR.txt"), std::string::npos) << text;
  in.close();
  ASSERT_TRUE(dir_.exists("OR.txt"));
  EXPECT_EQ(dir_.read("OR.txt"), "");
}

TEST_F(InTempDir, FilesAreReadOneAfterAnotherOnTheSameReader) {
  dir_.write("a.txt", "1 2\n");
  dir_.write("b.txt",
             "\xEF\xBB\xBF"
             "3\r\n");  // each file may start with a byte-order mark
  ListReader in;
  IntArray a;
  in.open_input("a.txt");
  in.read_values(a, 2);
  in.close();
  in.open_input("b.txt");
  in.read_values(a, 1);
  in.close();
  EXPECT_EQ(a(1), 3);
  EXPECT_EQ(a(2), 2);
  EXPECT_EQ(in.file_name(), cwd_ + "/b.txt");
}

TEST_F(InTempDir, OpenFailuresMapToTheirConditions) {
  ASSERT_EQ(::symlink("elsewhere.txt", "dangling.txt"), 0);
  ASSERT_EQ(::symlink("loop.txt", "loop.txt"), 0);
  ASSERT_EQ(::mkdir("folder", 0777), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "sock");
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct {
    std::string name;
    int condition;  // at open, or 39 at the read of a directory
  } rows[] = {
      {"dangling.txt", 30},          // EEXIST: the link is not followed
      {"loop.txt", 30},              // ELOOP
      {"no-such-dir/OR.txt", 30},    // ENOENT on create
      {std::string(300, 'x'), 43},   // ENAMETOOLONG
      {std::string("a\0b", 3), 43},  // not a valid name
      {"sock", 42},                  // ENXIO
      {"folder", 39},                // opens, then read gives EISDIR
  };
  for (const auto& row : rows) {
    ListReader in;
    IntArray a;
    EXPECT_EQ(stop_condition([&] {
                in.open_input(row.name);
                in.read_values(a, 1);
              }),
              row.condition)
        << row.name;
  }
  EXPECT_FALSE(dir_.exists("elsewhere.txt"));
  ::close(sock);
}

// Opened without creating: a missing file is a failure and stays missing;
// the other open failures are returned as they would stop the program.
TEST_F(InTempDir, TryOpenLeavesAMissingFileMissing) {
  ListReader in;
  ReadResult failed = in.try_open_input("OR.txt", MissingFile::fail);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->condition, Condition::OpenFailure);
  EXPECT_NE(failed->os_error, 0);  // the system's "no such file"
  EXPECT_EQ(failed->file, cwd_ + "/OR.txt");
  EXPECT_FALSE(dir_.exists("OR.txt"));

  ASSERT_EQ(::mkdir("folder", 0777), 0);
  EXPECT_EQ(in.try_open_input(std::string(300, 'x'), MissingFile::fail)->condition, Condition::FileNameError);
  ASSERT_FALSE(in.try_open_input("folder", MissingFile::fail).has_value());
  IntArray a;
  failed = in.try_read_values(a, 1);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->condition, Condition::ReadError);
  EXPECT_NE(failed->os_error, 0);

  EXPECT_FALSE(in.try_open_input("VAR.txt").has_value());  // the program's way creates it
  EXPECT_TRUE(dir_.exists("VAR.txt"));
}

TEST_F(InTempDir, AccessDeniedIsConditionNine) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is never denied access";
  ASSERT_EQ(::mkdir("locked", 0555), 0);
  ListReader in;
  EXPECT_EQ(stop_condition([&] { in.open_input("locked/OR.txt"); }), 9);
}

// --- Bounded memory -----------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t HUGE_RUN = 20u << 20;  // sanitizers are slow; the bound is what counts
#else
constexpr std::size_t HUGE_RUN = 200u << 20;
#endif

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Writes prefix, `count` copies of `fill`, then suffix into a pipe from a
// thread, in 1 MiB pieces, while `read` reads the other end.
void through_pipe(const std::string& prefix, char fill, std::size_t count, const std::string& suffix,
                  const std::function<void(ListReader&)>& read) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    auto put = [&](const char* s, std::size_t n) {
      while (n > 0) {
        const ssize_t w = ::write(p[1], s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<std::size_t>(w);
      }
    };
    put(prefix.data(), prefix.size());
    const std::string piece(1u << 20, fill);
    for (std::size_t left = count; left > 0;) {
      const std::size_t n = std::min(left, piece.size());
      put(piece.data(), n);
      left -= n;
    }
    put(suffix.data(), suffix.size());
    ::close(p[1]);
  });
  {
    ListReader in(p[0], DATA_FILE_UNIT, "pipe");
    read(in);
  }
  writer.join();
  ::close(p[0]);
}

TEST(BoundedMemory, HugeLinesAndDigitRunsAreReadInConstantMemory) {
  const long before = peak_rss_kib();
  std::int32_t n = 0;
  through_pipe("", ' ', HUGE_RUN, "42 43\n", [&](ListReader& in) { in.read_values(n); });
  EXPECT_EQ(n, 42);
  through_pipe("", '0', HUGE_RUN, "42\n", [&](ListReader& in) { in.read_values(n); });
  EXPECT_EQ(n, 42);
  RealArray a;
  through_pipe("1.", '9', HUGE_RUN, "\n", [&](ListReader& in) { in.read_values(a, 1); });
  EXPECT_EQ(a(1), 2.0f);
  through_pipe("", '\n', HUGE_RUN / 8, "7\n", [&](ListReader& in) { in.read_values(a, 1); });
  EXPECT_EQ(a(1), 7.0f);
  // The 1 MiB pieces and the thread's stack are the only growth expected.
  EXPECT_LT(peak_rss_kib() - before, 16 * 1024);
}

}  // namespace
}  // namespace permut::testing
