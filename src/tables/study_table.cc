// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "tables/study_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

#include "tables/csv.h"
#include "tables/study_rules.h"

namespace permut::tables {
namespace {

// The columns a label may come from, the first one present wins.
const std::array<std::string, 6> LABEL_COLUMNS{"study", "author", "authors", "trial", "label", "id"};

bool is_known_column(const std::string& name) {
  if (name == "year") return true;
  if (std::find(LABEL_COLUMNS.begin(), LABEL_COLUMNS.end(), name) != LABEL_COLUMNS.end()) return true;
  for (const auto& f : forms())
    if (std::find(f.names.begin(), f.names.end(), name) != f.names.end()) return true;
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// How statistics packages write a value that is not there: an empty field,
// NA, NaN, or a lone point.
bool is_missing(const std::string& text) {
  const std::string t = lower(text);
  return t.empty() || t == "na" || t == "nan" || t == ".";
}

// A plain decimal number: sign, digits with one decimal mark, exponent.
// Infinities, NaN and hexadecimal forms are not numbers here. Read without
// the locale, so that "0.5" is a half wherever the code runs.
std::optional<double> parse_number(std::string_view text, bool decimal_comma) {
  std::string s(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, mark = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits = true;
    } else if ((s[i] == '.' || (decimal_comma && s[i] == ',')) && !mark) {
      mark = true;
      s[i] = '.';
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == exponent) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return read_decimal(s);
}

// The header: where each known column is, and what the table holds.
struct Header {
  int line = 1;
  std::size_t width = 0;                     // its number of fields
  std::map<std::string, std::size_t> index;  // known columns, lower case
  std::string label;                         // the label column, lower case, or ""
  bool has(const std::string& name) const { return index.count(name) > 0; }
};

// The label of a data row: its field in the label column, unless missing.
std::string label_of(const CsvLine& line, const Header& header) {
  if (header.label.empty()) return {};
  const std::size_t at = header.index.at(header.label);
  const std::string& text = at < line.fields.size() ? line.fields[at].text : std::string();
  return is_missing(text) ? std::string() : text;
}

// One data row of the file, its fields looked up by column name.
class CsvRow final : public TableRow {
 public:
  CsvRow(const CsvLine& line, const Header& header, bool decimal_comma)
      : TableRow(line.number, label_of(line, header), false),
        line_(line),
        header_(header),
        decimal_comma_(decimal_comma) {}

  bool missing(const std::string& name) const override { return is_missing(field(name)); }
  std::string text(const std::string& name) const override { return field(name); }
  int column(const std::string& name) const override {
    const std::size_t at = header_.index.at(name);
    return at < line_.fields.size() ? line_.fields[at].column : line_.end_column;
  }
  double number(const std::string& name) const override {
    const std::string& t = field(name);
    if (t.empty()) fail(name, "found an empty field in column " + quoted(name) + ", expected a number");
    const std::optional<double> v = parse_number(t, decimal_comma_);
    if (!v)
      fail(name, "found " + quoted(t) + " in column " + quoted(name) + ", expected a number" +
                     (!decimal_comma_ && t.find(',') != std::string::npos
                          ? " (a decimal comma is read only in a table separated by semicolons)"
                          : ""));
    if (!std::isfinite(*v))
      fail(name, "found " + quoted(t) + " in column " + quoted(name) + ", expected a finite number");
    return *v;
  }
  // A year is written with a decimal point in every table.
  std::optional<double> year_number() const override {
    const std::string& t = field("year");
    return t.empty() ? std::nullopt : parse_number(t, false);
  }

 private:
  const std::string& field(const std::string& name) const {
    static const std::string none;
    const std::size_t at = header_.index.at(name);
    return at < line_.fields.size() ? line_.fields[at].text : none;
  }

  const CsvLine& line_;
  const Header& header_;
  bool decimal_comma_;
};

// The header row: known names, each once; exactly one complete effect form;
// the label column; what is used and what is ignored.
Header read_header(const CsvLine& line, StudyTable& table) {
  Header header;
  header.line = line.number;
  header.width = line.fields.size();
  for (std::size_t i = 0; i < line.fields.size(); ++i) {
    const std::string name = lower(line.fields[i].text);
    if (!is_known_column(name)) continue;
    if (!header.index.emplace(name, i).second)
      throw TableError(line.number, line.fields[i].column,
                       "found a second column " + quoted(name) + ", expected each column once");
  }

  table.form = choose_form([&](const std::string& name) { return header.has(name); }, line.number,
                           [&] {
                             std::vector<std::string> names;
                             for (const CsvField& f : line.fields) names.push_back(f.text);
                             return found_columns(names);
                           });
  table.has_years = header.has("year");
  for (const std::string& name : LABEL_COLUMNS)
    if (header.has(name)) {
      header.label = name;
      break;
    }

  // Used: the form's columns, the year, the label, in the header's order. An
  // unnamed first column holds the row names R's write.csv puts there: it is
  // passed over, neither used nor ignored aloud.
  const std::vector<std::string>& form_names = columns_of(table.form).names;
  for (std::size_t i = 0; i < line.fields.size(); ++i) {
    if (i == 0 && line.fields[i].text.empty() && line.fields.size() > 1) continue;
    const std::string name = lower(line.fields[i].text);
    const bool used = (header.has(name) && header.index.at(name) == i) &&
                      (name == "year" || name == header.label ||
                       std::find(form_names.begin(), form_names.end(), name) != form_names.end());
    (used ? table.used : table.ignored).push_back(line.fields[i].text);
    if (used && name == header.label) table.label_column = line.fields[i].text;
  }
  return header;
}

}  // namespace

StudyTable read_study_table(std::string_view bytes, const TableOptions& options) {
  CsvText text;
  try {
    text = split_csv(bytes, Separator::from_header);
  } catch (const CsvError& e) {
    throw TableError(e.line(), e.column(), e.what());
  }
  if (text.lines.empty())
    throw TableError(1, 1, "found no header row, expected column names such as study, year, ai, bi, ci, di");

  StudyTable table;
  table.separator = text.separator;
  table.line_ends = text.line_ends;
  const Header header = read_header(text.lines.front(), table);
  const bool decimal_comma = table.separator == ';';

  StudyRows rows(table, options.strict);
  for (std::size_t at = 1; at < text.lines.size(); ++at) {
    const CsvLine& line = text.lines[at];
    if (std::all_of(line.fields.begin(), line.fields.end(), [](const CsvField& f) { return f.text.empty(); })) continue;
    for (std::size_t i = header.width; i < line.fields.size(); ++i)
      if (!line.fields[i].text.empty())
        throw TableError(line.number, line.fields[i].column,
                         "found " + quoted(line.fields[i].text) + " beyond the " + std::to_string(header.width) +
                             " columns of the header, expected at most " + std::to_string(header.width) + " fields");
    rows.add(CsvRow(line, header, decimal_comma));
  }
  return table;
}

}  // namespace permut::tables
