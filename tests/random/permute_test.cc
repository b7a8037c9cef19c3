// The random permutation service: the clock-seeded draw, the library generator,
// RNPER, PERMU and PERMUTE.
#include "random/permute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "textio/console_stop.h"
#include "support/run_program.h"
#include "support/stop_capture.h"

namespace permut {
namespace {

using testing::CaptureStops;
using testing::Stopped;

constexpr std::int64_t MODULUS = 2147483647;  // 2^31 - 1

// Both factors must be residues, so that the product stays below 2^62 and fits in 64 bits.
std::int64_t mul_mod(std::int64_t a, std::int64_t b) { return a * b % MODULUS; }
// Squares a once per bit of e and multiplies in the squares whose bit is set: for e = 5, a and
// a^4.
std::int64_t pow_mod(std::int64_t a, std::int64_t e) {
  std::int64_t r = 1;
  for (; e > 0; e >>= 1, a = mul_mod(a, a))
    if (e & 1) r = mul_mod(r, a);
  return r;
}
// The flag that, passed to draw(), leaves ClockDraw's state at `state`.
std::int32_t flag_leaving_state(std::int64_t state) {
  // The modulus is prime, so 48271^(MODULUS - 2) is the inverse of 48271, which the step in draw()
  // cancels: state 96542 gives flag 2. The result must not be 0 or 1, which draw() takes as
  // continue and restart.
  return static_cast<std::int32_t>(mul_mod(state, pow_mod(48271, MODULUS - 2)));
}
std::int32_t bits(float r) { return std::bit_cast<std::int32_t>(r); }

// The stream the tests of this file draw from, one after the other.
ClockDraw stream;
// What ClockDraw returns for a generator state.
float value_of_state(std::int64_t state) { return static_cast<float>(static_cast<double>(state) * 0x1p-31); }

IntArray array_of(const std::vector<std::int32_t>& v) {
  IntArray a;
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<int>(i) + 1) = v[i];
  return a;
}
std::vector<std::int32_t> first(const IntArray& a, int n) {
  std::vector<std::int32_t> v;
  for (int i = 1; i <= n; ++i) v.push_back(a(i));
  return v;
}

// --- ClockDraw --------------------------------------------------------------

TEST(ClockDraw, ReseedGivesTheSeedBitsOfEachSecond) {
  struct Case {
    std::int32_t flag;
    std::int32_t seed;
  };
  for (const Case c : {Case{2, 943492864}, Case{3, 948792128}, Case{59, 984470484}}) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(bits(stream.draw(c.flag)), c.seed);
    // 48271 * 59 = 2847989 is below 2^24, so the float product is exact. The second draw shows
    // that a reseed forgets the state before it.
    EXPECT_EQ(stream.draw(c.flag), 48271.0f * static_cast<float>(c.flag) * 0x1p-31f);
  }
}

TEST(ClockDraw, RestartReturnsToTheMostRecentReseedAndContinueDoesNotMoveIt) {
  ClockDraw& clock = stream;
  const float at59 = clock.draw(59);
  const float next = clock.draw(0);
  EXPECT_EQ(next, value_of_state(mul_mod(48271, mul_mod(48271, 59)))) << "flag 0 continues the stream";
  EXPECT_NE(clock.draw(0), next);
  // Two continuing draws came between, so this holds only if the restart value is kept apart from
  // the running state.
  EXPECT_EQ(bits(clock.draw(1)), bits(at59));
  EXPECT_EQ(bits(clock.draw(1)), bits(at59)) << "a restart does not change the restart value";
  EXPECT_EQ(bits(clock.draw(3)), 948792128);
  EXPECT_EQ(bits(clock.draw(1)), 948792128);
}

TEST(ClockDraw, StatesFromTheTopOfTheRangeGiveExactlyOne) {
  ClockDraw& clock = stream;
  // Just below 1, floats lie 2^-24 apart, which is 128 states. State 2^31 - 64 is halfway between
  // 1 - 2^-24 and 1, and the tie goes to the even 1; one state lower rounds down.
  EXPECT_EQ(clock.draw(flag_leaving_state(2147483584)), 1.0f);
  EXPECT_EQ(clock.draw(flag_leaving_state(2147483646)), 1.0f);
  EXPECT_LT(clock.draw(flag_leaving_state(2147483583)), 1.0f);
}

TEST(ClockDraw, RestartOfAFreshStreamUsesSeedOne) {
  ClockDraw fresh;
  EXPECT_EQ(bits(fresh.draw(1)), 935104256);
}

