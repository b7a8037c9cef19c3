// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "stability/trend.h"

#include <cmath>
#include <limits>
#include <utility>

namespace permut {

// Fits a weighted line with a moment estimate of the extra variance between studies, and counts
// how often reordered studies give a slope at least as extreme as the observed one. TrendTest fits
// the observed order once, on construction; each add_run then maps the position covariates onto
// the studies, refits and compares |slope / se|.
std::optional<TrendFit> trend_fit(const std::vector<double>& y, const std::vector<double>& v,
                                  const std::vector<double>& x) {
  const std::size_t n = y.size();
  std::size_t used = 0;
  double first = std::numeric_limits<double>::quiet_NaN(), centre = 0;
  bool distinct = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    if (used == 0) first = x[i];
    distinct = distinct || x[i] != first;
    centre += x[i];
    ++used;
  }
  // Three points leave at least one residual degree of freedom (used - 2); a single x value would
  // make det zero.
  if (used < 3 || !distinct) return std::nullopt;
  // Centred covariate: the fit is the same, the sums better conditioned.
  centre /= static_cast<double>(used);
  // The weighted least-squares fit with weights 1/(v + tau2).
  struct Sums {
    double s0 = 0, s1 = 0, s2 = 0, sy = 0, sxy = 0, det = 0, a = 0, b = 0;
  };
  const auto fit = [&](double tau2) {
    Sums s;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(x[i])) continue;
      const double w = 1.0 / (v[i] + tau2), xc = x[i] - centre;
      s.s0 += w;
      s.s1 += w * xc;
      s.s2 += w * xc * xc;
      s.sy += w * y[i];
      s.sxy += w * xc * y[i];
    }
    s.det = s.s0 * s.s2 - s.s1 * s.s1;
    s.b = (s.s0 * s.sxy - s.s1 * s.sy) / s.det;
    s.a = (s.s2 * s.sy - s.s1 * s.sxy) / s.det;
    return s;
  };
  const Sums fe = fit(0.0);
  double q = 0, t0 = 0, t1 = 0, t2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    const double w = 1.0 / v[i], xc = x[i] - centre, e = y[i] - fe.a - fe.b * xc;
    q += w * e * e;
    t0 += w * w;
    t1 += w * w * xc;
    t2 += w * w * xc * xc;
  }
  const double trace = fe.s0 - (fe.s2 * t0 - 2.0 * fe.s1 * t1 + fe.s0 * t2) / fe.det;
  // With three studies, v = 1 and x = -1, 0, 1, trace is 3 - 12 / 6 = 1, so q = 4 gives tau2 = (4
  // - 1) / 1 = 3, and q below 1 gives 0.
  const double tau2 = std::fmax(0.0, (q - (static_cast<double>(used) - 2.0)) / trace);
  const Sums re = fit(tau2);
  return TrendFit{re.b, std::sqrt(re.s0 / re.det), tau2};
}

// study_x_ takes its size from y_ because the parameter y has been moved from by then; this relies
// on y_ being declared before study_x_.
TrendTest::TrendTest(std::vector<double> y, std::vector<double> v, std::vector<double> position_x)
    : y_(std::move(y)), v_(std::move(v)), position_x_(std::move(position_x)), study_x_(y_.size()) {
  observed_ = trend_fit(y_, v_, position_x_);
  if (observed_) observed_z_ = std::fabs(observed_->slope / observed_->se);
}

void TrendTest::add_run(const IntArray& ORDER) {
  ++runs_;
  // Without an observed fit the run is still counted, but never as an exceedance.
  if (!observed_) return;
  const auto n = static_cast<std::int32_t>(y_.size());
  // ORDER must name each study once, so that no covariate is left over from the previous run;
  // ORDER(1) = 3 puts position_x_[0] in study_x_[2].
  for (std::int32_t i = 1; i <= n; ++i)
    study_x_[static_cast<std::size_t>(ORDER(i) - 1)] = position_x_[static_cast<std::size_t>(i - 1)];
  const std::optional<TrendFit> run = trend_fit(y_, v_, study_x_);
  if (run && std::fabs(run->slope / run->se) >= observed_z_) ++exceed_;
}

}  // namespace permut
