// Random rearrangement of integer vectors, from a stream seeded by the time of
// day or a given seed.
//
// The plain generators and PERMUTE that define the bits of the jumps and of
// permute_repeated are tests/random/permute_reference.h.
#pragma once

#include <cstdint>

#include "engine_core/checked_array.h"

namespace permut {

struct ClockTime {
  std::int32_t hour;    // 0..23
  std::int32_t minute;  // 0..59
  std::int32_t second;  // 0..59
};

// The uniform draw of the runs (minimal standard generator, multiplier
// 48271), seeded from the time of day or a given seed. Each analysis owns its
// own: nothing passes between two streams. flag 1 restarts from the last
// reseed value, 0 continues, any other value reseeds with it. Returns
// current * 2^-31 rounded to float, in (0, 1].
class ClockDraw {
 public:
  float draw(const std::int32_t& flag);
  // The state that `count` draws with flag 0 leave behind, in one jump; the
  // values drawn are not formed.
  void advance(std::int32_t count);
  // Restarts the stream from `seed` without a draw, as a reseed flag does; 1
  // and 0, which are not reseed flags, are seeds here too.
  void reseed(std::int32_t seed);

 private:
  // One step of the generator from any int32 state, as std::minstd_rand
  // seeds and steps it (a state that is 0 modulo 2^31 - 1 counts as 1).
  static std::int32_t next(std::int32_t state);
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
  // The state that `count` calls of uniform() leave behind, in one jump
  // (x <- 16807^count x mod (2^31 - 1)); the uniforms are not formed.
  void skip(std::int32_t count);
  std::int32_t state() const;

 private:
  std::uint32_t x_ = 1;
};

// Fills perm(1..K) with a random permutation of 1..K (top-down Fisher-Yates),
// consuming K - 1 uniforms. K < 1 raises the library's terminal error
// (terminal_stop, stop.h), whose message names K.
void RNPER(LibraryGenerator& gen, const std::int32_t& K, IntArray& perm);

// PERMU, the library's application of a permutation vector, as a gather:
// XPERMU(i) = X(IPERMU(i)), i = 1..N, moving 32-bit patterns unchanged.
void PERMU(const std::int32_t& N, const IntArray& X, const IntArray& IPERMU, IntArray& XPERMU);

// B(1..N) = a random rearrangement of A(1..N); A unchanged, B(N+1..) untouched.
// Draws from `stream` with flag 0 (continuing the stream as seeded).
void PERMUTE(const IntArray& A, const std::int32_t& N, IntArray& B, ClockDraw& stream);

// `calls` consecutive PERMUTE(A, N, B) calls (calls >= 1), of which the last
// one's B is what remains: the same B, the same stream state and the same
// stops (at the first call) as the calls made one by one.
void permute_repeated(const IntArray& A, const std::int32_t& N, IntArray& B, std::int32_t calls, ClockDraw& stream);

// The seed that a time of day gives the runs: 2 + the seconds since midnight,
// 2..86401, so never the draw's "restart" (1) or "continue" (0).
// Example: clock_seed({12, 0, 0}) -> 43202.
std::int32_t clock_seed(const ClockTime& t);

// The seeds of the runs: those the generators accept, 1..2^31 - 2.
inline constexpr std::int32_t SEED_MIN = 1;
inline constexpr std::int32_t SEED_MAX = 2147483646;

// Reseeds `stream` with `seed`, SEED_MIN..SEED_MAX, and makes one discarded draw,
// as the start-up draw does with a reseed flag.
void seed_runs(ClockDraw& stream, std::int32_t seed);

}  // namespace permut
