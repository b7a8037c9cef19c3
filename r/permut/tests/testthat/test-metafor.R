# Each step's pooled figures against the reference package's DerSimonian-Laird
# fit of the first K studies in year order, to float precision.
test_that("pooled OR, limits, tau2, Q and I2 agree with metafor's DL fit of every step", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("metadat")
  for (name in c("dat.bcg", "dat.lau1992")) {
    data <- getExportedValue("metadat", name)
    dat <- if (name == "dat.bcg") metafor::escalc("OR", ai = tpos, bi = tneg, ci = cpos, di = cneg, data = data)
           else metafor::escalc("OR", ai = ai, n1i = n1i, ci = ci, n2i = n2i, data = data)
    dat <- dat[order(dat$year), ]
    res <- if (name == "dat.bcg") permut(ai = tpos, bi = tneg, ci = cpos, di = cneg, year = year, data = data,
                                         runs = 0, seed = 1)
           else permut(ai = ai, n1i = n1i, ci = ci, n2i = n2i, year = year, data = data, runs = 0, seed = 1)
    # A few units of single precision, relative to the value or, for values
    # that are sums of cancelling terms (tau2, Q, I2 near 0), to their scale.
    close <- function(actual, expected, what, scale = abs(expected)) {
      expect_lte(abs(actual - expected), 1e-6 * max(scale, abs(expected)), label = paste(name, what, "at step", j))
    }
    for (j in seq_len(nrow(res))) {
      fit <- metafor::rma(yi, vi, data = dat[seq_len(res$studies[j]), ], method = "DL")
      close(res$pooled_or[j], exp(as.numeric(fit$b)), "pooled OR")
      close(res$ci_lower[j], exp(fit$ci.lb), "lower limit")
      close(res$ci_upper[j], exp(fit$ci.ub), "upper limit")
      close(res$q[j], fit$QE, "Q", scale = 1)
      # A step of one study has no between-study variance to estimate: the
      # reference gives 0, the program a rounding residue of 0 / 0, and no I2.
      if (fit$k > 1) {
        close(res$tau2[j], fit$tau2, "tau2", scale = 1e-3)
        close(res$i2[j], fit$I2 / 100, "I2", scale = 1)
      } else {
        expect_true(is.na(res$i2[j]))
      }
    }
  }
})

test_that("an escalc object with its cells' subjects gives the analysis of the cells", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("metadat")
  dat <- metafor::escalc("OR", ai = tpos, bi = tneg, ci = cpos, di = cneg, data = metadat::dat.bcg)
  from_escalc <- permut(data = dat, year = year, seed = 3, runs = 500)
  from_cells <- permut(ai = tpos, bi = tneg, ci = cpos, di = cneg, year = year, data = metadat::dat.bcg,
                       seed = 3, runs = 500)
  expect_equal(from_escalc$subjects, from_cells$subjects)
  expect_equal(as.data.frame(from_escalc)[c("pooled_or", "tau2", "q", "zobs")],
               as.data.frame(from_cells)[c("pooled_or", "tau2", "q", "zobs")], tolerance = 1e-6)
  expect_equal(attr(from_escalc, "form"), "log_odds")
  # Its subjects given by name, the rest from the object.
  n <- with(metadat::dat.bcg, tpos + tneg + cpos + cneg)
  expect_identical(as.data.frame(permut(data = dat, ni = n, year = year, seed = 3, runs = 500)),
                   as.data.frame(from_escalc))
})

test_that("the trend test's slope, interval and residual tau2 are metafor's DL meta-regression on the year", {
  skip_if_not_installed("metafor")
  skip_if_not_installed("metadat")
  data <- metadat::dat.bcg
  res <- permut(ai = tpos, bi = tneg, ci = cpos, di = cneg, year = year, data = data, runs = 500, seed = 1)
  dat <- metafor::escalc("OR", ai = tpos, bi = tneg, ci = cpos, di = cneg, data = data)
  fit <- metafor::rma(yi, vi, mods = ~ year, data = dat, method = "DL")
  trend <- attr(res, "trend")
  expect_identical(trend$per, "decade")
  close <- function(actual, expected, what) expect_lte(abs(actual - expected), 1e-5 * max(1, abs(expected)),
                                                        label = what)
  close(trend$slope, 10 * fit$b[2], "slope")
  close(trend$ci_lower, 10 * fit$ci.lb[2], "lower limit")
  close(trend$ci_upper, 10 * fit$ci.ub[2], "upper limit")
  close(trend$tau2, fit$tau2, "tau2")
  # One step per study: the covariate is the position in the order.
  by_study <- permut(ai = tpos, bi = tneg, ci = cpos, di = cneg, year = year, data = data, by = "study", runs = 500,
                     seed = 1)
  ordered <- dat[order(dat$year), ]
  fit <- metafor::rma(yi, vi, mods = ~ seq_along(yi), data = ordered, method = "DL")
  expect_identical(attr(by_study, "trend")$per, "step")
  close(attr(by_study, "trend")$slope, fit$b[2], "slope per step")
})
