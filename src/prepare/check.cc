/*
 * Checks a folder in stages, each of which needs the one before. The numbers of studies and steps
 * come first, from the caller or from answers.txt, and are tested against the program's limits,
 * because they fix how many values are read from the data files. If they are unknown or out of
 * range, the data files stay unread and the report says so. All stages write into one Findings
 * object, whose totals choose the closing line and fill the result.
 */
#include "prepare/check.h"

#include "prepare/check_answers.h"
#include "prepare/check_data_file.h"
#include "prepare/check_findings.h"
#include "prepare/check_values.h"

namespace permut::prepare {
namespace {

// The least number of steps of an analysis.
constexpr int MIN_STEPS = 2;

// The closing line after problems, and the result.
CheckResult finish(Findings& out) {
  // With no errors and no warnings nothing is added here: check_folder has then already written
  // its "No problems" line.
  if (out.errors > 0)
    out.report += plural(out.errors, "error", "errors") +
                  (out.warnings ? " and " + plural(out.warnings, "warning", "warnings") : std::string()) +
                  ": permut would stop, or give a result that was not meant.\n";
  else if (out.warnings > 0)
    out.report += plural(out.warnings, "warning", "warnings") + "; permut would run normally.\n";
  return {out.report, out.errors, out.warnings};
}

// The counts the program would be given, from the command line or from
// answers.txt; false when answers.txt does not give them.
bool read_counts(const std::string& dir, const CheckCounts& counts, std::int32_t& studies, std::int32_t& steps,
                 Findings& out) {
  if (counts.studies && counts.steps) {
    studies = *counts.studies;
    steps = *counts.steps;
    return true;
  }
  const std::string shown = data_path(dir, "answers.txt");
  const Answers a = read_answers(shown, out);
  out.end_file(shown);
  if (!a.complete) return false;
  studies = a.studies;
  steps = a.steps;
  if (a.runs < 0)
    out.error(0, shown + ": " + std::to_string(a.runs) + " runs; the number of runs cannot be negative.");
  else if (a.runs == 0)
    out.warning(0, shown + ": 0 runs; the program then gives no p-values.");
  return true;
}

// The counts themselves; false when the data files cannot be read with them.
bool check_counts(std::int32_t studies, std::int32_t steps, Findings& out) {
  const auto check_count = [&](std::int32_t n, const std::string& one, const std::string& what, int least) {
    if (n < least)
      out.error(0, plural(n, one, what) + "; the analysis needs at least " + std::to_string(least) + ".");
    else if (n > MAXDIM)
      out.error(0, std::to_string(n) + " " + what + "; the program holds at most " + std::to_string(MAXDIM) +
                       " and stops at the " + std::to_string(MAXDIM + 1) +
                       "st (array bounds exceeded, condition 161).");
  };
  check_count(studies, "study", "studies", 2);
  check_count(steps, "step", "steps", MIN_STEPS);
  // Tested only when studies is not too small and steps not too large, so that a count already
  // reported above is not blamed twice. 12 steps for 10 studies is an error here, yet the function
  // still returns true: both counts are in range, so the files can be read with them.
  if (steps > studies && studies >= 2 && steps <= MAXDIM)
    out.error(0, std::to_string(steps) + " steps for " + std::to_string(studies) +
                     " studies; each step must add at least one study.");
  out.end_file("the counts");
  return !(out.errors > 0 && (studies < 2 || studies > MAXDIM || steps < MIN_STEPS || steps > MAXDIM));
}

}  // namespace

CheckResult check_folder(const std::string& dir_in, const CheckCounts& counts) {
  // An empty name means the current folder. Trailing slashes go, so "data//" becomes "data" and
  // "./" becomes ".", the form data_path tests for; the size test keeps "/" whole.
  std::string dir = dir_in.empty() ? "." : dir_in;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  Findings out;

  std::int32_t studies = 0, steps = 0;
  if (!read_counts(dir, counts, studies, steps, out)) {
    out.report += "The data files are read once the numbers of studies and steps are known.\n";
    return finish(out);
  }
  if (!check_counts(studies, steps, out)) {
    out.report += "The data files are read once the numbers of studies and steps are right.\n";
    return finish(out);
  }

  check_odds_ratios(dir, studies, out);
  check_variances(dir, studies, out);
  check_subjects(dir, studies, out);
  check_year_steps(dir, steps, studies, out);

  if (out.errors == 0 && out.warnings == 0)
    out.report += "No problems: permut reads " + plural(studies, "study", "studies") + " and " +
                  plural(steps, "step", "steps") + " from " + (dir == "." ? std::string("this folder") : dir) +
                  " as they are.\n";
  return finish(out);
}

}  // namespace permut::prepare
