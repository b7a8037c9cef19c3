// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include "results/results_file.h"

#include <cmath>
#include <optional>
#include <type_traits>

namespace permut::results {
namespace {

// The special values are spelled out here because float_text is left to handle finite values
// alone. NaN is tested first, so the sign test that tells Inf from -Inf sees infinities only.
void put_float(std::string& row, float x) {
  if (std::isnan(x)) {
    row += "NaN";
  } else if (std::isinf(x)) {
    row += x > 0 ? "Inf" : "-Inf";
  } else {
    row += float_text(x);
  }
}

// Also used for the bool in the flagged column: std::to_string promotes a bool to int, so the
// field reads 1 or 0, not a word.
template <typename Int>
void put_int(std::string& row, Int n) {
  row += std::to_string(n);
}

// The leading comma joins this to the end of the base header. The order of the names must match
// the put_optional calls in the recommended block of results_csv.
const char* const RECOMMENDED_COLUMNS = ",p_adjusted_se,p_local,p_local_se,order_matters,flagged";

constexpr float FLAGGED_BELOW = 0.05f;  // the level of the transcript's sig label

}  // namespace

// Fields are matched to header names by position alone, so a change to RESULTS_COLUMNS needs the
// same change in the row code below.
std::string results_csv(const std::vector<engine::Step>& steps, std::int32_t runs, engine::Analysis analysis) {
  const bool recommended = analysis == engine::Analysis::Recommended;
  std::string text;
  for (const std::string_view column : RESULTS_COLUMNS) {
    if (!text.empty()) text += ',';
    text += column;
  }
  if (recommended) text += RECOMMENDED_COLUMNS;
  text += '\n';
  // A value that does not exist for a step is an empty field.
  const auto put_optional = [](std::string& row, const auto& value) {
    row += ',';
    if (value) {
      if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, float>)
        put_float(row, *value);
      else
        put_int(row, *value);
    }
  };
  for (const engine::Step& s : steps) {
    std::string row;
    put_int(row, s.step);
    row += ',';
    put_int(row, s.studies);
    row += ',';
    put_int(row, s.subjects);
    for (const float x : {s.pooled_or, s.ci_lower, s.ci_upper, s.tau2, s.q}) {
      row += ',';
      put_float(row, x);
    }
    row += ',';
    put_int(row, s.df);
    put_optional(row, s.i2);
    put_optional(row, s.change_or);
    put_optional(row, s.rel_weight);
    put_optional(row, s.zobs);
    put_optional(row, s.exceedances);
    row += ',';
    put_int(row, runs);
    put_optional(row, s.p_value);
    put_optional(row, s.p_se);
    put_optional(row, s.p_adjusted);
    put_optional(row, s.stable);
    if (recommended) {
      put_optional(row, s.p_adjusted_se);
      put_optional(row, s.p_local);
      put_optional(row, s.p_local_se);
      put_optional(row, s.order_matters);
      std::optional<bool> flagged;
      // The comparison is strict, so 0.05f itself gives 0. NaN leaves the field empty; compared
      // directly it would be false and read as a tested, unflagged step.
      if (s.p_value && !std::isnan(*s.p_value)) flagged = *s.p_value < FLAGGED_BELOW;
      put_optional(row, flagged);
    }
    text += row + '\n';
  }
  return text;
}

}  // namespace permut::results
