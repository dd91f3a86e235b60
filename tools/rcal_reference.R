# rcal_reference.R -- reference values for the regression-calibration
# routine (routine 1), one JSON file per case, read by
# tests/unit/test_rcal_reference.cpp (the calibrated covariates, in-process)
# and tests/host/test_rcal_reference.cpp (the routine through the plug-in).
#
#   Rscript tools/rcal_reference.R [outdir]        (default tests/reference/rcal)
#
# Every case simulates a small data set with a fixed seed: error-free
# covariates Z, a true covariate X correlated with Z, replicate measurements
# W = X + U with a random number of replicates per observation (some left
# missing between present ones), and a response drawn from the GLM in X and
# Z.  It records the data in the routine's host layout (y, Z, then the
# replicate variables, missing values as null), the 28 arguments to pass
# and the values computed here:
#   - the replicate means, the pooled Suu (or the user's), nu, the moments
#     zm, wm, szz, sxz, sxx, and E[X | Wbar, Z] from the closed formula
#       EX_i = wm + [sxx sxz] [sxx + Suu/k_i, sxz; sxz', szz]^-1 (Wbar_i - wm; Z_i - zm)
#     (solve() on each observation's own matrix);
#   - the GLM fitted by stats::glm on (1, Z, EX): coefficients, deviance,
#     Pearson dispersion and the inverse information (code 2);
#   - the calibration sandwich of codes 8 and 9, with and without the Suu
#     term ("uuignore" 0 and 1): the sandwich of the stacked estimating
#     equations of the means, Suu, the moments and the GLM score at the
#     calibrated design, with a numerical Jacobian (rcal_sandwich below).
# Checks before anything is written (the script stops on a disagreement):
#   - the sandwich function with Suu = 0 and uuignore = 1 against R's own
#     estimators on the GLM with Wbar as the covariate: code 9 against
#     sandwich::sandwich (HC0), code 8 against the Pearson dispersion times
#     summary.glm's cov.unscaled;
#   - that the estimates solve the stacked equations.

suppressPackageStartupMessages({
  library(sandwich)
  library(numDeriv)
})

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/rcal"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)

versions <- list(R = R.version.string,
                 sandwich = as.character(packageVersion("sandwich")),
                 numDeriv = as.character(packageVersion("numDeriv")),
                 stats = as.character(packageVersion("stats")))
cat(R.version.string, "\n", sep = "")
cat(sprintf("sandwich %s, numDeriv %s, stats %s\n", versions$sandwich, versions$numDeriv, versions$stats))

PLUGIN_EPS <- 1e-12   # "eps" passed to the plug-in
PLUGIN_ITER <- 100    # "iter" passed to the plug-in
R_EPSILON <- 1e-15    # glm.control epsilon
R_MAXIT <- 200        # glm.control maxit
R_RESTARTS <- 3       # glm restarts from its own estimates
CHECK_TOL <- 1e-8     # the sandwich function against R's estimators (a numerical Jacobian)

## ---------------------------------------------------------------------------
## Families: the plug-in's family and link codes with R's family object.
families <- list(
  gaussian_identity = list(code = 0, link = 0, fam = gaussian("identity")),
  bernoulli_logit   = list(code = 1, link = 1, fam = binomial("logit")),
  poisson_log       = list(code = 3, link = 2, fam = poisson("log")),
  bernoulli_probit  = list(code = 1, link = 7, fam = binomial("probit")))

## ---------------------------------------------------------------------------
## Simulation

