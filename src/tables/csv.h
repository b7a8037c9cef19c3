// Splitting the bytes of a CSV file into lines and fields, for every tool
// that reads one (permut-prepare's table of studies, permut-plot's results
// file and steps.csv).
//
// Pure code: no I/O and nothing of ours beyond the standard library, so that
// other front ends (an R package) can compile it as it is.
//
// The rules:
//   - Lines end in LF, CR LF or a lone CR (old Mac files); a file may mix them.
//   - A UTF-8 byte order mark before the first line is skipped. A file in
//     UTF-16 (or UTF-32), recognised by its byte order mark or by NUL bytes
//     between its characters, is refused with the encoding named, as is a NUL
//     byte anywhere else: the tools read UTF-8 and ASCII text.
//   - An Excel workbook (.xlsx, .xls) or a PDF document is refused with its
//     kind named and the advice to save the table as CSV (UTF-8).
//   - Fields are separated by a comma, or, when the caller asks the first line
//     to decide, by the separator it uses outside quotes: a comma or a
//     semicolon (both is an error), else a tab. A first line "sep=;" (or
//     "sep=," or "sep=" and a tab), as spreadsheets write it, names the
//     separator and is skipped. Blanks and tabs around a field are dropped
//     (blanks only where tabs separate).
//   - A field may be quoted with "": a doubled quote inside stands for one,
//     separators and line breaks inside are text (the line goes on to the
//     break after the closing quote, and keeps the number of its first
//     line). Only blanks may follow the closing quote before the next
//     separator.
//   - Lines that hold only blanks are left out; their numbers are still
//     counted.
// Example: split_csv("a, \"b,c\"\r\n\n1;x,2\r", Separator::comma) ->
//   separator ',', lines {1: {"a" @1, "b,c" @4}}, {3: {"1;x" @1, "2" @5}}.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace permut::tables {

// A fault at a line and column of the file, both from 1; the column counts
// characters (UTF-8 code points) of the line, the byte order mark not
// included. what(): "found ..., expected ...".
class CsvError : public std::runtime_error {
 public:
  CsvError(int line, int column, const std::string& what) : std::runtime_error(what), line_(line), column_(column) {}
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  int line_, column_;
};

struct CsvField {
  std::string text;  // unquoted, blanks around it dropped
  int column = 1;    // where the field starts (its first non-blank character)
};

struct CsvLine {
  int number = 0;                // its line in the file, from 1
  int end_column = 1;            // the column just after its last character
  std::vector<CsvField> fields;  // at least one (an empty field)
};

enum class Separator {
  comma,       // always a comma
  from_header  // a comma or a semicolon: whichever the first line uses
};

enum class LineEnds { lf, crlf, cr, mixed, none };

struct CsvText {
  char separator = ',';
  LineEnds line_ends = LineEnds::none;  // none: a single line without an end
  std::vector<CsvLine> lines;           // the lines that are not blank
};

// Splits `bytes`. Throws CsvError for a workbook or a PDF, a file in UTF-16
// or UTF-32, a NUL byte, both separators in the first line (with
// Separator::from_header), a quote that never closes, or text after a
// closing quote.
CsvText split_csv(std::string_view bytes, Separator separator);

// The name of the text encoding `bytes` is in when it is one the tools cannot
// read, else "": "UTF-16 (little-endian, from its byte order mark)".
std::string unreadable_encoding(std::string_view bytes);

// The line (from 1) of the first byte of `bytes` that is not part of
// well-formed UTF-8 (a label saved in Windows-1252, say), or 0 when every
// byte is.
int first_line_not_utf8(std::string_view bytes);

// The line ends in plain words, for a summary: "CR alone (old Mac files)".
std::string line_ends_words(LineEnds ends);

}  // namespace permut::tables
