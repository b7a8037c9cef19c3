// Free-form list input from the console or from a data file.
//
// A read fills a list of items (integers or reals) from values separated by
// blanks, tabs, commas and line ends, across as many lines as needed. The
// failures are end of file (24), syntax (59), conversion (64), read error
// (39) and the open failures (9, 30, 42, 43). The try_ calls return them as
// values (a ReadFailure, with the line and column where the read was); the
// plain calls, which the program uses, stop the program with them.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine_core/checked_array.h"
#include "core/fatal.h"

namespace permut {

// A read or an open that failed: what the program's stop reports, and where.
struct ReadFailure {
  Condition condition = Condition::EndOfFile;
  int unit = DATA_FILE_UNIT;
  std::string file;         // the name the report shows (full path or CONIN$)
  int os_error = 0;         // errno of the failing system call, or 0
  std::int64_t line = 0;    // line of the source, from 1 (0 for an open)
  std::int64_t column = 0;  // byte of that line, from 1: the start of the value
                            // that failed, or where the input ended
  int items_done = 0;       // items given a value (or kept by a null) before it
};
// Empty when the call succeeded.
using ReadResult = std::optional<ReadFailure>;

// Stops the program with the report of `failure`, exactly as the plain calls do.
[[noreturn]] void stop_with(const ReadFailure& failure);

// What a missing data file means to an open.
enum class MissingFile {
  create,  // the program's way: create it empty (the read then meets end of file)
  fail,    // leave the file system alone: OpenFailure with os_error ENOENT
};

// Where the value of one item came from, for a caller that explains values.
enum class ItemSource {
  number,   // a numeric value (or its repeat r*c)
  logical,  // T or F (any word that starts so): -1 or 0
  null,     // a null value: the item kept its value
  slash,    // the list ended here: this and later items kept their values
};
struct ItemNote {
  int item;           // index, from 1
  std::int64_t line;  // line and byte column of the value (of r* for a repeat)
  std::int64_t column;
  ItemSource source;
};
class ItemObserver {
 public:
  virtual ~ItemObserver() = default;
  virtual void on_item(const ItemNote& note) = 0;
};

class ListReader {
 public:
  // A reader over an already open descriptor, reported as `unit` and `file`.
  // The console reader is ListReader(0, CONSOLE_IN_UNIT, CONSOLE_IN_FILE).
  // The descriptor stays the caller's: the destructor leaves it open.
  ListReader(int fd, int unit, std::string_view file);
  // A reader with no source yet; open_input gives it one (on DATA_FILE_UNIT,
  // the unit number that reports give a data file: 10).
  ListReader();
  ~ListReader();
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  // Opens `name` (blanks trimmed) in the working directory on DATA_FILE_UNIT,
  // creating it empty when it does not exist. Records the full path
  // (working directory + "/" + name) for reports. A file already open is
  // closed first. Failures stop the program: access denied 9, no such device
  // 42, bad name 43, anything else 30 with the system's error.
  void open_input(std::string_view name);
  // The same open, its failure returned; with MissingFile::fail a missing
  // file is a failure instead of being created.
  ReadResult try_open_input(std::string_view name, MissingFile missing = MissingFile::create);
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

  // The same reads, the failure returned instead of stopping; the values
  // stored before it stay. `observer`, when given, hears of every item that
  // took a value or kept one. The index check of the array is not a read
  // failure: an index beyond its capacity stops the program (161) either way.
  // Example: "1 2\n3" read into 4 items -> EndOfFile at line 2, column 2,
  // items_done 3.
  ReadResult try_read_values(IntArray& a, int count, ItemObserver* observer = nullptr);
  ReadResult try_read_values(RealArray& a, int count, ItemObserver* observer = nullptr);
  ReadResult try_read_values(std::int32_t& item, ItemObserver* observer = nullptr);
  // Reads `count` values as reals without keeping them (no array, no index
  // check), for a caller that counts what a file holds: at the end of input
  // items_done is how many there were.
  ReadResult try_skip_values(int count, ItemObserver* observer = nullptr);

  const std::string& file_name() const { return file_; }

 private:
  struct Impl;                  // the descriptor, its fixed buffer and the line position
  std::unique_ptr<Impl> impl_;  // made once file_ exists: it refers to it
  std::string file_;
};

// The console reader: standard input, reported as CONSOLE_IN_UNIT (-4) and
// CONSOLE_IN_FILE (CONIN$), the console's unit and name in reports.
ListReader& console_reader();

}  // namespace permut
