// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "results/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "printable/printable.h"
#include "permut_version.h"
#include "results/verdict.h"

namespace permut {
namespace {

using results::StepNames;

constexpr std::size_t WIDTH = 78;         // the longest line of a paragraph
constexpr float NEAR_LOW = 0.01f;         // "near 0.05": the p-values whose Monte Carlo
constexpr float NEAR_HIGH = 0.10f;        //   error can decide which side of 0.05 they fall on
constexpr double FEW_ORDERINGS = 1000.0;  // fewer distinct orderings than this earn a caution

std::string error_text(float x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2g", static_cast<double>(x));
  return buf;
}

// Words filled into lines of at most WIDTH characters, each begun by `indent`.
std::string paragraph(std::string_view text, std::string_view indent = "  ") {
  // The line starts as the bare indent, so a line longer than the indent is one that already holds
  // a word. The tests below rest on that to decide on a separating space or a break.
  std::string out, line(indent);
  std::size_t at = 0;
  while (at < text.size()) {
    // min turns the npos of a failed search into the end of the text, so the last word is taken
    // like the others; `at` then passes the end and stops the loop. Two spaces in a row give an
    // empty word, which is skipped, so runs of spaces collapse to one.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    // The 1 is the space before the word: a line of 70 characters still takes a word of 7 (78 in
    // all), while one of 8 starts a new line. A word too long for any line is not split; it stands
    // alone on a line that exceeds WIDTH, and the first test keeps an empty line from being
    // written before it.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > WIDTH) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
  }
  // The last line is still pending when the loop ends. Empty text therefore gives one line holding
  // just the indent, so callers that want nothing printed must not call this.
  return out + line + "\n";
}

// The sizes of the steps, K(1) and K(j) - K(j-1), whatever they are.
std::vector<std::int64_t> step_sizes(const std::vector<engine::Step>& figures) {
  // Step::studies is a running total, so each size is the difference from the step before: totals
  // 3, 7, 12 give sizes 3, 4, 5. Totals that fall give a size below 1, which is passed on here and
  // rejected by distinct_orderings.
  std::vector<std::int64_t> sizes;
  std::int64_t before = 0;
  for (const engine::Step& s : figures) {
    sizes.push_back(std::int64_t{s.studies} - before);
    before = s.studies;
  }
  return sizes;
}

// The number of distinct ways the runs can fill the steps: the partitions of
// the studies into the steps' sizes (and those not pooled), times, when the
// step sizes are shuffled too, their distinct arrangements. 0 when the sizes
// are not those of steps that each add studies, within the studies read.
double distinct_orderings(const std::vector<std::int64_t>& sizes, std::int32_t studies, bool sizes_shuffled) {
  // lgamma(n + 1) is ln(n!). The count is built as a sum of logarithms because the factorials
  // themselves overflow a double from 171! on.
  const auto log_factorial = [](double n) { return std::lgamma(n + 1.0); };
  // Four studies in steps of 1 and 3: 4! / (1! 3!) = 4 partitions, and with the sizes shuffled 2!
  // / (1! 1!) = 2 arrangements of them, so 8 in all. With steps of 2 and 2 it is 4! / (2! 2!) = 6,
  // shuffled or not, since swapping equal sizes changes nothing.
  double log_count = log_factorial(studies);
  std::int64_t pooled = 0;
  std::map<std::int64_t, std::int32_t> multiplicity;
  for (const std::int64_t n : sizes) {
    if (n < 1) return 0;
    log_count -= log_factorial(static_cast<double>(n));
    pooled += n;
    ++multiplicity[n];
  }
  // This has to come before the next subtraction: with more studies pooled than read, the
  // factorial of a negative number would be asked for.
  if (pooled > studies) return 0;
  log_count -= log_factorial(static_cast<double>(studies - pooled));
  if (sizes_shuffled) {
    // Arrangements of a list with repeats: sizes 2, 2, 3 can stand in 3! / 2! = 3 orders, so the
    // factorial of each size's multiplicity is divided out.
    log_count += log_factorial(static_cast<double>(sizes.size()));
    for (const auto& [size, times] : multiplicity) log_count -= log_factorial(times);
  }
  // The result is rounded by the way through logarithms, so a count of 6 may come out as slightly
  // less or more; a caller that shows it must round it. A count too large for a double becomes
  // infinity, which still compares correctly as "not few".
  return std::exp(log_count);
}

// All sizes are equal exactly when no two neighbours differ, so finding the first differing pair
// is enough. One step, or none, counts as equal.
bool unequal_steps(const std::vector<engine::Step>& steps) {
  const std::vector<std::int64_t> sizes = step_sizes(steps);
  return std::adjacent_find(sizes.begin(), sizes.end(), std::not_equal_to<>()) != sizes.end();
}

// The runs rearranged unequal step sizes: the shuffle whose error is not 5 %.
bool sizes_shuffled(const engine::Result& r) {
  // Equal sizes are excluded because shuffling them leaves every boundary where it was, which
  // makes the run the same as one with the step sizes kept.
  return r.analysis == engine::Analysis::Classic && !r.keep_steps && unequal_steps(r.steps);
}

// A front end's name for a setting, or the console's option.
std::string option_name(const std::string& named, const char* option) { return named.empty() ? option : named; }

// What one report is made from.
struct Run {
  // The result and the settings are held by reference, so a Run may not outlive the arguments of
  // the report_text call that builds it.
  const engine::Result& result;
  std::int32_t studies;
  const ReportSettings& settings;
  StepNames name;
  bool recommended, tested;
  // Steps are numbered from 1 here, as in the report's text, and the index is not checked: step 0
  // would wrap round to a huge index.
  const engine::Step& at(std::int32_t j) const { return result.steps[static_cast<std::size_t>(j - 1)]; }
  std::int32_t steps() const { return static_cast<std::int32_t>(result.steps.size()); }
  // The qualified name is needed: inside the struct the plain name would find this member instead
  // of the function above.
  bool sizes_shuffled() const { return permut::sizes_shuffled(result); }
};

// Needs at least one step, because the subjects are read from the last one, whose running total
// covers all the steps.
std::string data_section(const Run& run) {
  const std::int32_t S = run.steps();
  std::string data = std::to_string(run.studies) + " studies in " + std::to_string(S) + " information steps";
  // The years are given as a range, so both ends must have one; if either is blank the range is
  // left out.
  if (!run.name.year(1).empty() && !run.name.year(S).empty())
    data += ", " + run.name.year(1) + " to " + run.name.year(S);
  // The folder and the source come from outside the program, so both pass through printable, which
  // keeps control characters in a name from acting on the terminal.
  data += ", " + std::to_string(run.at(S).subjects) + " subjects (" +
          (run.settings.source.empty() ? "the data files in " + printable(run.settings.folder)
                                       : printable(run.settings.source)) +
          ").";
  return "Data\n" + paragraph(data);
}

std::string settings_section(const Run& run) {
  const ReportSettings& settings = run.settings;
  std::string seeded = std::to_string(run.result.runs) + " permutation runs from seed " + std::to_string(settings.seed);
  if (!settings.seed_given) {
    // Undoes clock_seed, which adds 2 to the seconds since midnight: seed 43202 gives 43200
    // seconds and so 12:00:00. This holds just for seeds taken from the clock, hence the test of
    // seed_given.
    const std::int32_t seconds = settings.seed - 2;
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    seeded += std::string(" (2 + the seconds since midnight of ") + clock +
              ", the time of day the runs were seeded from)";
  }
  seeded += "; " +
            (settings.repeat.empty() ? "--seed " + std::to_string(settings.seed) + " repeats them" : settings.repeat) +
            ".";
  std::string analysis;
  // The recommended analysis must be tested before keep_steps: it pools at the observed boundaries
  // too, and the report_text that starts from figures sets keep_steps for it, so the other order
  // would describe it as classic.
  if (run.recommended)
    analysis = "Analysis: the recommended analysis (" + option_name(settings.recommended_as, "--recommended") +
               "). Each run rearranged the order of the studies only, "
               "pooling at the observed step boundaries; the change of the pooled odds ratio is measured on the log "
               "scale, and the observed order counts as one of the runs.";
  else if (run.result.keep_steps)
    analysis =
        "Analysis: the classic analysis. Shuffle: each run rearranged the order of the studies only, pooling at "
        "the observed step boundaries (" +
        option_name(settings.keep_steps_as, "--keep-steps") + ").";
  else
    analysis =
        "Analysis: the classic analysis. Shuffle: each run rearranged the order of the studies and the sizes of "
        "the steps (the default).";
  return "\nSettings\n" + paragraph(seeded) + paragraph(analysis);
}

std::string reading_section(const Run& run) {
  std::string text = "\nReading\n";
  for (const std::string& line : results::verdict_lines(run.result, run.name)) text += paragraph(line);
  return text;
}

// The run warnings, and the few distinct orders the studies can take.
std::string caution_section(const Run& run) {
  // The two removals below go by position: they rely on warning_lines putting the line about not
  // reaching 0.05 first and the line about few orders last. A change of order there would drop the
  // wrong warnings here.
  std::vector<std::string> lines = results::warning_lines(run.result);
  // The reading already says that these runs cannot reach 0.05.
  if (run.result.warnings.cannot_reach_level && run.tested) lines.erase(lines.begin());
  const double orderings = distinct_orderings(step_sizes(run.result.steps), run.studies, run.sizes_shuffled());
  // A count of 0 means that the sizes could not be counted, not that there are no orderings, so it
  // raises no caution.
  if (orderings > 0 && orderings < FEW_ORDERINGS) {
    // The count says more than the flag alone.
    if (run.result.warnings.few_orders) lines.pop_back();
    lines.push_back("The runs can fill these steps with the " + std::to_string(run.studies) + " studies in only " +
                    std::to_string(std::llround(orderings)) + " distinct ways" +
                    (run.sizes_shuffled() ? " (study orders and step sizes together)" : "") +
                    ", so the p-values take only a few values and more runs only repeat them.");
  }
  std::string text;
  for (const std::string& line : lines) text += paragraph(line);
  // With no lines the heading goes too, so the section leaves no trace in the report.
  return text.empty() ? "" : "\nCaution\n" + text;
}

// The Monte Carlo error where it can decide a reading: of the local p-values
// the location rests on, or of the classic analysis's p-values.
std::string monte_carlo_section(const Run& run) {
  if (!run.tested) return "";
  // The last step has no following step to change to, so the p-values run up to the last step but
  // one.
  const std::int32_t L = run.steps() - 1;
  const auto p_of = [&run](std::int32_t j) { return run.recommended ? run.at(j).p_local : run.at(j).p_value; };
  const auto se_of = [&run](std::int32_t j) { return run.recommended ? run.at(j).p_local_se : run.at(j).p_se; };
  // 0 stands for "none found", as steps count from 1. Of equal standard errors the earliest step
  // is kept, because a later one must be strictly larger.
  std::int32_t largest = 0;
  for (std::int32_t j = 1; j <= L; ++j) {
    if (!p_of(j) || !se_of(j)) continue;
    const float p = *p_of(j);
    // The test for 0 must stand before the comparison, since step 0 has no figures to read. The
    // range includes both ends.
    if (p >= NEAR_LOW && p <= NEAR_HIGH && (largest == 0 || *se_of(j) > *se_of(largest))) largest = j;
  }
  const std::string which = run.recommended ? "local p-values" : "p-values";
  std::string error;
  if (largest > 0) {
    error = "The largest standard error sqrt(p (1 - p) / runs) among the " + which + " from 0.01 to 0.10 is " +
            error_text(*se_of(largest)) + ", at " + run.name(largest) + " (" +
            results::p_is("p", *p_of(largest), run.result.runs) + "); more runs make it smaller.";
  } else {
    // With no p-value in the range, the error at exactly 0.05 is shown as a yardstick: for 999
    // runs sqrt(0.05 * 0.95 / 999) = 0.0069.
    const double at_005 = std::sqrt(0.05 * 0.95 / static_cast<double>(run.result.runs));
    error = "No " + std::string(run.recommended ? "local " : "") +
            "p-value lies between 0.01 and 0.10, where the Monte Carlo error could move one across 0.05; with " +
            std::to_string(run.result.runs) + " runs the standard error of a p-value of 0.05 is " +
            error_text(static_cast<float>(at_005)) + ".";
  }
  return "\nMonte Carlo error\n" + paragraph(error);
}

std::string how_to_read_section(const Run& run) {
  return "\nHow to read\n" + paragraph(how_to_read_text(run.result, run.settings));
}

std::string methods_section(const Run& run) {
  // A negative setting means that the number of corrected tables is not known. It is passed on as
  // an empty optional, which methods_text treats differently from a known 0.
  const std::int32_t corrected = run.settings.corrected;
  return "\nMethods\n" + paragraph(methods_text(run.result, run.studies, run.settings.seed,
                                                corrected >= 0 ? std::optional(corrected) : std::nullopt));
}

// The citation, from CITATION.cff.
std::string citation_section() {
  std::string cite = std::string(PERMUT_CITATION_AUTHORS) + ". " + PERMUT_CITATION_TITLE + ", version " +
                     PERMUT_CITATION_VERSION;
  const std::string released = PERMUT_RELEASE_DATE;
  // The year is taken as the first four characters of the release date, so the date has to begin
  // with it; a shorter one leaves the brackets out.
  if (released.size() >= 4) cite += " (" + released.substr(0, 4) + ")";
  cite += ". Software, released " + released + ". From CITATION.cff.";
  return "\nHow to cite\n" + paragraph(cite);
}

// A null pointer is a run without a table of step years, and gives a StepNames without years.
// Otherwise the years keep the order of the rows, which must be that of the steps.
StepNames step_names(const tables::Steps* steps) {
  if (!steps) return StepNames();
  std::vector<std::string> years;
  for (const tables::StepYear& row : steps->rows) years.push_back(row.year);
  return StepNames(std::move(years));
}

}  // namespace

// The answer is "" when the table fits the run, else a clause for the caller's own message. The
// lengths are compared first because the loop indexes both lists together. The study counts
// compared are running totals, so one misplaced study shows at the first step it affects, and that
// step is the one named.
std::string step_years_mismatch(const tables::Steps& steps, const std::vector<engine::Step>& figures) {
  if (steps.rows.size() != figures.size())
    return "it has " + std::to_string(steps.rows.size()) + " steps, the run " + std::to_string(figures.size());
  for (std::size_t j = 0; j < figures.size(); ++j)
    if (steps.rows[j].studies != figures[j].studies)
      return "step " + std::to_string(j + 1) + " has " + std::to_string(steps.rows[j].studies) + " studies there and " +
             std::to_string(figures[j].studies) + " in the run";
  return "";
}

// The analysis is not known here, so for the recommended one, which does not shuffle sizes, the
// caller must pass keep_steps as true. Equal steps may be counted as unshuffled because the
// arrangements of S equal sizes are S! / S! = 1.
double run_orderings(const std::vector<engine::Step>& figures, std::int32_t studies, bool keep_steps) {
  return distinct_orderings(step_sizes(figures), studies, !keep_steps && unequal_steps(figures));
}

std::string how_to_read_text(const engine::Result& result, const ReportSettings& settings) {
  // This text depends on no setting and not on the step sizes; the shuffle's error and the
  // transcript's sig mark concern the classic text alone.
  if (result.analysis == engine::Analysis::Recommended)
    return "Each p-value says how often a random order of the same studies moves the pooled odds ratio at least as "
           "much as the observed order does. \"The order of the studies mattered up to step m - 1\" is a claim that "
           "is wrong for at most 5 % of data sets. From step m on the test found no evidence that the order "
           "matters, which is not evidence that the estimate has settled: a change the runs did not detect is still "
           "possible (docs/validation.md gives the power). The drift line tests a steady change of the studies' "
           "odds ratios with their order or year, which the step-wise test is not made to find; the descriptive "
           "line says how far the pooled odds ratio still moved.";
  // The error stated depends on the run: the 5 % holds over all steps unless unequal sizes were
  // shuffled, so this must use the same test as methods_text or the two sections would contradict
  // each other.
  return std::string(
             "Every step's p-value tests the same hypothesis, that the whole order of the studies is random. A flag "
             "(an adjusted p-value below 0.05) rejects it") +
         (sizes_shuffled(result) ? ", with an error that is not 5 % on these unequal steps"
                                 : ", with at most 5 % error over all steps") +
         ". A step not flagged is no evidence either way: where the flags end has no error control, and \"not "
         "flagged\" does not mean that the estimate has settled." +
         (settings.transcript ? " In the transcript, sig marks the steps whose unadjusted p-value is at least 0.05 "
                                "(p >= 0.05: not flagged)."
                              : "") +
         " The recommended analysis (" + option_name(settings.recommended_as, "--recommended") +
         ") locates where the order mattered with a 5 % error and tests for a drift.";
}

std::string methods_text(const engine::Result& result, std::int32_t studies, std::int32_t seed,
                         std::optional<std::int32_t> corrected) {
  const std::string runs = std::to_string(result.runs), seeded = " (seed " + std::to_string(seed) + ")";
  std::string methods = "The studies were pooled cumulatively at each of " + std::to_string(result.steps.size()) +
                        " information steps (" + std::to_string(studies) +
                        " studies in all) with the DerSimonian-Laird random-effects model on the log odds ratio, "
                        "using permut " +
                        PERMUT_VERSION + ". ";
  // Three cases are kept apart: not known gives a bracketed note for the reader to settle, a known
  // 0 adds nothing, and a known number gives a sentence, worded separately for 1.
  if (!corrected)
    methods +=
        "[When permut-prepare made the data files from 2x2 tables and added 1/2 to every cell of a table with a "
        "zero cell (its summary says so), add: A table with a zero cell had 1/2 added to each cell.] ";
  else if (*corrected == 1)
    methods += "One table with a zero cell had 1/2 added to each of its cells. ";
  else if (*corrected > 1)
    methods += std::to_string(*corrected) + " tables with a zero cell had 1/2 added to each of their cells. ";
  // Without runs nothing was tested: no rule to describe.
  if (result.runs <= 0) return methods + "No permutation runs were made, so there are no p-values.";
  if (result.analysis == engine::Analysis::Recommended) {
    // A result without a trend is described as using the step number.
    const bool by_year = result.trend && result.trend->by_year;
    return methods +
           "The statistic Z(j) sums, from step j to the last step but one, the squared change of the log pooled "
           "odds ratio to the next step, each weighted by the square root of the share of the subjects pooled so "
           "far; each step's figures are summed over its studies in their observed order, so that runs pooling the "
           "same studies give the same statistic. The permutation p-value of step j is (b + 1) / (R + 1), b being "
           "the number of the R = " +
           runs + " random rearrangements of the order of the studies at the observed step boundaries" + seeded +
           " whose statistic from step j on was at least the observed one. The steps up to which the order of the "
           "studies mattered were located by closed testing of nested hypotheses: H_k, given the studies of the "
           "steps before step k, the order of the rest is random; each H_k was tested at 0.05 by the smallest "
           "p-value over steps k to the last but one against " +
           runs +
           " rearrangements that keep those studies in place, in turn from H_1 until the first not rejected, so "
           "that the claim that the order mattered up to a step is wrong for at most 5 % of data sets. A drift was "
           "tested by the slope of a random-effects (DerSimonian-Laird) meta-regression of the studies' log odds "
           "ratios on their " +
           (by_year ? "year" : "step number") + ", two-sided, against the same rearrangements.";
  }
  // The classic p-value is described as a plain share, the recommended one as (b + 1) / (R + 1):
  // 49 of 999 rearrangements give 0.049 here and 50 / 1000 = 0.05 there. The two texts are
  // therefore not interchangeable.
  methods +=
      "The stability statistic Zobs(j) sums, from step j to the last step but one, the squared change of the pooled "
      "odds ratio to the next step (the ratio of the two minus 1), each weighted by the square root of the share of "
      "the subjects pooled so far. The permutation p-value of step j is the share of " +
      runs + " random rearrangements of " +
      (result.keep_steps ? std::string("the order of the studies, with the observed step sizes kept")
                         : std::string("the order of the studies and of the sizes of the steps")) +
      seeded +
      " whose statistic from step j on was at least the observed one. A step was flagged where its family-wise "
      "adjusted p-value (the observed p-value against the smallest p-value over all steps of each rearrangement, "
      "Westfall-Young) was below 0.05";
  // Both endings finish the sentence left open at "below 0.05", so each brings its own punctuation
  // and full stop.
  methods += sizes_shuffled(result) ? "; with unequal step sizes shuffled, the error of these flags is not 5 %."
                                    : ", which under a random order flags any step with at most 5 % chance.";
  return methods + " A step not flagged was read as no evidence that the order of the studies matters.";
}

std::string report_text(const engine::Result& result, std::int32_t studies, const ReportSettings& settings,
                        const tables::Steps* steps) {
  const auto L = static_cast<std::int32_t>(result.steps.size()) - 1;
  // The initialisers must stay in the order of Run's members. In the last one L >= 1 guards the
  // index after it, so a run of a single step counts as untested, as does a cancelled run or one
  // whose last step but one has no p-value.
  const Run run{.result = result,
                .studies = studies,
                .settings = settings,
                .name = step_names(steps),
                .recommended = result.analysis == engine::Analysis::Recommended,
                .tested = L >= 1 && !result.cancelled && result.steps[static_cast<std::size_t>(L - 1)].p_value};
  // Each section after the first brings its own leading blank line, so the caution and Monte Carlo
  // sections can be empty without leaving a gap.
  return std::string("permut ") + PERMUT_VERSION + ": report of a run\n\n" + data_section(run) + settings_section(run) +
         reading_section(run) + caution_section(run) + monte_carlo_section(run) + how_to_read_section(run) +
         methods_section(run) + citation_section();
}

std::string report_text(const std::vector<engine::Step>& figures, std::int32_t studies, std::int32_t runs,
                        const ReportSettings& settings, const tables::Steps* steps) {
  // Rebuilds a Result from the figures so that the other overload can word the report. What is not
  // set below, such as the warnings, the trend and the cancelled mark, keeps the defaults of
  // engine::Result.
  engine::Result result;
  result.steps = figures;
  result.seed = settings.seed;
  result.runs = runs;
  result.analysis = settings.analysis;
  result.keep_steps = settings.keep_steps || settings.analysis == engine::Analysis::Recommended;
  const auto L = static_cast<std::int32_t>(figures.size()) - 1;
  if (L >= 1 && figures[static_cast<std::size_t>(L - 1)].p_adjusted) {
    // The first step from which every step is marked stable (L + 1: none), and
    // the first whose hypothesis was not rejected.
    result.stable_step = L + 1;
    // Walks back from the last step but one while the steps are marked stable. With L = 4 and
    // marks no, no, yes, yes it ends at 3; if step 4 is not marked it stays at 5. A step without a
    // mark ends the walk like an unstable one.
    for (std::int32_t j = L; j >= 1 && figures[static_cast<std::size_t>(j - 1)].stable.value_or(false); --j)
      result.stable_step = j;
  }
  for (const engine::Step& s : figures) {
    // Steps without a decision are passed over. The first decision sets the location to L + 1,
    // meaning that every hypothesis was rejected, and the first "no" replaces it by its own step:
    // with L = 4, yes, yes, no gives 3 and four times yes gives 5. With no decisions at all the
    // location is left as it was.
    if (!s.order_matters) continue;
    if (result.location_step == 0) result.location_step = L + 1;
    if (!*s.order_matters) {
      result.location_step = s.step;
      break;
    }
  }
  return report_text(result, studies, settings, steps);
}

}  // namespace permut
