// Free-form list output: fixed-width fields, one record per output statement.
//
// A record begins with a blank; integers take 12 columns, reals 15 (fixed form
// for 0.1 <= |x| < 1e7, exponent form otherwise), texts are copied as they are.
// Each finished record is written with CR LF in one write, at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace permut {

inline constexpr int RECORD_WIDTH = 80;
inline constexpr int INTEGER_WIDTH = 12;
inline constexpr int REAL_WIDTH = 15;

// The 12-column integer field. Example: 12 -> "          12".
std::string format_integer(std::int32_t value);
// The 15-column real field. Examples: 1.5 -> "   1.500000    ",
// 0.05f -> "  5.0000001E-02", +inf -> " Infinity      ".
std::string format_real(float value);

class ListWriter {
 public:
  // Writes finished records to file descriptor `fd` (standard output for the
  // program). A failed write stops the program with condition 38.
  explicit ListWriter(int fd = 1);

  void put_text(std::string_view text);
  void put_integer(std::int32_t value);
  void put_real(float value);
  // Finishes the record and writes it with CR LF.
  void end_record();

 private:
  enum class Kind { None, Text, Integer, Real };
  void begin_if_needed();
  void place_field(std::string_view field);
  void flush_record();

  int fd_;
  char buf_[RECORD_WIDTH + 2];
  int pos_ = 0;
  bool in_record_ = false;
  Kind previous_ = Kind::None;
};

// The program's one writer, bound to standard output.
ListWriter& console_writer();

}  // namespace permut
