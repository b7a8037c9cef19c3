// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "tables/study_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>

#include "printable/printable.h"
#include "tables/csv.h"

namespace permut::tables {
namespace {

constexpr double MAX_INT32 = 2147483647.0;

// The columns of each form, in the order the messages name them.
struct FormColumns {
  EffectForm form;
  std::vector<std::string> names;
};
const std::array<FormColumns, 4>& forms() {
  static const std::array<FormColumns, 4> all{{
      {EffectForm::cells, {"ai", "bi", "ci", "di"}},
      {EffectForm::events, {"ai", "n1i", "ci", "n2i"}},
      {EffectForm::log_odds, {"yi", "vi", "ni"}},
      {EffectForm::limits, {"or", "lower", "upper", "ni"}},
  }};
  return all;
}
const FormColumns& columns_of(EffectForm form) {
  for (const auto& f : forms())
    if (f.form == form) return f;
  return forms()[0];
}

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

// Text of the table in a message: quoted, its control characters escaped.
std::string quoted(const std::string& s) {
  std::string text = "\"";
  text += printable(s);
  text += '"';
  return text;
}

std::string fmt(double v) { return nine_digits(v); }

// The header: where each known column is, and what the table holds.
struct Header {
  int line = 1;
  std::size_t width = 0;                     // its number of fields
  std::map<std::string, std::size_t> index;  // known columns, lower case
  std::string label;                         // the label column, lower case, or ""
  bool has(const std::string& name) const { return index.count(name) > 0; }
};

// One data row, its fields looked up by column name.
class Row {
 public:
  Row(const CsvLine& line, const Header& header, bool decimal_comma)
      : line_(line), header_(header), decimal_comma_(decimal_comma) {
    if (!header.label.empty() && !is_missing(text(header.label))) label_ = text(header.label);
  }

  int line() const { return line_.number; }
  const std::string& label() const { return label_; }
  int column(const std::string& name) const {
    const std::size_t at = header_.index.at(name);
    return at < line_.fields.size() ? line_.fields[at].column : line_.end_column;
  }
  const std::string& text(const std::string& name) const {
    static const std::string none;
    const std::size_t at = header_.index.at(name);
    return at < line_.fields.size() ? line_.fields[at].text : none;
  }
  [[noreturn]] void fail(const std::string& name, const std::string& what) const {
    throw TableError(line(), column(name), what, label_);
  }

  // A finite number.
  double number(const std::string& name) const {
    const std::string& t = text(name);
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
  // A whole number from `least` to 2147483647.
  double count(const std::string& name, int least = 0) const {
    const double v = number(name);
    const std::string found = "found " + quoted(text(name)) + " in column " + quoted(name);
    if (v < least)
      fail(name, found + (least == 0 ? ", expected a count of 0 or more"
                                     : ", expected a number of subjects of at least " + std::to_string(least)));
    if (v != std::floor(v)) fail(name, found + ", expected a whole number");
    if (v > MAX_INT32) fail(name, found + ", expected a count of at most 2147483647");
    return v;
  }
  double positive(const std::string& name, const std::string& meaning) const {
    const double v = number(name);
    if (!(v > 0)) fail(name, "found " + quoted(text(name)) + " in column " + quoted(name) + ", expected " + meaning);
    return v;
  }

 private:
  const CsvLine& line_;
  const Header& header_;
  bool decimal_comma_;
  std::string label_;
};

// The header's names, for a message: "the columns \"a\", \"b\"", the first 12.
std::string found_columns(const CsvLine& line) {
  constexpr std::size_t SHOWN = 12;
  std::string names;
  for (std::size_t i = 0; i < line.fields.size() && i < SHOWN; ++i)
    names += (i ? ", " : "") + quoted(line.fields[i].text);
  if (line.fields.size() > SHOWN) names += " and " + std::to_string(line.fields.size() - SHOWN) + " more";
  return (line.fields.size() == 1 ? "the one column " : "the columns ") + names;
}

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

  std::vector<const FormColumns*> complete;
  const FormColumns* closest = nullptr;
  std::size_t closest_present = 0;
  for (const auto& f : forms()) {
    const std::size_t present = static_cast<std::size_t>(
        std::count_if(f.names.begin(), f.names.end(), [&](const std::string& n) { return header.has(n); }));
    if (present == f.names.size()) complete.push_back(&f);
    if (present > closest_present) {
      closest = &f;
      closest_present = present;
    }
  }
  const std::string all_forms = "ai, bi, ci, di; or ai, n1i, ci, n2i; or yi, vi, ni; or or, lower, upper, ni";
  if (complete.empty()) {
    std::string missing;
    if (closest != nullptr)
      for (const auto& n : closest->names)
        if (!header.has(n)) missing += (missing.empty() ? "" : ", ") + n;
    // Without subject counts the log odds ratios alone cannot be used: say why.
    if (missing == "ni")
      throw TableError(line.number, 1,
                       "found " + form_columns(closest->form).substr(0, form_columns(closest->form).rfind(',')) +
                           " but no column ni, expected the number of subjects of each study in a column ni: the "
                           "subject counts weight the stability statistic, and permut cannot run without them");
    throw TableError(line.number, 1,
                     (missing.empty() ? "found no effect columns among " + found_columns(line)
                                      : "found no column " + missing + " for " + form_columns(closest->form)) +
                         ", expected the columns of one effect form: " + all_forms);
  }
  if (complete.size() > 1)
    throw TableError(line.number, 1,
                     "found the columns of two effect forms (" + form_columns(complete[0]->form) + " and " +
                         form_columns(complete[1]->form) + "), expected those of one");
  table.form = complete[0]->form;
  table.has_years = header.has("year");
  for (const std::string& name : LABEL_COLUMNS)
    if (header.has(name)) {
      header.label = name;
      break;
    }

