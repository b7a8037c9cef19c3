// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "random/permute.h"

#include <bit>
#include <random>
#include <string>

#include "engine_core/stop.h"

namespace permut {
namespace {

constexpr std::uint64_t MODULUS = 2147483647;  // 2^31 - 1

// a * b mod 2^31 - 1 for a, b < 2^31 - 1: the 62-bit product folded once at
// bit 31 (2^31 = 1 mod 2^31 - 1) and reduced by one subtraction.
constexpr std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t p = a * b;
  std::uint64_t r = (p & MODULUS) + (p >> 31);
  if (r >= MODULUS) r -= MODULUS;
  return r;
}

// multiplier^count mod 2^31 - 1 by squaring, count >= 0.
constexpr std::uint64_t pow_mod(std::uint64_t multiplier, std::int32_t count) {
  std::uint64_t r = 1;
  for (auto e = static_cast<std::uint32_t>(count); e > 0; e >>= 1, multiplier = mul_mod(multiplier, multiplier))
    if (e & 1) r = mul_mod(r, multiplier);
  return r;
}

// multiplier^n, n < SIZE: for the jumps over the draws of discarded calls
// (48271^n, n < 100) and for the library generator's uniforms, each taken
// from the seed directly (16807^n, n < 200: the second permutation of a call
// reads uniforms N .. 2N - 2 of its seed).
template <int SIZE>
struct PowerTable {
  std::uint64_t value[SIZE];
  constexpr explicit PowerTable(std::uint64_t multiplier) : value() {
    for (int n = 0; n < SIZE; ++n) value[n] = pow_mod(multiplier, n);
  }
};
constexpr PowerTable<2 * MAXDIM> LIBRARY_POWERS(16807);
constexpr PowerTable<MAXDIM> CLOCK_POWERS(48271);

// How std::minstd_rand(0) seeds from a value: reduced modulo 2^31 - 1, with 0
// taken as 1.
inline std::uint64_t seeded(std::uint64_t value) {
  const std::uint64_t x = value % MODULUS;
  return x == 0 ? 1 : x;
}

// The library's terminal error for RNPER with K < 1.
[[noreturn]] void rnper_terminal_error(std::int32_t K) {
  terminal_stop("*** TERMINAL ERROR 1 from RNPER.  K = " + std::to_string(K) +
                ".  K must be greater than or equal to 1.");
}

}  // namespace

std::int32_t ClockDraw::next(std::int32_t state) {
  // The state as std::minstd_rand's result type (64 bits here) takes it.
  const auto value = static_cast<std::uint64_t>(static_cast<std::minstd_rand::result_type>(state));
  return static_cast<std::int32_t>(mul_mod(48271, seeded(value)));
}

float ClockDraw::draw(const std::int32_t& flag) {
  if (flag == 1) {
    current_ = restart_;
  } else if (flag != 0) {
    restart_ = flag;
    current_ = flag;
  }
  current_ = next(current_);
  // current * 2^-31 is exact in double; one rounding to float.
  return static_cast<float>(static_cast<double>(current_) * 0x1p-31);
}

void ClockDraw::advance(std::int32_t count) {
  if (count <= 0) return;
  // After its first step the state lies in 1..2^31 - 2, where the remaining
  // steps are one multiplication by 48271^(count - 1).
  current_ = static_cast<std::int32_t>(
      mul_mod(static_cast<std::uint64_t>(next(current_)),
              count - 1 < MAXDIM ? CLOCK_POWERS.value[count - 1] : pow_mod(48271, count - 1)));
}

void ClockDraw::reseed(std::int32_t seed) {
  restart_ = seed;
  current_ = seed;
}

void LibraryGenerator::set_seed(std::int32_t seed) { x_ = static_cast<std::uint32_t>(seed); }

std::int32_t LibraryGenerator::state() const { return static_cast<std::int32_t>(x_); }

float LibraryGenerator::uniform() {
  // x <- 16807 x mod 2^31 - 1, as std::minstd_rand0 seeded with x steps it.
  if (x_ == 0 || x_ >= MODULUS) x_ = static_cast<std::uint32_t>(seeded(x_));
  x_ = static_cast<std::uint32_t>(mul_mod(16807, x_));
  // u = x * (2^24 - 1) * 2^-55: the exact integer product rounded once to
  // float, then scaled by a power of two, which is exact.
  const std::uint64_t product = static_cast<std::uint64_t>(x_) * 16777215u;
  return static_cast<float>(product) * 0x1p-55f;
}

