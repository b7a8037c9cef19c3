#include "support/data_set.h"

#include <sstream>

#include "support/run_program.h"

namespace permut::testing {

DataSet read_data_set(const std::string& dir, std::int32_t runs) {
  DataSet s;
  std::istringstream answers(read_file(dir + "/answers.txt"));
  answers >> s.NSTUDIES >> s.NSTEPS;
  s.NRUNS = runs;
  std::istringstream o(read_file(dir + "/OR.txt")), v(read_file(dir + "/VAR.txt")),
      n(read_file(dir + "/NoSubjects.txt")), y(read_file(dir + "/YearStep.txt"));
  for (int i = 0; i < MAXDIM && o >> s.OR[i] && v >> s.VAR[i] && n >> s.NSUBJ[i];) ++i;
  for (int j = 0; j < MAXDIM && y >> s.YEARSTEP[j];) ++j;
  return s;
}

}  // namespace permut::testing
