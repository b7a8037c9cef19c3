// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "stability/order_runs.h"

#include <cmath>

#include "meta/meta.h"
#include "random/permute.h"

namespace permut {
namespace {

// Computes the symmetric change statistic for the observed order, then for shuffled orders, and
// turns the counts of runs reaching the observed values into p-values. The observed call must come
// first: it fills the terms, ZOBS, CUMW and LOGPOOLED that the runs read. Runs leave their counts
// in the shared ProgramData, where order_p_values reads them last.
inline double d(float x) { return static_cast<double>(x); }
inline float f(double x) { return static_cast<float>(x); }
// A NaN fails x >= 0.0 just as a negative does, so both go to SQRT, which stops.
inline double root(double x) { return x >= 0.0 ? std::sqrt(x) : SQRT(x); }

}  // namespace

void symmetric_statistic(const RealArray& LP, const IntArray& S, float W, RealArray& C, RealArray& Z,
                         const float& NRATIOS) {
  const std::int32_t L = to_int32(d(NRATIOS));
  // The sum reads LP(L + 1), so L may be at most MAXDIM - 1; the index reported is the one out of
  // range.
  if (L < 1 || L > MAXDIM - 1) bounds_failure(L < 1 ? L : L + 1);
  for (std::int32_t j = 1; j <= L; ++j) C(j) = f(static_cast<double>(S(j)));
  const auto term = [&](std::int32_t k) {
    const double change = d(LP(k + 1)) - d(LP(k));
    return d(f(change * change)) * root(d(C(k)) / d(W));
  };
  Z(L) = f(term(L));
  // Z(j + 1) must be final before Z(j). With LP = 0.5, 0.3, 0.4, S = 100, 400 and W = 400, Z(2) is
  // about 0.01 and Z(1) about 0.04 * 0.5 + 0.01 = 0.03.
  for (std::int32_t j = L - 1; j >= 1; --j) Z(j) = f(term(j) + d(Z(j + 1)));
}

void observed_symmetric_statistic(ProgramData& p, StudyTerms& terms, MetaWorkspace& work) {
  const std::int32_t L = ratio_steps(p);
  if (L < 1 || L > MAXDIM - 1) bounds_failure(L < 1 ? L : L + 1);
  // The observed META call has taken LOG of every OR, so study_terms cannot
  // refuse them here.
  if (!study_terms(p.OR, p.VAR, p.NSTUDIES, terms)) bounds_failure(MAXDIM + 1);
  meta_in_study_order({.terms = terms,
                       .ORDER = p.STUDYIDX,
                       .YEARSTEP = p.YEARSTEP,
                       .NSUBJ = p.NSUBJ,
                       .LOGPOOLED = p.LOGPOOLED,
                       .CUMSUBJ = p.PCUMSUBJ,
                       .NSTUDIES = p.NSTUDIES,
                       .NSTEPS = p.NSTEPS},
                      work);
  for (std::int32_t j = 1; j <= L; ++j) p.CHANGEOR(j) = f(d(p.POOLED(j + 1)) / d(p.POOLED(j)));
  // Taken from CUMSUBJ because CUMW is only written by the call below, which stores this same
  // value in CUMW(L) for order_runs to use as its weight.
  const float W = f(static_cast<double>(p.CUMSUBJ(L)));
  symmetric_statistic(p.LOGPOOLED, p.CUMSUBJ, W, p.CUMW, p.ZOBS, p.NRATIOS);
  // The steps of a run that pool fixed studies only keep these.
  for (std::int32_t j = 1; j <= p.NSTEPS; ++j) p.PLOGPOOLED(j) = p.LOGPOOLED(j);
}

bool order_runs(ProgramData& p, const StudyTerms& terms, ClockDraw& stream, MetaWorkspace& work,
                const OrderRunChoices& choices) {
  const std::int32_t L = ratio_steps(p);
  const std::int32_t N = p.NSTUDIES;
  const float W = p.CUMW(L);
  const std::int32_t fixed = choices.fixed < 0 ? 0 : (choices.fixed > N ? N : choices.fixed);
  const std::int32_t shuffled = N - fixed;
  // The shuffled positions' studies, fixed+1..N, rearranged among themselves.
  IntArray tail, rearranged;
  // With N = 5 and fixed = 2, tail is 3, 4, 5 and its rearrangements fill positions 3 to 5, while
  // positions 1 and 2 keep the identity set below.
  for (std::int32_t i = 1; i <= shuffled; ++i) tail(i) = fixed + i;
  for (std::int32_t i = 1; i <= N; ++i) p.PSTUDYIDX(i) = i;
  for (std::int32_t j = 1; j <= p.NSTEPS; ++j) p.PLOGPOOLED(j) = p.LOGPOOLED(j);
  const std::int32_t first_step = choices.first_step < 1 ? 1 : choices.first_step;
  if (choices.count_exceedances)
    for (std::int32_t j = 1; j <= L; ++j) {
      p.EXCEED(j) = 0.0f;
      p.exceed_count(j) = 0;
    }
  const std::int64_t every = choices.progress_every >= 1 ? choices.progress_every : 1;
  std::int64_t until_progress = every;
  for (std::int64_t r = choices.first_run; r <= choices.runs; ++r) {
    if (choices.announce) choices.announce(r);
    if (shuffled >= 1) {
      permute_repeated(tail, shuffled, rearranged, REARRANGEMENTS_PER_RUN, stream);
      for (std::int32_t i = 1; i <= shuffled; ++i) p.PSTUDYIDX(fixed + i) = rearranged(i);
    }
    meta_in_study_order({.terms = terms,
                         .ORDER = p.PSTUDYIDX,
                         .YEARSTEP = p.YEARSTEP,
                         .NSUBJ = p.NSUBJ,
                         .LOGPOOLED = p.PLOGPOOLED,
                         .CUMSUBJ = p.PCUMSUBJ,
                         .NSTUDIES = N,
                         .NSTEPS = p.NSTEPS,
                         .first_step = first_step},
                        work);
    // The statistic still weighs the changes at the steps not pooled again, so their subject
    // counts come from the observed order.
    for (std::int32_t j = 1; j < first_step && j <= p.NSTEPS; ++j) p.PCUMSUBJ(j) = p.CUMSUBJ(j);
    symmetric_statistic(p.PLOGPOOLED, p.PCUMSUBJ, W, p.PCUMW, p.ZPERM, p.NRATIOS);
    // A tie counts as reaching the observed value; a NaN on either side does not.
    if (choices.count_exceedances)
      for (std::int32_t j = 1; j <= L; ++j)
        if (p.ZPERM(j) >= p.ZOBS(j)) p.exceed_count(j) = p.exceed_count(j) + 1;
    if (choices.observe) choices.observe(p.ZPERM, p.PSTUDYIDX);
    // The countdown starts at first_run: runs 1 to 2500 with every = 1000 report after 1000, 2000
    // and 2500.
    if (choices.progress && (--until_progress == 0 || r == choices.runs)) {
      until_progress = every;
      if (!choices.progress(r)) return false;
    }
  }
  return true;
}

void order_p_values(ProgramData& p) {
  const std::int32_t L = ratio_steps(p);
  // Four exceedances in 99 runs give (4 + 1) / (99 + 1) = 0.05, divided in double and then rounded
  // to float.
  for (std::int32_t j = 1; j <= L; ++j)
    p.EXCEED(j) = p.NRUNS > 0 ? f((static_cast<double>(p.exceed_count(j)) + 1.0) / (static_cast<double>(p.NRUNS) + 1.0))
                              : NAN;
}

}  // namespace permut
