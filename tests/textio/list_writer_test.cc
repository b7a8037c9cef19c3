/*
 * Checks the fixed-column fields for integers and reals and the records a ListWriter builds from
 * them. The real field is held to a handwritten table, and a reference built on snprintf is held
 * to the same table before wider sweeps over float bit patterns rely on it. The record tests hand
 * the writer a pipe or device descriptor, queue texts and numbers, end the record and compare the
 * bytes that arrive, line end included. The last tests cover a write that fails and one that a
 * signal interrupts.
 */
#include "textio/list_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/stop_capture.h"

namespace permut {
namespace {

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t to_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Failure text for a float: %a shows the value exactly, and the bit pattern also tells apart NaNs
// with different payloads.
std::string hex(float value) {
  char b[64];
  std::snprintf(b, sizeof b, "%a (0x%08X)", static_cast<double>(value), to_bits(value));
  return b;
}

// --- Integer field ---------------------------------------------------------

TEST(FormatInteger, RightJustifiedInTwelveColumns) {
  struct Case {
    std::int32_t value;
    const char* field;
  };
  // The smallest value is written as a difference because 2147483648 does not fit a 32-bit int, so
  // negating that literal would give a wider type.
  const Case cases[] = {
      {0, "           0"},
      {12, "          12"},
      {-7, "          -7"},
      {2147483647, "  2147483647"},
      {-2147483647 - 1, " -2147483648"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_integer(c.value), c.field) << c.value;
  }
}

// --- Real field ------------------------------------------------------------

struct RealCase {
  const char* what;
  float value;
  const char* field;
};

// Shared by FieldTable and ReferenceAgreesWithTable, so a new row tests both format_real and the
// reference.
const RealCase real_cases[] = {
    // The examples of the field layout.
    {"example", 1.5f, "   1.500000    "},
    {"example", 12.0f, "   12.00000    "},
    {"example", 100.0f, "   100.0000    "},
    {"example", 0.5f, "  0.5000000    "},
    {"example", 0.1f, "  0.1000000    "},
    {"example", static_cast<float>(2.0 / 3.0), "  0.6666667    "},
    {"example", 9999999.0f, "   9999999.    "},
    {"example", 1234567.5f, "   1234568.    "},
    {"example", -1.5f, "  -1.500000    "},
    {"example", 0.05f, "  5.0000001E-02"},
    {"example", -0.05f, " -5.0000001E-02"},
    {"example", 0.0f, "  0.0000000E+00"},
    {"example", 1.0e7f, "  1.0000000E+07"},
    {"example", 12345678.0f, "  1.2345678E+07"},
    {"example", 1.0e-10f, "  1.0000000E-10"},
    {"example", INFINITY, " Infinity      "},
    {"example", -INFINITY, " -Infinity     "},
    {"example", NAN, " NaN           "},

    // Form boundaries: 0.1f is slightly above 0.1, the float below it is not.
    {"boundary", from_bits(0x3DCCCCCC), "  9.9999994E-02"},
    {"boundary", -0.1f, " -0.1000000    "},
    {"boundary", -9999999.0f, "  -9999999.    "},
    {"boundary", -1.0e7f, " -1.0000000E+07"},
    {"boundary", 1.0f, "   1.000000    "},
    {"boundary", from_bits(0x3F7FFFFF), "  0.9999999    "},  // 0.99999994
    {"boundary", 1.0e6f, "   1000000.    "},
    {"boundary", from_bits(0x497423FF), "   999999.9    "},  // 999999.9375
    {"boundary", 10.0f, "   10.00000    "},
    {"boundary", 1.0e5f, "   100000.0    "},

    // Exact ties go to the even digit; the neighbouring floats are no ties.
    {"tie", 123456.25f, "   123456.2    "},
    {"near tie", 123456.2578125f, "   123456.3    "},
    {"near tie", 123456.2421875f, "   123456.2    "},
    {"tie", 1234565.5f, "   1234566.    "},
    {"tie", 1234566.5f, "   1234566.    "},
    {"near tie", 1234566.375f, "   1234566.    "},
    {"near tie", 1234566.625f, "   1234567.    "},
    {"tie", 4194304.5f, "   4194304.    "},
    {"tie", -4194305.5f, "  -4194306.    "},
    {"tie", 0.10546875f, "  0.1054688    "},
    {"tie", 0.11328125f, "  0.1132812    "},
    {"tie", 0.000244140625f, "  2.4414062E-04"},  // 2^-12
    {"near tie", from_bits(0x39800001), "  2.4414065E-04"},
    {"near tie", from_bits(0x397FFFFF), "  2.4414061E-04"},
    {"tie", 0.000732421875f, "  7.3242188E-04"},  // 3 * 2^-12

    // Carrying. No float in the fixed range rounds up into the next power of
    // ten, so the fixed form only carries within its digits.
    {"carry", from_bits(0x3FFFFFFF), "   2.000000    "},  // 1.99999988
    {"carry", -from_bits(0x3FFFFFFF), "  -2.000000    "},
    {"carry", 1.0e-6f, "  1.0000000E-06"},     // 9.99999997e-07
    {"carry", 1.0e12f, "  1.0000000E+12"},     // 999999995904
    {"no carry", 1.0e-2f, "  9.9999998E-03"},  // 0.00999999978

    // Zero, tiny and huge.
    {"zero", -0.0f, "  0.0000000E+00"},
    {"subnormal", from_bits(0x00000001), "  1.4012985E-45"},
    {"subnormal", from_bits(0x80000001), " -1.4012985E-45"},
    {"subnormal", from_bits(0x007FFFFF), "  1.1754942E-38"},
    {"min normal", FLT_MIN, "  1.1754944E-38"},
    {"max", FLT_MAX, "  3.4028235E+38"},
    {"max", -FLT_MAX, " -3.4028235E+38"},

    // Every NaN looks the same, whatever its sign or payload.
    {"nan", from_bits(0xFFC00000), " NaN           "},
    {"nan", from_bits(0x7F800001), " NaN           "},
};

TEST(FormatReal, FieldTable) {
  for (const RealCase& c : real_cases) {
    // Checks the table row itself first: a mistyped expectation of the wrong width stops the test
    // here instead of looking like a formatting error.
    ASSERT_EQ(std::strlen(c.field), static_cast<size_t>(REAL_WIDTH)) << c.field;
    EXPECT_EQ(format_real(c.value), c.field) << c.what << ": " << hex(c.value);
  }
}

// A slow, obviously correct reference for the real field, built on the C
// library's own conversions and the plain magnitude test 0.1 <= |x| < 1e7.
std::string reference_real(float x) {
  if (std::isnan(x)) return " NaN           ";
  if (std::isinf(x)) return x > 0 ? " Infinity      " : " -Infinity     ";
  const double v = x == 0 ? 0.0 : static_cast<double>(x);  // drops the sign of -0
  const double magnitude = std::fabs(v);
  char b[64];
  // The lower bound is the float 0.1f, about 0.1000000015, widened exactly. So 0.1f takes the
  // fixed form, while the next float below it, about 0.0999999940, takes the exponent form.
  if (magnitude >= double{0.1f} && magnitude < 1e7) {
    // A first conversion to seven significant digits finds the decimal exponent after rounding, so
    // a carry is already counted. For 1234567.5 it gives 1.234568e+06, exponent 6, hence 6 - 6 = 0
    // decimals and "1234568."; for 0.5 the exponent is -1, hence 7 decimals and "0.5000000".
    std::snprintf(b, sizeof b, "%.6e", magnitude);
    const int exponent = std::atoi(std::strchr(b, 'e') + 1);
    // '#' keeps the point of 9999999.
    std::snprintf(b, sizeof b, "%#11.*f    ", 6 - exponent, v);
  } else {
    // Eight significant digits here, one more than in the fixed form. A float's decimal exponent
    // stays within two digits, so even a negative value takes 14 characters and the width of 15
    // holds.
    std::snprintf(b, sizeof b, "%15.7E", v);
  }
  return b;
}

// Ties the reference to the handwritten table, so that the sweeps below do not compare format_real
// with an unchecked model.
TEST(FormatReal, ReferenceAgreesWithTable) {
  for (const RealCase& c : real_cases) {
    EXPECT_EQ(reference_real(c.value), c.field) << c.what << ": " << hex(c.value);
  }
}

// Compares format_real with the reference over bit patterns [first, last),
// taking every `stride`-th one. Returns the number of differences and reports
// the first few.
std::uint64_t compare_with_reference(std::uint64_t first, std::uint64_t last, std::uint64_t stride) {
  std::uint64_t differences = 0;
  // The counter has 64 bits because `last` may be 2^32; a 32-bit counter would wrap to 0 and the
  // loop would not end.
  for (std::uint64_t bits = first; bits < last; bits += stride) {
    const float x = from_bits(static_cast<std::uint32_t>(bits));
    const std::string got = format_real(x);
    const std::string want = reference_real(x);
    if (got != want) {
      // Differences past the fifth are still counted but no longer reported, which keeps the
      // output short when a whole range is wrong.
      if (++differences <= 5) ADD_FAILURE() << hex(x) << ": got [" << got << "], want [" << want << "]";
    }
  }
  return differences;
}

// The neighbourhoods of the form boundaries and of every power of ten, where
// rounding and carrying change the layout, for both signs.
TEST(FormatReal, AgreesWithReferenceNearBoundaries) {
  // Each centre comes with its reach, counted in neighbouring bit patterns and not in units of
  // value.
  std::vector<std::pair<float, int>> centres = {{0.1f, 4096}, {1.0e7f, 4096},  {9999999.0f, 4096},
                                                {0.0f, 4096}, {FLT_MIN, 1024}, {FLT_MAX, 1024}};
  // These exponents span the float range: 1e-45 reads as the smallest subnormal, and 1e38 is the
  // last power of ten below FLT_MAX. Parsing the text gives the float nearest to each power,
  // without the error of repeated multiplication.
  for (int k = -45; k <= 38; ++k) {
    char text[16];
    std::snprintf(text, sizeof text, "1e%d", k);
    centres.push_back({std::strtof(text, nullptr), 256});
  }
  for (const auto& [centre, reach] : centres) {
    for (const std::uint32_t sign : {0u, 0x80000000u}) {
      // Signed 64-bit arithmetic lets middle - reach fall below zero, as it does for the centre
      // 0.0f, before it is clamped to 0.
      const std::int64_t middle = to_bits(centre);
      const std::int64_t first = std::max<std::int64_t>(0, middle - reach);
      const std::int64_t last = std::min<std::int64_t>(0x7F800001, middle + reach);  // up to +inf
      // The range is computed on magnitudes alone; adding the sign bit moves it to the matching
      // negative floats.
      EXPECT_EQ(compare_with_reference(sign + first, sign + last, 1), 0u) << "around " << hex(centre);
    }
  }
}

TEST(FormatReal, AgreesWithReferenceOnStridedSample) {
  // 65537 is 2^16 + 1, so the k-th pattern holds k in both its upper and its lower 16 bits. The
  // 65536 samples run from 0 to 0xFFFFFFFF and meet every combination of sign and exponent with
  // varied low bits.
  EXPECT_EQ(compare_with_reference(0, std::uint64_t{1} << 32, 65537), 0u);
}

// Every float. Opt-in, a few minutes on all cores:
//   list_writer_test --gtest_also_run_disabled_tests --gtest_filter='*Exhaustive*'
TEST(FormatReal, DISABLED_ExhaustiveAgreesWithReference) {
  const std::uint64_t total = std::uint64_t{1} << 32;
  // hardware_concurrency may return 0 when the number is unknown, and the next line divides by it.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  // Rounded up so that the chunks cover all patterns: with 3 workers the quotient 1431655765 would
  // leave the last pattern out. The excess is cut off by the min in each worker.
  const std::uint64_t chunk = total / workers + 1;
  std::atomic<std::uint64_t> differences{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    // `w` is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and stays alive until the joins.
    threads.emplace_back([&, w] {
      const std::uint64_t first = w * chunk;
      const std::uint64_t last = std::min(total, first + chunk);
      differences += compare_with_reference(first, last, 1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(differences.load(), 0u);
}

// --- Records ---------------------------------------------------------------

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // May be called more than once: the descriptor becomes -1 after the first close, so the
  // destructor does not close a number that may have been reused since.
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // What is in the pipe now, without waiting for more.
  std::string available() const {
    std::string out;
    pollfd p{fds_[0], POLLIN, 0};
    char b[4096];
    // The zero timeout makes poll return at once when the pipe is empty, so this does not block
    // even while the write end is open. At end of file the read returns 0 and ends the loop.
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      const ssize_t n = ::read(fds_[0], b, sizeof b);
      if (n <= 0) break;
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The bytes a fresh writer puts into a pipe for `calls`.
std::string written_by(const std::function<void(ListWriter&)>& calls) {
  Pipe pipe;
  // Nothing reads the pipe until `calls` has returned, so the whole output must fit into the
  // pipe's buffer; a larger one would block the test.
  ListWriter writer(pipe.write_end());
  calls(writer);
  pipe.close_write();
  return pipe.available();
}

// `kind` tells which one of the other members counts. The text is a view and owns nothing, so the
// string behind it must outlive the item.
struct Item {
  enum Kind { Text, Integer, Real } kind;
  std::string_view text;
  std::int32_t integer;
  float real;
};
Item T(std::string_view text) { return {Item::Text, text, 0, 0}; }
Item I(std::int32_t value) { return {Item::Integer, {}, value, 0}; }
Item R(float value) { return {Item::Real, {}, 0, value}; }

// Queues the items only; the caller ends the record.
void put(ListWriter& w, const std::vector<Item>& items) {
  for (const Item& item : items) {
    switch (item.kind) {
      case Item::Text:
        w.put_text(item.text);
        break;
      case Item::Integer:
        w.put_integer(item.integer);
        break;
      case Item::Real:
        w.put_real(item.real);
        break;
    }
  }
}

TEST(ListWriter, RecordTable) {
  struct Case {
    std::vector<Item> items;
    std::string record;
    // Counted separately from the text of the record, to catch a miscounted blank in the
    // expectation. For example 3, 1.5, "sig", 0.05 gives 12 + 15 + (1 + 3) + 15 = 46.
    size_t length;
  };
  const Case cases[] = {
      // The worked examples.
      {{T("How many studies?")}, " How many studies?", 18},
      {{T("Number of studies="), I(12)}, " Number of studies=          12", 31},
      {{T("         year "), T("pooled(y)")}, "          year pooled(y)", 24},
      {{I(1), R(1.5f)}, "           1   1.500000    ", 27},
      {{R(1.5f), R(0.25f), R(12.0f)}, "   1.500000      0.2500000       12.00000    ", 45},
      {{I(3), R(1.5f), T("sig"), R(0.05f)}, "           3   1.500000     sig  5.0000001E-02", 46},
      {{T(" ")}, "  ", 2},
      {{T("run="), I(7)}, " run=           7", 17},
      // Spacing of texts: one blank after a number of either kind, none after
      // a text, trailing blanks kept; numbers follow anything directly.
      {{I(-5), T("x")}, "          -5 x", 14},
      {{R(-1.0e-10f), T("x ")}, " -1.0000000E-10 x ", 18},
      {{T("a"), T(""), T("b")}, " ab", 3},
      {{T("changeOR(y)      "), R(2.0f)}, " changeOR(y)         2.000000    ", 33},
      // Empty records.
      {{}, " ", 1},
      {{T("")}, " ", 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.record.size(), c.length) << "[" << c.record << "]";
    EXPECT_EQ(written_by([&](ListWriter& w) {
                put(w, c.items);
                w.end_record();
              }),
              c.record + "\r\n");
  }
}

// "0123456789012..." of `length` characters, so that a split shows where.
std::string digits(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>('0' + i % 10);
  return text;
}

TEST(ListWriter, RecordWidth) {
  const std::string blanks11(11, ' ');
  const std::string six_integers = blanks11 + "1" + blanks11 + "2" + blanks11 + "3" + blanks11 + "4" + blanks11 + "5" +
                                   blanks11 + "6";
  const std::string t64(64, 't'), t65(65, 't'), t79(79, 't'), t80(80, 't');
  const std::string long_text = digits(200);
  const std::string text100 = digits(100);
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::vector<std::string> records;
  };
  // The expectations follow from a record of 80 columns. Six integers take 6 * 12 = 72, so a real
  // of 15 no longer fits. After one real, a blank and 64 characters make 15 + 1 + 64 = 80, and 65
  // characters are one too many. The 200 characters split into 80 + 80 + 40, and only the last
  // piece has room for its blank.
  const Case cases[] = {
      {"five reals fill 75 columns, the sixth starts a record",
       {R(1), R(2), R(3), R(4), R(5), R(6)},
       {"   1.000000       2.000000       3.000000       4.000000       5.000000    ", "   6.000000    "}},
      {"a real does not fit after six integers",
       {I(1), I(2), I(3), I(4), I(5), I(6), R(0.5f)},
       {six_integers, "  0.5000000    "}},
      {"blank and text fill the record exactly", {R(1), T(t64)}, {"   1.000000     " + t64}},
      {"a text one column too long ends the record", {R(1), T(t65)}, {"   1.000000    ", " " + t65}},
      {"79 columns of text get the leading blank", {T(t79)}, {" " + t79}},
      {"an 80-column text fills the record without it", {T(t80)}, {t80}},
      {"a number after a full record", {T(t79), I(9)}, {" " + t79, blanks11 + "9"}},
      {"a long text is split, the last piece gets a blank",
       {T(long_text)},
       {long_text.substr(0, 80), long_text.substr(80, 80), std::string(" ").append(long_text, 160)}},
      {"a long text first ends a non-empty record",
       {I(1), T(text100)},
       {"           1", text100.substr(0, 80), std::string(" ").append(text100, 80)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written_by([&](ListWriter& w) {
                put(w, c.items);
                w.end_record();
              }),
              testing::crlf(c.records))
        << c.what;
  }
}

TEST(ListWriter, EachRecordIsWrittenWhenItEnds) {
  Pipe pipe;
  ListWriter writer(pipe.write_end());
  writer.put_text("How many runs?");
  // Queued text must not reach the descriptor before the record ends.
  EXPECT_EQ(pipe.available(), "");
  writer.end_record();
  EXPECT_EQ(pipe.available(), " How many runs?\r\n");
  // The next record starts afresh: leading blank, no separator.
  writer.put_integer(5);
  writer.end_record();
  writer.put_text("x");
  writer.end_record();
  EXPECT_EQ(pipe.available(), "           5\r\n x\r\n");
}

TEST(ListWriter, FailedWriteStopsWithCondition38) {
  // On Linux each write to /dev/full fails with "no space left on device", which gives a write
  // error without filling a disk.
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  ListWriter writer(fd);
  writer.put_text("lost");
  // Set up before end_record, so that the stop arrives below as a Stopped exception carrying its
  // report.
  testing::CaptureStops capture;
  try {
    writer.end_record();
    ADD_FAILURE() << "the write to /dev/full succeeded";
  } catch (const testing::Stopped& stop) {
    EXPECT_EQ(stop.report.condition, 38);
    EXPECT_EQ(stop.report.exit_status, 38);
  }
  ::close(fd);
}

// Atomic because the signal handler sets it.
std::atomic<bool> interrupted{false};
void note_interrupt(int) { interrupted = true; }

// A write blocked on a full pipe is interrupted by a signal (no SA_RESTART);
// the writer must retry and deliver the whole record.
TEST(ListWriter, RetriesAnInterruptedWrite) {
  Pipe pipe;
  // Fill the pipe to the last byte so that the next write blocks.
  ASSERT_EQ(::fcntl(pipe.write_end(), F_SETFL, O_NONBLOCK), 0);
  // Writing single bytes leaves no room at all, and the count later separates this filler from the
  // record. The descriptor is non-blocking meanwhile, so the loop ends when the pipe is full.
  size_t filled = 0;
  while (::write(pipe.write_end(), "f", 1) == 1) ++filled;
  // Blocking mode must be back before the writer runs; otherwise its write would fail at once
  // instead of waiting.
  ASSERT_EQ(::fcntl(pipe.write_end(), F_SETFL, 0), 0);

  struct sigaction action {
  }, previous{};
  // A handler is needed even though it does little: the default action of SIGUSR1 ends the
  // process.
  action.sa_handler = note_interrupt;
  sigemptyset(&action.sa_mask);
  // With no flags set, a blocked write returns EINTR after the handler instead of being restarted
  // by the system.
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  interrupted = false;

  // Taken here, in the thread that will block; inside the lambda pthread_self would name the
  // reader.
  const pthread_t writer_thread = ::pthread_self();
  std::string drained;
  const std::string record = " after the signal\r\n";
  // Must start before end_record is called, since this thread is the only one that drains the full
  // pipe.
  std::thread reader([&] {
    // Gives the main thread time to block in its write, so that the signal hits the write and not
    // the code before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::pthread_kill(writer_thread, SIGUSR1);
    // The pipe stays full for a while after the signal, so the interrupted write cannot finish
    // merely because room appeared.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pollfd p{pipe.read_end(), POLLIN, 0};
    char b[4096];
    // Stops at the expected size, or after five seconds without data, so a lost record fails the
    // size check below instead of hanging the test.
    while (drained.size() < filled + record.size() && ::poll(&p, 1, 5000) == 1) {
      const ssize_t n = ::read(pipe.read_end(), b, sizeof b);
      if (n <= 0) break;
      drained.append(b, static_cast<size_t>(n));
    }
  });
  ListWriter writer(pipe.write_end());
  writer.put_text("after the signal");
  writer.end_record();
  // The join also makes `drained` safe to read here without a lock.
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(interrupted);
  // Has to hold before the next line: substr throws when its start lies past the end of the
  // string.
  ASSERT_EQ(drained.size(), filled + record.size());
  EXPECT_EQ(drained.substr(filled), record);
}

}  // namespace
}  // namespace permut
