# normal_reference.R -- reference values of the standard normal density and
# distribution function for the dist unit tests.
#
#   Rscript tools/normal_reference.R > tests/reference/normal.csv
#
# The grid covers both tails, the centre, and both sides of the points where
# cdf_Z changes method (-2.32 below zero, 3.5 above).  Values are written with
# 17 significant digits.

cat(sprintf("# %s; Rscript tools/normal_reference.R\n", R.version.string))
z <- c(-37.5, -30, -20, -12, -10, -8.25, -8, -6.5, -5, -4.1, -3.6, -2.9,
       -2.33, -2.32, -2.31, -2.26, -1.9, -1.25, -0.615, -0.1, 0.05, 0.4,
       0.98, 1.7, 2.385, 2.32, 2.9, 3.49, 3.5, 3.51, 3.6, 4.25, 5, 6.1, 7.7)
cat("z,pnorm,dnorm\n")
cat(sprintf("%.17g,%.17g,%.17g\n", z, pnorm(z), dnorm(z)), sep = "")