TEST(ClockDraw, ASeedOfTheClockIsTheSecondOfTheDayPlusTwo) {
  // Noon is 12 * 3600 + 2 = 43202. The smallest seed, 2, is clear of the flags 0 and 1 of draw().
  EXPECT_EQ(clock_seed({0, 0, 0}), 2);
  EXPECT_EQ(clock_seed({12, 0, 0}), 43202);
  EXPECT_EQ(clock_seed({23, 59, 59}), 86401);
  seed_runs(stream, clock_seed({12, 0, 0}));
  EXPECT_EQ(bits(stream.draw(1)), bits(value_of_state(mul_mod(48271, 43202))));
  // 1 is a seed like any other, also after another seed.
  seed_runs(stream, 1);
  // The factor stands twice because seed_runs already takes the first step from the seed and
  // draw(0) takes the second.
  EXPECT_EQ(stream.draw(0), value_of_state(mul_mod(48271, mul_mod(48271, 1))));
}

TEST(ClockDraw, TwoStreamsShareNothing) {
  ClockDraw one, two;
  seed_runs(one, 43202);
  seed_runs(two, 43202);
  const float first = one.draw(0);
  (void)one.draw(0);
  EXPECT_EQ(bits(two.draw(0)), bits(first));
}

// --- Library generator and RNPER ---------------------------------------------

TEST(LibraryGenerator, WorkedExampleUniforms) {
  LibraryGenerator gen;
  gen.set_seed(943492864);
  const double expected[] = {0.12354729, 0.45942113, 0.49143463, 0.54243296,
                             0.67137545, 0.80779958, 0.68798631, 0.98663932};
  // The tolerance is half a unit of the eighth decimal. The two RNPER calls of the worked example
  // below use these eight values in this order.
  for (double e : expected) EXPECT_NEAR(gen.uniform(), e, 5e-9);
}

TEST(LibraryGenerator, UniformIsTheExactProductRoundedOnce) {
  // States just below a float halfway point: rounding the product to double
  // first lands on the midpoint and then rounds up.
  struct Case {
    std::int64_t state;
    float u;
  };
  // For 553648129 the exact product is 2^-55 below the midpoint of two floats, half a step of a
  // double at that size. The largest state still gives less than 1, so an index n * u + 1 cannot
  // reach n + 1.
  for (const Case c : {Case{553648129, 0x1.07fffep-2f}, Case{1090519041, 0x1.03fffep-1f},
                       Case{1107296258, 0x1.07fffep-1f}, Case{2147483646, 1.0f - 0x1p-24f}, Case{1, 0x1.fffffep-32f}}) {
    SCOPED_TRACE(c.state);
    LibraryGenerator gen;
    gen.set_seed(static_cast<std::int32_t>(mul_mod(c.state, pow_mod(16807, MODULUS - 2))));
    EXPECT_EQ(gen.uniform(), c.u);
    EXPECT_EQ(gen.state(), c.state);
  }
}

TEST(RNPER, WorkedExampleTwoPermutationsFromOneStream) {
  LibraryGenerator gen;
  gen.set_seed(943492864);
  IntArray perm;
  // For n from 5 down to 2, position n is swapped with the whole part of n * u + 1. The first four
  // uniforms pick 1, 2, 2 and 2: 1 2 3 4 5 becomes 5 2 3 4 1, then 5 4 3 2 1, then 5 3 4 2 1, and
  // the last swap changes nothing.
  RNPER(gen, 5, perm);
  EXPECT_EQ(first(perm, 5), (std::vector<std::int32_t>{5, 3, 4, 2, 1}));
  RNPER(gen, 5, perm);
  EXPECT_EQ(first(perm, 5), (std::vector<std::int32_t>{1, 2, 3, 5, 4}));
  EXPECT_EQ(gen.state(), mul_mod(943492864, pow_mod(16807, 8))) << "K - 1 uniforms per call";

  IntArray b;
  PERMU(5, array_of({10, 20, 30, 40, 50}), perm, b);
  EXPECT_EQ(first(b, 5), (std::vector<std::int32_t>{10, 20, 30, 50, 40}));
}

TEST(RNPER, OneElementDrawsNothing) {
  LibraryGenerator gen;
  gen.set_seed(12345);
  IntArray perm;
  perm(2) = 77;
  // K = 1 leaves nothing to swap, so the generator must stand still and the mark in element 2 must
  // survive.
  RNPER(gen, 1, perm);
  EXPECT_EQ(perm(1), 1);
  EXPECT_EQ(perm(2), 77);
  EXPECT_EQ(gen.state(), 12345);
}

TEST(RNPER, HundredIsAPermutation) {
  LibraryGenerator gen;
  gen.set_seed(1065353216);
  IntArray perm;
  RNPER(gen, 100, perm);
  std::vector<std::int32_t> v = first(perm, 100);
  std::sort(v.begin(), v.end());
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(v[i - 1], i);
}

