/*
 * Builds a Markdown page and a gnuplot script that report how often the analyses of a permutation
 * test err on simulated data. make_page lays blocks of designs end to end, gives each design one
 * measure per entry of METHODS and passes the whole list to measure_all, whose tallies are read
 * back in the order of the measures. The table and summary functions find their tallies by index
 * arithmetic on a Block, so the order of designs, measures and METHODS is a contract between them.
 * The quick table has its own fixed order of two designs and two analyses.
 */
#include "validation/page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace permut::validation {
namespace {

// The nominal level, and so the true rate that measured rates are compared with. The 0.05 passed
// as alpha to level_limits is another quantity, the width of the range. Table headings and page
// text spell 0.05 out and do not follow this constant.
constexpr double LEVEL = 0.05;
// With L steps the smallest adjusted p-value is about L / (R + 1): 7 / 101 = 0.069 and 8 / 101 =
// 0.079 both lie above 0.05, so a verdict at that level can hardly flag anything.
constexpr std::int32_t FEW_RUNS = 100;  // too few for the family-wise verdict on 7 or 8 steps
// The slowest design gets fewer data sets: a data set of 59 steps costs many
// times one of 19 steps (more runs, and more location runs).
constexpr std::int32_t SLOW_DATA_SETS_60 = 1000;

// Cumulative counts when each step adds one study: n = 3 gives 1, 2, 3. A negative n would turn
// into a huge size in the cast.
std::vector<std::int32_t> one_per_step(std::int32_t n) {
  std::vector<std::int32_t> s(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = i + 1;
  return s;
}
// A step list holds cumulative study counts, so it rises strictly and its last entry is the total
// number of studies. These steps add 1, 1, 2, 2, 3, 3, 4 and 4 studies.
const std::vector<std::int32_t> GROWING = {1, 2, 4, 6, 9, 12, 16, 20};
// The same total of 20 studies, but the steps add 5, 4, 3, 2, 2, 1, 1, 1 and 1.
const std::vector<std::int32_t> SHRINKING = {5, 9, 12, 14, 16, 17, 18, 19, 20};
// The last step adds 30 of the 40 studies at once. steps_text compares with this list and prints a
// fixed text for it, so the two must change together.
const std::vector<std::int32_t> GIANT_LAST = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40};

std::vector<std::int32_t> year_steps(const std::string& folder) {
  std::ifstream in(folder + "/YearStep.txt");
  std::vector<std::int32_t> s;
  // Counts are read as doubles, so a file may write 4 or 4.0; the cast drops any fraction. Reading
  // ends at the first token that is not a number, and a file that cannot be opened leaves the list
  // empty and ends in the same exception as one that is too short.
  for (double v; in >> v;) s.push_back(static_cast<std::int32_t>(v));
  if (s.size() < 2) throw std::runtime_error("no year steps in " + folder);
  return s;
}

std::string fixed(double x, int digits = 3) {
  // Rates, limits and the effect constants need only a few characters; snprintf cuts longer text
  // at 31 characters instead of writing past the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, x);
  return buf;
}

// n must be above 0, or the quotient is no rate. Both counts are converted before the division,
// since integer division would turn every rate below 1 into 0.
std::string rate(std::int64_t hits, std::int64_t n) {
  return fixed(static_cast<double>(hits) / static_cast<double>(n));
}

// "0.051 (0.038-0.067)": a rate and its 95 % limits; a limit that three
// decimals would show as the rate itself, 0 or 1, gets four.
std::string rate_with_limits(std::int64_t hits, std::int64_t n) {
  const Limits l = binomial_limits(hits, n);
  // Three decimals would print 0.0004 as 0.000 and 0.9996 as 1.000, which reads as if the limit
  // were exactly 0 or 1; the fourth decimal keeps them apart.
  const auto limit = [](double x) { return fixed(x, x < 0.0005 || x > 0.9995 ? 4 : 3); };
  return rate(hits, n) + " (" + limit(l.low) + "-" + limit(l.high) + ")";
}

std::string steps_text(const std::vector<std::int32_t>& steps) {
  // The size test comes first so that back() is not called on an empty list. It also keeps short
  // lists written out: the counts 1 to 10 print in full, the counts 1 to 20 as "1, 2, ..., 20".
  if (steps.size() > 12 && steps == one_per_step(steps.back())) return "1, 2, ..., " + std::to_string(steps.back());
  if (steps == GIANT_LAST) return "1, 2, ..., 10, 40";
  std::string t;
  for (std::int32_t s : steps) {
    if (!t.empty()) t += ' ';
    t += std::to_string(s);
  }
  return t;
}

// The order is relied on by position: effect_table and swap_table take offset 0 as the default
// shuffle, 1 as keep-steps and 2 as recommended. Adding or moving an entry means changing those
// offsets, the array of three sums in swap_table and the three-panel layout of the picture.
const std::vector<Method> METHODS = {Method::Default, Method::KeepSteps, Method::Recommended};

// The backticks are Markdown for the page's tables, which is why picture_script has its own
// titles. The empty string after the switch is reached only by a value that is none of the three
// enumerators.
std::string method_name(Method m) {
  switch (m) {
    case Method::Default:
      return "classic, default shuffle";
    case Method::KeepSteps:
      return "classic, order only (`--keep-steps`)";
    case Method::Recommended:
      return "recommended (`--recommended`)";
  }
  return "";
}

// "0.041 (0.033-0.051) to 0.058 (0.048-0.069)": the lowest and the highest per-step rate.
std::string per_step_range(const Tally& t) {
  // The iterators are dereferenced without a check, so the tally must hold at least one step.
  const auto [lo, hi] = std::minmax_element(t.step_below.begin(), t.step_below.end());
  return rate_with_limits(*lo, t.data_sets) + " to " + rate_with_limits(*hi, t.data_sets);
}

std::string effect_name(const Design& d) {
  // Tested before the effect, because these designs carry Effect::None and would otherwise be
  // described as having no effect that moves.
  if (d.small_first) return "a constant effect, the smallest studies first";
  switch (d.effect) {
    case Effect::None:
      return "no effect that moves";
    case Effect::Drift:
      return "a drift: the log OR rising by " + fixed(DRIFT, 1) + " from the first study to the last";
    case Effect::EarlyChange:
      return "an early change: the first " + fixed(100 * EARLY_SHARE, 0) + " % of the studies " +
             fixed(EARLY_SHIFT, 1) + " higher on the log OR";
    case Effect::RisePlateau:
      return "a rise then a plateau: the log OR rising by " + fixed(RISE, 1) +
             " over the first half of the studies, then level";
  }
  return "";
}

// The measures of a block of designs, every method of each, in one list.
struct Block {
  // A block's measures are contiguous: design d of the block under METHODS[k] sits at
  // first_measure + d * METHODS.size() + k, in the measures and in the tallies alike. For
  // first_measure = 60, design 2 under keep-steps is 60 + 2 * 3 + 1 = 67.
  std::size_t first_design = 0, designs = 0, first_measure = 0;
};

std::string null_table(const std::vector<Design>& designs, const std::vector<Measure>& measures,
                       const std::vector<Tally>& tallies, const Block& block, const Settings& settings) {
  std::string t =
      "| design | cumulative study counts of the steps | data sets | runs | analysis | per-step rate of p < 0.05, lowest to highest "
      "| some step < 0.05 | the verdict claims the order mattered (every claim false here) | trend test p < 0.05 "
      "|\n|---|---|---|---|---|---|---|---|---|\n";
  // One index serves measures and tallies, and the design is looked up through the measure, so
  // each design fills three consecutive rows in the order of METHODS.
  for (std::size_t i = block.first_measure; i < block.first_measure + block.designs * METHODS.size(); ++i) {
    const Design& d = designs[measures[i].design];
    const Tally& y = tallies[i];
    const bool recommended = measures[i].method == Method::Recommended;
    // The number of data sets comes from the tally and not from the settings, because a design may
    // set its own, as the one with 60 steps does.
    t += "| " + d.name + " | " + steps_text(d.steps) + " | " + std::to_string(y.data_sets) + " | " +
         std::to_string(runs_for(d, settings)) + " | " + method_name(measures[i].method) + " | " + per_step_range(y) +
         " | " + rate_with_limits(y.some_below, y.data_sets) + " | " + rate_with_limits(y.claim, y.data_sets) + " | " +
         (recommended ? rate_with_limits(y.trend_below, y.data_sets) : "-") + " |\n";
  }
  return t;
}

// Per design a row: how often each analysis claims that the order mattered,
// how often that claim reaches a step whose hypothesis holds, and the trend test.
std::string effect_table(const std::vector<Design>& designs, const std::vector<Tally>& tallies, const Block& block) {
  std::string t =
      "| design | classic, default: claims the order mattered | classic, `--keep-steps`: claims | `--keep-steps`: "
      "claim reaches a step whose hypothesis holds | recommended: claims the order mattered | recommended: claim "
      "reaches a step whose hypothesis holds | recommended: trend test p < 0.05 |\n|---|---|---|---|---|---|---|\n";
  for (std::size_t d = 0; d < block.designs; ++d) {
    const Design& design = designs[block.first_design + d];
    const std::size_t m = block.first_measure + d * METHODS.size();
    // Picks the three analyses by their position in METHODS; nothing here checks the method stored
    // in the measure.
    const Tally &def = tallies[m], &keep = tallies[m + 1], &rec = tallies[m + 2];
    // first_true_step gives 0 when the design has no step whose hypothesis holds. No claim can
    // then reach too far, and the cell shows a dash instead of a rate of 0 that would look
    // measured.
    const bool located = first_true_step(design) > 0;
    t += "| " + design.name + " (" + steps_text(design.steps) + ") | " + rate_with_limits(def.claim, def.data_sets) +
         " | " + rate_with_limits(keep.claim, keep.data_sets) + " | " +
         (located ? rate_with_limits(keep.claim_wrong, keep.data_sets) : "-") + " | " +
         rate_with_limits(rec.claim, rec.data_sets) + " | " +
         (located ? rate_with_limits(rec.claim_wrong, rec.data_sets) : "-") + " | " +
         rate_with_limits(rec.trend_below, rec.data_sets) + " |\n";
  }
  return t;
}

// Per model a row, the designs pooled: the share of data sets whose results
// change when the arms are swapped.
std::string swap_table(const std::vector<Design>& designs, const std::vector<Tally>& tallies,
                       const std::vector<Block>& blocks) {
  std::string t =
      "| true effect | classic, default: step j* differs | classic, `--keep-steps`: step j* differs | "
      "`--keep-steps`: some p-value differs | recommended: step m differs | recommended: some p-value differs |\n"
      "|---|---|---|---|---|---|\n";
  for (const Block& b : blocks) {
    // One running sum per analysis, in the order of METHODS. Counts are added up before any
    // division, so a design with fewer data sets weighs less in the pooled rate than the others.
    Tally sum[3];
    for (std::size_t d = 0; d < b.designs; ++d)
      for (std::size_t k = 0; k < METHODS.size(); ++k) sum[k].add(tallies[b.first_measure + d * METHODS.size() + k]);
    // The designs of a block share one effect, so the first of them names the row. The default
    // shuffle gets only the verdict column; the other two analyses also show how often some
    // p-value differs.
    t += "| " + effect_name(designs[b.first_design]) + " | " +
         rate_with_limits(sum[0].swap_verdict_differs, sum[0].data_sets) + " | " +
         rate_with_limits(sum[1].swap_verdict_differs, sum[1].data_sets) + " | " +
         rate_with_limits(sum[1].swap_any_differs, sum[1].data_sets) + " | " +
         rate_with_limits(sum[2].swap_verdict_differs, sum[2].data_sets) + " | " +
         rate_with_limits(sum[2].swap_any_differs, sum[2].data_sets) + " |\n";
  }
  return t;
}

// The picture as a gnuplot script: per analysis a panel, per design a line of
// the rate of p < 0.05 at each step against the share of the studies pooled
// there, with the level and its limits. The PNG goes to gnuplot's `output`.
std::string picture_script(const std::vector<Design>& designs, const std::vector<Measure>& measures,
                           const std::vector<Tally>& tallies, const Block& block, const Limits& limits) {
  std::string out;
  const std::size_t end = block.first_measure + block.designs * METHODS.size();
  for (std::size_t i = block.first_measure; i < end; ++i) {
    // Writes each measure's points as a gnuplot datablock named after its index, such as $d7. The
    // plot commands below refer to the same index, and the blocks must come first in the script
    // because gnuplot reads it from top to bottom.
    out += "$d" + std::to_string(i) + " << EOD\n";
    const Design& d = designs[measures[i].design];
    // Entry k of step_below is placed at steps[k] over the total, which puts designs of different
    // length on one axis: a step with 5 of 20 studies lands at 0.2500. The step list must
    // therefore be at least as long as step_below.
    for (std::size_t k = 0; k < tallies[i].step_below.size(); ++k)
      out += fixed(static_cast<double>(d.steps[k]) / static_cast<double>(d.steps.back()), 4) + " " +
             rate(tallies[i].step_below[k], tallies[i].data_sets) + "\n";
    out += "EOD\n";
  }
  // The caller must define the gnuplot variable named output before the script runs. The single
  // row of three panels matches the size of METHODS, and a rate above 0.3 falls outside the fixed
  // y range.
  out +=
      "set terminal pngcairo size 1800,560 font ',10'\nset output output\n"
      "set multiplot layout 1,3\nset xlabel 'share of the studies pooled at the step'\n"
      "set ylabel 'rate of p < 0.05'\nset yrange [0:0.3]\nset xrange [0:1]\nset key top right\n";
  out += "set arrow 1 from 0," + fixed(LEVEL) + " to 1," + fixed(LEVEL) + " nohead dt 2\n";
  out += "set object 1 rectangle from 0," + fixed(limits.low) + " to 1," + fixed(limits.high) +
         " fillcolor 'gray' fillstyle transparent solid 0.3 noborder behind\n";
  for (Method method : METHODS) {
    // The wording of method_name without the backticks, which would show up literally in a panel
    // title.
    const char* title = method == Method::Default     ? "classic, default shuffle"
                        : method == Method::KeepSteps ? "classic, order only (--keep-steps)"
                                                      : "recommended (--recommended)";
    out += std::string("set title '") + title + "'\nplot ";
    bool first = true;
    // Walks the whole block once per panel and keeps the measures of that method. The flag puts a
    // comma before every curve but the first, as one plot command takes a comma-separated list.
    // Design names stand inside single quotes, so a name must not contain one.
    for (std::size_t i = block.first_measure; i < end; ++i) {
      if (measures[i].method != method) continue;
      out += std::string(first ? "" : ", ") + "$d" + std::to_string(i) + " with linespoints title '" +
             designs[measures[i].design].name + "'";
      first = false;
    }
    out += "\n";
  }
  out += "unset multiplot\n";
  return out;
}

// Adds C(n, i) p^i (1 - p)^(n - i) for i from 0 to c, with lgamma(n + 1) as ln n! so that no
// factorial can overflow. For n = 20, p = 0.05 and c = 2 the terms 0.358, 0.377 and 0.189 give
// 0.925. p must lie strictly between 0 and 1, since 0 times log(0) is not a number. A negative c
// gives 0.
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

// The designs whose recommended analysis errs beyond the binomial range of
// 0.05 under the null, in any claim: a step's p-value (with the range for all
// steps together), the location claim or the trend test.
std::vector<std::string> recommended_beyond_level(const std::vector<Design>& designs,
                                                  const std::vector<Measure>& measures,
                                                  const std::vector<Tally>& tallies, const Block& block) {
  std::vector<std::string> names;
  for (std::size_t i = block.first_measure; i < block.first_measure + block.designs * METHODS.size(); ++i) {
    if (measures[i].method != Method::Recommended) continue;
    const Tally& y = tallies[i];
    const double n = static_cast<double>(y.data_sets);
    // The range for a single rate: the first argument is the true rate, the last the probability
    // left outside the range.
    const Limits one = level_limits(LEVEL, y.data_sets, 0.05);
    // Looking at many steps makes one of them cross a 95 % range by chance, so the 0.05 is divided
    // among the steps. With 20 steps each gets 0.0025, which widens the range and keeps the chance
    // for the design as a whole at 0.05 or less.
    const Limits each = level_limits(LEVEL, y.data_sets, 0.05 / static_cast<double>(y.step_below.size()));
    const std::string name = designs[measures[i].design].name;
    // Only the upper end is tested, as a rate below the range means a conservative test and not an
    // excess of errors. Every claim counts as an error here, which holds only for a block of null
    // designs. One design can add several entries.
    if (static_cast<double>(y.claim) / n > one.high)
      names.push_back(name + ", the location claim at " + rate(y.claim, y.data_sets) + " (the range ends at " +
                      fixed(one.high) + ")");
    if (static_cast<double>(y.trend_below) / n > one.high)
      names.push_back(name + ", the trend test at " + rate(y.trend_below, y.data_sets) + " (the range ends at " +
                      fixed(one.high) + ")");
    for (std::size_t k = 0; k < y.step_below.size(); ++k)
      if (static_cast<double>(y.step_below[k]) / n > each.high)
        names.push_back(name + ", step " + std::to_string(k + 1) + "'s p-value at " +
                        rate(y.step_below[k], y.data_sets) + " (the range for all " +
                        std::to_string(y.step_below.size()) + " steps together ends at " + fixed(each.high) + ")");
  }
  return names;
}

// "The recommended claim reaches a step whose hypothesis holds in at most x ...": the largest such rate over
// the designs, beside the classic's, and whether it lies within the binomial range of 0.05.
std::string reach_summary(const std::vector<Design>& designs, const std::vector<Tally>& tallies, const Block& block) {
  // The classic and the recommended maximum are tracked apart and may come from different designs;
  // only the recommended one is named.
  double classic = 0, recommended = 0;
  std::string worst;
  bool within = true;
  for (std::size_t d = 0; d < block.designs; ++d) {
    // Without a step whose hypothesis holds there is no reach to err in, so the design is left out
    // of both maxima.
    if (first_true_step(designs[block.first_design + d]) == 0) continue;
    const std::size_t m = block.first_measure + d * METHODS.size();
    const Tally &keep = tallies[m + 1], &rec = tallies[m + 2];
    const double n = static_cast<double>(rec.data_sets);
    // Divided by the recommended tally's count, which relies on both analyses having run on the
    // same number of data sets.
    classic = std::max(classic, static_cast<double>(keep.claim_wrong) / n);
    // With >= instead of > a design is named even when every rate is 0, and among equal rates the
    // last design wins.
    if (static_cast<double>(rec.claim_wrong) / n >= recommended) {
      recommended = static_cast<double>(rec.claim_wrong) / n;
      worst = designs[block.first_design + d].name;
    }
    // Each design is held against the range for its own number of data sets, so one design beyond
    // its range settles the wording even if it does not have the largest rate.
    within = within && static_cast<double>(rec.claim_wrong) / n <= level_limits(LEVEL, rec.data_sets, 0.05).high;
  }
  return "The recommended claim reaches a step whose hypothesis holds in at most " + fixed(recommended) +
         " of the data sets of a design (" + worst + "), " + (within ? "within or below" : "beyond") +
         " the binomial range of 0.05; the classic verdict's, whose reach has no error control, in up to " +
         fixed(classic) + ".";
}

}  // namespace

