// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "tables/study_rules.h"

#include <algorithm>
#include <cmath>

#include "printable/printable.h"

namespace permut::tables {
namespace {

constexpr double MAX_INT32 = 2147483647.0;

std::string fmt(double v) { return nine_digits(v); }

// What a study adds to the analysis.
struct Effect {
  // The variance is that of the logarithm of the odds ratio, not of the odds ratio itself.
  double odds_ratio = 0, variance = 0;
  std::int64_t subjects = 0;
  bool corrected = false;
};

// From the cells, or from events and group sizes.
Effect cells_effect(const TableRow& row, bool group_sizes) {
  // count() lets through only whole numbers from 0 to 2147483647, so the sums and differences
  // below are exact in double.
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
    // Group sizes become cells, and both forms share the rest: 4 events among 123 subjects leave b
    // = 119. The checks above keep b and d from going negative.
    b = n1 - a;
    d = n2 - c;
  }
  // An empty group must be refused before the correction below, which would turn its two zeros
  // into 1/2 and 1/2 and yield a finite odds ratio from no subjects.
  if (a + b == 0)
    row.fail(group_sizes ? "n1i" : "ai", group_sizes
                                             ? "found n1i = 0, expected a treated group of at least one subject"
                                             : "found ai = bi = 0, expected a treated group of at least one subject");
  if (c + d == 0)
    row.fail(group_sizes ? "n2i" : "ci", group_sizes
                                             ? "found n2i = 0, expected a control group of at least one subject"
                                             : "found ci = di = 0, expected a control group of at least one subject");
  Effect e;
  // Taken before the correction, so the added halves do not count as subjects.
  e.subjects = static_cast<std::int64_t>(a + b + c + d);
  // A zero cell makes the odds ratio or its variance infinite: the usual
  // continuity correction adds 1/2 to all four cells of that table.
  if (a == 0 || b == 0 || c == 0 || d == 0) {
    // Cells 0, 10, 5, 5 become 0.5, 10.5, 5.5, 5.5: the odds ratio is 0.0476 and the variance 2 +
    // 0.0952 + 0.1818 + 0.1818 = 2.459.
    a += 0.5;
    b += 0.5;
    c += 0.5;
    d += 0.5;
    e.corrected = true;
  }
  // No cell is zero any more, so neither division fails. Cells 4, 119, 11, 128 give 512 / 1309 =
  // 0.3911 and a variance of 0.3571.
  e.odds_ratio = (a * d) / (b * c);
  e.variance = 1 / a + 1 / b + 1 / c + 1 / d;
  return e;
}

Effect log_odds_effect(const TableRow& row) {
  Effect e;
  const double y = row.number("yi");
  e.variance = row.positive("vi", "a positive variance");
  e.subjects = static_cast<std::int64_t>(row.count("ni", 1));
  // yi is a log odds ratio and the tables hold the ratio itself: yi = 0 gives 1. The variance vi
  // is already on the log scale and stays as it is.
  e.odds_ratio = std::exp(y);
  return e;
}

Effect limits_effect(const TableRow& row) {
  Effect e;
  const double o = row.positive("or", "a positive odds ratio");
  const double lo = row.positive("lower", "a positive confidence limit");
  const double hi = row.positive("upper", "a positive confidence limit");
  if (lo > hi)
    row.fail("lower", "found lower = " + fmt(lo) + " above upper = " + fmt(hi) + ", expected the lower limit first");
  // Equal limits would give a variance of 0, whose weight 1/VAR is infinite.
  if (lo == hi) row.fail("lower", "found lower = upper = " + fmt(lo) + ", expected limits of positive width");
  if (o < lo || o > hi)
    row.fail("or", "found or = " + fmt(o) + " outside its limits " + fmt(lo) + " to " + fmt(hi) +
                       ", expected an odds ratio between them");
  e.subjects = static_cast<std::int64_t>(row.count("ni", 1));
  e.odds_ratio = o;
  // On the log scale the limits lie Z_95 standard errors either side of the centre, so this
  // quotient is the standard error. Limits 0.5 and 2 span log 4 = 1.386, which gives 1.386 / (2 *
  // Z_95). The odds ratio only has to lie between the limits, not at their centre.
  const double half_width = (std::log(hi) - std::log(lo)) / (2 * Z_95);
  e.variance = half_width * half_width;
  return e;
}

// The study's effect from the row, within what the program can take: the
// values are checked as the floats the program reads from the files.
Effect fill_effect(const TableRow& row, EffectForm form) {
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
  // An odds ratio comes from several columns, so a fault in it is reported at the first column of
  // the form.
  const std::string& first = columns_of(form).names.front();
  // Checked as a float because a value can be ordinary in double and still unusable there: 1e-40
  // is subnormal in single precision.
  if (const LimitFault fault = odds_ratio_fault(program_float(e.odds_ratio)); !fault.expected.empty())
    row.fail(first, "found values that give an odds ratio of " + fmt(e.odds_ratio) + ", expected " + fault.expected);
  // Only the log odds form has the variance as a column of its own, so only there can the message
  // point at it.
  if (const LimitFault fault = variance_fault(program_float(e.variance)); !fault.expected.empty())
    row.fail(form == EffectForm::log_odds ? "vi" : first,
             "found values that give a variance of " + fmt(e.variance) + ", expected " + fault.expected);
  return e;
}

// The columns of the row's form (and the year) that hold no value.
std::vector<std::string> missing_columns(const TableRow& row, bool has_years, EffectForm form) {
  std::vector<std::string> missing;
  std::vector<std::string> needed = columns_of(form).names;
  // The year goes first, so a dropped row lists it ahead of the effect columns.
  if (has_years) needed.insert(needed.begin(), "year");
  for (const auto& name : needed)
    if (row.missing(name)) missing.push_back(name);
  return missing;
}

// The year of a row of a table with years.
std::int64_t read_year(const TableRow& row) {
  const std::optional<double> y = row.year_number();
  // The empty case is tested first because the other tests read *y. The bound also catches
  // infinity, which equals its own floor, and keeps the cast below in range. fail() must not
  // return, or an empty year would be read.
  if (!y || *y != std::floor(*y) || std::fabs(*y) > 1e9) {
    const std::string t = row.text("year");
    row.fail("year", "found " + (t.empty() ? std::string("an empty field") : quoted(t)) +
                         " in column \"year\", expected a year as a whole number");
  }
  return static_cast<std::int64_t>(*y);
}

}  // namespace

