# The results as a plain data frame: the results file's columns, with the year.
as.data.frame.permut <- function(x, ...) {
  attributes(x) <- attributes(x)[c("names", "row.names")]
  class(x) <- "data.frame"
  x
}

# A part of a result, or a result changed in place, is a plain data frame:
# the verdict, the seed and the methods belong to the whole analysis, so no
# subset can print or plot the figures of another step as its own.
`[.permut` <- function(x, ...) {
  x <- as.data.frame.permut(x)
  NextMethod()
}

`[<-.permut` <- function(x, ..., value) {
  x <- as.data.frame.permut(x)
  NextMethod()
}

`[[<-.permut` <- function(x, ..., value) {
  x <- as.data.frame.permut(x)
  NextMethod()
}

`$<-.permut` <- function(x, name, value) {
  x <- as.data.frame.permut(x)
  NextMethod()
}

# The results file of a result, byte for byte as the console program writes
# it for the same data and seed (`permut --results`): the same function of
# the C++ library writes both.
write_results <- function(x, file) {
  if (!inherits(x, "permut"))
    stop("permut: write_results needs the result of permut() as it came, not a ", class(x)[1],
         " (a subset or a changed result has no results file)", call. = FALSE)
  if (!is.character(file) || length(file) != 1 || is.na(file))
    stop("permut: 'file' must be a file name", call. = FALSE)
  text <- .results_text(unclass(x), attr(x, "runs"))
  con <- file(file, "wb")
  on.exit(close(con))
  writeChar(text, con, eos = NULL, useBytes = TRUE)
  invisible(file)
}

# Step j named with its year when the steps are years: "step 5 (1961)".
step_name <- function(x, j) {
  year <- x$year[j]
  if (identical(attr(x, "by"), "year") && !is.na(year)) paste0("step ", j, " (", year, ")") else paste("step", j)
}

# The family-wise reading and the single-step rule, as sentences.
verdict <- function(x) {
  steps <- nrow(x)
  j <- attr(x, "stable_step")
  if (attr(x, "runs") == 0 || j == 0)
    return(list(stable_step = 0, text = "no verdict: without permutation runs there are no p-values",
                rule = "no p-values"))
  text <- if (j == 1) {
    paste0("stable from ", step_name(x, 1), " on: no step has an adjusted p-value below 0.05")
  } else if (j >= steps) {
    paste0("not stable: ", step_name(x, j - 1), ", the last with a change ratio, has an adjusted p-value below 0.05")
  } else {
    paste0("stable from ", step_name(x, j), " on: ", step_name(x, j - 1),
           " is the last with an adjusted p-value below 0.05")
  }
  u <- attr(x, "unadjusted_stable_step")
  rule <- if (u == 0) "no step after which every p-value is at least 0.05" else
    paste0("every p-value from ", step_name(x, u), " on is at least 0.05")
  list(stable_step = j, text = text, rule = rule)
}

# The verdict's lines, as print and summary show them: the one place that
# words them.
verdict_lines <- function(x, detail = FALSE) {
  v <- verdict(x)
  c(paste0("Verdict (family-wise error 5 %): ", v$text),
    paste0(if (detail) "Single-step rule (unadjusted, reads several tests as one): " else "Single-step rule (unadjusted): ",
           v$rule))
}

# A warning where the runs are too few for their p-values to mean much.
few_runs_caution <- function(x) {
  runs <- attr(x, "runs")
  if (runs == 0 || runs >= 100) return(NULL)
  paste0("With ", runs, if (runs == 1) " run" else " runs", " the p-values can only be multiples of 1/", runs,
         ": the verdict rests on too few runs to mean much; use runs = 1000 or more.")
}

shuffle_text <- function(x) {
  if (isTRUE(attr(x, "keep_steps")))
    "each run shuffled the study order only, pooling at the observed steps (keep_steps = TRUE)"
  else
    "each run shuffled the step sizes and the study order, as the console program does by default"
}

