// The R interface: the table rules and the analysis of the
// engine, called on values R hands over, with every fault returned to R as an
// error or a value (nothing here ends R, prints, or jumps over C++ frames).
// First: no contraction into fused multiply-adds in all that follows.
#include "engine_core/numeric.h"

#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "engine/threaded_runs.h"
#include "random/permute.h"
#include "results/report.h"
#include "tables/data_set.h"
#include "tables/program_input.h"
#include "tables/program_limits.h"
#include "tables/study_table.h"
#include "results/results_file.h"
#include "results/verdict.h"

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

// The float of a double that R holds as its shortest text; none for NA.
std::optional<float> optional_float(double v) {
  if (Rcpp::NumericVector::is_na(v)) return std::nullopt;
  return float_of(v);
}

// An attribute of `x` by name (R_NilValue when it has none).
SEXP attribute(SEXP x, const char* name) { return Rf_getAttrib(x, Rf_install(name)); }

int int_attribute(SEXP x, const char* name) {
  const SEXP a = attribute(x, name);
  return a == R_NilValue ? 0 : Rf_asInteger(a);
}

// An element of a plain list by name (R_NilValue when it has none).
SEXP element(SEXP list, const char* name) {
  if (list == R_NilValue) return R_NilValue;
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
    if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
  return R_NilValue;
}

double real_element(SEXP list, const char* name) { return Rf_asReal(element(list, name)); }

// A data frame of R from named columns of equal length, without R's
// data.frame() (which deparses and checks what is already known here).
SEXP data_frame(Rcpp::List columns, R_xlen_t rows, Rcpp::CharacterVector classes) {
  columns.attr("row.names") = Rcpp::IntegerVector::create(NA_INTEGER, -static_cast<int>(rows));
  columns.attr("class") = classes;
  return columns;
}

