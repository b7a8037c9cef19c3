/*
 * Gathers the problems of one data file at a time and moves them into the report when that file is
 * closed. add() counts a problem at once but holds its text in pending_; end_file() sorts, lists
 * and clears pending_, so a problem shows up in report only after the end_file() that follows it.
 */
#include "prepare/check_findings.h"

#include <algorithm>

#include "printable/printable.h"

namespace permut::prepare {
namespace {

// Problems listed per file before the rest are only counted.
constexpr std::size_t LISTED_PER_FILE = 10;

}  // namespace

std::string plural(std::int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void Findings::add(bool error, std::int64_t line, const std::string& text) {
  (error ? errors : warnings) += 1;
  pending_.push_back({line, (error ? "error: " : "warning: ") + printable(text) + "\n"});
}

void Findings::end_file(const std::string& shown) {
  // Stable, so problems of the same line keep the order in which they were added.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Pending& a, const Pending& b) { return a.line < b.line; });
  for (std::size_t i = 0; i < pending_.size() && i < LISTED_PER_FILE; ++i) report += pending_[i].text;
  // With 12 pending problems, 10 are listed and the last line counts 2 more.
  if (pending_.size() > LISTED_PER_FILE)
    report += "  ... and " +
              plural(static_cast<std::int64_t>(pending_.size() - LISTED_PER_FILE), "more problem", "more problems") +
              " in " + printable(shown) + "\n";
  pending_.clear();
}

}  // namespace permut::prepare
