#include "textio/list_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/fatal.h"
#include "platform/platform.h"

namespace permut {
namespace {

// Columns of the fixed form: the number sits right-justified in the first 11,
// the last 4 stay blank where an exponent would be.
constexpr int FIXED_COLUMNS = 11;
constexpr int FIXED_DIGITS = 7;
constexpr int EXPONENT_DIGITS = 8;
// Fixed form covers rounded magnitudes 10^FIXED_MIN_EXP .. below 10^(FIXED_MAX_EXP + 1).
constexpr int FIXED_MIN_EXP = -1;
constexpr int FIXED_MAX_EXP = 6;

static_assert(FIXED_DIGITS + 3 <= FIXED_COLUMNS - 1, "sign, '0.' and 7 digits leave the first column blank");
static_assert(EXPONENT_DIGITS + 6 <= REAL_WIDTH - 1, "sign, point and E+XX leave the first column blank");

// Writes `text` right-justified in out[0..width), blanks on the left.
void right_justify(char* out, int width, const char* text, int length) {
  std::memset(out, ' ', static_cast<size_t>(width - length));
  std::memcpy(out + (width - length), text, static_cast<size_t>(length));
}

// "d.ddd...e+XX" of `magnitude` (finite, >= 0) with `digits` significant
// digits, correctly rounded, ties to even. Returns the length.
int scientific(double magnitude, int digits, char* out, int size) {
  const auto result = std::to_chars(out, out + size, magnitude, std::chars_format::scientific, digits - 1);
  return static_cast<int>(result.ptr - out);
}

// The decimal exponent of a scientific() text: the integer after the 'e'.
int exponent_of(const char* text, int length) {
  const char* e = static_cast<const char*>(std::memchr(text, 'e', static_cast<size_t>(length)));
  int value = 0;
  for (const char* p = e + 2; p < text + length; ++p) value = value * 10 + (*p - '0');
  return e[1] == '-' ? -value : value;
}

void write_integer_field(std::int32_t value, char* out) {
  char text[16];
  const auto result = std::to_chars(text, text + sizeof text, value);
  right_justify(out, INTEGER_WIDTH, text, static_cast<int>(result.ptr - text));
}

// Writes the 15 columns of the real field to out[0..15).
void write_real_field(float value, char* out) {
  std::memset(out, ' ', REAL_WIDTH);
  if (std::isnan(value)) {
    std::memcpy(out + 1, "NaN", 3);
    return;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      std::memcpy(out + 1, "-Infinity", 9);
    } else {
      std::memcpy(out + 1, "Infinity", 8);
    }
    return;
  }

  // -0 prints as zero, without its sign.
  const bool negative = value < 0;
  const double magnitude = std::fabs(static_cast<double>(value));
  char text[24];
  int n = 0;
  if (negative) text[n++] = '-';

  // The form is decided on the value rounded to 7 digits, so that a value
  // whose rounding carries into the next power of ten is placed by the
  // rounded magnitude.
  char seven[24];
  const int seven_length = scientific(magnitude, FIXED_DIGITS, seven, sizeof seven);
  const int exponent = exponent_of(seven, seven_length);
  if (magnitude != 0 && exponent >= FIXED_MIN_EXP && exponent <= FIXED_MAX_EXP) {
    // seven is "d.dddddde±XX": its digits are seven[0] and seven[2..7).
    char digits[FIXED_DIGITS];
    digits[0] = seven[0];
    std::memcpy(digits + 1, seven + 2, FIXED_DIGITS - 1);
    if (exponent < 0) {
      // 0.1 <= |x| < 1: "0." and the 7 digits.
      text[n++] = '0';
      text[n++] = '.';
      std::memcpy(text + n, digits, FIXED_DIGITS);
      n += FIXED_DIGITS;
    } else {
      // exponent + 1 integer digits, the point, the rest (none for 9999999.).
      const int whole = exponent + 1;
      std::memcpy(text + n, digits, static_cast<size_t>(whole));
      n += whole;
      text[n++] = '.';
      std::memcpy(text + n, digits + whole, static_cast<size_t>(FIXED_DIGITS - whole));
      n += FIXED_DIGITS - whole;
    }
    right_justify(out, FIXED_COLUMNS, text, n);
    return;
  }

  // "d.ddddddde±XX"; a float's decimal exponent always has two digits.
  const int length = scientific(magnitude, EXPONENT_DIGITS, text + n, static_cast<int>(sizeof text) - n);
  char* e = static_cast<char*>(std::memchr(text + n, 'e', static_cast<size_t>(length)));
  *e = 'E';
  n += length;
  right_justify(out, REAL_WIDTH, text, n);
}

}  // namespace

std::string format_integer(std::int32_t value) {
  std::string field(INTEGER_WIDTH, ' ');
  write_integer_field(value, field.data());
  return field;
}

std::string format_real(float value) {
  std::string field(REAL_WIDTH, ' ');
  write_real_field(value, field.data());
  return field;
}

ListWriter::ListWriter(int fd) : fd_(fd) {}

char* ListWriter::reserve_field(int width) {
  if (pos_ + width > RECORD_WIDTH) end_record();
  char* field = buf_ + pos_;
  pos_ += width;
  previous_ = Kind::Number;
  return field;
}

void ListWriter::place_text(std::string_view text) {
  std::memcpy(buf_ + pos_, text.data(), text.size());
  pos_ += static_cast<int>(text.size());
  previous_ = Kind::Text;
}

void ListWriter::put_text(std::string_view text) {
  if (pos_ > 0) {
    // One separating blank after a number, none after a text.
    const int separator = previous_ == Kind::Number && pos_ < RECORD_WIDTH ? 1 : 0;
    if (pos_ + separator + static_cast<int>(text.size()) <= RECORD_WIDTH) {
      if (separator) buf_[pos_++] = ' ';
      place_text(text);
      return;
    }
    end_record();
  }
  // At record start: the leading blank, if the whole text fits behind it;
  // otherwise the text fills the record and the rest goes to the next ones.
  for (;;) {
    const int length = static_cast<int>(text.size());
    if (length + 1 <= RECORD_WIDTH) {
      buf_[pos_++] = ' ';
      place_text(text);
      return;
    }
    if (length <= RECORD_WIDTH) {
      place_text(text);
      return;
    }
    place_text(text.substr(0, RECORD_WIDTH));
    text.remove_prefix(RECORD_WIDTH);
    end_record();
  }
}

void ListWriter::put_integer(std::int32_t value) { write_integer_field(value, reserve_field(INTEGER_WIDTH)); }

void ListWriter::put_real(float value) { write_real_field(value, reserve_field(REAL_WIDTH)); }

void ListWriter::end_record() {
  if (pos_ == 0) buf_[pos_++] = ' ';
  buf_[pos_++] = '\r';
  buf_[pos_++] = '\n';
  // The writer is ready for the next record before the write, so that a
  // stop during it leaves no half-built state behind.
  const size_t length = static_cast<size_t>(pos_);
  pos_ = 0;
  previous_ = Kind::None;
  write_record(buf_, length);
}

void ListWriter::write_record(const char* record, std::size_t length) {
  int os_error = 0;
  const size_t written = platform::write_all(fd_, record, length, os_error);
  if (written < length) {
    // Only whole records stay behind (on a file, the part written is cut off).
    platform::drop_partial_write(fd_, written);
    fatal_error(Condition::WriteError, CONSOLE_OUT_UNIT, CONSOLE_OUT_FILE, os_error);
  }
}

ListWriter& console_writer() {
  static ListWriter writer(1);
  return writer;
}

}  // namespace permut
