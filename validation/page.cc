#include "validation/page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace permut::validation {
namespace {

constexpr double LEVEL = 0.05;
constexpr double DRIFT = 1.0;
constexpr std::int32_t FEW_RUNS = 100;  // too few for the family-wise verdict on 7 or 8 steps  // the true log odds
                                        // ratio rises by 1 (odds ratio x 2.7) from first to last study

std::vector<std::int32_t> one_per_step(std::int32_t n) {
  std::vector<std::int32_t> s(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = i + 1;
  return s;
}
const std::vector<std::int32_t> GROWING = {1, 2, 4, 6, 9, 12, 16, 20};
const std::vector<std::int32_t> SHRINKING = {5, 9, 12, 14, 16, 17, 18, 19, 20};

std::vector<std::int32_t> year_steps(const std::string& folder) {
  std::ifstream in(folder + "/YearStep.txt");
  std::vector<std::int32_t> s;
  for (double v; in >> v;) s.push_back(static_cast<std::int32_t>(v));
  if (s.size() < 2) throw std::runtime_error("no year steps in " + folder);
  return s;
}

std::string fixed(double x, int digits = 3) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

std::string rate(std::int64_t hits, std::int64_t n) {
  return fixed(static_cast<double>(hits) / static_cast<double>(n));
}

// "0.051 (0.038-0.067)": a rate and its 95 % limits.
std::string rate_with_limits(std::int64_t hits, std::int64_t n) {
  const Limits l = binomial_limits(hits, n);
  return rate(hits, n) + " (" + fixed(l.low) + "-" + fixed(l.high) + ")";
}

std::string steps_text(const std::vector<std::int32_t>& steps) {
  if (steps.size() > 12 && steps == one_per_step(steps.back())) return "1, 2, ..., " + std::to_string(steps.back());
  std::string t;
  for (std::int32_t s : steps) {
    if (!t.empty()) t += ' ';
    t += std::to_string(s);
  }
  return t;
}

std::string shuffle_name(bool keep_steps) { return keep_steps ? "order only (`--keep-steps`)" : "default"; }

// "lowest-highest" of the per-step rates, and the last step's.
std::string per_step_range(const Tally& t) {
  const auto [lo, hi] = std::minmax_element(t.step_below.begin(), t.step_below.end());
  return rate(*lo, t.data_sets) + "-" + rate(*hi, t.data_sets);
}

std::vector<Measure> both_shuffles(std::size_t designs) {
  std::vector<Measure> m;
  for (std::size_t d = 0; d < designs; ++d)
    for (bool keep : {false, true}) m.push_back({d, keep});
  return m;
}

std::string error_table(const std::vector<Design>& designs, const std::vector<Measure>& measures,
                        const std::vector<Tally>& tallies) {
  std::string t =
      "| design | cumulative study counts of the steps | shuffle | per-step rate of p < 0.05, lowest-highest | last "
      "step | some step < 0.05 | family-wise verdict flags a step |\n|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < measures.size(); ++i) {
    const Design& d = designs[measures[i].design];
    const Tally& y = tallies[i];
    t += "| " + d.name + " | " + steps_text(d.steps) + " | " + shuffle_name(measures[i].keep_steps) + " | " +
         per_step_range(y) + " | " + rate(y.step_below.back(), y.data_sets) + " | " +
         rate_with_limits(y.some_below, y.data_sets) + " | " + rate_with_limits(y.family_below, y.data_sets) + " |\n";
  }
  return t;
}

std::string power_table(const std::vector<Design>& designs, const std::vector<Measure>& measures,
                        const std::vector<Tally>& tallies) {
  std::string t =
      "| design | true effect | shuffle | per-step rate of p < 0.05, lowest-highest | some step < 0.05 | family-wise "
      "verdict flags a step |\n|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < measures.size(); ++i) {
    const Design& d = designs[measures[i].design];
    const Tally& y = tallies[i];
    const std::string effect = d.small_first ? "constant, smallest studies first"
                                             : "log OR rising by " + fixed(d.drift, 1) + " over the order";
    t += "| " + d.name + " (" + steps_text(d.steps) + ") | " + effect + " | " + shuffle_name(measures[i].keep_steps) +
         " | " + per_step_range(y) + " | " + rate_with_limits(y.some_below, y.data_sets) + " | " +
         rate_with_limits(y.family_below, y.data_sets) + " |\n";
  }
  return t;
}