  // Used: the form's columns, the year, the label, in the header's order. An
  // unnamed first column holds the row names R's write.csv puts there: it is
  // passed over, neither used nor ignored aloud.
  const std::vector<std::string>& form_names = complete[0]->names;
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

// What a study adds to the analysis.
struct Effect {
  double odds_ratio = 0, variance = 0;
  std::int64_t subjects = 0;
  bool corrected = false;
};

// From the cells, or from events and group sizes.
Effect cells_effect(const Row& row, bool group_sizes) {
  double a = row.count("ai"), c = row.count("ci");
  double b, d;
  if (!group_sizes) {
    b = row.count("bi");
    d = row.count("di");
  } else {
    const double n1 = row.count("n1i"), n2 = row.count("n2i");
    if (a > n1)
      row.fail("ai",
               "found ai = " + fmt(a) + " above n1i = " + fmt(n1) + ", expected events of at most the group size");
    if (c > n2)
      row.fail("ci",
               "found ci = " + fmt(c) + " above n2i = " + fmt(n2) + ", expected events of at most the group size");
    b = n1 - a;
    d = n2 - c;
  }
  if (a + b == 0)
    row.fail(group_sizes ? "n1i" : "ai", group_sizes
                                             ? "found n1i = 0, expected a treated group of at least one subject"
                                             : "found ai = bi = 0, expected a treated group of at least one subject");
  if (c + d == 0)
    row.fail(group_sizes ? "n2i" : "ci", group_sizes
                                             ? "found n2i = 0, expected a control group of at least one subject"
                                             : "found ci = di = 0, expected a control group of at least one subject");
  Effect e;
  e.subjects = static_cast<std::int64_t>(a + b + c + d);
  // A zero cell makes the odds ratio or its variance infinite: the usual
  // continuity correction adds 1/2 to all four cells of that table.
  if (a == 0 || b == 0 || c == 0 || d == 0) {
    a += 0.5;
    b += 0.5;
    c += 0.5;
    d += 0.5;
    e.corrected = true;
  }
  e.odds_ratio = (a * d) / (b * c);
  e.variance = 1 / a + 1 / b + 1 / c + 1 / d;
  return e;
}

Effect log_odds_effect(const Row& row) {
  Effect e;
  const double y = row.number("yi");
  e.variance = row.positive("vi", "a positive variance");
  e.subjects = static_cast<std::int64_t>(row.count("ni", 1));
  e.odds_ratio = std::exp(y);
  return e;
}

Effect limits_effect(const Row& row) {
  Effect e;
  const double o = row.positive("or", "a positive odds ratio");
  const double lo = row.positive("lower", "a positive confidence limit");
  const double hi = row.positive("upper", "a positive confidence limit");
  if (lo > hi)
    row.fail("lower", "found lower = " + fmt(lo) + " above upper = " + fmt(hi) + ", expected the lower limit first");
  if (lo == hi) row.fail("lower", "found lower = upper = " + fmt(lo) + ", expected limits of positive width");
  if (o < lo || o > hi)
    row.fail("or", "found or = " + fmt(o) + " outside its limits " + fmt(lo) + " to " + fmt(hi) +
                       ", expected an odds ratio between them");
  e.subjects = static_cast<std::int64_t>(row.count("ni", 1));
  e.odds_ratio = o;
  const double half_width = (std::log(hi) - std::log(lo)) / (2 * Z_95);
  e.variance = half_width * half_width;
  return e;
}

// The study's effect from the row, within what the program can take: the
// values are checked as the floats the program reads from the files.
Effect fill_effect(const Row& row, EffectForm form) {
  Effect e;
  switch (form) {
    case EffectForm::cells:
      e = cells_effect(row, false);
      break;
    case EffectForm::events:
      e = cells_effect(row, true);
      break;
    case EffectForm::log_odds:
      e = log_odds_effect(row);
      break;
    case EffectForm::limits:
      e = limits_effect(row);
      break;
  }
  const std::string& first = columns_of(form).names.front();
  if (const LimitFault fault = odds_ratio_fault(program_float(e.odds_ratio)); !fault.expected.empty())
    row.fail(first, "found values that give an odds ratio of " + fmt(e.odds_ratio) + ", expected " + fault.expected);
  if (const LimitFault fault = variance_fault(program_float(e.variance)); !fault.expected.empty())
    row.fail(form == EffectForm::log_odds ? "vi" : first,
             "found values that give a variance of " + fmt(e.variance) + ", expected " + fault.expected);
  return e;
}

// The columns of the row's form (and the year) that hold no value.
std::vector<std::string> missing_columns(const Row& row, const Header& header, EffectForm form) {
  std::vector<std::string> missing;
  std::vector<std::string> needed = columns_of(form).names;
  if (header.has("year")) needed.insert(needed.begin(), "year");
  for (const auto& name : needed)
    if (is_missing(row.text(name))) missing.push_back(name);
  return missing;
}

// The year of a row of a table with years.
std::int64_t read_year(const Row& row) {
  const std::string& t = row.text("year");
  const std::optional<double> y = t.empty() ? std::nullopt : parse_number(t, false);
  if (!y || *y != std::floor(*y) || std::fabs(*y) > 1e9)
    row.fail("year", "found " + (t.empty() ? std::string("an empty field") : quoted(t)) +
                         " in column \"year\", expected a year as a whole number");
  return static_cast<std::int64_t>(*y);
}

// The smallest and the largest odds ratio so far, which must stay within
// MAX_ODDS_RATIO_SPREAD of each other.
struct Spread {
  double smallest = 0, largest = 0;
  int smallest_line = 0, largest_line = 0;