void LibraryGenerator::skip(std::int32_t count) {
  if (count <= 0) return;
  const std::uint64_t power = count < 2 * MAXDIM ? LIBRARY_POWERS.value[count] : pow_mod(16807, count);
  x_ = static_cast<std::uint32_t>(mul_mod(seeded(x_), power));
}

void RNPER(LibraryGenerator& gen, const std::int32_t& K, IntArray& perm) {
  if (K < 1) rnper_terminal_error(K);
  for (std::int32_t i = 1; i <= K; ++i) perm(i) = i;
  for (std::int32_t n = K; n >= 2; --n) {
    const float u = gen.uniform();
    const auto j = static_cast<std::int32_t>(static_cast<double>(n) * static_cast<double>(u) + 1.0);
    const std::int32_t t = perm(n);
    perm(n) = perm(j);
    perm(j) = t;
  }
}

void PERMU(const std::int32_t& N, const IntArray& X, const IntArray& IPERMU, IntArray& XPERMU) {
  for (std::int32_t i = 1; i <= N; ++i) XPERMU(i) = X(IPERMU(i));
}

void PERMUTE(const IntArray& A, const std::int32_t& N, IntArray& B, ClockDraw& stream) {
  if (N > MAXDIM) bounds_failure(N);  // before anything is written past index 100
  const std::int32_t CONTINUE = 0;
  const float r = stream.draw(CONTINUE);
  // Every call seeds its own library generator from the draw, so nothing but
  // the ClockDraw stream passes from one call to the next.
  const std::int32_t seed = bits_of<std::int32_t>(r);
  if (N < 1) {
    // RNPER itself meets N < 1, with its report.
    LibraryGenerator library_generator;
    IntArray PERMWORK;
    library_generator.set_seed(seed);
    RNPER(library_generator, N, PERMWORK);
  }
  // RNPER twice, of which the first permutation matters only through the N -
  // 1 uniforms it consumes. The seed, the bits of a draw in (0, 1], lies in
  // 805306368..1065353216, a state of the generator as it is, so uniform n of
  // the stream is seed * 16807^n mod 2^31 - 1: the second permutation's are
  // taken from the seed directly (independent products, not a chain), N
  // .. 2N - 2. PERMWORK is written at 1..N before it is read, so it is not
  // cleared; PERMCOPY is not needed by the gather (PERMU reads the
  // permutation once and leaves it unchanged), so PERMWORK is applied
  // directly.
  const auto x0 = static_cast<std::uint64_t>(seed);
  std::int32_t PERMWORK[MAXDIM + 1];
  for (std::int32_t i = 1; i <= N; ++i) PERMWORK[i] = i;
  for (std::int32_t n = N; n >= 2; --n) {
    const std::uint64_t x = mul_mod(x0, LIBRARY_POWERS.value[2 * N - n]);
    // The uniform as LibraryGenerator::uniform forms it, and RNPER's exchange.
    const float u = static_cast<float>(x * 16777215u) * 0x1p-55f;
    const auto j = static_cast<std::int32_t>(static_cast<double>(n) * static_cast<double>(u) + 1.0);
    const std::int32_t t = PERMWORK[n];
    PERMWORK[n] = PERMWORK[j];
    PERMWORK[j] = t;
  }
  // PERMWORK holds a permutation of 1..N, N <= 100: every index is in range,
  // so the gather reads A and writes B through their first elements.
  const std::int32_t* a = &A(1);
  std::int32_t* b = &B(1);
  for (std::int32_t i = 1; i <= N; ++i) b[i - 1] = a[PERMWORK[i] - 1];
}

void permute_repeated(const IntArray& A, const std::int32_t& N, IntArray& B, std::int32_t calls, ClockDraw& stream) {
  if (N < 1 || N > MAXDIM) {
    PERMUTE(A, N, B, stream);  // the first call stops
    return;
  }
  // Each call reseeds the library generator and rewrites all of B(1..N), so
  // the calls before the last matter only through the one ClockDraw step each
  // of them takes.
  stream.advance(calls - 1);
  PERMUTE(A, N, B, stream);
}

std::int32_t clock_seed(const ClockTime& t) { return 2 + t.hour * 3600 + t.minute * 60 + t.second; }

void seed_runs(ClockDraw& stream, std::int32_t seed) {
  stream.reseed(seed);
  (void)stream.draw(0);
}

}  // namespace permut
