// Runs saved fuzz inputs through a target's entry without the fuzzer, to
// reproduce a finding under a debugger or another compiler:
//   fuzz_replay list_reader|analysis FILE_OR_DIRECTORY...
// Prints each finding and exits 1 if there was any.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "analysis_entry.h"
#include "list_reader_entry.h"

namespace {

std::string run_one(const std::string& target, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return target == "analysis" ? permut::fuzzing::check_analysis(data, bytes.size())
                              : permut::fuzzing::check_list_reader(data, bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) != "list_reader" && std::string(argv[1]) != "analysis")) {
    std::fprintf(stderr, "usage: fuzz_replay list_reader|analysis FILE_OR_DIRECTORY...\n");
    return 2;
  }
  const std::string target = argv[1];
  std::vector<std::filesystem::path> files;
  for (int i = 2; i < argc; ++i) {
    if (std::filesystem::is_directory(argv[i])) {
      for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.emplace_back(argv[i]);
    }
  }
  int findings = 0;
  for (const auto& file : files) {
    const std::string finding = run_one(target, file);
    if (!finding.empty()) {
      std::printf("%s: %s\n", file.c_str(), finding.c_str());
      ++findings;
    }
  }
  std::printf("%zu inputs, %d findings\n", files.size(), findings);
  return findings ? 1 : 0;
}
