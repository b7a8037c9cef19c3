// From a table of studies to the files permut reads.
//
// The studies are ordered by year (ties keep the table's order); each distinct
// year is one information step whose YearStep value counts the studies up to
// and including that year. With one step per study (asked for, or a table
// without years) the values are 1, 2, ..., K.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "prepare/study_table.h"

namespace permut::prepare {

struct Step {
  int studies = 0;             // YearStep value: studies pooled at this step
  std::int64_t year = 0;       // the step's year, when the table has years
  std::int64_t subjects = 0;   // subjects of those studies
};

struct DataSet {
  std::vector<Study> studies;  // in the order of the analysis
  std::vector<Step> steps;
  bool has_years = false;
};

// Orders the studies and forms the steps. Throws TableError when the result
// has fewer than 2 or more than MAX_COUNT steps, at the position of the first
// study row (`first_line`, 1 when there is none).
DataSet make_data_set(const StudyTable& table, bool step_per_study);

// One named file with its whole content.
struct OutputFile {
  std::string name;
  std::string content;
};

// OR.txt, VAR.txt, NoSubjects.txt, YearStep.txt (one value a line, reals as
// 9 significant digits of the computed double, as the bundled data sets hold
// them; the program reads the float nearest to those digits, which is the
// float nearest to the double itself except when the double lies within half
// a unit of the ninth digit of a midpoint between two floats, as the second
// bcg variance does: one float further), answers.txt (studies, steps, runs) and
// steps.csv (step, year, studies, subjects), all with LF line ends.
std::vector<OutputFile> data_files(const DataSet& data, int runs);

// The names data_files gives, in its order.
const std::vector<std::string>& data_file_names();

// A real with 9 significant digits: 0.391138273, 0.25, 1.56304319.
std::string nine_digits(double v);

}  // namespace permut::prepare