# n observations, px error-prone and pz error-free covariates; reps[j] host
# variables of replicates for each error-prone covariate; counts drawn from
# kchoice; mx and mz move the means of X and Z.  Replicate r of observation i is present for the first k_i of a
# random order of the reps slots (so missing values fall anywhere).
simulate <- function(seed, n, px, pz, reps, kchoice, coefs, family, sigma_u, mx = 0, mz = 0) {
  set.seed(seed)
  Z <- matrix(rnorm(n * pz), n, pz)
  X <- matrix(0, n, px)
  for (j in seq_len(px)) {
    X[, j] <- 0.4 + rnorm(n, sd = 0.9)
    if (pz > 0) X[, j] <- X[, j] + 0.5 * Z[, ((j - 1) %% pz) + 1]
  }
  Z <- Z + mz
  X <- X + mx
  k <- sample(kchoice, n, replace = TRUE)
  eta <- drop(cbind(1, Z, X) %*% coefs)
  mu <- family$fam$linkinv(eta)
  y <- switch(as.character(family$code),
              "0" = mu + rnorm(n, sd = 0.8),
              "1" = as.numeric(runif(n) < mu),
              "3" = rpois(n, mu))
  reps_vars <- list()
  for (j in seq_len(px)) {
    V <- matrix(NA_real_, n, reps[j])
    for (i in seq_len(n)) {
      slots <- sort(sample(reps[j], k[i]))
      V[i, slots] <- X[i, j] + rnorm(k[i], sd = sigma_u[j])
    }
    for (r in seq_len(reps[j])) reps_vars[[length(reps_vars) + 1]] <- V[, r]
  }
  list(y = y, Z = Z, X = X, k = k, reps = reps, reps_vars = reps_vars)
}

# The replicates of observation i as a k_i x px matrix, in host order.
replicate_matrix <- function(sim, i, px) {
  out <- NULL
  col <- 0
  for (j in seq_len(px)) {
    v <- vapply(sim$reps_vars[col + seq_len(sim$reps[j])], function(x) x[i], 0)
    col <- col + sim$reps[j]
    out <- cbind(out, v[!is.na(v)])
  }
  out
}

## ---------------------------------------------------------------------------
## The calibration

# The weight omega_i of each observation in the moments: weight x rweight,
# normalized to add up to the frequency count sum(rweight); 1 without a
# design (the plug-in's rcalMoments).
moment_weights <- function(design, n) {
  if (is.null(design)) return(rep(1, n))
  f <- design$rweight
  design$weight * f * sum(f) / sum(design$weight * f)
}

calibrate <- function(sim, px, pz, suu_user, design = NULL) {
  n <- length(sim$y)
  k <- sim$k
  om <- moment_weights(design, n)
  Wi <- lapply(seq_len(n), function(i) replicate_matrix(sim, i, px))
  Wbar <- t(vapply(Wi, colMeans, numeric(px)))
  if (px == 1) Wbar <- matrix(Wbar, ncol = 1)
  if (is.null(suu_user)) {
    scatter <- Reduce(`+`, lapply(seq_len(n), function(i) {
      d <- sweep(Wi[[i]], 2, Wbar[i, ])
      om[i] * crossprod(d)
    }))
    Suu <- scatter / sum(om * (k - 1))
  } else {
    Suu <- suu_user
  }
  N <- sum(om)
  K1 <- sum(om * k)
  K2 <- sum(om * k^2)
  nu <- K1 - K2 / K1
  Z <- sim$Z
  zm <- if (is.null(design)) colMeans(Z) else colSums(om * Z) / N
  wm <- colSums(om * k * Wbar) / K1
  Zc <- sweep(Z, 2, zm)
  Wc <- sweep(Wbar, 2, wm)
  szz <- crossprod(Zc, om * Zc) / (N - 1)
  sxz <- crossprod(Wc, om * k * Zc) / nu
  sxx <- (crossprod(Wc, om * k * Wc) - (N - 1) * Suu) / nu
  EX <- matrix(0, n, px)
  for (i in seq_len(n)) {
    Sigma <- rbind(cbind(sxx + Suu / k[i], sxz), cbind(t(sxz), szz))
    EX[i, ] <- wm + cbind(sxx, sxz) %*% solve(Sigma, c(Wbar[i, ] - wm, Z[i, ] - zm))
  }
  list(Wi = Wi, Wbar = Wbar, Suu = Suu, nu = nu, zm = zm, wm = wm, szz = szz, sxz = sxz,
       sxx = sxx, EX = EX, om = om, N = N)
}

# glm's working weights and residuals belong to the iterate before its
# last update; restarting from its own estimates makes that update vanish.
# With a design: the prior weights weight x rweight and the offset.
fit_glm <- function(y, Z, Xc, family, design = NULL) {
  D <- cbind(Z, Xc)
  control <- glm.control(epsilon = R_EPSILON, maxit = R_MAXIT)
  pw <- if (is.null(design)) NULL else design$weight * design$rweight
  off <- if (is.null(design)) NULL else design$offset
  fit <- suppressWarnings(glm(y ~ D, family = family$fam, control = control, weights = pw, offset = off))
  for (r in seq_len(R_RESTARTS))
    fit <- suppressWarnings(glm(y ~ D, family = family$fam, control = control, weights = pw,
                                offset = off, start = coef(fit)))
  fit
}

