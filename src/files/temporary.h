// The layer's one scheme for temporary files: beside the file they stand for,
// under a name of the form ".NAME.permut-XXXXXXXXXXXX.KIND", with twelve
// random letters and digits, created exclusively (an existing file of that
// name is never opened, whatever it is) and locked by its creator while it
// lives, so that one left behind by a killed process can be told from one in
// use and reclaimed.
//
// Example: the temporary of "out/OR.txt" may be "out/.OR.txt.permut-k3v9q0zt1mab.new".
#pragma once

#include <string>
#include <vector>

namespace permut::files {

// What a temporary stands for: the new content of a file, the old content set
// aside while a set of files is replaced, or the record of a set replacement
// in progress.
enum class TemporaryKind { New, Old, Journal };

// A created temporary: its path and open descriptor (-1 after close), and its
// registration for removal when an event ends the process. Its creator keeps
// the descriptor open, and so the lock, until the temporary is renamed into
// place or removed.
struct Temporary {
  std::string path;
  int fd = -1;
  int ticket = -1;
};

// Creates a temporary for `target` (a path) in the folder of `target`,
// registered for removal at termination. Returns false with `os_error` set
// when the system refuses (a folder that may not be written, no space).
bool create_temporary(const std::string& target, TemporaryKind kind, Temporary& out, int& os_error);

// Closes the descriptor (if open), removes the file and its registration.
void discard(Temporary& t);

// Whether the file name `name` (no folder) is one of the layer's temporaries,
// and of which kind.
bool is_temporary_name(const std::string& name, TemporaryKind* kind = nullptr);

// The name NAME that the temporary name `name` stands for ("" when it is none).
// Example: stands_for(".OR.txt.permut-k3v9q0zt1mab.new") -> "OR.txt".
std::string stands_for(const std::string& name);

// The twelve random characters of a temporary name ("" when it is none).
std::string temporary_id(const std::string& name);

// Removes, in the folder `dir`, the temporaries of kind New that no living
// process holds locked (left by a process killed with SIGKILL, or a power
// cut) and that are older than a few seconds (where the system cannot create
// a file locked, one just created may not be locked yet). With `target` given, only those that stand for
// that name. Returns the names removed.
std::vector<std::string> reclaim_stale(const std::string& dir, const std::string& target = "");

// The folder part of `path` ("." when it has none): "a/b.txt" -> "a",
// "/x" -> "/", "b.txt" -> ".".
std::string folder_of(const std::string& path);
// The last part of `path`: "a/b.txt" -> "b.txt".
std::string name_of(const std::string& path);

}  // namespace permut::files
