#include "random/permute.h"

#include <bit>
#include <ctime>
#include <random>
#include <string>

#include "textio/fatal.h"
#include "textio/list_writer.h"

namespace permut {
namespace {

// PERMUTE's scratch storage, reused by every call.
IntArray PERMWORK, PERMCOPY;
LibraryGenerator library_generator;

// The library's terminal-error report for RNPER with K < 1, on standard
// output, then the end of the run.
[[noreturn]] void rnper_terminal_error(std::int32_t K) {
  constexpr std::size_t LINE_TEXT = 46;  // message characters that fit on the first line
  const std::string message =
      ".  K = " + std::to_string(K) + ".  K must be greater than or equal to 1.";
  std::string first = message, rest;
  if (message.size() > LINE_TEXT) {
    const std::size_t cut = message.rfind(' ', LINE_TEXT - 1);
    first = message.substr(0, cut);
    rest = message.substr(cut + 1);
  }
  ListWriter& out = console_writer();
  out.end_record();
  // The record's own leading blank is the blank before "***".
  out.put_text("*** TERMINAL ERROR 1 from RNPER" + first);
  out.end_record();
  if (!rest.empty()) {
    out.put_text("***          " + rest);
    out.end_record();
  }
  stop_run(EXIT_TERMINAL_ERROR);
}

}  // namespace

ClockTime read_clock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return ClockTime{local.tm_hour, local.tm_min, local.tm_sec};
}

ClockDraw& ClockDraw::instance() {
  static ClockDraw the_draw;
  return the_draw;
}

float ClockDraw::draw(const std::int32_t& flag) {
  std::lock_guard<std::mutex> hold(lock_);
  if (flag == 1) {
    current_ = restart_;
  } else if (flag != 0) {
    restart_ = flag;
    current_ = flag;
  }
  std::minstd_rand step(static_cast<std::minstd_rand::result_type>(current_));
  current_ = static_cast<std::int32_t>(step());
  // current * 2^-31 is exact in double; one rounding to float.
  return static_cast<float>(static_cast<double>(current_) * 0x1p-31);
}

void LibraryGenerator::set_seed(std::int32_t seed) { x_ = static_cast<std::uint32_t>(seed); }

std::int32_t LibraryGenerator::state() const { return static_cast<std::int32_t>(x_); }

float LibraryGenerator::uniform() {
  std::minstd_rand0 step(x_);
  x_ = static_cast<std::uint32_t>(step());
  // u = x * (2^24 - 1) * 2^-55: the exact integer product rounded once to
  // float, then scaled by a power of two, which is exact.
  const std::uint64_t product = static_cast<std::uint64_t>(x_) * 16777215u;
  return static_cast<float>(product) * 0x1p-55f;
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

void PERMU(const std::int32_t& N, const IntArray& X, const IntArray& IPERMU, const std::int32_t& IPATH,
           IntArray& XPERMU) {
  (void)IPATH;  // only the gather (IPATH = 1) is used
  for (std::int32_t i = 1; i <= N; ++i) XPERMU(i) = X(IPERMU(i));
}

void PERMUTE(const IntArray& A, const std::int32_t& N, IntArray& B) {
  if (N > MAXDIM) bounds_failure(N);  // before anything is written past index 100
  const std::int32_t CONTINUE = 0;
  const float r = ClockDraw::instance().draw(CONTINUE);
  library_generator.set_seed(std::bit_cast<std::int32_t>(r));
  RNPER(library_generator, N, PERMWORK);  // discarded; it only advances the stream
  RNPER(library_generator, N, PERMWORK);
  for (std::int32_t i = 1; i <= N; ++i) PERMCOPY(i) = PERMWORK(i);
  const std::int32_t IPATH = 1;
  PERMU(N, A, PERMCOPY, IPATH, B);
}

void startup_draw() {
  const ClockTime t = read_clock();
  // The time of day as a reseed flag; 2 and above, so never "restart" or
  // "continue".
  const std::int32_t flag = 2 + t.hour * 3600 + t.minute * 60 + t.second;
  (void)ClockDraw::instance().draw(flag);
}

}  // namespace permut