# The Pearson dispersion; with a design, as the plug-in counts its degrees
# of freedom: sum rweight - p.
pearson <- function(fit, design = NULL) {
  if (is.null(design)) return(sum(residuals(fit, "pearson")^2) / df.residual(fit))
  sum(residuals(fit, "pearson")^2) / (sum(design$rweight) - length(coef(fit)))
}

## ---------------------------------------------------------------------------
## The calibration sandwich (codes 8 and 9): the sandwich of the stacked
## estimating equations of the whole two-step estimator, with a numerical
## Jacobian (numDeriv, Richardson extrapolation) for the bread.
##
## Parameters theta = (wm, zm, [vech Suu], vech sxx, sxz, vech szz, beta),
## beta in the GLM's order (1, Z, X); per observation, with rw = Wbar_i - wm,
## rz = Z_i - zm, d_r the deviations of the replicates from Wbar_i:
##   k_i rw                                     (wm: the count-weighted mean)
##   rz                                         (zm)
##   sum_r d_r d_r' - (k_i - 1) Suu             (Suu, only when it is estimated
##                                               and its term is kept)
##   k_i rw rw' - (n-1)/n Suu - nu/n sxx        (sxx)
##   k_i rw rz' - nu/n sxz                      (sxz)
##   rz rz' - (n-1)/n szz                       (szz)
##   w_i (y_i - mu(x_i' beta)) x_i              (the GLM score at the
##                                               calibrated row x_i(theta))
## whose solution is the estimator itself.  w_i = mu'(eta_i) / V(mu_i) is
## held at the fit, so the beta block of the Jacobian is the expected
## information (the same for the canonical links).  A given Suu, or one
## whose term is left out ("uuignore" 1), is a constant.  Meat: the sum of
## psi_i psi_i' (code 9); code 8 replaces its score block by the Pearson
## dispersion times the information.  cov = J^-1 meat J^-T, beta block.

vech_index <- function(m) which(lower.tri(diag(m), diag = TRUE))
from_vech <- function(v, m) {
  M <- matrix(0, m, m)
  M[lower.tri(M, diag = TRUE)] <- v
  M[upper.tri(M)] <- t(M)[upper.tri(M)]
  M
}

