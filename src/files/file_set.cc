#include "files/file_set.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/platform.h"
#include "files/temporary.h"
#include "files/termination.h"

namespace permut::files {
namespace {

using platform::EntryKind;

// The failure a hook asks for: an input/output error.
constexpr int FAILED_BY_HOOK = EIO;

// The most a journal holds: a few lines of names.
constexpr std::size_t MOST_JOURNAL_BYTES = 1u << 16;

bool step_allowed(const SetOptions& options, SetStep step, const std::string& name) {
  return !options.step_hook || options.step_hook(step, name);
}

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

// Whether every entry names a plain file of the folder (one of `names`, when
// given) and an old file of the pattern standing for it.
bool names_only_the_set(const std::vector<Entry>& entries, const std::vector<std::string>& names) {
  for (const Entry& e : entries) {
    if (!plain_name(e.name)) return false;
    if (!names.empty() && std::find(names.begin(), names.end(), e.name) == names.end()) return false;
    TemporaryKind kind;
    if (!e.old_name.empty() &&
        (!is_temporary_name(e.old_name, &kind) || kind != TemporaryKind::Old || stands_for(e.old_name) != e.name))
      return false;
  }
  return true;
}

// Reads the journal `path` without following a link and without waiting;
// "" when it is one to act on (`text` set), else why it is left alone. With
// `any_owner`, a journal of another user counts too (for a reader, which
// only needs to know).
std::string read_journal(const std::string& path, bool any_owner, std::string& text) {
  platform::FileFacts facts;
  int os_error = 0;
  if (platform::entry_kind(path, os_error) == EntryKind::Symlink) return "it is a symbolic link";
  const int fd = platform::open_entry_for_reading(path, facts, os_error);
  if (fd < 0) return "it cannot be read: " + reason(os_error);
  std::string why;
  if (!facts.regular)
    why = "it is not a regular file";
  else if (!facts.ours && !any_owner)
    why = "it belongs to another user";
  char buffer[4096];
  for (long n; why.empty() && (n = platform::read_some(fd, buffer, sizeof buffer, os_error)) != 0;) {
    if (n < 0)
      why = "it cannot be read: " + reason(os_error);
    else if (text.size() + static_cast<std::size_t>(n) > MOST_JOURNAL_BYTES)
      why = "it is larger than a journal";
    else
      text.append(buffer, static_cast<std::size_t>(n));
  }
  platform::close_file(fd);
  return why;
}

// The names of the layer's temporaries of `kind` in `dir`.
std::vector<std::string> temporaries_in(const std::string& dir, TemporaryKind wanted) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    TemporaryKind kind;
    if (is_temporary_name(name, &kind) && kind == wanted) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct Recovery {
  std::string failure;  // "" when whatever was unfinished is finished
  std::vector<std::string> notes;
};

// Under the lock: what writers that were killed left. An unfinished
// replacement (its journal is there) is undone, so the old set is back; old
// files of a finished one and abandoned temporaries are removed. A journal
// not ours is left alone with a note; one whose recovery fails stays, with
// the old files it names, for the next writer.
Recovery recover(const std::string& dir, const std::vector<std::string>& names, const SetOptions& options) {
  Recovery r;
  std::vector<std::string> kept_olds;  // named by a journal that stays
  for (const std::string& journal : temporaries_in(dir, TemporaryKind::Journal)) {
    const std::string journal_path = join(dir, journal);
    std::string text;
    std::string why = read_journal(journal_path, false, text);
    const std::vector<Entry> entries = parse_journal(text);
    if (why.empty() && !names_only_the_set(entries, names)) why = "it names files that are not of this set";
    if (!why.empty()) {
      r.notes.push_back(journal_path + " is left alone: " + why);
      for (const Entry& e : entries) kept_olds.push_back(e.old_name);
      continue;
    }
    std::string failed;
    for (const Entry& e : entries) {
      const std::string path = join(dir, e.name);
      if (e.old_name.empty()) {
        // A name the set brought: gone again, as before that writer.
        platform::remove_file(path.c_str());
        continue;
      }
      int os_error = 0;
      const std::string old_path = join(dir, e.old_name);
      // An old file not set aside yet (or put back already) is in its place.
      if (platform::entry_kind(old_path, os_error) == EntryKind::Missing) continue;
      os_error = FAILED_BY_HOOK;
      if (!step_allowed(options, SetStep::PutBack, e.name) || !platform::replace_file(old_path, path, os_error)) {
        if (failed.empty())
          failed = "cannot put the old " + path + " back from " + e.old_name + ": " + reason(os_error);
        kept_olds.push_back(e.old_name);
      }
    }
    if (failed.empty()) {
      int os_error = FAILED_BY_HOOK;
      if (!step_allowed(options, SetStep::RemoveJournal, "") || !platform::remove_entry(journal_path, os_error))
        failed = "cannot remove the journal " + journal_path + " after putting the old files back: " + reason(os_error);
    }
    if (!failed.empty() && r.failure.empty())
      r.failure = failed + "; the unfinished replacement stays recorded for the next run to finish";
  }
  // Without a journal an old file belongs to a replacement that finished.
  for (const std::string& old : temporaries_in(dir, TemporaryKind::Old)) {
    if (std::find(kept_olds.begin(), kept_olds.end(), old) != kept_olds.end()) continue;
    platform::FileFacts facts;
    int os_error = 0;
    if (platform::entry_kind(join(dir, old), os_error) == EntryKind::Regular &&
        platform::file_facts(join(dir, old), facts, os_error) && facts.ours)
      platform::remove_file(join(dir, old).c_str());
  }
  platform::flush_folder(dir);
  reclaim_stale(dir);
  return r;
}

// Takes the folder's lock, exclusive or shared, waiting as `wait_seconds`
// says (negative: as long as it takes). Taken, or Busy after the wait, or
// Failed with `os_error`.
platform::LockState take_lock(const std::string& dir, bool shared, double wait_seconds,
                              const std::function<void()>& on_wait, int& fd, int& os_error) {
  platform::LockState state = platform::lock_folder(dir, false, fd, os_error, shared);
  if (state != platform::LockState::Busy) return state;
  if (on_wait) on_wait();
  if (wait_seconds < 0) return platform::lock_folder(dir, true, fd, os_error, shared);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
  while (state == platform::LockState::Busy && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = platform::lock_folder(dir, false, fd, os_error, shared);
  }
  return state;
}

std::string still_writing(const std::string& dir) { return "another process is still writing files in " + dir; }

// Holds the folder's lock for its lifetime.
class FolderLock {
 public:
  ~FolderLock() {
    if (fd_ >= 0) platform::close_file(fd_);
  }
  // "" when taken, else why not.
  std::string take(const std::string& dir, const SetOptions& options) {
    int os_error = 0;
    const platform::LockState state = take_lock(dir, false, options.wait_seconds, options.on_wait, fd_, os_error);
    if (state == platform::LockState::Taken) return "";
    if (state == platform::LockState::Busy) return still_writing(dir) + "; gave up waiting" + NOTHING_WRITTEN;
    // The lock is on the folder itself, opened for reading; so is the
    // listing that finds what a killed writer left.
    if (!platform::may_read_folder(dir))
      return "cannot lock the folder " + dir +
             ": it may be written but not read, and its lock and the check for an unfinished replacement need "
             "its read permission" +
             NOTHING_WRITTEN;
    return "cannot lock the folder " + dir + ": " + reason(os_error) + NOTHING_WRITTEN;
  }

