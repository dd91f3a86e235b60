# rcalval_sandwich_montecarlo.R -- Monte Carlo check of the standard errors
# of regression calibration from a validation subsample (routine 1 with the
# design flags 2 and 2 + 32) through `kestra rcal --true`.  Not part of the
# test suite and never run by CI: it checks, over independent simulated
# data sets, that the stacked sandwich (`--vce sandwich`) is as large as
# the spread of the estimates it describes:
#
#   - for each design and coefficient (intercept, z, x): the mean standard
#     error over the data sets divided by the standard deviation of the
#     estimates over the data sets ("se/sd", with its Monte Carlo error);
#   - the share of the data sets whose 95% interval (estimate +- 1.96 se)
#     covers the target: the coefficient the data were drawn with for the
#     linear outcome (where the calibration is consistent), and for the
#     logistic and Poisson outcomes, where regression calibration is an
#     approximation with a bias of its own, the mean of the estimates over
#     the data sets (the estimator's own limit, which its standard error
#     describes); the coverage of the true coefficient is shown beside it.
#
#   Rscript tools/rcalval_sandwich_montecarlo.R [data sets] [kestra]
#       (defaults 2000, build/release/bin/kestra)
#
# It uses parallel::mclapply on 4 cores; every data set has its own seed,
# so the figures are the same from run to run.
#
# Model, n = 1000 observations per data set, 250 of them (a random quarter)
# a validation subsample where x itself is measured:
#   x ~ N(2, 1)                                    the true covariate
#   z = 1 + 0.5 (x - 2) + N(0, 0.75)               error-free, var 1, corr 0.5 with x
#   w1, w2 = x + u, u ~ N(0, 0.8^2)                two replicates (their mean is W)
#   eta = -1 + 0.5 z + 1 x (linear, logistic); 0.2 + 0.3 z + 0.4 x (Poisson)
# Means away from zero make the intercept lean on the calibration model.
# Monte Carlo error: with R data sets a ratio se/sd is off by about
# 1 / sqrt(2 (R - 1)) of itself (1.6% for R = 2000, 3.2% for 500), a
# coverage by sqrt(0.95 0.05 / R) (0.5%, 1.0%): 500 data sets leave a
# coverage of 95% outside 93-97% for one coefficient in twenty, so the
# default is 2000.  The script prints PASS or FAIL for each
# ratio against [0.9, 1.1] and each coverage against [0.93, 0.97], and
# exits with status 1 when one fails.

suppressPackageStartupMessages(library(parallel))

args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 2000L
kestra <- if (length(args) >= 2) args[2] else "build/release/bin/kestra"
stopifnot(file.exists(kestra), n_sets >= 10)

cat(R.version.string, "\n", sep = "")

N <- 1000
N_VALIDATION <- 250
MU <- c(x = 2, z = 1)
ZX <- 0.5
SIGMA_U <- 0.8
CORES <- 4
SEED <- 20270102
RATIO_BAND <- c(0.9, 1.1)
COVER_BAND <- c(0.93, 0.97)
Z95 <- qnorm(0.975)

designs <- data.frame(
  family = c("gaussian", "gaussian", "bernoulli", "poisson"),
  calibrate_all = c(FALSE, TRUE, FALSE, FALSE),
  stringsAsFactors = FALSE)
coefs <- list(gaussian = c("_cons" = -1, z = 0.5, x = 1), bernoulli = c("_cons" = -1, z = 0.5, x = 1),
              poisson = c("_cons" = 0.2, z = 0.3, x = 0.4))

json_array <- function(text, key) {
  m <- regmatches(text, regexpr(sprintf('"%s": \\[[^]]*\\]', key), text))
  if (length(m) == 0) return(NULL)
  items <- strsplit(sub("^[^[]*\\[", "", sub("\\]$", "", m)), ",")[[1]]
  gsub('^\\s*"?|"?\\s*$', "", items)
}

