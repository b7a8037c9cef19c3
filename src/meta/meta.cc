// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "meta/meta.h"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "meta/exp_float.h"
#include "meta/float_lanes.h"
#include "meta/meta_scratch.h"

namespace permut {
namespace {

// The work arrays are the caller's MetaWorkspace. WRAND, the per-study
// random-effects weight of the step being pooled, is written and read within
// one inner loop of pass 9 and nowhere else, so it lives in a register there.
using Scratch = MetaScratch;
using meta_lanes::LANES;
using meta_lanes::VECS;
using meta_lanes::WIDTH;

// Each formula below reads stored floats, evaluates in double, in the operand
// order written, and rounds once when it stores.
inline double d(float x) { return static_cast<double>(x); }
inline float f(double x) { return static_cast<float>(x); }
// A value stored in float and read back, as a double.
inline double df(double x) { return d(f(x)); }

// Steps are pooled side by side in passes 6 and 9: the chains of different
// steps are independent, so each lane of a vector carries one step, and
// interleaving several vectors hides the latency of each rounding to float.
// Every lane does exactly the scalar operations of its step, in the same
// order, each correctly rounded, so the bits are those of one step alone.
using v4d = meta_lanes::vector;
using v4f = float __attribute__((vector_size(16)));

// The steps J[0..count), count <= LANES, as lanes: lane n carries J[n]; spare
// lanes repeat J[0]. Returns the largest K of the group.
std::int32_t group_lanes(const Scratch& s, const std::int32_t* J, int count, std::int32_t* lane) {
  std::int32_t kmax = 0;
  for (int n = 0; n < LANES; ++n) {
    lane[n] = J[n < count ? n : 0];
    kmax = std::max(kmax, s.studies_in_step[lane[n]]);
  }
  return kmax;
}

// The group passes are written once, with the rounding of a vector to float
// (and back to double) as a parameter: `store(x)` rounds x in place, lane by
// lane. Each is instantiated by two wrappers, one for the baseline
// instruction set and one compiled for AVX2, which inline everything they
// call, so no vector crosses a call.

// Pass 6 for a group of steps: QSTAT(j) = sum over i = 1..K(j) of
// (LOGOR(i) - FEMEAN(j))^2 WFIX(i), stored after every term. Every lane runs
// to the largest K of the group; its own sum is the partial one at its K.
template <typename Store>
inline void heterogeneity_lanes(MetaWorkspace& work, const std::int32_t* J, int count, Store store) {
  Scratch& s = *work.scratch;
  std::int32_t lane[LANES];
  const std::int32_t kmax = group_lanes(s, J, count, lane);
  v4d fm[VECS], q[VECS];
  for (int v = 0; v < VECS; ++v) {
    for (int n = 0; n < WIDTH; ++n) fm[v][n] = static_cast<double>(work.FEMEAN(lane[v * WIDTH + n]));
    q[v] = v4d{} + 0.0;
  }
  for (std::int32_t i = 1; i <= kmax; ++i) {
    const double l = s.log_or[i], w = s.weight[i];
    for (int v = 0; v < VECS; ++v) {
      const v4d dev = l - fm[v];
      q[v] = dev * dev * w + q[v];
      store(q[v]);
      s.lane_sum[i][v] = q[v];
    }
  }
  for (int n = 0; n < count; ++n)
    work.QSTAT(J[n]) = static_cast<float>(s.lane_sum[s.studies_in_step[J[n]]][n / WIDTH][n % WIDTH]);
}

// Pass 9 for a group of steps with their own TAU2:
// WRAND(i) = 1 / (1/WFIX(i) + TAU2(j)), then the two sums, each stored.
template <typename Store>
inline void random_effects_lanes(MetaWorkspace& work, const std::int32_t* J, int count, Store store) {
  Scratch& s = *work.scratch;
  std::int32_t lane[LANES];
  const std::int32_t kmax = group_lanes(s, J, count, lane);
  v4d t[VECS], wry[VECS], wr[VECS];
  for (int v = 0; v < VECS; ++v) {
    for (int n = 0; n < WIDTH; ++n) t[v][n] = static_cast<double>(work.TAU2(lane[v * WIDTH + n]));
    wry[v] = v4d{} + 0.0;
    wr[v] = v4d{} + 0.0;
  }
  for (std::int32_t i = 1; i <= kmax; ++i) {
    const double l = s.log_or[i], r = s.inverse_weight[i];
    for (int v = 0; v < VECS; ++v) {
      v4d w = 1.0 / (r + t[v]);
      store(w);
      wry[v] = l * w + wry[v];
      store(wry[v]);
      wr[v] = wr[v] + w;
      store(wr[v]);
      s.lane_sum[i][v] = wry[v];
      s.lane_weight_sum[i][v] = wr[v];
    }
  }
  for (int n = 0; n < count; ++n) {
    const std::int32_t k = s.studies_in_step[J[n]];
    work.SUMWRY(J[n]) = static_cast<float>(s.lane_sum[k][n / WIDTH][n % WIDTH]);
    work.SUMWR(J[n]) = static_cast<float>(s.lane_weight_sum[k][n / WIDTH][n % WIDTH]);
  }
}

// meta_in_study_order for a group of steps: every lane runs over the group's
// studies s.members[0..M) in their index order and takes study i only where
// its position is at most the lane's K, so the sums of a step meet its
// studies in index order. Passes
// 3, 6 and 9 run in the lanes; the per-step formulas between them
// (FEMEAN, TAU2, the pooled mean) are done lane by lane in `between`.
template <typename Store, typename Between>
inline void study_order_lanes(MetaWorkspace& work, const std::int32_t* J, int count, int M, Store store,
                              Between between) {
  Scratch& s = *work.scratch;
  std::int32_t lane[LANES];
  v4d k[VECS];
  for (int n = 0; n < LANES; ++n) lane[n] = J[n < count ? n : 0];
  for (int v = 0; v < VECS; ++v)
    for (int n = 0; n < WIDTH; ++n) k[v][n] = static_cast<double>(s.studies_in_step[lane[v * WIDTH + n]]);
  // 3
  v4d wy[VECS], sw[VECS], w2[VECS];
  for (int v = 0; v < VECS; ++v) wy[v] = sw[v] = w2[v] = v4d{} + 0.0;
  for (int m = 0; m < M; ++m) {
    const std::int32_t i = s.members[m];
    const double p = s.position[i], l = s.log_or[i], w = s.weight[i];
    for (int v = 0; v < VECS; ++v) {
      const auto in = p <= k[v];
      v4d a = l * w + wy[v], b = sw[v] + w, c = w * w + w2[v];
      store(a);
      store(b);
      store(c);
      wy[v] = in ? a : wy[v];
      sw[v] = in ? b : sw[v];
      w2[v] = in ? c : w2[v];
    }
  }
  for (int n = 0; n < count; ++n) {
    work.SUMWY(J[n]) = static_cast<float>(wy[n / WIDTH][n % WIDTH]);
    work.SUMW(J[n]) = static_cast<float>(sw[n / WIDTH][n % WIDTH]);
    work.SUMW2(J[n]) = static_cast<float>(w2[n / WIDTH][n % WIDTH]);
  }
  between.fixed_effect(J, count);
  // 6
  v4d fm[VECS], q[VECS];
  for (int v = 0; v < VECS; ++v) {
    for (int n = 0; n < WIDTH; ++n) fm[v][n] = static_cast<double>(work.FEMEAN(lane[v * WIDTH + n]));
    q[v] = v4d{} + 0.0;
  }
  for (int m = 0; m < M; ++m) {
    const std::int32_t i = s.members[m];
    const double p = s.position[i], l = s.log_or[i], w = s.weight[i];
    for (int v = 0; v < VECS; ++v) {
      const v4d dev = l - fm[v];
      v4d a = dev * dev * w + q[v];
      store(a);
      q[v] = p <= k[v] ? a : q[v];
    }
  }
  for (int n = 0; n < count; ++n) work.QSTAT(J[n]) = static_cast<float>(q[n / WIDTH][n % WIDTH]);
  between.heterogeneity(J, count);
  // 9
  v4d t[VECS], wry[VECS], wr[VECS];
  for (int v = 0; v < VECS; ++v) {
    for (int n = 0; n < WIDTH; ++n) t[v][n] = static_cast<double>(work.TAU2(lane[v * WIDTH + n]));
    wry[v] = wr[v] = v4d{} + 0.0;
  }
  for (int m = 0; m < M; ++m) {
    const std::int32_t i = s.members[m];
    const double p = s.position[i], l = s.log_or[i], r = s.inverse_weight[i];
    for (int v = 0; v < VECS; ++v) {
      const auto in = p <= k[v];
      v4d w = 1.0 / (r + t[v]);
      store(w);
      v4d a = l * w + wry[v];
      store(a);
      v4d b = wr[v] + w;
      store(b);
      wry[v] = in ? a : wry[v];
      wr[v] = in ? b : wr[v];
    }
  }
  for (int n = 0; n < count; ++n) {
    work.SUMWRY(J[n]) = static_cast<float>(wry[n / WIDTH][n % WIDTH]);
    work.SUMWR(J[n]) = static_cast<float>(wr[n / WIDTH][n % WIDTH]);
  }
}

// The rounding written for the baseline instruction set.
struct StoreBaseline {
  void operator()(v4d& x) const { float_lanes::through_float(x); }
};

[[gnu::flatten]] void heterogeneity_baseline(MetaWorkspace& w, const std::int32_t* J, int count) {
  heterogeneity_lanes(w, J, count, StoreBaseline{});
}
[[gnu::flatten]] void random_effects_baseline(MetaWorkspace& w, const std::int32_t* J, int count) {
  random_effects_lanes(w, J, count, StoreBaseline{});
}

#if defined(__x86_64__) || defined(__i386__)
#define PERMUT_META_AVX2 1
// The rounding as the two AVX conversions, for the AVX2 wrappers.
struct StoreAvx2 {
  [[gnu::target("avx2")]] void operator()(v4d& x) const {
    x = reinterpret_cast<v4d>(_mm256_cvtps_pd(_mm256_cvtpd_ps(reinterpret_cast<__m256d>(x))));
  }
};

[[gnu::target("avx2"), gnu::flatten]] void heterogeneity_avx2(MetaWorkspace& w, const std::int32_t* J, int count) {
  heterogeneity_lanes(w, J, count, StoreAvx2{});
}
[[gnu::target("avx2"), gnu::flatten]] void random_effects_avx2(MetaWorkspace& w, const std::int32_t* J, int count) {
  random_effects_lanes(w, J, count, StoreAvx2{});
}

// What the processor offers, found once; which lanes a call uses is its
// workspace's choice.
const bool processor_has_avx2 = __builtin_cpu_supports("avx2");
#else
constexpr bool processor_has_avx2 = false;
#endif

bool use_avx2(const MetaWorkspace& w) { return processor_has_avx2 && w.lanes == MetaLanes::Fastest; }

void heterogeneity(MetaWorkspace& w, const std::int32_t* J, int count) {
#ifdef PERMUT_META_AVX2
  if (use_avx2(w)) return heterogeneity_avx2(w, J, count);
#endif
  heterogeneity_baseline(w, J, count);
}

void random_effects(MetaWorkspace& w, const std::int32_t* J, int count) {
#ifdef PERMUT_META_AVX2
  if (use_avx2(w)) return random_effects_avx2(w, J, count);
#endif
  random_effects_baseline(w, J, count);
}

// Calls `pass` on the listed steps LANES at a time, in increasing K(j) so that
// the steps of a group need about the same number of studies. Boundaries
// mostly grow with j, so an insertion sort has next to nothing to move.
template <typename Pass>
void in_lanes(MetaWorkspace& w, std::int32_t* steps, int count, Pass pass) {
  const std::int32_t* K = w.scratch->studies_in_step;
  for (int a = 1; a < count; ++a) {
    const std::int32_t j = steps[a];
    int b = a;
    for (; b > 0 && K[steps[b - 1]] > K[j]; --b) steps[b] = steps[b - 1];
    steps[b] = j;
  }
  for (int at = 0; at < count; at += LANES) pass(w, steps + at, std::min(LANES, count - at));
}

// SQRT with its stop: the square root itself for x >= 0 (-0 and +infinity
// included, where SQRT returns the same), SQRT, which stops, otherwise.
inline double root(double x) { return x >= 0.0 ? std::sqrt(x) : SQRT(x); }

// A standard error SQRT(x) whose only reader is the stop of its exponential.
// Below UNREAD_ROOT_BELOW the root is below 700, whose exponential is finite,
// so it is not taken there and 0 stands in for it; SQRT's own stop (x
// negative or NaN) is kept.
constexpr double UNREAD_ROOT_BELOW = 700.0 * 700.0;
static_assert(700.0f < EXP_OVERFLOW_FLOAT, "a root below 700 must never stop its exponential");
inline double se_for_stop(double x) { return x >= 0.0 && x < UNREAD_ROOT_BELOW ? 0.0 : root(x); }

// EXP for a result that is never read: only its stops matter. A float
// argument stops EXP when it is NaN or a finite value of EXP_OVERFLOW_FLOAT or
// more, so EXP is called for those alone and stops there with its own report.
inline void exp_stops(float x) {
  if (std::isnan(x) || (x >= EXP_OVERFLOW_FLOAT && x != HUGE_VALF)) (void)EXP(d(x));
}

// The per-step formulas between the lanes' passes of meta_in_study_order,
// as pool_steps forms them: passes 4 and 5 (with the stops of 5 and 13), and
// passes 7 and 8.
struct StudyOrderBetween {
  MetaWorkspace& w;
  const RealArray& YEARSTEP;
  void fixed_effect(const std::int32_t* J, int count) const {
    for (int n = 0; n < count; ++n) {
      const std::int32_t j = J[n];
      w.FEMEAN(j) = f(d(w.SUMWY(j)) / d(w.SUMW(j)));
      w.FESE(j) = f(se_for_stop(1.0 / d(w.SUMW(j))));
    }
  }
  void heterogeneity(const std::int32_t* J, int count) const {
    for (int n = 0; n < count; ++n) {
      const std::int32_t j = J[n];
      float& t = w.TAU2(j);
      t = f((d(w.QSTAT(j)) - (d(YEARSTEP(j)) - 1.0)) / (d(w.SUMW(j)) - d(w.SUMW2(j)) / d(w.SUMW(j))));
      if (t < 0.0f || t == HUGE_VALF) t = 0.0f;
      if (w.QSTAT(j) == 0.0f) t = 0.0f;
    }
  }
};

[[gnu::flatten]] void study_order_baseline(MetaWorkspace& w, const std::int32_t* J, int count, int M,
                                           const StudyOrderBetween& between) {
  study_order_lanes(w, J, count, M, StoreBaseline{}, between);
}
#ifdef PERMUT_META_AVX2
[[gnu::target("avx2"), gnu::flatten]] void study_order_avx2(MetaWorkspace& w, const std::int32_t* J, int count, int M,
                                                            const StudyOrderBetween& between) {
  study_order_lanes(w, J, count, M, StoreAvx2{}, between);
}
#endif

// Passes 2 to 17 on WFIX and LOGOR at 1..K(j), of which 1..NSTUDIES were
// written by this call's pass 1; beyond NSTUDIES they read as zero. With
// exp_se false POOLEDSE is not formed: passes 11 and 15 keep only their stops.
void pool_steps(MetaWorkspace& w, const RealArray& YEARSTEP, const IntArray& NSUBJ, RealArray& POOLED,
                RealArray& POOLEDSE, IntArray& CUMSUBJ, const std::int32_t NSTUDIES, const std::int32_t NSTEPS,
                bool exp_se) {
  RealArray &SUMWY = w.SUMWY, &SUMW = w.SUMW, &SUMW2 = w.SUMW2, &FEMEAN = w.FEMEAN, &FESE = w.FESE, &QSTAT = w.QSTAT,
            &TAU2 = w.TAU2, &SUMWRY = w.SUMWRY, &SUMWR = w.SUMWR;
  Scratch& s = *w.scratch;
  std::int32_t* K = s.studies_in_step;
  // 2: the checked stores also stop the run for NSTEPS above 100.
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    SUMWY(j) = 0.0f;
    SUMW(j) = 0.0f;
    SUMW2(j) = 0.0f;
    QSTAT(j) = 0.0f;
    SUMWRY(j) = 0.0f;
    SUMWR(j) = 0.0f;
  }
  if (NSTEPS < 1) return;

