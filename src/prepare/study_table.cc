/*
 * Turns the bytes of a CSV table into checked studies, each reduced to an odds ratio, a variance
 * and a subject count. read_study_table splits the text, maps known header names to field
 * positions and settles on the one effect form whose columns are all present. Each data row then
 * becomes a Row, from which fill_effect computes the study. Row converts fields on demand and
 * throws TableError at the field's own column, so the first fault ends the reading and no partial
 * table is returned.
 */
#include "prepare/study_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "files/csv.h"

namespace permut::prepare {
namespace {

// Kept as a double because counts are checked as doubles; whole numbers of this size are exact
// there, so the comparisons are too.
constexpr double MAX_INT32 = 2147483647.0;

// The columns of each form, in the order the messages name them.
struct FormColumns {
  EffectForm form;
  std::vector<std::string> names;
};
// Returns a reference to one static array, since read_study_table keeps pointers to its elements.
// The order matters: it settles ties for the closest form, and a form's first name is where
// fill_effect reports a result out of range.
const std::array<FormColumns, 4>& forms() {
  static const std::array<FormColumns, 4> all{{
      {EffectForm::cells, {"ai", "bi", "ci", "di"}},
      {EffectForm::events, {"ai", "n1i", "ci", "n2i"}},
      {EffectForm::log_odds, {"yi", "vi", "ni"}},
      {EffectForm::limits, {"or", "lower", "upper", "ni"}},
  }};
  return all;
}

// Expects a name already in lower case.
bool is_known_column(const std::string& name) {
  if (name == "study" || name == "year") return true;
  for (const auto& f : forms())
    if (std::find(f.names.begin(), f.names.end(), name) != f.names.end()) return true;
  return false;
}

// Changes ASCII letters only, whatever the locale; bytes of UTF-8 characters pass through
// untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A plain decimal number: sign, digits with one decimal mark, exponent.
// Infinities, NaN and hexadecimal forms are not numbers here.
std::optional<double> parse_number(std::string_view text, bool decimal_comma) {
  // The copy lets a decimal comma be overwritten and gives strtod a terminated string.
  std::string s(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false, mark = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits = true;
    } else if ((s[i] == '.' || (decimal_comma && s[i] == ',')) && !mark) {
      // Only one mark is taken. In "1.234,5" the comma ends the scan, and the text left over makes
      // the whole field invalid.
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
    // Refuses "1e" and "1e+", which strtod would quietly read as 1.
    if (i == exponent) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The syntax is settled by now, but the size is not: "1e999" comes back infinite, and callers
  // must refuse it.
  return std::strtod(s.c_str(), nullptr);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// One data row, its fields looked up by column name.
class Row {
 public:
  // Takes over the fields but only refers to the index, so the map must outlive the row.
  Row(std::vector<files::CsvField> fields, const std::map<std::string, std::size_t>& index, int line_no,
      int end_column, bool decimal_comma)
      : fields_(std::move(fields)), index_(index), line_(line_no), end_column_(end_column),
        decimal_comma_(decimal_comma) {}

  int line() const { return line_; }
  int column(const std::string& name) const {
    // Throws std::out_of_range for a name the header lacks, so callers ask only for columns known
    // to be present.
    const std::size_t at = index_.at(name);
    // A row shorter than the header has no such field; the fault is then placed at the end of the
    // line.
    return at < fields_.size() ? fields_[at].column : end_column_;
  }
  const std::string& text(const std::string& name) const {
    // Static, so the reference returned for a missing field stays valid. Such a field reads as
    // empty.
    static const std::string none;
    const std::size_t at = index_.at(name);
    return at < fields_.size() ? fields_[at].text : none;
  }
  [[noreturn]] void fail(const std::string& name, const std::string& what) const {
    throw TableError(line_, column(name), what);
  }

  // A finite number; `meaning` completes "expected ..." ("a number").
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
  // A whole number from 0 to 2147483647.
  double count(const std::string& name) const {
    // Judged by value, not spelling: "3.0" and "1e2" are accepted. The sign is tested first, so
    // -1.5 is reported as negative, not as fractional.
    const double v = number(name);
    const std::string found = "found " + quoted(text(name)) + " in column " + quoted(name);
    if (v < 0) fail(name, found + ", expected a count of 0 or more");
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
  std::vector<files::CsvField> fields_;
  const std::map<std::string, std::size_t>& index_;
  int line_, end_column_;
  bool decimal_comma_;
};

std::string fmt(double v) {
  std::ostringstream s;
  s.precision(9);
  s << v;
  return s.str();
}

// The study's effect from the row, in double.
void fill_effect(const Row& row, EffectForm form, Study& s) {
  switch (form) {
    case EffectForm::cells:
    case EffectForm::events: {
      const bool cells = form == EffectForm::cells;
      double a = row.count("ai"), c = row.count("ci");
      double b, d;
      if (cells) {
        b = row.count("bi");
        d = row.count("di");
      } else {
        const double n1 = row.count("n1i"), n2 = row.count("n2i");
        if (a > n1)
          row.fail("ai", "found ai = " + fmt(a) + " above n1i = " + fmt(n1) +
                             ", expected events of at most the group size");
        if (c > n2)
          row.fail("ci", "found ci = " + fmt(c) + " above n2i = " + fmt(n2) +
                             ", expected events of at most the group size");
        // Group sizes are reduced to cells so that both forms share the rest: 4 events of 123
        // leave b = 119. The checks above keep b and d from going negative.
        b = n1 - a;
        d = n2 - c;
      }
      // Must come before the correction below, which would turn an empty group into one of 0.5 +
      // 0.5 subjects.
      if (a + b == 0)
        row.fail(cells ? "ai" : "n1i", cells ? "found ai = bi = 0, expected a treated group of at least one subject"
                                             : "found n1i = 0, expected a treated group of at least one subject");
      if (c + d == 0)
        row.fail(cells ? "ci" : "n2i", cells ? "found ci = di = 0, expected a control group of at least one subject"
                                             : "found n2i = 0, expected a control group of at least one subject");
      // Taken before the correction, which would add two subjects that do not exist.
      s.subjects = static_cast<std::int64_t>(a + b + c + d);
      // A zero cell would make the ratio zero or a division by zero, and the variance infinite.
      // Cells 0, 10, 5, 5 become 0.5, 10.5, 5.5, 5.5, giving an odds ratio of about 0.0476 and a
      // variance of about 2.459.
      if (a == 0 || b == 0 || c == 0 || d == 0) {
        a += 0.5;
        b += 0.5;
        c += 0.5;
        d += 0.5;
        s.corrected = true;
      }
      s.odds_ratio = (a * d) / (b * c);
      s.variance = 1 / a + 1 / b + 1 / c + 1 / d;
      break;
    }
    case EffectForm::log_odds: {
      const double y = row.number("yi");
      s.variance = row.positive("vi", "a positive variance");
      s.subjects = static_cast<std::int64_t>(row.count("ni"));
      // The variance stays on the log scale while the ratio leaves it. A large yi can overflow to
      // infinity here, which the check at the end catches.
      s.odds_ratio = std::exp(y);
      break;
    }
    case EffectForm::limits: {
      const double o = row.positive("or", "a positive odds ratio");
      const double lo = row.positive("lower", "a positive confidence limit");
      const double hi = row.positive("upper", "a positive confidence limit");
      if (lo > hi)
        row.fail("lower", "found lower = " + fmt(lo) + " above upper = " + fmt(hi) +
                              ", expected the lower limit first");
      if (lo == hi)
        row.fail("lower", "found lower = upper = " + fmt(lo) + ", expected limits of positive width");
      // A ratio equal to one of its limits is accepted.
      if (o < lo || o > hi)
        row.fail("or", "found or = " + fmt(o) + " outside its limits " + fmt(lo) + " to " + fmt(hi) +
                           ", expected an odds ratio between them");
      s.subjects = static_cast<std::int64_t>(row.count("ni"));
      s.odds_ratio = o;
      // The limits are symmetric on the log scale, 2 x Z_95 standard errors apart, so this value
      // is the standard error itself. Limits 0.5 and 2 give 1.386294 / 3.919928 = 0.35365, a
      // variance of about 0.12507.
      const double half_width = (std::log(hi) - std::log(lo)) / (2 * Z_95);
      s.variance = half_width * half_width;
      break;
    }
  }
  // The program holds both in single precision: they must stay positive and
  // finite there.
  const auto fits = [](double v) {
    // Tested after narrowing, because 1e-50 is positive as a double but becomes 0 as a float.
    const float f = static_cast<float>(v);
    return std::isfinite(f) && f > 0;
  };
  // A derived value has no column of its own, so the fault is placed at the form's first one, such
  // as "ai".
  const std::string first = form_columns(form).substr(0, form_columns(form).find(','));
  if (!fits(s.odds_ratio))
    row.fail(first, "found values that give an odds ratio of " + fmt(s.odds_ratio) +
                        ", expected one that is positive and finite in single precision");
  if (!fits(s.variance))
    row.fail(first, "found values that give a variance of " + fmt(s.variance) +
                        ", expected one that is positive and finite in single precision");
}

}  // namespace

// fill_effect cuts this text at its first comma, so the separator matters beyond the messages.
std::string form_columns(EffectForm form) {
  for (const auto& f : forms()) {
    if (f.form != form) continue;
    std::string s;
    for (const auto& n : f.names) s += (s.empty() ? "" : ", ") + n;
    return s;
  }
  return {};
}

StudyTable read_study_table(std::string_view bytes) {
  files::CsvText text;
  // Rethrown with its position so that callers handle one exception type for all faults.
  try {
    text = files::split_csv(bytes, files::Separator::from_header);
  } catch (const files::CsvError& e) {
    throw TableError(e.line(), e.column(), e.what());
  }
  if (text.lines.empty())
    throw TableError(1, 1, "found no header row, expected column names such as study, year, ai, bi, ci, di");
  const int header_line = text.lines.front().number;

  StudyTable table;
  table.separator = text.separator;
  // A comma can be a decimal mark only where it does not separate fields.
  const bool decimal_comma = table.separator == ';';

  // The header: known names, each once.
  const std::vector<files::CsvField>& header = text.lines.front().fields;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string name = lower(header[i].text);
    if (!is_known_column(name)) continue;
    // emplace refuses a name already present. Case is folded first, so "AI" and "ai" clash, while
    // unknown columns may repeat.
    if (!index.emplace(name, i).second)
      throw TableError(header_line, header[i].column,
                       "found a second column " + quoted(name) + ", expected each column once");
  }
  const auto has = [&](const std::string& n) { return index.count(n) > 0; };

  // Exactly one complete effect form.
  std::vector<const FormColumns*> complete;
  const FormColumns* closest = nullptr;
  std::size_t closest_present = 0;
  for (const auto& f : forms()) {
    const std::size_t present = static_cast<std::size_t>(std::count_if(f.names.begin(), f.names.end(), has));
    if (present == f.names.size()) complete.push_back(&f);
    // Strictly greater, so a tie goes to the earlier form. With ai, ci and n1i the second form
    // leads 3 to 2, and only n2i is reported missing.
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
        if (!has(n)) missing += (missing.empty() ? "" : ", ") + n;
    throw TableError(header_line, 1,
                     (missing.empty() ? std::string("found no effect columns")
                                      : "found no column " + missing + " for " + form_columns(closest->form)) +
                         ", expected the columns of one effect form: " + all_forms);
  }
  // Forms share names, so ai, bi, ci, di, n1i and n2i complete two at once, and nothing tells
  // which to use.
  if (complete.size() > 1)
    throw TableError(header_line, 1,
                     "found the columns of two effect forms (" + form_columns(complete[0]->form) + " and " +
                         form_columns(complete[1]->form) + "), expected those of one");
  table.form = complete[0]->form;
  table.has_years = has("year");

  double total_subjects = 0;
  for (std::size_t at = 1; at < text.lines.size(); ++at) {
    files::CsvLine& line = text.lines[at];
    const int line_no = line.number;
    std::vector<files::CsvField>& fields = line.fields;
    // Also true for a row without fields. Skipped rows do not count towards MAX_COUNT.
    if (std::all_of(fields.begin(), fields.end(), [](const files::CsvField& f) { return f.text.empty(); })) continue;
    // Surplus empty fields, as left by trailing separators, are tolerated.
    for (std::size_t i = header.size(); i < fields.size(); ++i)
      if (!fields[i].text.empty())
        throw TableError(line_no, fields[i].column,
                         "found " + quoted(fields[i].text) + " beyond the " + std::to_string(header.size()) +
                             " columns of the header, expected at most " + std::to_string(header.size()) +
                             " fields");
    // The fields are moved away here; use row from now on.
    const Row row(std::move(fields), index, line_no, line.end_column, decimal_comma);
    // Tested before adding, so study 100 is accepted and study 101 fails at its own line.
    if (table.studies.size() == static_cast<std::size_t>(MAX_COUNT))
      throw TableError(line_no, 1,
                       "found study " + std::to_string(MAX_COUNT + 1) + ", expected at most " +
                           std::to_string(MAX_COUNT) + " studies");

    Study s;
    s.line = line_no;
    if (has("study")) s.label = row.text("study");
    if (table.has_years) {
      const std::string& t = row.text("year");
      // Years never take a decimal comma, even in a semicolon table. The 1e9 bound also refuses
      // infinity and keeps the cast below in range.
      const std::optional<double> y = t.empty() ? std::nullopt : parse_number(t, false);
      if (!y || *y != std::floor(*y) || std::fabs(*y) > 1e9)
        row.fail("year", "found " + (t.empty() ? std::string("an empty field") : quoted(t)) +
                             " in column \"year\", expected a year as a whole number");
      s.year = static_cast<std::int64_t>(*y);
    }
    fill_effect(row, table.form, s);
    total_subjects += static_cast<double>(s.subjects);
    // Checked after each study, so the message points at the row that crosses the limit.
    if (total_subjects > MAX_INT32)
      throw TableError(line_no, 1,
                       "found " + fmt(total_subjects) +
                           " subjects up to this study, expected at most 2147483647 in all");
    table.studies.push_back(std::move(s));
  }
  // A table with a header and no data rows is returned with no studies, not refused.
  return table;
}

}  // namespace permut::prepare