// The order of this list is the order of the table rows and of the curves in the picture. Two
// designs read their steps from the source tree, so a source_dir without those files ends in the
// exception of year_steps.
std::vector<Design> null_designs(const std::string& source_dir) {
  // Built apart from the list so that its flag can be set by name instead of by position among the
  // booleans.
  Design rare{"rare events, one study per step, 20", one_per_step(20)};
  rare.rare_events = true;
  return {
      {"one study per step, 10", one_per_step(10)},
      {"one study per step, 20", one_per_step(20)},
      {"one study per step, 40", one_per_step(40)},
      {"one study per step, 60", one_per_step(60), Effect::None, false, false, SLOW_DATA_SETS_60},
      {"growing step sizes", GROWING},
      {"shrinking step sizes", SHRINKING},
      {"bcg year steps", year_steps(source_dir + "/examples/bcg")},
      {"lau1992 year steps", year_steps(source_dir + "/tests/data/lau1992")},
      {"giant last step", GIANT_LAST},
      rare,
  };
}

std::vector<Design> effect_designs(const std::string& source_dir, Effect effect, bool small_first) {
  // Starts from the null designs so that every block has the same rows, step lists and data-set
  // limits, and differs only in the effect laid over them.
  std::vector<Design> designs = null_designs(source_dir);
  for (Design& d : designs) {
    d.effect = effect;
    d.small_first = small_first;
  }
  return designs;
}

