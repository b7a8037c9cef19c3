// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "engine/program.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/threaded_runs.h"
#include "meta/meta.h"
#include "random/permute.h"
#include "stability/attainable.h"
#include "stability/family_wise.h"
#include "engine_core/significance.h"
#include "stability/order_runs.h"
#include "stability/trend.h"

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

// The number of distinct orders the runs can draw, as a natural logarithm:
// the study orders that differ in which studies each step adds,
// N! / (prod of the step sizes! * (N - K(last))!), times, when the step sizes
// are shuffled too, the distinct arrangements of the step sizes.
double log_distinct_orders(const ProgramData& d, const ObservedSteps& s, bool steps_shuffled) {
  const auto log_factorial = [](double n) { return n > 1.0 ? std::lgamma(n + 1.0) : 0.0; };
  double orders = log_factorial(d.NSTUDIES);
  std::int32_t before = 0;
  std::vector<std::int32_t> sizes;
  for (std::int32_t j = 1; j <= d.NSTEPS; ++j) {
    const std::int32_t k = std::clamp(s.K(j), 0, d.NSTUDIES);
    const std::int32_t size = std::max(k - before, 0);
    orders -= log_factorial(size);
    sizes.push_back(size);
    before = std::max(before, k);
  }
  orders -= log_factorial(d.NSTUDIES - before);
  if (steps_shuffled) {
    std::sort(sizes.begin(), sizes.end());
    orders += log_factorial(static_cast<double>(sizes.size()));
    for (std::size_t a = 0; a < sizes.size();) {
      std::size_t b = a;
      while (b < sizes.size() && sizes[b] == sizes[a]) ++b;
      orders -= log_factorial(static_cast<double>(b - a));
      a = b;
    }
  }
  return orders;
}

// The warnings of R runs on L steps, with the smallest adjusted p-value the
// runs can give.
RunWarnings run_warnings(const ProgramData& d, const ObservedSteps& s, bool steps_shuffled, float smallest) {
  constexpr std::int32_t RUNS_PER_STEP = 35;
  constexpr double FEWEST_ORDERS = 20;
  const std::int32_t L = ratio_steps(d);
  RunWarnings w;
  w.runs_needed = recommended_runs(L);
  w.smallest_attainable = smallest;
  w.cannot_reach_level = !(smallest < SIGNIFICANCE_LEVEL);
  w.below_35_per_step = static_cast<std::int64_t>(d.NRUNS) < std::int64_t{RUNS_PER_STEP} * L;
  const double orders = log_distinct_orders(d, s, steps_shuffled);
  w.few_orders = orders < std::log(FEWEST_ORDERS) || orders <= std::log(std::max(d.NRUNS, 1));
  return w;
}

// The covariate of each position of the observed order: the number (or, with
// one year per step, the year) of the first step that includes it; NaN for a
// position no step includes.
std::vector<double> position_covariate(const ProgramData& d, const std::vector<double>& step_year) {
  const bool by_year = step_year.size() == static_cast<std::size_t>(d.NSTEPS);
  std::vector<double> x(static_cast<std::size_t>(d.NSTUDIES), std::numeric_limits<double>::quiet_NaN());
  for (std::int32_t i = 1; i <= d.NSTUDIES; ++i)
    for (std::int32_t j = 1; j <= d.NSTEPS; ++j)
      if (to_int32(static_cast<double>(d.YEARSTEP(j))) >= i) {
        x[static_cast<std::size_t>(i - 1)] = by_year ? step_year[static_cast<std::size_t>(j - 1)] : j;
        break;
      }
  return x;
}

float share(std::int64_t count, std::int64_t total) {
  return static_cast<float>(static_cast<double>(count) / static_cast<double>(total));
}

float monte_carlo_se(float p, std::int32_t runs) {
  const double q = static_cast<double>(p);
  return static_cast<float>(std::sqrt(q * (1.0 - q) / static_cast<double>(runs)));
}

float smallest_of(const std::vector<float>& p) {
  float m = 1.0f;
  for (float x : p) m = std::fmin(m, x);
  return m;
}

// The main runs' family-wise adjusted p-values into observed.p_adjusted, or
// with phases.counts.made only the counts of the steps it asks for: false,
// the analysis ends there.
bool adjust(const FamilyWise& family_wise, const Phases& phases, ObservedSteps& observed) {
  const auto& seam = phases.counts;
  if (seam.made) {
    if (seam.reached) *seam.reached = true;
    StepCounts& c = *seam.made;
    if (family_wise.count_steps(seam.first, seam.last, c.fewest, c.observed_count)) {
      c.first = seam.first;
      c.last = seam.last;
    }
    return false;
  }
  std::vector<CountedSteps> counted;
  if (seam.given)
    for (const StepCounts& c : *seam.given) counted.push_back({c.first, c.last, c.fewest, c.observed_count});
  observed.p_adjusted = family_wise.p_adjusted(phases.threads, counted);
  return true;
}

