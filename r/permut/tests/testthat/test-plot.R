# The picture at the sizes it is drawn at: every text inside the device and
# clear of every other, measured as the plot measures them (strwidth and
# strheight on the device), and the texts a reader needs all there.
bcg <- bundled("bcg")
lau <- bundled("lau1992")
by_year <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study, data = bcg, seed = 11, runs = 1000)
by_study <- permut(ai = ai, bi = bi, ci = ci, di = di, slab = study, data = bcg, by = "study", seed = 11, runs = 1000)
many <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = lau, seed = 7, runs = 1000)
# A drift whose interval excludes 1 and whose Zobs spans many decades.
drift <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, seed = 4, keep_steps = TRUE, analysis = "classic",
                data = data.frame(year = 1981:1996, ai = rep(c(5, 60), each = 8), bi = 95, ci = 40, di = 60))
# The recommended analysis on it: the order mattered up to a step.
located <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, seed = 4,
                  data = data.frame(year = 1981:1996, ai = rep(c(10, 40), each = 8), bi = 90, ci = 40, di = 60))
pictures <- list(
  list(name = "bcg by year", res = by_year, title = "A forty-character title for the BCG trial"),
  list(name = "bcg by study", res = by_study, title = "BCG"),
  list(name = "lau1992, 22 steps", res = many, title = "Streptokinase"),
  list(name = "drift", res = drift, title = "drift"),
  list(name = "located", res = located, title = "The order mattered")
)
devices <- list(
  list(name = "png 400x300", open = function(f) grDevices::png(f, 400, 300)),
  list(name = "png 480x360", open = function(f) grDevices::png(f, 480, 360)),
  list(name = "png 7x5 in at 72 dpi", open = function(f) grDevices::png(f, 7, 5, units = "in", res = 72)),
  list(name = "png 7x5 in at 300 dpi", open = function(f) grDevices::png(f, 7, 5, units = "in", res = 300)),
  list(name = "png 7x7 in at 150 dpi", open = function(f) grDevices::png(f, 7, 7, units = "in", res = 150)),
  list(name = "pdf 7x5 in", open = function(f) grDevices::pdf(f, 7, 5)),
  list(name = "pdf 7x7 in", open = function(f) grDevices::pdf(f, 7, 7))
)

overlapping <- function(b) {
  pairs <- character(0)
  for (i in seq_len(nrow(b) - 1)) for (k in (i + 1):nrow(b))
    if (b$left[i] < b$right[k] && b$left[k] < b$right[i] && b$bottom[i] < b$top[k] && b$bottom[k] < b$top[i])
      pairs <- c(pairs, paste(sQuote(b$label[i], FALSE), "and", sQuote(b$label[k], FALSE)))
  pairs
}

for (device in devices) {
  test_that(paste("the picture fits with no text on another at", device$name), {
    skip_if(grepl("^png", device$name) && !capabilities("png"), "no png device")
    for (picture in pictures) {
      file <- tempfile()
      device$open(file)
      din <- graphics::par("din")
      plot(picture$res, title = picture$title)
      grDevices::dev.off()
      unlink(file)
      b <- permut:::plot_texts$placed
      what <- paste(picture$name, "at", device$name)
      expect_identical(overlapping(b), character(0), label = what)
      expect_true(all(b$left >= 0 & b$right <= din[1] & b$bottom >= 0 & b$top <= din[2]), label = what)
      labels <- b$label
      # The heading whole, in its lines; the axis titles; what the numbers are.
      heading <- paste0(picture$title, ": ", attr(picture$res, "verdict"))
      expect_true(any(vapply(seq_along(labels), function(i) {
        rest <- labels[i:length(labels)]
        any(vapply(seq_along(rest), function(n) identical(paste(rest[seq_len(n)], collapse = " "), heading), TRUE))
      }, TRUE)), label = paste(what, "heading"))
      expect_true(any(labels %in% c("pooled odds ratio", "pooled OR")), label = what)
      expect_true("Zobs" %in% labels, label = what)
      expect_true(any(grepl("unadjusted p", labels)), label = what)
      expect_true(any(grepl("^studies", labels)), label = what)
      res <- picture$res
      ends <- if (identical(attr(res, "by"), "year")) res$year[c(1, nrow(res))] else c(1, nrow(res))
      if (picture$name == "bcg by study") ends <- attr(res, "study_labels")[c(1, nrow(res))]
      expect_true(all(as.character(ends) %in% labels), label = paste(what, "first and last steps"))
      # Numbers as numbers read, never "5e-02".
      expect_false(any(grepl("[0-9]e[-+][0-9]", labels)), label = what)
      # What the shading shows, never a finding that the estimate settled.
      if (picture$name == "located") expect_true(any(startsWith(labels, "shaded: no evidence")), label = what)
      expect_false(any(grepl("stable", labels)), label = what)
    }
  })
}

test_that("the top axis shows the studies pooled by each step, and OR = 1 is on the axis", {
  pdf(NULL)
  on.exit(dev.off())
  plot(drift)
  labels <- permut:::plot_texts$placed$label
  expect_true("1" %in% labels)
  expect_true(all(as.character(drift$studies[c(1, nrow(drift))]) %in% labels))
  expect_true("studies pooled so far" %in% labels)
  expect_true(any(grepl("< 0.001", labels, fixed = TRUE)))
})
