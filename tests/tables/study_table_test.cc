// The table reader on damaged input: every mutation of a real table either
// reads or is refused with a TableError inside the file, never anything else
// (the sanitizer build checks the memory and arithmetic on the way).
#include "tables/study_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "tables/data_set.h"
#include "support/run_program.h"

namespace permut::tables {
namespace {

// Lines end in LF, CR LF or a lone CR.
int lines_in(const std::string& s) {
  int n = 1;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) ++n;
  return n;
}

TEST(StudyTable, MutatedTablesReadOrFailInsideTheFile) {
  const std::string original = permut::testing::read_file(permut::testing::source_dir() +
                                                          "/tests/data/lau1992/trials.csv");
  const std::string alphabet =
      ",;\"\n\r \t0123456789.-+eE"
      "abyinortuvw\xEF\xBB\xBF\xC3\xB8";
  std::mt19937 random(12);
  int read = 0, refused = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string s = original;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % (s.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          s.insert(at, 1, c);
          break;
        case 1:
          if (at < s.size()) s[at] = c;
          break;
        default:
          s.erase(at, random() % 8);
          break;
      }
    }
    try {
      const StudyTable table = read_study_table(s);
      const DataSet data = make_data_set(table, random() % 2 == 0);
      ASSERT_GE(data.steps.size(), 2u);
      for (const Study& st : data.studies) {
        ASSERT_GT(static_cast<float>(st.odds_ratio), 0.0f);
        ASSERT_GT(static_cast<float>(st.variance), 0.0f);
        ASSERT_GE(st.subjects, 0);
      }
      ++read;
    } catch (const TableError& error) {
      ASSERT_GE(error.line(), 1) << error.what();
      ASSERT_LE(error.line(), lines_in(s)) << error.what();
      ASSERT_GE(error.column(), 1) << error.what();
      ++refused;
    }
  }
  // Both outcomes occur, so the mutations neither always break nor never do.
  EXPECT_GT(read, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace permut::tables