// Callers address these two by position: 0 is the growing design and 1 the shrinking one in
// measure_quick, quick_table and the run with few runs in make_page.
std::vector<Design> quick_designs() { return {{"growing step sizes", GROWING}, {"shrinking step sizes", SHRINKING}}; }

// The measures alternate keep-steps and recommended within each design. quick_table recovers both
// from the index alone, so this order must not change without it.
std::vector<Tally> measure_quick(const Settings& settings, int jobs) {
  return measure_all(
      quick_designs(),
      {{0, Method::KeepSteps}, {0, Method::Recommended}, {1, Method::KeepSteps}, {1, Method::Recommended}}, settings,
      jobs);
}

// Gives the range that a measured rate falls in with probability of at least 1 - alpha when the
// true rate is level. With level 0.05, n = 20 and alpha 0.05, a count of 0 already has probability
// 0.358, so the low end is 0; 4 or more has 0.016 and 3 or more 0.075, so the high end is 3 / 20 =
// 0.15. Each step of the search sums the distribution anew, so the work grows with the square of
// n.
Limits level_limits(double level, std::int64_t n, double alpha) {
  // The largest count with at most alpha / 2 below it, the smallest with at
  // most alpha / 2 above it.
  std::int64_t lo = 0, hi = n;
  while (lo < n && binomial_cdf(lo, n, level) <= alpha / 2) ++lo;
  while (hi > 0 && 1.0 - binomial_cdf(hi - 1, n, level) <= alpha / 2) --hi;
  return {static_cast<double>(lo) / static_cast<double>(n), static_cast<double>(hi) / static_cast<double>(n)};
}

