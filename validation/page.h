// The validation page: its designs, its settings, its tables and its picture data.
//
// Everything on the page is computed here; scripts/validation.sh runs
// permut-validation to write docs/validation.md and the picture's gnuplot
// script, then draws the picture. The quick check's table is on the page too, and a test
// computes it again and compares, so the page cannot drift from the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "validation/simulate.h"

namespace permut::validation {

// The page's settings: data sets per design and method, runs per data set
// (at least; 50 L on designs with more than 20 steps), seed.
inline constexpr Settings PAGE_SETTINGS{.data_sets = 2000, .runs = 1000, .seed = 20261221};
// The quick check's: the designs with unequal steps under the order-only
// shuffle and the recommended analysis.
inline constexpr Settings QUICK_SETTINGS{.data_sets = 400, .runs = 1000, .seed = 20261221};

// Designs without an effect that moves: one study per step (10, 20, 40, 60
// studies), growing and shrinking step sizes, the year steps of the bundled
// data sets (read from `source_dir`: examples/bcg, tests/data/lau1992), a
// giant last step, and rare events with zero cells.
std::vector<Design> null_designs(const std::string& source_dir);
// The same designs with an effect: `effect`, or with `small_first` a
// constant effect and the smallest studies first.
std::vector<Design> effect_designs(const std::string& source_dir, Effect effect, bool small_first = false);
// The two designs of the quick check: growing and shrinking step sizes.
std::vector<Design> quick_designs();

// The quick check: per design and method (the order-only shuffle, the
// recommended analysis), the per-step rates, the rate of verdicts that claim
// the order mattered and the trend test's rate, as a Markdown table.
std::string quick_table(const std::vector<Tally>& tallies, const Settings& settings);
std::vector<Tally> measure_quick(const Settings& settings, int jobs);

// The exact binomial range that holds a rate of `level` among n data sets
// with probability at least 1 - alpha (alpha / 2 in each tail).
Limits level_limits(double level, std::int64_t n, double alpha);

// The whole page, and its picture as a gnuplot script (data inline; the PNG
// goes to the file named by gnuplot's variable `output`).
struct Page {
  std::string markdown;
  std::string picture_script;
};
Page make_page(const std::string& source_dir, const Settings& settings, const Settings& quick, int jobs);

}  // namespace permut::validation
