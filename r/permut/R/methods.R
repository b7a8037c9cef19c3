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
  text <- .results_text(x)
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

# The texts of the last picture drawn, each with the box its letters take in
# inches of the device (left, right, bottom, top), for checking that none
# runs into another or off the device.
plot_texts <- new.env()

# Writes every text of the picture at a position computed from its measured
# size (strwidth/strheight on the device), keeps its box, and leaves out a
# text that would run into one already written or off the device.
text_writer <- function() {
  placed <- data.frame(label = character(0), left = numeric(0), right = numeric(0), bottom = numeric(0),
                       top = numeric(0))
  din <- graphics::par("din")
  box <- function(x, y, label, adj, cex, font, srt) {
    w <- graphics::strwidth(label, "inches", cex = cex, font = font)
    h <- graphics::strheight(label, "inches", cex = cex, font = font)
    # The letters below the baseline (g, p, y) and a little air.
    pad <- 0.3 * h
    if (srt == 0) c(x - adj[1] * w, x + (1 - adj[1]) * w, y - adj[2] * h - pad, y + (1 - adj[2]) * h + pad)
    else c(x - (1 - adj[2]) * h - pad, x + adj[2] * h + pad, y - adj[1] * w, y + (1 - adj[1]) * w)
  }
  fits <- function(b, within) {
    if (b[1] < within[1] || b[2] > within[2] || b[3] < within[3] || b[4] > within[4]) return(FALSE)
    !any(placed$left < b[2] & b[1] < placed$right & placed$bottom < b[4] & b[3] < placed$top)
  }
  list(
    # Tries each label (and size) in turn, in inches of the device; writes
    # the first that fits and says whether one did.
    put = function(x, y, labels, adj = c(0.5, 0.5), cex = 1, font = 1, srt = 0, col = "black",
                   within = c(0, din[1], 0, din[2])) {
      cexes <- rep_len(cex, length(labels))
      for (k in seq_along(labels)) {
        b <- box(x, y, labels[k], adj, cexes[k], font, srt)
        if (!fits(b, within)) next
        graphics::text(graphics::grconvertX(x, "inches", "user"), graphics::grconvertY(y, "inches", "user"),
                       labels[k], adj = adj, cex = cexes[k], font = font, srt = srt, col = col, xpd = NA)
        placed[nrow(placed) + 1, ] <<- list(labels[k], b[1], b[2], b[3], b[4])
        return(TRUE)
      }
      FALSE
    },
    placed = function() placed
  )
}

# A margin line of the current plot in inches of the device: side 1 below
# the plot region, 2 left of it, 3 above it.
margin_at <- function(side, line) {
  plt <- graphics::par("plt")
  fig <- graphics::grconvertX(c(0, 1), "nfc", "inches")
  figy <- graphics::grconvertY(c(0, 1), "nfc", "inches")
  lh <- graphics::par("csi") * graphics::par("mex")
  switch(side,
         figy[1] + plt[3] * diff(figy) - line * lh,
         fig[1] + plt[1] * diff(fig) - line * lh,
         figy[1] + plt[4] * diff(figy) + line * lh)
}

# The plot region of the current plot in inches of the device: left, right,
# bottom, top.
region_inches <- function() {
  usr <- graphics::par("usr")
  y <- if (graphics::par("ylog")) 10^usr[3:4] else usr[3:4]
  c(graphics::grconvertX(usr[1:2], "user", "inches"), graphics::grconvertY(y, "user", "inches"))
}

# Tick values of a log axis as numbers read ("0.05", not "5e-02").
tick_text <- function(v) vapply(v, function(t) format(t, scientific = FALSE, drop0trailing = TRUE, trim = TRUE,
                                                      digits = 6), character(1))

