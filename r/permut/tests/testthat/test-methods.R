bcg <- bundled("bcg")
res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = bcg, seed = 11, runs = 500,
              analysis = "classic")

# Printed sentences as one line, whatever the width they were wrapped to.
flat <- function(lines) gsub(" +", " ", paste(trimws(lines), collapse = " "))

# The second half of the studies with a higher odds ratio: the order matters.
drift <- data.frame(year = 1981:1996, ai = rep(c(10, 40), each = 8), bi = 90, ci = 40, di = 60)
located <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = drift, seed = 4, runs = 4000)

test_that("print and summary say what the test shows, in the shared words, and word no non-rejection as a finding", {
  printed <- capture.output(print(res))
  expect_true(any(grepl("^Analysis: classic: each run shuffled the step sizes and the order of the studies", printed)))
  expect_true(any(grepl("seed 11", printed)))
  said <- flat(printed)
  expect_match(said, "Classic analysis: each step's p-value tests whether the pooled odds ratio moves", fixed = TRUE)
  expect_match(said, "Family-wise flags (adjusted p-value below 0.05): no step is flagged", fixed = TRUE)
  s <- capture.output(print(summary(res)))
  for (heading in c("How to read it", "Methods")) expect_true(heading %in% s, label = heading)
  expect_true(any(grepl("DerSimonian-Laird", s)))
  expect_equal(summary(res)$last$pooled_or, res$pooled_or[nrow(res)])
  # The recommended analysis: where the order mattered, the drift, the range.
  m <- attr(located, "location_step")
  expect_gt(m, 1)
  name <- function(j) paste0("step ", j, " (", located$year[j], ")")
  expect_identical(attr(located, "verdict"),
                   paste0("The order of the studies mattered up to ", name(m - 1), " (5 % error); no evidence from ",
                          name(m), " on"))
  printed <- capture.output(print(located))
  s <- capture.output(print(summary(located)))
  expect_true(any(grepl("^Analysis: recommended: each run shuffled the order of the studies only", printed)))
  said <- flat(printed)
  expect_match(said, paste0("The order of the studies mattered up to ", name(m - 1), " (5 % error)"), fixed = TRUE)
  expect_match(said, paste0("No evidence that the order of the studies matters from ", name(m), " on"), fixed = TRUE)
  expect_match(said, "Drift: slope [0-9.]+ per decade \\(95 % CI")
  # The marks are the located steps.
  marked <- grep("[0-9]\\*$", printed, value = TRUE)
  expect_length(marked, m - 1)
  expect_match(summary(located)$methods, "located by closed testing of nested hypotheses", fixed = TRUE)
  expect_match(summary(located)$methods, "meta-regression of the studies' log odds ratios on their year", fixed = TRUE)
  for (text in list(printed, s, capture.output(print(res)), capture.output(print(summary(res)))))
    expect_false(any(grepl("stable", text)))
})

test_that("the classic flags follow the adjusted p-values", {
  moved <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = drift, seed = 4, keep_steps = TRUE,
                  analysis = "classic")
  for (x in list(res, moved)) {
    j <- attr(x, "stable_step")
    low <- which(x$p_adjusted < 0.05)
    expect_equal(j, if (length(low)) max(low) + 1 else 1)
    expect_equal(x$stable, ifelse(is.na(x$p_value), NA, x$step >= j))
  }
  j <- attr(moved, "stable_step")
  expect_gt(j, 1)
  expect_identical(attr(moved, "verdict"), paste0("Flagged up to step ", j - 1, " (", moved$year[j - 1],
                                                  "), none from step ", j, " (", moved$year[j], ") on (family-wise)"))
  expect_true(any(grepl(paste0("the last step flagged is step ", j - 1), summary(moved)$verdict, fixed = TRUE)))
  expect_true(any(grepl("^Analysis: classic, keep_steps = TRUE", capture.output(print(moved)))))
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
  again <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = bcg, seed = 11, runs = 500,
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
                          runs = 500, analysis = "classic"), res)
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
  expect_true(all(nchar(wide) <= 80 | grepl("^Analysis", wide)))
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
  expect_match(m, "rearrangements of the order of the studies and of the sizes of the steps (seed 11) whose statistic",
               fixed = TRUE)
  kept <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 1, runs = 500, keep_steps = TRUE,
                 analysis = "classic")
  expect_match(summary(kept)$methods, "of the order of the studies, with the observed step sizes kept (seed 1) whose",
               fixed = TRUE)
  for (text in c(m, format(utils::citation("permut"), style = "text"))) {
    expect_match(text, d$Version, fixed = TRUE)
    expect_match(text, substr(d$Date, 1, 4), fixed = TRUE)
    expect_match(text, d$URL, fixed = TRUE)
  }
  none <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 1, runs = 0, analysis = "classic")
  expect_match(summary(none)$methods, "No permutation runs were made, so there are no p-values.", fixed = TRUE)
  expect_false(grepl("rearrangements", summary(none)$methods))
})
