library(testthat)
library(permut)

test_check("permut")
