/*
 * Judges the values of the four data files that hold one number per study or step, and reports
 * each bad one with its line. Each checker describes its file in a FileCheck, lets
 * read_data_file() fill the values and the notes on where they came from, and then tests the
 * values only if all of them were read. It calls end_file() in either case, because
 * read_data_file() reports into the same findings and those problems must be listed under this
 * file too.
 */
#include "prepare/check_values.h"

#include <cmath>

#include "prepare/check_data_file.h"
#include "tables/program_limits.h"

namespace permut::prepare {
namespace {

// "OR.txt, line 3: " for item `item`, or "OR.txt: " when it has no line.
std::string at(const std::string& shown, const ItemNotes& notes, int item) {
  // line_of() brings its own ", line N" or nothing, so the colon fits both forms.
  return shown + line_of(notes, item) + ": ";
}

}  // namespace

void check_odds_ratios(const std::string& dir, int studies, Findings& out) {
  const FileCheck f{"OR.txt", false, studies, "studies"};
  const std::string shown = data_path(dir, f.name);
  RealArray values;
  IntArray unused;
  ItemNotes notes;
  if (read_data_file(dir, f, values, unused, notes, out)) {
    // Item numbers, not values; 0 means that no usable ratio has been met yet.
    int smallest = 0, largest = 0;
    for (int i = 1; i <= f.count; ++i) {
      // A value that did not come from a number is not judged here, and it does not take part in
      // the spread either.
      if (!from_number(notes, i)) continue;
      const float v = values(i);
      const std::string what = "the odds ratio " + real_text(v) + " of study " + std::to_string(i);
      // Written as a negation so that a NaN, for which every comparison is false, is caught as
      // well.
      if (!(v > 0)) {
        out.error(line_number(notes, i),
                  at(shown, notes, i) + what + " is not positive; the program cannot take its logarithm and stops.");
        continue;
      }
      // A fault with a non-empty `expected` is a real one; an empty `expected` means the ratio is
      // within the limits.
      if (const tables::LimitFault fault = tables::odds_ratio_fault(v); !fault.expected.empty()) {
        out.error(line_number(notes, i), at(shown, notes, i) + what + ": " + fault.why + ".");
        continue;
      }
      // Reached only by ratios that passed both tests, so the divisor of the spread below is
      // positive. Strict comparisons keep the first of equal values.
      if (smallest == 0 || v < values(smallest)) smallest = i;
      if (largest == 0 || v > values(largest)) largest = i;
    }
    // Both items are set by the same first good ratio, so testing one is enough. The division is
    // done in double, where the quotient of any two positive floats stays finite. The problem is
    // placed at the line of the largest ratio.
    if (smallest != 0 &&
        static_cast<double>(values(largest)) / static_cast<double>(values(smallest)) > tables::MAX_ODDS_RATIO_SPREAD)
      out.error(line_number(notes, largest),
                at(shown, notes, largest) + "the odds ratio " + real_text(values(largest)) + " of study " +
                    std::to_string(largest) + " is more than " + tables::limit_text(tables::MAX_ODDS_RATIO_SPREAD) +
                    " times the odds ratio " + real_text(values(smallest)) + " of study " + std::to_string(smallest) +
                    "; the program's statistic squares the changes of the pooled odds ratio, which then overflow "
                    "single precision, and it prints Infinity.");
  }
  out.end_file(shown);
}

void check_variances(const std::string& dir, int studies, Findings& out) {
  const FileCheck f{"VAR.txt", false, studies, "studies"};
  const std::string shown = data_path(dir, f.name);
  RealArray values;
  IntArray unused;
  ItemNotes notes;
  if (read_data_file(dir, f, values, unused, notes, out)) {
    for (int i = 1; i <= f.count; ++i) {
      if (!from_number(notes, i)) continue;
      const float v = values(i);
      const std::string what = "the variance " + real_text(v) + " of study " + std::to_string(i);
      // The negation catches a NaN too, and the limits are asked only about a positive variance,
      // so a value gets one error at most.
      if (!(v > 0))
        out.error(line_number(notes, i), at(shown, notes, i) + what + " is not positive.");
      else if (const tables::LimitFault fault = tables::variance_fault(v); !fault.expected.empty())
        out.error(line_number(notes, i), at(shown, notes, i) + what + ": " + fault.why + ".");
    }
  }
  out.end_file(shown);
}

void check_subjects(const std::string& dir, int studies, Findings& out) {
  const FileCheck f{"NoSubjects.txt", true, studies, "studies"};
  const std::string shown = data_path(dir, f.name);
  RealArray unused, as_reals;
  IntArray values;
  ItemNotes notes;
  if (read_data_file(dir, f, unused, values, notes, out)) {
    // Read again as reals, to see what the whole-number read cut off.
    ListReader in;
    // The file must be open before it is read, which the order of the && ensures. If this second
    // reading fails, only the test for whole numbers is skipped; the others use the integers
    // already read.
    const bool reals_ok = !in.try_open_input(shown, MissingFile::fail) && !in.try_read_values(as_reals, f.count);
    std::int64_t total = 0;
    for (int i = 1; i <= f.count; ++i) {
      // Added before the skip below, so the total covers every item, including those that did not
      // come from a number. It is 64 bits wide and can therefore pass the 32-bit limit it is
      // compared with.
      total += values(i);
      if (!from_number(notes, i)) continue;
      const std::string where = at(shown, notes, i);
      const std::int64_t line = line_number(notes, i);
      // Tested first, so 0.5 is reported as not whole, with the 0 the program reads, and not as 0
      // subjects. Each item gets one error at most.
      if (reals_ok && as_reals(i) != std::trunc(as_reals(i)))
        out.error(line, where + real_text(as_reals(i)) + " subjects in study " + std::to_string(i) +
                            " is not a whole number; the program reads " + std::to_string(values(i)) + ".");
      else if (values(i) < 0)
        out.error(line,
                  where + std::to_string(values(i)) + " subjects in study " + std::to_string(i) + " is negative.");
      else if (values(i) == 0)
        out.error(line, where + "0 subjects in study " + std::to_string(i) +
                            "; every study needs at least 1: the program weights each step of its statistic by "
                            "its subjects, and with none up to the last step it divides 0 by 0 and stops.");
    }
    // Concerns the sum and no single study, so it is placed at the line of the last item.
    if (total > tables::MAX_TOTAL_SUBJECTS)
      out.error(line_number(notes, f.count),
                at(shown, notes, f.count) + "the " + plural(f.count, "study has", "studies have") + " " +
                    std::to_string(total) + " subjects in all, more than " +
                    std::to_string(tables::MAX_TOTAL_SUBJECTS) + "; the program's 32-bit sums wrap and it stops.");
  }
  out.end_file(shown);
}

void check_year_steps(const std::string& dir, int steps, std::int32_t studies, Findings& out) {
  const FileCheck f{"YearStep.txt", false, steps, "steps"};
  const std::string shown = data_path(dir, f.name);
  RealArray values;
  IntArray unused;
  ItemNotes notes;
  if (read_data_file(dir, f, values, unused, notes, out)) {
    double previous = 0;
    for (int j = 1; j <= f.count; ++j) {
      const double v = static_cast<double>(values(j));
      // The part the program uses: 7.8 pools the first 7 studies. The range and order tests below
      // work on this number, not on the value as written.
      const double pooled = std::trunc(v);
      const std::int64_t line = line_number(notes, j);
      const std::string step = shown + line_of(notes, j) + ": step " + std::to_string(j);
      const std::string is = step + " is " + real_text(values(j));
      // Such an item is not judged, but it still becomes `previous`, so the next step is compared
      // with the value in place before it.
      if (!from_number(notes, j)) {
        previous = pooled;
        continue;
      }
      // Independent of the chain below, so one step can get two errors: 3 followed by 3.9 is not
      // whole and also pools 3 studies again.
      if (pooled != v)
        out.error(line, is + ", not a whole number; the program pools the first " +
                            real_text(static_cast<float>(pooled)) + " studies.");
      // At most one of these three is reported for a step. The order is compared only for a value
      // within 1 to `studies`, and from the second step on.
      if (pooled < 1)
        out.error(line, is + "; every step must pool at least one study.");
      else if (pooled > studies)
        out.error(line, is + ", more than the " + std::to_string(studies) + " studies.");
      else if (j > 1 && pooled <= previous)
        out.error(line, step + " pools " + real_text(static_cast<float>(pooled)) + " studies, no more than step " +
                            std::to_string(j - 1) + " (" + real_text(static_cast<float>(previous)) +
                            "); each value counts the studies up to its step.");
      // Updated after a faulty step as well: in 2, 9, 4 with 10 studies only the 4 is reported,
      // against the 9.
      previous = pooled;
    }
    const double last = std::trunc(static_cast<double>(values(f.count)));
    // Only a last step that falls short gets the warning: 8 of 10 studies does, 10 of 10 does not.
    if (f.count >= 1 && last >= 1 && last < studies)
      out.warning(line_number(notes, f.count), shown + line_of(notes, f.count) + ": the last step pools " +
                                                   real_text(static_cast<float>(last)) + " of the " +
                                                   std::to_string(studies) + " studies.");
  }
  out.end_file(shown);
}

}  // namespace permut::prepare
