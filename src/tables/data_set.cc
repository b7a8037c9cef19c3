// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "tables/data_set.h"

#include <algorithm>

#include "printable/printable.h"

namespace permut::tables {
namespace {

// Puts each name in double quotes after passing it through printable, separated by commas: ai and
// bi become "ai", "bi", and an empty list gives an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "\"" : ", \"") + printable(n) + "\"";
  return s;
}

// Dropped rows and ignored columns come from the table as read, corrections from the finished data
// set, so the corrected studies appear in the order of the analysis, which sorting by year can
// make different from the file's.
std::vector<DataWarning> warnings_of(const StudyTable& table, const DataSet& data) {
  std::vector<DataWarning> out;
  for (const DroppedRow& row : table.dropped) {
    // study_name words a Study, so the row's identifying fields are copied into one. Its year is
    // not filled in, which is why false is passed for the year below.
    Study named;
    named.label = row.study;
    named.labelled = row.labelled;
    named.line = row.line;
    named.by_row = row.by_row;
    out.push_back({WarningKind::row_dropped, row.line, row.study, row.columns,
                   study_name(named, false) + ": no value in " + (row.columns.size() == 1 ? "column " : "columns ") +
                       quoted_list(row.columns) + "; the row is left out"});
  }
  for (const Study& s : data.studies)
    if (s.corrected)
      out.push_back({WarningKind::table_corrected,
                     s.line,
                     s.label,
                     {},
                     study_name(s, data.has_years) + ": a zero cell; 1/2 added to all four cells"});
  const std::string from = subjects_source(table.form);
  for (const std::string& column : table.ignored) {
    // Matches ni in either case, but not n1i, which has three characters. A reader could expect ni
    // to supply the subjects, so its warning adds where they really come from.
    const bool subjects = column.size() == 2 && (column[0] == 'n' || column[0] == 'N') &&
                          (column[1] == 'i' || column[1] == 'I');
    out.push_back({WarningKind::column_ignored,
                   0,
                   {},
                   {column},
                   "column \"" + printable(column) + "\" ignored" +
                       (subjects ? ": the subjects come from " + from : std::string())});
  }
  return out;
}

const char* form_words(EffectForm form) {
  switch (form) {
    case EffectForm::cells:
      return "2x2 cells";
    case EffectForm::events:
      return "events and group sizes";
    case EffectForm::log_odds:
      return "log odds ratios and variances";
    case EffectForm::limits:
      return "odds ratios with 95 % limits";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new form lacks its words.
  return "";
}

// "Columns used: study (labels), year, ai, bi, ci, di; subjects from ai + bi +
// ci + di; column ni ignored."
std::string columns_line(const StudyTable& table) {
  std::string used;
  for (const auto& name : table.used)
    used += (used.empty() ? "" : ", ") + printable(name) + (name == table.label_column ? " (labels)" : "");
  std::string line = "Columns used: " + used + "; subjects from " + subjects_source(table.form);
  if (!table.ignored.empty()) {
    std::string ignored;
    // A column with an empty header would otherwise leave a gap between two commas.
    for (const auto& name : table.ignored)
      ignored += (ignored.empty() ? "" : ", ") + (name.empty() ? "(unnamed)" : printable(name));
    line += std::string(table.ignored.size() == 1 ? "; column " : "; columns ") + ignored + " ignored";
  }
  return line + ".";
}

std::string name_list(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : "; ") + n;
  return s;
}

}  // namespace

// Copies the studies, sorts them by year if there are years, then forms the steps in one pass with
// a running total of subjects. The limits are checked last, on the finished steps. step_per_study
// changes only how steps are formed; the studies are still sorted by year.
DataSet make_data_set(const StudyTable& table, bool step_per_study) {
  DataSet data;
  data.studies = table.studies;
  data.has_years = table.has_years;
  if (table.has_years)
    std::stable_sort(data.studies.begin(), data.studies.end(),
                     [](const Study& a, const Study& b) { return a.year < b.year; });

  std::int64_t subjects = 0;
  for (std::size_t i = 0; i < data.studies.size(); ++i) {
    const Study& s = data.studies[i];
    subjects += s.subjects;
    // Compares neighbours, so it relies on the sort above; the size test comes first to keep i + 1
    // within the vector. Example: years 1990, 1990, 1992 with 10, 20, 30 subjects give the steps
    // {2, 1990, 30} and {3, 1992, 60}; with one step per study, {1, 1990, 10} comes first and the
    // others follow unchanged.
    const bool last_of_year = i + 1 == data.studies.size() || data.studies[i + 1].year != s.year;
    if (step_per_study || !table.has_years || last_of_year)
      data.steps.push_back({static_cast<int>(i + 1), s.year, subjects});
  }

  // Taken from the table, not from the sorted copy, so that an error points to the first study row
  // of the file and not to the earliest year.
  const int first_line = table.studies.empty() ? table.no_study_line : table.studies.front().line;
  const std::size_t k = data.studies.size();
  const std::size_t dropped = table.dropped.size();
  // Must precede the next check: with no studies there are no steps, and data.steps.front() there
  // would be undefined.
  if (k < 2)
    throw TableError(first_line, 1,
                     "found " + std::to_string(k) + (k == 1 ? " study" : " studies") +
                         ", expected at least 2 (the analysis needs 2 steps or more" +
                         (dropped == 0 ? std::string()
                                       : "; " + std::to_string(dropped) + (dropped == 1 ? " row was" : " rows were") +
                                             " left out for missing values") +
                         ")");
  // With two studies or more, a single step can arise only when steps go by year and every study
  // shares one, so the message can name that year.
  if (data.steps.size() < 2)
    throw TableError(first_line, 1,
                     "found 1 step (all " + std::to_string(k) + " studies are from " +
                         std::to_string(data.steps.front().year) +
                         "), expected at least 2: use --by-study for one step per study");
  // The limit is on steps, not studies: many studies from a few years pass.
  if (data.steps.size() > static_cast<std::size_t>(MAXDIM))
    throw TableError(
        first_line, 1,
        "found " + std::to_string(data.steps.size()) + " steps, expected at most " + std::to_string(MAXDIM));
  return data;
}

