#include "files/file_set.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/platform.h"
#include "files/temporary.h"
#include "files/termination.h"

namespace permut::files {
namespace {

using platform::EntryKind;

SetStepHook step_hook = nullptr;

// The failure a hook asks for: an input/output error.
constexpr int FAILED_BY_HOOK = EIO;

bool step_allowed(SetStep step, const std::string& name) { return !step_hook || step_hook(step, name); }

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

std::string reason(int os_error) {
  return os_error ? platform::system_error_text(os_error) : "the system took no data";
}

const char* const NOTHING_WRITTEN = "; nothing was written";

// --- The journal: one line per file of the set, its name, a tab, and the
// name its old file was set aside under (empty when it had none).

struct Entry {
  std::string name;
  std::string old_name;  // "" when the name was new
};

std::string journal_text(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) text += e.name + "\t" + e.old_name + "\n";
  return text;
}

std::vector<Entry> parse_journal(const std::string& text) {
  std::vector<Entry> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short: never written whole, so never acted on
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return entries;
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

std::string read_small_file(const std::string& path) {
  std::string text;
  const platform::OpenedFile f = platform::open_data_file(path, false);
  if (f.fd < 0) return text;
  char buffer[4096];
  int os_error = 0;
  for (long n; (n = platform::read_some(f.fd, buffer, sizeof buffer, os_error)) > 0 && text.size() < (1u << 20);)
    text.append(buffer, static_cast<std::size_t>(n));
  platform::close_file(f.fd);
  return text;
}

// Under the lock: what writers that were killed left. An unfinished
// replacement (its journal is there) is undone, so the old set is back; old
// files of a finished one and abandoned temporaries are removed.
void recover(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> journals, olds;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    TemporaryKind kind;
    if (!is_temporary_name(name, &kind)) continue;
    if (kind == TemporaryKind::Journal) journals.push_back(name);
    if (kind == TemporaryKind::Old) olds.push_back(name);
  }
  for (const std::string& journal : journals) {
    for (const Entry& e : parse_journal(read_small_file(join(dir, journal)))) {
      if (!plain_name(e.name)) continue;
      const std::string path = join(dir, e.name);
      if (e.old_name.empty()) {
        // A name the set brought: gone again, as before that writer.
        platform::remove_file(path.c_str());
        continue;
      }
      int os_error = 0;
      const std::string old_path = join(dir, e.old_name);
      // An old file not set aside yet is still in its place.
      if (stands_for(e.old_name) == e.name && platform::entry_kind(old_path, os_error) != EntryKind::Missing)
        platform::rename_now(old_path.c_str(), path.c_str());
    }
    // The new files of that writer are abandoned temporaries now.
    platform::remove_file(join(dir, journal).c_str());
  }
  // Without a journal an old file belongs to a replacement that finished.
  for (const std::string& old : olds) {
    int os_error = 0;
    if (platform::entry_kind(join(dir, old), os_error) != EntryKind::Missing)
      platform::remove_file(join(dir, old).c_str());
  }
  platform::flush_folder(dir);
  reclaim_stale(dir);
}

// Holds the folder's lock for its lifetime.
class FolderLock {
 public:
  ~FolderLock() {
    if (fd_ >= 0) platform::close_file(fd_);
  }
  // "" when taken, else why not.
  std::string take(const std::string& dir, const SetOptions& options) {
    int os_error = 0;
    platform::LockState state = platform::lock_folder(dir, false, fd_, os_error);
    if (state == platform::LockState::Busy) {
      if (options.on_wait) options.on_wait();
      if (options.wait_seconds < 0) {
        state = platform::lock_folder(dir, true, fd_, os_error);
      } else {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.wait_seconds);
        while (state == platform::LockState::Busy && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          state = platform::lock_folder(dir, false, fd_, os_error);
        }
      }
    }
    if (state == platform::LockState::Taken) return "";
    if (state == platform::LockState::Busy)
      return "another process is still writing files in " + dir + "; gave up waiting" + NOTHING_WRITTEN;
    return "cannot lock the folder " + dir + ": " + reason(os_error) + NOTHING_WRITTEN;
  }

 private:
  int fd_ = -1;
};

// One file of the set on its way in.
struct Member {
  std::string name, path;
  Temporary fresh;       // the new content
  bool had_old = false;  // a file (or link) of that name was there
  std::string old_path;  // where the old file is set aside, once named
  int old_ticket = -1;   // its removal at an event, once the new set counts
  bool set_aside = false, put_in = false;
};

// Puts every old file back (over the new one where it went in) and removes
// every new one that went in where there was none, then every temporary: the
// old set as it was. An old file that cannot be put back stays under its
// temporary name with the journal, for the next writer to put back.
void roll_back(std::vector<Member>& members, Temporary& journal) {
  bool whole = true;
  for (auto m = members.rbegin(); m != members.rend(); ++m) {
    if (m->set_aside)
      whole = platform::rename_now(m->old_path.c_str(), m->path.c_str()) && whole;
    else if (m->put_in)
      platform::remove_file(m->path.c_str());
  }
  for (Member& m : members) discard(m.fresh);
  if (whole && !journal.path.empty()) discard(journal);
}

// A name for setting the old file of `path` aside, of the temporaries'
// pattern and not taken (the folder's lock keeps other writers of the
// pattern out meanwhile).
std::string set_aside_name(const std::string& path, int& os_error) {
  for (;;) {
    Temporary probe;
    // A fresh random name of the pattern, taken and let go at once.
    if (!create_temporary(path, TemporaryKind::Old, probe, os_error)) return "";
    const std::string name = probe.path;
    discard(probe);
    int ignored = 0;
    if (platform::entry_kind(name, ignored) == EntryKind::Missing) return name;
  }
}

