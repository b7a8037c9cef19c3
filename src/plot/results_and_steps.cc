/*
 * Turns the text of a results CSV into typed rows for the chart, and checks a list of steps
 * against such rows. The table object finds the columns and holds the error text. parse_results
 * passes that text on and returns no rows at all when one field is bad, so a caller gets either
 * the whole file or a reason. steps_mismatch takes two inputs that have both been parsed and
 * compares their lengths and study counts.
 */
#include "plot/results_and_steps.h"

namespace permut::plot {

using tables::shown_field;
using tables::StepTable;

Parsed<Results> parse_results(std::string_view bytes) {
  StepTable table(bytes,
                  {"step", "studies", "subjects", "pooled_or", "ci_lower", "ci_upper", "zobs", "runs", "p_value"});
  if (!table.error().empty()) return {std::nullopt, table.error()};
  Results results;
  results.has_stable = table.has("stable");
  for (std::size_t r = 0; r < table.rows(); ++r) {
    if (!table.select(r)) return {std::nullopt, table.error()};
    ResultRow row;
    // The number comes from the row's position, which relies on the table refusing steps that are
    // not 1, 2, ... in order.
    row.step = static_cast<std::int32_t>(r + 1);
    const auto studies = table.integer("studies");
    const auto subjects = studies ? table.integer("subjects") : std::nullopt;
    std::optional<double> reals[6];
    const char* names[6] = {"pooled_or", "ci_lower", "ci_upper", "zobs", "runs", "p_value"};
    bool ok = subjects.has_value();
    // Reading stops at the first bad field, so that table.error() still speaks of that field when
    // it is returned below.
    for (int i = 0; ok && i < 6; ++i) ok = (reals[i] = table.real(names[i])).has_value();
    if (!ok) return {std::nullopt, table.error()};
    row.studies = *studies;
    row.subjects = *subjects;
    row.pooled_or = *reals[0];
    row.ci_lower = *reals[1];
    row.ci_upper = *reals[2];
    row.zobs = *reals[3];
    row.runs = *reals[4];
    row.p_value = *reals[5];
    for (const auto& [name, slot] : {std::pair{"p_se", &row.p_se}, std::pair{"p_adjusted", &row.p_adjusted}})
      if (table.has(name)) {
        const auto v = table.real(name);
        if (!v) return {std::nullopt, table.error()};
        *slot = *v;
      }
    if (results.has_stable) {
      // Two levels of optional: the outer one is empty when the field cannot be read, the inner
      // one when the field is empty. An empty field is accepted and ends as -1.
      const auto stable = table.integer_or_empty("stable");
      if (!stable) return {std::nullopt, table.error()};
      if (*stable && **stable != 0 && **stable != 1) {
        table.fail("stable", "found " + shown_field(table.text("stable")) + ", expected 1, 0 or an empty field");
        return {std::nullopt, table.error()};
      }
      row.stable = stable->has_value() ? static_cast<int>(**stable) : -1;
    }
    results.rows.push_back(row);
  }
  return {std::move(results), {}};
}

std::string steps_mismatch(const Steps& steps, const Results& results) {
  // The lengths are compared first, so the loop below can index both lists with the same j.
  if (steps.rows.size() != results.rows.size())
    return "it has " + std::to_string(steps.rows.size()) + " steps, the results have " +
           std::to_string(results.rows.size());
  for (std::size_t j = 0; j < steps.rows.size(); ++j)
    if (steps.rows[j].studies != results.rows[j].studies)
      return "step " + std::to_string(j + 1) + " has " + std::to_string(steps.rows[j].studies) + " studies there and " +
             std::to_string(results.rows[j].studies) + " in the results";
  return {};
}

}  // namespace permut::plot
