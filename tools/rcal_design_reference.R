# rcal_design_reference.R -- reference values for regression calibration
# (routine 1) with the design variables (the "design" flag 1): weights,
# frequency weights, an offset and clusters.  One JSON file per case in
# tests/reference/rcal_design, read by tests/host/test_rcal_reference.cpp
# as the cases of tests/reference/rcal are.
#
#   Rscript tools/rcal_design_reference.R [outdir]   (default tests/reference/rcal_design)
#
# The functions are rcal_reference.R's (sourced), with the design:
#   - the moments weighted by omega_i = weight_i rweight_i, normalized to
#     add up to sum rweight (moment_weights); Suu pooled with the same
#     weights;
#   - the GLM fitted by stats::glm with the prior weights weight x rweight
#     and the offset;
#   - the calibration sandwich of the stacked estimating equations (each
#     observation's weighted by omega_i, the Jacobian numerical), its meat
#     summed by cluster with the plug-in's frequency rule (rcal_sandwich).
# Checks before anything is written: with Suu = 0 code 8 is the
# dispersion times the weighted GLM's inverse information, and the
# estimates are survey::svyglm's on the calibrated covariates; code 9
# with Suu = 0 is svyglm's clustered covariance without its G / (G - 1)
# where the plug-in's frequency rule and svyglm's sampling weights agree
# (frequency weights of 1, or clusters of several observations).
# Each case's data also go to NAME.csv beside it, for the kestra command
# (tests/cli/test_routines.cpp): y, z1.., the replicates x1_1.. (empty where
# missing), wt, f, off, years = exp(off), cl.
# Needs r-cran-survey besides rcal_reference.R's packages.

args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1]))
source(file.path(here, "rcal_reference.R"))
outdir <- if (length(args) >= 1) args[1] else "tests/reference/rcal_design"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
versions$survey <- as.character(packageVersion("survey"))
cat(sprintf("survey %s\n", versions$survey))

# G clusters of random sizes, as runs 1, 1, ..., 2, 2, ... over n rows.
cluster_runs <- function(n, G) sort(c(seq_len(G), sample(G, n - G, replace = TRUE)))

designs <- list(
  # Poisson counts over person-years: offset log(years), sampling-type
  # weights, every observation its own cluster
  exposure = function(sim) {
    n <- length(sim$y)
    years <- runif(n, 0.5, 3)
    eta <- drop(cbind(1, sim$Z, sim$X) %*% c(-0.4, 0.3, 0.5))
    list(y = rpois(n, years * exp(eta)), weight = round(runif(n, 0.4, 2.6), 3), rweight = rep(1, n),
         offset = log(years), cluster = seq_len(n))
  },
  # weights, frequency weights 1-3 and 30 clusters
  clustered = function(sim) {
    n <- length(sim$y)
    list(weight = round(runif(n, 0.5, 2), 3), rweight = sample(1:3, n, replace = TRUE),
         offset = rep(0, n), cluster = cluster_runs(n, 30))
  },
  # frequency weights 1-2, an offset, 20 clusters, no weight
  frequency = function(sim) {
    n <- length(sim$y)
    list(weight = rep(1, n), rweight = sample(1:2, n, replace = TRUE),
         offset = round(rnorm(n, sd = 0.3), 3), cluster = cluster_runs(n, 20))
  })

cases <- list(
  list(name = "poisson_exposure_weighted", note = "person-years exposure, weights, Suu estimated, counts 1 to 3",
       family = families$poisson_log, seed = 801, n = 150, px = 1, pz = 1, reps = 3, kchoice = 1:3,
       coefs = c(0.4, 0.3, 0.5), sigma_u = 0.5, scale = 0, make_design = designs$exposure),
  list(name = "bernoulli_weighted_clusters", note = "weights, frequency weights and 30 clusters, means (1, 0)",
       family = families$bernoulli_logit, seed = 802, n = 200, px = 1, pz = 2, reps = 2, kchoice = 1:2,
       coefs = c(-0.5, 0.6, -0.4, 0.8), sigma_u = 0.7, mx = 1, scale = 0, make_design = designs$clustered),
  list(name = "gaussian_px2_frequency_clusters", note = "frequency weights, an offset, 20 clusters, the user's Suu",
       family = families$gaussian_identity, seed = 803, n = 120, px = 2, pz = 1, reps = c(2, 2),
       kchoice = c(1, 2), coefs = c(0.5, 0.4, -0.3, 1.0), sigma_u = c(0.8, 0.6),
       suu = matrix(c(0.64, 0.05, 0.05, 0.36), 2, 2), scale = 0, make_design = designs$frequency))

# The case's data as the command reads them; the same draws as run_case's.
write_case_csv <- function(cs) {
  sim <- simulate(cs$seed, cs$n, cs$px, cs$pz, cs$reps, cs$kchoice, cs$coefs, cs$family,
                  cs$sigma_u, if (is.null(cs$mx)) 0 else cs$mx, if (is.null(cs$mz)) 0 else cs$mz)
  des <- cs$make_design(sim)
  if (!is.null(des$y)) sim$y <- des$y
  frame <- data.frame(y = sim$y)
  for (j in seq_len(cs$pz)) frame[[sprintf("z%d", j)]] <- sim$Z[, j]
  col <- 0
  for (j in seq_len(cs$px)) for (r in seq_len(cs$reps[j])) {
    col <- col + 1
    frame[[sprintf("x%d_%d", j, r)]] <- sim$reps_vars[[col]]
  }
  frame$wt <- des$weight
  frame$f <- des$rweight
  frame$off <- des$offset
  frame$years <- exp(des$offset)
  frame$cl <- des$cluster
  write_frame(frame, file.path(outdir, paste0(cs$name, ".csv")))
}

for (cs in cases) {
  run_case(cs)
  write_case_csv(cs)
}
