#include "results/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "printable/printable.h"
#include "engine/program.h"
#include "tables/csv.h"
#include "permut_version.h"

namespace permut {
namespace {

constexpr std::size_t WIDTH = 78;         // the longest line of a paragraph
constexpr float NEAR_LOW = 0.01f;         // "near 0.05": the p-values whose Monte Carlo
constexpr float NEAR_HIGH = 0.10f;        //   error can decide which side of 0.05 they fall on
constexpr double FEW_ORDERINGS = 1000.0;  // fewer distinct orderings than this earn a caution

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string quoted(std::string_view field) {
  // Appended rather than joined with +, which GCC 12 at -O3 warns about wrongly (-Wrestrict).
  std::string out(1, '"');
  out += printable(field);
  out += '"';
  return out;
}

// printf's %.*g or %.*f of a float, through double.
std::string number(float x, int digits, char form) {
  char buf[64];
  const char format[] = {'%', '.', '*', form, '\0'};
  std::snprintf(buf, sizeof buf, format, digits, static_cast<double>(x));
  return buf;
}
std::string odds(float x) { return number(x, 4, 'g'); }
std::string p_text(float x) { return number(x, 3, 'f'); }
std::string error_text(float x) { return number(x, 2, 'g'); }

// Words filled into lines of at most WIDTH characters, each begun by `indent`.
std::string paragraph(std::string_view text, std::string_view indent = "  ") {
  std::string out, line(indent);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (line.size() > indent.size() && line.size() + 1 + word.size() > WIDTH) {
      out += line + "\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += ' ';
    line += word;
  }
  return out + line + "\n";
}

// How the report names step j: "step 5 (1961)", or "step 5" without a year.
class StepNamer {
 public:
  explicit StepNamer(const StepYears* steps) : steps_(steps) {}
  std::string operator()(std::int32_t j) const {
    const std::string step = "step " + std::to_string(j);
    if (!steps_ || j < 1 || static_cast<std::size_t>(j) > steps_->year.size()) return step;
    const std::string& year = steps_->year[static_cast<std::size_t>(j - 1)];
    return year.empty() ? step : step + " (" + printable(year) + ")";
  }
  std::string year(std::int32_t j) const {
    if (!steps_ || j < 1 || static_cast<std::size_t>(j) > steps_->year.size()) return "";
    return printable(steps_->year[static_cast<std::size_t>(j - 1)]);
  }

