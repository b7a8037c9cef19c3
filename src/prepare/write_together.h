// Writing the data files of a run together, so that the folder holds either
// the whole old set or the whole new set, never a mixture.
#pragma once

#include <string>
#include <vector>

#include "tables/data_set.h"

namespace permut::prepare {

// Names of `files` that already exist in `dir` (as any kind of entry).
std::vector<std::string> existing_files(const std::string& dir, const std::vector<tables::DataFile>& files);

// "DIR already holds A, B; nothing was written (--force replaces them)", the
// current folder named as such.
std::string already_holds(const std::string& dir, const std::vector<std::string>& names);

// Creates `dir` when it is missing, then replaces the files in it together
// through the file layer (files/file_set.h): under the folder's lock, so that
// a second permut-prepare into the same folder waits (saying so once on
// standard error), with the old files put back when a step fails and on an
// interrupt or a termination request. Without `replace_existing`, files
// already there (checked under the lock, so a writer that came first counts)
// end it with already_holds. `failure` is "" on success, else what failed
// ("cannot write out/OR.txt: No space left on device; nothing was written").
// `notes` names what was found named like a journal and left alone (a
// journal of another user's, a link, a FIFO), and why. On success the
// console events stay held: the files are in place and the tool's work is
// done.
struct WriteOutcome {
  std::string failure;
  bool already_there = false;  // the failure is already_holds: files were there
  std::vector<std::string> notes;
};
WriteOutcome write_together(const std::string& dir, const std::vector<tables::DataFile>& files,
                            bool replace_existing = true);

// Under the folder's lock, finishes an unfinished replacement of the data
// files in `dir` (a permut-prepare that was killed while it renamed them):
// the old set is put back; writes nothing new.
WriteOutcome recover_together(const std::string& dir);

}  // namespace permut::prepare
