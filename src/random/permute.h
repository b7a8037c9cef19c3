// Random rearrangement of integer vectors, seeded from the time of day.
#pragma once

#include <cstdint>
#include <mutex>

#include "textio/checked_array.h"

namespace permut {

struct ClockTime {
  std::int32_t hour;    // 0..23
  std::int32_t minute;  // 0..59
  std::int32_t second;  // 0..59
};

// The local time of day.
ClockTime read_clock();

// The process-wide clock-seeded uniform draw (minimal standard generator,
// multiplier 48271). flag 1 restarts from the last reseed value, 0 continues,
// any other value reseeds with it. Returns current * 2^-31 rounded to float,
// in (0, 1].
class ClockDraw {
 public:
  static ClockDraw& instance();
  float draw(const std::int32_t& flag);

 private:
  ClockDraw() = default;
  std::mutex lock_;
  std::int32_t current_ = 1;
  std::int32_t restart_ = 1;
};

// The numerical library's generator: x <- 16807 x mod (2^31 - 1), no shuffle
// table; u = x * c rounded to float, c = (2^24 - 1) * 2^-55.
class LibraryGenerator {
 public:
  // Accepts 1..2147483646.
  void set_seed(std::int32_t seed);
  float uniform();
  std::int32_t state() const;

 private:
  std::uint32_t x_ = 1;
};

// Fills perm(1..K) with a random permutation of 1..K (top-down Fisher-Yates),
// consuming K - 1 uniforms. K < 1 writes the library's terminal-error report to
// standard output and ends the program.
void RNPER(LibraryGenerator& gen, const std::int32_t& K, IntArray& perm);

// IPATH = 1: XPERMU(i) = X(IPERMU(i)), i = 1..N, moving 32-bit patterns unchanged.
void PERMU(const std::int32_t& N, const IntArray& X, const IntArray& IPERMU, const std::int32_t& IPATH,
           IntArray& XPERMU);

// B(1..N) = a random rearrangement of A(1..N); A unchanged, B(N+1..) untouched.
// Draws from ClockDraw with flag 0 (continuing the stream seeded at start-up).
void PERMUTE(const IntArray& A, const std::int32_t& N, IntArray& B);

// The driver's start-up draw: reseeds ClockDraw from the time of day.
void startup_draw();

}  // namespace permut
