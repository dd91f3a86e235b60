# simex_design_reference.R -- SIMEX with prior weights, an offset and each
# row's own measurement-error variance, and the jackknife variance of
# Stefanski and Cook, against R's simex package; read by
# tests/host/test_simex_design.cpp and tests/cli/test_routines.cpp (the
# last two cases, through the command).
#
#   R_LIBS=/path/to/simex Rscript tools/simex_design_reference.R [dir]
#       (default tests/reference/simex; writes design.csv and design.json)
#
# The data (design.csv, n = 400): z ~ N(0, 1), x = 0.3 z + N(0, 1), each
# row's error variance s2 ~ U(0.1, 0.5) and its one measurement
# w = x + N(0, s2); prior weights wt ~ U(0.5, 2) and an offset off ~
# N(0, 0.2^2); y = 1 + 0.5 z + x + off + N(0, 4 / wt) and d ~
# Bernoulli(plogis(-0.5 + 0.5 z + x + off)); values rounded to 4 decimals.
# (The Gaussian dispersion is about 4, so that a covariance left unscaled
# by it shows.)
# Columns: y, d, z, w, wt, off, s2, one (1s) and zero (0s), so that the
# host test can hand the plug-in its layouts straight from the file.
#
# Cases (each in design.json: "naive" and "naive_cov", R's glm on w, and
# "estimate"/"jackknife" with their spreads):
#   gaussian_weighted  glm(y ~ z + w, gaussian, weights = wt, offset = off),
#                      measurement.error = sqrt(s2) per row
#   logistic_weighted  glm(d ~ z + w, binomial, weights = wt, offset = off),
#                      the same errors (non-integer weights: R warns, the
#                      estimates are the weighted likelihood's)
#   logistic_rows      glm(d ~ z + w, binomial) with the rows' own errors (the
#                      command's --me-var s2)
#   logistic_common    glm(d ~ z + w, binomial), one error sd sqrt(0.3) for
#                      every row (the plug-in's --suu 0.3 with one replicate)
# all with lambda 0.5, 1, 1.5, 2, the quadratic extrapolant and
# jackknife.estimation = "quadratic" (simex's default; its variance at a
# level is the mean of the B fits' vcov less the sample covariance of
# their estimates, and at level 0 the naive fit's vcov).  SIMEX draws its
# errors from R's own stream, which the plug-in does not share, so the
# SIMEX estimate and the jackknife variance are known only within
# simulation error: each case is run with S = 10 seeds of B = 200, and the
# JSON holds the mean over the seeds ("estimate", "jackknife", row by row,
# coefficients in the order z, w, (Intercept)) and the standard deviation
# of one B = 200 run about it ("estimate_sd", "jackknife_sd").  A run of B'
# simulations then differs from the mean by about
#   sd sqrt(200 / B' + 1 / 10),
# which the tests allow four times over.  Numbers with 17 digits.

suppressMessages(library(simex))
source("tools/reference_json.R")
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[1] else "tests/reference/simex"
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
cat(R.version.string, "\n", sep = "")
cat(sprintf("simex %s\n", packageVersion("simex")))

set.seed(20270102)
n <- 400
z <- rnorm(n)
x <- 0.3 * z + rnorm(n)
s2 <- runif(n, 0.1, 0.5)
w <- x + rnorm(n, sd = sqrt(s2))
wt <- runif(n, 0.5, 2)
off <- rnorm(n, sd = 0.2)
y <- 1 + 0.5 * z + x + off + rnorm(n, sd = 2 / sqrt(wt))
d <- rbinom(n, 1, plogis(-0.5 + 0.5 * z + x + off))
r4 <- function(v) round(v, 4)
data <- data.frame(y = r4(y), d = d, z = r4(z), w = r4(w), wt = r4(wt), off = r4(off), s2 = r4(s2),
                   one = 1, zero = 0)
writeLines(c(paste(names(data), collapse = ","),
             do.call(paste, c(lapply(data, csv_cells), sep = ","))),
           file.path(dir, "design.csv"))

# the variables the models' calls name, as simex's update() finds them
y <- data$y; d <- data$d; z <- data$z; w <- data$w; wt <- data$wt; off <- data$off; s2 <- data$s2
common <- 0.3
lambda <- c(0.5, 1, 1.5, 2)
S <- 10
B <- 200
order <- c("z", "w", "(Intercept)")

cases <- list(
  gaussian_weighted = list(fit = function() glm(y ~ z + w, family = gaussian, weights = wt, offset = off,
                                                x = TRUE),
                           sd = sqrt(s2)),
  logistic_weighted = list(fit = function() suppressWarnings(glm(d ~ z + w, family = binomial, weights = wt,
                                                                 offset = off, x = TRUE)),
                           sd = sqrt(s2)),
  logistic_rows = list(fit = function() glm(d ~ z + w, family = binomial, x = TRUE), sd = sqrt(s2)),
  logistic_common = list(fit = function() glm(d ~ z + w, family = binomial, x = TRUE), sd = sqrt(common))
)

out <- c("{")
for (name in names(cases)) {
  case <- cases[[name]]
  naive <- case$fit()
  runs <- lapply(1:S, function(seed) {
    set.seed(seed)
    fit <- suppressWarnings(simex(naive, SIMEXvariable = "w", measurement.error = case$sd, lambda = lambda,
                                  B = B, fitting.method = "quadratic", jackknife.estimation = "quadratic",
                                  asymptotic = FALSE))
    list(b = coef(fit)[order], v = fit$variance.jackknife[order, order])
  })
  b <- sapply(runs, function(r) r$b)                      # 3 x S
  v <- sapply(runs, function(r) as.vector(r$v))           # 9 x S
  est <- rowMeans(b)
  est_sd <- apply(b, 1, sd)
  jk <- matrix(rowMeans(v), 3, 3)
  jk_sd <- matrix(apply(v, 1, sd), 3, 3)
  cat(sprintf("%s: estimate %s (sd %s); jackknife se %s\n", name, paste(signif(est, 5), collapse = " "),
              paste(signif(est_sd, 3), collapse = " "), paste(signif(sqrt(diag(jk)), 5), collapse = " ")))
  out <- c(out, sprintf('  "%s": {', name),
           sprintf('    "naive": %s,', jvec(coef(naive)[order])),
           sprintf('    "naive_cov": %s,', jsym(vcov(naive)[order, order])),
           sprintf('    "estimate": %s,', jvec(est)),
           sprintf('    "estimate_sd": %s,', jvec(est_sd)),
           sprintf('    "jackknife": %s,', jsym(jk)),
           sprintf('    "jackknife_sd": %s,', jmat(jk_sd)),
           sprintf('    "seeds": %d, "simulations": %d', S, B),
           if (name == tail(names(cases), 1)) "  }" else "  },")
}
out <- c(out, sprintf('  ,"common_variance": %s', num(common)), "}")
writeLines(out, file.path(dir, "design.json"))