// Under the console program's stop routine the terminal-error report goes to
// standard output and the process ends with 1.
// The child writes it into a file that the parent then reads.
void expect_terminal_error(std::int32_t K, const std::vector<std::string>& records) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/stdout";
  // EXPECT_EXIT matches standard error only, hence the file behind descriptor 1. Status 99 is
  // reached only if RNPER returns, and then fails the check.
  EXPECT_EXIT(
      {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        install_console_stops();  // as the program does at start-up
        LibraryGenerator gen;
        gen.set_seed(943492864);
        IntArray perm;
        RNPER(gen, K, perm);
        std::exit(99);
      },
      ::testing::ExitedWithCode(EXIT_TERMINAL_ERROR), "");
  EXPECT_EQ(testing::read_file(path), testing::crlf(records));
}

TEST(RNPERDeathTest, CountBelowOneWritesTheTerminalErrorReport) {
  // The fast style forks in place, so parent and child share one path; the threadsafe style would
  // run the test again in the child, with a TempDir of its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  ASSERT_EQ(EXIT_TERMINAL_ERROR, 1);
  expect_terminal_error(
      0, {" ", " *** TERMINAL ERROR 1 from RNPER.  K = 0.  K must be greater than or equal to", " ***          1."});
  // The minus sign makes the text one character longer, which moves the blank before "1." past the
  // 46th character, so "to" goes to the second record as well.
  expect_terminal_error(
      -1, {" ", " *** TERMINAL ERROR 1 from RNPER.  K = -1.  K must be greater than or equal", " ***          to 1."});
  expect_terminal_error(INT_MIN, {" ", " *** TERMINAL ERROR 1 from RNPER.  K = -2147483648.  K must be greater than",
                                  " ***          or equal to 1."});
}

// --- PERMUTE -----------------------------------------------------------------

TEST(PERMUTE, ContinuesTheClockStreamWorkedExample) {
  // Leave ClockDraw one step before the state of a reseed with second 2, so
  // that PERMUTE's continuing draw yields the worked example's seed.
  stream.draw(flag_leaving_state(flag_leaving_state(mul_mod(48271, 2))));
  const IntArray a = array_of({10, 20, 30, 40, 50});
  IntArray b;
  b(6) = -9;
  PERMUTE(a, 5, b, stream);
  // PERMUTE shuffles twice from its seed and applies the second permutation, 1 2 3 5 4, so only
  // the last two values change places. Element 6 lies beyond N and keeps its mark.
  EXPECT_EQ(first(b, 6), (std::vector<std::int32_t>{10, 20, 30, 50, 40, -9}));
  EXPECT_EQ(first(a, 5), (std::vector<std::int32_t>{10, 20, 30, 40, 50}));
}

TEST(PERMUTE, SuccessiveCallsGiveDifferentRearrangementsOfTheSameValues) {
  // The fixed seed makes the ten results repeatable; from other states two of them could agree,
  // the more so as 7 occurs twice.
  stream.draw(2);
  const std::vector<std::int32_t> values{0, -5, INT_MIN, INT_MAX, 7, 7, 1, -1, 100, 3};
  const IntArray a = array_of(values);
  std::vector<std::vector<std::int32_t>> seen;
  for (int call = 0; call < 10; ++call) {
    IntArray b;
    PERMUTE(a, 10, b, stream);
    std::vector<std::int32_t> got = first(b, 10);
    for (const auto& earlier : seen) EXPECT_NE(got, earlier) << "call " << call;
    seen.push_back(got);
    std::vector<std::int32_t> sorted_got = got, sorted_values = values;
    std::sort(sorted_got.begin(), sorted_got.end());
    std::sort(sorted_values.begin(), sorted_values.end());
    EXPECT_EQ(sorted_got, sorted_values);
    EXPECT_EQ(first(a, 10), values);
  }
}

TEST(PERMUTE, OneElementIsCopied) {
  IntArray a, b;
  a(1) = -42;
  a(2) = 5;
  PERMUTE(a, 1, b, stream);
  EXPECT_EQ(b(1), -42);
  EXPECT_EQ(b(2), 0);
}

TEST(PERMUTE, MoreThanHundredStopsBeforeWritingAnything) {
  IntArray a, b;
  // Each b(i) is negative and each a(i) positive, so a single copied value would show.
  for (int i = 1; i <= MAXDIM; ++i) {
    a(i) = i;
    b(i) = -i;
  }
  const auto stop = testing::stop_of([&] { PERMUTE(a, 101, b, stream); });
  ASSERT_TRUE(stop) << "no stop";
  EXPECT_EQ(stop->condition, 161);
  for (int i = 1; i <= MAXDIM; ++i) ASSERT_EQ(b(i), -i);
}

}  // namespace
}  // namespace permut
