// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tables/study_rules.h"
#include "tables/study_table.h"

namespace permut::tables {
namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A number as a message quotes it: the fewest digits that read back as the
// same double ("-4", "0.1", "1e+20"), as R and a file written from it show
// it; "NA" for a missing value, "Inf" and "-Inf".
std::string number_text(double v) {
  if (std::isnan(v)) return "NA";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char buf[32];
#if defined(__cpp_lib_to_chars)
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
#else
  // Standard libraries without the floating-point to_chars (that of the
  // browser build, which reads files only): the fewest %g digits that read
  // back.
  for (int digits = 1;; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (digits == 17 || std::strtod(buf, nullptr) == v) return buf;
  }
#endif
}

// The columns by lower-case name: where each is among those given (from 1).
struct ColumnIndex {
  std::map<std::string, std::size_t> at;
  const StudyColumns& given;
  std::span<const double> values(const std::string& name) const { return given.columns[at.at(name)].values; }
};

// One row of the columns.
class ColumnRow final : public TableRow {
 public:
  ColumnRow(int row, std::string label, const ColumnIndex& index, std::size_t at)
      : TableRow(row, std::move(label), true), index_(index), at_(at) {}

  bool missing(const std::string& name) const override { return std::isnan(value(name)); }
  std::string text(const std::string& name) const override { return number_text(value(name)); }
  int column(const std::string& name) const override { return static_cast<int>(index_.at.at(name)) + 1; }
  double number(const std::string& name) const override {
    const double v = value(name);
    if (std::isnan(v)) fail(name, "found \"NA\" in column " + quoted(name) + ", expected a number");
    if (!std::isfinite(v))
      fail(name, "found " + quoted(text(name)) + " in column " + quoted(name) + ", expected a finite number");
    return v;
  }
  std::optional<double> year_number() const override {
    const double v = value("year");
    if (std::isnan(v)) return std::nullopt;
    return v;
  }

 private:
  double value(const std::string& name) const { return index_.values(name)[at_]; }

  const ColumnIndex& index_;
  std::size_t at_;
};

}  // namespace

StudyTable read_study_columns(const StudyColumns& columns, const TableOptions& options) {
  ColumnIndex index{{}, columns};
  std::vector<std::string> names;
  for (std::size_t c = 0; c < columns.columns.size(); ++c) {
    const std::string name = lower(columns.columns[c].name);
    names.push_back(columns.columns[c].name);
    if (!index.at.emplace(name, c).second)
      throw TableError(0, static_cast<int>(c) + 1,
                       "found a second column " + quoted(name) + ", expected each column once");
  }

  StudyTable table;
  table.no_study_line = 0;
  table.form = choose_form([&](const std::string& name) { return index.at.count(name) > 0; }, 0,
                           [&] { return found_columns(names); });
  table.has_years = index.at.count("year") > 0;
  const std::vector<std::string>& form_names = columns_of(table.form).names;
  for (std::size_t c = 0; c < columns.columns.size(); ++c) {
    const std::string name = lower(columns.columns[c].name);
    const bool used = name == "year" || std::find(form_names.begin(), form_names.end(), name) != form_names.end();
    (used ? table.used : table.ignored).push_back(columns.columns[c].name);
  }

  // Every column, the labels and the row numbers hold one value per row.
  const std::string& first = columns_of(table.form).names.front();
  const std::size_t k = index.values(first).size();
  // "found 12 values in column \"bi\", expected 13 (one per row, as column \"ai\" has)".
  const auto one_per_row = [&](std::size_t size, const std::string& one, const std::string& where, int column) {
    if (size != k)
      throw TableError(0, column,
                       "found " + std::to_string(size) + " " + one + (size == 1 ? "" : "s") + where + ", expected " +
                           std::to_string(k) + " (one per row, as column " + quoted(first) + " has)");
  };
  for (std::size_t c = 0; c < columns.columns.size(); ++c)
    one_per_row(columns.columns[c].values.size(), "value", " in column " + quoted(columns.columns[c].name),
                static_cast<int>(c) + 1);
  if (!columns.labels.empty()) one_per_row(columns.labels.size(), "label", "", 0);
  if (!columns.rows.empty()) one_per_row(columns.rows.size(), "row number", "", 0);

  StudyRows rows(table, options.strict);
  for (std::size_t i = 0; i < k; ++i) {
    const int row = columns.rows.empty() ? static_cast<int>(i) + 1 : columns.rows[i];
    rows.add(ColumnRow(row, columns.labels.empty() ? std::string() : columns.labels[i], index, i));
  }
  return table;
}

}  // namespace permut::tables