## With a design each observation's equations are weighted by omega_i (the
## GLM score too: its solution is the same), and the meat sums a_i psi_i
## over each cluster (runs of cluster numbers), a_i = omega_i when some
## cluster holds several observations, else sqrt(rweight_i) c weight_i
## (c the normalization of omega), the frequency rule of the plug-in's
## sandwich; code 8's model meat is then c disp sum omega g x x'.
rcal_sandwich <- function(y, Wbar, Z, k, Wi, cal, fit, covType, suu_term, family, plan = NULL) {
  n <- length(y)
  om <- cal$om
  N <- cal$N
  px <- ncol(Wbar)
  pz <- ncol(Z)
  p <- 1 + px + pz
  nu <- cal$nu
  K <- sum(k - 1)
  hx <- vech_index(px)
  hz <- vech_index(pz)
  # layout of theta
  sizes <- c(wm = px, zm = pz, suu = if (suu_term) length(hx) else 0, sxx = length(hx),
             sxz = px * pz, szz = length(hz), beta = p)
  ends <- cumsum(sizes)
  part <- function(name) if (sizes[[name]] == 0) integer(0) else (ends[[name]] - sizes[[name]] + 1):ends[[name]]
  unpack <- function(th) {
    list(wm = th[part("wm")], zm = th[part("zm")],
         Suu = if (suu_term) from_vech(th[part("suu")], px) else cal$Suu,
         sxx = from_vech(th[part("sxx")], px),
         sxz = matrix(th[part("sxz")], px, pz),
         szz = if (pz > 0) from_vech(th[part("szz")], pz) else matrix(0, 0, 0),
         beta = th[part("beta")])
  }
  theta_hat <- c(cal$wm, cal$zm, if (suu_term) cal$Suu[hx], cal$sxx[hx], c(cal$sxz),
                 if (pz > 0) cal$szz[hz], unname(coef(fit)))
  eta_hat <- fit$linear.predictors
  mu_hat <- family$fam$linkinv(eta_hat)
  w <- family$fam$mu.eta(eta_hat) / family$fam$variance(mu_hat)
  scatter <- lapply(seq_len(n), function(i) crossprod(sweep(Wi[[i]], 2, Wbar[i, ])))

  # the calibrated rows (1, Z, EX) at theta
  design <- function(t) {
    EX <- matrix(0, n, px)
    for (kk in unique(k)) {
      rows <- which(k == kk)
      Sigma <- rbind(cbind(t$sxx + t$Suu / kk, t$sxz), cbind(t(t$sxz), t$szz))
      L <- cbind(t$sxx, t$sxz) %*% solve(Sigma)
      S <- cbind(sweep(Wbar[rows, , drop = FALSE], 2, t$wm), sweep(Z[rows, , drop = FALSE], 2, t$zm))
      EX[rows, ] <- sweep(S %*% t(L), 2, t$wm, "+")
    }
    cbind(1, Z, EX)
  }
  # psi_i by row, n x length(theta), per unit of weight
  psi_unit <- function(th) {
    t <- unpack(th)
    rw <- sweep(Wbar, 2, t$wm)
    rz <- sweep(Z, 2, t$zm)
    out <- matrix(0, n, length(th))
    out[, part("wm")] <- k * rw
    out[, part("zm")] <- rz
    for (i in seq_len(n)) {
      if (suu_term) out[i, part("suu")] <- (scatter[[i]] - (k[i] - 1) * t$Suu)[hx]
      out[i, part("sxx")] <- (k[i] * outer(rw[i, ], rw[i, ]) - (N - 1) / N * t$Suu - nu / N * t$sxx)[hx]
      if (pz > 0) {
        out[i, part("sxz")] <- c(k[i] * outer(rw[i, ], rz[i, ]) - nu / N * t$sxz)
        out[i, part("szz")] <- (outer(rz[i, ], rz[i, ]) - (N - 1) / N * t$szz)[hz]
      }
    }
    X <- design(t)
    mu <- family$fam$linkinv(drop(X %*% t$beta) + offset)
    out[, part("beta")] <- w * (y - mu) * X
    out
  }
  psi <- function(th) om * psi_unit(th)
  offset <- if (is.null(plan)) 0 else plan$offset

  P0 <- psi(theta_hat)
  total <- colSums(P0)
  stopifnot(max(abs(total)) <= 1e-8 * max(1, max(abs(P0))))   # theta_hat solves them
  J <- numDeriv::jacobian(function(th) colSums(psi(th)), theta_hat)
  if (is.null(plan)) {
    meat <- crossprod(P0)
    scale <- 1
  } else {
    scale <- sum(plan$rweight) / sum(plan$weight * plan$rweight)
    grouped <- anyDuplicated(plan$cluster) > 0
    a <- if (grouped) om else sqrt(plan$rweight) * scale * plan$weight
    meat <- crossprod(rowsum(a * psi_unit(theta_hat), plan$cluster, reorder = FALSE))
  }
  b <- part("beta")
  if (covType == 8) {
    X <- design(unpack(theta_hat))
    g <- family$fam$mu.eta(eta_hat)^2 / family$fam$variance(mu_hat)
    meat[b, b] <- scale * pearson(fit, plan) * crossprod(sqrt(om * g) * X)
  }
  Ji <- solve(J)
  (Ji %*% meat %*% t(Ji))[b, b]
}

## ---------------------------------------------------------------------------
## JSON, numbers with 17 significant digits

# jstr and arg_text; this script writes its numbers, vectors and matrices
# its own way (null for NA, one-line matrices), so it redefines those
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])), "reference_json.R"))
num <- function(x) ifelse(is.na(x), "null", sprintf("%.17g", x))
jvec <- function(v) paste0("[", paste(num(v), collapse = ", "), "]")
jmat <- function(m) {
  if (length(m) == 0) return("[]")
  paste0("[", paste(apply(m, 1, jvec), collapse = ", "), "]")
}
jsym <- function(m) jmat((m + t(m)) / 2)
jstrs <- function(v) paste0("[", paste(vapply(v, jstr, ""), collapse = ", "), "]")