  void add(const Row& row, double odds_ratio, EffectForm form) {
    if (smallest_line == 0 || odds_ratio < smallest) {
      smallest = odds_ratio;
      smallest_line = row.line();
    }
    if (largest_line == 0 || odds_ratio > largest) {
      largest = odds_ratio;
      largest_line = row.line();
    }
    if (largest / smallest > MAX_ODDS_RATIO_SPREAD)
      row.fail(columns_of(form).names.front(),
               "found odds ratios from " + fmt(smallest) + " (line " + std::to_string(smallest_line) + ") to " +
                   fmt(largest) + " (line " + std::to_string(largest_line) + "), expected a largest at most " +
                   fmt(MAX_ODDS_RATIO_SPREAD) +
                   " times the smallest: the program's statistic squares the changes of the pooled odds ratio, "
                   "which then overflow single precision");
  }
};

}  // namespace

std::string form_columns(EffectForm form) {
  std::string s;
  for (const auto& n : columns_of(form).names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

std::string subjects_source(EffectForm form) {
  switch (form) {
    case EffectForm::cells:
      return "ai + bi + ci + di";
    case EffectForm::events:
      return "n1i + n2i";
    case EffectForm::log_odds:
    case EffectForm::limits:
      return "ni";
  }
  return {};
}

std::string study_name(const Study& study, bool has_years) {
  const std::string line = "line " + std::to_string(study.line);
  const std::string year = has_years ? std::to_string(study.year) : std::string();
  if (study.labelled) return printable(study.label) + " (" + (has_years ? year + ", " : "") + line + ")";
  return line + (has_years ? " (" + year + ")" : "");
}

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

  double total_subjects = 0;
  Spread spread;
  for (std::size_t at = 1; at < text.lines.size(); ++at) {
    const CsvLine& line = text.lines[at];
    if (std::all_of(line.fields.begin(), line.fields.end(), [](const CsvField& f) { return f.text.empty(); })) continue;
    for (std::size_t i = header.width; i < line.fields.size(); ++i)
      if (!line.fields[i].text.empty())
        throw TableError(line.number, line.fields[i].column,
                         "found " + quoted(line.fields[i].text) + " beyond the " + std::to_string(header.width) +
                             " columns of the header, expected at most " + std::to_string(header.width) + " fields");
    const Row row(line, header, decimal_comma);

    Study s;
    s.line = line.number;
    s.labelled = !row.label().empty();
    s.label = s.labelled ? row.label() : "line " + std::to_string(line.number);
    if (!options.strict) {
      if (std::vector<std::string> missing = missing_columns(row, header, table.form); !missing.empty()) {
        table.dropped.push_back({line.number, s.label, s.labelled, std::move(missing)});
        continue;
      }
    }
    if (table.studies.size() == static_cast<std::size_t>(MAXDIM))
      throw TableError(
          line.number, 1,
          "found study " + std::to_string(MAXDIM + 1) + ", expected at most " + std::to_string(MAXDIM) + " studies",
          row.label());
    if (table.has_years) s.year = read_year(row);
    const Effect e = fill_effect(row, table.form);
    s.odds_ratio = e.odds_ratio;
    s.variance = e.variance;
    s.subjects = e.subjects;
    s.corrected = e.corrected;
    spread.add(row, s.odds_ratio, table.form);
    total_subjects += static_cast<double>(s.subjects);
    if (total_subjects > static_cast<double>(MAX_TOTAL_SUBJECTS))
      throw TableError(
          line.number, 1,
          "found " + fmt(total_subjects) + " subjects up to this study, expected at most 2147483647 in all",
          row.label());
    table.studies.push_back(std::move(s));
  }
  return table;
}

}  // namespace permut::tables
