// Replays the saved fuzz corpora through the fuzz targets' own entries, built
// with the normal compiler: every input kept under fuzz/corpus/, seeds and
// findings alike, must still end as values or a listed stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../../fuzz/analysis_entry.h"
#include "../../fuzz/list_reader_entry.h"
#include "support/run_program.h"

namespace permut::testing {
namespace {

std::vector<std::filesystem::path> corpus(const std::string& target) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(source_dir() + "/fuzz/corpus/" + target))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

template <typename Check>
void replay(const std::string& target, Check check) {
  const auto files = corpus(target);
  EXPECT_FALSE(files.empty());
  for (const auto& file : files) {
    const std::string bytes = read_file(file.string());
    EXPECT_EQ(check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "") << file.filename().string();
  }
}

TEST(FuzzCorpus, ListReaderInputsEndAsValuesOrReaderStops) {
  replay("list_reader", permut::fuzzing::check_list_reader);
}

TEST(FuzzCorpus, AnalysisInputsEndNormallyOrWithListedStops) { replay("analysis", permut::fuzzing::check_analysis); }

}  // namespace
}  // namespace permut::testing
