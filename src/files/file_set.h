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
// itself (never followed). A folder, device, FIFO or socket of that name is
// refused before anything is written.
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
};

struct SetResult {
  std::string message;                // "" when the new set is in place; else what failed, in plain words
  std::vector<std::string> existing;  // with replace_existing false: the names already there
};

// Replaces the files `files` in the folder `dir` (which must exist) together,
// as described above. On failure the folder holds the old set, no temporary
// of this writer is left, and `message` says what failed and that nothing was
// written, e.g. "cannot write out/OR.txt: No space left on device; nothing was written".
SetResult replace_together(const std::string& dir, const std::vector<NewFile>& files, const SetOptions& options = {});

// --- Seam for tests -----------------------------------------------------------
// The named steps of a replacement. A hook, when set, is called at each step
// for each file (`name`) before the step is taken; returning false makes the
// step fail as a failed rename or write would (with an input/output error).
// A test uses it to fail a step, or to raise a signal or end the process
// there, deterministically.
enum class SetStep { Write, Journal, SetAside, PutIn, Commit, RemoveOld };
using SetStepHook = bool (*)(SetStep step, const std::string& name);
void set_step_hook(SetStepHook hook);

}  // namespace permut::files
