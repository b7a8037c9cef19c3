
# The effect forms in the order they are looked for, with their columns as
# the table rules name them.
effect_forms <- list(
  cells = c("ai", "bi", "ci", "di"),
  events = c("ai", "n1i", "ci", "n2i"),
  log_odds = c("yi", "vi", "ni")
)

permut <- function(ai, bi, ci, di, n1i, n2i, yi, vi, ni, data, year, slab, subset,
                   by = c("year", "study"), analysis = c("recommended", "classic"), runs = NULL, seed = NULL,
                   keep_steps = NULL, threads = default_threads(), progress = interactive()) {
  by <- match.arg(by)
  analysis <- match.arg(analysis)
  recommended <- analysis == "recommended"
  call <- match.call()
  env <- parent.frame()
  if (missing(data) || is.null(data)) data <- NULL
  if (!is.null(data) && !is.data.frame(data))
    stop("permut: 'data' must be a data frame (or an escalc object), not ", class(data)[1], call. = FALSE)
  if (!is.null(runs)) runs <- whole_number(runs, "runs", 0, 2147483647)
  seed <- if (is.null(seed)) sample.int(the$limits$seed_max, 1L)
          else whole_number(seed, "seed", the$limits$seed_min, the$limits$seed_max)
  threads <- whole_number(threads, "threads", 1, the$limits$max_threads)
  keep_steps <- keep_steps_of(keep_steps, recommended)

  # The columns as given: names of `data`, or expressions in the caller's frame.
  given <- function(name) {
    expr <- call[[name]]
    if (is.null(expr)) return(NULL)
    value <- tryCatch(eval(expr, if (is.null(data)) list() else data, env),
                      error = function(e) stop("permut: argument '", name, "' = ", deparse1(expr),
                                               ": no such column in 'data' and no such object (",
                                               conditionMessage(e), ")", call. = FALSE))
    if (is.null(value))
      stop("permut: argument '", name, "' = ", deparse1(expr), " is NULL: no such column in 'data'",
           call. = FALSE)
    value
  }
  columns <- list()
  for (name in c("ai", "bi", "ci", "di", "n1i", "n2i", "yi", "vi", "ni")) columns[name] <- list(given(name))
  labels <- given("slab")
  years <- given("year")
  chosen <- given("subset")

  # An escalc object brings its log odds ratios, their variances, the
  # subjects and the labels, where the call names none of them and no
  # cells or events.
  escalc <- inherits(data, "escalc")
  measure <- NULL
  if (escalc && all(vapply(columns[c("ai", "bi", "ci", "di", "n1i", "n2i")], is.null, logical(1)))) {
    yi_name <- if (is.null(attr(data, "yi.names"))) "yi" else attr(data, "yi.names")[1]
    vi_name <- if (is.null(attr(data, "vi.names"))) "vi" else attr(data, "vi.names")[1]
    measure <- attr(data[[yi_name]], "measure")
    if (is.null(columns$yi) && !is.null(data[[yi_name]])) columns$yi <- as.vector(data[[yi_name]])
    if (is.null(columns$vi) && !is.null(data[[vi_name]])) columns$vi <- as.vector(data[[vi_name]])
    if (is.null(columns$ni)) columns["ni"] <- list(attr(data[[yi_name]], "ni"))
    if (is.null(labels)) labels <- attr(data[[yi_name]], "slab")
  }
  form <- effect_form(columns)
  if (form == "log_odds" && escalc && !is.null(measure) && measure != "OR")
    stop("permut: the escalc object holds the measure \"", measure,
         "\", expected log odds ratios (measure = \"OR\")", call. = FALSE)
  used <- columns[effect_forms[[form]]]
  if (!is.null(years)) used$year <- year_values(years)

  k <- study_count(used)
  if (!is.null(labels)) {
    labels <- as.character(labels)
    if (length(labels) != k)
      stop("permut: 'slab' has ", length(labels), " labels, expected ", k, " (one per study)", call. = FALSE)
  }
  rows <- if (!is.null(data) && nrow(data) == k) rownames(data) else as.character(seq_len(k))
  # Automatic row names are row numbers; names of their own are shown as
  # given, so that "Blair" is not named twice.
  numbered <- is.null(data) || nrow(data) != k || is.integer(attr(data, "row.names")) ||
    identical(rows, as.character(seq_len(k)))
  # The number of each row in the table rules' messages and results: its
  # number in the data frame, or its place where the rows have names of
  # their own.
  row_numbers <- if (numbered) as.integer(rows) else seq_len(k)
  if (!is.null(chosen)) {
    keep <- subset_rows(chosen, k)
    used <- lapply(used, `[`, keep)
    if (!is.null(labels)) labels <- labels[keep]
    rows <- rows[keep]
    row_numbers <- row_numbers[keep]
    k <- length(keep)
  }
  named <- function(i) study_names(rows[i], labels[i], numbered)
  # The rows of the studies whose numbers the table rules give.
  numbered_rows <- function(numbers) match(numbers, row_numbers)

  # Rows with a missing value in a used column are left out, each named.
  missing_in <- lapply(names(used), function(name) is.na(used[[name]]))
  dropped <- Reduce(`|`, missing_in)
  if (any(dropped)) {
    which_columns <- vapply(which(dropped), function(i)
      paste(names(used)[vapply(missing_in, `[`, logical(1), i)], collapse = ", "), character(1))
    warning("permut: left out ", sum(dropped), if (sum(dropped) == 1) " study" else " studies",
            " with a missing value: ",
            paste0(named(which(dropped)), " (", which_columns, ")", collapse = "; "), call. = FALSE)
  }
  kept <- which(!dropped)

  # The table rules are permut-prepare's, on the columns of the kept rows.
  if (any(dropped)) used <- lapply(used, `[`, kept)
  table <- .prepare_table(used, row_numbers[kept], identical(by, "study"))
  if (!is.null(table$error)) {
    at <- numbered_rows(table$row)
    where <- if (!is.na(at) && at %in% kept) paste0(named(at), ": ") else ""
    # The table rules speak to permut-prepare's users; R's argument is `by`.
    message <- sub("use --by-study", "use by = \"study\"", table$error, fixed = TRUE)
    stop("permut: ", where, message, call. = FALSE)
  }
  # The runs by default: for the recommended analysis enough to reach its
  # error on every step (max(10^4, 50 per step with a p-value)).
  if (is.null(runs)) runs <- if (recommended) table$recommended_runs else 1000
  by_year <- isTRUE(table$has_years) && by == "year"
  update <- progress_update(progress, runs)
  if (!is.null(attr(update, "bar"))) on.exit(close(attr(update, "bar")), add = TRUE)
  result <- .analyse(table$odds_ratio, table$variance, table$subjects, table$step_studies, table$step_year,
                     by_year, as.integer(runs), as.integer(seed), keep_steps, recommended, as.integer(threads),
                     update, max(1, min(1000, runs %/% 100)), c("permut", "data.frame"))
  runs_ended_early(result, progress)
  if (!is.null(result$stop)) stop(stop_message(result$stop), call. = FALSE)
  out <- result$columns
  attributes(out) <- c(attributes(out), Filter(Negate(is.null), list(
    seed = result$seed, runs = result$runs, keep_steps = result$keep_steps, analysis = result$analysis,
    version = the$version, stable_step = result$stable_step,
    unadjusted_stable_step = result$unadjusted_stable_step, location_step = result$location_step,
    trend = result$trend, run_warnings = result$run_warnings,
    by = if (by_year) "year" else "study", form = form, studies = length(table$row),
    corrected = if (any(table$corrected)) named(numbered_rows(table$row[table$corrected])) else character(0),
    dropped = if (any(dropped)) named(which(dropped)) else character(0),
    study_labels = if (is.null(labels)) character(0) else labels[numbered_rows(table$row)],
    call = call)))
  # What the runs cannot show, as every front end says it.
  words <- wording(out, full = FALSE)
  attr(out, "verdict") <- words$headline
  for (w in words$warnings) warning("permut: ", w, call. = FALSE)
  out
}

