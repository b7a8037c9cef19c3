/*
 * Decides how a destination can be written and then writes it, either through a temporary renamed
 * into place or straight into a device. examine_destination makes the choice without opening
 * anything; open() acts on it, write() appends to whichever descriptor is in use, and commit()
 * makes the result count. way_ tells which of temporary_ and device_fd_ is live. A failing step
 * goes through fail(), which abandons the output, so a new attempt starts again at open().
 */
#include "files/output.h"

#include <filesystem>

#include "platform/platform.h"
#include "files/termination.h"

namespace permut::files {
namespace {

using platform::EntryKind;

bool written_into(EntryKind k) {
  return k == EntryKind::CharacterDevice || k == EntryKind::Fifo || k == EntryKind::Socket;
}

std::string why_not(EntryKind k) {
  switch (k) {
    case EntryKind::Directory:
      return "it is a folder";
    default:
      return "it is neither a regular file nor a device, FIFO or socket";
  }
}

Destination refused(std::string why) {
  Destination d;
  d.refusal = std::move(why);
  return d;
}

// A regular file or a new name at `path`: replaced, when its folder takes
// new files, the temporary's name fits in it, and the file may be written
// and has no other name.
Destination replaced(const std::string& path, bool exists) {
  const std::string dir = folder_of(path);
  if (!platform::folder_accepts_new_files(dir))
    return refused("its folder " + platform::full_path(dir) + " does not exist or may not be written");
  // With a limit of 255, a name of 230 bytes just fits (230 + 25) and one of 231 is refused. The
  // sizes are unsigned, so the message tests before it subtracts.
  const std::size_t length = name_of(path).size(), most = platform::longest_name(dir);
  if (length + TEMPORARY_NAME_EXTRA > most)
    return refused("its name is " + std::to_string(length) + " bytes long, and the temporary written beside it (" +
                   std::to_string(TEMPORARY_NAME_EXTRA) + " bytes longer) would pass the folder's limit of " +
                   std::to_string(most) + "; the longest name it takes is " +
                   std::to_string(most > TEMPORARY_NAME_EXTRA ? most - TEMPORARY_NAME_EXTRA : 0) + " bytes");
  Destination d;
  d.way = Way::Replace;
  d.path = path;
  d.exists = exists;
  if (!exists) return d;
  int os_error = 0;
  if (!platform::file_facts(path, d.facts, os_error)) return refused(platform::system_error_text(os_error));
  if (d.facts.links > 1)
    return refused("it has " + std::to_string(d.facts.links) +
                   " names (hard links), and replacing it would leave the others with the old content");
  // A rename asks for rights on the folder only, so without this check a read-only file would be
  // replaced.
  if (!platform::may_write_file(path, os_error)) return refused(platform::system_error_text(os_error));
  return d;
}

}  // namespace

Destination examine_destination(const std::string& name) {
  int os_error = 0;
  const EntryKind kind = platform::entry_kind(name, os_error);
  switch (kind) {
    case EntryKind::Missing:
      return replaced(name, false);
    case EntryKind::Regular:
      return replaced(name, true);
    case EntryKind::Symlink:
      break;
    default:
      if (written_into(kind)) return Destination{Way::WriteInto, name, true, {}, ""};
      // Asked before why_not, which would otherwise describe a failed lookup as a wrong kind of
      // file.
      if (os_error) return refused(platform::system_error_text(os_error));
      return refused(why_not(kind));
  }
  // A link: decided by what it ends at. Devices are opened through the link
  // itself (/dev/stdout is a chain of links the system resolves its own way).
  const EntryKind final_kind = platform::entry_kind(name, os_error, true);
  if (written_into(final_kind)) return Destination{Way::WriteInto, name, true, {}, ""};
  const std::string target = platform::final_link_target(name, os_error);
  if (target.empty())
    return refused("it is a symbolic link that cannot be followed: " + platform::system_error_text(os_error));
  if (final_kind == EntryKind::Missing) return refused("it is a symbolic link to " + target + ", which does not exist");
  // Passes on the target, not the link's name: the temporary then lies in the target's folder and
  // the rename leaves the link alone.
  if (final_kind == EntryKind::Regular) return replaced(target, true);
  if (os_error) return refused(platform::system_error_text(os_error));
  return refused("it is a symbolic link to " + target + ": " + why_not(final_kind));
}

OutputFile::~OutputFile() { abandon(); }

// An `os_error` of 0 means the system named no reason, as when no descriptor is open.
bool OutputFile::fail(int os_error) {
  failure_ = os_error ? platform::system_error_text(os_error) : "the system took no data";
  abandon();
  return false;
}

bool OutputFile::open(const std::string& name) {
  // Opening again drops whatever an earlier open() left uncommitted.
  abandon();
  destination_ = examine_destination(name);
  if (!destination_.refusal.empty()) {
    failure_ = destination_.refusal;
    return false;
  }
  way_ = destination_.way;
  int os_error = 0;
  if (way_ == Way::WriteInto) {
    device_fd_ = platform::open_existing_for_writing(destination_.path, os_error);
    return device_fd_ >= 0 || fail(os_error);
  }
  // What a killed writer of this file left behind goes first.
  reclaim_stale(folder_of(destination_.path), name_of(destination_.path));
  if (!create_temporary(destination_.path, TemporaryKind::New, temporary_, os_error)) return fail(os_error);
  // Done before the rename, so the new file never stands under its final name with other
  // permission bits.
  if (destination_.exists) platform::carry_facts(temporary_.fd, destination_.facts);
  return true;
}

bool OutputFile::write(std::string_view bytes) {
  int os_error = 0;
  const int fd = descriptor();
  if (fd < 0) return fail(0);
  // A partly taken write fails the whole output, so a truncated file cannot be committed
  // afterwards.
  return platform::write_all(fd, bytes.data(), bytes.size(), os_error) == bytes.size() || fail(os_error);
}

bool OutputFile::commit(bool hold_events_after) {
  int os_error = 0;
  if (way_ == Way::WriteInto) {
    const int fd = device_fd_;
    // Cleared before the close, since fail() calls abandon(), which would close the same
    // descriptor a second time.
    device_fd_ = -1;
    if (fd < 0) return fail(0);
    return platform::finish_file(fd, os_error) || fail(os_error);
  }
  if (temporary_.fd < 0) return fail(0);
  // Flushed but kept open, and so locked, until it is in place.
  if (!platform::flush_file(temporary_.fd, os_error)) return fail(os_error);
  {
    // The rename and forget() must look like one step to an event. Forgetting first could leave
    // the temporary behind on an interrupt; a gap after the rename would leave a registered path
    // that no longer exists.
    const HeldEvents held;
    if (!platform::replace_file(temporary_.path, destination_.path, os_error)) return fail(os_error);
    forget(temporary_.ticket);
    const int fd = temporary_.fd;
    // Emptied so that a later abandon(), from the destructor say, finds nothing to close or
    // remove.
    temporary_ = Temporary{};
    // Called while `held` is still in scope, so no event slips in between the two holds.
    if (hold_events_after) platform::hold_console_events(true);
    // What the system reports only at the close (a network file system's
    // late write error) comes after the flush, which has already taken it.
    int close_error = 0;
    platform::finish_file(fd, close_error);
  }
  // The rename is a change to the folder, so it is sure to outlast a power cut only once the
  // folder is flushed as well.
  platform::flush_folder(folder_of(destination_.path));
  return true;
}

bool OutputFile::has_content() const {
  if (way_ == Way::WriteInto) return true;
  std::error_code ec;
  // On an error file_size returns the largest value, which is above 0, so `ec` has to be tested
  // too.
  return std::filesystem::file_size(temporary_.path, ec) > 0 && !ec;
}

void OutputFile::abandon() {
  if (device_fd_ >= 0) platform::close_file(device_fd_);
  device_fd_ = -1;
  if (!temporary_.path.empty()) discard(temporary_);
  temporary_ = Temporary{};
}

std::string write_file(const std::string& name, std::string_view content) {
  OutputFile out;
  if (out.open(name) && out.write(content) && out.commit()) return "";
  return out.failure();
}

}  // namespace permut::files
