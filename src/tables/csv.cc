#include "tables/csv.h"

#include <algorithm>
#include <cstddef>

namespace permut::tables {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
// Bytes looked at to tell UTF-16 without a byte order mark by its NULs.
constexpr std::size_t ENCODING_SAMPLE = 512;

// Blanks around a field: spaces, and tabs where they do not separate.
bool is_blank(char c, char separator = ',') { return c == ' ' || (c == '\t' && separator != '\t'); }

std::string_view trim(std::string_view s, char separator = ',') {
  while (!s.empty() && is_blank(s.front(), separator)) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back(), separator)) s.remove_suffix(1);
  return s;
}

// Follows the quotes of a line as it grows by its next lines, each byte
// looked at once: whether the line so far ends inside a quoted field (whose
// quote closes on a later line).
class QuoteScan {
 public:
  explicit QuoteScan(char separator) : separator_(separator) {}
  bool open_at_end(std::string_view line) {
    while (at_ < line.size()) {
      if (quoted_) {
        if (line[at_] == '"') {
          if (at_ + 1 < line.size() && line[at_ + 1] == '"') {
            at_ += 2;
            continue;
          }
          quoted_ = false;
        }
        ++at_;
      } else if (field_start_) {
        if (is_blank(line[at_], separator_)) {
          ++at_;
          continue;
        }
        field_start_ = false;
        quoted_ = line[at_] == '"';
        if (line[at_] == separator_) field_start_ = true;
        ++at_;
      } else {
        if (line[at_] == separator_) field_start_ = true;
        ++at_;
      }
    }
    return quoted_;
  }

 private:
  char separator_;
  std::size_t at_ = 0;
  bool quoted_ = false, field_start_ = true;
};

// The separator named by a spreadsheet's first line "sep=;", or 0.
char sep_line(std::string_view line) {
  line = trim(line, '\t');
  if (line.size() == 5 && (line.substr(0, 4) == "sep=" || line.substr(0, 4) == "SEP=") &&
      (line[4] == ',' || line[4] == ';'))
    return line[4];
  if (line.size() == 4 && line.substr(0, 4) == "sep=") return '\t';  // the tab trimmed away
  return 0;
}

// Characters (UTF-8 code points) before byte `offset` of `line`, plus one.
int column_at(std::string_view line, std::size_t offset) {
  int column = 1;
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
  for (;;) {
    while (i < line.size() && is_blank(line[i], separator)) ++i;
    CsvField field;
    field.column = columns.at(i);
    if (i < line.size() && line[i] == '"') {
      const std::size_t open = i++;
      for (;;) {
        if (i >= line.size())
          throw CsvError(line_no, columns.at(open),
                         "found a quote that does not close on its line, expected a closing \"");
        if (line[i] == '"') {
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
      while (i < line.size() && is_blank(line[i], separator)) ++i;
      if (i < line.size() && line[i] != separator)
        throw CsvError(line_no, columns.at(i),
                       std::string("found text after a closing quote, expected '") + separator + "'");
    } else {
      const std::size_t start = i;
      while (i < line.size() && line[i] != separator) ++i;
      field.text = std::string(trim(line.substr(start, i - start), separator));
    }
    fields.push_back(std::move(field));
    if (i >= line.size()) break;
    ++i;  // the separator
  }
  return fields;
}

// The separator the first line uses, counted outside quotes: a comma or a
// semicolon, or a tab when neither is there (a table copied from a
// spreadsheet).
char header_separator(std::string_view header, int line_no) {
  int commas = 0, semicolons = 0, tabs = 0;
  bool quoted = false;
  for (char c : trim(header)) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == ',') ++commas;
    if (!quoted && c == ';') ++semicolons;
    if (!quoted && c == '\t') ++tabs;
  }
  if (commas > 0 && semicolons > 0)
    throw CsvError(line_no, 1, "found both ',' and ';' between the column names, expected one separator");
  return semicolons > 0 ? ';' : commas > 0 || tabs == 0 ? ',' : '\t';
}

// What kind of file other than text `bytes` are, by their first bytes, or "".
std::string other_format(std::string_view bytes) {
  const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  if (starts("PK\x03\x04"sv)) return "an Excel workbook (.xlsx) or another zip archive";
  if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return "an Excel 97-2003 workbook (.xls)";
  if (starts("%PDF-"sv)) return "a PDF document";
  return {};
}

}  // namespace