 private:
  int fd_ = -1;
};

// One file of the set on its way in.
struct Member {
  std::string name, path;
  Temporary fresh;          // the new content
  bool had_old = false;     // a file (or link) of that name was there
  bool keep_facts = false;  // a regular file whose mode and owner the new one takes
  platform::FileFacts facts;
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

// Writes and flushes a temporary's content, keeping it open (and so locked)
// until it is renamed; 0 or the system's error.
int fill(Temporary& t, const std::string& content) {
  int os_error = 0;
  const bool written = platform::write_all(t.fd, content.data(), content.size(), os_error) == content.size();
  if (!written) return os_error ? os_error : EIO;
  return platform::flush_file(t.fd, os_error) ? 0 : (os_error ? os_error : EIO);
}

// The set's names as a journal may name them.
std::vector<std::string> names_of(const std::vector<NewFile>& files, const SetOptions& options) {
  if (!options.set_names.empty()) return options.set_names;
  std::vector<std::string> names;
  for (const NewFile& f : files) names.push_back(f.name);
  return names;
}

// Why the entry `path` may not be replaced as a member of a set, or "".
std::string refusal_of_member(Member& m) {
  int os_error = 0;
  const EntryKind kind = platform::entry_kind(m.path, os_error);
  if (kind == EntryKind::Directory) return m.path + " is a folder";
  if (kind != EntryKind::Missing && kind != EntryKind::Regular && kind != EntryKind::Symlink)
    return m.path + (os_error ? ": " + reason(os_error) : std::string(" is not a regular file"));
  m.had_old = kind != EntryKind::Missing;
  if (kind != EntryKind::Regular) return "";
  if (!platform::file_facts(m.path, m.facts, os_error)) return "cannot write " + m.path + ": " + reason(os_error);
  if (m.facts.links > 1)
    return m.path + " has other names (hard links), which replacing it would leave with the old content";
  if (!platform::may_write_file(m.path, os_error)) return "cannot write " + m.path + ": " + reason(os_error);
  m.keep_facts = true;
  return "";
}

// The members of the set, each with what its folder holds now; a refusal
// (a member that cannot be replaced) ends it.
std::string members_of(const std::string& dir, const std::vector<NewFile>& files, std::vector<Member>& members) {
  members.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    Member& m = members[i];
    m.name = files[i].name;
    m.path = join(dir, m.name);
    if (std::string why = refusal_of_member(m); !why.empty()) return why + NOTHING_WRITTEN;
  }
  return {};
}

// Each new file written in full beside its old one, and the name its old one
// is to be set aside under chosen.
std::string write_new_files(const std::string& dir, const std::vector<NewFile>& files, std::vector<Member>& members,
                            const SetOptions& options) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    Member& m = members[i];
    int os_error = 0;
    if (!create_temporary(m.path, TemporaryKind::New, m.fresh, os_error))
      return "cannot write " + m.path + ": " + reason(os_error) + NOTHING_WRITTEN;
    if (m.keep_facts) platform::carry_facts(m.fresh.fd, m.facts);
    if (!step_allowed(options, SetStep::Write, m.name))
      os_error = FAILED_BY_HOOK;
    else
      os_error = fill(m.fresh, files[i].content);
    if (os_error) return "cannot write " + m.path + ": " + reason(os_error) + NOTHING_WRITTEN;
    if (m.had_old && (m.old_path = set_aside_name(m.path, os_error)).empty())
      return "cannot write in " + dir + ": " + reason(os_error) + NOTHING_WRITTEN;
  }
  return {};
}

