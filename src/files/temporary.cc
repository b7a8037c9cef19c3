#include "files/temporary.h"

#include <chrono>
#include <filesystem>
#include <random>

#include "platform/platform.h"
#include "files/termination.h"

namespace permut::files {
namespace {

constexpr std::string_view MARK = ".permut-";
constexpr std::size_t ID_LENGTH = 12;
// A temporary younger than this may be one its creator has not locked yet.
constexpr auto STALE_AFTER = std::chrono::seconds(5);

const char* suffix_of(TemporaryKind kind) {
  switch (kind) {
    case TemporaryKind::New:
      return ".new";
    case TemporaryKind::Old:
      return ".old";
    case TemporaryKind::Journal:
      return ".journal";
  }
  return ".new";
}

std::string random_id() {
  static std::mt19937_64 random = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id;
  for (std::size_t k = 0; k < ID_LENGTH; ++k) id += LETTERS[random() % (sizeof LETTERS - 1)];
  return id;
}

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Splits ".NAME.permut-ID.KIND" into NAME and ID; false when `name` is not of that form.
bool split_name(const std::string& name, std::string& stands, std::string& id, TemporaryKind& kind) {
  if (name.size() < 2 || name[0] != '.') return false;
  const std::size_t dot = name.rfind('.');
  const std::string suffix = name.substr(dot);
  if (suffix == ".new")
    kind = TemporaryKind::New;
  else if (suffix == ".old")
    kind = TemporaryKind::Old;
  else if (suffix == ".journal")
    kind = TemporaryKind::Journal;
  else
    return false;
  if (dot < MARK.size() + ID_LENGTH + 1) return false;
  const std::size_t id_at = dot - ID_LENGTH;
  const std::size_t mark_at = id_at - MARK.size();
  if (name.compare(mark_at, MARK.size(), MARK) != 0) return false;
  for (std::size_t k = id_at; k < dot; ++k)
    if (!is_id_char(name[k])) return false;
  stands = name.substr(1, mark_at - 1);
  id = name.substr(id_at, ID_LENGTH);
  return true;
}

}  // namespace

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool create_temporary(const std::string& target, TemporaryKind kind, Temporary& out, int& os_error) {
  // Beside the target, so that the rename stays within one file system.
  const std::size_t slash = target.find_last_of("/\\");
  const std::string prefix = (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + name_of(target) +
                             std::string(MARK);
  // A name already taken is only a different random name away.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string path = prefix + random_id() + suffix_of(kind);
    bool exists = false;
    // Created, locked and registered in one step as far as an event sees;
    // locked from the moment it has its name, so that reclaim_stale never
    // takes it from its creator.
    const HeldEvents held;
    const int fd = platform::create_locked_file(path, exists, os_error);
    if (fd < 0) {
      if (exists) continue;
      return false;
    }
    platform::use_default_permissions(fd);
    out = Temporary{path, fd, remove_on_termination(path)};
    return true;
  }
  return false;
}

void discard(Temporary& t) {
  const HeldEvents held;
  if (t.fd >= 0) platform::close_file(t.fd);
  t.fd = -1;
  if (!t.path.empty()) platform::remove_file(t.path.c_str());
  forget(t.ticket);
  t.ticket = -1;
}

bool is_temporary_name(const std::string& name, TemporaryKind* kind) {
  std::string stands, id;
  TemporaryKind k;
  if (!split_name(name, stands, id, k)) return false;
  if (kind) *kind = k;
  return true;
}

std::string stands_for(const std::string& name) {
  std::string stands, id;
  TemporaryKind k;
  return split_name(name, stands, id, k) ? stands : "";
}

std::string temporary_id(const std::string& name) {
  std::string stands, id;
  TemporaryKind k;
  return split_name(name, stands, id, k) ? id : "";
}

std::vector<std::string> reclaim_stale(const std::string& dir, const std::string& target) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    TemporaryKind kind;
    if (!is_temporary_name(name, &kind) || kind != TemporaryKind::New) continue;
    if (!target.empty() && stands_for(name) != target) continue;
    std::error_code time_error;
    const auto written = fs::last_write_time(it->path(), time_error);
    if (time_error || fs::file_time_type::clock::now() - written < STALE_AFTER) continue;
    const std::string path = it->path().string();
    int fd = -1, os_error = 0;
    // Its creator holds the lock while it lives; a lock that can be taken
    // means nobody does.
    if (platform::lock_file(path, false, false, fd, os_error) != platform::LockState::Taken) continue;
    platform::remove_file(path.c_str());
    platform::close_file(fd);
    removed.push_back(name);
  }
  return removed;
}

}  // namespace permut::files
