/*
 * Parses a data-set folder's text files with stream extraction, which skips the whitespace between
 * numbers.
 */
#include "support/data_set.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace permut::testing {

namespace {
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

DataSet read_data_set(const std::string& dir, std::int32_t runs) {
  DataSet s;
  std::istringstream answers(contents(dir + "/answers.txt"));
  answers >> s.NSTUDIES >> s.NSTEPS;
  s.NRUNS = runs;
  std::istringstream o(contents(dir + "/OR.txt")), v(contents(dir + "/VAR.txt")), n(contents(dir + "/NoSubjects.txt")),
      y(contents(dir + "/YearStep.txt"));
  // The bound is tested before the reads, so nothing lands past MAXDIM; i advances only when all
  // three values were read, so the shortest file ends the loop.
  for (int i = 0; i < MAXDIM && o >> s.OR[i] && v >> s.VAR[i] && n >> s.NSUBJ[i];) ++i;
  for (int j = 0; j < MAXDIM && y >> s.YEARSTEP[j];) ++j;
  return s;
}

}  // namespace permut::testing