// The journal, flushed before the first rename: from here on a killed
// writer's set is put back by the next one.
std::string write_journal(const std::string& dir, const std::vector<Member>& members, Temporary& journal,
                          const SetOptions& options) {
  std::vector<Entry> entries;
  for (const Member& m : members) entries.push_back({m.name, m.had_old ? name_of(m.old_path) : ""});
  int os_error = 0;
  if (!create_temporary(join(dir, "permut-set"), TemporaryKind::Journal, journal, os_error))
    return "cannot write the journal in " + dir + ": " + reason(os_error) + NOTHING_WRITTEN;
  if (!step_allowed(options, SetStep::Journal, ""))
    os_error = FAILED_BY_HOOK;
  else
    os_error = fill(journal, journal_text(entries));
  if (os_error) return "cannot write the journal in " + dir + ": " + reason(os_error) + NOTHING_WRITTEN;
  platform::close_file(journal.fd);
  journal.fd = -1;
  platform::flush_folder(dir);
  return {};
}

// The old files set aside, the new ones put in, and the journal removed: one
// step as far as an event sees, for it waits until the set is in place, or
// put back. A failure puts the old set back before the events are let
// through.
std::string put_in_place(const std::string& dir, std::vector<Member>& members, Temporary& journal,
                         const SetOptions& options) {
  const HeldEvents held;
  const auto failed = [&](const std::string& what) {
    roll_back(members, journal);
    return what;
  };
  for (Member& m : members) {
    if (!m.had_old) continue;
    int os_error = FAILED_BY_HOOK;
    if (!step_allowed(options, SetStep::SetAside, m.name) || !platform::replace_file(m.path, m.old_path, os_error))
      return failed("cannot set " + m.path + " aside: " + reason(os_error) + NOTHING_WRITTEN);
    m.set_aside = true;
  }
  for (Member& m : members) {
    int os_error = FAILED_BY_HOOK;
    if (!step_allowed(options, SetStep::PutIn, m.name) || !platform::replace_file(m.fresh.path, m.path, os_error))
      return failed("cannot rename " + m.fresh.path + " to " + m.name + ": " + reason(os_error) +
                    "; the old files were put back" + NOTHING_WRITTEN);
    // In place: its lock has done its work.
    platform::close_file(m.fresh.fd);
    forget(m.fresh.ticket);
    m.fresh = Temporary{};
    m.put_in = true;
  }
  // The commit: without its journal the new set counts, and the old files
  // are no longer needed, so an event from here on removes them. A journal
  // that stays would have the next writer put the old set back, so a
  // failure to remove it puts the old set back now.
  int os_error = FAILED_BY_HOOK;
  if (!step_allowed(options, SetStep::Commit, "") || !platform::remove_entry(journal.path, os_error))
    return failed("cannot finish the set in " + dir + ": " + reason(os_error) + "; the old files were put back" +
                  NOTHING_WRITTEN);
  forget(journal.ticket);
  journal = Temporary{};
  for (Member& m : members)
    if (m.had_old) m.old_ticket = remove_on_termination(m.old_path);
  platform::flush_folder(dir);
  // The set is in: a signal from now on finds the tool's work done.
  if (options.hold_events_after) platform::hold_console_events(true);
  return {};
}

