bcg <- bundled("bcg")

test_that("rows with a missing value in a used column are left out and named; other columns never matter", {
  data <- bcg
  data$tpos <- data$ai
  data$ai[3] <- NA
  data$year[7] <- NA
  data$unused <- NA
  expect_warning(res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = data,
                               seed = 1, runs = 100),
                 "left out 2 studies with a missing value: row 3 \\(Stein & Aronson\\) \\(ai\\); row 7 \\(Comstock & Webster\\) \\(year\\)")
  expect_equal(res$studies[nrow(res)], 11)
  expect_equal(attr(res, "dropped"), c("row 3 (Stein & Aronson)", "row 7 (Comstock & Webster)"))
  # Without the dropped rows the analysis is that of the table without them.
  expect_equal(as.data.frame(res), as.data.frame(permut(ai = ai, bi = bi, ci = ci, di = di, year = year,
                                                        data = bcg[-c(3, 7), ], seed = 1, runs = 100)),
               ignore_attr = TRUE)
  expect_silent(permut(ai = tpos, bi = bi, ci = ci, di = di, data = data, seed = 1, runs = 10))
})

test_that("bad input is an R error that says what was found and what was expected", {
  wide <- data.frame(ai = rep(1:3, 40), bi = 20, ci = 2, di = 20, year = 1901:2020)
  one_year <- transform(bcg, year = 1990)
  cases <- list(
    list(quote(permut(ai = ai, bi = bi, ci = ci, di = di, data = transform(bcg, ai = -ai), seed = 1)),
         "row 1: found \"-4\" in column \"ai\", expected a count of 0 or more"),
    list(quote(permut(ai = ai, n1i = ai + bi, ci = ci, n2i = ci - 1, data = bcg, seed = 1)),
         "row 1: found ci = 11 above n2i = 10, expected events of at most the group size"),
    list(quote(permut(ai = ai, bi = bi, ci = ci, di = di, data = wide, seed = 1)),
         "row 101: found study 101, expected at most 100 studies"),
    list(quote(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = one_year, seed = 1)),
         "found 1 step \\(all 13 studies are from 1990\\), expected at least 2"),
    list(quote(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg[1, ], seed = 1)),
         "found 1 study, expected at least 2"),
    list(quote(permut(ai = ai, bi = bi, ci = ci, data = bcg, seed = 1)),
         "found only ai, bi, ci; expected one effect form"),
    list(quote(permut(ai = ai, bi = b_typo, ci = ci, di = di, data = bcg, seed = 1)),
         "argument 'bi' = b_typo: no such column in 'data'"),
    list(quote(permut(yi = log(ai / bi), vi = 1 / ai, data = bcg, seed = 1)),
         "found yi and vi but no subject counts ni: the subjects of each study weight the stability statistic"),
    list(quote(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, seed = 0)),
         "'seed' must be a whole number from 1 to 2147483646"),
    list(quote(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, runs = 1.5)),
         "'runs' must be a whole number"),
    list(quote(permut(ai = study, bi = bi, ci = ci, di = di, data = bcg)),
         "column 'ai' holds character values, expected numbers")
  )
  # (A table cannot have more steps than studies, so the limit of 100 steps is
  # met as the limit of 100 studies.)
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse1(case[[1]]))
})

test_that("the seed comes from R's generator by default and is kept; the same seed gives the same result", {
  set.seed(42)
  a <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 200)
  set.seed(42)
  b <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 200)
  expect_identical(a, b)
  c <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 200, seed = attr(a, "seed"))
  expect_identical(as.data.frame(a), as.data.frame(c))
  expect_true(attr(a, "seed") >= 1 && attr(a, "seed") <= 2147483646)
})

test_that("one step per study and columns from the calling frame", {
  ai <- bcg$ai
  res <- permut(ai = ai, bi = bcg$bi, ci = bcg$ci, di = bcg$di, by = "study", seed = 5, runs = 50)
  expect_equal(res$studies, 1:13)
  expect_true(all(is.na(res$year)))
  expect_equal(attr(res, "by"), "study")
})

test_that("a study with a zero cell is named by its row, and the methods say 1/2 was added", {
  lau <- bundled("lau1992")
  res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = lau, runs = 0, seed = 1)
  expect_equal(attr(res, "corrected"), "row 23 (Baroffio)")
  expect_match(summary(res)$methods, "1/2 was added to every cell of the 1 study with a zero cell")
  # Without a zero cell nothing is named, printed or said.
  clean <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 0, seed = 1)
  expect_identical(attr(clean, "corrected"), character(0))
  expect_false(any(grepl("zero cell", utils::capture.output(print(clean)))))
  expect_false(grepl("1/2 was added", summary(clean)$methods))
})