# A caution where the default shuffle's error rate is known to depart from 5 %.
shuffle_caution <- function(x) {
  if (isTRUE(attr(x, "keep_steps")) || length(unique(diff(c(0, x$studies)))) <= 1) return(NULL)
  paste("The steps have unequal sizes: with the default shuffle the error rate of the p-values departs from",
        "5 % for such steps; keep_steps = TRUE gives an exact permutation test of the study order.")
}

# p-values to `digits` significant digits; below 1/runs (no run reached the
# observed statistic) as "< 1/runs", the form format.pval gives.
p_text <- function(p, runs, digits) {
  out <- rep("", length(p))
  has <- !is.na(p)
  if (any(has)) out[has] <- format.pval(p[has], digits = digits, eps = 1 / max(runs, 1))
  out
}

print.permut <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCumulative stability test (permut ", attr(x, "version"), ")\n\n", sep = "")
  cat(attr(x, "studies"), " studies in ", nrow(x), " steps (one step per ", attr(x, "by"), "), ",
      format(attr(x, "runs"), scientific = FALSE), " runs, seed ", format(attr(x, "seed"), scientific = FALSE),
      "\nShuffle: ", shuffle_text(x), "\n\n", sep = "")
  # One line per step within 80 columns at the default `digits`: the pooled
  # figures as print.data.frame formats a column, to `digits` significant
  # digits; tau2 to `digits` decimals, I2 and Zobs to one digit less; the
  # p-values as format.pval gives them, "< 0.001" for 0 of 1000 runs.
  blank <- function(v, text) ifelse(is.na(v), "", text)
  sig <- function(v) blank(v, format(v, digits = digits))
  less <- max(1L, digits - 1L)
  shown <- data.frame(step = x$step, check.names = FALSE)
  if (identical(attr(x, "by"), "year")) shown$year <- x$year
  shown$k <- x$studies
  shown$OR <- sig(x$pooled_or)
  shown$ci.lb <- sig(x$ci_lower)
  shown$ci.ub <- sig(x$ci_upper)
  shown$tau2 <- blank(x$tau2, formatC(x$tau2, digits = digits, format = "f"))
  shown$I2 <- blank(x$i2, paste0(formatC(100 * x$i2, digits = max(0L, digits - 3L), format = "f"), "%"))
  shown$Zobs <- blank(x$zobs, formatC(x$zobs, digits = less, format = "g"))
  shown$p <- p_text(x$p_value, attr(x, "runs"), less)
  shown$p.adj <- p_text(x$p_adjusted, attr(x, "runs"), less)
  shown$stable <- ifelse(!is.na(x$stable) & x$stable, "*", "")
  print(shown, row.names = FALSE, right = TRUE)
  cat("\n", paste0(verdict_lines(x), "\n"), sep = "")
  for (caution in c(few_runs_caution(x), shuffle_caution(x))) cat(strwrap(caution), sep = "\n")
  if (length(attr(x, "corrected")))
    cat("A zero cell: 1/2 added to all four cells of ", paste(attr(x, "corrected"), collapse = "; "), "\n", sep = "")
  if (length(attr(x, "dropped"))) cat("Left out for a missing value: ", paste(attr(x, "dropped"), collapse = "; "), "\n", sep = "")
  cat("\n")
  invisible(x)
}

summary.permut <- function(object, ...) {
  x <- object
  v <- verdict(x)
  last <- nrow(x)
  estimate <- function(j) list(step = j, name = step_name(x, j), pooled_or = x$pooled_or[j],
                               ci_lower = x$ci_lower[j], ci_upper = x$ci_upper[j])
  near <- which(!is.na(x$p_value) & abs(x$p_value - 0.05) <= 0.05)
  mc_error <- if (length(near)) max(x$p_se[near]) else if (any(!is.na(x$p_se))) max(x$p_se, na.rm = TRUE) else NA
  structure(list(verdict = v, lines = verdict_lines(x, detail = TRUE), shuffle = shuffle_text(x),
                 caution = c(few_runs_caution(x), shuffle_caution(x)),
                 from = if (v$stable_step >= 1 && v$stable_step < last) estimate(v$stable_step) else NULL,
                 last = estimate(last), mc_error = mc_error, mc_near = length(near) > 0,
                 methods = methods_paragraph(x), table = as.data.frame(x)),
            class = "summary.permut")
}