# A whole number from lo to hi, as an integer-valued double.
whole_number <- function(x, name, lo, hi) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != floor(x) || x < lo || x > hi)
    stop("permut: '", name, "' must be a whole number from ", format(lo, scientific = FALSE), " to ",
         format(hi, scientific = FALSE), call. = FALSE)
  as.double(x)
}

# "row 3 (Aronson)", or "row 3" without a label; rows with names of their
# own are named by them: "Blair", "Blair (Blair 1980)".
study_names <- function(rows, labels, numbered = TRUE) {
  row <- if (numbered) paste("row", rows) else rows
  if (is.null(labels)) return(row)
  ifelse(is.na(labels) | labels == "" | (!numbered & labels == rows), row, paste0(row, " (", labels, ")"))
}

# The one effect form whose columns are all given; two forms, or a column of
# another form beside a complete one, are refused, since one would be
# ignored.
effect_form <- function(columns) {
  present <- names(columns)[!vapply(columns, is.null, logical(1))]
  complete <- names(effect_forms)[vapply(effect_forms, function(f) all(f %in% present), logical(1))]
  if (length(complete) == 0) stop(missing_form_message(columns), call. = FALSE)
  form_text <- function(f) paste0("the ", sub("_", " ", f), " ", paste(effect_forms[[f]], collapse = ", "))
  if (length(complete) > 1) {
    drops <- vapply(complete, function(f) {
      other <- setdiff(present, effect_forms[[f]])
      paste0("drop ", paste(other, collapse = ", "), " to use ", sub("_", " ", f))
    }, character(1))
    stop("permut: found two effect forms, ", paste(vapply(complete, form_text, character(1)), collapse = " and "),
         "; give one: ", paste(drops, collapse = ", or "), call. = FALSE)
  }
  extra <- setdiff(present, effect_forms[[complete]])
  if (length(extra)) {
    stop("permut: found ", form_text(complete), " and also ", paste(extra, collapse = ", "),
         ", of another effect form; give one form: drop ", paste(extra, collapse = ", "), call. = FALSE)
  }
  complete
}