// The engine's result that an R result holds, from its columns and
// attributes (as analyse returns them): what the results file and the
// wording are written from.
permut::engine::Result result_of(SEXP x) {
  using permut::engine::Analysis;
  permut::engine::Result r;
  const Rcpp::List columns(x);
  r.runs = int_attribute(x, "runs");
  r.seed = int_attribute(x, "seed");
  const SEXP analysis = attribute(x, "analysis");
  r.analysis = analysis != R_NilValue && std::string(CHAR(STRING_ELT(analysis, 0))) == "recommended"
                   ? Analysis::Recommended
                   : Analysis::Classic;
  r.keep_steps = Rf_asLogical(attribute(x, "keep_steps")) == TRUE;
  r.stable_step = int_attribute(x, "stable_step");
  r.unadjusted_stable_step = int_attribute(x, "unadjusted_stable_step");
  r.location_step = int_attribute(x, "location_step");
  const bool recommended = r.analysis == Analysis::Recommended;
  const auto integers = [&](const char* name) { return Rcpp::IntegerVector(columns[name]); };
  const auto reals = [&](const char* name) { return Rcpp::NumericVector(columns[name]); };
  const auto logicals = [&](const char* name) { return Rcpp::LogicalVector(columns[name]); };
  const Rcpp::IntegerVector step = integers("step"), studies = integers("studies"), subjects = integers("subjects"),
                            df = integers("df"), exceedances = integers("exceedances");
  const Rcpp::NumericVector pooled_or = reals("pooled_or"), ci_lower = reals("ci_lower"), ci_upper = reals("ci_upper"),
                            tau2 = reals("tau2"), q = reals("q"), i2 = reals("i2"), change_or = reals("change_or"),
                            rel_weight = reals("rel_weight"), zobs = reals("zobs"), p_value = reals("p_value"),
                            p_se = reals("p_se"), p_adjusted = reals("p_adjusted");
  const Rcpp::LogicalVector stable = logicals("stable");
  Rcpp::NumericVector p_adjusted_se, p_local, p_local_se;
  Rcpp::LogicalVector order_matters;
  if (recommended) {
    p_adjusted_se = reals("p_adjusted_se");
    p_local = reals("p_local");
    p_local_se = reals("p_local_se");
    order_matters = logicals("order_matters");
  }
  r.steps.resize(static_cast<std::size_t>(step.size()));
  for (R_xlen_t j = 0; j < step.size(); ++j) {
    permut::engine::Step& s = r.steps[static_cast<std::size_t>(j)];
    s.step = step[j];
    s.studies = studies[j];
    s.subjects = subjects[j];
    s.pooled_or = float_of(pooled_or[j]);
    s.ci_lower = float_of(ci_lower[j]);
    s.ci_upper = float_of(ci_upper[j]);
    s.tau2 = float_of(tau2[j]);
    s.q = float_of(q[j]);
    s.df = df[j];
    s.i2 = optional_float(i2[j]);
    s.change_or = optional_float(change_or[j]);
    s.rel_weight = optional_float(rel_weight[j]);
    s.zobs = optional_float(zobs[j]);
    if (exceedances[j] != NA_INTEGER) s.exceedances = exceedances[j];
    // The exact share, rounded to the float: the program's p-value.
    if (!Rcpp::NumericVector::is_na(p_value[j])) s.p_value = static_cast<float>(p_value[j]);
    s.p_se = optional_float(p_se[j]);
    s.p_adjusted = optional_float(p_adjusted[j]);
    if (stable[j] != NA_LOGICAL) s.stable = stable[j] != 0;
    if (recommended) {
      s.p_adjusted_se = optional_float(p_adjusted_se[j]);
      s.p_local = optional_float(p_local[j]);
      s.p_local_se = optional_float(p_local_se[j]);
      if (order_matters[j] != NA_LOGICAL) s.order_matters = order_matters[j] != 0;
    }
  }
  const SEXP trend = attribute(x, "trend");
  if (trend != R_NilValue) {
    permut::engine::Trend t;
    t.by_year = Rf_asLogical(element(trend, "by_year")) == TRUE;
    t.slope = float_of(real_element(trend, "slope"));
    t.ci_lower = float_of(real_element(trend, "ci_lower"));
    t.ci_upper = float_of(real_element(trend, "ci_upper"));
    t.tau2 = float_of(real_element(trend, "tau2"));
    const double p = real_element(trend, "p_value");
    // The exact share, rounded to the float, as the p-values of the steps.
    if (!Rcpp::NumericVector::is_na(p)) t.p_value = static_cast<float>(p);
    t.p_se = optional_float(real_element(trend, "p_se"));
    r.trend = t;
  }
  const SEXP warnings = attribute(x, "run_warnings");
  if (warnings != R_NilValue) {
    r.warnings.cannot_reach_level = Rf_asLogical(element(warnings, "cannot_reach_level")) == TRUE;
    r.warnings.below_35_per_step = Rf_asLogical(element(warnings, "below_35_per_step")) == TRUE;
    r.warnings.few_orders = Rf_asLogical(element(warnings, "few_orders")) == TRUE;
    r.warnings.smallest_attainable = float_of(real_element(warnings, "smallest_attainable"));
    r.warnings.runs_needed = Rf_asInteger(element(warnings, "runs_needed"));
  }
  return r;
}

// A share of runs as the exact double count / total, where `p` (the
// engine's float of it) names one count: the count nearest p * total whose
// share rounds to p. Else (more runs than a float tells apart) the float's
// shortest double.
double exact_share(float p, std::int64_t total) {
  const double nearest = std::nearbyint(static_cast<double>(p) * static_cast<double>(total));
  int matches = 0;
  double found = 0;
  for (const double c : {nearest - 1, nearest, nearest + 1}) {
    if (c < 0 || c > static_cast<double>(total)) continue;
    const double share = c / static_cast<double>(total);
    if (static_cast<float>(share) == p) {
      ++matches;
      found = share;
    }
  }
  return matches == 1 ? found : shortest_double(p);
}

}  // namespace

