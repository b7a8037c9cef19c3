\name{write_results}
\alias{write_results}
\title{Write the results file of a stability test}
\description{
Writes the results file of a result of \code{\link{permut}}: the file that
\command{permut --results} writes for the same table, options and seed, byte
for byte (the same C++ function writes both): one CSV row per step, the
reals in the fewest digits that read back as the program's single-precision
values, LF line ends.
}
\usage{
write_results(x, file)
}
\arguments{
  \item{x}{a result of \code{\link{permut}}, as it came (a part of it or a
    changed result is a plain data frame, which has no results file).}
  \item{file}{the name of the file to write.}
}
\value{\code{file}, invisibly.}
\examples{
bcg <- read.csv(system.file("extdata", "bcg.csv", package = "permut"))
res <- permut(ai = ai, bi = bi, ci = ci, di = di, year = year, data = bcg,
              seed = 1, runs = 200)
file <- tempfile(fileext = ".csv")
write_results(res, file)
readLines(file, n = 3)
}
