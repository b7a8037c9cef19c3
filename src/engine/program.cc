// First: no contraction into fused multiply-adds in all that follows.
#include "core/numeric.h"

#include "engine/program.h"

#include <cmath>
#include <optional>

#include "meta/meta.h"
#include "random/permute.h"
#include "stability/family_wise.h"
#include "core/significance.h"

namespace permut::engine {
namespace {

constexpr double Z_975 = 1.959964;  // two-sided 95 % normal quantile

// Steps 1..NSTEPS of the observed META call: its boundaries (YEARSTEP as
// read, before the runs rewrite it) and its workspace.
void observe_steps(std::int32_t NSTEPS, const RealArray& YEARSTEP, const MetaWorkspace& meta, ObservedSteps& observed) {
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    observed.K(j) = to_int32(static_cast<double>(YEARSTEP(j)));
    observed.TAU2(j) = meta.TAU2(j);
    observed.QSTAT(j) = meta.QSTAT(j);
    observed.SUMWR(j) = meta.SUMWR(j);
  }
}

}  // namespace

bool analyse_program(ProgramData& d, ClockDraw& stream, const Phases& phases, ObservedSteps* observed) {
  MetaWorkspace meta;
  const RealArray boundaries = d.YEARSTEP;  // the runs rewrite YEARSTEP
  META({.OR = d.OR,
        .VAR = d.VAR,
        .YEARSTEP = d.YEARSTEP,
        .NSUBJ = d.NSUBJ,
        .POOLED = d.POOLED,
        .POOLEDSE = d.POOLEDSE,
        .CUMSUBJ = d.CUMSUBJ,
        .NSTUDIES = d.NSTUDIES,
        .NSTEPS = d.NSTEPS},
       meta);
  if (observed) observe_steps(d.NSTEPS, boundaries, meta, *observed);
  if (phases.pooled) phases.pooled(d);
  observed_statistic(d);
  if (phases.stability) phases.stability(d);
  const std::int32_t L = ratio_steps(d);
  // The observed call's workspace has been read: the runs pool in it.
  if (!observed) {
    if (!permutation_runs(d, stream, meta, phases.runs)) return false;
  } else {
    // ZSTAT has taken L in 1..99.
    FamilyWise family_wise(d.ZOBS, L, d.NRUNS > 0 ? d.NRUNS : 0);
    RunChoices choices = phases.runs;
    choices.observe = [&family_wise, &phases](const RealArray& ZPERM) {
      family_wise.add_run(ZPERM);
      if (phases.runs.observe) phases.runs.observe(ZPERM);
    };
    if (!permutation_runs(d, stream, meta, choices)) return false;
    observed->p_adjusted = family_wise.p_adjusted();
  }
  p_values(d);
  if (phases.significance) phases.significance(d);
  return true;
}

std::vector<Step> step_figures(const ProgramData& d, const ObservedSteps& s) {
  std::vector<Step> steps;
  const auto L = ratio_steps(d);
  const bool adjusted = d.NRUNS > 0 && s.p_adjusted.size() == static_cast<std::size_t>(L);
  const std::int32_t first_stable = stable_step(d, s);
  for (std::int32_t j = 1; j <= d.NSTEPS; ++j) {
    Step step;
    step.step = j;
    step.studies = s.K(j);
    step.subjects = d.CUMSUBJ(j);
    step.df = wrap_sub(s.K(j), 1);
    const double q = static_cast<double>(s.QSTAT(j));
    const double se = std::sqrt(1.0 / static_cast<double>(s.SUMWR(j)));
    const double log_pooled = std::log(static_cast<double>(d.POOLED(j)));
    step.pooled_or = d.POOLED(j);
    step.ci_lower = static_cast<float>(std::exp(log_pooled - Z_975 * se));
    step.ci_upper = static_cast<float>(std::exp(log_pooled + Z_975 * se));
    step.tau2 = s.TAU2(j);
    step.q = s.QSTAT(j);
    // A step of one study has no degrees of freedom, so no share of
    // heterogeneity: its Q is a rounding residue, and 1 would be nonsense.
    // With Q = 0 (identical studies) the share is 0, from (0 - df) / 0 = -infinity.
    if (step.df >= 1) step.i2 = std::isnan(q) ? NAN : static_cast<float>(std::fmax(0.0, (q - step.df) / q));
    // The last step has no change ratio, so none of what is built on it.
    if (j <= L) {
      step.change_or = d.CHANGEOR(j);
      step.rel_weight = static_cast<float>(static_cast<double>(d.CUMW(j)) / static_cast<double>(d.CUMW(L)));
      step.zobs = d.ZOBS(j);
      step.exceedances = d.exceed_count(j);
      // Without runs there is no p-value, nor anything built on it.
      if (d.NRUNS > 0) {
        const double p = static_cast<double>(d.EXCEED(j));
        step.p_value = d.EXCEED(j);
        step.p_se = static_cast<float>(std::sqrt(p * (1.0 - p) / static_cast<double>(d.NRUNS)));
      }
      if (adjusted) {
        step.p_adjusted = s.p_adjusted[static_cast<std::size_t>(j - 1)];
        step.stable = j >= first_stable;
      }
    }
    steps.push_back(step);
  }
  return steps;
}

std::int32_t stable_step(const ProgramData& d, const ObservedSteps& s) {
  const bool adjusted = d.NRUNS > 0 && !s.p_adjusted.empty() &&
                        s.p_adjusted.size() == static_cast<std::size_t>(ratio_steps(d));
  return adjusted ? family_wise_stable_step(s.p_adjusted) : 0;
}

std::int32_t unadjusted_stable_step(const std::vector<Step>& steps) {
  std::int32_t first = 0;
  for (const Step& s : steps) {
    if (!s.p_value) continue;
    if (*s.p_value >= SIGNIFICANCE_LEVEL) {
      if (first == 0) first = s.step;
    } else {
      first = 0;
    }
  }
  return first;
}

}  // namespace permut::engine