// The table rules on the used columns of R's rows (`used`: named columns of
// numbers, one value per row; `rows`: the number that names each row in
// messages, its row of the data frame). Returns either list(error = message,
// row = the number of its row, 0 for none) or the studies in the order of the
// analysis (each with the number of its row), with the floats permut reads
// from the data files, and the steps, as plain lists.
// [[Rcpp::export(.prepare_table)]]
Rcpp::List prepare_table(Rcpp::List used, Rcpp::IntegerVector rows, bool step_per_study) {
  using namespace permut::tables;
  const Rcpp::CharacterVector names = used.names();
  // As doubles (an integer column is converted), held while the rules read them.
  std::vector<Rcpp::NumericVector> values;
  values.reserve(static_cast<std::size_t>(used.size()));
  StudyColumns columns;
  for (R_xlen_t c = 0; c < used.size(); ++c) {
    values.emplace_back(used[c]);
    columns.columns.push_back(
        {Rcpp::as<std::string>(names[c]), {values.back().begin(), static_cast<std::size_t>(values.back().size())}});
  }
  columns.rows = {rows.begin(), static_cast<std::size_t>(rows.size())};
  DataSet data;
  try {
    data = prepare_data_set(columns, {.step_per_study = step_per_study, .strict = true}).data;
  } catch (const TableError& e) {
    return Rcpp::List::create(Rcpp::Named("error") = std::string(e.what()), Rcpp::Named("row") = e.line());
  }
  const permut::engine::Input input = program_input(data);
  const std::size_t k = data.studies.size(), s = data.steps.size();
  Rcpp::IntegerVector row(k), subjects(k), step_studies(s), step_year(s);
  Rcpp::NumericVector odds_ratio(k), variance(k), step_subjects(s);
  Rcpp::LogicalVector corrected(k);
  for (std::size_t i = 0; i < k; ++i) {
    const Study& st = data.studies[i];
    row[i] = st.line;
    odds_ratio[i] = static_cast<double>(input.odds_ratio[i]);
    variance[i] = static_cast<double>(input.variance[i]);
    subjects[i] = input.subjects[i];
    corrected[i] = st.corrected;
  }
  for (std::size_t j = 0; j < s; ++j) {
    step_studies[j] = data.steps[j].studies;
    step_year[j] = data.has_years ? static_cast<int>(data.steps[j].year) : NA_INTEGER;
    step_subjects[j] = static_cast<double>(data.steps[j].subjects);
  }
  // The steps with a p-value: all but the last.
  const auto with_p = static_cast<std::int32_t>(s) - 1;
  return Rcpp::List::create(Rcpp::Named("row") = row, Rcpp::Named("odds_ratio") = odds_ratio,
                            Rcpp::Named("variance") = variance, Rcpp::Named("subjects") = subjects,
                            Rcpp::Named("corrected") = corrected, Rcpp::Named("step_studies") = step_studies,
                            Rcpp::Named("step_year") = step_year, Rcpp::Named("step_subjects") = step_subjects,
                            Rcpp::Named("has_years") = data.has_years,
                            Rcpp::Named("recommended_runs") = permut::engine::recommended_runs(with_p));
}

