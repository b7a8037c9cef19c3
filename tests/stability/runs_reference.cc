/*
 * Computes the observed statistic, then counts, for each step, how many random rearrangements
 * reach it. Each run shuffles the step sizes and the study order, pools the shuffled studies with
 * META and passes the result to ZSTAT. observed_statistic must come first, since the runs compare
 * against its ZOBS.
 */
#include "stability/runs_reference.h"

#include <cstdint>

#include "engine_core/numeric.h"
#include "random/permute_reference.h"
#include "stability/zstat_reference.h"
#include "textio/list_writer.h"

namespace permut::reference {
namespace {

inline double d(float x) { return static_cast<double>(x); }
inline float f(double x) { return static_cast<float>(x); }

}  // namespace

void observed_statistic(ProgramData& dd) {
  const std::int32_t L = to_int32(dd.NRATIOS);
  // W refers into the same CUMW array that ZSTAT receives, not to a copy; a count outside
  // 1..MAXDIM falls back to element 1.
  const float& W = (L >= 1 && L <= MAXDIM) ? dd.CUMW(L) : dd.CUMW(1);
  ZSTAT(dd.POOLED, dd.CUMSUBJ, W, dd.CHANGEOR, dd.CUMW, dd.ZOBS, dd.NRATIOS);
}

void permutation_runs(ListWriter& out, ProgramData& dd, MetaWork& work) {
  for (std::int32_t j = 1; j <= to_int32(dd.NRATIOS); ++j) {
    dd.EXCEED(j) = 0.0f;
    dd.exceed_count(j) = 0;
  }
  const float W = dd.CUMW(to_int32(dd.NRATIOS));
  for (std::int32_t r = 1; r <= dd.NRUNS; ++r) {
    out.put_text("run=");
    out.put_integer(r);
    out.end_record();
    std::int32_t s = 0;
    for (std::int32_t k = 2; k <= dd.NSTEPS; ++k) {
      dd.STEPSIZE(k) = to_int32(d(dd.YEARSTEP(k)) - d(dd.YEARSTEP(k - 1)));
      s = wrap_add(s, dd.STEPSIZE(k));
    }
    // The first step takes the remainder, so the sizes sum to the last boundary: 2, 3, 6 gives 2,
    // 1, 3.
    dd.STEPSIZE(1) = to_int32(d(dd.YEARSTEP(dd.NSTEPS)) - static_cast<double>(s));
    for (int c = 0; c < 10; ++c) PERMUTE(dd.STEPSIZE, dd.NSTEPS, dd.PSTEPSIZE);
    // Overwrites the boundaries, so the next run starts from these: sizes 3, 2, 1 give 3, 5, 6.
    dd.YEARSTEP(1) = static_cast<float>(dd.PSTEPSIZE(1));
    for (std::int32_t k = 2; k <= dd.NSTEPS; ++k)
      dd.YEARSTEP(k) = f(static_cast<double>(dd.PSTEPSIZE(k)) + d(dd.YEARSTEP(k - 1)));
    for (int c = 0; c < 10; ++c) PERMUTE(dd.STUDYIDX, dd.NSTUDIES, dd.PSTUDYIDX);
    for (std::int32_t i = 1; i <= dd.NSTUDIES; ++i) {
      const std::int32_t p = dd.PSTUDYIDX(i);
      dd.POR(i) = dd.OR(p);
      dd.PVAR(i) = dd.VAR(p);
      dd.PNSUBJ(i) = dd.NSUBJ(p);
    }
    META(dd.POR, dd.PVAR, dd.YEARSTEP, dd.PNSUBJ, dd.PPOOLED, dd.PPOOLEDSE, dd.PCUMSUBJ, dd.NSTUDIES, dd.NSTEPS, work);
    ZSTAT(dd.PPOOLED, dd.PCUMSUBJ, W, dd.PCHANGEOR, dd.PCUMW, dd.ZPERM, dd.NRATIOS);
    // Ties count as reaching; a NaN on either side does not.
    for (std::int32_t j = 1; j <= to_int32(dd.NRATIOS); ++j)
      if (dd.ZPERM(j) >= dd.ZOBS(j)) dd.exceed_count(j) = dd.exceed_count(j) + 1;
  }
}

}  // namespace permut::reference