one_set <- function(d, s, dir) {
  set.seed(SEED + 1000003L * d + s)
  family <- designs$family[d]
  beta <- coefs[[family]]
  x <- rnorm(N, MU[["x"]])
  z <- MU[["z"]] + ZX * (x - MU[["x"]]) + rnorm(N, sd = sqrt(1 - ZX^2))
  w1 <- x + rnorm(N, sd = SIGMA_U)
  w2 <- x + rnorm(N, sd = SIGMA_U)
  eta <- beta[["_cons"]] + beta[["z"]] * z + beta[["x"]] * x
  y <- switch(family, gaussian = eta + rnorm(N), bernoulli = rbinom(N, 1, plogis(eta)),
              poisson = rpois(N, exp(eta)))
  v <- rep(0, N)
  v[sample(N, N_VALIDATION)] <- 1
  file <- file.path(dir, sprintf("d%d_s%d.csv", d, s))
  write.csv(data.frame(y = y, z = z, w1 = w1, w2 = w2, v = v, x = ifelse(v == 1, x, NA)), file,
            row.names = FALSE, na = "")
  on.exit(unlink(file))
  cmd <- c("rcal", shQuote(file), "y", "z", "x", "--me", shQuote("x=w1 w2"), "--family", family,
           "--validation", "v", "--true", "x", if (designs$calibrate_all[d]) "--calibrate-all", "--json")
  out <- suppressWarnings(system2(kestra, cmd, stdout = TRUE, stderr = FALSE))
  row <- setNames(rep(NA_real_, 6), c(paste0("b.", names(beta)), paste0("se.", names(beta))))
  if (!is.null(attr(out, "status"))) return(row)
  text <- paste(out, collapse = "")
  names <- json_array(text, "names")
  b <- setNames(as.numeric(json_array(text, "beta")), names)
  se <- setNames(as.numeric(json_array(text, "se")), names)
  row[paste0("b.", names(beta))] <- b[names(beta)]
  row[paste0("se.", names(beta))] <- se[names(beta)]
  row
}

dir <- tempfile("rcalval_mc")
dir.create(dir)
started <- Sys.time()
results <- lapply(seq_len(nrow(designs)), function(d) {
  do.call(rbind, mclapply(seq_len(n_sets), function(s) one_set(d, s, dir), mc.cores = CORES))
})
unlink(dir, recursive = TRUE)
cat(sprintf("%d data sets of %d observations (%d validation rows) per design, in %.0f s\n",
            n_sets, N, N_VALIDATION, as.numeric(Sys.time() - started, units = "secs")))
cat(sprintf("x ~ N(%g, 1), corr(x, z) %g, two replicates of error sd %g\n\n", MU[["x"]], ZX, SIGMA_U))

failed <- FALSE
judge <- function(value, band) {
  ok <- is.finite(value) && value >= band[1] && value <= band[2]
  if (!ok) failed <<- TRUE
  if (ok) "PASS" else "FAIL"
}
cat(sprintf("%-9s %-10s %-5s %8s %8s %8s | %7s %7s %5s | %7s %7s %5s\n", "family", "validation", "coef",
            "true", "mean", "sd", "se/sd", "(mc)", "", "cover", "(true)", ""))
for (d in seq_len(nrow(designs))) {
  r <- results[[d]]
  family <- designs$family[d]
  beta <- coefs[[family]]
  for (b in names(beta)) {
    est <- r[, paste0("b.", b)]
    se <- r[, paste0("se.", b)]
    ok <- is.finite(est) & is.finite(se)
    est <- est[ok]; se <- se[ok]
    ratio <- mean(se) / sd(est)
    mc <- ratio * sqrt(1 / (2 * (length(est) - 1)) + var(se) / (length(se) * mean(se)^2))
    target <- if (family == "gaussian") beta[[b]] else mean(est)
    cover <- mean(abs(est - target) <= Z95 * se)
    cover_true <- mean(abs(est - beta[[b]]) <= Z95 * se)
    cat(sprintf("%-9s %-10s %-5s %8.3f %8.4f %8.4f | %7.3f (%5.3f) %5s | %7.3f %7.3f %5s\n", family,
                if (designs$calibrate_all[d]) "calibrated" else "true x", b, beta[[b]], mean(est), sd(est),
                ratio, mc, judge(ratio, RATIO_BAND), cover, cover_true, judge(cover, COVER_BAND)))
  }
}
if (failed) quit(status = 1)