// The picture as a gnuplot script: per shuffle a panel, per design a line of
// the rate of p < 0.05 at each step against the share of the studies pooled
// there, with the level and its limits. The PNG goes to gnuplot's `output`.
std::string picture_script(const std::vector<Design>& designs, const std::vector<Measure>& measures,
                           const std::vector<Tally>& tallies, const Limits& limits) {
  std::string out;
  for (std::size_t i = 0; i < measures.size(); ++i) {
    out += "$d" + std::to_string(i) + " << EOD\n";
    const Design& d = designs[measures[i].design];
    for (std::size_t k = 0; k < tallies[i].step_below.size(); ++k)
      out += fixed(static_cast<double>(d.steps[k]) / static_cast<double>(d.steps.back()), 4) + " " +
             rate(tallies[i].step_below[k], tallies[i].data_sets) + "\n";
    out += "EOD\n";
  }
  out +=
      "set terminal pngcairo size 1200,520 font ',10'\nset output output\n"
      "set multiplot layout 1,2\nset xlabel 'share of the studies pooled at the step'\n"
      "set ylabel 'rate of p < 0.05'\nset yrange [0:0.3]\nset xrange [0:1]\nset key top right\n";
  out += "set arrow 1 from 0," + fixed(LEVEL) + " to 1," + fixed(LEVEL) + " nohead dt 2\n";
  out += "set object 1 rectangle from 0," + fixed(limits.low) + " to 1," + fixed(limits.high) +
         " fillcolor 'gray' fillstyle transparent solid 0.3 noborder behind\n";
  for (bool keep : {false, true}) {
    out += std::string("set title '") + (keep ? "order only (--keep-steps)" : "default shuffle") + "'\nplot ";
    bool first = true;
    for (std::size_t i = 0; i < measures.size(); ++i) {
      if (measures[i].keep_steps != keep) continue;
      out += std::string(first ? "" : ", ") + "$d" + std::to_string(i) + " with linespoints title '" +
             designs[measures[i].design].name + "'";
      first = false;
    }
    out += "\n";
  }
  out += "unset multiplot\n";
  return out;
}

double binomial_cdf(std::int64_t c, std::int64_t n, double p) {
  // Summed from the log of each term, which stays finite for the page's n.
  double sum = 0.0;
  for (std::int64_t i = 0; i <= c; ++i) {
    const double x = static_cast<double>(i), nn = static_cast<double>(n);
    sum += std::exp(std::lgamma(nn + 1) - std::lgamma(x + 1) - std::lgamma(nn - x + 1) + x * std::log(p) +
                    (nn - x) * std::log1p(-p));
  }
  return sum;
}

}  // namespace

std::vector<Design> null_designs(const std::string& source_dir) {
  return {
      {"one study per step, 10", one_per_step(10)},
      {"one study per step, 20", one_per_step(20)},
      {"one study per step, 40", one_per_step(40)},
      {"growing step sizes", GROWING},
      {"shrinking step sizes", SHRINKING},
      {"bcg year steps", year_steps(source_dir + "/examples/bcg")},
      {"lau1992 year steps", year_steps(source_dir + "/tests/data/lau1992")},
  };
}

std::vector<Design> power_designs() {
  return {
      {"one study per step, 20", one_per_step(20), DRIFT}, {"growing step sizes", GROWING, DRIFT},
      {"shrinking step sizes", SHRINKING, DRIFT},          {"one study per step, 20", one_per_step(20), 0.0, true},
      {"growing step sizes", GROWING, 0.0, true},
  };
}

std::vector<Design> quick_designs() { return {{"growing step sizes", GROWING}, {"shrinking step sizes", SHRINKING}}; }

std::vector<Tally> measure_quick(const Settings& settings, int jobs) {
  return measure_all(quick_designs(), {{0, true}, {1, true}}, settings, jobs);
}

Limits level_limits(double level, std::int64_t n, double alpha) {
  // The largest count with at most alpha / 2 below it, the smallest with at
  // most alpha / 2 above it.
  std::int64_t lo = 0, hi = n;
  while (lo < n && binomial_cdf(lo, n, level) <= alpha / 2) ++lo;
  while (hi > 0 && 1.0 - binomial_cdf(hi - 1, n, level) <= alpha / 2) --hi;
  return {static_cast<double>(lo) / static_cast<double>(n), static_cast<double>(hi) / static_cast<double>(n)};
}