plugin_args <- function(cs, n) {
  c("1", "0",                                    # routine, debug
    arg_text(cs$family$code), "0", arg_text(cs$family$link), "0",
    arg_text(PLUGIN_EPS), arg_text(PLUGIN_ITER),
    arg_text(cs$scale),
    "9",                                         # covType: the tests set each code
    "0", "0", "20240611",                        # brep, boottrim, seed
    arg_text(1 + cs$px + cs$pz), arg_text(n),    # nvars, nobs
    "b", "V", ".", "1",                          # betaname, vcename, bootfile, intercept
    "suu", arg_text(if (is.null(cs$suu)) 1 else 0), "0",   # suuname, uutype, uuignore
    "sxx", "sxz", "szz",
    arg_text(cs$px), arg_text(n * sum(cs$reps)), "w")
}

## ---------------------------------------------------------------------------

# The anchors of a case with a design (weights, offset, clusters), with
# Suu = 0 and uuignore = 1, where the estimator is the weighted GLM on
# Wbar: its estimates are survey::svyglm's on the calibrated covariates
# (always: the weights and the offset enter the fit alike), and where the
# frequency weights are 1 or the clusters group observations (so that the
# plug-in's frequency rule is svyglm's sampling weight) code 9 is svyglm's
# covariance without its small-sample factor G / (G - 1).
design_anchors <- function(cs, sim, cal, fit, des, Wbar, v9) {
  stopifnot(requireNamespace("survey", quietly = TRUE))
  frame <- data.frame(y = sim$y, pw = des$weight * des$rweight, cl = des$cluster, off = des$offset)
  D <- cbind(sim$Z, cal$EX)
  frame$D <- D
  svy <- survey::svydesign(ids = ~cl, weights = ~pw, data = frame)
  quasi <- switch(cs$family$fam$family, poisson = quasipoisson(cs$family$fam$link),
                  binomial = quasibinomial(cs$family$fam$link), cs$family$fam)
  sfit <- suppressWarnings(survey::svyglm(y ~ D, design = svy, family = quasi, offset = off,
                                          control = glm.control(epsilon = R_EPSILON, maxit = R_MAXIT)))
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  rb <- rel(unname(coef(sfit)), unname(coef(fit)))
  frame$D <- cbind(sim$Z, Wbar)
  svy0 <- survey::svydesign(ids = ~cl, weights = ~pw, data = frame)
  sfit0 <- suppressWarnings(survey::svyglm(y ~ D, design = svy0, family = quasi, offset = off,
                                           control = glm.control(epsilon = R_EPSILON, maxit = R_MAXIT)))
  G <- length(unique(des$cluster))
  if (anyDuplicated(des$cluster) > 0 || all(des$rweight == 1)) {
    rv <- rel(v9, unname(vcov(sfit0)) * (G - 1) / G)
    cat(sprintf("%-28s beta vs svyglm %.1e, code 9 (Suu = 0) vs svyglm %.1e\n", cs$name, rb, rv))
    stopifnot(rv < CHECK_TOL)
  } else {
    cat(sprintf("%-28s beta vs svyglm %.1e\n", cs$name, rb))
  }
  stopifnot(rb < CHECK_TOL)
}