# Years as numbers: a Date (or date-time) gives its year; a factor or text
# whose every value is a whole number (a year) reads as that number. Any
# other value stays as given, for the refusal of what is not a number.
year_values <- function(v) {
  if (inherits(v, c("Date", "POSIXt"))) return(as.integer(format(v, "%Y")))
  if (is.factor(v) || is.character(v)) {
    text <- trimws(as.character(v))
    if (all(is.na(text) | grepl("^[+-]?[0-9]{1,9}$", text))) return(as.integer(text))
  }
  v
}

missing_form_message <- function(columns) {
  present <- names(columns)[!vapply(columns, is.null, logical(1))]
  if (all(c("yi", "vi") %in% present))
    return(paste("permut: found yi and vi but no subject counts ni: the subjects of each study weight the",
                 "stability statistic, and the analysis cannot run without them"))
  paste0("permut: ", if (length(present)) paste0("found only ", paste(present, collapse = ", "))
                     else "found no effect columns",
         "; expected one effect form: ai, bi, ci, di; or ai, n1i, ci, n2i; or yi, vi, ni (or an escalc object",
         " of log odds ratios, with ni)")
}

stop_message <- function(stop) {
  paste0("permut: ", .stop_text(stop$condition, stop$exit_status, stop$message, stop$run))
}

