# The R package against the console program: 10^5 permutation runs on the
# BCG trials, through permut() and through permut-prepare + permut --seed,
# timed alternately in this one run (three times each, the median kept), so
# that both meet the same machine load.
#
#   Rscript bench/r_package.R [BUILD_DIR]     default: build
#
# Needs BUILD_DIR/permut, BUILD_DIR/permut-prepare and the package installed
# by scripts/r-package.sh into BUILD_DIR/r-library. Prints both times and
# their ratio; exits with status 1 when permut() takes more than 1.2 times
# the console program's time.
args <- commandArgs(trailingOnly = TRUE)
build <- normalizePath(if (length(args)) args[1] else "build")
library(permut, lib.loc = file.path(build, "r-library"))

runs <- 100000L
seed <- 20261221
table <- system.file("extdata", "bcg.csv", package = "permut")
bcg <- read.csv(table)

dir <- tempfile("permut-bench-")
dir.create(dir)
old <- setwd(dir)
invisible(file.copy(table, "trials.csv"))
stopifnot(system2(file.path(build, "permut-prepare"), c("--runs", runs, "trials.csv"), stdout = FALSE) == 0)

console <- function() {
  status <- system2(file.path(build, "permut"), c("--seed", seed, "--results", "results.csv"),
                    stdin = "answers.txt", stdout = FALSE, stderr = FALSE)
  stopifnot(status == 0)
}
from_r <- function() permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg, runs = runs,
                            seed = seed, progress = FALSE)

times <- list(console = numeric(0), r = numeric(0))
for (i in 1:3) {
  times$console[i] <- system.time(console())[["elapsed"]]
  times$r[i] <- system.time(res <- from_r())[["elapsed"]]
}
# Both did the same work: the same p-values.
console_p <- read.csv("results.csv")$p_value
stopifnot(isTRUE(all.equal(res$p_value, console_p, tolerance = 1e-6)))
setwd(old)
unlink(dir, recursive = TRUE)

console_time <- median(times$console)
r_time <- median(times$r)
ratio <- r_time / console_time
cat(sprintf("%d runs on BCG (13 studies, 12 steps), median of 3:\n", runs))
cat(sprintf("  console program  %.3f s  (%s)\n", console_time, paste(sprintf("%.3f", times$console), collapse = " ")))
cat(sprintf("  permut() in R    %.3f s  (%s)\n", r_time, paste(sprintf("%.3f", times$r), collapse = " ")))
cat(sprintf("  ratio            %.3f (at most 1.2)\n", ratio))
if (ratio > 1.2) quit(status = 1)