// The counts of phases.counts's steps from its rows of those steps alone,
// with no run made: false, the analysis ends there. None where the rows do
// not cover the runs with those steps, or where the whole adjustment takes
// the two-batch form.
bool count_from_rows(const ProgramData& d, const Phases& phases, const FamilyWiseLimits& limits) {
  const auto& seam = phases.counts;
  if (seam.reached) *seam.reached = true;
  const std::int32_t L = ratio_steps(d);
  const std::int64_t R = d.NRUNS > 0 ? d.NRUNS : 0;
  if (seam.first < 1 || seam.last > L || FamilyWise::takes_two_batches(L, R, limits)) return false;
  const std::int32_t steps = seam.last - seam.first + 1;
  if (!blocks_cover(*seam.rows, R, steps, false, false, 0)) return false;
  RealArray Z;
  for (std::int32_t k = 1; k <= steps; ++k) Z(k) = d.ZOBS(seam.first - 1 + k);
  // The form the whole adjustment takes, the stored one (checked above).
  FamilyWiseLimits stored = limits;
  stored.stored_bytes = SIZE_MAX;
  FamilyWise family_wise(Z, steps, R, stored);
  for (const RunBlock& b : *seam.rows)
    for (std::size_t at = 0; at < b.rows.size(); at += static_cast<std::size_t>(steps)) {
      std::copy_n(b.rows.data() + at, steps, &Z(1));
      family_wise.add_run(Z);
    }
  StepCounts& c = *seam.made;
  if (family_wise.count_steps(1, steps, c.fewest, c.observed_count)) {
    c.first = seam.first;
    c.last = seam.last;
  }
  return false;
}

