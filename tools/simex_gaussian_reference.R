# simex_gaussian_reference.R -- a Gaussian SIMEX case on which the rational
# extrapolant converges for the error-prone covariate but not for an
# error-free one, and R's simex package on it; read by
# tests/cli/test_routines.cpp (the rational and rational-each extrapolants).
#
#   R_LIBS=/path/to/simex Rscript tools/simex_gaussian_reference.R [dir]
#       (default tests/reference/simex; writes gaussian.csv and gaussian.json)
#
# The data: n = 400, x ~ N(1, 1) measured twice with error sd 0.7 (w1, w2),
# z ~ N(0, 1), y = 1 + 5 x + 2 z + N(0, 1) (the truth for x is 5), values
# rounded to 4 decimals.  z does not depend on x, so its level estimates are
# flat but for simulation noise, and no rational function fits them within
# the plug-in's iteration limit: the plain rational extrapolant then falls
# back to the quadratic for every coefficient, x included.
#
# R's simex (fitting.method "nonlinear" is its rational fit a + b / (c +
# lambda), by nls from the rational function through three points of the
# quadratic fit, the plug-in's start) is run with the measurement error of
# the replicate mean, sd sqrt(Suu / 2), Suu the pooled within-observation
# variance sum (w1 - w2)^2 / 2 / n as the plug-in estimates it.  The level
# estimates depend on the random stream, so the JSON holds:
#   - "theta": R's level estimates (B = 100, seed 1), one row per level
#     0, 0.5, 1, 1.5, 2, one column per coefficient (z, x, _cons);
#   - "quadratic" and "rational": R's extrapolation of those rows to lambda =
#     -1 by lm(theta ~ lambda + I(lambda^2)) and by simex:::fit.nls (null
#     where nls fails) refined to full precision (below), so that the
#     plug-in's extrapolants can be compared on the same level estimates;
#   - "simex_x": R's nonlinear SIMEX estimate of x, and "simex_x_sd" the
#     standard deviation of that estimate over 20 random streams (seeds 1 to
#     20, B = 100), the Monte Carlo noise the command's own stream adds.
# Numbers are written with 17 significant digits.

suppressMessages(library(simex))
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "tests/reference/simex"
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
cat(R.version.string, "\n", sep = "")
cat(sprintf("simex %s\n", packageVersion("simex")))

set.seed(4)
n <- 400
x <- rnorm(n, 1, 1)
z <- rnorm(n)
w1 <- x + rnorm(n, sd = 0.7)
w2 <- x + rnorm(n, sd = 0.7)
y <- 1 + 5 * x + 2 * z + rnorm(n)
data <- data.frame(y = round(y, 4), z = round(z, 4), w1 = round(w1, 4), w2 = round(w2, 4))
write.csv(data, file.path(dir, "gaussian.csv"), row.names = FALSE, quote = FALSE)

data$x <- (data$w1 + data$w2) / 2
suu <- sum((data$w1 - data$w2)^2 / 2) / n
naive <- lm(y ~ z + x, data = data, x = TRUE)
lambda <- c(0.5, 1, 1.5, 2)
names <- c("z", "x", "(Intercept)")

run <- function(seed, method) {
  set.seed(seed)
  simex(naive, SIMEXvariable = "x", measurement.error = sqrt(suu / 2), lambda = lambda, B = 100,
        fitting.method = method, jackknife.estimation = FALSE, asymptotic = FALSE)
}

fit <- run(1, "quadratic")
levels <- fit$SIMEX.estimates
levels <- levels[levels[, "lambda"] >= 0, c("lambda", names)] # row -1 is the extrapolation
theta <- levels[, names]
grid <- levels[, "lambda"]
quadratic <- sapply(names, function(d) {
  q <- lm(theta[, d] ~ grid + I(grid^2))
  unname(predict(q, newdata = data.frame(grid = -1)))
})
# The least-squares rational fit to full precision from nls's: for a given c
# the best a and b are a linear fit, and the best c is the root of the
# derivative of that profiled residual sum of squares, 2 b sum r_k / (c +
# lambda_k)^2, found by uniroot to 1e-15 within half of nls's c either side.
profile_fit <- function(y, c) {
  k <- coef(lm(y ~ I(1 / (c + grid))))
  r <- y - (k[[1]] + k[[2]] / (c + grid))
  list(a = k[[1]], b = k[[2]], slope = 2 * k[[2]] * sum(r / (c + grid)^2))
}
rational <- sapply(names, function(d) {
  start <- tryCatch(simex:::fit.nls(grid, d, theta), error = function(e) NULL)
  if (is.null(start)) return(NA)
  c0 <- coef(start[[d]])[[3]]
  root <- uniroot(function(c) profile_fit(theta[, d], c)$slope, c0 + c(-0.5, 0.5) * abs(c0), tol = 1e-15)$root
  best <- profile_fit(theta[, d], root)
  best$a + best$b / (root - 1)
})

estimates <- sapply(1:20, function(seed) {
  r <- tryCatch(run(seed, "nonlinear"), error = function(e) NULL)
  if (is.null(r)) NA else unname(coef(r)["x"])
})
cat(sprintf("nonlinear x over 20 streams: %d fitted, mean %.6f, sd %.6f\n", sum(!is.na(estimates)),
            mean(estimates, na.rm = TRUE), sd(estimates, na.rm = TRUE)))

num <- function(v) ifelse(is.na(v), "null", sprintf("%.17g", v))
vec <- function(v) paste0("[", paste(num(v), collapse = ", "), "]")
rows <- apply(theta, 1, vec)
json <- c("{",
          sprintf('  "lambda": %s,', vec(grid)),
          '  "names": ["z", "x", "_cons"],',
          sprintf('  "theta": [\n    %s\n  ],', paste(rows, collapse = ",\n    ")),
          sprintf('  "quadratic": %s,', vec(quadratic)),
          sprintf('  "rational": %s,', vec(rational)),
          sprintf('  "simex_x": %s,', num(estimates[1])),
          sprintf('  "simex_x_sd": %s', num(sd(estimates, na.rm = TRUE))),
          "}")
writeLines(json, file.path(dir, "gaussian.json"))
