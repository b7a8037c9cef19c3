// Writing one output file so that a reader, a crash or an interrupt never
// finds it half-written, decided by what the destination is:
//
// - a regular file, or a name not yet taken: written to a temporary beside
//   it, flushed to the medium, renamed over it in one step, and the folder
//   flushed, so that after a crash the old or the new file is there, never
//   an empty one. The new file keeps the old one's permission bits, and its
//   owner and group where the process may set them. A file the process may
//   not write is refused as the shell's `>` refuses it ("Permission
//   denied"), and so is a file with more than one name (hard link), which a
//   rename would split from its other names;
// - a symbolic link to a regular file: the link's final target is replaced
//   that way and the link stays a link;
// - a character device, FIFO or socket (/dev/stdout, /dev/null, a named
//   pipe), also through a link: written straight into, with no temporary and
//   no rename, so that the device stays what it is;
// - a folder, a dangling link, or anything else: refused.
//
// Example:
//   files::OutputFile out;
//   if (!out.open("run.csv") || !out.write(text) || !out.commit()) say(out.failure());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "files/temporary.h"

namespace permut::files {

// How a destination is written.
enum class Way { Replace, WriteInto };

struct Destination {
  Way way = Way::Replace;
  std::string path;           // what is replaced (a link's final target) or written into
  bool exists = false;        // for Replace: a file of that name is there now
  platform::FileFacts facts;  // for Replace of an existing file: what the new file keeps of it
  std::string refusal;        // set when the destination cannot be written: why, in plain words
};

// The bytes a temporary's name adds to the name of the file it stands for
// (".NAME.permut-XXXXXXXXXXXX.new"): a name this much shorter than its
// folder's limit is the longest that can be replaced.
inline constexpr std::size_t TEMPORARY_NAME_EXTRA = 25;

// Examines `name` without creating or opening anything, so that it can be
// asked before any work: whatever can be known before the writing is checked
// here, the length of the temporary's name included. A refusal names the
// reason: "it is a folder", "it is a symbolic link to X, which does not
// exist", "its folder X does not exist or may not be written", ...
Destination examine_destination(const std::string& name);

// One output file being written.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // an output not committed is abandoned
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Examines `name` and prepares the writing: removes the stale temporaries
  // of the same file (reclaim_stale), creates its own, or opens the device. False when refused or the system fails;
  // failure() says why.
  bool open(const std::string& name);
  // Where the bytes go now; valid between open and commit.
  int descriptor() const { return way_ == Way::Replace ? temporary_.fd : device_fd_; }
  // Appends `bytes`; false (failure() says why) when the system did not take them all.
  bool write(std::string_view bytes);
  // Makes the output the file: flushed, renamed into place, the folder
  // flushed. False when a step fails; the temporary is then removed and the
  // old file left as it was. Console events wait during the rename; with
  // `hold_events_after`, on success they stay held for the rest of the
  // process (the file is in place, so a signal from then on finds the tool's
  // work done and the tool ends with the status of success).
  bool commit(bool hold_events_after = false);
  // Removes the temporary (nothing on a device); the old file stays.
  void abandon();

  // Whether the temporary holds any byte (written through descriptor() by
  // another process, say); true for a device, which cannot tell.
  bool has_content() const;

  // The reason of the last failure, e.g. "No space left on device".
  const std::string& failure() const { return failure_; }
  // The destination as examined by open.
  const Destination& destination() const { return destination_; }

 private:
  bool fail(int os_error);
  Way way_ = Way::Replace;
  Destination destination_;
  Temporary temporary_;
  int device_fd_ = -1;
  std::string failure_;
};

// Writes `content` as the file `name` by the rules above. Returns "" on
// success, else the reason ("it is a folder", "No space left on device").
std::string write_file(const std::string& name, std::string_view content);

}  // namespace permut::files
