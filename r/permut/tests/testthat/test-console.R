# The R call and permut-prepare + permut --seed give the same results file,
# every column and every bit, for the same table and seed.
cases <- list(
  list(name = "bcg", seed = 50002, options = character(0), keep_steps = FALSE),
  list(name = "lau1992", seed = 7, options = character(0), keep_steps = FALSE),
  list(name = "lau1992", seed = 123456789, options = "--keep-steps", keep_steps = TRUE)
)

for (case in cases) {
  test_that(paste("the results of", case$name, "with", if (case$keep_steps) "keep_steps" else "the default shuffle",
                  "equal the console program's"), {
    file <- system.file("extdata", paste0(case$name, ".csv"), package = "permut")
    if (case$keep_steps) {
      help <- system2(console_program("permut"), "--help", stdout = TRUE, stderr = TRUE)
      if (!any(grepl("--keep-steps", help, fixed = TRUE))) skip("the console program has no --keep-steps")
    }
    expected <- console_results(file, case$seed, options = case$options)
    data <- bundled(case$name)
    form <- if ("bi" %in% names(data)) quote(permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study,
                                                    data = data, seed = case$seed, keep_steps = case$keep_steps))
            else quote(permut(ai = ai, n1i = n1i, ci = ci, n2i = n2i, year = year, slab = study, data = data,
                              seed = case$seed, keep_steps = case$keep_steps))
    res <- eval(form)
    expect_equal(attr(res, "seed"), case$seed)
    expect_equal(nrow(res), nrow(expected))
    for (column in names(expected))
      expect_identical(as_results_text(res[[column]]), expected[[column]], label = paste("column", column))
  })
}
