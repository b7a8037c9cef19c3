// Replacing a set of files in one folder together, so that the folder holds
// the whole old set or the whole new set, never a mixture, whatever happens:
// a second writer, a failed rename, an interrupt or a termination request,
// SIGKILL or a power cut.
//
// The writer takes the folder's lock (a second writer waits, or gives up
// after a time limit), writes every new file to a temporary and flushes it,
// records the set in a journal, sets the old files aside under temporary
// names, puts the new ones in, and only then removes the journal (the moment
// the new set counts) and the old files. Console events wait from the first
// rename to the last, and a failed step puts the old files back. A journal
// found by the next writer (under the lock, so its writer is gone) means an
// unfinished replacement: the old set is put back first.
//
// Names in the set replace what has that name: a file, or a symbolic link
// itself (never followed). A folder, device, FIFO or socket of that name, a
// file this process may not write, and a file with more than one name (hard
// link) are refused before anything is written. A replaced file's permission
// bits, and its owner and group where the process may set them, carry over to
// the new file.
//
// Only a journal of this user's is acted on: a regular file owned by the
// process's user, opened without following a link and without waiting,
// naming only files of the set in this folder and old files of the
// temporaries' pattern that stand for them. Anything else named like a
// journal is left alone and reported in SetResult::notes. When an old file
// cannot be put back, or the journal cannot be removed after the old set is
// back, the replacement fails and the journal stays, so that the next writer
// finishes the recovery: no file is ever lost to it.
//
// Example:
//   const files::SetResult r = files::replace_together("out", {{"OR.txt", "0.5\n"}, {"VAR.txt", "0.1\n"}});
//   if (!r.message.empty()) say(r.message);
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace permut::files {

struct NewFile {
  std::string name;  // a plain name in the folder, no slash
  std::string content;
};

// The named steps of a replacement, for the test seam SetOptions::step_hook:
// writing a new file, the journal, setting an old file aside, putting a new
// one in, the commit (removing the journal), removing an old file after it;
// and in the recovery of an unfinished replacement, putting an old file back
// and removing its journal.
enum class SetStep { Write, Journal, SetAside, PutIn, Commit, RemoveOld, PutBack, RemoveJournal };
// Called at each step for each file (`name`; "" for the steps of the whole
// set) before the step is taken; returning false makes the step fail as a
// failed rename or write would (with an input/output error). A test uses it
// to fail a step, or to raise a signal or end the process there,
// deterministically.
using SetStepHook = std::function<bool(SetStep step, const std::string& name)>;

struct SetOptions {
  // Whether files already in the folder under the set's names may be
  // replaced; when not, such names (checked under the lock) end the
  // replacement with SetResult::existing filled and nothing written.
  bool replace_existing = true;
  // How long to wait for another writer's lock: negative for as long as it
  // takes, else seconds, after which the replacement gives up.
  double wait_seconds = -1;
  // Called once when the lock is taken by another writer and the wait begins.
  std::function<void()> on_wait;
  // On success, the console events (and the termination request) stay held
  // for the rest of the process: the new set is in place, so a signal that
  // arrives from the first rename on ends the tool with the status of
  // success. Without it they are let go when the set is in.
  bool hold_events_after = false;
  // The names a journal may name; empty: the names of `files`. For a
  // recovery alone (recover_set), the names of the whole set.
  std::vector<std::string> set_names;
  // Seam for tests; empty in a tool.
  SetStepHook step_hook;
};

struct SetResult {
  std::string message;                // "" when the new set is in place; else what failed, in plain words
  std::vector<std::string> existing;  // with replace_existing false: the names already there
  std::vector<std::string> notes;     // names like a journal's left alone, and why
};

// Replaces the files `files` in the folder `dir` (which must exist) together,
// as described above. On failure the folder holds the old set, no temporary
// of this writer is left, and `message` says what failed and that nothing was
// written, e.g. "cannot write out/OR.txt: No space left on device; nothing was written".
SetResult replace_together(const std::string& dir, const std::vector<NewFile>& files, const SetOptions& options = {});

// Under the folder's lock, finishes what killed writers left in `dir`: an
// unfinished replacement of the set `options.set_names` is undone (the old
// set is back), old files of a finished one and abandoned temporaries are
// removed; nothing new is written. `message` as for replace_together.
SetResult recover_set(const std::string& dir, const SetOptions& options);

// Whether `dir` holds an unfinished replacement: the name of a journal there
// (a regular file, of any owner, naming only plain names in the folder), or
// "". Reads without locking; a reader holding SetReading asks it to know that
// the files it is about to read are not a mixture.
std::string unfinished_replacement(const std::string& dir);

// Holds the folder's lock shared while a reader reads files of a set, so that
// no writer replaces them meanwhile (writers hold it exclusive).
class SetReading {
 public:
  SetReading() = default;
  ~SetReading();
  SetReading(const SetReading&) = delete;
  SetReading& operator=(const SetReading&) = delete;
  // Takes the lock of `dir`, waiting at most `wait_seconds` for a writer
  // (calling `on_wait` once when the wait begins). "" when it is held, and
  // also when the folder cannot be locked at all (it may not be read, say):
  // then no writer can lock it either, and so none replaces a set there.
  // Else what ended the wait: "another process is still writing files in DIR".
  std::string take(const std::string& dir, double wait_seconds, const std::function<void()>& on_wait = {});
  // Takes the lock at once or not at all; whether it is held.
  bool try_take(const std::string& dir);

 private:
  int fd_ = -1;
};

}  // namespace permut::files