// Writes, flushes and closes a temporary's content; 0 or the system's error.
int fill(Temporary& t, const std::string& content) {
  int os_error = 0;
  const bool written = platform::write_all(t.fd, content.data(), content.size(), os_error) == content.size();
  const bool flushed = written && platform::flush_file(t.fd, os_error);
  const int fd = t.fd;
  t.fd = -1;
  int close_error = 0;
  if (!platform::finish_file(fd, close_error) && flushed) return close_error ? close_error : EIO;
  return flushed ? 0 : (os_error ? os_error : EIO);
}

}  // namespace

void set_step_hook(SetStepHook hook) { step_hook = hook; }

SetResult replace_together(const std::string& dir, const std::vector<NewFile>& files, const SetOptions& options) {
  FolderLock lock;
  if (const std::string why = lock.take(dir, options); !why.empty()) return {why, {}};
  recover(dir);

  std::vector<Member> members(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Member& m = members[i];
    m.name = files[i].name;
    m.path = join(dir, m.name);
    int os_error = 0;
    const EntryKind kind = platform::entry_kind(m.path, os_error);
    if (kind == EntryKind::Directory) return {m.path + " is a folder" + NOTHING_WRITTEN, {}};
    if (kind != EntryKind::Missing && kind != EntryKind::Regular && kind != EntryKind::Symlink)
      return {m.path + (os_error ? ": " + reason(os_error) : std::string(" is not a regular file")) + NOTHING_WRITTEN,
              {}};
    m.had_old = kind != EntryKind::Missing;
  }
  if (!options.replace_existing) {
    SetResult r;
    for (const Member& m : members)
      if (m.had_old) r.existing.push_back(m.name);
    if (!r.existing.empty()) {
      r.message = dir + " already holds files of the set" + NOTHING_WRITTEN;
      return r;
    }
  }

  Temporary journal;
  const auto failed = [&](const std::string& what) {
    roll_back(members, journal);
    return SetResult{what, {}};
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    Member& m = members[i];
    int os_error = 0;
    if (!create_temporary(m.path, TemporaryKind::New, m.fresh, os_error))
      return failed("cannot write " + m.path + ": " + reason(os_error) + NOTHING_WRITTEN);
    if (!step_allowed(SetStep::Write, m.name))
      os_error = FAILED_BY_HOOK;
    else
      os_error = fill(m.fresh, files[i].content);
    if (os_error) return failed("cannot write " + m.path + ": " + reason(os_error) + NOTHING_WRITTEN);
    if (m.had_old && (m.old_path = set_aside_name(m.path, os_error)).empty())
      return failed("cannot write in " + dir + ": " + reason(os_error) + NOTHING_WRITTEN);
  }

  // The journal, flushed before the first rename: from here on a killed
  // writer's set is put back by the next one.
  {
    std::vector<Entry> entries;
    for (const Member& m : members) entries.push_back({m.name, m.had_old ? name_of(m.old_path) : ""});
    int os_error = 0;
    if (!create_temporary(join(dir, "permut-set"), TemporaryKind::Journal, journal, os_error))
      return failed("cannot write the journal in " + dir + ": " + reason(os_error) + NOTHING_WRITTEN);
    if (!step_allowed(SetStep::Journal, ""))
      os_error = FAILED_BY_HOOK;
    else
      os_error = fill(journal, journal_text(entries));
    if (os_error) return failed("cannot write the journal in " + dir + ": " + reason(os_error) + NOTHING_WRITTEN);
    platform::flush_folder(dir);
  }

  {
    // The renames are one step as far as an event sees: it waits until the
    // set is in place, or put back.
    const HeldEvents held;
    for (Member& m : members) {
      if (!m.had_old) continue;
      int os_error = FAILED_BY_HOOK;
      if (!step_allowed(SetStep::SetAside, m.name) || !platform::replace_file(m.path, m.old_path, os_error))
        return failed("cannot set " + m.path + " aside: " + reason(os_error) + NOTHING_WRITTEN);
      m.set_aside = true;
    }
    for (Member& m : members) {
      int os_error = FAILED_BY_HOOK;
      if (!step_allowed(SetStep::PutIn, m.name) || !platform::replace_file(m.fresh.path, m.path, os_error))
        return failed("cannot rename " + m.fresh.path + " to " + m.name + ": " + reason(os_error) +
                      "; the old files were put back" + NOTHING_WRITTEN);
      forget(m.fresh.ticket);
      m.fresh = Temporary{};
      m.put_in = true;
    }
    if (!step_allowed(SetStep::Commit, ""))
      return failed("cannot finish the set in " + dir + ": " + reason(FAILED_BY_HOOK) +
                    "; the old files were put back" + NOTHING_WRITTEN);
    // The commit: without its journal the new set counts, and the old files
    // are no longer needed, so an event from here on removes them.
    platform::remove_file(journal.path.c_str());
    forget(journal.ticket);
    journal = Temporary{};
    for (Member& m : members)
      if (m.had_old) m.old_ticket = remove_on_termination(m.old_path);
    platform::flush_folder(dir);
  }
  for (Member& m : members) {
    if (!m.had_old) continue;
    step_allowed(SetStep::RemoveOld, m.name);
    platform::remove_file(m.old_path.c_str());
    forget(m.old_ticket);
  }
  platform::flush_folder(dir);
  return {};
}

}  // namespace permut::files
