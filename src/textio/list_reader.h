// Free-form list input from the console or from a data file.
//
// A read fills a list of items (integers or reals) from values separated by
// blanks, tabs, commas and line ends, across as many lines as needed. Failures
// stop the program: end of file (24), syntax (59), conversion (64), read
// error (39), open failures (9, 30, 42, 43).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "textio/checked_array.h"

namespace permut {

class ListReader {
 public:
  // A reader over an already open descriptor, reported as `unit` and `file`.
  // The console reader is ListReader(0, CONSOLE_IN_UNIT, CONSOLE_IN_FILE).
  ListReader(int fd, int unit, std::string_view file);
  // A reader with no source yet; open_input gives it one (unit 10).
  ListReader();
  ~ListReader();
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  // Opens `name` (blanks trimmed) in the working directory on unit 10,
  // creating it empty when it does not exist. Records the full path for
  // reports. Open failures stop the program.
  void open_input(std::string_view name);
  // Plain close; the file stays on disk.
  void close();

  // One free-form read of items 1..count of `a`. Each item's index is checked
  // (a(i)) before its value is scanned. count <= 0 still reads a new line.
  void read_values(IntArray& a, int count);
  void read_values(RealArray& a, int count);
  // One free-form read of a single integer item (a console count).
  void read_values(std::int32_t& item);

  const std::string& file_name() const { return file_; }

 private:
  struct Impl;
  Impl* impl_;
  std::string file_;
};

// The console reader (standard input, unit -4, file CONIN$).
ListReader& console_reader();

}  // namespace permut
