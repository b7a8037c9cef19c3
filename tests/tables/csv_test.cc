#include "tables/csv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace permut::tables {
namespace {

using namespace std::string_view_literals;

// A split written compactly: "line:field|field" per line, fields as text@column.
std::string layout(const CsvText& t) {
  std::string s;
  for (const CsvLine& l : t.lines) {
    s += std::to_string(l.number) + ":";
    for (std::size_t i = 0; i < l.fields.size(); ++i)
      s += (i ? "|" : "") + l.fields[i].text + "@" + std::to_string(l.fields[i].column);
    s += "\n";
  }
  return s;
}

TEST(Csv, SplitsFieldsLinesAndLineEnds) {
  struct Case {
    std::string_view in;
    Separator separator;
    std::string_view out;
    LineEnds ends;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", Separator::comma, "1:a@1|b@3\n2:1@1|2@3\n", LineEnds::lf},
      {"a,b\r\n1,2\r\n", Separator::comma, "1:a@1|b@3\n2:1@1|2@3\n", LineEnds::crlf},
      {"a,b\r1,2\r", Separator::comma, "1:a@1|b@3\n2:1@1|2@3\n", LineEnds::cr},
      {"a,b\r\n1,2\r3,4\n", Separator::comma, "1:a@1|b@3\n2:1@1|2@3\n3:3@1|4@3\n", LineEnds::mixed},
      {"a,b", Separator::comma, "1:a@1|b@3\n", LineEnds::none},
      // Blank lines are left out but counted; blanks around fields dropped.
      {"a , b\n\n \t\n 1,\t2 \n", Separator::comma, "1:a@1|b@5\n4:1@2|2@5\n", LineEnds::lf},
      // Quotes: separators inside, a doubled quote, blanks kept inside.
      {"\"x, y\",\"say \"\"hi\"\"\", \" z \" \n", Separator::comma, "1:x, y@1|say \"hi\"@8| z @22\n", LineEnds::lf},
      // Empty fields, also at the end of the line.
      {",,\n", Separator::comma, "1:@1|@2|@3\n", LineEnds::lf},
      // The header decides: a semicolon there splits every line at semicolons.
      {"a;b\n0,5;2\n", Separator::from_header, "1:a@1|b@3\n2:0,5@1|2@5\n", LineEnds::lf},
      {"a;b\n0,5;2\n", Separator::comma, "1:a;b@1\n2:0@1|5;2@3\n", LineEnds::lf},
      {"\"a;b\",c\n", Separator::from_header, "1:a;b@1|c@7\n", LineEnds::lf},
      // A UTF-8 byte order mark is skipped; columns count characters.
      {"\xEF\xBB\xBF"
       "a,b\n\xC3\xB8,x\n",
       Separator::comma, "1:a@1|b@3\n2:\xC3\xB8@1|x@3\n", LineEnds::lf},
      // A table copied from a spreadsheet: tabs separate, blanks are trimmed.
      {"a\tb\n 1 \t\t2\n", Separator::from_header, "1:a@1|b@3\n2:1@2|@5|2@6\n", LineEnds::lf},
      {"a\tb\n", Separator::comma, "1:a\tb@1\n", LineEnds::lf},
      // A spreadsheet's separator line names the separator and is skipped.
      {"sep=;\r\na;b\r\n1,5;2\r\n", Separator::from_header, "2:a@1|b@3\n3:1,5@1|2@5\n", LineEnds::crlf},
      {"sep=,\na;b\n", Separator::from_header, "2:a;b@1\n", LineEnds::lf},
      {"sep=,\na,b\n", Separator::comma, "1:sep=@1|@6\n2:a@1|b@3\n", LineEnds::lf},
      // A quoted line break (R writes labels so) is text; the line keeps its
      // first number, and the next is counted on.
      {"a,b\n\"two\nlines\",1\n\"x\r\n\"\"y\"\"\r\nz\",2\nc,3\n", Separator::from_header,
       "1:a@1|b@3\n2:two\nlines@1|1@13\n4:x\r\n\"y\"\r\nz@1|2@15\n7:c@1|3@3\n", LineEnds::mixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const CsvText t = split_csv(c.in, c.separator);
    EXPECT_EQ(layout(t), c.out);
    EXPECT_EQ(t.line_ends, c.ends);
  }
  EXPECT_EQ(split_csv("a;b\n", Separator::from_header).separator, ';');
  EXPECT_EQ(split_csv("a,b\n", Separator::from_header).separator, ',');
}

TEST(Csv, RefusesWhatItCannotReadWithItsPlace) {
  struct Case {
    std::string_view in;
    int line, column;
    std::string_view what;
  };
  const Case cases[] = {
      {"a,b\n\"x,1\n", 2, 1, "found a quote that does not close on its line, expected a closing \""},
      {"a,b\n\"x,1\ny,2\n", 2, 1, "found a quote that does not close on its line, expected a closing \""},
      {"PK\x03\x04\x14\0\x06\0"sv, 1, 1,
       "found an Excel workbook (.xlsx) or another zip archive, expected a CSV table: open it in its program and "
       "save the table as CSV (UTF-8)"},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\0\0"sv, 1, 1,
       "found an Excel 97-2003 workbook (.xls), expected a CSV table: open it in its program and save the table as "
       "CSV (UTF-8)"},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", 1, 1,
       "found a PDF document, expected a CSV table: open it in its program and save the table as CSV (UTF-8)"},
      {"a,b\n\"x\" y,1\n", 2, 5, "found text after a closing quote, expected ','"},
      {"a,b;c\n", 1, 1, "found both ',' and ';' between the column names, expected one separator"},
      {"a,b\n1,\xC3\xB8\0\n"sv, 2, 4, "found a NUL byte, expected text"},
      {"\xFF\xFE"
       "a\0,\0b\0"sv,
       1, 1,
       "found text in UTF-16 (little-endian, from its byte order mark), expected UTF-8 or ASCII: save the file as "
       "UTF-8 text"},
      {"\xFE\xFF\0a\0,\0b"sv, 1, 1,
       "found text in UTF-16 (big-endian, from its byte order mark), expected UTF-8 or ASCII: save the file as UTF-8 "
       "text"},
      {"a\0,\0b\0\n\0"sv, 1, 1,
       "found text in UTF-16 (little-endian, from its NUL bytes), expected UTF-8 or ASCII: save the file as UTF-8 "
       "text"},
      {"\0a\0,\0b\0\n"sv, 1, 1,
       "found text in UTF-16 (big-endian, from its NUL bytes), expected UTF-8 or ASCII: save the file as UTF-8 text"},
      {"\xFF\xFE\0\0"
       "a\0\0\0"sv,
       1, 1,
       "found text in UTF-32 (little-endian, from its byte order mark), expected UTF-8 or ASCII: save the file as "
       "UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    try {
      split_csv(c.in, Separator::from_header);
      ADD_FAILURE() << "not refused";
    } catch (const CsvError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      EXPECT_EQ(e.what(), c.what);
    }
  }
}