run_case <- function(cs) {
  sim <- simulate(cs$seed, cs$n, cs$px, cs$pz, cs$reps, cs$kchoice, cs$coefs, cs$family,
                  cs$sigma_u, if (is.null(cs$mx)) 0 else cs$mx, if (is.null(cs$mz)) 0 else cs$mz)
  # a design: weight, rweight, offset, cluster (and a response drawn with
  # the offset), made from the simulation
  des <- if (is.null(cs$make_design)) NULL else cs$make_design(sim)
  if (!is.null(des$y)) sim$y <- des$y
  n <- cs$n
  cal <- calibrate(sim, cs$px, cs$pz, cs$suu, des)
  fit <- fit_glm(sim$y, sim$Z, cal$EX, cs$family, des)
  stopifnot(fit$converged)
  Wbar <- cal$Wbar
  cov <- list()
  for (code in c(8, 9)) for (ui in c(0, 1)) {
    cov[[sprintf("%d_%d", code, ui)]] <-
      rcal_sandwich(sim$y, Wbar, sim$Z, sim$k, cal$Wi, cal, fit, code, is.null(cs$suu) && ui == 0,
                    cs$family, des)
  }

  # The anchors: with Suu = 0 and uuignore = 1 the sandwich is R's own
  # estimators on the GLM with Wbar as the covariate.
  cal0 <- calibrate(sim, cs$px, cs$pz, matrix(0, cs$px, cs$px), des)
  stopifnot(max(abs(cal0$EX - Wbar)) < 1e-12 * max(1, abs(Wbar)))
  fit0 <- fit_glm(sim$y, sim$Z, Wbar, cs$family, des)
  v9 <- rcal_sandwich(sim$y, Wbar, sim$Z, sim$k, cal$Wi, cal0, fit0, 9, FALSE, cs$family, des)
  v8 <- rcal_sandwich(sim$y, Wbar, sim$Z, sim$k, cal$Wi, cal0, fit0, 8, FALSE, cs$family, des)
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  if (is.null(des)) {
    hc0 <- unname(sandwich(fit0))
    eim <- unname(summary(fit0)$cov.unscaled) * pearson(fit0)
    cat(sprintf("%-28s code 9 vs HC0 %.1e, code 8 vs disp x EIM %.1e\n", cs$name,
                rel(v9, hc0), rel(v8, eim)))
    stopifnot(rel(v9, hc0) < CHECK_TOL, rel(v8, eim) < CHECK_TOL)
  } else {
    # code 8 with Suu = 0: the dispersion times the weighted GLM's inverse
    # information
    eim <- unname(summary(fit0)$cov.unscaled) * pearson(fit0, des)
    cat(sprintf("%-28s code 8 (Suu = 0) vs disp x EIM %.1e\n", cs$name, rel(v8, eim)))
    stopifnot(rel(v8, eim) < CHECK_TOL)
    design_anchors(cs, sim, cal, fit, des, Wbar, v9)
  }

  variables <- c(list(sim$y), lapply(seq_len(cs$pz), function(j) sim$Z[, j]), sim$reps_vars)
  if (!is.null(des)) variables <- c(variables, list(des$weight, des$cluster, des$offset, des$rweight))
  suu_in <- if (is.null(cs$suu)) matrix(0, cs$px, cs$px) else cs$suu
  lines <- c(
    "{",
    sprintf("  \"name\": %s,", jstr(cs$name)),
    sprintf("  \"note\": %s,", jstr(cs$note)),
    sprintf("  \"generated_by\": {\"script\": \"tools/%s\", \"R\": %s, \"sandwich\": %s, \"numDeriv\": %s, \"stats\": %s},",
            if (is.null(des)) "rcal_reference.R" else "rcal_design_reference.R",
            jstr(versions$R), jstr(versions$sandwich), jstr(versions$numDeriv), jstr(versions$stats)),
    sprintf("  \"args\": %s,", jstrs(c(plugin_args(cs, n), if (!is.null(des)) c("0", "1")))),
    sprintf("  \"px\": %d, \"pz\": %d,", cs$px, cs$pz),
    sprintf("  \"w\": %s,", jvec(c(0, cs$reps))),
    sprintf("  \"suu_in\": %s,", jmat(suu_in)),
    "  \"variables\": [",
    paste0("    ", vapply(variables, jvec, ""), collapse = ",\n"),
    "  ],",
    sprintf("  \"k\": %s,", jvec(sim$k)),
    sprintf("  \"wbar\": %s,", jmat(Wbar)),
    sprintf("  \"suu\": %s,", jmat(cal$Suu)),
    sprintf("  \"nu\": %s,", num(cal$nu)),
    sprintf("  \"zm\": %s,", jvec(cal$zm)),
    sprintf("  \"wm\": %s,", jvec(cal$wm)),
    sprintf("  \"szz\": %s,", jmat(cal$szz)),
    sprintf("  \"sxz\": %s,", jmat(cal$sxz)),
    sprintf("  \"sxx\": %s,", jmat(cal$sxx)),
    sprintf("  \"ex\": %s,", jmat(cal$EX)),
    sprintf("  \"beta\": %s,", jvec(unname(coef(fit)))),
    sprintf("  \"deviance\": %s,", num(deviance(fit))),
    sprintf("  \"dispersion\": %s,", num(pearson(fit, des))),
    "  \"cov\": {",
    sprintf("    \"2\": %s,", jsym(unname(summary(fit)$cov.unscaled))),
    sprintf("    \"8\": %s,", jsym(cov[["8_0"]])),
    sprintf("    \"9\": %s,", jsym(cov[["9_0"]])),
    sprintf("    \"8_uuignore\": %s,", jsym(cov[["8_1"]])),
    sprintf("    \"9_uuignore\": %s", jsym(cov[["9_1"]])),
    "  }",
    "}")
  writeLines(lines, file.path(outdir, paste0(cs$name, ".json")))
}

