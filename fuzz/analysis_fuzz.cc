// libFuzzer target: the whole analysis on fuzzed data sets.
#include <cstdio>
#include <cstdlib>

#include "analysis_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string finding = permut::fuzzing::check_analysis(data, size);
  if (!finding.empty()) {
    std::fprintf(stderr, "finding: %s\n", finding.c_str());
    std::abort();
  }
  return 0;
}
