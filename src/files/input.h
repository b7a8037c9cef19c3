// Reading an input file within stated limits, so that no input (a device
// such as /dev/zero, an endless pipe, a huge file) can make a tool grow
// without bound: a whole file up to a size cap, or a stream line by line
// with a cap on the length of one line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace permut::files {

// "-" means standard input.
struct WholeFile {
  std::optional<std::string> bytes;  // set on success
  std::string failure;               // else why not, e.g. "No such file or directory"
};

// The bytes of `name` when there are at most `most_bytes` of them; beyond
// that, failure is "larger than N bytes, more than such a file ever holds"
// (N the cap) after reading at most `most_bytes` + 1.
// Example: read_whole_file("/dev/zero", 1 << 20).failure ==
//          "larger than 1048576 bytes, more than such a file ever holds".
WholeFile read_whole_file(const std::string& name, std::size_t most_bytes);

// The lines of an input one at a time, in constant memory.
class LineReader {
 public:
  // Opens `name` ("-": standard input, not closed at the end); failure()
  // says why when that fails, and next() then gives Failed.
  LineReader(const std::string& name, std::size_t longest_line);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Got { Line, End, Failed };
  // The next line without its LF (a CR before it stays) and whether an LF
  // ended it (the last line may lack one). Failed when the system fails or a
  // line is longer than `longest_line`; failure() says which.
  Got next(std::string& line, bool& terminated);
  const std::string& failure() const { return failure_; }

 private:
  bool fill();
  int fd_ = -1;
  bool own_ = false;
  std::size_t longest_;
  std::string buffer_;
  std::size_t at_ = 0;
  bool ended_ = false;
  std::string failure_;
};

}  // namespace permut::files
