// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "stability/runs.h"

#include "meta/meta.h"
#include "random/permute.h"
#include "stability/zstat.h"

namespace permut {

void observed_statistic(ProgramData& d) {
  // The reference weight is CUMW(L) as ZSTAT computes it before reading it.
  // With L outside 1..100 ZSTAT stops at its own first access, CHANGEOR(L),
  // without reading the weight, so CUMW(1) stands in and the bad index is met
  // inside ZSTAT rather than here.
  const std::int32_t L = ratio_steps(d);
  const float& W = (L >= 1 && L <= MAXDIM) ? d.CUMW(L) : d.CUMW(1);
  ZSTAT({.P = d.POOLED, .S = d.CUMSUBJ, .W = W, .R = d.CHANGEOR, .C = d.CUMW, .Z = d.ZOBS, .NRATIOS = d.NRATIOS});
}

namespace {

// The runs' own copy, inlined into their loop as it stands.
[[gnu::always_inline]] inline void shuffle_steps(ProgramData& d, ClockDraw& stream) {
  // Step sizes from the current boundaries.
  std::int32_t s = 0;
  for (std::int32_t k = 2; k <= d.NSTEPS; ++k) {
    d.STEPSIZE(k) = to_int32(static_cast<double>(d.YEARSTEP(k)) - static_cast<double>(d.YEARSTEP(k - 1)));
    s = wrap_add(s, d.STEPSIZE(k));
  }
  d.STEPSIZE(1) = to_int32(static_cast<double>(d.YEARSTEP(d.NSTEPS)) - static_cast<double>(s));

  permute_repeated(d.STEPSIZE, d.NSTEPS, d.PSTEPSIZE, REARRANGEMENTS_PER_RUN, stream);

  // New boundaries, carried into the next run.
  d.YEARSTEP(1) = static_cast<float>(d.PSTEPSIZE(1));
  for (std::int32_t k = 2; k <= d.NSTEPS; ++k)
    d.YEARSTEP(k) = static_cast<float>(static_cast<double>(d.PSTEPSIZE(k)) + static_cast<double>(d.YEARSTEP(k - 1)));
}

// META on the run's order into PPOOLED and PCUMSUBJ: through the observed
// study terms when they exist (`gather`), else on the permuted arrays, which
// then stops where the plain path does. Inlined into the runs' loop.
[[gnu::always_inline]] inline void pool_run(ProgramData& d, const StudyTerms& observed, bool gather,
                                            MetaWorkspace& work) {
  if (gather) {
    // POR and PVAR are not formed: meta_gathered reads the observed terms
    // through PSTUDYIDX.
    for (std::int32_t i = 1; i <= d.NSTUDIES; ++i) d.PNSUBJ(i) = d.NSUBJ(d.PSTUDYIDX(i));
    meta_gathered({.terms = observed,
                   .ORDER = d.PSTUDYIDX,
                   .YEARSTEP = d.YEARSTEP,
                   .NSUBJ = d.PNSUBJ,
                   .POOLED = d.PPOOLED,
                   .POOLEDSE = d.PPOOLEDSE,
                   .CUMSUBJ = d.PCUMSUBJ,
                   .NSTUDIES = d.NSTUDIES,
                   .NSTEPS = d.NSTEPS},
                  work);
  } else {
    for (std::int32_t i = 1; i <= d.NSTUDIES; ++i) {
      const std::int32_t p = d.PSTUDYIDX(i);
      d.POR(i) = d.OR(p);
      d.PVAR(i) = d.VAR(p);
      d.PNSUBJ(i) = d.NSUBJ(p);
    }
    META({.OR = d.POR,
          .VAR = d.PVAR,
          .YEARSTEP = d.YEARSTEP,
          .NSUBJ = d.PNSUBJ,
          .POOLED = d.PPOOLED,
          .POOLEDSE = d.PPOOLEDSE,
          .CUMSUBJ = d.PCUMSUBJ,
          .NSTUDIES = d.NSTUDIES,
          .NSTEPS = d.NSTEPS},
         work);
  }
}

}  // namespace

void shuffle_step_sizes(ProgramData& d, ClockDraw& stream) { shuffle_steps(d, stream); }

bool permutation_runs(ProgramData& d, ClockDraw& stream, MetaWorkspace& work, const RunChoices& choices) {
  const std::int32_t L = ratio_steps(d);
  for (std::int32_t j = 1; j <= L; ++j) {
    d.EXCEED(j) = 0.0f;
    d.exceed_count(j) = 0;
  }
  const float W = d.CUMW(L);  // the observed reference weight
  // The permuted studies are the observed ones in another order, so their
  // 1/VAR and LOG(OR) are gathered rather than computed again. When LOG would
  // stop on an observed odds ratio (the observed META call has then stopped
  // already, unless the runs are started on their own) the runs take the plain
  // path and stop where it does.
  StudyTerms observed;
  const bool gather = study_terms(d.OR, d.VAR, d.NSTUDIES, observed);
  // Counted in 64 bits: after the last run, 2147483647, a 32-bit counter
  // would overflow instead of ending the loop.
  const std::int64_t every = choices.progress_every >= 1 ? choices.progress_every : 1;
  std::int64_t until_progress = every;
  for (std::int64_t r = choices.first_run; r <= d.NRUNS; ++r) {
    if (choices.announce) choices.announce(r);

    if (!choices.keep_steps) shuffle_steps(d, stream);

    permute_repeated(d.STUDYIDX, d.NSTUDIES, d.PSTUDYIDX, REARRANGEMENTS_PER_RUN, stream);

    pool_run(d, observed, gather, work);
    ZSTAT(
        {.P = d.PPOOLED, .S = d.PCUMSUBJ, .W = W, .R = d.PCHANGEOR, .C = d.PCUMW, .Z = d.ZPERM, .NRATIOS = d.NRATIOS});

    for (std::int32_t j = 1; j <= L; ++j)
      if (d.ZPERM(j) >= d.ZOBS(j)) d.exceed_count(j) = d.exceed_count(j) + 1;
    if (choices.observe) choices.observe(d.ZPERM);
    if (choices.progress && (--until_progress == 0 || r == d.NRUNS)) {
      until_progress = every;
      if (!choices.progress(r)) return false;
    }
  }
  return true;
}

void p_values(ProgramData& d) {
  const std::int32_t L = ratio_steps(d);
  for (std::int32_t j = 1; j <= L; ++j)
    // Exact count over NRUNS in double: for up to 2^24 runs this is the float
    // count divided by the float run count.
    d.EXCEED(j) = static_cast<float>(static_cast<double>(d.exceed_count(j)) / static_cast<double>(d.NRUNS));
}

}  // namespace permut
