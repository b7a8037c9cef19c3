bcg <- bundled("bcg")
res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = bcg, seed = 11, runs = 300)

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
  moved <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = drift, seed = 4, keep_steps = TRUE)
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

test_that("as.data.frame gives the plain table and plot draws both panels", {
  df <- as.data.frame(res)
  expect_identical(class(df), "data.frame")
  expect_null(attr(df, "seed"))
  expect_equal(names(df)[1:4], c("step", "year", "studies", "subjects"))
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(res))
  expect_silent(plot(permut(ai = ai, bi = bi, ci = ci, di = di, by = "study", data = bcg, seed = 2, runs = 20)))
})

test_that("an interrupted call ends with an interrupt and leaves the session usable", {
  # The interrupt arrives as control-C does, while the runs are going.
  interrupt_at <- function(done) if (done >= 100) tools::pskill(Sys.getpid(), tools::SIGINT)
  caught <- tryCatch(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 100000,
                            progress = interrupt_at),
                     interrupt = function(c) "interrupted")
  expect_identical(caught, "interrupted")
  expect_error(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, runs = 100000,
                      progress = function(done) if (done >= 300) stop("no more")),
               "the progress function failed after [0-9]+ runs: no more")
  again <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = bcg, seed = 11, runs = 300)
  expect_identical(again, res)
})
