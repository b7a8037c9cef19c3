// Free-form list reader: a byte stream cut into lines, a scanner that fills one
// record per value, and the conversions from that record to an item.
#include "textio/list_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/fatal.h"
#include "platform/platform.h"

namespace permut {
namespace {

// Significant digits kept per value. Correct rounding to double needs at most
// 768 of them (an exact midpoint between two doubles has at most 767); beyond
// that only whether some dropped digit is non-zero matters.
constexpr int MAX_DIGITS = 800;
static_assert(MAX_DIGITS > 768);

// Decimal exponents are clamped here while they are accumulated: any value
// beyond 10^400 or below 10^-400 is out of double range anyway, and the clamp
// keeps the arithmetic far from overflow however long the digit run is.
constexpr std::int64_t EXPONENT_CLAMP = 1'000'000'000;

// Bytes read from the descriptor at a time; lines may be far longer.
constexpr std::size_t BUFFER_SIZE = 64 * 1024;

// What peek() returns at the end of the current line.
constexpr int LINE_END = -1;

// Smallest double magnitude that rounds to infinity in float: the midpoint
// between FLT_MAX and 2^128 (a tie goes to the even 2^128).
constexpr double FLOAT_OVERFLOW = 0x1.ffffffp127;

enum class Kind { Number, Null, Logical, Slash };

// Thrown inside the reader at a failure during a try_ read and turned into a
// ReadFailure at the public boundary, so the scanner keeps its straight-line
// form. The plain reads stop the program right where the failure is met, so
// their reports (traceback included) show the code that met it.
struct Failed {
  Condition condition;
  int os_error;
};

// One scanned value, before conversion to its item.
struct Value {
  Kind kind = Kind::Null;
  std::int32_t repeat = 1;  // items that take this value (r*c, r*)
  bool truth = false;       // Logical: T or F
  // Number: +-0.digits x 10^exponent.
  bool negative = false;
  bool has_sign = false;  // a leading sign
  bool has_point = false;
  bool has_letter = false;     // exponent letter E, D or Q
  bool sign_exponent = false;  // a sign after a digit started the exponent
  bool more_nonzero = false;   // non-zero digits dropped after the kept ones
  int ndigits = 0;             // kept significant digits, first one non-zero
  std::int64_t exponent = 0;
  char digits[MAX_DIGITS];  // ASCII '0'..'9'
};

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_logical_letter(int c) { return c == 'T' || c == 't' || c == 'F' || c == 'f'; }
bool is_exponent_letter(int c) { return c == 'E' || c == 'e' || c == 'D' || c == 'd' || c == 'Q' || c == 'q'; }
// Characters that end a numeric value.
bool ends_number(int c) { return c == LINE_END || is_blank(c) || c == ',' || c == '/' || c == ')' || c == '*'; }
// Characters that end a logical value (an asterisk does not).
bool ends_logical(int c) { return c == LINE_END || is_blank(c) || c == ',' || c == '/' || c == ')'; }

// The decimal value correctly rounded to double; +-inf when it overflows.
double to_double(const Value& v) {
  const double sign = v.negative ? -1.0 : 1.0;
  if (v.ndigits == 0) return sign * 0.0;
  // 0.1 x 10^311 overflows and 0.99.. x 10^-330 underflows every double.
  if (v.exponent > 310) return sign * std::numeric_limits<double>::infinity();
  if (v.exponent < -330) return sign * 0.0;
  // "0.<digits>[1]e<exponent>": a trailing 1 stands for the dropped non-zero
  // digits; it lies far below the 768th digit, so it only breaks ties.
  char text[MAX_DIGITS + 32];
  char* p = text;
  *p++ = '0';
  *p++ = '.';
  std::memcpy(p, v.digits, static_cast<std::size_t>(v.ndigits));
  p += v.ndigits;
  if (v.more_nonzero) *p++ = '1';
  *p++ = 'e';
  p = std::to_chars(p, text + sizeof text, v.exponent).ptr;
  double d = 0.0;
  const std::from_chars_result r = std::from_chars(text, p, d);
  if (r.ec == std::errc::result_out_of_range) d = v.exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return sign * d;
}

}  // namespace

struct ListReader::Impl {
  Impl(int descriptor, int unit_number, const std::string& file_name, bool owned)
      : fd(descriptor),
        unit(unit_number),
        file(file_name),
        owns_fd(owned),
        at_file_start(unit_number == DATA_FILE_UNIT) {}