// Expects the tallies of measure_quick, made with the same settings: the limits are computed from
// settings.data_sets, the rates from each tally's own count.
std::string quick_table(const std::vector<Tally>& tallies, const Settings& settings) {
  const std::vector<Design> designs = quick_designs();
  const Limits one = level_limits(LEVEL, settings.data_sets, 0.05);
  std::string t =
      "| design | analysis | per-step rate of p < 0.05, step by step | limits of 0.05 for every step together | "
      "the verdict claims the order mattered | trend test p < 0.05 | limits of 0.05 |\n|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    const Tally& y = tallies[i];
    // Undoes the order of measure_quick: index 3 is design 3 / 2 = 1, the shrinking one, and an
    // odd index is the recommended analysis.
    const bool recommended = i % 2 == 1;
    std::string rates;
    for (std::int64_t c : y.step_below) {
      if (!rates.empty()) rates += ' ';
      rates += rate(c, y.data_sets);
    }
    const auto steps = static_cast<double>(y.step_below.size());
    // Shares the 0.05 among the steps, as in recommended_beyond_level: with 8 steps each range
    // leaves out 0.05 / 8 = 0.00625.
    const Limits each = level_limits(LEVEL, settings.data_sets, 0.05 / steps);
    t += "| " + designs[i / 2].name + " (" + steps_text(designs[i / 2].steps) + ") | " +
         method_name(recommended ? Method::Recommended : Method::KeepSteps) + " | " + rates + " | " + fixed(each.low) +
         "-" + fixed(each.high) + " | " + rate(y.claim, y.data_sets) + " | " +
         (recommended ? rate(y.trend_below, y.data_sets) : "-") + " | " + fixed(one.low) + "-" + fixed(one.high) +
         " |\n";
  }
  return t;
}

