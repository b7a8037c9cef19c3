// The permutation test of a drift: the random-effects meta-regression of the
// studies' log odds ratios on where they come in the order.
//
// Model: y_i = a + b x_i + u_i + e_i, e_i ~ N(0, v_i), u_i ~ N(0, tau^2),
// with tau^2 the DerSimonian-Laird (method of moments) estimate of the
// residual heterogeneity after the fixed-effect weighted fit:
//   tau^2 = max(0, (Q_E - (n - 2)) / (sum w - tr((X'WX)^-1 X'W^2 X))),
// w = 1/v; then the weighted fit with 1/(v + tau^2) gives the slope b and
// its standard error sqrt([(X'W*X)^-1]_22). Everything in double.
//
// The permutation test keeps each position's covariate (its step's number or
// year) and moves the studies: a run gives study PSTUDYIDX(i) the covariate
// of position i. The sums run over the studies in their index order, so two
// orders that give every study the same covariate give the same z bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine_core/checked_array.h"

namespace permut {

struct TrendFit {
  double slope = 0, se = 0, tau2 = 0;
};

// The fit of y on x with variances v over the studies where x is not NaN.
// None with fewer than 3 such studies or one distinct x among them.
std::optional<TrendFit> trend_fit(const std::vector<double>& y, const std::vector<double>& v,
                                  const std::vector<double>& x);

class TrendTest {
 public:
  // y_i = LOGOR(i) and v_i = VAR(i) of the observed studies i = 1..n (as
  // doubles), position_x[i-1] the covariate of position i (NaN: a position
  // no step includes).
  TrendTest(std::vector<double> y, std::vector<double> v, std::vector<double> position_x);

  // The observed order's fit; none when the slope is not defined.
  const std::optional<TrendFit>& observed() const { return observed_; }
  // One run's order: position i holds study ORDER(i), i = 1..n.
  void add_run(const IntArray& ORDER);
  std::int64_t runs() const { return runs_; }
  // Adds the runs and exceedances that `share`, a copy of this test made
  // before any run, counted over other runs (one thread's share of them).
  void add_counts(const TrendTest& share) { add_counts(share.runs_, share.exceed_); }
  void add_counts(std::int64_t runs, std::int64_t exceedances) {
    runs_ += runs;
    exceed_ += exceedances;
  }
  // Runs with |z| at least the observed |z| (a NaN z never counts).
  std::int64_t exceedances() const { return exceed_; }

 private:
  std::vector<double> y_, v_, position_x_, study_x_;
  std::optional<TrendFit> observed_;
  double observed_z_ = 0;
  std::int64_t runs_ = 0, exceed_ = 0;
};

}  // namespace permut
