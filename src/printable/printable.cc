#include "printable/printable.h"

#include <cstdint>

namespace permut {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void put_escape(std::string& out, std::string_view prefix, unsigned value) {
  out += prefix;
  out += HEX[(value >> 4) & 0xf];
  out += HEX[value & 0xf];
}

// The length of the well-formed UTF-8 sequence of two or more bytes that
// starts at text[at], or 0.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(at);
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xbf;  // the allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  return length;
}

// The code point of the three-byte UTF-8 sequence at text[at] (well-formed).
unsigned code_point3(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(text[at + i])); };
  return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
}

// The marks, embeddings, overrides and isolates that change the direction of
// the text after them: a label holding one could reverse the rest of its
// message (the line number and the advice with it).
bool is_direction_control(unsigned code) {
  return code == 0x200e || code == 0x200f || (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      put_escape(out, "\\x", c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = sequence_length(text, i); n == 0) {
      put_escape(out, "\\x", c);
      ++i;
    } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      put_escape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else if (n == 3 && is_direction_control(code_point3(text, i))) {
      const unsigned code = code_point3(text, i);
      put_escape(out, "\\u", code >> 8);
      put_escape(out, "", code & 0xff);
      i += 3;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace permut