namespace {

// The table is moved into the result first, and both later calls read it from there. warnings_of
// needs the data set, so it runs last, and not at all when make_data_set throws.
Prepared prepared_from(StudyTable table, const DataOptions& options) {
  Prepared p;
  p.table = std::move(table);
  p.data = make_data_set(p.table, options.step_per_study);
  p.warnings = warnings_of(p.table, p.data);
  return p;
}

}  // namespace

Prepared prepare_data_set(std::string_view bytes, const DataOptions& options) {
  return prepared_from(read_study_table(bytes, {.strict = options.strict}), options);
}

Prepared prepare_data_set(const StudyColumns& columns, const DataOptions& options) {
  return prepared_from(read_study_columns(columns, {.strict = options.strict}), options);
}

// step_per_study has to be the value the data set was prepared with: Prepared does not keep it,
// and the line on the steps is worded from it.
std::vector<std::string> summary_lines(const Prepared& p, std::string_view source, bool step_per_study) {
  const StudyTable& table = p.table;
  const DataSet& data = p.data;
  std::vector<std::string> lines;
  std::int64_t subjects = 0;
  for (const auto& s : data.studies) subjects += s.subjects;
  std::string read = "Read " + std::to_string(data.studies.size()) + " studies from " + printable(source) + " (" +
                     form_words(table.form) + "), " + std::to_string(subjects) + " subjects";
  if (data.has_years) {
    // The studies are sorted by year here, so the first and last hold the range.
    const auto first = data.studies.front().year, last = data.studies.back().year;
    read += ", " + (first == last ? "year " + std::to_string(first)
                                  : "years " + std::to_string(first) + " to " + std::to_string(last));
  }
  lines.push_back(read + ".");
  lines.push_back(columns_line(table));
  if (table.line_ends == LineEnds::cr)
    lines.push_back("The table's lines end in CR alone (as old Mac files do); they were read as lines.");
  if (!table.dropped.empty()) {
    std::vector<std::string> names;
    for (const DroppedRow& row : table.dropped) {
      Study s;
      s.label = row.study;
      s.labelled = row.labelled;
      s.line = row.line;
      s.by_row = row.by_row;
      names.push_back(study_name(s, false));
    }
    lines.push_back("Left out " + std::to_string(table.dropped.size()) +
                    (table.dropped.size() == 1 ? " row" : " rows") + " with a missing value: " + name_list(names) +
                    ".");
  }
  lines.push_back(std::to_string(data.steps.size()) + " information steps, " +
                  (step_per_study   ? "one per study"
                   : data.has_years ? "one per year"
                                    : "one per study in the table's order (no year column)") +
                  ".");
  // Only these two forms give the cells of a table; for the others a remark on zero cells would
  // mean nothing.
  if (table.form == EffectForm::cells || table.form == EffectForm::events) {
    std::vector<std::string> corrected;
    for (const auto& s : data.studies)
      if (s.corrected) corrected.push_back(study_name(s, data.has_years));
    if (corrected.empty())
      lines.push_back("No table has a zero cell: no correction was needed.");
    else
      lines.push_back("1/2 added to all four cells of " + std::to_string(corrected.size()) +
                      (corrected.size() == 1 ? " table" : " tables") +
                      " with a zero cell (the usual default): " + name_list(corrected) + ".");
  }
  return lines;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// data_files picks names by position, so a change of order here must be made there too.
const std::vector<std::string>& data_file_names() {
  static const std::vector<std::string> names{"OR.txt",       "VAR.txt",     "NoSubjects.txt",
                                              "YearStep.txt", "answers.txt", "steps.csv"};
  return names;
}

std::vector<DataFile> data_files(const DataSet& data, int runs) {
  std::string odds, variances, subjects, year_steps, steps = "step,year,studies,subjects\n";
  // The three files share this order: line i of each belongs to the same study.
  for (const Study& s : data.studies) {
    odds += nine_digits(s.odds_ratio) + "\n";
    variances += nine_digits(s.variance) + "\n";
    subjects += std::to_string(s.subjects) + "\n";
  }
  for (std::size_t j = 0; j < data.steps.size(); ++j) {
    const InformationStep& st = data.steps[j];
    year_steps += std::to_string(st.studies) + "\n";
    // Without years the field stays empty but keeps its comma, as in "1,,1,262", so the columns
    // still line up with the header.
    steps += std::to_string(j + 1) + "," + (data.has_years ? std::to_string(st.year) : std::string()) + "," +
             std::to_string(st.studies) + "," + std::to_string(st.subjects) + "\n";
  }
  const std::string answers = std::to_string(data.studies.size()) + "\n" + std::to_string(data.steps.size()) + "\n" +
                              std::to_string(runs) + "\n";
  const auto& n = data_file_names();
  return {{n[0], odds}, {n[1], variances}, {n[2], subjects}, {n[3], year_steps}, {n[4], answers}, {n[5], steps}};
}

}  // namespace permut::tables
