bcg <- bundled("bcg")
res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = bcg, seed = 11, runs = 300,
              analysis = "classic")

test_that("print and summary state the verdict and the shuffle", {
  printed <- capture.output(print(res))
  expect_true(any(grepl("^Verdict \\(family-wise error 5 %\\): ", printed)))
  expect_true(any(grepl("shuffled the step sizes and the study order", printed)))
  expect_true(any(grepl("seed 11", printed)))
  s <- capture.output(print(summary(res)))
  expect_true(any(grepl("Estimate over the stable range", s)))
  expect_true(any(grepl("Monte Carlo standard error", s)))
  expect_true(any(grepl("DerSimonian-Laird", s)))
  expect_equal(summary(res)$last$pooled_or, res$pooled_or[nrow(res)])
})

test_that("the verdict follows the adjusted p-values", {
  # A drift: the second half of the studies has a higher odds ratio.
  drift <- data.frame(year = 1981:1996, ai = rep(c(10, 40), each = 8), bi = 90, ci = 40, di = 60)
  moved <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = drift, seed = 4, keep_steps = TRUE,
                  analysis = "classic")
  for (x in list(res, moved)) {
    j <- attr(x, "stable_step")
    low <- which(x$p_adjusted < 0.05)
    expect_equal(j, if (length(low)) max(low) + 1 else 1)
    expect_equal(x$stable, ifelse(is.na(x$p_value), NA, x$step >= j))
  }
  expect_gt(attr(moved, "stable_step"), 1)
  j <- attr(moved, "stable_step")
  expect_match(attr(moved, "verdict"), paste0("^stable from step ", j, " \\(", moved$year[j], "\\) on"))
  expect_equal(summary(moved)$from$pooled_or, moved$pooled_or[j])
  expect_true(any(grepl("shuffled the study order only", capture.output(print(moved)))))
})

test_that("as.data.frame gives the plain table", {
  df <- as.data.frame(res)
  expect_identical(class(df), "data.frame")
  expect_null(attr(df, "seed"))
  expect_equal(names(df)[1:4], c("step", "year", "studies", "subjects"))
})

test_that("an interrupted call ends with an interrupt and leaves the session usable", {
  # The interrupt arrives as control-C does, while the runs are going.
  interrupt_at <- function(done) if (done >= 100) tools::pskill(Sys.getpid(), tools::SIGINT)
  caught <- tryCatch(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 100000,
                            progress = interrupt_at),
                     interrupt = function(c) "interrupted")
  expect_identical(caught, "interrupted")
  # An error of the progress function is an error, of the package's class
  # and of its own.
  own <- function(done) if (done >= 300) stop(errorCondition("no more", class = "my_error"))
  caught <- tryCatch(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, runs = 100000, progress = own),
                     my_error = function(e) e)
  expect_s3_class(caught, c("permut_runs_error", "my_error", "error"))
  expect_match(conditionMessage(caught), "^permut: the progress function failed after [0-9]+ runs: no more$")
  expect_s3_class(caught$parent, "my_error")
  again <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = bcg, seed = 11, runs = 300,
                  analysis = "classic")
  expect_identical(again, res)
})

test_that("a time limit reached in the runs is an error R code catches, as in a plain R loop", {
  caught <- local({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    on.exit(setTimeLimit())
    tryCatch(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, seed = 1, runs = 2147483647, progress = FALSE),
             error = function(e) e)
  })
  expect_s3_class(caught, c("permut_runs_error", "error"))
  expect_match(conditionMessage(caught), "^permut: the runs stopped after [0-9]+ runs: reached elapsed time limit$")
  expect_identical(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = bcg, seed = 11,
                          runs = 300, analysis = "classic"), res)
})

test_that("a part of a result is a plain data frame that cannot speak for another step", {
  later <- res[res$year >= 1970, ]
  expect_identical(class(later), "data.frame")
  expect_null(attr(later, "verdict"))
  expect_identical(later, as.data.frame(res)[res$year >= 1970, ])
  two <- res[, c("year", "pooled_or")]
  expect_identical(two, data.frame(year = res$year, pooled_or = res$pooled_or))
  expect_identical(class(head(res)), "data.frame")
  expect_identical(res[["pooled_or"]], as.data.frame(res)$pooled_or)
  # A changed result is no longer the analysis either.
  changed <- res
  changed$pooled_or[1] <- 2
  expect_identical(class(changed), "data.frame")
  changed <- res
  changed[1, "p_value"] <- 0
  expect_identical(class(changed), "data.frame")
  expect_error(write_results(later, tempfile()), "write_results needs the result of permut\\(\\) as it came")
})

test_that("print honours digits as print.data.frame does, and p-values below 1/runs read \"< 1/runs\"", {
  wide <- capture.output(print(res))
  narrow <- capture.output(print(res, digits = 2))
  expect_true(all(nchar(wide) <= 80 | grepl("^(Shuffle|Verdict|Single)", wide)))
  row1 <- function(lines) strsplit(trimws(lines[grep("^ +1 1948", lines)]), " +")[[1]]
  expect_identical(row1(wide)[4:6], format(res$pooled_or[1:3][c(1, 1, 1)], digits = 4)[1] |>
                     c(format(res$ci_lower, digits = 4)[1], format(res$ci_upper, digits = 4)[1]))
  expect_identical(row1(narrow)[4], format(res$pooled_or, digits = 2)[1])
  expect_false(any(grepl("[0-9]\\.( |$)", narrow)))
  # 0 of 1000 runs: no p-value of 0.
  drift <- data.frame(year = 1981:1996, ai = rep(c(5, 60), each = 8), bi = 95, ci = 40, di = 60)
  moved <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = drift, seed = 4, keep_steps = TRUE,
                  analysis = "classic")
  expect_true(any(moved$p_value == 0, na.rm = TRUE))
  printed <- capture.output(print(moved))
  expect_true(any(grepl(" <0.001 ", printed, fixed = TRUE)))
  expect_false(any(grepl("(^| )0\\.000( |$)", printed)))
})

test_that("the methods paragraph and the citation are worded for R, with the version, year and address", {
  d <- utils::packageDescription("permut")
  m <- summary(res)$methods
  expect_match(m, "of the order of the studies and of the sizes of the steps whose statistic from that step on",
               fixed = TRUE)
  kept <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 1, runs = 100, keep_steps = TRUE,
                 analysis = "classic")
  expect_match(summary(kept)$methods, "of the order of the studies, with the observed step sizes kept, whose statistic",
               fixed = TRUE)
  for (text in c(m, format(utils::citation("permut"), style = "text"))) {
    expect_match(text, d$Version, fixed = TRUE)
    expect_match(text, substr(d$Date, 1, 4), fixed = TRUE)
    expect_match(text, d$URL, fixed = TRUE)
  }
  none <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 1, runs = 0, analysis = "classic")
  expect_match(summary(none)$methods, "No permutation runs were made (runs = 0), so there are no p-values",
               fixed = TRUE)
  expect_false(grepl("rearrangements", summary(none)$methods))
})
