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

namespace permut::web {
namespace {

using tables::DataSet;

// Warnings listed one by one; the rest are counted and kept as one text.
constexpr std::int64_t MAX_LISTED_WARNINGS = 40;
// A p-value is a share of the runs: below 20 runs one run moves it by more
// than 0.05.
constexpr std::int32_t MIN_VERDICT_RUNS = 20;
// With fewer distinct orders than 20, no p-value can fall below 0.05 (the
// observed order is one of them); fewer than 1000 earn a caution.
constexpr double MIN_ORDERINGS = 20.0;
constexpr double FEW_ORDERINGS = 1000.0;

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
  return o.str();
}

// --- The analysis -----------------------------------------------------------

// The values the console program reads from the data files of the table,
// with the page's settings.
engine::Input program_input(const DataSet& data, const Settings& settings) {
  engine::Input in = tables::program_input(data);
  in.runs = settings.runs;
  in.seed = settings.seed;
  in.keep_steps = settings.keep_steps;
  return in;
}

std::string significant(float v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
  return buf;
}

std::string step_name(const DataSet& d, std::int32_t j) {
  std::string s = "step " + std::to_string(j);
  if (d.has_years && j >= 1 && static_cast<std::size_t>(j) <= d.steps.size())
    s += " (" + std::to_string(d.steps[static_cast<std::size_t>(j - 1)].year) + ")";
  return s;
}

// Why the runs cannot give a verdict, or "": too few runs for a p-value to
// be read against 0.05, or too few distinct orders for one to fall below it.
std::string no_verdict(const engine::Result& r, const DataSet& d) {
  const double orderings = run_orderings(r.steps, static_cast<std::int32_t>(d.studies.size()), r.keep_steps);
  if (orderings > 0 && orderings < MIN_ORDERINGS)
    return "No verdict: the runs can fill these steps with the " + std::to_string(d.studies.size()) +
           " studies in only " + std::to_string(std::llround(orderings)) +
           " distinct ways, so no p-value can fall below 0.05 but by the chance of the draws, however many runs are "
           "made. The test needs studies that can be ordered in at least " +
           std::to_string(static_cast<int>(MIN_ORDERINGS)) + " ways: more studies, or one information step per study.";
  if (r.runs < MIN_VERDICT_RUNS)
    return "No verdict: with " + std::to_string(r.runs) + (r.runs == 1 ? " run" : " runs") +
           " a p-value is a share of the runs, and one run alone moves it by " +
           significant(static_cast<float>(1.0 / r.runs), 2) +
           ", more than the 0.05 it is read against. A verdict needs at least " + std::to_string(MIN_VERDICT_RUNS) +
           " runs; 1000 or more make the p-values precise enough to read (a standard error of about 0.007 at "
           "0.05).";
  return {};
}

// The verdict in words: every wording of it is made here.
std::string verdict(const engine::Result& r, const DataSet& d) {
  // The family-wise stable step exists exactly when there are p-values.
  if (r.stable_step == 0) return "No permutation runs were made, so there are no p-values and no verdict.";
  if (std::string why = no_verdict(r, d); !why.empty()) return why;
  // The last step has no change ratio, so the p-values end one step before it.
  const auto with_p = static_cast<std::int32_t>(r.steps.size()) - 1;
  const std::int32_t stable = r.stable_step;
  const std::string which = "family-wise adjusted p-value";
  const engine::Step& last = r.steps.back();
  const std::string estimate = "The pooled odds ratio at the last step is " + significant(last.pooled_or, 4) +
                               " (95 % CI " + significant(last.ci_lower, 4) + " to " + significant(last.ci_upper, 4) +
                               ").";
  const std::string shuffle = r.keep_steps ? "the studies in a random order at the observed steps"
                                           : "the studies in a random order and the steps of random sizes";
  const std::string over = " over " + std::to_string(r.runs) + " runs";
  // A step not rejected is no proof that the estimate has settled: the
  // words say what the runs showed and no more.
  if (stable <= 1)
    return "No step rejected: at no step does the cumulative pooled odds ratio move more than it does with " + shuffle +
           " (every " + which + " at least 0.05," + over +
           "). This is no proof that the estimate has settled; it is what the order of the studies shows. " + estimate;
  if (stable > with_p)
    return "Not stable: up to " + step_name(d, with_p) +
           ", the last step with a p-value, the cumulative pooled odds ratio still moves more than it does with " +
           shuffle + " (" + which + " below 0.05," + over +
           "). More studies are needed to tell whether the estimate settles. " + estimate;
  return "Rejected up to " + step_name(d, stable - 1) + ": up to there the cumulative pooled odds ratio moved more " +
         "than it does with " + shuffle + " (" + which + " below 0.05," + over + "); from " + step_name(d, stable) +
         " on no step is rejected. " + estimate;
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
      .recommended_as = "not yet a setting of this page",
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
  return o.raw("stable", json_optional(s.stable)).str();
}

}  // namespace