// The analysis of the studies (in their order) at the steps (`year_step`,
// with their years `step_year`, NA where unknown; `trend_by_year`: the trend
// test's covariate is the year). `update` is an R function of the runs done,
// or NULL; its FALSE or an interrupt cancels the runs, which comes back as
// cancelled = TRUE. The result's columns come back as an R data frame of
// the classes `classes`, in the order R shows them.
// [[Rcpp::export(.analyse)]]
Rcpp::List analyse(Rcpp::NumericVector odds_ratio, Rcpp::NumericVector variance, Rcpp::IntegerVector subjects,
                   Rcpp::IntegerVector year_step, Rcpp::IntegerVector step_year, bool trend_by_year, int runs, int seed,
                   bool keep_steps, bool recommended, int threads, SEXP update, double progress_every,
                   Rcpp::CharacterVector classes) {
  using permut::engine::Analysis;
  permut::engine::Input input;
  for (R_xlen_t i = 0; i < odds_ratio.size(); ++i) {
    input.odds_ratio.push_back(static_cast<float>(odds_ratio[i]));
    input.variance.push_back(static_cast<float>(variance[i]));
    input.subjects.push_back(subjects[i]);
  }
  for (R_xlen_t j = 0; j < year_step.size(); ++j) {
    input.year_step.push_back(static_cast<float>(year_step[j]));
    if (trend_by_year) input.step_year.push_back(static_cast<double>(step_year[j]));
  }
  input.runs = runs;
  input.seed = seed;
  input.keep_steps = keep_steps;
  input.analysis = recommended ? Analysis::Recommended : Analysis::Classic;
  input.threads = threads;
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

  // An error's condition is R's again, protected by the list it goes to.
  Rcpp::RObject callback_error(error);
  if (error != R_NilValue) R_ReleaseObject(error);
  if (result.stop || result.cancelled || interrupted || error != R_NilValue) {
    SEXP stop = R_NilValue;
    if (result.stop)
      stop = Rcpp::List::create(
          Rcpp::Named("condition") = result.stop->condition, Rcpp::Named("exit_status") = result.stop->exit_status,
          Rcpp::Named("message") = result.stop->message, Rcpp::Named("run") = static_cast<double>(result.stop->run));
    return Rcpp::List::create(Rcpp::Named("stop") = stop, Rcpp::Named("cancelled") = result.cancelled || interrupted,
                              Rcpp::Named("error") = callback_error, Rcpp::Named("error_runs") = error_runs);
  }

  const bool rec = result.analysis == Analysis::Recommended;
  const std::size_t n = result.steps.size();
  Rcpp::IntegerVector step(n), year(n), studies(n), cum_subjects(n), df(n), exceedances(n), runs_column(n);
  Rcpp::NumericVector pooled_or(n), ci_lower(n), ci_upper(n), tau2(n), q(n), i2(n), change_or(n), rel_weight(n),
      zobs(n), p_value(n), p_se(n), p_adjusted(n);
  Rcpp::LogicalVector stable(n);
  const std::size_t m = rec ? n : 0;
  Rcpp::NumericVector p_adjusted_se(m), p_local(m), p_local_se(m);
  Rcpp::LogicalVector order_matters(m), flagged(m);
  // The observed order counts as a run in the recommended analysis's p-values.
  const double observed_count = rec ? 1 : 0;
  for (std::size_t j = 0; j < n; ++j) {
    const permut::engine::Step& s = result.steps[j];
    step[j] = s.step;
    year[j] = j < static_cast<std::size_t>(step_year.size()) ? step_year[static_cast<R_xlen_t>(j)] : NA_INTEGER;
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
    runs_column[j] = result.runs;
    // Exactly (b + observed) / (R + observed), the share whose float the file holds.
    p_value[j] = s.p_value && s.exceedances && result.runs > 0
                     ? (static_cast<double>(*s.exceedances) + observed_count) /
                           (static_cast<double>(result.runs) + observed_count)
                     : NA_REAL;
    p_se[j] = or_na(s.p_se);
    p_adjusted[j] = or_na(s.p_adjusted);
    stable[j] = s.stable ? static_cast<int>(*s.stable) : NA_LOGICAL;
    if (rec) {
      p_adjusted_se[j] = or_na(s.p_adjusted_se);
      p_local[j] = or_na(s.p_local);
      p_local_se[j] = or_na(s.p_local_se);
      order_matters[j] = s.order_matters ? static_cast<int>(*s.order_matters) : NA_LOGICAL;
      // As the results file flags a p-value: its float below 0.05.
      flagged[j] = s.p_value && !std::isnan(*s.p_value) ? static_cast<int>(*s.p_value < 0.05f) : NA_LOGICAL;
    }
  }
  Rcpp::List columns = Rcpp::List::create(
      Rcpp::Named("step") = step, Rcpp::Named("year") = year, Rcpp::Named("studies") = studies,
      Rcpp::Named("subjects") = cum_subjects, Rcpp::Named("pooled_or") = pooled_or, Rcpp::Named("ci_lower") = ci_lower,
      Rcpp::Named("ci_upper") = ci_upper, Rcpp::Named("tau2") = tau2, Rcpp::Named("q") = q, Rcpp::Named("df") = df,
      Rcpp::Named("i2") = i2, Rcpp::Named("change_or") = change_or, Rcpp::Named("rel_weight") = rel_weight,
      Rcpp::Named("zobs") = zobs, Rcpp::Named("exceedances") = exceedances, Rcpp::Named("runs") = runs_column,
      Rcpp::Named("p_value") = p_value, Rcpp::Named("p_se") = p_se, Rcpp::Named("p_adjusted") = p_adjusted,
      Rcpp::Named("stable") = stable);
  if (rec) {
    columns.push_back(p_adjusted_se, "p_adjusted_se");
    columns.push_back(p_local, "p_local");
    columns.push_back(p_local_se, "p_local_se");
    columns.push_back(order_matters, "order_matters");
    columns.push_back(flagged, "flagged");
  }
  SEXP trend = R_NilValue;
  if (result.trend) {
    const permut::engine::Trend& t = *result.trend;
    trend = Rcpp::List::create(
        Rcpp::Named("by_year") = t.by_year, Rcpp::Named("per") = t.by_year ? "decade" : "step",
        Rcpp::Named("slope") = shortest_double(t.slope), Rcpp::Named("ci_lower") = shortest_double(t.ci_lower),
        Rcpp::Named("ci_upper") = shortest_double(t.ci_upper), Rcpp::Named("tau2") = shortest_double(t.tau2),
        Rcpp::Named("p_value") = t.p_value ? exact_share(*t.p_value, static_cast<std::int64_t>(result.runs) + 1)
                                           : NA_REAL,
        Rcpp::Named("p_se") = or_na(t.p_se));
  }
  const permut::engine::RunWarnings& w = result.warnings;
  Rcpp::List warnings = Rcpp::List::create(Rcpp::Named("cannot_reach_level") = w.cannot_reach_level,
                                           Rcpp::Named("below_35_per_step") = w.below_35_per_step,
                                           Rcpp::Named("few_orders") = w.few_orders,
                                           Rcpp::Named("smallest_attainable") = shortest_double(w.smallest_attainable),
                                           Rcpp::Named("runs_needed") = w.runs_needed);
  return Rcpp::List::create(Rcpp::Named("columns") = data_frame(columns, static_cast<R_xlen_t>(n), classes),
                            Rcpp::Named("seed") = result.seed, Rcpp::Named("runs") = result.runs,
                            Rcpp::Named("keep_steps") = result.keep_steps,
                            Rcpp::Named("analysis") = rec ? "recommended" : "classic",
                            Rcpp::Named("stable_step") = result.stable_step,
                            Rcpp::Named("unadjusted_stable_step") = result.unadjusted_stable_step,
                            Rcpp::Named("location_step") = result.location_step, Rcpp::Named("trend") = trend,
                            Rcpp::Named("run_warnings") = warnings);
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
                            Rcpp::Named("max_threads") = permut::engine::MAX_THREADS,
                            Rcpp::Named("max_table_bytes") = static_cast<double>(permut::tables::MAX_TABLE_BYTES),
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

// The results file's text of a result of permut() (its columns and
// attributes as analyse gives them), written by the one function every
// front end writes it with.
// [[Rcpp::export(.results_text)]]
std::string results_text(SEXP x) {
  const permut::engine::Result r = result_of(x);
  return permut::results::results_csv(r.steps, r.runs, r.analysis);
}

// What a result of permut() shows, in the words every front end uses (the
// console's report, the page): the decision's sentences, its headline, the
// run warnings, how to read it and the methods paragraph. `years`: the year
// of each step as text, or empty where the steps are not years; `studies`
// and `corrected`: the studies analysed and those with 1/2 added to their
// cells.
// `full` false: the headline and the warnings only.
// [[Rcpp::export(.wording)]]
Rcpp::List wording(SEXP x, Rcpp::CharacterVector years, int studies, int corrected, bool full) {
  const permut::engine::Result r = result_of(x);
  std::vector<std::string> named;
  for (R_xlen_t j = 0; j < years.size(); ++j) named.push_back(Rcpp::as<std::string>(years[j]));
  const permut::results::StepNames names(named);
  if (!full)
    return Rcpp::List::create(Rcpp::Named("headline") = permut::results::headline(r, names),
                              Rcpp::Named("warnings") = permut::results::warning_lines(r));
  const permut::ReportSettings settings{.seed = r.seed,
                                        .seed_given = true,
                                        .keep_steps = r.keep_steps,
                                        .analysis = r.analysis,
                                        .repeat = "the seed " + std::to_string(r.seed) + " repeats them",
                                        .keep_steps_as = "keep_steps = TRUE",
                                        .recommended_as = "analysis = \"recommended\"",
                                        .transcript = false,
                                        .corrected = corrected};
  return Rcpp::List::create(Rcpp::Named("verdict") = permut::results::verdict_lines(r, names),
                            Rcpp::Named("headline") = permut::results::headline(r, names),
                            Rcpp::Named("warnings") = permut::results::warning_lines(r),
                            Rcpp::Named("how_to_read") = permut::how_to_read_text(r, settings),
                            Rcpp::Named("methods") = permut::methods_text(r, studies, r.seed, corrected));
}

// P-values of `runs` runs as every front end writes them: "0.035",
// "0.00042", "< 0.001" below 1/runs; "" for NA.
// [[Rcpp::export(.p_value_text)]]
Rcpp::CharacterVector p_value_text(Rcpp::NumericVector p, int runs) {
  Rcpp::CharacterVector out(p.size());
  for (R_xlen_t i = 0; i < p.size(); ++i)
    out[i] = Rcpp::NumericVector::is_na(p[i]) ? std::string()
                                              : permut::results::p_value_text(static_cast<float>(p[i]), runs);
  return out;
}

// Why an analysis ended early, as every front end words it.
// [[Rcpp::export(.stop_text)]]
std::string stop_text(int condition, int exit_status, std::string message, double run) {
  return permut::results::stop_text(
      permut::engine::Stop{condition, exit_status, std::move(message), static_cast<std::int64_t>(run)});
}
