/*
 * Turns the raw bytes of a CSV file into numbered lines of fields, each field with the column it
 * starts at, so that a complaint can point at the place. split_csv drives it: it refuses bytes
 * that look like UTF-16 or UTF-32, drops a UTF-8 mark, then cuts line by line and passes each
 * non-blank one to split_line. When the separator is not fixed as a comma, the first non-blank
 * line settles it for the whole text. The first fault throws a CsvError, so a caller gets the
 * whole text or nothing.
 */
#include "files/csv.h"

#include <algorithm>
#include <cstddef>

namespace permut::files {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Bytes looked at to tell UTF-16 without a byte order mark by its NULs.
constexpr std::size_t ENCODING_SAMPLE = 512;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Characters (UTF-8 code points) before byte `offset` of `line`, plus one.
int column_at(std::string_view line, std::size_t offset) {
  int column = 1;
  // UTF-8 continuation bytes (10xxxxxx) are not counted: in "é," the comma is at byte offset 2 but
  // in column 2, since é takes two bytes.
  for (std::size_t i = 0; i < offset && i < line.size(); ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  return column;
}

// column_at() for offsets asked in increasing order, counting each byte once:
// a line of a million fields costs a million steps, not a million squared.
class ColumnCursor {
 public:
  explicit ColumnCursor(std::string_view line) : line_(line) {}
  int at(std::size_t offset) {
    // A smaller offset than the last one starts the count again, so the answer stays right and
    // only the speed is lost.
    if (offset < offset_) {
      offset_ = 0;
      column_ = 1;
    }
    for (; offset_ < offset && offset_ < line_.size(); ++offset_)
      if ((static_cast<unsigned char>(line_[offset_]) & 0xC0) != 0x80) ++column_;
    return column_;
  }

 private:
  std::string_view line_;
  std::size_t offset_ = 0;
  int column_ = 1;
};

// Splits one line at `separator`, honouring quotes.
std::vector<CsvField> split_line(std::string_view line, char separator, int line_no) {
  std::vector<CsvField> fields;
  ColumnCursor columns(line);
  std::size_t i = 0;
  // Each turn reads one field, and a separator always leads to another turn: "a," gives two
  // fields, the second empty, and an empty line would give one empty field.
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    CsvField field;
    field.column = columns.at(i);
    if (i < line.size() && line[i] == '"') {
      const std::size_t open = i++;
      for (;;) {
        if (i >= line.size())
          throw CsvError(line_no, columns.at(open),
                         "found a quote that does not close on its line, expected a closing \"");
        if (line[i] == '"') {
          // A doubled quote stands for one quote in the text: "a""b" in quotes reads as a"b. A
          // single one closes the field.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.text += line[i++];
      }
      while (i < line.size() && is_blank(line[i])) ++i;
      if (i < line.size() && line[i] != separator)
        throw CsvError(line_no, columns.at(i),
                       std::string("found text after a closing quote, expected '") + separator + "'");
    } else {
      const std::size_t start = i;
      while (i < line.size() && line[i] != separator) ++i;
      // Leading blanks were skipped above, so this drops the trailing ones. A quote that is not
      // the field's first character stays as plain text.
      field.text = std::string(trim(line.substr(start, i - start)));
    }
    fields.push_back(std::move(field));
    if (i >= line.size()) break;
    ++i;  // the separator
  }
  return fields;
}

// The separator the first line uses, counted outside quotes.
char header_separator(std::string_view header, int line_no) {
  int commas = 0, semicolons = 0;
  bool quoted = false;
  for (char c : header) {
    // A doubled quote flips this twice, so it leaves the state as it was.
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ',') ++commas;
    if (!quoted && c == ';') ++semicolons;
  }
  if (commas > 0 && semicolons > 0)
    throw CsvError(line_no, 1, "found both ',' and ';' between the column names, expected one separator");
  // A header with neither character, such as a single column name, counts as comma-separated.
  return semicolons > 0 ? ';' : ',';
}

}  // namespace