  int fd;
  int unit;
  const std::string& file;  // the owning reader's file_
  bool owns_fd;             // opened by open_input, closed by the destructor
  // buf[pos..end) holds bytes read but not yet consumed.
  std::size_t pos = 0;
  std::size_t end = 0;
  bool at_eof = false;       // the descriptor has reported end of input
  bool in_line = false;      // a read has started a line and not discarded it
  bool after_value = false;  // a comma now would be the separator after a value
  bool at_file_start;        // nothing read yet from a data file
  // Where the reader is, for failures and notes: the line number, the offset
  // in the whole input of buf[0], of the line's first byte and of the value
  // being scanned.
  std::int64_t line = 1;
  std::int64_t base = 0;
  std::int64_t line_start = 0;
  std::int64_t value_start = 0;
  std::int64_t value_line = 1;
  int items_done = 0;  // of the read under way
  ItemObserver* observer = nullptr;
  bool returning = false;  // a try_ read is under way
  unsigned char buf[BUFFER_SIZE];

  // Always inlined, as the plain form was, so a traceback starts in the
  // scanner.
  [[noreturn, gnu::always_inline]] inline void stop(Condition c, int os_error = 0) {
    if (returning) throw Failed{c, os_error};
    fatal_error(c, unit, file, os_error);
  }

  void reset(int descriptor, bool owned) {
    fd = descriptor;
    owns_fd = owned;
    pos = end = 0;
    at_eof = in_line = after_value = false;
    at_file_start = unit == DATA_FILE_UNIT;
    line = 1;
    base = line_start = value_start = 0;
    value_line = 1;
  }

  std::int64_t here() const { return base + static_cast<std::int64_t>(pos); }
  void new_line() {
    ++line;
    line_start = here();
  }
  void mark_value() {
    value_start = here();
    value_line = line;
  }
  void note(int item, ItemSource source) {
    if (observer != nullptr) observer->on_item({item, value_line, value_start - line_start + 1, source});
  }

  // The failure as a value: a value that breaks the syntax or does not
  // convert is placed at its start, anything else where the reader stands.
  ReadFailure failure(const Failed& f) const {
    ReadFailure r;
    r.condition = f.condition;
    r.unit = unit;
    r.file = file;
    r.os_error = f.os_error;
    const bool at_value = f.condition == Condition::SyntaxError || f.condition == Condition::ConversionError;
    r.line = at_value ? value_line : line;
    r.column = (at_value ? value_start : here()) - line_start + 1;
    r.items_done = items_done;
    return r;
  }

  // --- Bytes and lines ------------------------------------------------------

  // Makes at least n (small) bytes available at pos unless the input ends
  // first; returns whether it did. A read failure stops with 39.
  bool ensure(std::size_t n) {
    if (end - pos >= n) return true;
    if (at_eof) return false;
    if (pos > 0) {
      std::memmove(buf, buf + pos, end - pos);
      end -= pos;
      base += static_cast<std::int64_t>(pos);
      pos = 0;
    }
    while (end < n) {
      int os_error = 0;
      const long got = platform::read_some(fd, buf + end, BUFFER_SIZE - end, os_error);
      if (got < 0) stop(Condition::ReadError, os_error);
      if (got == 0) {
        at_eof = true;
        return false;
      }
      end += static_cast<std::size_t>(got);
    }
    return true;
  }

  // The current character of the line, or LINE_END at LF, at CR LF, or where
  // a last line without LF ends. A lone CR is an ordinary character.
  int peek() {
    if (!ensure(1)) return LINE_END;
    const int c = buf[pos];
    if (c == '\n') return LINE_END;
    if (c == '\r' && ensure(2) && buf[pos + 1] == '\n') return LINE_END;
    return c;
  }

  // The character after the current one, without regard to line ends beyond
  // LF (only used to look for a logical letter after a point).
  int peek_second() {
    if (!ensure(2) || buf[pos + 1] == '\n') return LINE_END;
    return buf[pos + 1];
  }

  // Requires peek() == LINE_END. Consumes the line end and returns whether
  // another line follows (it blocks on a console until one is typed).
  bool next_line() {
    if (pos < end) {
      pos += buf[pos] == '\r' ? 2 : 1;
      new_line();
    }
    return ensure(1);
  }

