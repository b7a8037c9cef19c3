// Free-form list output: fixed-width fields, one record per output statement.
//
// A record begins with a blank; integers take 12 columns, reals 15 (fixed form
// for 0.1 <= |x| < 1e7, exponent form otherwise), texts are copied as they are.
// Each finished record is written with CR LF in one write, at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transcript_layout/record_layout.h"

namespace permut {

// --- Fields ------------------------------------------------------------------

// The 12-column integer field: right-justified, '-' for negatives.
// Examples: 12 -> "          12", -2147483648 -> " -2147483648".
std::string format_integer(std::int32_t value);

// The 15-column real field. Digits are the correctly rounded decimal digits of
// the exact float value, ties to even.
//   Fixed form, 0.1 <= |x| < 1e7 (7 significant digits, then 4 blanks):
//     1.5 -> "   1.500000    ", 0.1f -> "  0.1000000    ", 9999999 -> "   9999999.    "
//   Exponent form otherwise, zero and -0 included (8 significant digits):
//     0.05f -> "  5.0000001E-02", -0.0 -> "  0.0000000E+00", 1e7 -> "  1.0000000E+07"
//   Non-finite: +inf -> " Infinity      ", -inf -> " -Infinity     ", NaN -> " NaN           "
std::string format_real(float value);

// --- The writer ----------------------------------------------------------------

class ListWriter {
 public:
  // Writes finished records to file descriptor `fd` (standard output for the
  // program). A failed write stops the program with condition 38.
  explicit ListWriter(int fd = 1);

  // A text item, trailing blanks included. At the start of a record it gets the
  // record's leading blank (when it fits); after a number, one separating blank;
  // after another text, none.
  void put_text(std::string_view text);
  // Numeric fields follow the previous item directly; a field that does not
  // fit in the rest of the record starts a new one.
  void put_integer(std::int32_t value);
  void put_real(float value);
  // Finishes the record and writes it with CR LF. A record with no item is one
  // blank.
  void end_record();
  // Writes a record laid out by the caller, CR LF included, between records
  // (none under way), in one write and with the failure handling of
  // end_record.
  void write_record(const char* record, std::size_t length);

 private:
  enum class Kind { None, Text, Number };
  // Room for `width` more characters in the current record.
  char* reserve_field(int width);
  void place_text(std::string_view text);

  int fd_;
  char buf_[RECORD_WIDTH + 2];  // the record and its CR LF
  int pos_ = 0;                 // characters placed; 0 means at record start
  Kind previous_ = Kind::None;
};

// The program's one writer, bound to standard output.
ListWriter& console_writer();

}  // namespace permut