// The recommended analysis after the observed statistic; see analyse_program.
bool recommended_program(ProgramData& d, ClockDraw& stream, const Phases& phases, ObservedSteps* observed,
                         MetaWorkspace& meta) {
  StudyTerms terms;
  observed_symmetric_statistic(d, terms, meta);
  if (phases.stability) phases.stability(d);
  const std::int32_t L = ratio_steps(d);
  const std::int64_t R = d.NRUNS > 0 ? d.NRUNS : 0;
  FamilyWiseLimits exact = phases.family_wise;
  exact.tie_tolerance = 0.0;

  OrderRunChoices main;
  main.runs = R;
  main.count_exceedances = true;
  main.announce = phases.runs.announce;
  main.progress = phases.runs.progress;
  main.progress_every = phases.runs.progress_every;
  if (!observed) {
    if (phases.runs.observe) main.observe = [&phases](const RealArray& Z, const IntArray&) { phases.runs.observe(Z); };
    if (!order_runs(d, terms, stream, meta, main)) return false;
    order_p_values(d);
    if (phases.significance) phases.significance(d);
    return true;
  }

  observed->analysis = Analysis::Recommended;
  if (phases.counts.made && phases.counts.rows) return count_from_rows(d, phases, exact);
  FamilyWise family_wise(d.ZOBS, L, R, exact);
  AttainableLevel attainable(d.ZOBS, L);
  std::vector<double> y, v;
  for (std::int32_t i = 1; i <= d.NSTUDIES; ++i) {
    y.push_back(static_cast<double>(terms.LOGOR(i)));
    v.push_back(static_cast<double>(d.VAR(i)));
  }
  TrendTest trend(y, v, position_covariate(d, phases.step_year));
  const bool threaded = phases.threads > 1;
  if (threaded || phases.blocks.active()) {
    const auto row = [&](const RealArray& Z) {
      family_wise.add_run(Z);
      attainable.add_run(Z);
      if (phases.runs.observe) phases.runs.observe(Z);
    };
    if (!threaded_order_runs(d, terms, stream, meta, main, phases.threads, row, &trend, phases.blocks)) return false;
  } else {
    main.observe = [&](const RealArray& Z, const IntArray& order) {
      family_wise.add_run(Z);
      attainable.add_run(Z);
      trend.add_run(order);
      if (phases.runs.observe) phases.runs.observe(Z);
    };
    if (!order_runs(d, terms, stream, meta, main)) return false;
  }
  if (!adjust(family_wise, phases, *observed)) return false;
  observed->warnings = run_warnings(d, *observed, false, attainable.smallest());

  // Closed testing of H_1, H_2, ...: the first not rejected ends it.
  observed->p_local.clear();
  observed->location_step = 0;
  if (R > 0 && !observed->p_adjusted.empty()) {
    std::int64_t done = R;
    std::int32_t m = 1;
    observed->p_local.push_back(smallest_of(observed->p_adjusted));
    while (m <= L && observed->p_local.back() <= SIGNIFICANCE_LEVEL) {
      ++m;
      if (m > L) break;
      const std::int32_t fixed = std::clamp(observed->K(m - 1), 0, d.NSTUDIES);
      if (d.NSTUDIES - fixed < 2) {  // nothing left to shuffle: every run is the observed order
        observed->p_local.push_back(1.0f);
        continue;
      }
      const std::int32_t steps = L - m + 1;
      RealArray sub, shifted;
      for (std::int32_t k = 1; k <= steps; ++k) sub(k) = d.ZOBS(m - 1 + k);
      FamilyWise local(sub, steps, R, exact);
      OrderRunChoices more;
      more.fixed = fixed;
      more.runs = R;
      more.first_step = 1;
      while (more.first_step <= d.NSTEPS && observed->K(more.first_step) <= fixed) ++more.first_step;
      const auto row = [&](const RealArray& Z) {
        for (std::int32_t k = 1; k <= steps; ++k) shifted(k) = Z(m - 1 + k);
        local.add_run(shifted);
      };
      if (phases.runs.progress) {
        more.progress = [&](std::int64_t r) { return phases.runs.progress(done + r); };
        more.progress_every = phases.runs.progress_every;
      }
      if (threaded) {
        if (!threaded_order_runs(d, terms, stream, meta, more, phases.threads, row, nullptr)) return false;
      } else {
        more.observe = [&](const RealArray& Z, const IntArray&) { row(Z); };
        if (!order_runs(d, terms, stream, meta, more)) return false;
      }
      done += R;
      observed->p_local.push_back(smallest_of(local.p_adjusted(phases.threads)));
    }
    observed->location_step = m;
  }

  if (trend.observed()) {
    const TrendFit& fit = *trend.observed();
    Trend t;
    t.by_year = phases.step_year.size() == static_cast<std::size_t>(d.NSTEPS);
    const double scale = t.by_year ? 10.0 : 1.0;  // per decade
    t.slope = static_cast<float>(fit.slope * scale);
    t.ci_lower = static_cast<float>((fit.slope - Z_975 * fit.se) * scale);
    t.ci_upper = static_cast<float>((fit.slope + Z_975 * fit.se) * scale);
    t.tau2 = static_cast<float>(fit.tau2);
    if (R > 0) {
      t.p_value = share(trend.exceedances() + 1, R + 1);
      t.p_se = monte_carlo_se(*t.p_value, d.NRUNS);
    }
    observed->trend = t;
  }
  order_p_values(d);
  if (phases.significance) phases.significance(d);
  return true;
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
  if (phases.analysis == Analysis::Recommended) return recommended_program(d, stream, phases, observed, meta);
  observed_statistic(d);
  if (phases.stability) phases.stability(d);
  const std::int32_t L = ratio_steps(d);
  // The observed call's workspace has been read: the runs pool in it.
  if (!observed) {
    if (!permutation_runs(d, stream, meta, phases.runs)) return false;
  } else {
    if (phases.counts.made && phases.counts.rows) return count_from_rows(d, phases, phases.family_wise);
    // ZSTAT has taken L in 1..99.
    FamilyWise family_wise(d.ZOBS, L, d.NRUNS > 0 ? d.NRUNS : 0, phases.family_wise);
    AttainableLevel attainable(d.ZOBS, L);
    RunChoices choices = phases.runs;
    choices.observe = [&family_wise, &attainable, &phases](const RealArray& ZPERM) {
      family_wise.add_run(ZPERM);
      attainable.add_run(ZPERM);
      if (phases.runs.observe) phases.runs.observe(ZPERM);
    };
    if (!threaded_permutation_runs(d, stream, meta, choices, phases.threads, phases.blocks)) return false;
    if (!adjust(family_wise, phases, *observed)) return false;
    observed->warnings = run_warnings(d, *observed, !phases.runs.keep_steps, attainable.smallest());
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
        if (s.analysis == Analysis::Recommended) step.p_adjusted_se = monte_carlo_se(*step.p_adjusted, d.NRUNS);
      }
      if (s.analysis == Analysis::Recommended && s.location_step > 0) {
        if (static_cast<std::size_t>(j) <= s.p_local.size()) {
          step.p_local = s.p_local[static_cast<std::size_t>(j - 1)];
          step.p_local_se = monte_carlo_se(*step.p_local, d.NRUNS);
        }
        step.order_matters = j < s.location_step;
      }
    }
    steps.push_back(step);
  }
  return steps;
}

Result program_result(const ProgramData& d, const ObservedSteps& observed, std::int32_t seed, bool keep_steps) {
  Result r;
  r.seed = seed;
  r.runs = d.NRUNS;
  r.analysis = observed.analysis;
  r.keep_steps = keep_steps || observed.analysis == Analysis::Recommended;
  r.steps = step_figures(d, observed);
  r.stable_step = stable_step(d, observed);
  r.unadjusted_stable_step = unadjusted_stable_step(r.steps);
  r.location_step = observed.location_step;
  r.trend = observed.trend;
  r.warnings = observed.warnings;
  return r;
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
