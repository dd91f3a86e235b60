# simex_reference.R -- reference values for the three SIMEX extrapolants,
# read by tests/unit/test_simex.cpp (Extrapolant.AgreeWithRsFits).
#
#   Rscript tools/simex_reference.R [outfile]
#       (default tests/reference/simex/extrapolants.csv)
#
# Each row is one parameter: its summarised estimates at the levels
# lambda = 0, 0.5, 1, 1.5, 2 (shaped like SIMEX curves: attenuation
# a + b / (c + lambda) with a little noise, one of them a gentle parabola)
# and R's extrapolations to lambda = -1:
#   - linear and quadratic: stats::lm(y ~ lambda) and lm(y ~ lambda +
#     I(lambda^2)), predicted at -1;
#   - rational: the least-squares fit of a + b / (c + lambda), evaluated at
#     -1.  For a given c the best a and b are a linear fit, lm(y ~ I(1 /
#     (c + lambda))); the best c is the root of the derivative of that
#     profiled residual sum of squares, 2 b sum r_k / (c + lambda_k)^2 (by the
#     envelope theorem), found by stats::uniroot to 1e-15 in a bracket around
#     the plug-in's own start (the rational function through the quadratic
#     fit's values at the smallest level t, at g = (m - t) / 2 and at the
#     largest level m).  stats::nls(), a second opinion, must agree to 1e-6
#     (its Gauss-Newton stalls short of tight tolerances on these flat fits).
# Values are written with 17 significant digits.

args <- commandArgs(trailingOnly = TRUE)
outfile <- if (length(args) >= 1) args[1] else "tests/reference/simex/extrapolants.csv"
dir.create(dirname(outfile), showWarnings = FALSE, recursive = TRUE)
cat(R.version.string, "\n", sep = "")
cat(sprintf("stats %s\n", as.character(packageVersion("stats"))))

grid <- c(0, 0.5, 1, 1.5, 2)
set.seed(2385)
noise <- function() rnorm(length(grid), sd = 0.002)
curves <- list(
  attenuated = 0.8 / (1 + 0.3 * (1 + grid)) + noise(),
  negative = -0.9 / (1 + 0.5 * (1 + grid)) + noise(),
  intercept = -0.4 + 0.3 / (2.5 + grid) + noise(),
  parabola = 1.2 - 0.2 * grid + 0.03 * grid^2 + noise()
)

# The plug-in's starting values for the rational fit.
rational_start <- function(y) {
  q <- coef(lm(y ~ grid + I(grid^2)))
  qf <- function(x) q[[1]] + q[[2]] * x + q[[3]] * x^2
  t <- min(grid); m <- max(grid); g <- (m - t) * 0.5
  D1 <- qf(g) - qf(m); D2 <- qf(t) - qf(g)
  c0 <- ((g - t) * m * D1 - (m - g) * D2 * t) / ((m - g) * D2 - (g - t) * D1)
  b0 <- D1 * (g + c0) * (m + c0) / (m - g)
  a0 <- qf(t) - b0 / (t + c0)
  list(a = a0, b = b0, c = c0)
}

# a and b of the best fit for a given c, and the derivative of its residual
# sum of squares in c.
profile_fit <- function(y, c) {
  k <- coef(lm(y ~ I(1 / (c + grid))))
  r <- y - (k[[1]] + k[[2]] / (c + grid))
  list(a = k[[1]], b = k[[2]], slope = 2 * k[[2]] * sum(r / (c + grid)^2))
}

# The c at which the slope changes sign, searched outwards from c0 while no
# level comes near the pole.
best_c <- function(y, c0) {
  slope <- function(c) profile_fit(y, c)$slope
  for (width in c(0.05, 0.1, 0.2, 0.4, 0.8)) {
    lo <- c0 * (1 - width); hi <- c0 * (1 + width)
    if (min(abs(c(lo, hi) + rep(grid, each = 2))) < 0.1) next
    if (slope(lo) * slope(hi) < 0)
      return(uniroot(slope, c(lo, hi), tol = 1e-15, maxiter = 1000)$root)
  }
  stop("no bracket for c around ", c0)
}

at_minus_one <- data.frame(lambda = -1)
rows <- lapply(names(curves), function(name) {
  y <- curves[[name]]
  d <- data.frame(lambda = grid, y = y)
  linear <- predict(lm(y ~ lambda, d), at_minus_one)[[1]]
  quadratic <- predict(lm(y ~ lambda + I(lambda^2), d), at_minus_one)[[1]]
  start <- rational_start(y)
  c <- best_c(y, start$c)
  k <- profile_fit(y, c)
  rational <- k$a + k$b / (c - 1)
  second <- nls(y ~ a + b / (c + lambda), d, start = start,
                control = nls.control(maxiter = 200, tol = 1e-5))
  s <- coef(second)
  check <- s[["a"]] + s[["b"]] / (s[["c"]] - 1)
  if (abs(check - rational) > 1e-6 * (abs(rational) + 1))
    stop(name, ": nls gives ", check, ", the profiled fit ", rational)
  cat(sprintf("%-10s linear %.12f quadratic %.12f rational %.12f (a %.6f b %.6f c %.6f; nls %.9f)\n",
              name, linear, quadratic, rational, k$a, k$b, c, check))
  c(y, linear, quadratic, rational)
})

fmt <- function(v) sprintf("%.17g", v)
header <- paste(c("name", paste0("lambda=", grid), "linear", "quadratic", "rational"),
                collapse = ",")
lines <- vapply(seq_along(rows), function(i)
  paste(c(names(curves)[i], fmt(rows[[i]])), collapse = ","), "")
writeLines(c(header, lines), outfile)
cat("wrote", outfile, "\n")