# Words in lines no wider than `width` inches.
wrap_to <- function(text, width, cex, font) {
  words <- strsplit(text, " ", fixed = TRUE)[[1]]
  lines <- character(0)
  line <- ""
  for (w in words) {
    candidate <- if (nzchar(line)) paste(line, w) else w
    if (nzchar(line) && graphics::strwidth(candidate, "inches", cex = cex, font = font) > width) {
      lines <- c(lines, line)
      line <- w
    } else {
      line <- candidate
    }
  }
  c(lines, line)
}

plot.permut <- function(x, title = NULL, ...) {
  if (is.null(title)) title <- deparse1(substitute(x))
  steps <- nrow(x)
  at <- seq_len(steps)
  by_year <- identical(attr(x, "by"), "year") && all(!is.na(x$year))
  study_labels <- attr(x, "study_labels")
  by_label <- !by_year && length(study_labels) == steps && all(x$studies == at)
  ticks <- if (by_year) as.character(x$year) else as.character(at)
  j <- attr(x, "stable_step")
  shaded <- j >= 1 && j <= steps
  v <- verdict(x)

  # The heading, in as many lines as the device's width needs.
  din <- graphics::par("din")
  heading_cex <- 0.9
  heading <- wrap_to(paste0(title, ": ", v$text), din[1] - 0.3, heading_cex, 2)
  if (length(heading) > 2) {
    heading_cex <- 0.75
    heading <- wrap_to(paste0(title, ": ", v$text), din[1] - 0.3, heading_cex, 2)
  }
  heading_lines <- length(heading) * heading_cex * 1.2 + 0.4
  label_lines <- if (by_label) {
    shown <- substr(study_labels, 1, 14)
    min(6, max(graphics::strwidth(shown, "inches", cex = 0.65)) / graphics::par("csi") + 1.2)
  } else 0
  old <- graphics::par(mfrow = c(2, 1), mar = c(2.6, 4.2, 2.4, 1), oma = c(0, 0, heading_lines, 0),
                       mgp = c(2, 0.5, 0), tcl = -0.3)
  on.exit(graphics::par(old))
  out <- text_writer()
  # The x axis: a label per step, or per k-th step with the first and the
  # last, as many as fit side by side.
  x_axis <- function(labels, axis_title, rotated = FALSE) {
    graphics::axis(1, at = at, labels = FALSE)
    y <- margin_at(1, 0.55)
    cex <- 0.75
    if (rotated) {
      for (i in at) out$put(graphics::grconvertX(i, "user", "inches"), y, labels[i], adj = c(1, 0.5), cex = 0.65,
                            srt = 90)
      return(invisible())
    }
    order <- unique(c(steps, 1, at))
    for (i in order) out$put(graphics::grconvertX(i, "user", "inches"), y, labels[i], adj = c(0.5, 1), cex = cex)
    out$put(mean(region_inches()[1:2]), margin_at(1, 1.6),
            axis_title, adj = c(0.5, 1), cex = 0.8)
  }
  y_axis <- function(ticks, axis_titles) {
    graphics::axis(2, at = ticks, labels = FALSE)
    for (t in ticks)
      out$put(margin_at(2, 0.45), graphics::grconvertY(t, "user", "inches"), tick_text(t), adj = c(1, 0.5),
              cex = 0.7)
    out$put(margin_at(2, 3.2), mean(region_inches()[3:4]),
            axis_titles, adj = c(0.5, 0.5), cex = 0.8, srt = 90)
  }
  shade <- function() if (shaded) {
    usr <- graphics::par("usr")
    y <- if (graphics::par("ylog")) 10^usr[3:4] else usr[3:4]
    graphics::rect(j - 0.5, y[1], steps + 0.5, y[2], col = grDevices::adjustcolor("darkseagreen", 0.25), border = NA)
  }
  log_ticks <- function() {
    t <- graphics::axTicks(2)
    t[t >= 10^graphics::par("usr")[3] & t <= 10^graphics::par("usr")[4]]
  }

  # The pooled odds ratio with its 95 % band, on a log axis that shows OR = 1.
  graphics::plot.new()
  graphics::plot.window(xlim = c(0.5, steps + 0.5), log = "y",
                        ylim = range(c(x$ci_lower, x$ci_upper, 1), finite = TRUE))
  shade()
  graphics::polygon(c(at, rev(at)), c(x$ci_lower, rev(x$ci_upper)), col = grDevices::adjustcolor("steelblue", 0.3),
                    border = NA)
  graphics::abline(h = 1, lty = 3)
  graphics::lines(at, x$pooled_or, type = "b", pch = 19, cex = 0.8)
  graphics::box()
  # Above the panel: the studies pooled by each step, and the final estimate.
  last <- sprintf("%.3f (%.3f to %.3f)", x$pooled_or[steps], x$ci_lower[steps], x$ci_upper[steps])
  right <- margin_at(3, 1.2)
  out$put(graphics::grconvertX(steps + 0.5, "user", "inches"), right,
          c(paste("final pooled OR", last), paste("final OR", last), last), adj = c(1, 0), cex = 0.75)
  out$put(graphics::grconvertX(0.5, "user", "inches"), right, c("studies pooled so far", "studies"),
          adj = c(0, 0), cex = 0.7)
  for (i in unique(c(steps, 1, at)))
    out$put(graphics::grconvertX(i, "user", "inches"), margin_at(3, 0.25), as.character(x$studies[i]),
            adj = c(0.5, 0), cex = 0.65)
  y_axis(log_ticks(), c("pooled odds ratio", "pooled OR", "OR"))
  x_axis(ticks, if (by_year) "year" else "step")

  # Zobs with the unadjusted p-value of each step; a log axis when it spans
  # more than two decades.
  if (label_lines > 0) graphics::par(mar = c(label_lines + 0.3, 4.2, 2.4, 1))
  z <- x$zobs
  has <- which(!is.na(z) & z > 0)
  logz <- length(has) > 1 && max(z[has]) / min(z[has]) > 100
  yl <- if (length(has)) range(z[has]) else c(0.1, 1)
  yl <- if (logz) yl * c(1 / 1.5, 4) else c(0, max(yl) * 1.35)
  graphics::plot.new()
  graphics::plot.window(xlim = c(0.5, steps + 0.5), ylim = yl, log = if (logz) "y" else "")
  shade()
  graphics::lines(at, ifelse(is.na(z) | z <= 0 & logz, NA, z), type = "b", pch = 19, cex = 0.8)
  graphics::box()
  region <- region_inches()
  p <- x$p_value
  digits <- if (steps > 30) 2 else 3
  for (i in which(!is.na(p) & !is.na(z) & (z > 0 | !logz))) {
    label <- p_text(p[i], attr(x, "runs"), digits)
    px <- graphics::grconvertX(i, "user", "inches")
    py <- graphics::grconvertY(z[i], "user", "inches")
    gap <- 0.06
    # Above the point, else below it, inside the panel and clear of the rest.
    out$put(px, py + gap, label, adj = c(0.5, 0), cex = 0.65, within = region) ||
      out$put(px, py - gap, label, adj = c(0.5, 1), cex = 0.65, within = region)
  }
  top <- margin_at(3, 0.3)
  out$put(region[1], top, c("numbers: unadjusted p-values", "unadjusted p"), adj = c(0, 0), cex = 0.7)
  if (shaded)
    out$put(region[2], top, c("shaded: stable range (adjusted p)", "shaded: stable range"), adj = c(1, 0), cex = 0.7,
            col = "darkgreen")
  y_axis(if (logz) log_ticks() else graphics::axTicks(2), "Zobs")
  if (by_label) x_axis(substr(study_labels, 1, 14), "study", rotated = TRUE)
  else x_axis(ticks, if (by_year) "year" else "step")

  # The heading over both panels.
  lh <- graphics::par("csi") * heading_cex * 1.2
  for (k in seq_along(heading))
    out$put(din[1] / 2, din[2] - 0.1 - (k - 0.5) * lh, heading[k], adj = c(0.5, 0.5), cex = heading_cex, font = 2)
  plot_texts$placed <- out$placed()
  invisible(x)
}
