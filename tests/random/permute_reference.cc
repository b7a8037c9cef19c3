/*
 * One generator state for the clock and one for the library live as long as the process, so a
 * result depends on the calls before it: PERMUTE turns the bits of the next clock draw into the
 * library seed, and RNPER spends one library uniform per swap.
 */
#include "random/permute_reference.h"

#include <bit>
#include <string>

#include "core/fatal.h"
#include "textio/list_writer.h"

namespace permut::reference {
namespace {

// ClockDraw: multiplier 48271; LibraryGenerator: multiplier 16807; both mod 2^31 - 1.
std::int32_t clock_current = 1, clock_restart = 1;

std::int64_t library_x = 1;
float library_uniform() {
  library_x = 16807 * library_x % 2147483647;
  return static_cast<float>(static_cast<std::uint64_t>(library_x) * 16777215u) * 0x1p-55f;
}

IntArray PERMWORK, PERMCOPY;

}  // namespace

float clock_draw(std::int32_t flag) {
  if (flag == 1) {
    clock_current = clock_restart;
  } else if (flag != 0) {
    clock_restart = flag;
    clock_current = flag;
  }
  clock_current = static_cast<std::int32_t>(48271 * static_cast<std::int64_t>(clock_current) % 2147483647);
  return static_cast<float>(static_cast<double>(clock_current) * 0x1p-31);
}

void RNPER(const std::int32_t& K, IntArray& perm) {
  if (K < 1) {
    const std::string message = ".  K = " + std::to_string(K) + ".  K must be greater than or equal to 1.";
    std::string first = message, rest;
    if (message.size() > 46) {
      // Even the shortest message, for K = 0, has 48 characters, so it is broken in two; the blank
      // at the cut is dropped.
      const std::size_t cut = message.rfind(' ', 45);
      first = message.substr(0, cut);
      rest = message.substr(cut + 1);
    }
    ListWriter& out = console_writer();
    out.end_record();
    out.put_text("*** TERMINAL ERROR 1 from RNPER" + first);
    out.end_record();
    if (!rest.empty()) {
      out.put_text("***          " + rest);
      out.end_record();
    }
    stop_run(EXIT_TERMINAL_ERROR);
  }
  for (std::int32_t i = 1; i <= K; ++i) perm(i) = i;
  for (std::int32_t n = K; n >= 2; --n) {
    const float u = library_uniform();
    // u is below 1, so j lies in 1..n: with n = 5 and u = 0.1235 the sum 1.6177 is cut to 1.
    const auto j = static_cast<std::int32_t>(static_cast<double>(n) * static_cast<double>(u) + 1.0);
    const std::int32_t t = perm(n);
    perm(n) = perm(j);
    perm(j) = t;
  }
}

void PERMUTE(const IntArray& A, const std::int32_t& N, IntArray& B) {
  if (N > MAXDIM) bounds_failure(N);
  library_x = std::bit_cast<std::int32_t>(clock_draw(0));
  RNPER(N, PERMWORK);
  // The first permutation is overwritten, yet its N - 1 uniforms move the generator on, so the
  // result depends on both calls.
  RNPER(N, PERMWORK);
  for (std::int32_t i = 1; i <= N; ++i) PERMCOPY(i) = PERMWORK(i);
  for (std::int32_t i = 1; i <= N; ++i) B(i) = A(PERMCOPY(i));
}

}  // namespace permut::reference
