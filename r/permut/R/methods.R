# The results as a plain data frame: the results file's columns, with the year.
as.data.frame.permut <- function(x, ...) {
  attributes(x) <- attributes(x)[c("names", "row.names")]
  class(x) <- "data.frame"
  x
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

print.permut <- function(x, digits = 4, ...) {
  cat("\nCumulative stability test (permut ", attr(x, "version"), ")\n\n", sep = "")
  cat(attr(x, "studies"), " studies in ", nrow(x), " steps (one step per ", attr(x, "by"), "), ",
      format(attr(x, "runs"), scientific = FALSE), " runs, seed ", format(attr(x, "seed"), scientific = FALSE),
      "\nShuffle: ", shuffle_text(x), "\n\n", sep = "")
  # One line per step within 80 columns: the pooled figures to `digits`
  # significant digits, tau2 and the p-values to fixed decimals.
  blank <- function(v, text) ifelse(is.na(v), "", text)
  sig <- function(v, d) blank(v, formatC(v, digits = d, format = "fg", flag = "#"))
  shown <- data.frame(step = x$step, check.names = FALSE)
  if (identical(attr(x, "by"), "year")) shown$year <- x$year
  shown$k <- x$studies
  shown$OR <- sig(x$pooled_or, digits)
  shown$ci.lb <- sig(x$ci_lower, digits)
  shown$ci.ub <- sig(x$ci_upper, digits)
  shown$tau2 <- blank(x$tau2, sprintf("%.4f", x$tau2))
  shown$I2 <- blank(x$i2, sprintf("%.1f%%", 100 * x$i2))
  shown$Zobs <- blank(x$zobs, formatC(x$zobs, digits = 3, format = "g"))
  shown$p <- blank(x$p_value, sprintf("%.3f", x$p_value))
  shown$p.adj <- blank(x$p_adjusted, sprintf("%.3f", x$p_adjusted))
  shown$stable <- ifelse(!is.na(x$stable) & x$stable, "*", "")
  print(shown, row.names = FALSE, right = TRUE)
  v <- verdict(x)
  cat("\nVerdict (family-wise error 5 %): ", v$text, "\n", sep = "")
  cat("Single-step rule (unadjusted): ", v$rule, "\n", sep = "")
  caution <- shuffle_caution(x)
  if (!is.null(caution)) cat(strwrap(caution), sep = "\n")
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
  structure(list(verdict = v, shuffle = shuffle_text(x), caution = shuffle_caution(x),
                 from = if (v$stable_step >= 1 && v$stable_step < last) estimate(v$stable_step) else NULL,
                 last = estimate(last), mc_error = mc_error, mc_near = length(near) > 0,
                 methods = methods_paragraph(x), table = as.data.frame(x)),
            class = "summary.permut")
}

print.summary.permut <- function(x, ...) {
  or_text <- function(e) sprintf("%s: pooled OR %.3f (95%% CI %.3f to %.3f)", e$name, e$pooled_or, e$ci_lower, e$ci_upper)
  cat("\nVerdict (family-wise error 5 %): ", x$verdict$text, "\n", sep = "")
  cat("Single-step rule (unadjusted, reads several tests as one): ", x$verdict$rule, "\n", sep = "")
  cat("Shuffle: ", x$shuffle, "\n", sep = "")
  if (!is.null(x$caution)) cat(strwrap(x$caution), sep = "\n")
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

methods_paragraph <- function(x) {
  years <- range(x$year, na.rm = TRUE)
  steps <- if (identical(attr(x, "by"), "year"))
    sprintf("%d steps, one per publication year from %d to %d", nrow(x), years[1], years[2])
  else sprintf("%d steps, one per study", nrow(x))
  corrected <- length(attr(x, "corrected"))
  paste0(
    "The odds ratios of ", attr(x, "studies"), " studies were pooled cumulatively in ", steps,
    ", with the DerSimonian-Laird random-effects model on the log odds ratio",
    if (corrected > 0) paste0(" (1/2 was added to every cell of the ", corrected,
                              if (corrected == 1) " study" else " studies", " with a zero cell)") else "",
    ". The stability of the pooled estimate from each step on was measured by the change of the pooled odds ratio",
    " from step to step, each squared change weighted by the square root of the share of subjects accumulated,",
    " summed from the last step backwards (Zobs). Its permutation p-value at each step is the share of ",
    format(attr(x, "runs"), scientific = FALSE), " random rearrangements (seed ",
    format(attr(x, "seed"), scientific = FALSE), ") in which ",
    if (isTRUE(attr(x, "keep_steps"))) "the study order was shuffled with the observed steps kept"
    else "the step sizes and the study order were shuffled",
    " with a statistic at least as large as the observed one. The estimate was called stable from the step after the",
    " last step with a family-wise adjusted p-value (the smallest p-value over the steps, from the same runs) below",
    " 0.05. Computed with permut ", attr(x, "version"),
    " (The permut project, permut: a permutation test of the stability of a cumulative meta-analysis of odds ratios).")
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