  // K(j) once per step; YEARSTEP does not change during the call. Studies
  // beyond 100 stop pass 3 at its first access to LOGOR(101).
  std::int32_t KMAX = 0;
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    K[j] = to_int32(d(YEARSTEP(j)));
    KMAX = std::max(KMAX, K[j]);
  }
  if (KMAX > MAXDIM) bounds_failure(MAXDIM + 1);
  for (std::int32_t i = 1; i <= KMAX; ++i) {
    const bool written = i <= NSTUDIES;
    s.weight[i] = written ? d(w.WFIX(i)) : 0.0;
    s.log_or[i] = written ? d(w.LOGOR(i)) : 0.0;
    s.inverse_weight[i] = 1.0 / s.weight[i];
  }

  // 3: the sums over studies 1..K(j) are the same for every step with the same
  // K(j); one running sum over 1..KMAX, stored after every term exactly like
  // the sum of one step, gives them all.
  {
    double wy = 0.0, sw = 0.0, w2 = 0.0;
    s.prefix_wy[0] = s.prefix_w[0] = s.prefix_w2[0] = 0.0f;
    for (std::int32_t i = 1; i <= KMAX; ++i) {
      wy = df(s.log_or[i] * s.weight[i] + wy);
      sw = df(sw + s.weight[i]);
      w2 = df(s.weight[i] * s.weight[i] + w2);
      s.prefix_wy[i] = f(wy);
      s.prefix_w[i] = f(sw);
      s.prefix_w2[i] = f(w2);
    }
    for (std::int32_t j = 1; j <= NSTEPS; ++j) {
      if (K[j] < 1) continue;  // no studies: the sums stay 0
      SUMWY(j) = s.prefix_wy[K[j]];
      SUMW(j) = s.prefix_w[K[j]];
      SUMW2(j) = s.prefix_w2[K[j]];
    }
  }
  // 4
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FEMEAN(j) = f(d(SUMWY(j)) / d(SUMW(j)));
  // 5
  for (std::int32_t j = 1; j <= NSTEPS; ++j) FESE(j) = f(se_for_stop(1.0 / d(SUMW(j))));
  // 6: heterogeneity Q, steps with studies side by side (QSTAT of the others
  // stays 0).
  {
    std::int32_t steps[MAXDIM];
    int count = 0;
    for (std::int32_t j = 1; j <= NSTEPS; ++j)
      if (K[j] >= 1) steps[count++] = j;
    in_lanes(w, steps, count, heterogeneity);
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
  // 9: random-effects weights and sums. With TAU2(j) = +0 the weights depend
  // on the study alone, so those steps take running sums over 1..KMAX as in
  // pass 3 (-0 is left to the general loop: 1/WFIX(i) = -0 plus -0 stays -0).
  {
    std::int32_t steps[MAXDIM], fixed[MAXDIM];
    int count = 0, fixed_count = 0;
    std::int32_t fixed_kmax = 0;
    for (std::int32_t j = 1; j <= NSTEPS; ++j) {
      if (K[j] < 1) continue;
      if (bits_of<std::uint32_t>(TAU2(j)) == 0) {
        fixed[fixed_count++] = j;
        fixed_kmax = std::max(fixed_kmax, K[j]);
      } else {
        steps[count++] = j;
      }
    }
    double wry = 0.0, wr = 0.0;
    s.prefix_wry[0] = s.prefix_wr[0] = 0.0f;
    for (std::int32_t i = 1; i <= fixed_kmax; ++i) {
      const double wrand = df(1.0 / (s.inverse_weight[i] + 0.0));
      wry = df(s.log_or[i] * wrand + wry);
      wr = df(wr + wrand);
      s.prefix_wry[i] = f(wry);
      s.prefix_wr[i] = f(wr);
    }
    for (int n = 0; n < fixed_count; ++n) {
      SUMWRY(fixed[n]) = s.prefix_wry[K[fixed[n]]];
      SUMWR(fixed[n]) = s.prefix_wr[K[fixed[n]]];
    }
    in_lanes(w, steps, count, random_effects);
  }
  // 10, 11
  for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLED(j) = f(d(SUMWRY(j)) / d(SUMWR(j)));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) {
    const double q = 1.0 / d(SUMWR(j));
    POOLEDSE(j) = f(exp_se ? root(q) : se_for_stop(q));
  }
  // 12..15: back to the odds-ratio scale. Nothing reads the exponentials of
  // FEMEAN and FESE, so passes 12 and 13 keep only their stops, in order.
  for (std::int32_t j = 1; j <= NSTEPS; ++j) exp_stops(FEMEAN(j));
  for (std::int32_t j = 1; j <= NSTEPS; ++j) exp_stops(FESE(j));
  // 14: POOLED(j) = f(EXP(d(POOLED(j)))), j = 1..NSTEPS in order, four at a
  // time (NSTEPS is 1..100 here: pass 2 has stored at every step).
  exp_to_float(&POOLED(1), &POOLED(1), NSTEPS);
  if (exp_se) {
    for (std::int32_t j = 1; j <= NSTEPS; ++j) POOLEDSE(j) = f(EXP(d(POOLEDSE(j))));
  } else {
    for (std::int32_t j = 1; j <= NSTEPS; ++j) exp_stops(POOLEDSE(j));
  }
  // 16, 17: cumulative subjects, a wrapping 32-bit sum, again one running sum
  // for all steps.
  s.prefix_subjects[0] = 0;
  for (std::int32_t i = 1; i <= KMAX; ++i) s.prefix_subjects[i] = wrap_add(NSUBJ(i), s.prefix_subjects[i - 1]);
  for (std::int32_t j = 1; j <= NSTEPS; ++j) CUMSUBJ(j) = K[j] < 1 ? 0 : s.prefix_subjects[K[j]];
}

}  // namespace