TEST(Csv, FindsTheFirstLineThatIsNotUtf8) {
  struct Case {
    std::string_view bytes;
    int line;
  };
  const Case cases[] = {
      {"a,b\nM\xC3\xBCller,1\n", 0},
      {"a,b\r\nx\r\nM\xFCller,1\r\n", 3},  // Windows-1252
      {"a\rb\r\xE9", 3},
      {"\xC0\xAF", 1},                           // overlong
      {"ok \xF0\x9F\x98\x80\n\xED\xA0\x80", 2},  // a surrogate
      {"cut \xE2\x80", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(first_line_not_utf8(c.bytes), c.line) << c.bytes;
}

// Texts drawn from separators, quotes, blanks, line breaks and a two-byte
// character: each splits or is refused, with lines in increasing order and
// places inside the text; none reads past its end (the sanitizer build
// checks that).
TEST(Csv, AnyTextOfTheTrickyBytesSplitsOrIsRefusedInPlace) {
  const std::string alphabet[] = {"a", ",", ";", "\t", " ", "\"", "\"\"", "\n", "\r", "\r\n", "\xC3\xA9", "sep=;"};
  std::mt19937 draw(20261221);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(draw() % 24);
    for (int i = 0; i < pieces; ++i) text += alphabet[draw() % std::size(alphabet)];
    int lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++lines;
    try {
      const CsvText t = split_csv(text, round % 2 ? Separator::from_header : Separator::comma);
      int last = 0;
      for (const CsvLine& l : t.lines) {
        EXPECT_GT(l.number, last) << text;
        EXPECT_LE(l.number, lines) << text;
        EXPECT_FALSE(l.fields.empty()) << text;
        last = l.number;
      }
    } catch (const CsvError& e) {
      EXPECT_GE(e.line(), 1) << text;
      EXPECT_LE(e.line(), lines) << text;
      EXPECT_GE(e.column(), 1) << text;
    }
  }
}

// A quote that never closes is refused at its line however many lines follow
// it: each line joined to the quoted field is looked at once (looked at again
// for each line, 300,000 lines would take minutes).
TEST(Csv, AQuoteThatNeverClosesIsRefusedAfterOneLookAtTheRest) {
  std::string text = "a,b\n\"open,1\n";
  for (int i = 0; i < 300'000; ++i) text += "x,1\n";
  try {
    split_csv(text, Separator::from_header);
    ADD_FAILURE() << "not refused";
  } catch (const CsvError& e) {
    EXPECT_EQ(e.line(), 2);
    EXPECT_EQ(e.column(), 1);
  }
}

// A line of two million fields takes about twice as long as one of a million:
// each field's column is counted on from the one before, not from the line's
// start (which took hours for a million). The fastest of five splits of each,
// taken in turn, with room for a machine busy with other builds.
TEST(Csv, SplitsALongLineInTimeProportionalToItsLength) {
  const auto line_of = [](std::size_t fields) {
    std::string line;
    for (std::size_t i = 0; i < fields; ++i) line += i % 3 == 0 ? "\"\xC3\xA9\"," : "x,";
    return line + "end\n";
  };
  const auto seconds = [](const std::string& line, std::size_t fields) {
    const auto start = std::chrono::steady_clock::now();
    const CsvText t = split_csv(line, Separator::comma);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(t.lines.at(0).fields.size(), fields + 1);
    // The last field's column counts each two-byte character once.
    EXPECT_EQ(t.lines.at(0).fields.back().column, static_cast<int>(2 * fields + 2 * ((fields + 2) / 3) + 1));
    return took;
  };
  const std::string one_line = line_of(1'000'000), two_line = line_of(2'000'000);
  double one = 1e9, two = 1e9;
  for (int round = 0; round < 5; ++round) {
    one = std::min(one, seconds(one_line, 1'000'000));
    two = std::min(two, seconds(two_line, 2'000'000));
  }
  EXPECT_LT(two, 4.0 * one + 0.2) << "1 million fields: " << one << " s, 2 million: " << two << " s";
}

}  // namespace
}  // namespace permut::tables