print.summary.permut <- function(x, ...) {
  or_text <- function(e) sprintf("%s: pooled OR %.3f (95%% CI %.3f to %.3f)", e$name, e$pooled_or, e$ci_lower, e$ci_upper)
  cat("\n", paste0(x$lines, "\n"), sep = "")
  cat("Shuffle: ", x$shuffle, "\n", sep = "")
  for (caution in x$caution) cat(strwrap(caution), sep = "\n")
  cat("\nEstimate over the stable range\n")
  if (!is.null(x$from)) cat("  from ", or_text(x$from), "\n", sep = "")
  cat("  at the last ", or_text(x$last), "\n", sep = "")
  if (!is.na(x$mc_error))
    cat("\nMonte Carlo standard error of the p-values", if (x$mc_near) " near 0.05" else "",
        ": at most ", formatC(x$mc_error, digits = 2, format = "g"), "\n", sep = "")
  cat("\nMethods\n")
  cat(strwrap(x$methods, indent = 2, exdent = 2), sep = "\n")
  cat("\n")
  invisible(x)
}

# How to cite the package, with its version, year and address from its
# DESCRIPTION (inst/CITATION gives the same to citation("permut")).
citation_text <- function() {
  d <- utils::packageDescription("permut")
  year <- if (is.null(d$Date)) "" else paste0(" (", substr(d$Date, 1, 4), ")")
  paste0("The permut project", year, ". permut: a permutation test of the stability of a cumulative",
         " meta-analysis of odds ratios, R package version ", d$Version, if (!is.null(d$URL)) paste0(", ", d$URL), ".")
}

methods_paragraph <- function(x) {
  years <- range(x$year, na.rm = TRUE)
  steps <- if (identical(attr(x, "by"), "year"))
    sprintf("%d steps, one per publication year from %d to %d", nrow(x), years[1], years[2])
  else sprintf("%d steps, one per study", nrow(x))
  corrected <- length(attr(x, "corrected"))
  runs <- attr(x, "runs")
  tests <- if (runs == 0) {
    " No permutation runs were made (runs = 0), so there are no p-values and no verdict."
  } else {
    paste0(
      " Its permutation p-value at each step is the share of ", format(runs, scientific = FALSE),
      " random rearrangements (seed ", format(attr(x, "seed"), scientific = FALSE), ") of ",
      if (isTRUE(attr(x, "keep_steps"))) "the order of the studies, with the observed step sizes kept,"
      else "the order of the studies and of the sizes of the steps",
      " whose statistic from that step on was at least the observed one. The estimate was called stable from the",
      " step after the last step with a family-wise adjusted p-value (the smallest p-value over the steps, from the",
      " same runs) below 0.05.")
  }
  paste0(
    "The odds ratios of ", attr(x, "studies"), " studies were pooled cumulatively in ", steps,
    ", with the DerSimonian-Laird random-effects model on the log odds ratio",
    if (corrected > 0) paste0(" (1/2 was added to every cell of the ", corrected,
                              if (corrected == 1) " study" else " studies", " with a zero cell)") else "",
    ". The stability of the pooled estimate from each step on was measured by the change of the pooled odds ratio",
    " from step to step, each squared change weighted by the square root of the share of subjects accumulated,",
    " summed from the last step backwards (Zobs).", tests,
    " Computed with permut ", attr(x, "version"), " (", sub("\\.$", "", citation_text()), ").")
}