cases <- list(
  list(name = "gaussian_px1_pz1", note = "Suu estimated, counts 2 and 3",
       family = families$gaussian_identity, seed = 701, n = 60, px = 1, pz = 1, reps = 3,
       kchoice = 2:3, coefs = c(0.8, -0.5, 1.1), sigma_u = 0.6, scale = 0),
  list(name = "bernoulli_px2_pz1", note = "Suu estimated, counts 1 to 3",
       family = families$bernoulli_logit, seed = 702, n = 150, px = 2, pz = 1, reps = c(3, 3),
       kchoice = 1:3, coefs = c(-0.3, 0.6, 0.9, -0.7), sigma_u = c(0.5, 0.7), scale = 0),
  list(name = "poisson_px1_pz2_user", note = "the user's Suu, counts 1 and 2, scaling on",
       family = families$poisson_log, seed = 703, n = 90, px = 1, pz = 2, reps = 2,
       kchoice = 1:2, coefs = c(0.4, 0.3, -0.25, 0.45), sigma_u = 0.5,
       suu = matrix(0.2385, 1, 1), scale = 1),
  list(name = "gaussian_px1_pz0", note = "no error-free covariate, counts 2 and 4",
       family = families$gaussian_identity, seed = 704, n = 50, px = 1, pz = 0, reps = 4,
       kchoice = c(2, 4), coefs = c(1.5, 0.9), sigma_u = 0.8, scale = 0),
  list(name = "gaussian_px2_pz2_means", note = "means away from zero, Suu estimated, every count 2",
       family = families$gaussian_identity, seed = 705, n = 120, px = 2, pz = 2, reps = c(2, 2),
       kchoice = c(2, 2), coefs = c(0.5, 0.4, -0.3, 1.0, 0.7), sigma_u = c(1.0, 0.8), mx = 2, mz = 1,
       scale = 0),
  list(name = "bernoulli_px1_pz2_means", note = "means away from zero, Suu estimated, counts 2 and 3",
       family = families$bernoulli_logit, seed = 706, n = 200, px = 1, pz = 2, reps = 3,
       kchoice = 2:3, coefs = c(-1.6, 0.5, -0.4, 0.8), sigma_u = 0.9, mx = 2, mz = 1, scale = 0),
  list(name = "poisson_px2_pz0_user_means", note = "the user's Suu, no error-free covariate, counts 1 to 3",
       family = families$poisson_log, seed = 707, n = 100, px = 2, pz = 0, reps = c(3, 3),
       kchoice = 1:3, coefs = c(-0.2, 0.35, 0.25), sigma_u = c(0.6, 0.5),
       suu = matrix(c(0.36, 0.05, 0.05, 0.25), 2, 2), mx = 1, scale = 0),
  list(name = "bernoulli_probit_px1_pz1_means", note = "a link that is not canonical, means (3, 0), counts 1 and 2",
       family = families$bernoulli_probit, seed = 708, n = 200, px = 1, pz = 1, reps = 2,
       kchoice = 1:2, coefs = c(-1.5, 0.4, 0.45), sigma_u = 0.7, mx = 3, scale = 0))

# Sourced (by rcal_design_reference.R) it only defines the functions.
if (sys.nframe() == 0L) for (cs in cases) run_case(cs)
