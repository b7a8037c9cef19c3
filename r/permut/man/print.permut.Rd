\name{print.permut}
\alias{print.permut}
\alias{summary.permut}
\alias{print.summary.permut}
\alias{plot.permut}
\alias{as.data.frame.permut}
\title{Print, summarise, plot and tabulate a stability test}
\description{
\code{print} shows the verdict, which shuffle was used and a compact table of
the steps. \code{summary} gives the report: the family-wise verdict beside the
reading of the single-step rule, the pooled odds ratio over the stable range
(at its first step and at the last step), the largest Monte Carlo standard
error of the p-values near 0.05, and a methods paragraph to adapt.
\code{plot} draws two panels: the pooled odds ratio with its 95 \% band on a
log axis that includes an odds ratio of 1, with the studies pooled by each
step above it, and \code{zobs} with every step's unadjusted p-value, the
years (or, with one step per study, the studies' labels) on the axis and the
stable range shaded. Every text is placed from its measured size, so that
none runs into another or off the device at any size from 400x300 pixels
on; a p-value label that finds no free place is left out. \code{as.data.frame} gives the table without the
attributes.
}
\usage{
\method{print}{permut}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{permut}(object, ...)
\method{print}{summary.permut}(x, ...)
\method{plot}{permut}(x, title = NULL, ...)
\method{as.data.frame}{permut}(x, ...)
}
\arguments{
  \item{x, object}{a result of \code{\link{permut}} (for
    \code{print.summary.permut}, a result of \code{summary}).}
  \item{digits}{significant digits of the pooled figures, as
    \code{print.data.frame} uses them (one less for \code{zobs} and the
    p-values). A p-value below 1/runs (no run reached the observed
    statistic) is shown as \code{format.pval} shows it, \code{"<0.001"} for
    1000 runs.}
  \item{title}{the name of the data in the picture's heading; by default
    the expression given as \code{x}.}
  \item{...}{not used.}
}
\value{
\code{print} and \code{plot} return \code{x} invisibly; \code{summary} an
object of class \code{"summary.permut"} (a list of \code{verdict},
\code{shuffle}, \code{caution}, \code{from}, \code{last}, \code{mc_error},
\code{methods} and \code{table}); \code{as.data.frame} a data frame.
}
\examples{
bcg <- read.csv(system.file("extdata", "bcg.csv", package = "permut"))
res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg,
              seed = 1, runs = 500)
print(res)
summary(res)
plot(res, title = "BCG vaccine trials")
head(as.data.frame(res))
}