Page make_page(const std::string& source_dir, const Settings& settings, const Settings& quick, int jobs) {
  // Every design under every model, each under the three analyses, in one
  // set of work so that the workers share it evenly; the arms swapped too.
  std::vector<Design> designs;
  std::vector<Measure> measures;
  std::vector<Block> blocks;
  const auto add_block = [&](const std::vector<Design>& block, bool arm_swap) {
    // Records where the block starts before anything is appended. With ten designs and three
    // analyses per block, the third block starts at design 20 and measure 60.
    Block b{designs.size(), block.size(), measures.size()};
    for (const Design& d : block) {
      // designs.size() is the index the design is about to get, so its measures have to be added
      // before the design itself is.
      for (Method m : METHODS) measures.push_back({designs.size(), m, arm_swap});
      designs.push_back(d);
    }
    blocks.push_back(b);
  };
  // The order of these calls is fixed by later code: the null block comes first, the three blocks
  // with swapped arms lead because swap_table takes the first three, and effect_words is indexed
  // by block number.
  add_block(null_designs(source_dir), true);
  add_block(effect_designs(source_dir, Effect::Drift), true);
  add_block(effect_designs(source_dir, Effect::EarlyChange), true);
  add_block(effect_designs(source_dir, Effect::RisePlateau), false);
  add_block(effect_designs(source_dir, Effect::None, true), false);
  const std::vector<Tally> tallies = measure_all(designs, measures, settings, jobs);
  const std::vector<Tally> quick_tallies = measure_quick(quick, jobs);
  // The family-wise verdict with too few runs: at most about L of R + 1 rows
  // share the smallest p-value, so the adjusted one cannot fall below L / (R + 1).
  const Settings few_runs{.data_sets = settings.data_sets, .runs = FEW_RUNS, .seed = settings.seed};
  std::vector<Design> few_designs = quick_designs();
  const std::vector<Tally> few = measure_all(few_designs, {{0, Method::KeepSteps}, {1, Method::KeepSteps}}, few_runs,
                                             jobs);

  // A reference into the vector, valid because no block is added after this point.
  const Block& nulls = blocks[0];
  const std::int64_t n = settings.data_sets;
  const Limits at_level = level_limits(LEVEL, n, 0.05);
  // The standard error of a proportion of 0.05 counted over the runs: 0.022 for 100, 0.007 for
  // 1000 and 0.0022 for 10000. The last is printed with four decimals, as three would round it to
  // 0.002.
  const double mc_100 = std::sqrt(LEVEL * (1 - LEVEL) / 100), mc_1000 = std::sqrt(LEVEL * (1 - LEVEL) / 1000),
               mc_10000 = std::sqrt(LEVEL * (1 - LEVEL) / 10000);
  const std::string N = std::to_string(n), R = std::to_string(settings.runs);
  const std::vector<std::string> beyond = recommended_beyond_level(designs, measures, tallies, nulls);
  // Sums over every block measured with swapped arms. The sentence about swapping is chosen by
  // whether the count of changed p-values is 0.
  std::int64_t swapped_recommended = 0, swapped_verdicts = 0, recommended_sets = 0;
  for (std::size_t i = 0; i < measures.size(); ++i)
    if (measures[i].method == Method::Recommended && measures[i].arm_swap) {
      swapped_recommended += tallies[i].swap_any_differs;
      swapped_verdicts += tallies[i].swap_verdict_differs;
      recommended_sets += tallies[i].data_sets;
    }

  // The page is one long stream of Markdown in which only the inserted values follow the code.
  // Figures inside the quoted text, such as the parameters of the simulated studies or the 35 L
  // and 50 L runs, are plain words and must be edited by hand when the simulation changes. The
  // number for 60 studies is the smaller of its own limit and n, so a page made with 200 data sets
  // says 200 and not 1000.
  std::ostringstream p;
  p << "# How often the test errs, measured\n\n"
    << "<!-- Written by `bash scripts/validation.sh` (permut-validation); edit validation/page.cc, not this file. -->\n\n"
    << "A reader of a paper that uses permut will ask what its claims mean and how often each one is wrong. This page "
       "answers with the program's own analysis and permutation runs on simulated meta-analyses: the recommended "
       "analysis (`--recommended`) beside the classic one under both of its shuffles.\n\n"
    << "## The claims, and what each one tests\n\n"
    << "- **A step's p-value.** p(k) < 0.05 says that the statistic at step k is unusual among orders drawn at "
       "random. Every step's p-value tests the same null: the whole order of the studies is random. The "
       "recommended analysis counts the observed order as a run, p = (b + 1) / (R + 1); the classic one gives b / R.\n"
    << "- **Where the order mattered (the recommended analysis).** H_k says: given which studies make up the first "
       "K(k - 1) (none for H_1), the order of the rest is random. H_1 is the null above, and each H_k implies the "
       "next. The analysis tests H_1, H_2, ... in turn, each at 0.05 against runs that keep the first K(k - 1) "
       "studies in place (the smallest p-value over steps k..L of those runs), and stops at the first step m not "
       "rejected. Its claim, made when m >= 2, is \"the order of the studies mattered at least up to step m - 1\". "
       "The claim is false when it reaches a step whose hypothesis holds: under the null every claim is false; when "
       "only the first c studies differ, H_k holds from the step k0 after the first one that pools all c, and a "
       "claim with m - 1 >= k0 is false. Closed testing keeps that error at 5 %. From step m on the analysis says "
       "only that there is no evidence that the order mattered.\n"
    << "- **The classic verdict.** It flags steps by their adjusted p-values (`p_adjusted`, the smallest p-value "
       "over all steps of a run) and puts j* after the last flagged step. Read as \"the order mattered up to step "
       "j* - 1\", its claim is counted here as the recommended one's is. Its adjusted p-values test only H_1, so "
       "how far j* reaches has no error control.\n"
    << "- **The trend test (the recommended analysis).** The random-effects meta-regression slope of the studies' "
       "log odds ratios on their step number, two-sided, tested against the same kind of random orders. Its claim "
       "is \"the effect drifts along the order\"; it is false under the null and under a constant effect whose study "
       "sizes trend.\n"
    << "- **Swapping the arms.** Calling the other arm treatment turns every odds ratio into its inverse. Nothing "
       "about the order changes, so no p-value and no verdict should.\n\n"
    << "## How it was measured\n\n"
    << "- Each simulated data set draws its studies from one random-effects model: a mean log odds ratio of -0.2, a "
       "between-study variance tau^2 = 0.04, study sizes from 40 to 4000 subjects (log-uniform), control risks from "
       "0.05 to 0.30, and the variance of each log odds ratio 4 / (n p (1 - p)). Under the null the studies are drawn "
       "independently, so their publication order is a random order. The rare-events design draws control risks "
       "from 0.005 to 0.03 and the event counts of each arm (half the subjects each); a study with a zero cell gets "
       "1/2 added to each of its four cells.\n"
    << "- Each design fixes the number of studies and the step boundaries (the cumulative study counts of "
       "YearStep.txt). Every data set goes through the pooling, the statistics and the permutation runs of three "
       "analyses: the classic one under its default shuffle (the step sizes rearranged as well as the study order), "
       "the classic one with `--keep-steps` (only the study order, at the observed steps), and the recommended one. "
       "The trend test's covariate is the step number.\n"
    << "- " << N << " data sets per design, model and analysis (" << std::min<std::int64_t>(SLOW_DATA_SETS_60, n)
    << " with 60 studies, the slowest design), the same data sets under every analysis; " << R
    << " runs each, or 50 L on designs with more than 20 steps with a p-value (L), enough for the family-wise "
       "level (35 L) with room.\n"
    << "- Rates carry their binomial 95 % limits (Wilson). With " << N << " data sets a true rate of 0.05 is measured "
    << "between " << fixed(at_level.low) << " and " << fixed(at_level.high) << " 95 % of the time.\n"
    << "- Fixed seed " << settings.seed
    << "; `bash scripts/validation.sh` computes everything again and writes this page and its picture (PERMUT_JOBS "
       "worker processes, which do not change the numbers).\n\n"
    << "## Error rates when the order carries no information\n\n"
    << null_table(designs, measures, tallies, nulls, settings) << "\n"
    << "![The rate of p < 0.05 at each step, by the share of the studies pooled there](validation.png)\n\n"
    << "The picture: the rate of p < 0.05 at each step, against the share of the studies pooled at the step, per "
       "analysis; the grey band holds a true rate of 0.05 measured on "
    << N << " data sets.\n\n"
    << "What this shows:\n\n";
  // The wording follows the measurement: with no rate above its range the page says that the level
  // holds on every design, otherwise it lists each excess, separated by semicolons.
  if (beyond.empty())
    p << "- The recommended analysis errs at most at the level on every design: each step's p-value, the location "
         "claim and the trend test lie within or below the binomial range of 0.05 (for the per-step rates, the range "
         "that holds for all steps of a design together).\n";
  else {
    p << "- The recommended analysis's rates lie within or below the binomial range of 0.05 on every design but:";
    for (std::size_t b = 0; b < beyond.size(); ++b) p << (b == 0 ? " " : "; ") << beyond[b];
    p << ". Each range holds a true rate of 0.05 with probability 95 %, so among " << nulls.designs
      << " designs and three claims one rate beyond its range now and then is expected by chance; the per-step test "
         "is exact, since the observed order counts as a run.\n";
  }
  // These findings are fixed text, printed whatever the tallies say, so they need to be read
  // against the tables again when designs or methods change.
  p << "- Where a step adds one study late in the order its statistic takes few distinct values, so there a "
       "step's test is conservative, and so is a claim that rests on the smallest p-value over such steps.\n"
    << "- With unequal step sizes the classic default shuffle does not hold the level: each run computes its "
       "statistic at other study counts than the observed ones, so its reference distribution belongs to another "
       "quantity. A field whose steps grow is flagged too often, one whose steps shrink almost never. One step per "
       "publication year makes unequal steps the rule; its error is not 5 % there.\n"
    << "- Reading several steps' own p-values as one verdict errs far more often than 5 %: the column \"some step < "
       "0.05\". The adjusted p-values hold 5 % for the claim that the order mattered at all, when the steps are kept.\n\n"
    << "## Power, and where the claims reach too far\n\n"
    << "The same designs and data-set draws with an effect along the order. A claim that reaches a step whose "
       "hypothesis holds is an error; where every study moves (a drift, an order of precision) no hypothesis holds "
       "and the column shows \"-\", as it does where no step with a p-value pools all the studies that move.\n\n";
  // Indexed by block number. The first entry is empty because the null block has its own section
  // and the loop below starts at 1.
  const char* effect_words[] = {
      "",
      "Every study moves, so the order matters at every step and every claim that it mattered is right; the trend "
      "test is made for this change.",
      "Only the first studies move: a claim that the order mattered is right up to the first step that pools them "
      "all, and wrong beyond it.",
      "The order matters up to the plateau and not after it; a claim that reaches past it is wrong in the same way.",
      "A constant effect with the smallest studies first: the order matters (the pooled estimate moves more early "
      "on), so a claim that it mattered is not wrong; but the effect does not drift, so here the trend test's rate "
      "is its error.",
  };
  for (std::size_t b = 1; b < blocks.size(); ++b) {
    // The heading describes the first design of the block, which stands for all of them as they
    // share the effect.
    p << "### " << effect_name(designs[blocks[b].first_design]) << "\n\n"
      << effect_words[b] << "\n\n"
      << effect_table(designs, tallies, blocks[b]) << "\n";
    // Blocks 2 and 3 are the early change and the rise with a plateau, where the studies stop
    // moving at some point and a claim can reach too far. Under the other two effects no
    // hypothesis holds, so there is no reach to sum up.
    if (b == 2 || b == 3) p << reach_summary(designs, tallies, blocks[b]) << "\n\n";
  }
  p << "## Swapping the arms\n\n"
    << "Every data set above was analysed a second time with each odds ratio replaced by its inverse, with the same "
       "seed. The share whose results differ, the designs of each model pooled (their data sets as in the table "
       "of error rates):\n\n"
    << swap_table(designs, tallies, {blocks.begin(), blocks.begin() + 3}) << "\n"
    << "The recommended analysis measures the change of the pooled odds ratio on the log scale, (ln changeOR)^2, "
       "so an inverse odds ratio gives the same statistic up to the rounding of single-precision figures. Of its "
    << recommended_sets << " data sets, " << swapped_verdicts << " changed their step m and " << swapped_recommended
    << " some p-value"
    << (swapped_recommended == 0
            ? ".\n"
            : ": there a run's statistic lies within that rounding of the observed one, and the swap moves it to the "
              "other side, so that p-value moves by one run in R + 1.\n")
    << "The classic statistic (changeOR - 1)^2 weighs a halving less than a doubling, so its p-values depend on "
       "which arm is called treatment.\n\n"
    << "## What a referee will ask\n\n"
    << "- **Which claim has a 5 % error?** Under the recommended analysis: each step's p-value, the claim \"the order "
       "mattered at least up to step m - 1\" and the trend test's. A step that is not flagged is a non-rejection: "
       "its error is one minus the power, which the tables above show for four kinds of change.\n"
    << "- **What does \"sig\" mean?** A \"sig\" row in the classic transcript is a non-rejection: the step's "
       "statistic is not unusual among the runs. It is no evidence that the order stopped mattering.\n"
    << "- **What else does the test flag?** When small studies come first the pooled estimate moves more early on, "
       "so the location procedure also flags an order of precision, not only a moving effect; how often the trend test takes it for a "
       "drift is the last column of the last table above.\n"
    << "- **How exact is a p-value near 0.05?** It is a count over the runs; its Monte Carlo standard error near 0.05 "
       "is sqrt(0.05 x 0.95 / runs): "
    << fixed(mc_100) << " with 100 runs, " << fixed(mc_1000) << " with 1000, " << fixed(mc_10000, 4)
    << " with 10000. A p-value within two of these of 0.05 reads the same either way; run more.\n"
    << "- **How many runs does a verdict need?** Up to one row per step shares the smallest p-value, so the adjusted "
       "p-value cannot fall much below L / (runs + 1) for L steps. The level is reached near 35 L runs; the R "
       "package and the page run max(10^4, 50 L) by default, and every front end warns below 35 L. With "
    << FEW_RUNS << " runs the classic family-wise verdict flagged " << rate(few[0].claim, few[0].data_sets)
    << " of the growing and " << rate(few[1].claim, few[1].data_sets)
    << " of the shrinking design's random orders (`--keep-steps`), far below 0.05, so it would also miss real "
       "changes.\n"
    << "- **Ties.** The recommended analysis sums each step's pooled figures over its studies in one order, so runs "
       "that pool the same set of studies give exactly the observed statistic and count as ties. The classic "
       "analysis sums in shuffled order; its adjusted p-values count values within a relative 1e-6 as ties, its "
       "per-step p-values count them only as the program compares them.\n\n"
    << "## Quick check\n\n"
    << "The test suite computes this table again (" << quick.data_sets << " data sets, " << quick.runs
    << " runs each, seed " << quick.seed
    << ", `--keep-steps` and the recommended analysis) and compares it with this page, and checks that every rate "
       "lies within its limits of 0.05 (for the per-step rates, the limits hold for all steps of a design together).\n\n"
    << "<!-- quick check -->\n"
    << quick_table(quick_tallies, quick) << "<!-- end of quick check -->\n";

  // The picture shows the null block only, with its grey band drawn from the range for n data
  // sets; the design with 60 studies may have fewer, and its own range is then wider than the
  // band.
  return {p.str(), picture_script(designs, measures, tallies, nulls, at_level)};
}

}  // namespace permut::validation