plot.permut <- function(x, title = NULL, ...) {
  if (is.null(title)) title <- deparse1(substitute(x))
  steps <- nrow(x)
  at <- seq_len(steps)
  by_year <- identical(attr(x, "by"), "year") && all(!is.na(x$year))
  ticks <- if (by_year) x$year else at
  j <- attr(x, "stable_step")
  old <- graphics::par(mfrow = c(2, 1), mar = c(4, 4.5, 2.5, 1), oma = c(0, 0, 1.5, 0))
  on.exit(graphics::par(old))
  shade <- function() if (j >= 1 && j <= steps)
    graphics::rect(j - 0.5, 10^graphics::par("usr")[3], steps + 0.5, 10^graphics::par("usr")[4],
                   col = grDevices::adjustcolor("darkseagreen", 0.25), border = NA)
  every <- max(1, ceiling(steps / 20))
  labelled <- unique(c(1, seq(1, steps, by = every), steps))
  year_axis <- function() {
    graphics::axis(1, at = labelled, labels = ticks[labelled])
    graphics::title(xlab = if (by_year) "year" else "step")
  }

  # The pooled odds ratio with its 95 % band, on a log axis.
  graphics::plot(at, x$pooled_or, log = "y", type = "n", xaxt = "n", xlim = c(0.5, steps + 0.5),
                 ylim = range(c(x$ci_lower, x$ci_upper), finite = TRUE), xlab = "", ylab = "pooled odds ratio")
  shade()
  graphics::polygon(c(at, rev(at)), c(x$ci_lower, rev(x$ci_upper)), col = grDevices::adjustcolor("steelblue", 0.3),
                    border = NA)
  graphics::abline(h = 1, lty = 3)
  graphics::lines(at, x$pooled_or, type = "b", pch = 19)
  graphics::axis(3, at = at, labels = x$studies, cex.axis = 0.7, tick = FALSE, line = -0.8)
  year_axis()
  graphics::mtext(sprintf("final pooled OR %.3f (%.3f to %.3f)", x$pooled_or[steps], x$ci_lower[steps],
                          x$ci_upper[steps]), side = 3, line = 1, adj = 1, cex = 0.8)
  graphics::mtext("studies per step", side = 3, line = 1, adj = 0, cex = 0.7)

  # Zobs with every p-value; log axis when it spans more than two decades.
  z <- x$zobs
  has <- which(!is.na(z) & z > 0)
  logz <- length(has) > 1 && max(z[has]) / min(z[has]) > 100
  yl <- if (length(has)) range(z[has]) else c(0.1, 1)
  if (!logz) yl <- c(0, max(yl) * 1.25)
  graphics::plot(at, ifelse(is.na(z), NA, z), log = if (logz) "y" else "", type = "n", xaxt = "n",
                 xlim = c(0.5, steps + 0.5), ylim = if (logz) yl * c(1, 3) else yl, xlab = "",
                 ylab = "Zobs (labels: p-values)")
  if (j >= 1 && j <= steps)
    graphics::rect(j - 0.5, if (logz) 10^graphics::par("usr")[3] else graphics::par("usr")[3], steps + 0.5,
                   if (logz) 10^graphics::par("usr")[4] else graphics::par("usr")[4],
                   col = grDevices::adjustcolor("darkseagreen", 0.25), border = NA)
  if (j >= 1 && j <= steps)
    graphics::text(j - 0.5, if (logz) 10^graphics::par("usr")[4] else graphics::par("usr")[4], "  stable range", adj = c(0, 1.5), cex = 0.7, col = "darkgreen")
  graphics::lines(at, z, type = "b", pch = 19)
  p <- x$p_value
  labels <- ifelse(is.na(p), "", formatC(p, digits = if (steps > 30) 2 else 3, format = "f"))
  # Labels alternate above and below their points when the steps are crowded.
  graphics::text(at, z, labels, pos = ifelse(steps > 12 & at %% 2 == 0, 1, 3), cex = if (steps > 30) 0.5 else 0.7,
                 xpd = NA)
  year_axis()
  v <- verdict(x)
  graphics::mtext(paste0(title, ": ", v$text), outer = TRUE, cex = 0.9, font = 2)
  invisible(x)
}
