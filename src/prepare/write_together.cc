#include "prepare/write_together.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace permut::prepare {
namespace {

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

std::string failure(const std::string& what, const std::string& path, int err) {
  return "cannot " + what + " " + path + ": " + std::strerror(err) + "; nothing was written";
}

// Holds back the interrupting signals for its lifetime; one that arrived
// meanwhile is delivered when it ends.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t old_;
};

bool write_all(int fd, const std::string& content) {
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> existing_files(const std::string& dir, const std::vector<OutputFile>& files) {
  std::vector<std::string> found;
  for (const auto& f : files) {
    struct stat st{};
    if (::lstat(join(dir, f.name).c_str(), &st) == 0) found.push_back(f.name);
  }
  return found;
}

std::string write_together(const std::string& dir, const std::vector<OutputFile>& files) {
  const HeldSignals held;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create the folder " + dir + ": " + ec.message() + "; nothing was written";
  }

  const mode_t mask = ::umask(0);
  ::umask(mask);
  std::vector<std::string> temporary;
  const auto remove_temporary = [&](std::size_t from) {
    for (std::size_t i = from; i < temporary.size(); ++i) ::unlink(temporary[i].c_str());
  };

  for (const auto& f : files) {
    std::string path = join(dir, "." + f.name + ".XXXXXX");
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
      const int err = errno;
      remove_temporary(0);
      return failure("write", join(dir, f.name), err);
    }
    temporary.push_back(path);
    const bool ok = write_all(fd, f.content) && ::fchmod(fd, 0666 & ~mask) == 0 && ::fsync(fd) == 0;
    const int err = errno;
    if (::close(fd) != 0 || !ok) {
      remove_temporary(0);
      return failure("write", join(dir, f.name), ok ? errno : err);
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(temporary[i].c_str(), join(dir, files[i].name).c_str()) != 0) {
      const int err = errno;
      remove_temporary(i);
      return "cannot rename " + temporary[i] + " to " + files[i].name + ": " + std::strerror(err) +
             (i == 0 ? "; nothing was written" : "; the files before it were replaced");
    }
  }
  return {};
}

}  // namespace permut::prepare