std::string read_table_json(std::string_view csv, bool by_study) {
  Object o;
  return reading_fields(read_table(csv, by_study), o);
}

std::string analyse_json(std::string_view csv, const Settings& settings,
                         const std::function<bool(std::int64_t runs_done)>& progress) {
  Reading reading = read_table(csv, settings.by_study);
  Object o;
  if (reading.ok && settings.runs < 0) {
    reading.ok = false;
    reading.messages.push_back({"error", "found " + std::to_string(settings.runs) +
                                             " runs, expected a whole number of runs from 0 to 2147483647"});
  }
  if (reading.ok && (settings.seed < SEED_MIN || settings.seed > SEED_MAX)) {
    reading.ok = false;
    reading.messages.push_back({"error", "found the seed " + std::to_string(settings.seed) +
                                             ", expected a whole number from " + std::to_string(SEED_MIN) + " to " +
                                             std::to_string(SEED_MAX)});
  }
  if (!reading.ok) return reading_fields(reading, o);

  engine::Input in = program_input(reading.data, settings);
  in.progress = progress;
  // Often enough for a progress bar that moves on any machine (1000 bcg runs
  // take about 50 ms), seldom enough to cost nothing.
  in.progress_every = std::clamp<std::int64_t>(settings.runs / 200, 1, 1000);
  const engine::Result r = engine::analyse(in);
  if (r.cancelled) {
    reading.ok = false;
    o.flag("cancelled", true);
    return reading_fields(reading, o);
  }
  if (r.stop) {
    reading.ok = false;
    std::string where = r.stop->run == 0 ? "in the analysis of the observed order"
                                         : "in permutation run " + std::to_string(r.stop->run);
    reading.messages.push_back({"error", "the analysis stopped " + where + ": " + r.stop->message +
                                             " (the console program stops here too, with exit status " +
                                             std::to_string(r.stop->exit_status) + ")"});
    return reading_fields(reading, o);
  }
  const std::string words = verdict(r, reading.data);
  const bool verdict_given = r.stable_step > 0 && no_verdict(r, reading.data).empty();
  // The report's caution on few orders, shown where the verdict is.
  const double orderings = run_orderings(r.steps, static_cast<std::int32_t>(reading.data.studies.size()), r.keep_steps);
  if (verdict_given && orderings > 0 && orderings < FEW_ORDERINGS)
    reading.messages.push_back(
        {"note", "The runs can fill these steps with the " + std::to_string(reading.data.studies.size()) +
                     " studies in only " + std::to_string(std::llround(orderings)) +
                     " distinct ways, so the p-values take only a few values and more runs only repeat them."});
  std::vector<std::string> rows;
  for (const engine::Step& s : r.steps) rows.push_back(row_json(s, reading.data));
  o.text("results", results::results_csv(r.steps, r.runs)).text("report", report(r, reading.data, settings.table_name));
  o.text("verdict", words)
      .flag("verdict_given", verdict_given)
      .number("stable_step", r.stable_step)
      .number("seed", r.seed)
      .number("runs", r.runs);
  o.flag("keep_steps", r.keep_steps).raw("rows", json_array(rows));
  return reading_fields(reading, o);
}

}  // namespace permut::web
