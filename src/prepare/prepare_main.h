// The permut-prepare command.
//
//   permut-prepare STUDIES.csv [--dir DIR] [--runs N] [--by-study] [--force]
//   permut-prepare --check [DIR] [--studies N --steps M]
//
// Reads a CSV table of studies (study_table.h) and writes into DIR the four
// data files of permut, answers.txt and steps.csv (data_set.h), then prints a
// short summary. Bad input is reported as
//   permut-prepare: FILE:LINE:COLUMN: what was found, what was expected
// with exit status 2 and nothing written. Existing files are replaced only
// with --force; all files are written under temporary names first and renamed
// at the end. --check reports on the data files of a folder (check.h) and
// exits 0 when permut would run normally, 1 when not.
#pragma once

#include "exit_status/exit_status.h"  // prepare::ExitStatus

namespace permut::prepare {

int prepare_main(int argc, char** argv);

}  // namespace permut::prepare