// The order matters twice: choose_form() settles ties in favour of the earlier form, and errors
// about derived values point at the first name of a form. The array is static, so references and
// pointers into it stay valid.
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
  // Reached only for a value that forms() does not list; the result is a reference, so something
  // has to be returned.
  return forms()[0];
}

std::string quoted(const std::string& s) {
  std::string text = "\"";
  text += printable(s);
  text += '"';
  return text;
}

std::string found_columns(const std::vector<std::string>& names) {
  constexpr std::size_t SHOWN = 12;
  std::string shown;
  // At most 12 names are written out: of 15, the last three become "and 3 more".
  for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i) shown += (i ? ", " : "") + quoted(names[i]);
  if (names.size() > SHOWN) shown += " and " + std::to_string(names.size() - SHOWN) + " more";
  return (names.size() == 1 ? "the one column " : "the columns ") + shown;
}

// Counts for each form how many of its columns are present and accepts exactly one complete form.
// `has` is asked for lower-case names, and `found` is called only when its text is needed for a
// message.
EffectForm choose_form(const std::function<bool(const std::string&)>& has, int line,
                       const std::function<std::string()>& found) {
  std::vector<const FormColumns*> complete;
  const FormColumns* closest = nullptr;
  std::size_t closest_present = 0;
  for (const auto& f : forms()) {
    const std::size_t present = static_cast<std::size_t>(std::count_if(f.names.begin(), f.names.end(), has));
    if (present == f.names.size()) complete.push_back(&f);
    // Strictly greater, so the earlier form wins a tie: with only ai and ci present, both count
    // forms have two columns and the message asks for bi, di.
    if (present > closest_present) {
      closest = &f;
      closest_present = present;
    }
  }
  const std::string all_forms = "ai, bi, ci, di; or ai, n1i, ci, n2i; or yi, vi, ni; or or, lower, upper, ni";
  if (complete.empty()) {
    std::string missing;
    // closest stays null when no column of any form is present; missing is then empty, and the
    // last message lists the columns found instead.
    if (closest != nullptr)
      for (const auto& n : closest->names)
        if (!has(n)) missing += (missing.empty() ? "" : ", ") + n;
    // Without subject counts the log odds ratios alone cannot be used: say why.
    if (missing == "ni")
      throw TableError(line, 1,
                       "found " + form_columns(closest->form).substr(0, form_columns(closest->form).rfind(',')) +
                           " but no column ni, expected the number of subjects of each study in a column ni: the "
                           "subject counts weight the stability statistic, and permut cannot run without them");
    throw TableError(line, 1,
                     (missing.empty() ? "found no effect columns among " + found()
                                      : "found no column " + missing + " for " + form_columns(closest->form)) +
                         ", expected the columns of one effect form: " + all_forms);
  }
  // Columns ai, bi, ci, di, n1i, n2i complete two forms at once. Nothing here ranks one above the
  // other, so the table is refused.
  if (complete.size() > 1)
    throw TableError(line, 1,
                     "found the columns of two effect forms (" + form_columns(complete[0]->form) + " and " +
                         form_columns(complete[1]->form) + "), expected those of one");
  return complete[0]->form;
}