// The old files, no longer needed once the set is in.
void remove_old_files(const std::string& dir, std::vector<Member>& members, const SetOptions& options) {
  for (Member& m : members) {
    if (!m.had_old) continue;
    step_allowed(options, SetStep::RemoveOld, m.name);
    platform::remove_file(m.old_path.c_str());
    forget(m.old_ticket);
  }
  platform::flush_folder(dir);
}

}  // namespace

SetResult replace_together(const std::string& dir, const std::vector<NewFile>& files, const SetOptions& options) {
  FolderLock lock;
  if (const std::string why = lock.take(dir, options); !why.empty()) return {why, {}, {}};
  const Recovery recovered = recover(dir, names_of(files, options), options);
  if (!recovered.failure.empty()) return {recovered.failure + NOTHING_WRITTEN, {}, recovered.notes};

  std::vector<Member> members;
  if (const std::string why = members_of(dir, files, members); !why.empty()) return {why, {}, recovered.notes};
  if (!options.replace_existing) {
    SetResult r;
    r.notes = recovered.notes;
    for (const Member& m : members)
      if (m.had_old) r.existing.push_back(m.name);
    if (!r.existing.empty()) {
      r.message = dir + " already holds files of the set" + NOTHING_WRITTEN;
      return r;
    }
  }

  Temporary journal;
  std::string why = write_new_files(dir, files, members, options);
  if (why.empty()) why = write_journal(dir, members, journal, options);
  if (!why.empty()) {
    roll_back(members, journal);
    return {why, {}, recovered.notes};
  }
  if (why = put_in_place(dir, members, journal, options); !why.empty()) return {why, {}, recovered.notes};
  remove_old_files(dir, members, options);
  return {{}, {}, recovered.notes};
}

SetResult recover_set(const std::string& dir, const SetOptions& options) {
  FolderLock lock;
  if (const std::string why = lock.take(dir, options); !why.empty()) return {why, {}, {}};
  Recovery r = recover(dir, options.set_names, options);
  return {r.failure.empty() ? "" : r.failure + NOTHING_WRITTEN, {}, std::move(r.notes)};
}

std::string unfinished_replacement(const std::string& dir) {
  for (const std::string& journal : temporaries_in(dir, TemporaryKind::Journal)) {
    std::string text;
    if (!read_journal(join(dir, journal), true, text).empty()) continue;
    const std::vector<Entry> entries = parse_journal(text);
    if (!entries.empty() && names_only_the_set(entries, {})) return journal;
  }
  return "";
}

SetReading::~SetReading() {
  if (fd_ >= 0) platform::close_file(fd_);
}

std::string SetReading::take(const std::string& dir, double wait_seconds, const std::function<void()>& on_wait) {
  int os_error = 0;
  if (take_lock(dir, true, wait_seconds, on_wait, fd_, os_error) == platform::LockState::Busy)
    return still_writing(dir);
  return "";
}

bool SetReading::try_take(const std::string& dir) {
  int os_error = 0;
  return platform::lock_folder(dir, false, fd_, os_error, true) == platform::LockState::Taken;
}

}  // namespace permut::files
