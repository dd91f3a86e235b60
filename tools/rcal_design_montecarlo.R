# rcal_design_montecarlo.R -- Monte Carlo check of regression calibration
# (routine 1) with a design, through `kestra rcal`: weights with an offset,
# and clusters.  Not part of the test suite and never run by CI.  For each
# design and coefficient (intercept, z, x) it prints the mean standard
# error of the calibration sandwich (`--vce sandwich`, code 9) over the data
# sets divided by the standard deviation of the estimates, and the share of
# the 95% intervals (estimate +- 1.96 se) that cover the coefficient the
# data were drawn with; PASS when the ratio lies in [0.9, 1.1] and the
# coverage in [0.93, 0.97].
#
#   Rscript tools/rcal_design_montecarlo.R [data sets] [kestra]
#       (defaults 1000, build/release/bin/kestra)
#
# Needs r-cran-jsonlite; uses parallel::mclapply on 2 cores.  The figures
# are the same from run to run: every data set has its own seed.
#
# Both designs have a Gaussian outcome, for which regression calibration
# is consistent, so the coverage is of the true coefficients:
#   x ~ N(1, 1), z = 0.5 + 0.5 (x - 1) + N(0, 0.75), w1, w2 = x + N(0, 1)
#   y = -1 + 0.5 z + 1 x + offset + e
# weighted: n = 1000; weights wt ~ U(0.5, 3) with var(e) = 1 / wt (the
#   weights the efficient fit takes), an offset ~ N(0, 0.5^2) given with
#   --offset: `--weight wt --offset off`;
# clustered: 100 clusters of 10; x, z and e each share a cluster effect
#   (x: N(0, 0.6^2) of its variance 1; e: N(0, 0.7^2) of its variance
#   1.25), so that the scores of a cluster are correlated and only the
#   clustered sandwich is right: `--cluster cl`; the unclustered
#   sandwich's ratio is shown beside it.
# Monte Carlo error: the standard deviation of the estimates is off by
# about 1 / sqrt(2 (R - 1)) of itself (2.2% for R = 1000), a coverage by
# sqrt(0.95 0.05 / R) (0.7%).

suppressPackageStartupMessages({
  library(parallel)
  library(jsonlite)
})

args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 1000L
kestra <- if (length(args) >= 2) args[2] else "build/release/bin/kestra"
stopifnot(file.exists(kestra), n_sets >= 10)
cat(R.version.string, "\n", sep = "")

BETA <- c("_cons" = -1, z = 0.5, x = 1)
CORES <- 2
SEED <- 20270102
RATIO_BAND <- c(0.9, 1.1)
COVER_BAND <- c(0.93, 0.97)
Z95 <- qnorm(0.975)
N_WEIGHTED <- 1000
CLUSTERS <- 100
CLUSTER_SIZE <- 10

CLUSTER_X_SD <- 0.6  # sd of the cluster effect of x
CLUSTER_E_SD <- 0.7  # sd of the cluster effect of the outcome's error

# x of variance 1 about 1, its part shared within a cluster ax having
# variance share; z and the replicates as the header says.
covariates <- function(n, ax = 0, share = 0) {
  x <- 1 + ax + rnorm(n, sd = sqrt(1 - share))
  z <- 0.5 + 0.5 * (x - 1) + rnorm(n, sd = sqrt(0.75))
  list(x = x, z = z, w1 = x + rnorm(n), w2 = x + rnorm(n))
}

simulate <- function(design) {
  if (design == "weighted") {
    v <- covariates(N_WEIGHTED)
    wt <- runif(N_WEIGHTED, 0.5, 3)
    off <- rnorm(N_WEIGHTED, sd = 0.5)
    y <- BETA[["_cons"]] + BETA[["z"]] * v$z + BETA[["x"]] * v$x + off + rnorm(N_WEIGHTED, sd = 1 / sqrt(wt))
    data.frame(y = y, z = v$z, w1 = v$w1, w2 = v$w2, wt = wt, off = off)
  } else {
    cl <- rep(seq_len(CLUSTERS), each = CLUSTER_SIZE)
    n <- length(cl)
    v <- covariates(n, rnorm(CLUSTERS, sd = CLUSTER_X_SD)[cl], CLUSTER_X_SD^2)
    e <- rnorm(CLUSTERS, sd = CLUSTER_E_SD)[cl] + rnorm(n)
    y <- BETA[["_cons"]] + BETA[["z"]] * v$z + BETA[["x"]] * v$x + e
    data.frame(y = y, z = v$z, w1 = v$w1, w2 = v$w2, cl = cl)
  }
}

