// The fast rearrangements against the plain ones (tests/random/permute_reference.h):
// permute_repeated against PERMUTE called again and again, and the generators'
// jumps against their single steps.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "random/permute.h"
#include "random/permute_reference.h"
#include "support/stop_capture.h"

namespace permut::testing {
namespace {

// The program's stream, stepped beside the reference's.
ClockDraw stream;

// Bit patterns that no rearrangement of 1..N could make by accident.
IntArray odd_values() {
  IntArray a;
  for (int i = 1; i <= MAXDIM; ++i) a(i) = static_cast<std::int32_t>(0x9E3779B9u * static_cast<std::uint32_t>(i));
  return a;
}

// The same B, the same stop and the same clock stream afterwards, from many
// clock states, for every count of elements from one to the capacity and
// beyond it.
TEST(PermuteReference, RepeatedCallsEqualTheCallsOneByOne) {
  const IntArray A = odd_values();
  for (const std::int32_t flag : {2, 43202, 86401, 2147483646}) {
    for (const std::int32_t N : {1, 2, 3, 13, 50, 99, 100, 101}) {
      for (const std::int32_t calls : {1, 2, 10}) {
        SCOPED_TRACE(std::to_string(flag) + " " + std::to_string(N) + " " + std::to_string(calls));
        IntArray fast, plain;
        int fast_stop = 0, plain_stop = 0;
        {
          CaptureStops stops;
          stream.draw(flag);
          try {
            permute_repeated(A, N, fast, calls, stream);
          } catch (const Stopped& e) {
            fast_stop = e.report.condition;
          }
          reference::clock_draw(flag);
          try {
            for (int c = 0; c < calls; ++c) reference::PERMUTE(A, N, plain);
          } catch (const Stopped& e) {
            plain_stop = e.report.condition;
          }
        }
        EXPECT_EQ(fast_stop, plain_stop);
        EXPECT_EQ(fast_stop, N > MAXDIM ? 161 : 0);
        for (int i = 1; i <= MAXDIM; ++i) ASSERT_EQ(fast(i), plain(i)) << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(stream.draw(0)), std::bit_cast<std::uint32_t>(reference::clock_draw(0)));
      }
    }
  }
}

// The jumps of the runs equal the steps one by one, from any state the
// generators can be given, the odd ones included.
TEST(Jumps, ClockAdvanceAndLibrarySkipEqualTheirSingleSteps) {
  for (const std::int32_t flag : {2, 43202, 2147483646, 2147483647, -1, -2147483647 - 1, 1234567}) {
    for (const std::int32_t count : {1, 2, 9, 99, 100, 1000}) {
      SCOPED_TRACE(std::to_string(flag) + " " + std::to_string(count));
      ClockDraw& clock = stream;
      clock.draw(flag == 0 || flag == 1 ? 2 : flag);
      clock.advance(count);
      const float jumped = clock.draw(0);
      clock.draw(flag == 0 || flag == 1 ? 2 : flag);
      for (int k = 0; k < count; ++k) clock.draw(0);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(clock.draw(0)), std::bit_cast<std::uint32_t>(jumped));

      LibraryGenerator a, b;
      a.set_seed(flag);
      b.set_seed(flag);
      a.skip(count);
      for (int k = 0; k < count; ++k) b.uniform();
      EXPECT_EQ(std::bit_cast<std::uint32_t>(a.uniform()), std::bit_cast<std::uint32_t>(b.uniform()));
    }
  }
}

}  // namespace
}  // namespace permut::testing
