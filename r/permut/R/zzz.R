# What the package reads once, when it is loaded: its version, for every
# result's attribute and methods paragraph, and the limits the C++ defines
# (the seed's range).
the <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  the$version <- utils::packageDescription(pkgname, lib.loc = libname, fields = "Version")
  the$limits <- .limits()
}

# The cores R may use: parallel::detectCores() (counted once: on Linux it
# starts a shell), at most OMP_THREAD_LIMIT, and at most 2 while a package
# check limits the cores (_R_CHECK_LIMIT_CORES_, as CRAN's checks set it);
# never more than the engine takes.
default_threads <- function() {
  if (is.null(the$cores)) the$cores <- parallel::detectCores()
  n <- the$cores
  if (is.na(n) || n < 1) n <- 1L
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  if (!is.na(limit) && limit >= 1) n <- min(n, limit)
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(toupper(check), "FALSE")) n <- min(n, 2L)
  as.integer(min(n, the$limits$max_threads))
}
