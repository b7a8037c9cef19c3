/*
 * Reads input in 64 KiB chunks, either as one string under a size cap or line by line under a cap
 * on line length. Both ways open through open_input, which turns "-" into descriptor 0, and
 * neither closes that one. LineReader keeps the unread bytes in buffer_ from at_ on; next() hands
 * out lines from there and calls fill() only when no complete line is left.
 */
#include "files/input.h"

#include "platform/platform.h"

namespace permut::files {
namespace {

constexpr std::size_t CHUNK = 64 * 1024;

std::string too_large(std::size_t most) {
  return "larger than " + std::to_string(most) + " bytes, more than such a file ever holds";
}

// Opens `name` for reading ("-": standard input); -1 with `failure` set.
int open_input(const std::string& name, std::string& failure) {
  if (name == "-") return 0;
  const platform::OpenedFile f = platform::open_data_file(name, false);
  if (f.fd < 0) failure = platform::system_error_text(f.os_error);
  return f.fd;
}

}  // namespace

WholeFile read_whole_file(const std::string& name, std::size_t most_bytes) {
  WholeFile w;
  const int fd = open_input(name, w.failure);
  if (fd < 0) return w;
  std::string bytes;
  char buffer[CHUNK];
  int os_error = 0;
  for (;;) {
    const long n = platform::read_some(fd, buffer, sizeof buffer, os_error);
    if (n < 0) {
      w.failure = platform::system_error_text(os_error);
      break;
    }
    if (n == 0) {
      w.bytes = std::move(bytes);
      break;
    }
    // Tested before the append, so the string never outgrows the cap: with a cap of 10 and 8 bytes
    // held, 2 more are kept and 3 more fail.
    if (bytes.size() + static_cast<std::size_t>(n) > most_bytes) {
      w.failure = too_large(most_bytes);
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd != 0) platform::close_file(fd);
  return w;
}

LineReader::LineReader(const std::string& name, std::size_t longest_line) : longest_(longest_line) {
  fd_ = open_input(name, failure_);
  own_ = fd_ > 0;
}

LineReader::~LineReader() {
  if (own_) platform::close_file(fd_);
}

bool LineReader::fill() {
  // What was used goes first, so the buffer never holds more than a line and a chunk.
  buffer_.erase(0, at_);
  at_ = 0;
  char chunk[CHUNK];
  int os_error = 0;
  const long n = platform::read_some(fd_, chunk, sizeof chunk, os_error);
  if (n < 0) {
    failure_ = platform::system_error_text(os_error);
    return false;
  }
  // Still a success: next() looks once more at what is left, which may be a last line without LF.
  if (n == 0) ended_ = true;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

LineReader::Got LineReader::next(std::string& line, bool& terminated) {
  if (fd_ < 0) return Got::Failed;
  for (;;) {
    const std::size_t nl = buffer_.find('\n', at_);
    const std::size_t length = (nl == std::string::npos ? buffer_.size() : nl) - at_;
    // An unfinished line counts too, so endless input without an LF fails here instead of filling
    // memory.
    if (length > longest_) {
      failure_ = "a line longer than " + std::to_string(longest_) + " bytes";
      return Got::Failed;
    }
    if (nl != std::string::npos) {
      line.assign(buffer_, at_, length);
      at_ = nl + 1;
      terminated = true;
      return Got::Line;
    }
    if (ended_) {
      // For "a\nb" the calls give "a" terminated, "b" not terminated, then End; empty input gives
      // End at once.
      if (at_ == buffer_.size()) return Got::End;
      line.assign(buffer_, at_, length);
      at_ = buffer_.size();
      terminated = false;
      return Got::Line;
    }
    if (!fill()) return Got::Failed;
  }
}

}  // namespace permut::files
