# The recommended analysis by default, the classic one on request, and the
# figures of each in the result.
bcg <- bundled("bcg")
# The second half of the studies with a higher odds ratio: the order matters.
drift <- data.frame(year = 1981:1996, ai = rep(c(10, 40), each = 8), bi = 90, ci = 40, di = 60)

test_that("the recommended analysis is the default, at the observed steps, with its own default runs", {
  rec <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 3)
  expect_identical(attr(rec, "analysis"), "recommended")
  expect_true(attr(rec, "keep_steps"))
  # max(10^4, 50 per step with a p-value): 10^4 for 12 steps.
  expect_identical(attr(rec, "runs"), 10000L)
  expect_identical(attr(rec, "run_warnings")$runs_needed, 10000L)
  expect_identical(as.data.frame(rec),
                   as.data.frame(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 3,
                                        analysis = "recommended", keep_steps = TRUE, runs = 10000)))
  classic <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 3, analysis = "classic")
  expect_identical(attr(classic, "analysis"), "classic")
  expect_false(attr(classic, "keep_steps"))
  expect_identical(attr(classic, "runs"), 1000L)
  expect_null(attr(classic, "trend"))
  expect_false(any(c("p_local", "order_matters", "flagged") %in% names(classic)))
  expect_error(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, seed = 3, keep_steps = FALSE),
               "keep_steps = FALSE shuffles the step sizes too, which the recommended analysis never does",
               fixed = TRUE)
  expect_error(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, seed = 3, analysis = "stable"),
               "'arg' should be one of")
})

test_that("the result carries where the order mattered, the local tests, the trend and the run warnings", {
  for (data in list(bcg, drift)) {
    res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = data, seed = 4, runs = 2000)
    m <- attr(res, "location_step")
    has <- !is.na(res$p_value)
    expect_true(m >= 1 && m <= sum(has) + 1)
    # The order mattered up to step m - 1; from m on no evidence it does.
    expect_identical(res$order_matters[has], res$step[has] < m)
    # H_1 .. H_m were tested: each rejected before m, H_m not (unless m = L + 1).
    tested <- which(!is.na(res$p_local))
    expect_identical(tested, seq_len(min(m, sum(has))))
    expect_true(all(res$p_local[seq_len(m - 1)] <= 0.05))
    if (m <= sum(has)) expect_gt(res$p_local[m], 0.05)
    expect_identical(res$flagged[has], res$p_value[has] < 0.05)
    trend <- attr(res, "trend")
    expect_identical(trend$per, "decade")
    expect_true(trend$ci_lower <= trend$slope && trend$slope <= trend$ci_upper)
    w <- attr(res, "run_warnings")
    expect_false(w$cannot_reach_level || w$below_35_per_step || w$few_orders)
  }
  moved <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = drift, seed = 4, runs = 2000)
  expect_gt(attr(moved, "location_step"), 1)
  expect_lt(attr(moved, "trend")$p_value, 0.05)
  # Too few runs for the steps: the engine's warnings reach the result.
  few <- suppressWarnings(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = drift, seed = 4, runs = 19))
  w <- attr(few, "run_warnings")
  expect_true(w$cannot_reach_level && w$below_35_per_step)
  expect_gte(w$smallest_attainable, 0.05)
})

test_that("the threads change nothing of the result; by default the cores R may use", {
  one <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 9, runs = 3000, threads = 1)
  for (threads in c(2, 4, 7)) {
    many <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 9, runs = 3000,
                   threads = threads)
    expect_identical(as.data.frame(many), as.data.frame(one), label = paste(threads, "threads"))
    expect_identical(attributes(many)[c("trend", "location_step", "run_warnings")],
                     attributes(one)[c("trend", "location_step", "run_warnings")])
  }
  cores <- parallel::detectCores()
  if (is.na(cores)) cores <- 1L
  withr_env <- function(values, code) {
    old <- Sys.getenv(names(values), unset = NA, names = TRUE)
    on.exit(for (n in names(old)) if (is.na(old[[n]])) Sys.unsetenv(n) else do.call(Sys.setenv, as.list(old[n])))
    do.call(Sys.setenv, as.list(values))
    for (n in names(values)) if (!nzchar(values[[n]])) Sys.unsetenv(n)
    code
  }
  expect_identical(withr_env(c(OMP_THREAD_LIMIT = "", `_R_CHECK_LIMIT_CORES_` = ""), permut:::default_threads()),
                   as.integer(cores))
  expect_identical(withr_env(c(OMP_THREAD_LIMIT = "1", `_R_CHECK_LIMIT_CORES_` = ""), permut:::default_threads()), 1L)
  expect_identical(withr_env(c(OMP_THREAD_LIMIT = "", `_R_CHECK_LIMIT_CORES_` = "TRUE"), permut:::default_threads()),
                   min(2L, as.integer(cores)))
  expect_error(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, seed = 1, threads = 0),
               "'threads' must be a whole number from 1 to 256")
})
