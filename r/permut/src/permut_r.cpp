// The R interface: the table rules of permut-prepare and the analysis of the
// engine, called on values R hands over, with every fault returned to R as an
// error or a value (nothing here ends R, prints, or jumps over C++ frames).
// First: no contraction into fused multiply-adds in all that follows.
#include "core/numeric.h"

#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "prepare/data_set.h"
#include "prepare/program_limits.h"
#include "prepare/study_table.h"
#include "random/permute.h"
#include "results/results_file.h"

namespace {

// The double that the float's shortest decimal text reads as: the value R
// prints, and write.csv writes, as the results file writes the float.
double shortest_double(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  const std::string text = permut::float_text(f);
  double d = 0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

// The float whose shortest text reads as `d` (the inverse of
// shortest_double); the nearest float for any other double. Rounding the
// double to a float gives it for every finite float but one pair: the text
// of 0x1.5c87fap-84, 7.038531e-26, reads as a double that rounds to the
// next float up, so the neighbours are tried too.
float float_of(double d) {
  const float f = static_cast<float>(d);
  if (!std::isfinite(f) || shortest_double(f) == d) return f;
  for (const float g : {std::nextafter(f, -INFINITY), std::nextafter(f, INFINITY)})
    if (shortest_double(g) == d) return g;
  return f;
}

// NA where the engine has no value.
double or_na(const std::optional<float>& v) { return v ? shortest_double(*v) : NA_REAL; }

// What the progress callback hands to R: the R function that moves the
// progress bar (or NULL), the runs done, and what came of the call.
struct ProgressCall {
  SEXP update;
  double runs_done;
  bool go_on = true;
  bool interrupted = false;
  SEXP error = R_NilValue;  // the condition of an error, preserved until R has it
};

// Calls the R function and looks for an interrupt (R's time limits are
// checked there too). Runs inside R_tryCatch, so that an error or an
// interrupt ends only this call.
SEXP progress_body(void* data) {
  auto* call = static_cast<ProgressCall*>(data);
  if (call->update != R_NilValue) {
    SEXP done = PROTECT(Rf_ScalarReal(call->runs_done));
    SEXP expr = PROTECT(Rf_lang2(call->update, done));
    SEXP answer = PROTECT(Rf_eval(expr, R_GlobalEnv));
    if (Rf_isLogical(answer) && Rf_xlength(answer) == 1 && LOGICAL(answer)[0] == FALSE) call->go_on = false;
    UNPROTECT(3);
  }
  R_CheckUserInterrupt();
  return R_NilValue;
}

// An interrupt is kept as one; any error's condition is kept for the caller.
SEXP progress_handler(SEXP condition, void* data) {
  auto* call = static_cast<ProgressCall*>(data);
  call->go_on = false;
  if (Rf_inherits(condition, "interrupt")) {
    call->interrupted = true;
  } else {
    R_PreserveObject(condition);
    call->error = condition;
  }
  return R_NilValue;
}

// Runs inside R_ToplevelExec, so that nothing of R (an error, an interrupt,
// a restart the R function invokes) unwinds the engine's C++ frames.
void progress_step(void* data) {
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(classes, 0, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("interrupt"));
  R_tryCatch(progress_body, data, classes, progress_handler, data, nullptr, nullptr);
  UNPROTECT(1);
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
  Rcpp::IntegerVector line(k), subjects(k), step_studies(s), step_year(s);
  Rcpp::NumericVector odds_ratio(k), variance(k), year_step(s), step_subjects(s);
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
    step_year[j] = data.has_years ? static_cast<int>(data.steps[j].year) : NA_INTEGER;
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
  SEXP error = R_NilValue;
  double error_runs = 0;
  input.progress = [&](std::int64_t runs_done) {
    ProgressCall call{update, static_cast<double>(runs_done)};
    if (!R_ToplevelExec(progress_step, &call)) interrupted = true;
    if (call.interrupted) interrupted = true;
    if (call.error != R_NilValue) {
      error = call.error;
      error_runs = call.runs_done;
    }
    return !interrupted && error == R_NilValue && call.go_on;
  };

  const permut::engine::Result result = permut::engine::analyse(input);

  const std::size_t n = result.steps.size();
  // An error's condition is R's again, protected by the list it goes to.
  Rcpp::RObject callback_error(error);
  if (error != R_NilValue) R_ReleaseObject(error);
  Rcpp::IntegerVector step(n), studies(n), cum_subjects(n), df(n), exceedances(n);
  Rcpp::NumericVector pooled_or(n), ci_lower(n), ci_upper(n), tau2(n), q(n), i2(n), change_or(n), rel_weight(n),
      zobs(n), p_value(n), p_se(n), p_adjusted(n);
  Rcpp::LogicalVector stable(n);
  for (std::size_t j = 0; j < n; ++j) {
    const permut::engine::Step& s = result.steps[j];
    step[j] = s.step;
    studies[j] = s.studies;
    cum_subjects[j] = s.subjects;
    pooled_or[j] = shortest_double(s.pooled_or);
    ci_lower[j] = shortest_double(s.ci_lower);
    ci_upper[j] = shortest_double(s.ci_upper);
    tau2[j] = shortest_double(s.tau2);
    q[j] = shortest_double(s.q);
    df[j] = s.df;
    i2[j] = or_na(s.i2);
    change_or[j] = or_na(s.change_or);
    rel_weight[j] = or_na(s.rel_weight);
    zobs[j] = or_na(s.zobs);
    // At most the runs, so an int.
    exceedances[j] = s.exceedances ? static_cast<int>(*s.exceedances) : NA_INTEGER;
    // Exactly exceedances / runs, the share whose float the file holds.
    p_value[j] = s.p_value && s.exceedances && result.runs > 0
                     ? static_cast<double>(*s.exceedances) / static_cast<double>(result.runs)
                     : NA_REAL;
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
                            Rcpp::Named("interrupted") = interrupted, Rcpp::Named("error") = callback_error,
                            Rcpp::Named("error_runs") = error_runs, Rcpp::Named("stable_step") = result.stable_step,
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
    out[i] = permut::float_text(float_of(x[i]));
  }
  return out;
}

// The results file's text of a result's columns (as .analyse returns them),
// written by the one function every front end writes it with.
// [[Rcpp::export(.results_text)]]
std::string results_text(Rcpp::List columns, int runs) {
  const auto integers = [&](const char* name) { return Rcpp::IntegerVector(columns[name]); };
  const auto reals = [&](const char* name) { return Rcpp::NumericVector(columns[name]); };
  const Rcpp::IntegerVector step = integers("step"), studies = integers("studies"), subjects = integers("subjects"),
                            df = integers("df"), exceedances = integers("exceedances");
  const Rcpp::NumericVector pooled_or = reals("pooled_or"), ci_lower = reals("ci_lower"), ci_upper = reals("ci_upper"),
                            tau2 = reals("tau2"), q = reals("q"), i2 = reals("i2"), change_or = reals("change_or"),
                            rel_weight = reals("rel_weight"), zobs = reals("zobs"), p_value = reals("p_value"),
                            p_se = reals("p_se"), p_adjusted = reals("p_adjusted");
  const Rcpp::LogicalVector stable = Rcpp::LogicalVector(columns["stable"]);
  const auto optional = [](double v) -> std::optional<float> {
    if (Rcpp::NumericVector::is_na(v)) return std::nullopt;
    return float_of(v);
  };
  std::vector<permut::engine::Step> steps(static_cast<std::size_t>(step.size()));
  for (R_xlen_t j = 0; j < step.size(); ++j) {
    permut::engine::Step& s = steps[static_cast<std::size_t>(j)];
    s.step = step[j];
    s.studies = studies[j];
    s.subjects = subjects[j];
    s.pooled_or = float_of(pooled_or[j]);
    s.ci_lower = float_of(ci_lower[j]);
    s.ci_upper = float_of(ci_upper[j]);
    s.tau2 = float_of(tau2[j]);
    s.q = float_of(q[j]);
    s.df = df[j];
    s.i2 = optional(i2[j]);
    s.change_or = optional(change_or[j]);
    s.rel_weight = optional(rel_weight[j]);
    s.zobs = optional(zobs[j]);
    if (exceedances[j] != NA_INTEGER) s.exceedances = exceedances[j];
    // exceedances / runs in double, rounded to the float: the program's share.
    if (!Rcpp::NumericVector::is_na(p_value[j])) s.p_value = static_cast<float>(p_value[j]);
    s.p_se = optional(p_se[j]);
    s.p_adjusted = optional(p_adjusted[j]);
    if (stable[j] != NA_LOGICAL) s.stable = stable[j] != 0;
  }
  return permut::results::results_csv(steps, runs);
}