MetaWorkspace::MetaWorkspace() : scratch(std::make_unique<MetaScratch>()) {}
MetaWorkspace::~MetaWorkspace() = default;
MetaWorkspace::MetaWorkspace(MetaWorkspace&&) noexcept = default;
MetaWorkspace& MetaWorkspace::operator=(MetaWorkspace&&) noexcept = default;

void META(const MetaCall& c, MetaWorkspace& work) {
  // 1: fixed-effect weights and log odds ratios of every study.
  for (std::int32_t i = 1; i <= c.NSTUDIES; ++i) {
    work.WFIX(i) = f(1.0 / d(c.VAR(i)));
    work.LOGOR(i) = f(LOG(d(c.OR(i))));
  }
  pool_steps(work, c.YEARSTEP, c.NSUBJ, c.POOLED, c.POOLEDSE, c.CUMSUBJ, c.NSTUDIES, c.NSTEPS, true);
}

bool study_terms(const RealArray& OR, const RealArray& VAR, const std::int32_t& NSTUDIES, StudyTerms& terms) {
  if (NSTUDIES < 1 || NSTUDIES > MAXDIM) return false;
  for (std::int32_t i = 1; i <= NSTUDIES; ++i) {
    const double x = d(OR(i));
    if (!(x > 0.0)) return false;  // LOG would stop: 0, negative or NaN
    terms.WFIX(i) = f(1.0 / d(VAR(i)));
    terms.LOGOR(i) = f(LOG(x));
  }
  return true;
}

