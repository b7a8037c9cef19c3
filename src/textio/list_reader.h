// Free-form list input from the console or from a data file.
//
// A read fills a list of items (integers or reals) from values separated by
// blanks, tabs, commas and line ends, across as many lines as needed. Failures
// stop the program: end of file (24), syntax (59), conversion (64), read
// error (39), open failures (9, 30, 42, 43).
//
// Accepted values, for an integer item / a real item:
//   "15"     -> 15 / 15.0        "1e3", "1D3", "1.0+3" -> 1000 / 1000.0
//   "2.9"    -> 2 / 2.9f         "-2.9" -> -2 / -2.9f   ".5" -> 0 / 0.5
//   "T", ".true." -> -1 / -1.0   "F", ".f" -> 0 / 0.0
//   "3*0.5"  -> the next three items get 0.5
//   ","      -> null value, the item keeps its value
//   "2*"     -> two null values
//   "/"      -> this and all remaining items keep their values
// Failures: "abc", "1.2.3", "1e5e3", "--5", "5-", "e5", "*5", "0*1" -> 59;
//   "2147483648", "2147483648.0", "3e9", "1-5", "'x'" for an integer,
//   "1e39" for a real -> 64.
// A UTF-8 byte-order mark (EF BB BF) at the very start of a data file (unit
// 10) is skipped; anywhere else, and on the console, its bytes are read as
// any others.
//
// Memory is bounded whatever the input: lines and values are streamed through
// one fixed buffer, and a value keeps at most 800 significant digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/checked_array.h"

namespace permut {

class ListReader {
 public:
  // A reader over an already open descriptor, reported as `unit` and `file`.
  // The console reader is ListReader(0, CONSOLE_IN_UNIT, CONSOLE_IN_FILE).
  // The descriptor stays the caller's: the destructor leaves it open.
  ListReader(int fd, int unit, std::string_view file);
  // A reader with no source yet; open_input gives it one (unit 10).
  ListReader();
  ~ListReader();
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  // Opens `name` (blanks trimmed) in the working directory on unit 10,
  // creating it empty when it does not exist. Records the full path
  // (working directory + "/" + name) for reports. A file already open is
  // closed first. Failures stop the program: access denied 9, no such device
  // 42, bad name 43, anything else 30 with the system's error.
  void open_input(std::string_view name);
  // Plain close of the descriptor read from; the file stays on disk.
  void close();

  // One free-form read of items 1..count of `a`. Each item's index is checked
  // (a(i)) before its value is scanned. Always starts on a new line, so
  // count <= 0 still needs one (24 at end of input); ends by discarding the
  // rest of the line of the last value taken.
  void read_values(IntArray& a, int count);
  void read_values(RealArray& a, int count);
  // One free-form read of a single integer item (a console count).
  void read_values(std::int32_t& item);

  const std::string& file_name() const { return file_; }

 private:
  struct Impl;  // the descriptor, its fixed buffer and the line position
  Impl* impl_;
  std::string file_;
};

// The console reader (standard input, unit -4, file CONIN$).
ListReader& console_reader();

}  // namespace permut
