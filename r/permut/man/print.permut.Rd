\name{print.permut}
\alias{print.permut}
\alias{summary.permut}
\alias{print.summary.permut}
\alias{plot.permut}
\alias{as.data.frame.permut}
\title{Print, summarise, plot and tabulate a permutation test of the study order}
\description{
\code{print} shows which analysis the runs made, a compact table of the
steps and what the test shows, in the words the console program's report
and the browser page use: for the recommended analysis the steps up to which
the order of the studies mattered (5 \% error) and from which there is no
evidence that it matters, the drift (the meta-regression slope per decade or
per step, its interval and permutation p-value) and the pooled odds ratio's
range from there to the last step; for the classic analysis the family-wise
flags, worded as what they test. A step that is not flagged is no evidence
either way, never a finding that the estimate has settled. The run warnings
(runs that cannot reach 0.05, fewer than 35 runs per step, few distinct
orders) follow; \code{permut} gives them as R warnings too.
\code{summary} gives the same sentences, how to read them and a methods
paragraph to adapt, with the package to cite.
\code{plot} draws two panels: the pooled odds ratio with its 95 \% band on a
log axis that includes an odds ratio of 1, with the studies pooled by each
step above it, and \code{zobs} with every step's unadjusted p-value, the
years (or, with one step per study, the studies' labels) on the axis; shaded
are the steps from which there is no evidence that the order matters, and
the heading says what the test shows. Every text is placed from its measured
size, so that none runs into another or off the device at any size from
400x300 pixels on; a p-value label that finds no free place is left out.
\code{as.data.frame} gives the table without the attributes.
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
    1000 runs. A star marks, for the recommended analysis, the steps up to
    which the order of the studies mattered; for the classic analysis the
    flagged steps (adjusted p-value below 0.05).}
  \item{title}{the name of the data in the picture's heading; by default
    the expression given as \code{x}.}
  \item{...}{not used.}
}
\value{
\code{print} and \code{plot} return \code{x} invisibly; \code{summary} an
object of class \code{"summary.permut"} (a list of \code{headline},
\code{verdict} (the sentences), \code{warnings}, \code{analysis},
\code{how_to_read}, \code{last} (the last step's pooled odds ratio and
limits), \code{location_step}, \code{trend}, \code{methods} and
\code{table}); \code{as.data.frame} a data frame.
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