void meta_gathered(const GatheredCall& call, MetaWorkspace& work) {
  // 1: the terms of study ORDER(i) are those of the observed call; gathering
  // them gives the same bits, and LOG cannot stop (study_terms made them all).
  for (std::int32_t i = 1; i <= call.NSTUDIES; ++i) {
    const std::int32_t p = call.ORDER(i);
    work.WFIX(i) = call.terms.WFIX(p);
    work.LOGOR(i) = call.terms.LOGOR(p);
  }
  pool_steps(work, call.YEARSTEP, call.NSUBJ, call.POOLED, call.POOLEDSE, call.CUMSUBJ, call.NSTUDIES, call.NSTEPS,
             false);
}

void meta_in_study_order(const StudyOrderCall& c, MetaWorkspace& work) {
  Scratch& s = *work.scratch;
  const std::int32_t N = c.NSTUDIES;
  if (N < 1 || N > MAXDIM || c.NSTEPS < 1 || c.NSTEPS > MAXDIM) bounds_failure(MAXDIM + 1);
  for (std::int32_t i = 1; i <= N; ++i) {
    s.weight[i] = d(c.terms.WFIX(i));
    s.log_or[i] = d(c.terms.LOGOR(i));
    s.inverse_weight[i] = 1.0 / s.weight[i];
  }
  for (std::int32_t i = 1; i <= N; ++i) s.position[c.ORDER(i)] = static_cast<double>(i);
  std::int32_t steps[MAXDIM];
  int count = 0;
  for (std::int32_t j = std::max(c.first_step, 1); j <= c.NSTEPS; ++j) {
    s.studies_in_step[j] = to_int32(d(c.YEARSTEP(j)));
    steps[count++] = j;
  }
  // Groups of steps with about the same K (boundaries mostly grow with j, so
  // the insertion sort has next to nothing to move); each group reads only
  // the studies at positions up to its largest K.
  for (int a = 1; a < count; ++a) {
    const std::int32_t j = steps[a];
    int b = a;
    for (; b > 0 && s.studies_in_step[steps[b - 1]] > s.studies_in_step[j]; --b) steps[b] = steps[b - 1];
    steps[b] = j;
  }
  const StudyOrderBetween between{work, c.YEARSTEP};
  for (int at = 0; at < count; at += LANES) {
    const int n = std::min(LANES, count - at);
    const double kmax = static_cast<double>(s.studies_in_step[steps[at + n - 1]]);
    int members = 0;
    for (std::int32_t i = 1; i <= N; ++i)
      if (s.position[i] <= kmax) s.members[members++] = i;
#ifdef PERMUT_META_AVX2
    if (use_avx2(work)) {
      study_order_avx2(work, steps + at, n, members, between);
      continue;
    }
#endif
    study_order_baseline(work, steps + at, n, members, between);
  }
  // 10, 11 and the stops of 12 to 15, step by step.
  for (int n = 0; n < count; ++n) {
    const std::int32_t j = steps[n];
    c.LOGPOOLED(j) = f(d(work.SUMWRY(j)) / d(work.SUMWR(j)));
    exp_stops(work.FEMEAN(j));
    exp_stops(work.FESE(j));
    exp_stops(c.LOGPOOLED(j));
    exp_stops(f(se_for_stop(1.0 / d(work.SUMWR(j)))));
  }
  // 16, 17: the subjects' sum is exact in any order; positions 1..K(j).
  s.prefix_subjects[0] = 0;
  for (std::int32_t i = 1; i <= N; ++i) s.prefix_subjects[i] = wrap_add(c.NSUBJ(c.ORDER(i)), s.prefix_subjects[i - 1]);
  for (int n = 0; n < count; ++n) {
    const std::int32_t j = steps[n], k = s.studies_in_step[j];
    c.CUMSUBJ(j) = k < 1 ? 0 : s.prefix_subjects[std::min(k, N)];
  }
}

}  // namespace permut
