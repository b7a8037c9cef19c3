// Placeholder until the real field layout lands.
#include "textio/list_writer.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace permut {

std::string format_integer(std::int32_t value) {
  char b[32];
  std::snprintf(b, sizeof b, "%12d", value);
  return b;
}
std::string format_real(float value) {
  char b[64];
  std::snprintf(b, sizeof b, "%15.7E", static_cast<double>(value));
  return b;
}

ListWriter::ListWriter(int fd) : fd_(fd) {}
void ListWriter::begin_if_needed() {}
void ListWriter::place_field(std::string_view field) {
  std::memcpy(buf_ + pos_, field.data(), field.size());
  pos_ += static_cast<int>(field.size());
}
void ListWriter::put_text(std::string_view text) {
  if (pos_ == 0) place_field(" ");
  place_field(text);
}
void ListWriter::put_integer(std::int32_t value) { place_field(format_integer(value)); }
void ListWriter::put_real(float value) { place_field(format_real(value)); }
void ListWriter::flush_record() {}
void ListWriter::end_record() {
  place_field("\r\n");
  (void)!::write(fd_, buf_, static_cast<size_t>(pos_));
  pos_ = 0;
}

ListWriter& console_writer() {
  static ListWriter writer(1);
  return writer;
}

}  // namespace permut
