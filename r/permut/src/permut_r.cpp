// The R interface: the table rules of permut-prepare and the analysis of the
// engine, called on values R hands over, with every fault returned to R as an
// error or a value (nothing here ends R, prints, or jumps over C++ frames).
// First: no contraction into fused multiply-adds in all that follows.
#include "core/numeric.h"

#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "prepare/data_set.h"
#include "prepare/program_limits.h"
#include "prepare/study_table.h"
#include "random/permute.h"
#include "results/results_file.h"

namespace {

// NA where the engine has no value.
double or_na(const std::optional<float>& v) { return v ? static_cast<double>(*v) : NA_REAL; }

// What the progress callback hands to R_ToplevelExec: the R function that
// moves the progress bar (or NULL), the runs done, and whether to go on.
struct ProgressCall {
  SEXP update;
  double runs_done;
  bool go_on;
};

// Runs inside R_ToplevelExec, so an interrupt (or an error of the R function)
// ends only this call and never unwinds the engine's C++ frames. The R
// function returns FALSE to cancel the runs.
void progress_step(void* data) {
  auto* call = static_cast<ProgressCall*>(data);
  if (call->update != R_NilValue) {
    SEXP done = PROTECT(Rf_ScalarReal(call->runs_done));
    SEXP expr = PROTECT(Rf_lang2(call->update, done));
    SEXP answer = PROTECT(Rf_eval(expr, R_GlobalEnv));
    if (Rf_isLogical(answer) && Rf_xlength(answer) == 1 && LOGICAL(answer)[0] == FALSE) call->go_on = false;
    UNPROTECT(3);
  }
  R_CheckUserInterrupt();
}

}  // namespace

// The table rules on a CSV text that R built (columns study, year and one
// effect form, without missing values: R has left those rows out). Returns
// either list(error = message, line = its line) or the studies in the order
// of the analysis, with the floats permut reads from the data files, and the
// steps.
// [[Rcpp::export(.prepare_table)]]
Rcpp::List prepare_table(std::string csv, bool step_per_study) {
  using namespace permut::prepare;
  DataSet data;
  try {
    data = prepare_data_set(csv, {.step_per_study = step_per_study, .strict = true}).data;
  } catch (const TableError& e) {
    return Rcpp::List::create(Rcpp::Named("error") = std::string(e.what()), Rcpp::Named("line") = e.line());
  }
  const std::size_t k = data.studies.size(), s = data.steps.size();
  Rcpp::IntegerVector line(k), subjects(k), step_studies(s);
  Rcpp::NumericVector odds_ratio(k), variance(k), year_step(s), step_year(s), step_subjects(s);
  Rcpp::LogicalVector corrected(k);
  for (std::size_t i = 0; i < k; ++i) {
    const Study& st = data.studies[i];
    line[i] = st.line;
    odds_ratio[i] = static_cast<double>(program_float(st.odds_ratio));
    variance[i] = static_cast<double>(program_float(st.variance));
    subjects[i] = static_cast<int>(st.subjects);
    corrected[i] = st.corrected;
  }
  for (std::size_t j = 0; j < s; ++j) {
    step_studies[j] = data.steps[j].studies;
    year_step[j] = data.steps[j].studies;
    step_year[j] = data.has_years ? static_cast<double>(data.steps[j].year) : NA_REAL;
    step_subjects[j] = static_cast<double>(data.steps[j].subjects);
  }
  return Rcpp::List::create(
      Rcpp::Named("studies") = Rcpp::DataFrame::create(
          Rcpp::Named("line") = line, Rcpp::Named("odds_ratio") = odds_ratio, Rcpp::Named("variance") = variance,
          Rcpp::Named("subjects") = subjects, Rcpp::Named("corrected") = corrected),
      Rcpp::Named("steps") = Rcpp::DataFrame::create(Rcpp::Named("studies") = step_studies,
                                                     Rcpp::Named("year") = step_year,
                                                     Rcpp::Named("subjects") = step_subjects),
      Rcpp::Named("has_years") = data.has_years);
}

