// Fuzz entry for the free-form list reader.
//
// An input is a small plan followed by text: the text is the console input or
// the data file, and the plan says which reads are made from it, one after
// another on the same reader:
//   byte 0      bit 0: data file (unit 10) or console (unit -4);
//               bits 1-2: number of reads - 1; bits 3-6: padding shift;
//               bit 7: also read the text behind padding
//   2 bytes     per read: item kind (integer list, real list, one integer),
//               item count (0..103, or -1 for 255)
//   the rest    the text
// Every outcome must be values or one of the reader's stops: 24, 59, 64, 39,
// and 161 only for a list longer than the arrays. The same text with CR LF
// line ends, and (when bit 7 asks for it: scanning the padding is slow) the
// same text behind a run of blanks that puts the reader's buffer boundary
// inside it, must read exactly the same.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "engine_core/checked_array.h"
#include "core/fatal.h"
#include "textio/list_reader.h"

namespace permut::fuzzing {

enum class ItemKind { IntegerList, RealList, OneInteger };

struct ReadPlan {
  ItemKind kind = ItemKind::IntegerList;
  int count = 0;
};

struct ReaderInput {
  static constexpr int MAX_READS = 4;
  bool console = false;
  int nreads = 1;
  ReadPlan reads[MAX_READS];
  bool padded = false;
  int shift = 0;
  std::string_view text;
};

inline ReaderInput decode_reader_input(const std::uint8_t* data, std::size_t size) {
  Bytes bytes(data, size);
  ReaderInput in;
  const std::uint8_t flags = bytes.byte();
  in.console = flags & 1;
  in.nreads = 1 + ((flags >> 1) & 3);
  in.shift = (flags >> 3) & 15;
  in.padded = flags & 0x80;
  for (int r = 0; r < in.nreads; ++r) {
    in.reads[r].kind = static_cast<ItemKind>(bytes.byte() % 3);
    const std::uint8_t count = bytes.byte();
    in.reads[r].count = count == 255 ? -1 : count % 104;
  }
  in.text = bytes.rest();
  return in;
}

// Everything a sequence of reads leaves behind.
struct ReaderOutcome {
  int condition = 0;  // the stop's number; 0 when every read ended normally
  int exit_status = 0;
  std::string report;
  std::uint32_t integers[MAXDIM] = {};
  std::uint32_t reals[MAXDIM] = {};  // bit patterns
  std::int32_t one = 0;
  bool operator==(const ReaderOutcome&) const = default;
};

inline ReaderOutcome run_reads(const ReaderInput& in, std::string_view text) {
  const StopsAsExceptions hook;
  const MemoryFile file(text);
  ListReader reader(file.fd(), in.console ? CONSOLE_IN_UNIT : DATA_FILE_UNIT,
                    in.console ? CONSOLE_IN_FILE : std::string_view("/fuzz/OR.txt"));
  IntArray integers;
  RealArray reals;
  ReaderOutcome out;
  try {
    for (int r = 0; r < in.nreads; ++r) {
      switch (in.reads[r].kind) {
        case ItemKind::IntegerList:
          reader.read_values(integers, in.reads[r].count);
          break;
        case ItemKind::RealList:
          reader.read_values(reals, in.reads[r].count);
          break;
        case ItemKind::OneInteger:
          reader.read_values(out.one);
          break;
      }
    }
  } catch (const Stop& s) {
    out.condition = s.report.condition;
    out.exit_status = s.report.exit_status;
    out.report = s.report.text;
  }
  for (int i = 1; i <= MAXDIM; ++i) {
    out.integers[i - 1] = static_cast<std::uint32_t>(integers(i));
    out.reals[i - 1] = std::bit_cast<std::uint32_t>(reals(i));
  }
  return out;
}

// The report a reader's stop must give, or "" for a stop the reader may not give.
inline std::string expected_reader_report(const ReaderInput& in, int condition) {
  const std::string where = in.console ? ", unit -4, file CONIN$\n" : ", unit 10, file /fuzz/OR.txt\n";
  switch (condition) {
    case 24:
      return "permut: severe (24): end-of-file during read" + where;
    case 59:
      return "permut: severe (59): syntax error in free-form list input" + where;
    case 64:
      return "permut: severe (64): input conversion error" + where;
    case 161:
      for (int r = 0; r < in.nreads; ++r)
        if (in.reads[r].kind != ItemKind::OneInteger && in.reads[r].count > MAXDIM)
          return "permut: severe (161): Program Exception - array bounds exceeded\n";
      return "";
    default:
      return "";  // 39 cannot happen on an in-memory file
  }
}

// Bytes the reader takes from its descriptor at a time (its buffer size).
inline constexpr std::size_t READER_CHUNK = 64 * 1024;

// Runs one input; returns "" when all is well, else what went wrong.
inline std::string check_list_reader(const std::uint8_t* data, std::size_t size) {
  const ReaderInput in = decode_reader_input(data, size);
  const ReaderOutcome plain = run_reads(in, in.text);

  if (plain.condition != 0) {
    const std::string expected = expected_reader_report(in, plain.condition);
    if (expected.empty()) return "unexpected stop: " + plain.report;
    if (plain.report != expected) return "report differs: got\n" + plain.report + "expected\n" + expected;
    if (plain.exit_status != plain.condition) return "exit status " + std::to_string(plain.exit_status);
  }
  for (std::uint32_t bits : plain.reals)
    if (!std::isfinite(std::bit_cast<float>(bits))) return "a real item holds a non-finite value";

  if (in.text.find('\r') == std::string_view::npos) {
    std::string with_crlf;
    for (char c : in.text) with_crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (run_reads(in, with_crlf) != plain) return "CR LF line ends read differently";
  }
  // A data file's byte-order mark stays in front of any padding.
  constexpr std::string_view MARK = "\xEF\xBB\xBF";
  const std::size_t mark = !in.console && in.text.starts_with(MARK) ? MARK.size() : 0;
  if (in.padded && in.text.size() > mark) {
    // Leading blanks change nothing (in a text that has some line to read);
    // this many put the end of the first chunk inside the text, near its
    // start.
    std::string padded(in.text.substr(0, mark));
    padded.append(READER_CHUNK - 1 - static_cast<std::size_t>(in.shift), ' ');
    padded += in.text.substr(mark);
    if (run_reads(in, padded) != plain) return "text behind a chunk boundary read differently";
  }
  return "";
}

}  // namespace permut::fuzzing
