/*
 * Turns a prepared data set into the engine's parallel arrays: entry i of the odds ratios,
 * variances and subjects describes the same study, in the order of the analysis, while the year
 * steps have one entry per information step.
 */
#include "tables/program_input.h"

#include <cstdint>

namespace permut::tables {

engine::Input program_input(const DataSet& data) {
  engine::Input in;
  in.odds_ratio.reserve(data.studies.size());
  in.variance.reserve(data.studies.size());
  in.subjects.reserve(data.studies.size());
  for (const Study& s : data.studies) {
    in.odds_ratio.push_back(program_float(s.odds_ratio));
    in.variance.push_back(program_float(s.variance));
    // At most MAX_TOTAL_SUBJECTS in all, so each fits the program's 32 bits.
    in.subjects.push_back(static_cast<std::int32_t>(s.subjects));
  }
  in.year_step.reserve(data.steps.size());
  for (const InformationStep& st : data.steps) in.year_step.push_back(static_cast<float>(st.studies));
  return in;
}

}  // namespace permut::tables
