bcg <- bundled("bcg")

test_that("rows with a missing value in a used column are left out and named; other columns never matter", {
  data <- bcg
  data$tpos <- data$ai
  data$ai[3] <- NA
  data$year[7] <- NA
  data$unused <- NA
  expect_warning(res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = data,
                               seed = 1, runs = 500),
                 "left out 2 studies with a missing value: row 3 \\(Stein & Aronson\\) \\(ai\\); row 7 \\(Comstock & Webster\\) \\(year\\)")
  expect_equal(res$studies[nrow(res)], 11)
  expect_equal(attr(res, "dropped"), c("row 3 (Stein & Aronson)", "row 7 (Comstock & Webster)"))
  # Without the dropped rows the analysis is that of the table without them.
  expect_equal(as.data.frame(res), as.data.frame(permut(ai = ai, bi = bi, ci = ci, di = di, year = year,
                                                        data = bcg[-c(3, 7), ], seed = 1, runs = 500)),
               ignore_attr = TRUE)
  expect_silent(permut(ai = tpos, bi = bi, ci = ci, di = di, data = data, seed = 1, runs = 1000))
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

test_that("a bad row is named by its row of the data frame, whatever rows were left out before it", {
  # Row 2 left out by na.omit, row 4 by permut: the study of row 6 is the
  # 5th row of the data frame and the 4th that permut analyses.
  data <- bcg
  data$ai[2] <- NA
  data <- na.omit(data)
  data$bi[3] <- NA
  bad <- rownames(data) == "6"
  cases <- list(
    list(quote(permut(ai = ifelse(bad, -ai, ai), bi = bi, ci = ci, di = di, slab = study, data = data, seed = 1)),
         "permut: row 6 (Coetzee & Berjak): found \"-29\" in column \"ai\", expected a count of 0 or more"),
    list(quote(permut(ai = ai, n1i = ai + bi, ci = ci, n2i = ifelse(bad, ci - 1, ci + di), slab = study, data = data,
                      seed = 1)),
         "permut: row 6 (Coetzee & Berjak): found ci = 45 above n2i = 44, expected events of at most the group size"),
    list(quote(permut(yi = log(ai * di / (bi * ci)), vi = ifelse(bad, 0, 1 / ai + 1 / bi + 1 / ci + 1 / di),
                      ni = ai + bi + ci + di, data = data, seed = 1)),
         "permut: row 6: found \"0\" in column \"vi\", expected a positive variance")
  )
  for (case in cases) {
    expect_warning(expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse1(case[[1]])),
                   "left out 1 study with a missing value: row 4 ")
  }
  # The studies of the result keep their rows too.
  data$ai[bad] <- 0
  res <- suppressWarnings(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = data,
                                 runs = 0, seed = 1))
  expect_equal(attr(res, "corrected"), "row 6 (Coetzee & Berjak)")
  expect_equal(attr(res, "study_labels"), data$study[-3])
})

test_that("the seed comes from R's generator by default and is kept; the same seed gives the same result", {
  set.seed(42)
  a <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 500)
  set.seed(42)
  b <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 500)
  expect_identical(a, b)
  c <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 500, seed = attr(a, "seed"))
  expect_identical(as.data.frame(a), as.data.frame(c))
  expect_true(attr(a, "seed") >= 1 && attr(a, "seed") <= 2147483646)
})

test_that("one step per study and columns from the calling frame", {
  ai <- bcg$ai
  res <- permut(ai = ai, bi = bcg$bi, ci = bcg$ci, di = bcg$di, by = "study", seed = 5, runs = 500)
  expect_equal(res$studies, 1:13)
  expect_true(all(is.na(res$year)))
  expect_equal(attr(res, "by"), "study")
})

test_that("a study with a zero cell is named by its row, and the methods say 1/2 was added", {
  lau <- bundled("lau1992")
  res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = lau, runs = 0, seed = 1)
  expect_equal(attr(res, "corrected"), "row 23 (Baroffio)")
  expect_match(summary(res)$methods, "One table with a zero cell had 1/2 added to each of its cells.", fixed = TRUE)
  # Without a zero cell nothing is named, printed or said.
  clean <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = 0, seed = 1)
  expect_identical(attr(clean, "corrected"), character(0))
  expect_false(any(grepl("zero cell", utils::capture.output(print(clean)))))
  expect_false(grepl("zero cell", summary(clean)$methods))
})

