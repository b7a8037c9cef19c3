/*
 * Writes the data files into a folder as one set, or recovers such a set, by preparing options for
 * the files library and turning its result into a WriteOutcome. Both operations pass the same set
 * names and print a notice on standard error when they have to wait.
 */
#include "prepare/write_together.h"

#include <filesystem>
#include <iostream>

#include "printable/printable.h"
#include "files/file_set.h"

namespace permut::prepare {
namespace {

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

}  // namespace

// symlink_status does not follow links, so a dangling link counts as an existing file. Lookup
// errors do not throw.
std::vector<std::string> existing_files(const std::string& dir, const std::vector<tables::DataFile>& files) {
  std::vector<std::string> found;
  for (const auto& f : files) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(join(dir, f.name), ec))) found.push_back(f.name);
  }
  return found;
}

std::string already_holds(const std::string& dir, const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return (dir == "." ? std::string("the current folder") : dir) + " already holds " + list +
         "; nothing was written (--force replaces them)";
}

WriteOutcome write_together(const std::string& dir, const std::vector<tables::DataFile>& files, bool replace_existing) {
  std::error_code ec;
  // An existing folder, or a link to one, is used as it is; otherwise missing parents are created
  // too.
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return {"cannot create the folder " + dir + ": " + ec.message() + "; nothing was written"};
  }
  std::vector<files::NewFile> set;
  for (const auto& f : files) set.push_back({f.name, f.content});
  files::SetOptions options;
  options.replace_existing = replace_existing;
  options.on_wait = [&dir] {
    std::cerr << "permut-prepare: waiting for another permut-prepare writing in " << printable(dir) << std::endl;
  };
  options.set_names = tables::data_file_names();
  // Once the set is in, the tool's work is done: a signal from then on ends
  // it with the status of success.
  options.hold_events_after = true;
  const files::SetResult r = files::replace_together(dir, set, options);
  // Files in the way are told apart from other failures by the true flag, and get a message that
  // mentions --force.
  if (!r.existing.empty()) return {already_holds(dir, r.existing), true, r.notes};
  return {r.message, false, r.notes};
}

WriteOutcome recover_together(const std::string& dir) {
  files::SetOptions options;
  // The full list of names, since no files are passed in here to tell which belong to the set.
  options.set_names = tables::data_file_names();
  options.on_wait = [&dir] {
    std::cerr << "permut-prepare: waiting for another permut-prepare writing in " << printable(dir) << std::endl;
  };
  const files::SetResult r = files::recover_set(dir, options);
  return {r.message, false, r.notes};
}

}  // namespace permut::prepare
