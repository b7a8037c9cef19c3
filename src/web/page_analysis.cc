#include "web/page_analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine_core/numeric.h"
#include "printable/printable.h"
#include "engine/analysis.h"
#include "tables/csv.h"
#include "tables/data_set.h"
#include "tables/program_limits.h"
#include "random/permute.h"
#include "tables/program_input.h"
#include "results/report.h"
#include "results/results_file.h"
#include "results/verdict.h"

namespace permut::web {
namespace {

using tables::DataSet;

// Warnings listed one by one; the rest are counted and kept as one text.
constexpr std::int64_t MAX_LISTED_WARNINGS = 40;
// The classic analysis's runs when none are given, as permut-prepare's.
constexpr std::int32_t CLASSIC_RUNS = 1000;

// --- JSON -------------------------------------------------------------------

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The shortest text that reads back as the same float; null for what JSON
// has no number for.
std::string json_number(float x) {
  if (!std::isfinite(x)) return "null";
  return float_text(x);
}
std::string json_number(std::int64_t n) { return std::to_string(n); }

template <typename T>
std::string json_optional(const std::optional<T>& v) {
  if (!v) return "null";
  if constexpr (std::is_same_v<T, bool>)
    return *v ? "true" : "false";
  else if constexpr (std::is_same_v<T, float>)
    return json_number(*v);
  else
    return json_number(static_cast<std::int64_t>(*v));
}

// One JSON object built field by field, in the order written.
class Object {
 public:
  Object& raw(std::string_view name, const std::string& value) {
    if (text_.size() > 1) text_ += ',';
    text_ += json_string(name);
    text_ += ':';
    text_ += value;
    return *this;
  }
  Object& text(std::string_view name, std::string_view value) { return raw(name, json_string(value)); }
  Object& number(std::string_view name, std::int64_t value) { return raw(name, json_number(value)); }
  Object& flag(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
  std::string str() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// --- Reading the table ------------------------------------------------------

struct Message {
  std::string kind;  // "error", "warning" or "note"
  std::string text;
  int line = 0, column = 0;
  std::string label;  // the study's label as the text begins with it (escaped), or ""
};

std::string message_json(const Message& m) {
  Object o;
  o.text("kind", m.kind).text("text", m.text).number("line", m.line).number("column", m.column);
  if (!m.label.empty()) o.text("label", m.label);
  return o.str();
}

// What was read, or why nothing could be.
struct Reading {
  bool ok = false;
  DataSet data;
  std::vector<std::string> summary;
  std::vector<Message> messages;
};

Reading read_table(std::string_view csv, bool by_study) {
  Reading r;
  if (csv.size() > tables::MAX_TABLE_BYTES) {
    r.messages.push_back(
        {"error", "found a file of " + std::to_string(csv.size() >> 20) +
                      " MiB, expected a table of at most 100 studies (files above 16 MiB are refused)"});
    return r;
  }
  try {
    tables::Prepared p = tables::prepare_data_set(csv, {.step_per_study = by_study});
    r.summary = tables::summary_lines(p, "the table", by_study);
    for (const tables::DataWarning& w : p.warnings) {
      std::string label = printable(w.study);
      if (w.text.compare(0, label.size(), label) != 0) label.clear();
      r.messages.push_back({"warning", w.text, w.line, 0, label});
    }
    r.data = std::move(p.data);
  } catch (const tables::TableError& e) {
    r.messages.push_back({"error", printable((e.study().empty() ? std::string() : e.study() + ": ") + e.what()),
                          e.line(), e.column(), printable(e.study())});
    return r;
  }
  // A label in another encoding shows as escapes: say so, with the fix.
  if (const int line = tables::first_line_not_utf8(csv); line > 0)
    r.messages.push_back(
        {"note",
         "line " + std::to_string(line) +
             " is the first to hold bytes that are not UTF-8 text (shown as \\x escapes, M\\xfcller for M\u00fcller, say): it was saved in another "
             "encoding, such as Windows-1252. Save it as CSV (UTF-8) for its labels to show as "
             "written."});
  r.ok = true;
  return r;
}

// L, the steps with a p-value: every step but the last.
std::int32_t with_p_value(const DataSet& d) {
  return std::max<std::int32_t>(0, static_cast<std::int32_t>(d.steps.size()) - 1);
}

std::string reading_fields(const Reading& r, Object& o) {
  std::vector<std::string> summary, messages;
  for (const auto& s : r.summary) summary.push_back(json_string(s));
  // Every error and note, the first warnings as messages and all of them as
  // one text: a table of a hundred thousand rows left out gives a text the
  // size of the table, not a hundred thousand objects for the page to hold.
  std::int64_t warnings = 0;
  std::string warnings_text;
  for (const auto& m : r.messages) {
    if (m.kind == "warning") {
      warnings_text += m.text;
      warnings_text += '\n';
      if (++warnings > MAX_LISTED_WARNINGS) continue;
    }
    messages.push_back(message_json(m));
  }
  o.flag("ok", r.ok).raw("summary", json_array(summary)).raw("messages", json_array(messages));
  o.number("warning_count", warnings).text("warnings_text", warnings_text);
  o.number("studies", static_cast<std::int64_t>(r.data.studies.size()));
  o.number("steps", static_cast<std::int64_t>(r.data.steps.size())).flag("has_years", r.data.has_years);
  o.number("recommended_runs", engine::recommended_runs(with_p_value(r.data)));
  return o.str();
}

// --- The analysis -----------------------------------------------------------

// The values the console program reads from the data files of the table,
// with the page's settings and the runs they come to.
engine::Input program_input(const DataSet& data, const Settings& settings, std::int32_t runs) {
  engine::Input in = tables::program_input(data);
  in.runs = runs;
  in.seed = settings.seed;
  in.keep_steps = settings.keep_steps;
  in.analysis = settings.analysis;
  in.made_blocks = settings.made_blocks;
  in.counted_steps = settings.counted_steps;
  // The trend test's covariate: the year of each step, as permut --steps
  // gives it from permut-prepare's steps.csv.
  if (data.has_years)
    for (const auto& step : data.steps) in.step_year.push_back(static_cast<double>(step.year));
  return in;
}

// How the shared words name the steps: by their years when the table has them.
results::StepNames step_names(const DataSet& d) {
  std::vector<std::string> years;
  if (d.has_years)
    for (const auto& step : d.steps) years.push_back(std::to_string(step.year));
  return results::StepNames(std::move(years));
}

// What the result shows, in the shared words of every front end (results/verdict.h).
struct Verdict {
  std::vector<std::string> lines;     // the decision, the drift and the descriptive line
  std::string headline;               // the decision in a few words, for the picture's legend
  std::vector<std::string> warnings;  // the run warnings the lines do not already say
  bool given = false;                 // a decision was read from the runs
};

Verdict verdict(const engine::Result& r, const DataSet& d) {
  const results::StepNames names = step_names(d);
  Verdict v{results::verdict_lines(r, names), results::headline(r, names), results::warning_lines(r), false};
  const auto L = static_cast<std::int32_t>(r.steps.size()) - 1;
  const bool tested = L >= 1 && r.steps[static_cast<std::size_t>(L - 1)].p_value.has_value();
  v.given = tested && !r.warnings.cannot_reach_level;
  // The reading says that the runs cannot reach 0.05; the warning would repeat it.
  if (r.warnings.cannot_reach_level && !v.warnings.empty()) v.warnings.erase(v.warnings.begin());
  return v;
}

// The console program's report (permut --report) of the same run, with the
// steps named by their years as permut-prepare's steps.csv names them, in the
// page's words: its table by name, its settings for the console's options,
// and the 1/2 correction stated as done, as the table rules did it here.
std::string report(const engine::Result& r, const DataSet& d, const std::string& table_name) {
  tables::Steps years;
  for (const auto& step : d.steps)
    years.rows.push_back({static_cast<std::int32_t>(years.rows.size() + 1),
                          d.has_years ? std::to_string(step.year) : std::string(), step.studies});
  const auto corrected = static_cast<std::int32_t>(
      std::count_if(d.studies.begin(), d.studies.end(), [](const tables::Study& s) { return s.corrected; }));
  const ReportSettings settings{
      .seed = r.seed,
      .seed_given = true,
      .keep_steps = r.keep_steps,
      .source = table_name.empty() ? "a table of studies read in the browser page"
                                   : "the table " + table_name + " read in the browser page",
      .analysis = r.analysis,
      .repeat = "the seed " + std::to_string(r.seed) + " in the page's Seed field repeats them",
      .keep_steps_as = "the page's setting \"Keep the observed steps\"",
      .recommended_as = "the page's Analysis setting \"recommended\"",
      .transcript = false,
      .corrected = corrected};
  return report_text(r, static_cast<std::int32_t>(d.studies.size()), settings, &years);
}

std::string row_json(const engine::Step& s, const DataSet& d) {
  Object o;
  o.number("step", s.step);
  if (d.has_years && s.step >= 1 && static_cast<std::size_t>(s.step) <= d.steps.size())
    o.number("year", d.steps[static_cast<std::size_t>(s.step - 1)].year);
  else
    o.raw("year", "null");
  o.number("studies", s.studies).number("subjects", s.subjects);
  o.raw("pooled_or", json_number(s.pooled_or)).raw("ci_lower", json_number(s.ci_lower));
  o.raw("ci_upper", json_number(s.ci_upper)).raw("zobs", json_optional(s.zobs));
  o.raw("p_value", json_optional(s.p_value)).raw("p_adjusted", json_optional(s.p_adjusted));
  o.raw("stable", json_optional(s.stable)).raw("p_local", json_optional(s.p_local));
  return o.raw("order_matters", json_optional(s.order_matters)).str();
}

std::string trend_json(const std::optional<engine::Trend>& t) {
  if (!t) return "null";
  Object o;
  o.flag("by_year", t->by_year).raw("slope", json_number(t->slope)).raw("ci_lower", json_number(t->ci_lower));
  o.raw("ci_upper", json_number(t->ci_upper)).raw("tau2", json_number(t->tau2));
  return o.raw("p_value", json_optional(t->p_value)).raw("p_se", json_optional(t->p_se)).str();
}

std::string warnings_json(const engine::RunWarnings& w) {
  Object o;
  o.flag("cannot_reach_level", w.cannot_reach_level).flag("below_35_per_step", w.below_35_per_step);
  o.flag("few_orders", w.few_orders).raw("smallest_attainable", json_number(w.smallest_attainable));
  return o.number("runs_needed", w.runs_needed).str();
}

// The runs the settings ask for, or the analysis's default; an error in
// `reading` where they or the seed lie out of range.
std::int32_t checked_runs(Reading& reading, const Settings& settings) {
  const std::int32_t runs = settings.runs ? *settings.runs
                            : settings.analysis == engine::Analysis::Recommended
                                ? engine::recommended_runs(with_p_value(reading.data))
                                : CLASSIC_RUNS;
  if (reading.ok && runs < 0) {
    reading.ok = false;
    reading.messages.push_back(
        {"error", "found " + std::to_string(runs) + " runs, expected a whole number of runs from 0 to 2147483647"});
  }
  if (reading.ok && (settings.seed < SEED_MIN || settings.seed > SEED_MAX)) {
    reading.ok = false;
    reading.messages.push_back({"error", "found the seed " + std::to_string(settings.seed) +
                                             ", expected a whole number from " + std::to_string(SEED_MIN) + " to " +
                                             std::to_string(SEED_MAX)});
  }
  return runs;
}

engine::Input analysis_input(const DataSet& data, const Settings& settings, std::int32_t runs,
                             const std::function<bool(std::int64_t runs_done, std::int32_t runs)>& progress) {
  engine::Input in = program_input(data, settings, runs);
  if (progress) in.progress = [&progress, runs](std::int64_t done) { return progress(done, runs); };
  // Often enough for a progress bar that moves on any machine (1000 bcg runs
  // take about 50 ms), seldom enough to cost nothing.
  in.progress_every = std::clamp<std::int64_t>(runs / 200, 1, 1000);
  return in;
}

// Where the runs shuffle the step sizes, a worker first repeats the step
// sizes' draws of every run before its part (the boundaries carry over from
// run to run), which in the page takes about this share of a run's time.
constexpr double STEP_DRAWS_SHARE = 0.1;

// The runs before part `part` of `parts` (0 .. parts): equal parts, or
// where the step sizes are shuffled parts that shrink by 1 - STEP_DRAWS_SHARE
// from one to the next, so that each worker's runs and repeated draws take
// about the same time. Any cut gives the same figures.
std::int64_t runs_before_part(std::int32_t runs, std::int32_t part, std::int32_t parts, bool shuffled_steps) {
  if (part >= parts) return runs;
  if (!shuffled_steps) return std::int64_t{runs} * part / parts;
  const double keep = 1.0 - STEP_DRAWS_SHARE;
  const double share = (1.0 - std::pow(keep, part)) / (1.0 - std::pow(keep, parts));
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(share * runs), 0, runs);
}

}  // namespace

std::optional<engine::RunBlock> make_run_part(
    std::string_view csv, const Settings& settings, std::int32_t part, std::int32_t parts,
    const std::function<bool(std::int64_t runs_done, std::int32_t runs)>& progress) {
  Reading reading = read_table(csv, settings.by_study);
  const std::int32_t runs = checked_runs(reading, settings);
  if (!reading.ok || parts < 1 || part < 0 || part >= parts) return std::nullopt;
  engine::Input in = analysis_input(reading.data, settings, runs, progress);
  const bool shuffled_steps = settings.analysis == engine::Analysis::Classic && !settings.keep_steps;
  in.make_first = runs_before_part(runs, part, parts, shuffled_steps) + 1;
  in.make_last = runs_before_part(runs, part + 1, parts, shuffled_steps);
  if (in.make_first > in.make_last) return std::nullopt;
  engine::Result r = engine::analyse(in);
  return std::move(r.block);
}

std::optional<engine::StepCounts> count_step_part(std::string_view csv, const Settings& settings, std::int32_t part,
                                                  std::int32_t parts) {
  Reading reading = read_table(csv, settings.by_study);
  const std::int32_t runs = checked_runs(reading, settings);
  if (!reading.ok || parts < 1 || part < 0 || part >= parts) return std::nullopt;
  const StepRange steps = step_part(with_p_value(reading.data), part, parts);
  if (steps.first > steps.last) return std::nullopt;
  engine::Input in = analysis_input(reading.data, settings, runs, nullptr);
  in.count_first = steps.first;
  in.count_last = steps.last;
  if (settings.count_rows) {
    in.made_blocks = nullptr;
    in.count_rows = settings.count_rows;
  }
  engine::Result r = engine::analyse(in);
  return std::move(r.counts);
}

StepRange step_part(std::int32_t L, std::int32_t part, std::int32_t parts) {
  if (L < 1 || parts < 1 || part < 0 || part >= parts) return {1, 0};
  return {static_cast<std::int32_t>(std::int64_t{L} * part / parts + 1),
          static_cast<std::int32_t>(std::int64_t{L} * (part + 1) / parts)};
}

engine::RunBlock narrowed_part(const engine::RunBlock& block, std::int32_t L, StepRange range) {
  engine::RunBlock narrow{.first = block.first, .last = block.last};
  if (L < 1 || range.first < 1 || range.last < range.first || range.last > L) return narrow;
  const auto width = static_cast<std::size_t>(L);
  for (std::size_t at = 0; at + width <= block.rows.size(); at += width)
    narrow.rows.insert(narrow.rows.end(), block.rows.begin() + static_cast<std::ptrdiff_t>(at) + range.first - 1,
                       block.rows.begin() + static_cast<std::ptrdiff_t>(at) + range.last);
  return narrow;
}

std::string read_table_json(std::string_view csv, bool by_study) {
  Object o;
  return reading_fields(read_table(csv, by_study), o);
}

std::string analyse_json(std::string_view csv, const Settings& settings,
                         const std::function<bool(std::int64_t runs_done, std::int32_t runs)>& progress) {
  Reading reading = read_table(csv, settings.by_study);
  Object o;
  const bool recommended = settings.analysis == engine::Analysis::Recommended;
  const std::int32_t runs = checked_runs(reading, settings);
  if (!reading.ok) return reading_fields(reading, o);

  const engine::Result r = engine::analyse(analysis_input(reading.data, settings, runs, progress));
  if (r.cancelled) {
    reading.ok = false;
    o.flag("cancelled", true);
    return reading_fields(reading, o);
  }
  if (r.stop) {
    reading.ok = false;
    reading.messages.push_back({"error", results::stop_text(*r.stop)});
    return reading_fields(reading, o);
  }
  const Verdict words = verdict(r, reading.data);
  std::vector<std::string> rows;
  for (const engine::Step& s : r.steps) rows.push_back(row_json(s, reading.data));
  o.text("results", results::results_csv(r.steps, r.runs, r.analysis))
      .text("report", report(r, reading.data, settings.table_name));
  std::vector<std::string> lines, warnings;
  for (const std::string& line : words.lines) lines.push_back(json_string(line));
  for (const std::string& line : words.warnings) warnings.push_back(json_string(line));
  std::string joined;
  for (const std::string& line : words.lines) joined += (joined.empty() ? "" : " ") + line;
  o.text("verdict", joined)
      .raw("verdict_lines", json_array(lines))
      .text("headline", words.headline)
      .raw("warning_lines", json_array(warnings))
      .flag("verdict_given", words.given)
      .text("analysis", recommended ? "recommended" : "classic")
      .number("stable_step", r.stable_step)
      .number("location_step", r.location_step)
      .number("seed", r.seed)
      .number("runs", r.runs);
  o.flag("keep_steps", r.keep_steps).raw("trend", trend_json(r.trend)).raw("run_warnings", warnings_json(r.warnings));
  o.raw("rows", json_array(rows));
  return reading_fields(reading, o);
}

}  // namespace permut::web
