// Writing a set of files so that either all of them appear or none.
#pragma once

#include <string>
#include <vector>

#include "prepare/data_set.h"

namespace permut::prepare {

// Names of `files` that already exist in `dir` (as any kind of entry).
std::vector<std::string> existing_files(const std::string& dir, const std::vector<OutputFile>& files);

// Creates `dir` when it is missing, writes every file under a temporary name
// in it (".NAME.XXXXXX"), then renames them all to their
// names, replacing what is there. Interrupts are held back meanwhile, so an
// interrupt cannot leave a half-made set. Returns "" on success, else what
// failed ("cannot write out/OR.txt: No space left on device"); the temporary
// files are then removed.
std::string write_together(const std::string& dir, const std::vector<OutputFile>& files);

}  // namespace permut::prepare
