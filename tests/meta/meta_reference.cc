/*
 * Pools the first K studies of each step, K being YEARSTEP(j) cut to a whole number, first with
 * inverse-variance weights and then with weights that allow for variance between studies. The
 * first loop prepares the weights and logs; the later loops take one pass at a time over the steps
 * and hand their sums on through the caller's MetaWork. Pooling is done on logs, which EXP turns
 * back near the end. The order of the passes decides which stop comes first and what the outputs
 * hold by then.
 */
#include "meta/meta_reference.h"

#include <cmath>

#include "engine_core/numeric.h"

namespace permut::reference {
namespace {

// Each formula widens its float inputs, works in double and rounds when it stores, so splitting or
// merging an expression can change the last bit.
inline double d(float x) { return static_cast<double>(x); }
inline float f(double x) { return static_cast<float>(x); }

}  // namespace

void META(const RealArray& OR, const RealArray& VAR, const RealArray& YEARSTEP, const IntArray& NSUBJ,
          RealArray& POOLED, RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t& NSTUDIES,
          const std::int32_t& NSTEPS, MetaWork& w) {
  RealArray &WFIX = w.WFIX, &LOGOR = w.LOGOR, &WRAND = w.WRAND, &SUMWY = w.SUMWY, &SUMW = w.SUMW, &SUMW2 = w.SUMW2,
            &FEMEAN = w.FEMEAN, &FESE = w.FESE, &QSTAT = w.QSTAT, &TAU2 = w.TAU2, &SUMWRY = w.SUMWRY, &SUMWR = w.SUMWR;

  for (std::int32_t i = 1; i <= NSTUDIES; ++i) {
    WFIX(i) = f(1.0 / d(VAR(i)));
    LOGOR(i) = f(LOG(d(OR(i))));
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    SUMWY(j) = 0.0f;
    SUMW(j) = 0.0f;
    SUMW2(j) = 0.0f;
    QSTAT(j) = 0.0f;
    SUMWRY(j) = 0.0f;
    SUMWR(j) = 0.0f;
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) {
      SUMWY(j) = f(d(LOGOR(i)) * d(WFIX(i)) + d(SUMWY(j)));
      SUMW(j) = f(d(SUMW(j)) + d(WFIX(i)));
      SUMW2(j) = f(d(WFIX(i)) * d(WFIX(i)) + d(SUMW2(j)));
    }
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FEMEAN(j) = f(d(SUMWY(j)) / d(SUMW(j)));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FESE(j) = f(SQRT(1.0 / d(SUMW(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) {
      const double dev = d(LOGOR(i)) - d(FEMEAN(j));
      QSTAT(j) = f(dev * dev * d(WFIX(i)) + d(QSTAT(j)));
    }
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j)
    TAU2(j) = f((d(QSTAT(j)) - (d(YEARSTEP(j)) - 1.0)) / (d(SUMW(j)) - d(SUMW2(j)) / d(SUMW(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    if (TAU2(j) < 0.0f || TAU2(j) == HUGE_VALF) TAU2(j) = 0.0f;
    // A lone study of weight 5 with Q 0 gives 0 / (5 - 25 / 5), a NaN that the test above lets
    // through; here it becomes 0.
    if (QSTAT(j) == 0.0f) TAU2(j) = 0.0f;
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) {
      // Where a step reaches past NSTUDIES into zero weights, this is 1 / (infinity + TAU2) = 0,
      // so those positions add nothing.
      WRAND(i) = f(1.0 / (1.0 / d(WFIX(i)) + d(TAU2(j))));
      SUMWRY(j) = f(d(LOGOR(i)) * d(WRAND(i)) + d(SUMWRY(j)));
      SUMWR(j) = f(d(SUMWR(j)) + d(WRAND(i)));
    }
  }
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLED(j) = f(d(SUMWRY(j)) / d(SUMWR(j)));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLEDSE(j) = f(SQRT(1.0 / d(SUMWR(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FEMEAN(j) = f(EXP(d(FEMEAN(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FESE(j) = f(EXP(d(FESE(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLED(j) = f(EXP(d(POOLED(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLEDSE(j) = f(EXP(d(POOLEDSE(j))));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) CUMSUBJ(j) = 0;
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const std::int32_t K = to_int32(d(YEARSTEP(j)));
    for (std::int32_t i = 1; i <= K; ++i) CUMSUBJ(j) = wrap_add(NSUBJ(i), CUMSUBJ(j));
  }
}

}  // namespace permut::reference
