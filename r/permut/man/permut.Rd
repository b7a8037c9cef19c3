\name{permut}
\alias{permut}
\title{Does the order of the studies still matter in a cumulative meta-analysis of odds ratios?}
\description{
Pools the studies cumulatively, one step per publication year (or per study),
with the DerSimonian-Laird random-effects model on the log odds ratio,
measures how much the pooled odds ratio still moves from each step on (the
statistic \code{zobs}), and compares it with random rearrangements of the
studies: each step gets a permutation p-value, a Monte Carlo standard error
and a family-wise adjusted p-value. The recommended analysis (the default)
also locates, with a 5 \% error, the steps up to which the order of the
studies mattered, and tests for a drift of the effect with the year. A
p-value of 0.05 or more is no evidence that the order matters, never a
finding that the estimate has settled. The analysis and the table rules are
those of the console programs \command{permut-prepare} and \command{permut}:
for the same table, options and seed, the result holds the same numbers as
their results file.
}
\usage{
permut(ai, bi, ci, di, n1i, n2i, yi, vi, ni, data, year, slab, subset,
       by = c("year", "study"), analysis = c("recommended", "classic"),
       runs = NULL, seed = NULL, keep_steps = NULL,
       threads = default_threads(), progress = interactive())
}
\arguments{
  \item{ai, bi, ci, di}{the 2x2 cells of each study: events and non-events in
    the treated group, then in the control group.}
  \item{n1i, n2i}{the group sizes, given with \code{ai} and \code{ci} (the
    events) in place of \code{bi} and \code{di}.}
  \item{yi, vi, ni}{log odds ratios, their variances and the subjects of each
    study, in place of the cells. The subjects weight the stability
    statistic, so they are needed. From an \code{escalc} object of log odds
    ratios (measure \code{"OR"}), \code{yi}, \code{vi}, \code{ni} and the
    labels are taken from the object when no effect column is given.
    One effect form only: columns of two forms (the cells and the group
    sizes, say) are an error that names both and the arguments to drop.}
  \item{data}{a data frame (or an \code{escalc} object) in which the columns
    above, \code{year} and \code{slab} are looked up by name; names not found
    there are looked up where \code{permut} was called.}
  \item{year}{the year of each study: whole numbers, dates (a \code{Date} or
    date-time gives its year), or a factor or text whose every value is a
    whole number. The studies are ordered
    by year (ties keep their order) and each year is one step. Without it,
    each study is one step, in the order given.}
  \item{slab}{labels of the studies, used in messages and, with one step per
    study, on the picture's axis.}
  \item{subset}{the studies to analyse: \code{TRUE}/\code{FALSE} for each
    study (\code{NA} leaves it out) or row numbers, looked up in
    \code{data} like the columns, as \code{subset} of \pkg{metafor}'s
    functions. The studies keep their rows' names in messages.}
  \item{by}{\code{"year"} for one step per year, \code{"study"} for one step
    per study (ordered by year when \code{year} is given).}
  \item{analysis}{\code{"recommended"} (the default): each run shuffles
    the order of the studies only, at the observed steps; the change from
    step to step is measured on the log scale, so that swapping the arms
    changes nothing; the observed order counts as a run,
    p = (b + 1) / (R + 1); closed testing locates the steps up to which the
    order of the studies mattered (5 \% error); and a permutation test of
    the random-effects meta-regression slope on the year (per decade) or, with
    one step per study, on the position (per step) looks for a drift, the
    early change or trend that the step statistics can miss.
    \code{"classic"}: the console program's analysis without options,
    the statistic (changeOR - 1)^2 and p = b / R, with \code{keep_steps}
    as chosen.}
  \item{runs}{the number of permutation runs, 0 to 2147483647; 0 gives the
    pooled figures without p-values. By default max(10^4, 50 L) for the
    recommended analysis (L steps with a p-value: below about 35 L runs its
    family-wise error does not reach 5 \%), 1000 for the classic one. The
    recommended analysis makes one more set of \code{runs} for each
    hypothesis of the location that it rejects.}
  \item{seed}{the seed of the runs, a whole number from 1 to 2147483646. By
    default it is drawn from R's random number generator, so that
    \code{set.seed()} makes a call reproducible. The seed used is kept in the
    result; \code{permut --seed} with it (and \option{--recommended} for the
    recommended analysis) gives the same p-values.}
  \item{keep_steps}{for the classic analysis: \code{FALSE} (its default)
    shuffles the step sizes and the study order; \code{TRUE} shuffles only
    the study order and pools at the observed steps (the console program's
    \option{--keep-steps}), an exact permutation test of the study order that
    holds its error rate with steps of unequal size. The recommended
    analysis always keeps the steps: \code{TRUE} or \code{NULL} there,
    \code{FALSE} is an error.}
  \item{threads}{the threads the runs are made on, 1 to 256. By default the
    cores R may use: \code{parallel::detectCores()}, at most
    \env{OMP_THREAD_LIMIT}, and at most 2 while \env{_R_CHECK_LIMIT_CORES_}
    is set (as CRAN's checks set it). The result is the same for any number
    of threads.}
  \item{progress}{\code{TRUE} for a text progress bar, \code{FALSE} for none,
    or a function that is called with the runs done, about every 1 \% of the
    runs. An error in it, or a time limit of \code{setTimeLimit()} reached
    during the runs, ends the call with an error of class
    \code{"permut_runs_error"} that keeps the classes of the original (in
    its \code{parent}), so \code{tryCatch()} catches it as either.
    Control-C (Esc in the R GUI) interrupts the runs cleanly, as an
    interrupt, leaving the session as it was.}
}
\details{
Rows with a missing value in a column that is used (the effect form's and
\code{year}) are left out with one warning that names them; missing values
in other columns never matter. Cells with a zero get 1/2 added to all four
cells of their table. At most 100 studies and 100 steps, and at least 2
steps. A table the rules refuse (a negative count, events above the group
size, too many studies) is an error that names the row and says what was
found and what was expected. Runs too few for what they test give their
result with R warnings, worded as the console program's report words them:
when the smallest adjusted p-value they can give is at least 0.05 (no step
can then be flagged, whatever the data), when they are fewer than 35 per
step with a p-value, and when the studies can fill the steps in so few
distinct orders that the runs repeat them.

The recommended analysis tests the hypotheses H_1, H_2, ... in turn, where
H_k says that, given which studies make up the steps before step k, the
order of the rest is random (H_1: the whole order is random). Each is tested
at 0.05 against runs that keep those studies in place and shuffle the rest,
with the smallest p-value over the steps from k on; the first hypothesis not
rejected, at step m, ends it. As the hypotheses are nested, the claim "the
order of the studies mattered at least up to step m - 1" is wrong for at most
5 \% of data sets; from step m on there is only no evidence that it matters.

The classic analysis's family-wise reading: the adjusted p-value of a step
compares its p-value with the smallest p-value over the steps in each run;
under a random order the chance that any step has one below 0.05 is at most
5 \% with \code{keep_steps = TRUE}. With the step sizes shuffled as well
and steps of unequal size, that error is not 5 \%.
}
\value{
An object of class \code{"permut"}: a data frame with one row per step and
the columns of the console program's results file, with the year of each
step after \code{step}:
\code{step}, \code{year}, \code{studies} (studies pooled), \code{subjects},
\code{pooled_or} with its 95 \% limits \code{ci_lower} and \code{ci_upper},
\code{tau2}, \code{q}, \code{df}, \code{i2} (a share, not a percentage),
\code{change_or}, \code{rel_weight}, \code{zobs}, \code{exceedances}
(b, the runs whose statistic from that step on reached the observed one),
\code{runs}, \code{p_value}, \code{p_se} (its Monte Carlo standard error),
\code{p_adjusted} (family-wise adjusted) and \code{stable} (\code{TRUE}
from the step after the last adjusted p-value below 0.05 on: no evidence
against a random order there, not a finding). The recommended analysis adds
\code{p_adjusted_se}, \code{p_local} (the local test of the hypothesis
that, given the studies of the steps before, the order of the rest is
random: the smallest p-value over the steps from this one on of runs that
keep those studies in place; tested up to the located step),
\code{p_local_se}, \code{order_matters} (\code{TRUE} before the located
step) and \code{flagged} (\code{p_value} below 0.05).
The counts (\code{step}, \code{year}, \code{studies},
\code{subjects}, \code{df}, \code{exceedances}, \code{runs}) are integers;
\code{p_value} is exactly \code{exceedances / runs}, or
\code{(exceedances + 1) / (runs + 1)} for the recommended analysis; the
other reals are the program's single-precision values as the doubles that
print as the results file writes them (its shortest digits), so that
\code{write.csv} writes the numbers the console writes.
\code{\link{write_results}} writes the results file itself. The last step
has no change ratio, so none of what is built on it.

A part of the result (\code{res[rows, ]}, \code{res[, columns]},
\code{head(res)}) or a result changed in place is a plain data frame: the
verdict and the attributes belong to the whole analysis.

Attributes: \code{seed}, \code{runs}, \code{keep_steps}, \code{analysis},
\code{version} (of the package and the program), \code{stable_step} (the
first step from which no adjusted p-value is below 0.05, 0 without
p-values), \code{verdict} (what the test shows, in a few words: the heading of
print's summary and of the picture),
\code{unadjusted_stable_step} (the first step from which
every p-value is at least 0.05, 0 for none); for the recommended analysis
\code{location_step} (m: the order of the studies mattered at least up to
step m - 1, with a 5 \% error; from step m on there is no evidence that it
matters; L + 1 when every hypothesis was rejected, 0 without p-values) and
\code{trend} (a list: \code{by_year}, \code{per} (\code{"decade"} or
\code{"step"}), \code{slope} of the log odds ratio per decade or per step
with its 95 \% interval \code{ci_lower}, \code{ci_upper}, the residual
\code{tau2}, the two-sided permutation \code{p_value}, exactly
(b + 1) / (R + 1), and \code{p_se}; absent with fewer than 3 studies or a
single year); \code{run_warnings} (a list: \code{cannot_reach_level}, the
smallest adjusted p-value these runs can give, \code{smallest_attainable},
is at least 0.05; \code{below_35_per_step}, fewer runs than 35 per step with
a p-value; \code{few_orders}, no more distinct orders than runs;
\code{runs_needed}); \code{by}, \code{form},
\code{studies}, \code{corrected} (the rows of the studies with 1/2 added), \code{dropped}
(the rows left out), \code{study_labels} (the labels in the order of the
analysis) and \code{call}.

See \code{\link{print.permut}} for the methods.
}
\examples{
bcg <- read.csv(system.file("extdata", "bcg.csv", package = "permut"))
res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, slab = study,
              data = bcg, seed = 1)
res
summary(res)
plot(res)
attr(res, "trend")

# The console program's analysis without options, with 1000 runs.
permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg,
       seed = 1, analysis = "classic")

# The same trials as the reference package ships them.
if (requireNamespace("metadat", quietly = TRUE)) {
  res <- permut(ai = tpos, bi = tneg, ci = cpos, di = cneg, year = year,
                slab = author, data = metadat::dat.bcg, seed = 1)
  res[c("step", "year", "pooled_or", "p_value", "p_adjusted", "order_matters")]

  # The trials from 1950 on.
  permut(ai = tpos, bi = tneg, ci = cpos, di = cneg, year = year,
         data = metadat::dat.bcg, subset = year >= 1950, seed = 1)
}
}
