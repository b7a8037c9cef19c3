// The report of --check: its problems, one a line, each file's in the order
// of their lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace permut::prepare {

// "1 error", "3 warnings".
std::string plural(std::int64_t n, const std::string& one, const std::string& many);

class Findings {
 public:
  // One problem of the file being checked, at `line` (0 for one that belongs
  // to no line: those come first). `text` names its place ("FILE, line N:
  // ...") and is shown with its control characters escaped, since it may
  // quote the file.
  void add(bool error, std::int64_t line, const std::string& text);
  void error(std::int64_t line, const std::string& text) { add(true, line, text); }
  void warning(std::int64_t line, const std::string& text) { add(false, line, text); }
  // Closes the list of one file: its problems in line order, the first few
  // listed and the rest counted ("... and 3 more problems in OR.txt").
  void end_file(const std::string& shown);

  std::string report;
  int errors = 0, warnings = 0;

 private:
  struct Pending {
    std::int64_t line;
    std::string text;
  };
  std::vector<Pending> pending_;
};

}  // namespace permut::prepare