double TableRow::count(const std::string& name, int least) const {
  const double v = number(name);
  const std::string found = "found " + quoted(text(name)) + " in column " + quoted(name);
  if (v < least)
    fail(name, found + (least == 0 ? ", expected a count of 0 or more"
                                   : ", expected a number of subjects of at least " + std::to_string(least)));
  if (v != std::floor(v)) fail(name, found + ", expected a whole number");
  // This bound lets callers cast the result to a 64-bit integer and add four of them without
  // overflow.
  if (v > MAX_INT32) fail(name, found + ", expected a count of at most 2147483647");
  return v;
}

double TableRow::positive(const std::string& name, const std::string& meaning) const {
  const double v = number(name);
  // Written as !(v > 0) so that NaN would fail too; v <= 0 would let it pass.
  if (!(v > 0)) fail(name, "found " + quoted(text(name)) + " in column " + quoted(name) + ", expected " + meaning);
  return v;
}

// Takes one row through dropping, the study limit, its own values and the limits over all rows so
// far. The study is stored last, so a row that fails a check never enters table.studies.
void StudyRows::add(const TableRow& row) {
  StudyTable& table = table_;
  Study s;
  s.line = row.line();
  s.by_row = row.by_row();
  s.labelled = !row.label().empty();
  // An unlabelled study gets its position as label; the labelled flag keeps study_name() from
  // printing that position twice.
  s.label = s.labelled ? row.label() : row.where();
  if (!strict_) {
    // Incomplete rows leave before anything is counted, so they use up no place under MAXDIM and
    // touch neither the extremes nor the subject total. In strict mode they go on to the readers
    // below instead.
    if (std::vector<std::string> missing = missing_columns(row, table.has_years, table.form); !missing.empty()) {
      table.dropped.push_back({s.line, s.label, s.labelled, std::move(missing), s.by_row});
      return;
    }
  }
  if (table.studies.size() == static_cast<std::size_t>(MAXDIM))
    throw TableError(
        row.line(), 1,
        "found study " + std::to_string(MAXDIM + 1) + ", expected at most " + std::to_string(MAXDIM) + " studies",
        row.label());
  if (table.has_years) s.year = read_year(row);
  const Effect e = fill_effect(row, table.form);
  s.odds_ratio = e.odds_ratio;
  s.variance = e.variance;
  s.subjects = e.subjects;
  s.corrected = e.corrected;

  // The first study sets both extremes through any_. The positions are kept because the message
  // may have to name an earlier row.
  if (!any_ || s.odds_ratio < smallest_) {
    smallest_ = s.odds_ratio;
    smallest_at_ = row.where();
  }
  if (!any_ || s.odds_ratio > largest_) {
    largest_ = s.odds_ratio;
    largest_at_ = row.where();
  }
  any_ = true;
  // Comparing the two extremes covers each pair of studies. fill_effect() has refused ratios that
  // are not positive, so the divisor is not zero. Ratios 1e-8 and 1e8 are 1e16 apart and fail;
  // 1e-7 and 1e7 pass.
  if (largest_ / smallest_ > MAX_ODDS_RATIO_SPREAD)
    row.fail(columns_of(table.form).names.front(),
             "found odds ratios from " + fmt(smallest_) + " (" + smallest_at_ + ") to " + fmt(largest_) + " (" +
                 largest_at_ + "), expected a largest at most " + fmt(MAX_ODDS_RATIO_SPREAD) +
                 " times the smallest: the program's statistic squares the changes of the pooled odds ratio, "
                 "which then overflow single precision");

  // The sum is exact in double, and the check after each study stops at the row that passes the
  // limit: two studies of 1500000000 subjects fail at the second.
  total_subjects_ += static_cast<double>(s.subjects);
  if (total_subjects_ > static_cast<double>(MAX_TOTAL_SUBJECTS))
    throw TableError(row.line(), 1,
                     "found " + fmt(total_subjects_) + " subjects up to this study, expected at most 2147483647 in all",
                     row.label());
  table.studies.push_back(std::move(s));
}

// Keeps the order of forms(). choose_form() cuts this text at its last comma to leave out ni, so
// ni has to stay last in its forms.
std::string form_columns(EffectForm form) {
  std::string s;
  for (const auto& n : columns_of(form).names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// Must agree with how the effect functions fill subjects; for events, the four cells add up to n1i
// + n2i.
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
  const std::string line = (study.by_row ? "row " : "line ") + std::to_string(study.line);
  const std::string year = has_years ? std::to_string(study.year) : std::string();
  if (study.labelled) return printable(study.label) + " (" + (has_years ? year + ", " : "") + line + ")";
  return line + (has_years ? " (" + year + ")" : "");
}

}  // namespace permut::tables
