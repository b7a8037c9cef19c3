# The limits the R code reads from the C++ are those the console applies, and
# the results file's columns are the console's header, in its order.
test_that("the limits and the results columns are the console's", {
  limits <- permut:::.limits()
  expect_identical(limits$seed_min, 1L)
  expect_identical(limits$seed_max, 2147483646L)
  expect_identical(limits$max_studies, 100L)
  expected <- console_results(system.file("extdata", "bcg.csv", package = "permut"), seed = 5, runs = 10)
  expect_identical(limits$results_columns, names(expected))
})