test_that("two effect forms are refused, naming both and the arguments to drop", {
  cases <- list(
    list(quote(permut(ai = ai, bi = bi, ci = ci, di = di, n1i = ai + bi + 1, n2i = ci + di, data = bcg, seed = 1)),
         "found two effect forms, the cells ai, bi, ci, di and the events ai, n1i, ci, n2i; give one: drop n1i, n2i to use cells, or drop bi, di to use events"),
    list(quote(permut(ai = ai, bi = bi, ci = ci, di = di, n1i = ai + bi, data = bcg, seed = 1)),
         "found the cells ai, bi, ci, di and also n1i, of another effect form; give one form: drop n1i"),
    list(quote(permut(ai = ai, n1i = ai + bi, ci = ci, n2i = ci + di, yi = log(ai), vi = 1 / ai, data = bcg, seed = 1)),
         "found the events ai, n1i, ci, n2i and also yi, vi, of another effect form; give one form: drop yi, vi")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse1(case[[1]]))
})

test_that("years are read from dates, factors and text when every value is a year, else refused", {
  expected <- as.data.frame(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, seed = 3, runs = 500))
  forms <- list(date = as.Date(paste0(bcg$year, "-07-01")), factor = factor(bcg$year),
                text = paste0(" ", bcg$year), time = as.POSIXct(paste0(bcg$year, "-03-01 12:00"), tz = "UTC"))
  for (form in names(forms)) {
    data <- bcg
    data$year <- forms[[form]]
    res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = data, seed = 3, runs = 500)
    expect_identical(as.data.frame(res), expected, label = form)
  }
  expect_error(permut(ai = ai, bi = bi, ci = ci, di = di, year = paste0(year, "s"), data = bcg, seed = 1),
               "column 'year' holds character values, expected numbers")
  expect_error(permut(ai = ai, bi = bi, ci = ci, di = di, year = factor(c("early", rep("1990", 12))), data = bcg,
                      seed = 1), "column 'year' holds factor values, expected numbers")
})

test_that("subset chooses studies as metafor's does, by condition on the data or by row numbers", {
  expected <- as.data.frame(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg[bcg$year >= 1950, ],
                                   seed = 8, runs = 500))
  by_condition <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, subset = year >= 1950,
                         seed = 8, runs = 500)
  expect_identical(as.data.frame(by_condition), expected)
  by_rows <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, subset = which(bcg$year >= 1950),
                    seed = 8, runs = 500)
  expect_identical(as.data.frame(by_rows), expected)
  # The studies keep their row numbers of the data in what is said of them.
  data <- bcg
  data$ai[12] <- NA
  expect_warning(permut(ai = ai, bi = bi, ci = ci, di = di, slab = study, data = data, subset = 10:13, seed = 1,
                        runs = 0), "left out 1 study with a missing value: row 12 \\([^)]*\\) \\(ai\\)$")
  expect_error(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, subset = c(TRUE, FALSE), seed = 1),
               "'subset' has 2 values, expected 13")
  expect_error(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, subset = 14, seed = 1),
               "'subset' must be TRUE/FALSE for each study or row numbers from 1 to 13")
})

test_that("rows with names of their own are named by them, once; R's arguments are named in messages", {
  data <- bcg[1:4, ]
  rownames(data) <- c("Aronson", "Ferguson", "Rosenthal", "Hart")
  data$ai[2] <- NA
  expect_warning(permut(ai = ai, bi = bi, ci = ci, di = di, slab = rownames(data), data = data, seed = 1, runs = 0),
                 "with a missing value: Ferguson \\(ai\\)$")
  expect_error(permut(ai = ai, bi = bi, ci = ci, di = di, year = rep(1990, 13), data = bcg, seed = 1),
               "expected at least 2: use by = \"study\" for one step per study", fixed = TRUE)
})

test_that("runs too few for the steps give their result with the run warnings, as R warnings and in print", {
  expect_warning(expect_warning(res <- permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, seed = 1, runs = 100),
                                "permut: These 100 runs cannot reach 0.05: the smallest adjusted p-value"),
                 "These 100 runs are fewer than 35 per step with a p-value \\(420 for 12 steps\\)")
  printed <- capture.output(print(res))
  expect_true(any(grepl("^No reading: these 100 runs cannot reach 0.05", printed)))
  expect_true(any(grepl("^Warning: These 100 runs are fewer than 35 per step", printed)))
  expect_silent(permut(ai = ai, bi = bi, ci = ci, di = di, data = bcg, seed = 1, runs = 1000))
})
