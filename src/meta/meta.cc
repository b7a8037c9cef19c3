#include "meta/meta.h"

#include <cmath>

#include "textio/numeric.h"

namespace permut {
namespace {

// Work arrays, kept from one call to the next; positions beyond NSTUDIES are
// never written and read as zero.
RealArray WFIX, LOGOR, WRAND;
RealArray SUMWY, SUMW, SUMW2, FEMEAN, FESE, QSTAT, TAU2, SUMWRY, SUMWR;

// Each formula below reads stored floats, evaluates in double, in the operand
// order written, and rounds once when it stores.
inline double d(float x) { return static_cast<double>(x); }
inline float f(double x) { return static_cast<float>(x); }

}  // namespace

void META(const RealArray& OR, const RealArray& VAR, const RealArray& YEARSTEP, const IntArray& NSUBJ,
          RealArray& POOLED, RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t& NSTUDIES,
          const std::int32_t& NSTEPS) {
  // 1: fixed-effect weights and log odds ratios of every study.
  for (std::int32_t i = 1; i <= NSTUDIES; ++i) {
    WFIX(i) = f(1.0 / d(VAR(i)));
    LOGOR(i) = f(LOG(d(OR(i))));
  }
  // 2
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    SUMWY(j) = 0.0f;
    SUMW(j) = 0.0f;
    SUMW2(j) = 0.0f;
    QSTAT(j) = 0.0f;
    SUMWRY(j) = 0.0f;
    SUMWR(j) = 0.0f;
  }
  // 3: fixed-effect sums over studies 1..K(j).
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) {
      SUMWY(j) = f(d(LOGOR(i)) * d(WFIX(i)) + d(SUMWY(j)));
      SUMW(j) = f(d(SUMW(j)) + d(WFIX(i)));
      SUMW2(j) = f(d(WFIX(i)) * d(WFIX(i)) + d(SUMW2(j)));
    }
  }
  // 4
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FEMEAN(j) = f(d(SUMWY(j)) / d(SUMW(j)));
  // 5
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FESE(j) = f(SQRT(1.0 / d(SUMW(j))));
  // 6: heterogeneity Q.
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) {
      const double dev = d(LOGOR(i)) - d(FEMEAN(j));
      QSTAT(j) = f(dev * dev * d(WFIX(i)) + d(QSTAT(j)));
    }
  }
  // 7: DerSimonian-Laird between-study variance; the degrees of freedom come
  // from the real YEARSTEP(j), not from K(j).
  for (std::int32_t j = 1; j <= NSTEPS; ++j)
    TAU2(j) = f((d(QSTAT(j)) - (d(YEARSTEP(j)) - 1.0)) / (d(SUMW(j)) - d(SUMW2(j)) / d(SUMW(j))));
  // 8: ordered tests, so an undefined TAU2 survives unless Q is exactly 0. An
  // infinite estimate (a zero denominator with a rounding residue in Q, one
  // study alone in a step) cannot be estimated either and is set to 0 too;
  // otherwise every random-effects weight of the step would vanish.
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    if (TAU2(j) < 0.0f || TAU2(j) == HUGE_VALF) TAU2(j) = 0.0f;
    if (QSTAT(j) == 0.0f) TAU2(j) = 0.0f;
  }
  // 9: random-effects weights and sums.
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) {
      WRAND(i) = f(1.0 / (1.0 / d(WFIX(i)) + d(TAU2(j))));
      SUMWRY(j) = f(d(LOGOR(i)) * d(WRAND(i)) + d(SUMWRY(j)));
      SUMWR(j) = f(d(SUMWR(j)) + d(WRAND(i)));
    }
  }
  // 10, 11
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLED(j) = f(d(SUMWRY(j)) / d(SUMWR(j)));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLEDSE(j) = f(SQRT(1.0 / d(SUMWR(j))));
  // 12..15: back to the odds-ratio scale.
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FEMEAN(j) = f(EXP(d(FEMEAN(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FESE(j) = f(EXP(d(FESE(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLED(j) = f(EXP(d(POOLED(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLEDSE(j) = f(EXP(d(POOLEDSE(j))));
  // 16, 17: cumulative subjects, a wrapping 32-bit sum.
  for (std::int32_t j = 1; j <= NSTEPS; ++j) CUMSUBJ(j) = 0;
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) CUMSUBJ(j) = wrap_add(NSUBJ(i), CUMSUBJ(j));
  }
}

}  // namespace permut
