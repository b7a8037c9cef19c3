# The console programs of the same build, for comparing with them: the folder
# is PERMUT_BUILD_DIR (scripts/r-package.sh sets it); the tests that need them
# are skipped without it.
console_program <- function(name) {
  dir <- Sys.getenv("PERMUT_BUILD_DIR")
  path <- file.path(dir, name)
  if (!nzchar(dir) || !file.exists(path)) testthat::skip(paste("no console program", name, "in PERMUT_BUILD_DIR"))
  path
}

bundled <- function(name) read.csv(system.file("extdata", paste0(name, ".csv"), package = "permut"),
                                   check.names = FALSE)

# The console's results file for a table: permut-prepare, then permut with
# the seed, in a fresh folder; the file's fields as text, as written.
console_results <- function(csv_file, seed, runs = 1000, options = character(0), prepare_options = character(0),
                            years = FALSE) {
  prepare <- console_program("permut-prepare")
  program <- console_program("permut")
  dir <- tempfile("permut-console-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file.copy(csv_file, file.path(dir, "trials.csv"))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE, after = FALSE)
  status <- system2(prepare, c("--runs", runs, prepare_options, "trials.csv"), stdout = FALSE, stderr = FALSE)
  testthat::expect_equal(status, 0)
  # The report too, its steps named by the years of steps.csv when `years`.
  report <- c("--report", "report.txt", if (years) c("--steps", "steps.csv"))
  status <- system2(program, c("--seed", seed, "--results", "results.csv", report, options),
                    stdin = "answers.txt", stdout = FALSE, stderr = FALSE)
  testthat::expect_equal(status, 0)
  fields <- read.csv("results.csv", colClasses = "character", na.strings = character(0))
  structure(fields, bytes = readBin("results.csv", "raw", 1e6), report = readLines("report.txt"))
}

# The sentences of a section of the console's report, its lines joined.
report_section <- function(report, heading) {
  from <- match(heading, report) + 1
  to <- from + match("", report[from:length(report)]) - 2
  gsub(" +", " ", paste(trimws(report[from:to]), collapse = " "))
}

# R's values of a column in the results file's text: reals as their floats'
# shortest digits, counts as integers, missing as the empty field.
as_results_text <- function(v) {
  text <- if (is.logical(v)) ifelse(v, "1", "0")
          else if (all(is.na(v) | v == round(v)) && !is.double(v)) as.character(v)
          else permut:::.float_text(v)
  ifelse(is.na(v), "", text)
}
