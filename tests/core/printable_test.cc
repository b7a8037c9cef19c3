/*
 * Checks that printable turns control characters and malformed UTF-8 into visible escapes and
 * returns ordinary text and valid multi-byte characters unchanged.
 */
#include "core/printable.h"

#include <gtest/gtest.h>

namespace permut {
namespace {

TEST(Printable, ControlsAreEscapedAndTextIsKept) {
  struct Case {
    std::string_view in, out;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain label 1995", "plain label 1995"},
      {"Smith \\ Jones", "Smith \\ Jones"},
      {"\x1b]0;title\a", "\\x1b]0;title\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {"a\0b"sv, "a\\x00b"},
      {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},  // CSI as a C1 control
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"latin1 \xe9t\xe9", "latin1 \\xe9t\\xe9"},
      {"lone \x9b", "lone \\x9b"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace permut