 private:
  const StepYears* steps_;
};

// The sizes of the steps, K(1) and K(j) - K(j-1), whatever they are.
std::vector<std::int64_t> step_sizes(const std::vector<engine::Step>& figures) {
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
  const auto log_factorial = [](double n) { return std::lgamma(n + 1.0); };
  double log_count = log_factorial(studies);
  std::int64_t pooled = 0;
  std::map<std::int64_t, std::int32_t> multiplicity;
  for (const std::int64_t n : sizes) {
    if (n < 1) return 0;
    log_count -= log_factorial(static_cast<double>(n));
    pooled += n;
    ++multiplicity[n];
  }
  if (pooled > studies) return 0;
  log_count -= log_factorial(static_cast<double>(studies - pooled));
  if (sizes_shuffled) {
    log_count += log_factorial(static_cast<double>(sizes.size()));
    for (const auto& [size, times] : multiplicity) log_count -= log_factorial(times);
  }
  return std::exp(log_count);
}

std::string pooled_text(const engine::Step& s) {
  return odds(s.pooled_or) + " (" + odds(s.ci_lower) + " to " + odds(s.ci_upper) + ")";
}

// The family-wise stable step j*: the first step marked stable, L + 1 when
// every step with a p-value is marked unstable.
std::int32_t verdict_step(const std::vector<engine::Step>& figures, std::int32_t L) {
  for (const engine::Step& s : figures)
    if (s.stable && *s.stable) return s.step;
  return L + 1;
}

}  // namespace

std::string read_step_years(std::string_view text, StepYears& steps) {
  tables::CsvText csv;
  try {
    csv = tables::split_csv(text, tables::Separator::comma);
  } catch (const tables::CsvError& e) {
    return "line " + std::to_string(e.line()) + ", column " + std::to_string(e.column()) + ": " + e.what();
  }
  if (csv.lines.empty()) return "the file is empty; expected a header row with the columns step, year and studies";
  std::map<std::string, std::size_t> column;
  const tables::CsvLine& header = csv.lines.front();
  for (std::size_t i = 0; i < header.fields.size(); ++i) column.emplace(lower(header.fields[i].text), i);
  for (const char* name : {"step", "year", "studies"})
    if (!column.count(name))
      return "line " + std::to_string(header.number) + ": the header row lacks the column " + name;
  if (csv.lines.size() == 1) return "no rows after the header row";
  steps = {};
  for (std::size_t r = 1; r < csv.lines.size(); ++r) {
    const tables::CsvLine& line = csv.lines[r];
    const auto field = [&](const char* name) {
      const std::size_t i = column.at(name);
      return i < line.fields.size() ? line.fields[i].text : std::string();
    };
    const auto whole = [&](const char* name, std::int64_t& value) {
      const std::string f = field(name);
      const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
      if (!f.empty() && ec == std::errc() && end == f.data() + f.size()) return std::string();
      return "line " + std::to_string(line.number) + ", column " + name + ": found " + quoted(f) +
             ", expected a whole number";
    };
    std::int64_t step = 0, studies = 0;
    if (std::string e = whole("step", step); !e.empty()) return e;
    if (step != static_cast<std::int64_t>(r))
      return "line " + std::to_string(line.number) + ", column step: found step " + std::to_string(step) +
             ", expected step " + std::to_string(r) + " (rows numbered 1, 2, ... in order)";
    if (std::string e = whole("studies", studies); !e.empty()) return e;
    steps.year.push_back(field("year"));
    steps.studies.push_back(studies);
  }
  return "";
}

std::string step_years_mismatch(const StepYears& steps, const std::vector<engine::Step>& figures) {
  if (steps.studies.size() != figures.size())
    return "it has " + std::to_string(steps.studies.size()) + " steps, the run " + std::to_string(figures.size());
  for (std::size_t j = 0; j < figures.size(); ++j)
    if (steps.studies[j] != figures[j].studies)
      return "step " + std::to_string(j + 1) + " has " + std::to_string(steps.studies[j]) + " studies there and " +
             std::to_string(figures[j].studies) + " in the run";
  return "";
}

namespace {

// The methods' sentence on the 1/2 added to tables with a zero cell, with
// the space before it; none when no table was corrected.
std::string correction_sentence(std::int32_t corrected) {
  if (corrected < 0)
    return " [When permut-prepare made the data files from 2x2 tables and added 1/2 to every cell of a table with a "
           "zero cell (its summary says so), add: A table with a zero cell had 1/2 added to each cell.]";
  if (corrected == 0) return {};
  return corrected == 1
             ? " One table with a zero cell had 1/2 added to each of its cells."
             : " " + std::to_string(corrected) + " tables with a zero cell had 1/2 added to each of their cells.";
}

}  // namespace

double run_orderings(const std::vector<engine::Step>& figures, std::int32_t studies, bool keep_steps) {
  const std::vector<std::int64_t> sizes = step_sizes(figures);
  const bool unequal = std::adjacent_find(sizes.begin(), sizes.end(), std::not_equal_to<>()) != sizes.end();
  return distinct_orderings(sizes, studies, !keep_steps && unequal);
}

std::string report_text(const std::vector<engine::Step>& figures, std::int32_t studies, std::int32_t runs,
                        const ReportSettings& settings, const StepYears* steps) {
  const StepNamer name(steps);
  const auto S = static_cast<std::int32_t>(figures.size());
  const std::int32_t L = S - 1;
  const auto at = [&figures](std::int32_t j) -> const engine::Step& {
    return figures[static_cast<std::size_t>(j - 1)];
  };
  // The runs' figures exist for the steps 1..L, or for none.
  const bool tested = L >= 1 && at(L).p_value && at(L).p_adjusted;
  const std::vector<std::int64_t> sizes = step_sizes(figures);
  const bool unequal = std::adjacent_find(sizes.begin(), sizes.end(), std::not_equal_to<>()) != sizes.end();
  std::string text = std::string("permut ") + PERMUT_VERSION + ": report of a run\n\n";

  // Data.
  std::string data = std::to_string(studies) + " studies in " + std::to_string(S) + " information steps";
  if (!name.year(1).empty() && !name.year(S).empty()) data += ", " + name.year(1) + " to " + name.year(S);
  data += ", " + std::to_string(at(S).subjects) + " subjects (" +
          (settings.source.empty() ? "the data files in " + printable(settings.folder) : printable(settings.source)) +
          ").";
  text += "Data\n" + paragraph(data);

  // Settings.
  std::string seeded = std::to_string(runs) + " permutation runs from seed " + std::to_string(settings.seed);
  if (!settings.seed_given) {
    const std::int32_t seconds = settings.seed - 2;
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    seeded += std::string(" (2 + the seconds since midnight of ") + clock +
              ", the time of day the runs were seeded from)";
  }
  const std::string keep_name = settings.keep_steps_as.empty() ? "--keep-steps" : settings.keep_steps_as;
  const std::string rule_name = settings.rule_name.empty() ? "the README's rule" : settings.rule_name;
  std::string rule_title = rule_name;
  if (!rule_title.empty() && rule_title[0] >= 'a' && rule_title[0] <= 'z')
    rule_title[0] = static_cast<char>(rule_title[0] - 'a' + 'A');
  seeded += "; " +
            (settings.repeat.empty() ? "--seed " + std::to_string(settings.seed) + " repeats them" : settings.repeat) +
            ".";
  const std::string shuffle = settings.keep_steps
                                  ? "Shuffle: each run rearranged the order of the studies only, pooling at the "
                                    "observed step boundaries (" +
                                        keep_name + ")."
                                  : "Shuffle: each run rearranged the order of the studies and the sizes of the steps "
                                    "(the default).";
  text += "\nSettings\n" + paragraph(seeded) + paragraph(shuffle);

  // The readings.
  const std::int32_t rule = tested ? engine::unadjusted_stable_step(figures) : 0;
  const std::int32_t verdict = tested ? verdict_step(figures, L) : 0;
  if (!tested) {
    text += "\nReading\n" + paragraph("There were no permutation runs, so there are no p-values and no reading.");
  } else {
    std::string reading = rule_title + " (stable from the earliest step after which every p-value is at least 0.05): ";
    if (rule > 0)
      reading += "every p-value from " + name(rule) + " on is at least 0.05.";
    else
      reading += "there is no step after which every p-value is at least 0.05; the p-value of " + name(L) +
                 ", the last step with one, is " + p_text(*at(L).p_value) + ".";
    text += "\nReading\n" + paragraph(reading) +
            paragraph(
                "This reading takes the p-values of several steps together, so its chance of error is not "
                "the 5 % of one test; the family-wise verdict below has a stated error.");
    std::string family = "Family-wise verdict: ";
    if (verdict > L) {
      family += "no step is stable: the adjusted p-value of " + name(L) + ", the last step with one, is " +
                p_text(*at(L).p_adjusted) + ", below 0.05.";
    } else if (verdict == 1) {
      family += "stable from " + name(1) + " on: no adjusted p-value is below 0.05.";
    } else {
      family += "stable from " + name(verdict) + " on: the adjusted p-value of " + name(verdict - 1) + " is " +
                p_text(*at(verdict - 1).p_adjusted) + ", the last below 0.05.";
    }
    family +=
        " Each step's adjusted p-value compares it with the smallest p-value over all steps of each run "
        "(Westfall-Young, from the same runs), so that under a random order of the studies the chance of "
        "calling any step unstable is at most 5 %";
    family += settings.keep_steps || !unequal ? "."
                                              : " when the runs keep the observed step sizes (" + keep_name + ").";
    text += paragraph(family);
    if (unequal && !settings.keep_steps)
      text += paragraph(
          "The steps have unequal sizes and the runs rearranged them (the default shuffle): for such "
          "steps the error rate of the p-values, and of both readings, departs from 5 %, in either "
          "direction. " +
          keep_name + ", which shuffles the order of the studies only, holds it; see docs/validation.md.");
  }

  // The pooled odds ratio where the readings put the start of the stable range,
  // and at the last step, so that a reader sees how far it still moved.
  text += "\nPooled odds ratio (DerSimonian-Laird random effects, 95 % limits)\n";
  std::vector<std::pair<std::int32_t, std::string>> rows;
  if (rule > 0) rows.emplace_back(rule, "stable from here by " + rule_name);
  if (tested && verdict <= L) {
    if (rule == verdict)
      rows.back().second += " and by the family-wise verdict";
    else
      rows.emplace_back(verdict, "stable from here by the family-wise verdict");
  }
  std::sort(rows.begin(), rows.end());
  rows.emplace_back(S, "the last step");
  for (const auto& [j, what] : rows) text += paragraph(name(j) + ", " + what + ": " + pooled_text(at(j)) + ".");

  // The Monte Carlo error where it can decide a reading.
  if (tested) {
    std::int32_t largest = 0;
    for (std::int32_t j = 1; j <= L; ++j) {
      const float p = *at(j).p_value;
      if (p >= NEAR_LOW && p <= NEAR_HIGH && (largest == 0 || *at(j).p_se > *at(largest).p_se)) largest = j;
    }
    std::string error;
    if (largest > 0) {
      error = "The largest standard error sqrt(p (1 - p) / runs) among the p-values from 0.01 to 0.10 is " +
              error_text(*at(largest).p_se) + ", at " + name(largest) + " (p = " + p_text(*at(largest).p_value) +
              "); more runs make it smaller.";
    } else {
      const double at_005 = std::sqrt(0.05 * 0.95 / static_cast<double>(runs));
      error =
          "No p-value lies between 0.01 and 0.10, where the Monte Carlo error could move one across 0.05; "
          "with " +
          std::to_string(runs) + " runs the standard error of a p-value of 0.05 is " +
          error_text(static_cast<float>(at_005)) + ".";
    }
    text += "\nMonte Carlo error\n" + paragraph(error);
  }

  // Few distinct orderings.
  const bool sizes_shuffled = !settings.keep_steps && unequal;
  const double orderings = distinct_orderings(sizes, studies, sizes_shuffled);
  if (orderings > 0 && orderings < FEW_ORDERINGS)
    text += "\nCaution\n" + paragraph("The runs can fill these steps with the " + std::to_string(studies) +
                                      " studies in only " + std::to_string(std::llround(orderings)) + " distinct ways" +
                                      (sizes_shuffled ? " (study orders and step sizes together)" : "") +
                                      ", so the p-values take only a few values and more runs only repeat them.");

  // Methods.
  std::string methods =
      "The studies were pooled cumulatively at each of " + std::to_string(S) + " information steps (" +
      std::to_string(studies) +
      " studies in all) with the DerSimonian-Laird random-effects model on the log odds ratio, using permut " +
      PERMUT_VERSION + "." + correction_sentence(settings.corrected) +
      " The stability "
      "statistic Zobs(j) sums, from step j to the last step but one, the squared change of the pooled odds ratio "
      "to the next step (the ratio of the two minus 1), each weighted by the square root of the share of the "
      "subjects pooled so far. The permutation p-value of step j is the share of " +
      std::to_string(runs) + " random rearrangements of " +
      (settings.keep_steps ? std::string("the order of the studies, with the observed step sizes kept,")
                           : std::string("the order of the studies and of the sizes of the steps")) +
      " (seed " + std::to_string(settings.seed) +
      ") whose statistic from step j on was at least the observed one. The evidence was taken as stable from the "
      "step after the last step whose family-wise adjusted p-value (the observed p-value against the smallest "
      "p-value over all steps of each rearrangement, Westfall-Young) was below 0.05; the earliest step from which "
      "every unadjusted p-value is at least 0.05 is given beside it.";
  text += "\nMethods\n" + paragraph(methods);

  // Citation, from CITATION.cff.
  std::string cite = std::string(PERMUT_CITATION_AUTHORS) + ". " + PERMUT_CITATION_TITLE + ", version " +
                     PERMUT_CITATION_VERSION;
  const std::string released = PERMUT_RELEASE_DATE;
  if (released.size() >= 4) cite += " (" + released.substr(0, 4) + ")";
  cite += ". Software, released " + released + ". From CITATION.cff.";
  text += "\nHow to cite\n" + paragraph(cite);
  return text;
}

}  // namespace permut
