// Placeholder until the real free-form reader lands.
#include "textio/list_reader.h"

#include <cstdio>
#include <cstdlib>

#include "textio/fatal.h"

namespace permut {

struct ListReader::Impl {
  std::FILE* f = nullptr;
};

ListReader::ListReader(int fd, int, std::string_view file) : impl_(new Impl), file_(file) {
  impl_->f = fdopen(fd, "r");
}
ListReader::ListReader() : impl_(new Impl) {}
ListReader::~ListReader() { delete impl_; }
void ListReader::open_input(std::string_view name) {
  file_ = std::string(name);
  impl_->f = std::fopen(file_.c_str(), "r");
  if (!impl_->f) fatal_error(Condition::EndOfFile, DATA_FILE_UNIT, file_);
}
void ListReader::close() {
  if (impl_->f) std::fclose(impl_->f);
  impl_->f = nullptr;
}
void ListReader::read_values(IntArray& a, int count) {
  for (int i = 1; i <= count; ++i)
    if (std::fscanf(impl_->f, "%d", &a(i)) != 1) fatal_error(Condition::EndOfFile, DATA_FILE_UNIT, file_);
}
void ListReader::read_values(RealArray& a, int count) {
  for (int i = 1; i <= count; ++i)
    if (std::fscanf(impl_->f, "%f", &a(i)) != 1) fatal_error(Condition::EndOfFile, DATA_FILE_UNIT, file_);
}
void ListReader::read_values(std::int32_t& item) {
  if (std::fscanf(impl_->f, "%d", &item) != 1) fatal_error(Condition::EndOfFile, CONSOLE_IN_UNIT, file_);
}

ListReader& console_reader() {
  static ListReader reader(0, CONSOLE_IN_UNIT, CONSOLE_IN_FILE);
  return reader;
}

}  // namespace permut
