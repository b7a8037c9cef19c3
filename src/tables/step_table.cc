/*
 * Reads CSV bytes as a table of numbered rows and turns a steps.csv into typed records. The
 * constructor splits the bytes and maps lower-cased header names to positions; select() then makes
 * one row current, and the field readers work on that row. A failure is left as text in one error
 * string, and the field readers signal it with an empty optional. Callers therefore check error()
 * after construction and select a row before they read a field.
 */
#include "tables/step_table.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <version>

#include "printable/printable.h"

namespace permut::tables {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string shown_field(std::string_view field) {
  constexpr std::size_t LIMIT = 40;
  std::string out = "\"";
  // The cut comes before the escaping, so the limit counts bytes of the field: one of 41 bytes
  // shows its first 40 and then three dots.
  out += printable(field.substr(0, LIMIT));
  out += field.size() > LIMIT ? "...\"" : "\"";
  return out;
}

StepTable::StepTable(std::string_view bytes, const std::vector<std::string_view>& required) {
  try {
    lines_ = split_csv(bytes, Separator::comma).lines;
  } catch (const CsvError& e) {
    error_ = "line " + std::to_string(e.line()) + ", character " + std::to_string(e.column()) + ": " + e.what();
    return;
  }
  if (lines_.empty()) {
    error_ = "the file is empty; expected a header row";
    return;
  }
  const CsvLine& header = lines_.front();
  // emplace keeps the first of two equal names, so a repeated header does not move a column. Names
  // in `required` and in later lookups must be lower case.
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

bool StepTable::select(std::size_t r) {
  // Set before the step is read, because text() and fail() both go through line_. Requires r <
  // rows().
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

std::string StepTable::text(std::string_view name) const {
  // at() throws for a name the header lacks, so an optional column needs has() first; a row that
  // is merely too short gives an empty string.
  const std::size_t i = column_.at(std::string(name));
  return i < line_->fields.size() ? line_->fields[i].text : std::string();
}

namespace {

// Whether `text` is one real in full, read correctly rounded into `v`.
bool whole_real(std::string_view text, double& v) {
#if defined(__cpp_lib_to_chars)
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
#else
  // Standard libraries without the floating-point from_chars (that of the
  // browser build) come with a C library whose strtod rounds correctly; it
  // would skip leading blanks, which from_chars refuses.
  const std::string copy(text);
  if (copy.empty() || std::isspace(static_cast<unsigned char>(copy[0]))) return false;
  char* end = nullptr;
  v = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
#endif
}

}  // namespace

std::optional<double> StepTable::real(std::string_view name) {
  const std::string f = text(name);
  if (f.empty() || f == "NA") return std::numeric_limits<double>::quiet_NaN();
  double v = 0;
  // from_chars accepts no leading plus sign, so +2.5 is passed on as 2.5.
  if (!whole_real(std::string_view(f).substr(f[0] == '+' ? 1 : 0), v)) {
    fail(name, "found " + shown_field(f) + ", expected a number");
    return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> StepTable::integer(std::string_view name) {
  const std::string f = text(name);
  std::int64_t v = 0;
  // Parsing stops at the first character that is no digit, so 12.0 ends at the point and is
  // refused; a number beyond 64 bits fails through ec.
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (f.empty() || ec != std::errc() || end != f.data() + f.size()) {
    fail(name, "found " + shown_field(f) + ", expected a whole number");
    return std::nullopt;
  }
  return v;
}

std::optional<std::optional<std::int64_t>> StepTable::integer_or_empty(std::string_view name) {
  // The outer optional holds an empty inner one: the field is blank, which is no failure. A plain
  // nullopt here would report one.
  if (text(name).empty()) return std::optional<std::int64_t>{};
  const auto v = integer(name);
  if (!v) return std::nullopt;
  return std::optional<std::int64_t>{*v};
}

void StepTable::fail(std::string_view name, const std::string& what) {
  error_ = "line " + std::to_string(line_->number) + ", column " + std::string(name) + ": " + what;
}

Parsed<Steps> parse_steps(std::string_view bytes) {
  StepTable table(bytes, {"step", "year", "studies"});
  if (!table.error().empty()) return {std::nullopt, table.error()};
  Steps steps;
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (!table.select(r)) return {std::nullopt, table.error()};
    const auto year = table.integer_or_empty("year");
    if (!year) return {std::nullopt, table.error()};
    const auto studies = table.integer("studies");
    if (!studies) return {std::nullopt, table.error()};
    // select() has checked that the step column equals r + 1. The year is rebuilt from the parsed
    // number, not copied from the field.
    steps.rows.push_back(
        {static_cast<std::int32_t>(r + 1), year->has_value() ? std::to_string(**year) : std::string(), *studies});
  }
  return {std::move(steps), {}};
}

}  // namespace permut::tables
