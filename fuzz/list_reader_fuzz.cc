// libFuzzer target: arbitrary bytes through the free-form list reader.
#include <cstdio>
#include <cstdlib>

#include "list_reader_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string finding = permut::fuzzing::check_list_reader(data, size);
  if (!finding.empty()) {
    std::fprintf(stderr, "finding: %s\n", finding.c_str());
    std::abort();
  }
  return 0;
}
