// The rules of a table of studies that hold whatever holds the table: a CSV
// file (study_table.cc) or named columns of numbers (study_columns.cc). Each
// source wraps its rows in a TableRow; StudyRows applies to every row the same
// checks, with the same words, and adds its study to the table.
//
// A row's rules, in order: a missing value in a column of the form or the
// year leaves the row out (an error with `strict`); more than MAXDIM studies
// are refused; the year is a whole number; the form's values give the odds
// ratio, the variance and the subjects (1/2 added to the cells of a table
// with a zero cell), each value checked on the way; the odds ratio and the
// variance lie within the program's limits, as the floats it reads; the
// odds ratios stay within MAX_ODDS_RATIO_SPREAD of each other; the subjects
// of all studies stay within MAX_TOTAL_SUBJECTS.
//
// For the sources of the table rules only. Pure code: no I/O, no printing,
// no exit.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tables/study_table.h"

namespace permut::tables {

// The columns of each form, in the order the messages name them.
struct FormColumns {
  EffectForm form;
  std::vector<std::string> names;
};
const std::array<FormColumns, 4>& forms();
const FormColumns& columns_of(EffectForm form);

// The one effect form whose columns are all present (`has` tells, by lower
// case name). Throws TableError at `line`, column 1, when none is complete
// (naming what is missing, or the columns found as `found()` words them:
// "the columns \"a\", \"b\"") or when two are.
EffectForm choose_form(const std::function<bool(const std::string&)>& has, int line,
                       const std::function<std::string()>& found);

// "the columns \"a\", \"b\"" (the first 12 and how many more), or "the one
// column \"a\"": the names as a message shows them.
std::string found_columns(const std::vector<std::string>& names);

// Text of the table in a message: quoted, its control characters escaped.
std::string quoted(const std::string& s);

// One row of a table as the rules read it. `line` names the row in messages
// and in its study: "line 3" of a file, "row 3" of columns (`by_row`).
class TableRow {
 public:
  TableRow(int line, std::string label, bool by_row) : line_(line), by_row_(by_row), label_(std::move(label)) {}
  virtual ~TableRow() = default;

  int line() const { return line_; }
  bool by_row() const { return by_row_; }
  // "line 3", "row 3".
  std::string where() const { return (by_row_ ? "row " : "line ") + std::to_string(line_); }
  // The study's label as given, or "" for a row without one.
  const std::string& label() const { return label_; }

  // The column (lower case, of the form or "year") has no value in this row.
  virtual bool missing(const std::string& name) const = 0;
  // The value as the table holds it, for messages: the field of a file, the
  // shortest text of a number ("-4", "0.1", "1e+20", "Inf", "NA").
  virtual std::string text(const std::string& name) const = 0;
  // Where the value is, for TableError::column().
  virtual int column(const std::string& name) const = 0;
  // The value as a finite number; else fails, saying what was found.
  virtual double number(const std::string& name) const = 0;
  // The year column's value as a number, none when it is not one.
  virtual std::optional<double> year_number() const = 0;

  [[noreturn]] void fail(const std::string& name, const std::string& what) const {
    throw TableError(line_, column(name), what, label_);
  }
  // A whole number from `least` to 2147483647.
  double count(const std::string& name, int least = 0) const;
  // A number above 0; else "expected " + meaning.
  double positive(const std::string& name, const std::string& meaning) const;

 private:
  int line_;
  bool by_row_;
  std::string label_;
};

// Adds the rows of one table to it, in order, by the rules above. The table's
// form and has_years are set before the first row.
class StudyRows {
 public:
  StudyRows(StudyTable& table, bool strict) : table_(table), strict_(strict) {}
  void add(const TableRow& row);

 private:
  StudyTable& table_;
  bool strict_;
  double total_subjects_ = 0;
  // The smallest and the largest odds ratio so far, and where they are.
  bool any_ = false;
  double smallest_ = 0, largest_ = 0;
  std::string smallest_at_, largest_at_;
};

}  // namespace permut::tables