std::string unreadable_encoding(std::string_view bytes) {
  const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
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
  if (pairs > 0 && odd * 2 >= pairs && even * 8 < odd) return "UTF-16 (little-endian, from its NUL bytes)";
  if (pairs > 0 && even * 2 >= pairs && odd * 8 < even) return "UTF-16 (big-endian, from its NUL bytes)";
  return {};
}

int first_line_not_utf8(std::string_view bytes) {
  int line = 1;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned lead = byte(i);
    if (lead < 0x80) {
      if (lead == '\n' || (lead == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))) ++line;
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xbf;  // the allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return line;
    }
    if (i + length > bytes.size() || byte(i + 1) < low || byte(i + 1) > high) return line;
    for (std::size_t k = 2; k < length; ++k)
      if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return line;
    i += length;
  }
  return 0;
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
  if (const std::string format = other_format(bytes); !format.empty())
    throw CsvError(
        1, 1, "found " + format + ", expected a CSV table: open it in its program and save the table as CSV (UTF-8)");
  if (const std::string encoding = unreadable_encoding(bytes); !encoding.empty())
    throw CsvError(1, 1, "found text in " + encoding + ", expected UTF-8 or ASCII: save the file as UTF-8 text");
  if (bytes.substr(0, UTF8_BOM.size()) == UTF8_BOM) bytes.remove_prefix(UTF8_BOM.size());

  CsvText text;
  bool lf = false, crlf = false, cr = false;
  bool separator_known = separator == Separator::comma;
  int number = 0;
  // The end of the physical line from `start`: its break, or the end of the
  // bytes; a NUL byte is refused where it is.
  const auto line_end = [&](std::size_t start, int line_no, std::size_t line_start) {
    const std::size_t end = bytes.find_first_of(std::string_view("\n\r\0", 3), start);
    if (end != std::string_view::npos && bytes[end] == '\0') {
      const std::string_view so_far = bytes.substr(line_start, end - line_start);
      throw CsvError(line_no, column_at(so_far, so_far.size()), "found a NUL byte, expected text");
    }
    return end == std::string_view::npos ? bytes.size() : end;
  };
  // Past the break at `end`, noting its kind.
  const auto past_break = [&](std::size_t end) {
    std::size_t next = end + 1;
    if (end < bytes.size() && bytes[end] == '\r' && next < bytes.size() && bytes[next] == '\n') {
      crlf = true;
      ++next;
    } else if (end < bytes.size()) {
      (bytes[end] == '\n' ? lf : cr) = true;
    }
    return next;
  };
  for (std::size_t start = 0; start < bytes.size();) {
    const int line_no = ++number;
    std::size_t end = line_end(start, number, start);
    std::string_view line = bytes.substr(start, end - start);
    if (!separator_known && !trim(line).empty()) {
      // A spreadsheet's "sep=;" line names the separator and is no header.
      if (const char named = sep_line(line); named != 0) {
        text.separator = named;
        separator_known = true;
        start = past_break(end);
        continue;
      }
      text.separator = header_separator(line, line_no);
      separator_known = true;
    }
    // A quoted field may hold line breaks (a label written by R, say): the
    // line goes on to the break after its closing quote.
    QuoteScan quotes(text.separator);
    while (separator_known && end < bytes.size() && quotes.open_at_end(line)) {
      const std::size_t next = past_break(end);
      if (next >= bytes.size()) break;
      ++number;
      end = line_end(next, number, start);
      line = bytes.substr(start, end - start);
    }
    start = past_break(end);
    if (trim(line).empty()) continue;
    text.lines.push_back({line_no, column_at(line, line.size()), split_line(line, text.separator, line_no)});
  }
  const int kinds = int{lf} + int{crlf} + int{cr};
  text.line_ends = kinds > 1 ? LineEnds::mixed
                   : lf      ? LineEnds::lf
                   : crlf    ? LineEnds::crlf
                   : cr      ? LineEnds::cr
                             : LineEnds::none;
  return text;
}

}  // namespace permut::tables