  // Consumes the rest of the line and its LF, and nothing after it, so that
  // a console read never waits for a line it does not need.
  void discard_line() {
    for (;;) {
      if (const void* lf = std::memchr(buf + pos, '\n', end - pos)) {
        pos = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - buf) + 1;
        new_line();
        return;
      }
      pos = end;
      if (!ensure(1)) return;
    }
  }

  // Skips a UTF-8 byte-order mark (as some editors save) at the very start of
  // a data file. The bytes are looked at one by one, so that a short file on
  // a pipe is never waited for beyond the bytes that could still be a mark.
  void skip_byte_order_mark() {
    static constexpr unsigned char MARK[] = {0xEF, 0xBB, 0xBF};
    for (std::size_t k = 0; k < sizeof MARK; ++k)
      if (!ensure(k + 1) || buf[pos + k] != MARK[k]) return;
    pos += sizeof MARK;
    line_start = here();
  }

  void begin_read() {
    if (at_file_start) {
      at_file_start = false;
      skip_byte_order_mark();
    }
    if (in_line) discard_line();  // a read that stopped half-way
    if (!ensure(1)) stop(Condition::EndOfFile);
    in_line = true;
    after_value = false;
  }

  void end_read() {
    discard_line();
    in_line = false;
  }

  // Skips blanks, tabs and line ends up to the next character of a value;
  // end of input on the way stops with 24.
  void skip_separators() {
    for (;;) {
      while (pos < end && is_blank(buf[pos])) ++pos;
      const int c = peek();
      if (is_blank(c)) continue;
      if (c != LINE_END) return;
      if (!next_line()) stop(Condition::EndOfFile);
    }
  }

  // --- Scanning -------------------------------------------------------------

  // The next value of the list into v: a number, a logical, a null value (a
  // comma or r*) or the slash. A quoted text stops with 64: every item here is
  // numeric.
  void scan(Value& v) {
    v.repeat = 1;
    for (;;) {
      skip_separators();
      mark_value();
      const int c = peek();
      if (c == ',') {
        ++pos;
        if (after_value) {
          after_value = false;
          continue;
        }
        v.kind = Kind::Null;
        return;
      }
      if (c == '/') {
        ++pos;
        v.kind = Kind::Slash;
        return;
      }
      break;
    }
    if (scan_constant(v) == '*') {
      ++pos;
      v.repeat = repeat_count(v);
      const int c = peek();
      if (c == LINE_END || is_blank(c) || c == ',' || c == '/') {
        v.kind = Kind::Null;  // r* followed by a separator: r null values
      } else if (scan_constant(v) == '*') {
        stop(Condition::SyntaxError);  // r*c*
      }
    }
    after_value = true;
  }

  // A logical or numeric value at the current character (or a quoted text,
  // which stops). Returns the character that ended it.
  int scan_constant(Value& v) {
    const int c = peek();
    if (c == '\'' || c == '"') stop(Condition::ConversionError);
    if (is_logical_letter(c) || (c == '.' && is_logical_letter(peek_second()))) {
      const int letter = c == '.' ? peek_second() : c;
      v.kind = Kind::Logical;
      v.truth = letter == 'T' || letter == 't';
      int d;
      while (!ends_logical(d = peek())) ++pos;
      return d;
    }
    return scan_number(v);
  }

