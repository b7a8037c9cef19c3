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

# What a result shows, in the words every front end uses (the console's
# report, the page): the sentences of its decision, its headline, the run
# warnings, how to read it and the methods paragraph (`full` FALSE: the
# headline and the warnings only). Without runs nothing was tested, so
# nothing warns of too few.
wording <- function(x, full = TRUE) {
  years <- if (identical(attr(x, "by"), "year")) as.character(x$year) else character(0)
  words <- .wording(x, years, as.integer(attr(x, "studies")), length(attr(x, "corrected")), full)
  if (attr(x, "runs") == 0) words$warnings <- character(0)
  words
}

is_recommended <- function(x) identical(attr(x, "analysis"), "recommended")

# Which analysis the runs made, in a line.
analysis_text <- function(x) {
  if (is_recommended(x))
    'recommended: each run shuffled the order of the studies only, at the observed steps'
  else if (isTRUE(attr(x, "keep_steps")))
    'classic, keep_steps = TRUE: each run shuffled the order of the studies only, at the observed steps'
  else
    'classic: each run shuffled the step sizes and the order of the studies'
}

# p-values, each to `digits` significant digits; below 1/runs (no run
# reached the observed statistic) as "< 1/runs", the form format.pval gives.
p_text <- function(p, runs, digits) {
  out <- rep("", length(p))
  eps <- 1 / max(runs, 1)
  for (i in which(!is.na(p))) out[i] <- format.pval(p[i], digits = digits, eps = eps)
  out
}

# Sentences as paragraphs of the console's width: at the margin each
# sentence's continued lines indented, in an indented block flush.
paragraphs <- function(text, indent = 0) {
  for (t in text) cat(strwrap(t, width = 0.95 * getOption("width"), indent = indent,
                              exdent = if (indent == 0) 2 else indent), sep = "\n")
}

# The run warnings under the decision; that the runs cannot reach 0.05 the
# decision has said already.
print_warnings <- function(x, words) {
  w <- words$warnings
  if (isTRUE(attr(x, "run_warnings")$cannot_reach_level)) w <- w[-1]
  if (length(w)) paragraphs(paste("Warning:", w))
}

print.permut <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  words <- wording(x)
  recommended <- is_recommended(x)
  cat("\nPermutation test of the order of the studies (permut ", attr(x, "version"), ")\n\n", sep = "")
  cat(attr(x, "studies"), " studies in ", nrow(x), " steps (one step per ", attr(x, "by"), "), ",
      format(attr(x, "runs"), scientific = FALSE), " runs, seed ", format(attr(x, "seed"), scientific = FALSE),
      "\nAnalysis: ", analysis_text(x), "\n\n", sep = "")
  # One line per step within 80 columns at the default `digits`: the pooled
  # figures as print.data.frame formats a column, to `digits` significant
  # digits; tau2 to `digits` decimals, I2 and Zobs to one digit less; the
  # p-values as format.pval gives them, "< 0.001" for 0 of 1000 runs.
  blank <- function(v, text) ifelse(is.na(v), "", text)
  sig <- function(v) blank(v, format(v, digits = digits))
  less <- max(1L, digits - 1L)
  runs <- attr(x, "runs")
  shown <- data.frame(step = x$step, check.names = FALSE)
  if (identical(attr(x, "by"), "year")) shown$year <- x$year
  shown$k <- x$studies
  shown$OR <- sig(x$pooled_or)
  shown$ci.lb <- sig(x$ci_lower)
  shown$ci.ub <- sig(x$ci_upper)
  shown$tau2 <- blank(x$tau2, formatC(x$tau2, digits = digits, format = "f"))
  shown$I2 <- blank(x$i2, paste0(formatC(100 * x$i2, digits = max(0L, digits - 3L), format = "f"), "%"))
  shown$Zobs <- blank(x$zobs, formatC(x$zobs, digits = less, format = "g"))
  shown$p <- p_text(x$p_value, runs, less)
  shown$p.adj <- p_text(x$p_adjusted, runs, less)
  # The mark beside the p-value it rests on.
  mark <- function(text, on) paste0(text, ifelse(!is.na(on) & on, "*", " "))
  if (recommended) {
    shown$p.local <- mark(p_text(x$p_local, runs, less), x$order_matters)
  } else {
    shown$p.adj <- mark(shown$p.adj, x$p_adjusted < 0.05)
  }
  print(shown, row.names = FALSE, right = TRUE)
  cat(if (recommended) "*: the order of the studies mattered up to this step (5 % error, closed testing)\n"
      else "*: flagged, adjusted p-value below 0.05\n")
  cat("\n")
  paragraphs(words$verdict)
  print_warnings(x, words)
  if (length(attr(x, "corrected")))
    cat("A zero cell: 1/2 added to all four cells of ", paste(attr(x, "corrected"), collapse = "; "), "\n", sep = "")
  if (length(attr(x, "dropped"))) cat("Left out for a missing value: ", paste(attr(x, "dropped"), collapse = "; "), "\n", sep = "")
  cat("\n")
  invisible(x)
}