std::string quick_table(const std::vector<Tally>& tallies, const Settings& settings) {
  const std::vector<Design> designs = quick_designs();
  const Limits family = level_limits(LEVEL, settings.data_sets, 0.05);
  std::string t =
      "| design | per-step rate of p < 0.05, step by step | limits of 0.05 for every step together | "
      "family-wise verdict flags a step | limits of 0.05 |\n|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    const Tally& y = tallies[i];
    std::string rates;
    for (std::int64_t c : y.step_below) {
      if (!rates.empty()) rates += ' ';
      rates += rate(c, y.data_sets);
    }
    const auto steps = static_cast<double>(y.step_below.size());
    const Limits each = level_limits(LEVEL, settings.data_sets, 0.05 / steps);
    t += "| " + designs[i].name + " (" + steps_text(designs[i].steps) + ") | " + rates + " | " + fixed(each.low) + "-" +
         fixed(each.high) + " | " + rate(y.family_below, y.data_sets) + " | " + fixed(family.low) + "-" +
         fixed(family.high) + " |\n";
  }
  return t;
}

Page make_page(const std::string& source_dir, const Settings& settings, const Settings& quick, int jobs) {
  const std::vector<Design> nulls = null_designs(source_dir);
  const std::vector<Measure> null_measures = both_shuffles(nulls.size());
  const std::vector<Tally> null_tallies = measure_all(nulls, null_measures, settings, jobs);
  const std::vector<Design> powers = power_designs();
  const std::vector<Measure> power_measures = both_shuffles(powers.size());
  const std::vector<Tally> power_tallies = measure_all(powers, power_measures, settings, jobs);
  const std::vector<Tally> quick_tallies = measure_quick(quick, jobs);
  // The family-wise verdict with too few runs: at most about L of R + 1 rows
  // share the smallest p-value, so the adjusted one cannot fall below L / (R + 1).
  const Settings few_runs{.data_sets = settings.data_sets, .runs = FEW_RUNS, .seed = settings.seed};
  const std::vector<Tally> few = measure_all(quick_designs(), {{0, true}, {1, true}}, few_runs, jobs);

  const std::int64_t n = settings.data_sets;
  const Limits at_level = level_limits(LEVEL, n, 0.05);
  const double mc_100 = std::sqrt(LEVEL * (1 - LEVEL) / 100), mc_1000 = std::sqrt(LEVEL * (1 - LEVEL) / 1000),
               mc_10000 = std::sqrt(LEVEL * (1 - LEVEL) / 10000);
  const std::string N = std::to_string(n), R = std::to_string(settings.runs);

  std::ostringstream p;
  p << "# How often the test errs, measured\n\n"
    << "<!-- Written by `bash scripts/validation.sh` (permut-validation); edit validation/page.cc, not this file. -->\n\n"
    << "A reader of a paper that uses permut will ask what its p-values mean: when the order of the studies carries no "
       "information, how often does a step come out below 0.05, and how often does the reading \"stable from step j\" "
       "go wrong? This page answers with the program's own analysis and permutation runs on simulated meta-analyses.\n\n"
    << "## How it was measured\n\n"
    << "- Each simulated data set draws its studies from one random-effects model: a mean log odds ratio of -0.2, a "
       "between-study variance tau^2 = 0.04, study sizes from 40 to 4000 subjects (log-uniform), control risks from "
       "0.05 to 0.30, and the variance of each log odds ratio 4 / (n p (1 - p)). Under the null the studies are drawn "
       "independently, so their publication order is a random order.\n"
    << "- Each design fixes the number of studies and the step boundaries (the cumulative study counts of YearStep.txt). "
       "Every data set goes through the pooling, the statistic and "
    << R
    << " permutation runs, under both shuffles: the default one (the step sizes rearranged as well as the study "
       "order) and `--keep-steps` (only the study order, at the observed steps).\n"
    << "- " << N << " data sets per design and shuffle, " << R << " runs each; the same data sets under both shuffles. "
    << "A step counts as below 0.05 when the program's p-value (exceedances / runs) is below 0.05, that is when it "
       "prints no \"sig\" row for it. The family-wise verdict flags a step when its adjusted p-value (the column "
       "`p_adjusted`) is below 0.05, that is when the stable step is later than step 1.\n"
    << "- Rates carry their binomial 95 % limits (Wilson). With " << N << " data sets a true rate of 0.05 is measured "
    << "between " << fixed(at_level.low) << " and " << fixed(at_level.high) << " 95 % of the time.\n"
    << "- Fixed seed " << settings.seed
    << "; `bash scripts/validation.sh` computes everything again (a few minutes on "
       "two cores) and writes this page and its picture.\n\n"
    << "## Error rate when the order carries no information\n\n"
    << error_table(nulls, null_measures, null_tallies) << "\n"
    << "![The rate of p < 0.05 at each step, by the share of the studies pooled there](validation.png)\n\n"
    << "The picture: the rate of p < 0.05 at each step, against the share of the studies pooled at the step; the "
       "grey band holds a true rate of 0.05 measured on "
    << N << " data sets.\n\n"
    << "What this shows:\n\n"
    << "- With one study per step both shuffles hold the level, the last steps aside: a late step that adds one "
       "study takes few distinct values (see Ties below), so there the test is conservative.\n"
    << "- With unequal step sizes the default shuffle does not: each run computes its statistic at other study counts "
       "than the observed ones, so its reference distribution belongs to another quantity. A field whose steps grow "
       "is called unstable too often, one whose steps shrink almost never. One step per publication year makes "
       "unequal steps the rule, so use `--keep-steps` for such data.\n"
    << "- Shuffling only the study order at the observed steps is an exact permutation test of \"the order of the "
       "studies carries no information\"; it holds the level on every design.\n"
    << "- Reading several steps as one verdict (\"stable from the step after which every p-value is at least 0.05\") "
       "errs far more often than 5 %: the column \"some step < 0.05\". The family-wise verdict holds 5 % with "
       "`--keep-steps`; it cannot repair the default shuffle on unequal steps.\n\n"
    << "## Power against a drift, and an order of precision\n\n"
    << "The true log odds ratio rises linearly with publication order, by " << fixed(DRIFT, 1)
    << " from the first study to the last; in the last rows the effect is constant and the studies are sorted by "
       "size, the smallest first.\n\n"
    << power_table(powers, power_measures, power_tallies) << "\n"
    << "What this shows:\n\n"
    << "- The family-wise verdict pays for its 5 % with power: compare its column with \"some step < 0.05\", whose "
       "error under the null is far above 5 %.\n"
    << "- The default shuffle finds almost nothing on shrinking steps; on growing steps its higher rates include the "
       "excess it shows on random orders, so they are not power.\n"
    << "- With a constant effect and the smallest studies first the test flags often: a small p-value says that the "
       "order matters, not why.\n\n"
    << "## What a referee will ask\n\n"
    << "- **Which null does a step's p-value test?** Every step's p-value tests the same null: the whole order of the "
       "studies is exchangeable. \"Stable from step j\" is therefore a reading of several tests of one null, and its "
       "error is that of the family, not of one step. The adjusted p-value compares each step with the smallest "
       "p-value over all steps of a run, so that the family-wise verdict errs in at most 5 % of random orders (with "
       "`--keep-steps`).\n"
    << "- **What does \"sig\" mean?** A \"sig\" row is a non-rejection: the step's statistic is not unusual among the "
       "runs. It is not evidence of stability; its error is one minus the power, which the power table shows for one "
       "drift.\n"
    << "- **What else does the test flag?** When small studies come first the pooled estimate moves more early on, "
       "so the test also flags an order of precision, not only a moving effect (the last rows of the power table, "
       "with a constant effect).\n"
    << "- **How exact is a p-value near 0.05?** It is a count over the runs; its Monte Carlo standard error near 0.05 "
       "is sqrt(0.05 x 0.95 / runs): "
    << fixed(mc_100) << " with 100 runs, " << fixed(mc_1000) << " with 1000, " << fixed(mc_10000, 4)
    << " with 10000. A p-value within two of these of 0.05 reads the same either way; run more.\n"
    << "- **How many runs does the adjusted verdict need?** Up to one row per step shares the smallest p-value, so "
       "the adjusted p-value cannot fall much below L / (runs + 1) for L steps. Use at least 20 L runs, and 1000 or "
       "more as a rule: with "
    << FEW_RUNS << " runs the family-wise verdict flagged " << rate(few[0].family_below, few[0].data_sets)
    << " of the growing and " << rate(few[1].family_below, few[1].data_sets)
    << " of the shrinking design's random orders (`--keep-steps`), far below 0.05, so it would also miss real drifts.\n"
    << "- **Ties.** When a step adds one study its statistic takes few distinct values. Single-precision sums in "
       "shuffled order make equal sets of studies differ in their last bits; the adjusted p-values count values "
       "within a relative 1e-6 as ties, the per-step p-values count them only as the program compares them.\n\n"
    << "## Quick check\n\n"
    << "The test suite computes this table again (" << quick.data_sets << " data sets, " << quick.runs
    << " runs each, seed " << quick.seed
    << ", `--keep-steps`) and compares it with this page, and checks that every rate lies within its limits of 0.05 "
       "(for the per-step rates, the limits hold for all steps of a design together).\n\n"
    << "<!-- quick check -->\n"
    << quick_table(quick_tallies, quick) << "<!-- end of quick check -->\n";

  return {p.str(), picture_script(nulls, null_measures, null_tallies, at_level)};
}

}  // namespace permut::validation