  // Scans a numeric value: [sign] digits with at most one point, then an
  // exponent made of a letter and/or a sign, then digits. Stops with 59 at
  // the first character that breaks that form.
  int scan_number(Value& v) {
    v.kind = Kind::Number;
    v.negative = v.has_sign = v.has_point = v.has_letter = v.sign_exponent = v.more_nonzero = false;
    v.ndigits = 0;
    std::int64_t exponent = 0;       // from the mantissa digits and the point
    std::int64_t exponent_part = 0;  // the digits after the exponent letter or sign
    bool negative_exponent = false;
    bool in_exponent = false;
    bool exponent_signed = false;
    bool exponent_digits = false;
    bool digit_since_sign = false;  // a digit since the start or the last sign
    bool at_start = true;
    int c;
    while (!ends_number(c = peek())) {
      ++pos;
      if (c >= '0' && c <= '9') {
        const int d = c - '0';
        if (in_exponent) {
          exponent_part = std::min<std::int64_t>(exponent_part * 10 + d, EXPONENT_CLAMP);
          exponent_digits = true;
        } else if (v.ndigits == 0 && d == 0) {
          if (v.has_point && exponent > -EXPONENT_CLAMP) --exponent;  // 0.00d
        } else {
          if (v.ndigits < MAX_DIGITS) {
            v.digits[v.ndigits++] = static_cast<char>(c);
          } else if (d != 0) {
            v.more_nonzero = true;
          }
          if (!v.has_point && exponent < EXPONENT_CLAMP) ++exponent;
        }
        digit_since_sign = true;
      } else if (c == '.') {
        if (v.has_point || in_exponent) stop(Condition::SyntaxError);
        v.has_point = true;
      } else if (c == '+' || c == '-') {
        if (at_start) {
          v.has_sign = true;
          v.negative = c == '-';
        } else if (in_exponent && v.has_letter && !exponent_signed && !exponent_digits) {
          exponent_signed = true;  // 1e-5
          negative_exponent = c == '-';
        } else if (!in_exponent && digit_since_sign) {
          in_exponent = exponent_signed = v.sign_exponent = true;  // 1.0-5
          negative_exponent = c == '-';
        } else {
          stop(Condition::SyntaxError);  // --5, .+5, 1e5-3, 1-5-3
        }
        digit_since_sign = false;
      } else if (is_exponent_letter(c)) {
        if (in_exponent || !digit_since_sign) stop(Condition::SyntaxError);  // e5, 1e5e3
        in_exponent = v.has_letter = true;
      } else {
        stop(Condition::SyntaxError);
      }
      at_start = false;
    }
    if (!digit_since_sign) stop(Condition::SyntaxError);  // "", "+", "5-", "5e+"
    v.exponent = exponent + (negative_exponent ? -exponent_part : exponent_part);
    return c;
  }

  // The repeat count of a value just followed by '*': an unsigned integer
  // above zero (r >= 1). A count too large for any list is saturated.
  std::int32_t repeat_count(const Value& v) {
    if (v.kind != Kind::Number || v.has_sign || v.has_point || v.has_letter || v.sign_exponent || v.ndigits == 0)
      stop(Condition::SyntaxError);  // T*, -2*, 2.0*, 0*
    if (v.exponent > 9) return std::numeric_limits<std::int32_t>::max();
    std::int32_t r = 0;
    for (int i = 0; i < v.ndigits; ++i) r = r * 10 + (v.digits[i] - '0');
    return r;
  }

  // --- Conversion -----------------------------------------------------------

  float to_item(const Value& v, float*) {
    if (v.kind == Kind::Logical) return v.truth ? -1.0f : 0.0f;
    const double d = to_double(v);
    if (std::fabs(d) >= FLOAT_OVERFLOW) stop(Condition::ConversionError);
    return static_cast<float>(d);
  }

  std::int32_t to_item(const Value& v, std::int32_t*) {
    if (v.kind == Kind::Logical) return v.truth ? -1 : 0;
    if (!v.has_point && !v.has_letter) {
      // An integer, converted exactly; here ndigits == exponent when non-zero.
      if (v.sign_exponent || v.exponent > 10) stop(Condition::ConversionError);
      std::int64_t n = 0;
      for (int i = 0; i < v.ndigits; ++i) n = n * 10 + (v.digits[i] - '0');
      if (v.negative) n = -n;
      if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
        stop(Condition::ConversionError);
      return static_cast<std::int32_t>(n);
    }
    // Through double, truncated toward zero; a value that does not fit the
    // 32-bit item fails like the same value written without a point.
    const double t = std::trunc(to_double(v));
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) stop(Condition::ConversionError);
    return static_cast<std::int32_t>(t);
  }

  // One read of items 1..count of `a`, or of the one item `single` when `a`
  // is null. a(i) checks each index before its value is scanned.
  template <typename T>
  void read_values(int count, Array<T>* a, T* single) {
    items_done = 0;
    begin_read();
    Value v;
    T repeated{};
    bool repeated_null = false;
    ItemSource source = ItemSource::number;
    std::int32_t left = 0;  // items still due to the last r*c or r*
    for (int i = 1; i <= count; ++i) {
      T& target = a ? (*a)(i) : *single;
      if (left > 0) {
        --left;
        if (!repeated_null) target = repeated;
        note(i, source);
        items_done = i;
        continue;
      }
      scan(v);
      if (v.kind == Kind::Slash) {
        note(i, ItemSource::slash);
        break;
      }
      left = v.repeat - 1;
      repeated_null = v.kind == Kind::Null;
      if (!repeated_null) target = repeated = to_item(v, static_cast<T*>(nullptr));
      source = repeated_null ? ItemSource::null : v.kind == Kind::Logical ? ItemSource::logical : ItemSource::number;
      note(i, source);
      items_done = i;
    }
    end_read();
  }

  template <typename T>
  ReadResult try_read(int count, Array<T>* a, T* single, ItemObserver* watcher) {
    observer = watcher;
    returning = true;
    try {
      read_values(count, a, single);
    } catch (const Failed& f) {
      observer = nullptr;
      returning = false;
      return failure(f);
    }
    observer = nullptr;
    returning = false;
    return std::nullopt;
  }
};

