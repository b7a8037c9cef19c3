/*
 * Turns a parsed table of studies into the texts of the files permut reads. make_data_set() copies
 * and orders the studies, walks them once to form the cumulative steps, and throws if their number
 * does not fit; data_files() then only formats the result. Nothing is written to disk here.
 */
#include "prepare/data_set.h"

#include <algorithm>
#include <cstdio>

namespace permut::prepare {

std::string nine_digits(double v) {
  // Nine significant digits with sign, point and exponent take well under 32 characters.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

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
    // The end of the list is tested first, so studies[i + 1] is never read past it. Years 1990,
    // 1990, 1995 close steps at the second and third study, with the values 2 and 3.
    const bool last_of_year = i + 1 == data.studies.size() || data.studies[i + 1].year != s.year;
    if (step_per_study || !table.has_years || last_of_year)
      data.steps.push_back({static_cast<int>(i + 1), s.year, subjects});
  }

  // Taken from the table, not from the sorted copy, so that errors point to the first study row of
  // the input.
  const int first_line = table.studies.empty() ? 1 : table.studies.front().line;
  const std::size_t k = data.studies.size();
  if (k < 2)
    throw TableError(first_line, 1,
                     "found " + std::to_string(k) + (k == 1 ? " study" : " studies") +
                         ", expected at least 2 (the analysis needs 2 steps or more)");
  // The last study always closes a step, so with two studies or more front() exists. A single step
  // can arise only when all of them share one year.
  if (data.steps.size() < 2)
    throw TableError(first_line, 1,
                     "found 1 step (all " + std::to_string(k) + " studies are from " +
                         std::to_string(data.steps.front().year) +
                         "), expected at least 2: use --by-study for one step per study");
  if (data.steps.size() > static_cast<std::size_t>(MAX_COUNT))
    throw TableError(first_line, 1,
                     "found " + std::to_string(data.steps.size()) + " steps, expected at most " +
                         std::to_string(MAX_COUNT));
  return data;
}

// The order matters: data_files() pairs these names with its contents by index.
const std::vector<std::string>& data_file_names() {
  static const std::vector<std::string> names{"OR.txt",      "VAR.txt",     "NoSubjects.txt",
                                              "YearStep.txt", "answers.txt", "steps.csv"};
  return names;
}

std::vector<OutputFile> data_files(const DataSet& data, int runs) {
  std::string odds, variances, subjects, year_steps, steps = "step,year,studies,subjects\n";
  for (const Study& s : data.studies) {
    odds += nine_digits(s.odds_ratio) + "\n";
    variances += nine_digits(s.variance) + "\n";
    subjects += std::to_string(s.subjects) + "\n";
  }
  for (std::size_t j = 0; j < data.steps.size(); ++j) {
    const Step& st = data.steps[j];
    year_steps += std::to_string(st.studies) + "\n";
    // Without years the field stays empty but keeps its comma, as in "1,,1,40", so the columns
    // still match the header.
    steps += std::to_string(j + 1) + "," + (data.has_years ? std::to_string(st.year) : std::string()) + "," +
             std::to_string(st.studies) + "," + std::to_string(st.subjects) + "\n";
  }
  const std::string answers = std::to_string(data.studies.size()) + "\n" + std::to_string(data.steps.size()) +
                              "\n" + std::to_string(runs) + "\n";
  const auto& n = data_file_names();
  return {{n[0], odds}, {n[1], variances}, {n[2], subjects}, {n[3], year_steps}, {n[4], answers}, {n[5], steps}};
}

}  // namespace permut::prepare