# One kestra rcal run: the estimates and standard errors by name, or NULL.
run_kestra <- function(file, options) {
  cmd <- c("rcal", shQuote(file), "y", "z", "x", "--me", shQuote("x=w1 w2"), options, "--json")
  out <- suppressWarnings(system2(kestra, cmd, stdout = TRUE, stderr = FALSE))
  if (!is.null(attr(out, "status"))) return(NULL)
  r <- fromJSON(paste(out, collapse = "\n"))
  if (!identical(r$status, 0L)) return(NULL)
  names(r$beta) <- names(r$se) <- r$names
  list(beta = r$beta[names(BETA)], se = r$se[names(BETA)])
}

OPTIONS <- list(weighted = list(design = c("--weight", "wt", "--offset", "off")),
                clustered = list(design = c("--cluster", "cl"), plain = character()))

one_set <- function(design, s, dir) {
  set.seed(SEED + 1000003L * match(design, names(OPTIONS)) + s)
  file <- file.path(dir, sprintf("%s_%d.csv", design, s))
  write.csv(simulate(design), file, row.names = FALSE)
  on.exit(unlink(file))
  row <- setNames(rep(NA_real_, 3 * length(BETA)),
                  c(paste0("b.", names(BETA)), paste0("design.", names(BETA)), paste0("plain.", names(BETA))))
  for (kind in names(OPTIONS[[design]])) {
    r <- run_kestra(file, OPTIONS[[design]][[kind]])
    if (is.null(r)) next
    row[paste0("b.", names(BETA))] <- r$beta
    row[paste0(kind, ".", names(BETA))] <- r$se
  }
  row
}

dir <- tempfile("rcal_design_mc")
dir.create(dir)
started <- Sys.time()
results <- lapply(names(OPTIONS), function(design) {
  do.call(rbind, mclapply(seq_len(n_sets), function(s) one_set(design, s, dir), mc.cores = CORES))
})
names(results) <- names(OPTIONS)
unlink(dir, recursive = TRUE)
cat(sprintf("%d data sets per design (weighted: n = %d; clustered: %d clusters of %d), in %.0f s\n",
            n_sets, N_WEIGHTED, CLUSTERS, CLUSTER_SIZE, as.numeric(Sys.time() - started, units = "secs")))
cat(sprintf("true coefficients: _cons %g, z %g, x %g; replicate error variance 1\n\n",
            BETA[["_cons"]], BETA[["z"]], BETA[["x"]]))

failed <- FALSE
checks <- character()
cat(sprintf("%-9s %-5s %7s %8s %7s | %9s %9s | %8s\n", "design", "coef", "true", "mean", "sd",
            "se/sd", "unclust.", "cover"))
for (design in names(OPTIONS)) {
  res <- results[[design]]
  fails <- sum(!is.finite(res[, "b.x"]))
  for (b in names(BETA)) {
    est <- res[, paste0("b.", b)]
    se <- res[, paste0("design.", b)]
    ok <- is.finite(est) & is.finite(se)
    ratio <- mean(se[ok]) / sd(est[ok])
    cover <- mean(abs(est[ok] - BETA[[b]]) <= Z95 * se[ok])
    plain <- res[, paste0("plain.", b)]
    plain_ratio <- if (all(is.na(plain))) NA else mean(plain, na.rm = TRUE) / sd(est[ok])
    cat(sprintf("%-9s %-5s %7.3f %8.4f %7.4f | %9.3f %9s | %8.3f\n", design, b, BETA[[b]], mean(est[ok]),
                sd(est[ok]), ratio, if (is.na(plain_ratio)) "" else sprintf("%.3f", plain_ratio), cover))
    pass <- ratio >= RATIO_BAND[1] && ratio <= RATIO_BAND[2] && cover >= COVER_BAND[1] && cover <= COVER_BAND[2]
    if (!pass) failed <- TRUE
    checks <- c(checks, sprintf("%s  %s %s: se / sd %.3f, coverage %.3f", if (pass) "PASS" else "FAIL",
                                design, b, ratio, cover))
  }
  if (fails > 0) cat(sprintf("  (%d data sets of this design had a failed run, left out)\n", fails))
}
cat("\n", paste(checks, collapse = "\n"), "\n", sep = "")
if (failed) quit(status = 1)
