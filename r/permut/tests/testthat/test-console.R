# The R call and permut-prepare + permut --seed give the same results file,
# every column and every bit, for the same table, options and seed.
none <- character(0)
cases <- list(
  list(name = "bcg", seed = 20261221, options = none, analysis = "classic", keep_steps = FALSE, by = "year"),
  list(name = "bcg", seed = 99, options = "--keep-steps", analysis = "classic", keep_steps = TRUE, by = "study"),
  list(name = "lau1992", seed = 7, options = none, analysis = "classic", keep_steps = FALSE, by = "year"),
  list(name = "lau1992", seed = 123456789, options = "--keep-steps", analysis = "classic", keep_steps = TRUE,
       by = "year"),
  list(name = "bcg", seed = 5, options = "--recommended", analysis = "recommended", keep_steps = TRUE, by = "year"),
  list(name = "bcg", seed = 31, options = "--recommended", analysis = "recommended", keep_steps = TRUE,
       by = "study"),
  list(name = "lau1992", seed = 2026, options = "--recommended", analysis = "recommended", keep_steps = TRUE,
       by = "year")
)

for (case in cases) {
  test_that(paste("the results of", case$name, "by", case$by, "with the", case$analysis, "analysis",
                  if (case$keep_steps) "at the observed steps" else "and the default shuffle",
                  "equal the console program's"), {
    file <- system.file("extdata", paste0(case$name, ".csv"), package = "permut")
    expected <- console_results(file, case$seed, options = case$options,
                                prepare_options = if (case$by == "study") "--by-study" else none,
                                years = case$by == "year")
    data <- bundled(case$name)
    args <- list(ai = quote(ai), ci = quote(ci), year = quote(year), slab = quote(study), data = data,
                 seed = case$seed, runs = 1000, analysis = case$analysis, by = case$by)
    if ("bi" %in% names(data)) args <- c(args, bi = quote(bi), di = quote(di))
    else args <- c(args, n1i = quote(n1i), n2i = quote(n2i))
    if (case$analysis == "classic") args$keep_steps <- case$keep_steps
    res <- do.call(permut, args)
    expect_equal(attr(res, "seed"), case$seed)
    expect_equal(nrow(res), nrow(expected))
    expect_identical(setdiff(names(expected), names(res)), character(0))
    for (column in names(expected))
      expect_identical(as_results_text(res[[column]]), expected[[column]], label = paste("column", column))
    # What the test shows, in the report's words: the same sentences, the
    # drift per decade where the steps are years.
    expect_identical(paste(summary(res)$verdict, collapse = " "),
                     report_section(attr(expected, "report"), "Reading"))
    # The results file of R is the console's, byte for byte.
    mine <- tempfile(fileext = ".csv")
    on.exit(unlink(mine))
    write_results(res, mine)
    expect_identical(readBin(mine, "raw", 1e6), attr(expected, "bytes"))
  })
}

test_that("numbers come back as R users expect them: counts as integers, p-values exact, floats as the file's digits", {
  data <- bundled("lau1992")
  res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = data, seed = 7, runs = 800,
                analysis = "classic")
  for (column in c("step", "year", "studies", "subjects", "df", "exceedances", "runs"))
    expect_type(res[[column]], "integer")
  has <- !is.na(res$p_value)
  expect_identical(res$p_value[has], res$exceedances[has] / res$runs[has])
  # The recommended analysis counts the observed order as a run.
  rec <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = data, seed = 7, runs = 800)
  expect_identical(rec$p_value[has], (rec$exceedances[has] + 1) / (rec$runs[has] + 1))
  trend <- attr(rec, "trend")
  expect_identical(trend$p_value, round(trend$p_value * 801) / 801)
  for (column in c("order_matters", "flagged")) expect_type(rec[[column]], "logical")
  # The float figures print in R (and write.csv writes them) as the file's
  # shortest digits: 15 significant digits read them back exactly.
  for (column in c("pooled_or", "ci_lower", "ci_upper", "tau2", "q", "i2", "zobs", "p_se", "p_adjusted")) {
    v <- res[[column]][!is.na(res[[column]])]
    expect_identical(as.character(v), permut:::.float_text(v), label = column)
  }
  for (column in c("p_adjusted_se", "p_local", "p_local_se")) {
    v <- rec[[column]][!is.na(rec[[column]])]
    expect_identical(as.character(v), permut:::.float_text(v), label = column)
  }
  # The one float whose text, read as a double, rounds to another float.
  expect_identical(permut:::.float_text(c(7.038531e-26, -7.038531e-26)), c("7.038531e-26", "-7.038531e-26"))
  csv <- tempfile()
  on.exit(unlink(csv))
  write.csv(as.data.frame(res), csv, row.names = FALSE)
  written <- read.csv(csv, colClasses = "character")
  expect_identical(written$pooled_or, permut:::.float_text(res$pooled_or))
})