ListReader::ListReader(int fd, int unit, std::string_view file) : file_(file) {
  impl_ = std::make_unique<Impl>(fd, unit, file_, false);
}

ListReader::ListReader() { impl_ = std::make_unique<Impl>(-1, DATA_FILE_UNIT, file_, false); }

ListReader::~ListReader() {
  if (impl_->owns_fd && impl_->fd >= 0) platform::close_file(impl_->fd);
}

void stop_with(const ReadFailure& failure) {
  fatal_error(failure.condition, failure.unit, failure.file, failure.os_error);
}

void ListReader::open_input(std::string_view name) {
  if (const ReadResult f = try_open_input(name)) fatal_error(f->condition, f->unit, f->file, f->os_error);
}

ReadResult ListReader::try_open_input(std::string_view name, MissingFile missing) {
  const auto open_failure = [this](Condition c, int os_error = 0) {
    ReadFailure r;
    r.condition = c;
    r.unit = DATA_FILE_UNIT;
    r.file = file_;
    r.os_error = os_error;
    return r;
  };
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (impl_->fd >= 0 && impl_->owns_fd) close();
  impl_->unit = DATA_FILE_UNIT;
  const std::string path(name);
  file_ = platform::full_path(path);
  if (path.find('\0') != std::string::npos) return open_failure(Condition::FileNameError);

  // A missing file is created empty unless asked not to (see
  // platform::open_data_file).
  const platform::OpenedFile opened = platform::open_data_file(path, missing == MissingFile::create);
  switch (opened.error) {
    case platform::OpenError::None:
      break;
    case platform::OpenError::AccessDenied:
      return open_failure(Condition::PermissionDenied);
    case platform::OpenError::NoSuchDevice:
      return open_failure(Condition::NoSuchDevice);
    case platform::OpenError::BadName:
      return open_failure(Condition::FileNameError);
    case platform::OpenError::Other:
      return open_failure(Condition::OpenFailure, opened.os_error);
  }
  impl_->reset(opened.fd, true);
  return std::nullopt;
}

void ListReader::close() {
  if (impl_->fd >= 0) platform::close_file(impl_->fd);
  impl_->reset(-1, false);
}

void ListReader::read_values(IntArray& a, int count) { impl_->read_values<std::int32_t>(count, &a, nullptr); }

void ListReader::read_values(RealArray& a, int count) { impl_->read_values<float>(count, &a, nullptr); }

void ListReader::read_values(std::int32_t& item) { impl_->read_values<std::int32_t>(1, nullptr, &item); }

ReadResult ListReader::try_read_values(IntArray& a, int count, ItemObserver* observer) {
  return impl_->try_read<std::int32_t>(count, &a, nullptr, observer);
}

ReadResult ListReader::try_read_values(RealArray& a, int count, ItemObserver* observer) {
  return impl_->try_read<float>(count, &a, nullptr, observer);
}

ReadResult ListReader::try_read_values(std::int32_t& item, ItemObserver* observer) {
  return impl_->try_read<std::int32_t>(1, nullptr, &item, observer);
}

ReadResult ListReader::try_skip_values(int count, ItemObserver* observer) {
  float scratch = 0.0f;
  return impl_->try_read<float>(count, nullptr, &scratch, observer);
}

ListReader& console_reader() {
  static ListReader reader(0, CONSOLE_IN_UNIT, CONSOLE_IN_FILE);
  return reader;
}

}  // namespace permut
