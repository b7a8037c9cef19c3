#include "plot/results_and_steps.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "printable/printable.h"
#include "tables/csv.h"

namespace permut::plot {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A field quoted for a message, its control characters escaped and cut short
// when long.
std::string shown(std::string_view field) {
  constexpr std::size_t LIMIT = 40;
  std::string out = "\"";
  out += printable(field.substr(0, LIMIT));
  out += field.size() > LIMIT ? "...\"" : "\"";
  return out;
}

// Reads the header and the rows of a table whose rows are numbered by a
// "step" column, handing each row to `read_row` with a field accessor.
class Table {
 public:
  Table(std::string_view bytes, std::vector<std::string_view> required) {
    try {
      lines_ = tables::split_csv(bytes, tables::Separator::comma).lines;
    } catch (const tables::CsvError& e) {
      error_ = "line " + std::to_string(e.line()) + ", character " + std::to_string(e.column()) + ": " + e.what();
      return;
    }
    if (lines_.empty()) {
      error_ = "the file is empty; expected a header row";
      return;
    }
    const tables::CsvLine& header = lines_.front();
    for (std::size_t i = 0; i < header.fields.size(); ++i) column_.emplace(lower(header.fields[i].text), i);
    std::string missing;
    for (auto name : required)
      if (!column_.count(std::string(name))) missing += (missing.empty() ? "" : ", ") + std::string(name);
    if (!missing.empty()) {
      error_ = "line " + std::to_string(header.number) + ": the header row lacks the column" +
               (missing.find(',') == std::string::npos ? " " : "s ") + missing;
      return;
    }
    if (lines_.size() == 1) error_ = "no rows after the header row";
  }

  const std::string& error() const { return error_; }
  std::size_t rows() const { return lines_.empty() ? 0 : lines_.size() - 1; }

  // Row r (0-based, after the header) must be step r + 1.
  bool select(std::size_t r) {
    line_ = &lines_[r + 1];
    const auto step = integer("step");
    if (!step) return false;
    if (*step != static_cast<std::int64_t>(r) + 1) {
      fail("step", "step " + std::to_string(*step) + ", expected step " + std::to_string(r + 1) +
                       " (rows numbered 1, 2, ... in order)");
      return false;
    }
    return true;
  }

  bool has(std::string_view name) const { return column_.count(std::string(name)) > 0; }

  std::string text(std::string_view name) const {
    const std::size_t i = column_.at(std::string(name));
    return i < line_->fields.size() ? line_->fields[i].text : std::string();
  }

  // A real; NaN for an empty field or NA. Accepts inf, infinity and nan in
  // any case, as other programs write them.
  std::optional<double> real(std::string_view name) {
    const std::string f = text(name);
    if (f.empty() || f == "NA") return NaN;
    double v = 0;
    const char* begin = f.data() + (f[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, f.data() + f.size(), v);
    if (ec != std::errc() || end != f.data() + f.size()) {
      fail(name, "found " + shown(f) + ", expected a number");
      return std::nullopt;
    }
    return v;
  }

  // A whole number; the field must not be empty.
  std::optional<std::int64_t> integer(std::string_view name) {
    const std::string f = text(name);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (f.empty() || ec != std::errc() || end != f.data() + f.size()) {
      fail(name, "found " + shown(f) + ", expected a whole number");
      return std::nullopt;
    }
    return v;
  }

  // A whole number or an empty field (nullopt inside: empty); the outer
  // nullopt after a failure.
  std::optional<std::optional<std::int64_t>> integer_or_empty(std::string_view name) {
    if (text(name).empty()) return std::optional<std::int64_t>{};
    const auto v = integer(name);
    if (!v) return std::nullopt;
    return std::optional<std::int64_t>{*v};
  }

  void fail(std::string_view name, const std::string& what) {
    error_ = "line " + std::to_string(line_->number) + ", column " + std::string(name) + ": " + what;
  }

 private:
  std::vector<tables::CsvLine> lines_;
  std::map<std::string, std::size_t> column_;
  const tables::CsvLine* line_ = nullptr;
  std::string error_;
};

}  // namespace

Parsed<Results> parse_results(std::string_view bytes) {
  Table table(bytes, {"step", "studies", "subjects", "pooled_or", "ci_lower", "ci_upper", "zobs", "runs", "p_value"});
  if (!table.error().empty()) return {std::nullopt, table.error()};
  Results results;
  results.has_stable = table.has("stable");
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (!table.select(r)) return {std::nullopt, table.error()};
    ResultRow row;
    row.step = static_cast<std::int32_t>(r + 1);
    const auto studies = table.integer("studies");
    const auto subjects = studies ? table.integer("subjects") : std::nullopt;
    std::optional<double> reals[6];
    const char* names[6] = {"pooled_or", "ci_lower", "ci_upper", "zobs", "runs", "p_value"};
    bool ok = subjects.has_value();
    for (int i = 0; ok && i < 6; ++i) ok = (reals[i] = table.real(names[i])).has_value();
    if (!ok) return {std::nullopt, table.error()};
    row.studies = *studies;
    row.subjects = *subjects;
    row.pooled_or = *reals[0];
    row.ci_lower = *reals[1];
    row.ci_upper = *reals[2];
    row.zobs = *reals[3];
    row.runs = *reals[4];
    row.p_value = *reals[5];
    for (const auto& [name, slot] : {std::pair{"p_se", &row.p_se}, std::pair{"p_adjusted", &row.p_adjusted}})
      if (table.has(name)) {
        const auto v = table.real(name);
        if (!v) return {std::nullopt, table.error()};
        *slot = *v;
      }
    if (results.has_stable) {
      const auto stable = table.integer_or_empty("stable");
      if (!stable) return {std::nullopt, table.error()};
      if (*stable && **stable != 0 && **stable != 1) {
        table.fail("stable", "found " + shown(table.text("stable")) + ", expected 1, 0 or an empty field");
        return {std::nullopt, table.error()};
      }
      row.stable = stable->has_value() ? static_cast<int>(**stable) : -1;
    }
    results.rows.push_back(row);
  }
  return {std::move(results), {}};
}

Parsed<Steps> parse_steps(std::string_view bytes) {
  Table table(bytes, {"step", "year", "studies"});
  if (!table.error().empty()) return {std::nullopt, table.error()};
  Steps steps;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (!table.select(r)) return {std::nullopt, table.error()};
    // A year goes into the picture as a label: only a whole number, as
    // permut-prepare writes it, is taken, so that no other text can reach
    // gnuplot through it.
    const auto year = table.integer_or_empty("year");
    if (!year) return {std::nullopt, table.error()};
    const auto studies = table.integer("studies");
    if (!studies) return {std::nullopt, table.error()};
    steps.rows.push_back(
        {static_cast<std::int32_t>(r + 1), year->has_value() ? std::to_string(**year) : std::string(), *studies});
  }
  return {std::move(steps), {}};
}

std::string steps_mismatch(const Steps& steps, const Results& results) {
  if (steps.rows.size() != results.rows.size())
    return "it has " + std::to_string(steps.rows.size()) + " steps, the results have " +
           std::to_string(results.rows.size());
  for (std::size_t j = 0; j < steps.rows.size(); ++j)
    if (steps.rows[j].studies != results.rows[j].studies)
      return "step " + std::to_string(j + 1) + " has " + std::to_string(steps.rows[j].studies) + " studies there and " +
             std::to_string(results.rows[j].studies) + " in the results";
  return {};
}

}  // namespace permut::plot
