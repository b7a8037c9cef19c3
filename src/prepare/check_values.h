// The checks of --check on the values of each kind of data file, after the
// file has been read as the program reads it (check_data_file.h): one
// checker per file kind, each reporting into the findings and closing its
// file's list.
#pragma once

#include <cstdint>
#include <string>

#include "prepare/check_findings.h"

namespace permut::prepare {

// OR.txt: odds ratios the program's arithmetic can take (program_limits.h),
// and not so far apart that its statistic overflows.
void check_odds_ratios(const std::string& dir, int studies, Findings& out);

// VAR.txt: variances the program's arithmetic can take.
void check_variances(const std::string& dir, int studies, Findings& out);

// NoSubjects.txt: whole numbers of at least 1, at most 2147483647 in all.
void check_subjects(const std::string& dir, int studies, Findings& out);

// YearStep.txt: whole, increasing, from 1 to the number of studies.
void check_year_steps(const std::string& dir, int steps, std::int32_t studies, Findings& out);

}  // namespace permut::prepare
