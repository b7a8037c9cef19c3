// A data-set folder (answers.txt and the four data files, plain numbers one
// after the other) read into memory, and the program's arrays filled from it.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_core/checked_array.h"

namespace permut::testing {

struct DataSet {
  std::int32_t NSTUDIES = 0, NSTEPS = 0, NRUNS = 0;
  // Positions 0..MAXDIM-1 stand for 1..MAXDIM; beyond the files' values 0.
  float OR[MAXDIM] = {}, VAR[MAXDIM] = {}, YEARSTEP[MAXDIM] = {};
  std::int32_t NSUBJ[MAXDIM] = {};
};

// The study and step counts from the folder's answers.txt, `runs` runs, and
// the values of OR.txt, VAR.txt, NoSubjects.txt and YearStep.txt.
DataSet read_data_set(const std::string& dir, std::int32_t runs);

// The counts and all MAXDIM positions of the four arrays into the program's
// data (a ProgramData), STUDYIDX(i) = i for the studies, NRATIOS = NSTEPS - 1,
// as the driver leaves them after reading the files.
template <typename Data>
void fill_program_data(const DataSet& s, Data& d) {
  d.NSTUDIES = s.NSTUDIES;
  d.NSTEPS = s.NSTEPS;
  d.NRUNS = s.NRUNS;
  d.NRATIOS = static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(s.NSTEPS) - 1u));
  for (int i = 1; i <= MAXDIM; ++i) {
    d.OR(i) = s.OR[i - 1];
    d.VAR(i) = s.VAR[i - 1];
    d.NSUBJ(i) = s.NSUBJ[i - 1];
    d.YEARSTEP(i) = s.YEARSTEP[i - 1];
    if (i <= s.NSTUDIES) d.STUDYIDX(i) = i;
  }
}

// Appends the bit patterns of positions 1..MAXDIM, for comparing whole arrays.
inline void add_bits(std::vector<std::uint32_t>& v, const RealArray& a) {
  for (int i = 1; i <= MAXDIM; ++i) v.push_back(std::bit_cast<std::uint32_t>(a(i)));
}
inline void add_bits(std::vector<std::uint32_t>& v, const IntArray& a) {
  for (int i = 1; i <= MAXDIM; ++i) v.push_back(static_cast<std::uint32_t>(a(i)));
}

}  // namespace permut::testing
