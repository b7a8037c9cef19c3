# The R call and permut-prepare + permut --seed give the same results file,
# every column and every bit, for the same table and seed.
none <- character(0)
cases <- list(
  list(name = "bcg", seed = 20261221, options = none, keep_steps = FALSE, by = "year"),
  list(name = "bcg", seed = 99, options = "--keep-steps", keep_steps = TRUE, by = "study"),
  list(name = "lau1992", seed = 7, options = none, keep_steps = FALSE, by = "year"),
  list(name = "lau1992", seed = 123456789, options = "--keep-steps", keep_steps = TRUE, by = "year")
)

for (case in cases) {
  test_that(paste("the results of", case$name, "by", case$by, "with",
                  if (case$keep_steps) "keep_steps" else "the default shuffle", "equal the console program's"), {
    file <- system.file("extdata", paste0(case$name, ".csv"), package = "permut")
    expected <- console_results(file, case$seed, options = case$options,
                                prepare_options = if (case$by == "study") "--by-study" else none)
    data <- bundled(case$name)
    form <- if ("bi" %in% names(data)) quote(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study,
                                                    data = data, seed = case$seed, keep_steps = case$keep_steps, by = case$by))
            else quote(permut(ai = ai, n1i = n1i, ci = ci, n2i = n2i, year = year, slab = study, data = data,
                              seed = case$seed, keep_steps = case$keep_steps, by = case$by))
    res <- eval(form)
    expect_equal(attr(res, "seed"), case$seed)
    expect_equal(nrow(res), nrow(expected))
    for (column in names(expected))
      expect_identical(as_results_text(res[[column]]), expected[[column]], label = paste("column", column))
  })
}