# The number of studies: every used column holds numbers, one per study.
study_count <- function(used) {
  k <- length(used[[1]])
  for (name in names(used)) {
    v <- used[[name]]
    if (!(is.numeric(v) || is.logical(v) && all(is.na(v))) || !is.null(dim(v)))
      stop("permut: column '", name, "' holds ", class(v)[1], " values, expected numbers", call. = FALSE)
    if (length(v) != k)
      stop("permut: column '", name, "' has ", length(v), " values, expected ", k,
           " (one per study, as '", names(used)[1], "')", call. = FALSE)
  }
  if (k == 0) stop("permut: found no studies, expected at least 2", call. = FALSE)
  k
}

# keep_steps as asked: the recommended analysis shuffles the order only, at
# the observed steps, so it implies TRUE and refuses FALSE.
keep_steps_of <- function(keep_steps, recommended) {
  if (is.null(keep_steps)) return(recommended)
  if (!is.logical(keep_steps) || length(keep_steps) != 1 || is.na(keep_steps))
    stop("permut: 'keep_steps' must be TRUE or FALSE", call. = FALSE)
  if (recommended && !keep_steps)
    stop("permut: keep_steps = FALSE shuffles the step sizes too, which the recommended analysis never does;",
         " use analysis = \"classic\" for it", call. = FALSE)
  keep_steps
}

# The studies of a subset of k, as metafor's subset: TRUE/FALSE per study (NA
# leaves the study out) or row numbers (negative ones leave rows out).
subset_rows <- function(chosen, k) {
  keep <- if (is.logical(chosen)) {
    if (length(chosen) != k)
      stop("permut: 'subset' has ", length(chosen), " values, expected ", k, " (one per study)", call. = FALSE)
    which(chosen)
  } else if (is.numeric(chosen) && all(!is.na(chosen)) && all(chosen == floor(chosen)) &&
             all(chosen >= 1 & chosen <= k) || is.numeric(chosen) && all(!is.na(chosen) & chosen < 0)) {
    seq_len(k)[chosen]
  } else {
    stop("permut: 'subset' must be TRUE/FALSE for each study or row numbers from 1 to ", k, call. = FALSE)
  }
  if (length(keep) == 0) stop("permut: 'subset' holds no study, expected at least 2", call. = FALSE)
  keep
}

# What the engine calls with the runs done: the caller's function, a progress
# bar (kept in the attribute "bar", for the caller to close), or NULL.
progress_update <- function(progress, runs) {
  if (is.function(progress)) {
    return(function(done) {
      progress(done)
      TRUE
    })
  }
  if (!is.logical(progress) || length(progress) != 1 || is.na(progress))
    stop("permut: 'progress' must be TRUE, FALSE or a function of the runs done", call. = FALSE)
  if (!progress || runs <= 0) return(NULL)
  bar <- utils::txtProgressBar(min = 0, max = runs, style = 3)
  # The recommended analysis's location runs count on from `runs`: the bar
  # fills again for each further set.
  structure(function(done) utils::setTxtProgressBar(bar, (done - 1) %% runs + 1), bar = bar)
}

# Runs that ended early: an error in them (of the progress function, or a
# time limit of setTimeLimit) reaches the caller as an error of the
# package's class that keeps the classes of the original; an interrupt is
# R's again.
runs_ended_early <- function(result, progress) {
  if (!is.null(result$error)) {
    e <- result$error
    done <- format(result$error_runs, scientific = FALSE)
    text <- if (is.function(progress)) paste0("permut: the progress function failed after ", done, " runs: ")
            else paste0("permut: the runs stopped after ", done, " runs: ")
    stop(structure(class = unique(c("permut_runs_error", class(e))),
                   list(message = paste0(text, conditionMessage(e)), call = NULL, parent = e)))
  }
  if (isTRUE(result$cancelled)) {
    # The engine has stopped and left.
    interrupt <- structure(class = c("interrupt", "condition"),
                           list(message = "permut: interrupted; no result", call = NULL))
    signalCondition(interrupt)
    invokeRestart("abort")
  }
}