summary.permut <- function(object, ...) {
  x <- object
  words <- wording(x)
  last <- nrow(x)
  structure(list(headline = words$headline, verdict = words$verdict, warnings = words$warnings,
                 analysis = analysis_text(x), how_to_read = words$how_to_read,
                 last = list(step = last, pooled_or = x$pooled_or[last], ci_lower = x$ci_lower[last],
                             ci_upper = x$ci_upper[last]),
                 location_step = attr(x, "location_step"), trend = attr(x, "trend"),
                 methods = methods_paragraph(x, words), table = as.data.frame(x)),
            class = "summary.permut")
}

print.summary.permut <- function(x, ...) {
  cat("\n", x$headline, "\n\n", sep = "")
  paragraphs(x$verdict)
  if (length(x$warnings)) paragraphs(paste("Warning:", x$warnings))
  cat("\nAnalysis: ", x$analysis, "\n", sep = "")
  cat("\nHow to read it\n")
  paragraphs(x$how_to_read, indent = 2)
  cat("\nMethods\n")
  paragraphs(x$methods, indent = 2)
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

# The methods paragraph every front end writes, with the package to cite.
methods_paragraph <- function(x, words = wording(x)) {
  paste0(words$methods, " Cite: ", citation_text())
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
  # Shaded: the steps from which there is no evidence that the order of the
  # studies matters (the located step, or the first step of the classic
  # analysis from which none is flagged); the last step has no test.
  recommended <- is_recommended(x)
  j <- if (recommended) attr(x, "location_step") else attr(x, "stable_step")
  shaded <- j >= 1 && j < steps
  headline <- wording(x)$headline

  # The heading, in as many lines as the device's width needs.
  din <- graphics::par("din")
  heading_cex <- 0.9
  heading <- wrap_to(paste0(title, ": ", headline), din[1] - 0.3, heading_cex, 2)
  if (length(heading) > 2) {
    heading_cex <- 0.75
    heading <- wrap_to(paste0(title, ": ", headline), din[1] - 0.3, heading_cex, 2)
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
  for (i in which(!is.na(p) & !is.na(z) & (z > 0 | !logz))) {
    label <- .p_value_text(p[i], attr(x, "runs"))
    px <- graphics::grconvertX(i, "user", "inches")
    py <- graphics::grconvertY(z[i], "user", "inches")
    gap <- 0.06
    # Above the point, else below it, inside the panel and clear of the rest.
    out$put(px, py + gap, label, adj = c(0.5, 0), cex = 0.65, within = region) ||
      out$put(px, py - gap, label, adj = c(0.5, 1), cex = 0.65, within = region)
  }
  top <- margin_at(3, 0.3)
  out$put(region[1], top, c("numbers: unadjusted p-values", "unadjusted p"), adj = c(0, 0), cex = 0.7)
  if (shaded) {
    key <- if (recommended) c("shaded: no evidence that the order matters from here on",
                              "shaded: no evidence the order matters", "shaded: no evidence")
           else c("shaded: no step flagged from here on (adjusted p)", "shaded: none flagged", "shaded: no flag")
    out$put(region[2], top, key, adj = c(1, 0), cex = 0.7, col = "darkgreen")
  }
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