// The analysis of the studies (in their order) at the steps. `update` is an R
// function of the runs done, or NULL; its FALSE or an interrupt cancels the
// runs, which comes back as cancelled = TRUE.
// [[Rcpp::export(.analyse)]]
Rcpp::List analyse(Rcpp::NumericVector odds_ratio, Rcpp::NumericVector variance, Rcpp::IntegerVector subjects,
                   Rcpp::NumericVector year_step, int runs, int seed, bool keep_steps, SEXP update,
                   double progress_every) {
  permut::engine::Input input;
  for (R_xlen_t i = 0; i < odds_ratio.size(); ++i) {
    input.odds_ratio.push_back(static_cast<float>(odds_ratio[i]));
    input.variance.push_back(static_cast<float>(variance[i]));
    input.subjects.push_back(subjects[i]);
  }
  for (R_xlen_t j = 0; j < year_step.size(); ++j) input.year_step.push_back(static_cast<float>(year_step[j]));
  input.runs = runs;
  input.seed = seed;
  input.keep_steps = keep_steps;
  input.progress_every = static_cast<std::int64_t>(progress_every);
  bool interrupted = false;
  input.progress = [&](std::int64_t runs_done) {
    ProgressCall call{update, static_cast<double>(runs_done), true};
    if (!R_ToplevelExec(progress_step, &call)) interrupted = true;
    return !interrupted && call.go_on;
  };

  const permut::engine::Result result = permut::engine::analyse(input);

  const std::size_t n = result.steps.size();
  Rcpp::IntegerVector step(n), studies(n), cum_subjects(n), df(n);
  Rcpp::NumericVector pooled_or(n), ci_lower(n), ci_upper(n), tau2(n), q(n), i2(n), change_or(n), rel_weight(n),
      zobs(n), exceedances(n), p_value(n), p_se(n), p_adjusted(n);
  Rcpp::LogicalVector stable(n);
  for (std::size_t j = 0; j < n; ++j) {
    const permut::engine::Step& s = result.steps[j];
    step[j] = s.step;
    studies[j] = s.studies;
    cum_subjects[j] = s.subjects;
    pooled_or[j] = static_cast<double>(s.pooled_or);
    ci_lower[j] = static_cast<double>(s.ci_lower);
    ci_upper[j] = static_cast<double>(s.ci_upper);
    tau2[j] = static_cast<double>(s.tau2);
    q[j] = static_cast<double>(s.q);
    df[j] = s.df;
    i2[j] = or_na(s.i2);
    change_or[j] = or_na(s.change_or);
    rel_weight[j] = or_na(s.rel_weight);
    zobs[j] = or_na(s.zobs);
    exceedances[j] = s.exceedances ? static_cast<double>(*s.exceedances) : NA_REAL;
    p_value[j] = or_na(s.p_value);
    p_se[j] = or_na(s.p_se);
    p_adjusted[j] = or_na(s.p_adjusted);
    stable[j] = s.stable ? static_cast<int>(*s.stable) : NA_LOGICAL;
  }
  Rcpp::List columns = Rcpp::List::create(
      Rcpp::Named("step") = step, Rcpp::Named("studies") = studies, Rcpp::Named("subjects") = cum_subjects,
      Rcpp::Named("pooled_or") = pooled_or, Rcpp::Named("ci_lower") = ci_lower, Rcpp::Named("ci_upper") = ci_upper,
      Rcpp::Named("tau2") = tau2, Rcpp::Named("q") = q, Rcpp::Named("df") = df, Rcpp::Named("i2") = i2,
      Rcpp::Named("change_or") = change_or, Rcpp::Named("rel_weight") = rel_weight, Rcpp::Named("zobs") = zobs,
      Rcpp::Named("exceedances") = exceedances, Rcpp::Named("p_value") = p_value, Rcpp::Named("p_se") = p_se,
      Rcpp::Named("p_adjusted") = p_adjusted, Rcpp::Named("stable") = stable);
  SEXP stop = R_NilValue;
  if (result.stop)
    stop = Rcpp::List::create(
        Rcpp::Named("condition") = result.stop->condition, Rcpp::Named("exit_status") = result.stop->exit_status,
        Rcpp::Named("message") = result.stop->message, Rcpp::Named("run") = static_cast<double>(result.stop->run));
  return Rcpp::List::create(Rcpp::Named("columns") = columns, Rcpp::Named("seed") = result.seed,
                            Rcpp::Named("runs") = result.runs, Rcpp::Named("keep_steps") = result.keep_steps,
                            Rcpp::Named("cancelled") = result.cancelled || interrupted, Rcpp::Named("stop") = stop,
                            Rcpp::Named("stable_step") = result.stable_step,
                            Rcpp::Named("unadjusted_stable_step") = result.unadjusted_stable_step);
}

// The limits of the engine and the table rules and the results file's
// columns, as the C++ defines them once, for the R code to read rather than
// restate.
// [[Rcpp::export(.limits)]]
Rcpp::List limits() {
  Rcpp::CharacterVector columns;
  for (const std::string_view c : permut::results::RESULTS_COLUMNS) columns.push_back(std::string(c));
  return Rcpp::List::create(Rcpp::Named("seed_min") = permut::SEED_MIN, Rcpp::Named("seed_max") = permut::SEED_MAX,
                            Rcpp::Named("max_studies") = permut::MAXDIM,
                            Rcpp::Named("max_table_bytes") = static_cast<double>(permut::prepare::MAX_TABLE_BYTES),
                            Rcpp::Named("results_columns") = columns);
}

// The shortest decimal text that reads back as the same float, as the
// results file writes its reals (NA for NA): for comparing the two exactly.
// [[Rcpp::export(.float_text)]]
Rcpp::CharacterVector float_text(Rcpp::NumericVector x) {
  Rcpp::CharacterVector out(x.size());
  for (R_xlen_t i = 0; i < x.size(); ++i) {
    if (Rcpp::NumericVector::is_na(x[i])) {
      out[i] = NA_STRING;
      continue;
    }
    out[i] = permut::float_text(static_cast<float>(x[i]));
  }
  return out;
}
