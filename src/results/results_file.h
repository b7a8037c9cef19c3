// The text of a results file: one CSV row per information step of the
// observed order, from the engine's figures. Every front end writes its
// results file with this one function (the console program's --results, the
// browser page's download), so the same analysis gives the same bytes.
//
// Pure code: the standard library and the engine's types only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis.h"

namespace permut::results {

// The columns of a results file, in their order: the names every reader of
// the file finds its columns by.
inline constexpr std::array<std::string_view, 19> RESULTS_COLUMNS = {
    "step",      "studies",    "subjects", "pooled_or",   "ci_lower", "ci_upper", "tau2", "q",          "df",    "i2",
    "change_or", "rel_weight", "zobs",     "exceedances", "runs",     "p_value",  "p_se", "p_adjusted", "stable"};

// A header row, then one row per element of `steps`, LF line ends. Floats in
// the fewest digits that read back as the same float (NaN, Inf, -Inf as R and
// Python read them); a value a step does not have (the last step's change
// ratio, a p-value without runs) is an empty field; `stable` is 1 or 0;
// `runs` fills the runs column. Example: the bundled bcg example with 1000 runs from
// seed 43202 starts "step,studies,subjects,pooled_or,...\n1,1,262,0.3910...".
// The recommended analysis adds, after those columns: p_adjusted_se,
// p_local (the local test of H_k, where it was tested), p_local_se,
// order_matters (1 before the first step whose H_k was not rejected, 0 from
// it on) and flagged (1 where p_value < 0.05, 0 where p_value >= 0.05: not
// flagged); the classic analysis's columns stay as they are.
std::string results_csv(const std::vector<engine::Step>& steps, std::int32_t runs,
                        engine::Analysis analysis = engine::Analysis::Classic);

}  // namespace permut::results