std::string unreadable_encoding(std::string_view bytes) {
  const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  // The UTF-32 little-endian mark begins with the UTF-16 one, FF FE, so it must be tested first.
  // The sv suffix keeps the NULs, at which a plain C string would end.
  if (starts("\xFF\xFE\0\0"sv)) return "UTF-32 (little-endian, from its byte order mark)";
  if (starts("\0\0\xFE\xFF"sv)) return "UTF-32 (big-endian, from its byte order mark)";
  if (starts("\xFF\xFE"sv)) return "UTF-16 (little-endian, from its byte order mark)";
  if (starts("\xFE\xFF"sv)) return "UTF-16 (big-endian, from its byte order mark)";
  // Without a mark, ASCII text in UTF-16 has a NUL beside every character:
  // at odd offsets in little-endian order, at even ones in big-endian order.
  const std::size_t sample = std::min(bytes.size(), ENCODING_SAMPLE) & ~std::size_t{1};
  std::size_t even = 0, odd = 0;
  for (std::size_t i = 0; i < sample; ++i)
    if (bytes[i] == '\0') ++(i % 2 == 0 ? even : odd);
  const std::size_t pairs = sample / 2;
  // At least half the pairs need a NUL on one side, and the other side fewer than an eighth as
  // many. "a;b" and a line feed in UTF-16 little-endian make 4 pairs with 4 odd NULs and no even
  // ones.
  if (pairs > 0 && odd * 2 >= pairs && even * 8 < odd) return "UTF-16 (little-endian, from its NUL bytes)";
  if (pairs > 0 && even * 2 >= pairs && odd * 8 < even) return "UTF-16 (big-endian, from its NUL bytes)";
  return {};
}

std::string line_ends_words(LineEnds ends) {
  switch (ends) {
    case LineEnds::lf:
      return "LF";
    case LineEnds::crlf:
      return "CR LF";
    case LineEnds::cr:
      return "CR alone (old Mac files)";
    case LineEnds::mixed:
      return "a mixture of LF, CR LF and CR";
    case LineEnds::none:
      return "none (a single line)";
  }
  return {};
}

CsvText split_csv(std::string_view bytes, Separator separator) {
  if (const std::string encoding = unreadable_encoding(bytes); !encoding.empty())
    throw CsvError(1, 1, "found text in " + encoding + ", expected UTF-8 or ASCII: save the file as UTF-8 text");
  if (bytes.substr(0, UTF8_BOM.size()) == UTF8_BOM) bytes.remove_prefix(UTF8_BOM.size());

  CsvText text;
  bool lf = false, crlf = false, cr = false;
  bool separator_known = separator == Separator::comma;
  int number = 0;
  for (std::size_t start = 0; start < bytes.size();) {
    // Blank lines count too, so the numbers match those an editor shows.
    ++number;
    // The explicit length 3 keeps the NUL in the set of characters searched for.
    std::size_t end = bytes.find_first_of(std::string_view("\n\r\0", 3), start);
    if (end != std::string_view::npos && bytes[end] == '\0') {
      const std::string_view so_far = bytes.substr(start, end - start);
      throw CsvError(number, column_at(so_far, so_far.size()), "found a NUL byte, expected text");
    }
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    // CR LF is one line end; taken as two, it would add an empty line and spoil the numbering.
    if (end < bytes.size() && bytes[end] == '\r' && start < bytes.size() && bytes[start] == '\n') {
      crlf = true;
      ++start;
    } else if (end < bytes.size()) {
      (bytes[end] == '\n' ? lf : cr) = true;
    }
    if (trim(line).empty()) continue;
    if (!separator_known) {
      text.separator = header_separator(line, number);
      separator_known = true;
    }
    // The second value is the column just past the line's last character: 3 for "ab".
    text.lines.push_back({number, column_at(line, line.size()), split_line(line, text.separator, number)});
  }
  const int kinds = int{lf} + int{crlf} + int{cr};
  text.line_ends = kinds > 1 ? LineEnds::mixed
                   : lf      ? LineEnds::lf
                   : crlf    ? LineEnds::crlf
                   : cr      ? LineEnds::cr
                             : LineEnds::none;
  return text;
}

}  // namespace permut::files
