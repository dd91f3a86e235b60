# cli_normal_reference.R -- reference values of the command's standard
# normal distribution (cli/dist.cpp): R's pnorm, its upper tail and qnorm.
#
#   Rscript tools/cli_normal_reference.R > tests/reference/cli/normal.csv
#
# Each row is function,x,value: P = pnorm(x), Q = pnorm(x, lower.tail =
# FALSE), Pinv = qnorm(x).  The points cover both tails, the centre, the
# levels of the usual intervals and both sides of the point where the
# quantile's first guess changes formula (0.02425 and 1 - 0.02425).
# Values are written with 17 significant digits.

cat(sprintf("# %s; Rscript tools/cli_normal_reference.R\n", R.version.string))
cat("function,x,value\n")
z <- c(-37.5, -30, -20, -12, -8.25, -5, -3.6, -2.385, -1.959963984540054, -1.25,
       -0.615, -0.1, 0, 0.05, 0.4, 0.98, 1.6448536269514722, 2.9, 3.51, 6.1, 8.25)
cat(sprintf("P,%.17g,%.17g\n", z, pnorm(z)), sep = "")
cat(sprintf("Q,%.17g,%.17g\n", z, pnorm(z, lower.tail = FALSE)), sep = "")
p <- c(1e-300, 1e-100, 2.385e-20, 1e-10, 0.00135, 0.0242, 0.02425, 0.0243, 0.025,
       0.05, 0.15865525393145707, 0.3, 0.5, 0.6, 0.8413447460685429, 0.95, 0.975,
       0.9757, 0.995, 0.9999, 1 - 1e-10)
cat(sprintf("Pinv,%.17g,%.17g\n", p, qnorm(p)), sep = "")
