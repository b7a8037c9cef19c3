/*
 * Runs printable() over a table of byte strings and compares each result with the exact text
 * expected, covering terminal controls, broken UTF-8 and the characters that set the writing
 * direction.
 */
#include "printable/printable.h"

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
      // The direction controls, and their neighbours kept.
      {"Smith\xe2\x80\xae (line 4)", "Smith\\u202e (line 4)"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6x\xe2\x81\xa7x\xe2\x81\xa8x\xe2\x81\xa9", "\\u2066x\\u2067x\\u2068x\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},  // Hebrew letters stay
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace permut
