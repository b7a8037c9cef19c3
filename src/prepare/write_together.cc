#include "prepare/write_together.h"

#include <filesystem>
#include <random>

#include "core/platform.h"

namespace permut::prepare {
namespace {

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

const char* const NOTHING_WRITTEN = "; nothing was written";

std::string failure(const std::string& path, int os_error) {
  return "cannot write " + path + ": " + platform::system_error_text(os_error) + NOTHING_WRITTEN;
}

// Holds back the console events (interrupts) for its lifetime; one that
// arrived meanwhile is delivered when it ends.
class HeldEvents {
 public:
  HeldEvents() { platform::hold_console_events(true); }
  ~HeldEvents() { platform::hold_console_events(false); }
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;
};

// A new file ".NAME.XXXXXX" in `dir`, with a random suffix not yet taken.
int create_temporary(const std::string& dir, const std::string& name, std::string& path, int& os_error) {
  static std::mt19937 random(std::random_device{}());
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix;
    for (int k = 0; k < 6; ++k) suffix += letters[random() % (sizeof letters - 1)];
    path = join(dir, "." + name + "." + suffix);
    bool exists = false;
    const int fd = platform::create_new_file(path, exists, os_error);
    if (fd >= 0 || !exists) return fd;
  }
  return -1;
}

}  // namespace

std::vector<std::string> existing_files(const std::string& dir, const std::vector<OutputFile>& files) {
  std::vector<std::string> found;
  for (const auto& f : files) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(join(dir, f.name), ec))) found.push_back(f.name);
  }
  return found;
}

std::string write_together(const std::string& dir, const std::vector<OutputFile>& files) {
  const HeldEvents held;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create the folder " + dir + ": " + ec.message() + NOTHING_WRITTEN;
  }

  std::vector<std::string> temporary;
  const auto remove_temporary = [&](std::size_t from) {
    for (std::size_t i = from; i < temporary.size(); ++i) platform::remove_file(temporary[i].c_str());
  };

  for (const auto& f : files) {
    std::string path;
    int os_error = 0;
    const int fd = create_temporary(dir, f.name, path, os_error);
    if (fd < 0) {
      remove_temporary(0);
      return failure(join(dir, f.name), os_error);
    }
    temporary.push_back(path);
    const bool written = platform::write_all(fd, f.content.data(), f.content.size(), os_error) == f.content.size();
    int close_error = 0;
    const bool closed = platform::finish_file(fd, close_error);
    if (!written || !closed) {
      remove_temporary(0);
      return failure(join(dir, f.name), written ? close_error : os_error);
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    int os_error = 0;
    if (!platform::replace_file(temporary[i], join(dir, files[i].name), os_error)) {
      remove_temporary(i);
      return "cannot rename " + temporary[i] + " to " + files[i].name + ": " + platform::system_error_text(os_error) +
             (i == 0 ? NOTHING_WRITTEN : "; the files before it were replaced");
    }
  }
  return {};
}

}  // namespace permut::prepare
