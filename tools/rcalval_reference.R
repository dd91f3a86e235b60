# rcalval_reference.R -- reference values for regression calibration from a
# calibration model (routine 1 with the design flags 2, 2 + 32 and 4), one
# JSON file per case, read by tests/host/test_rcalval_reference.cpp.
#
#   R_LIBS=/tmp/Rlib Rscript tools/rcalval_reference.R [outdir]
#                                     (default tests/reference/rcalval)
#
# mecor (the CRAN tarball, installed into a library on R_LIBS) checks the
# linear cases.
#
# Every case simulates a small data set with a fixed seed: error-free
# covariates Z, true covariates X correlated with Z, replicate measurements
# W = X + U (k_i of them, some left missing), a response from the GLM in Z
# and X.  It records the routine's host layout and arguments and:
#   - validation designs (2: the true X kept on the validation rows; 34:
#     the calibrated value used there too): the calibration model
#     lm(X_a ~ Wbar + Z) on the validation rows, the calibrated covariates,
#     the GLM fitted by stats::glm on (1, Z, EX), its inverse information
#     (code 2) and the sandwich of the stacked estimating equations of both
#     steps (codes 8 and 9), with a numerical Jacobian (numDeriv);
#   - external designs (4): the calibration model fitted, jointly for all
#     error-prone covariates (a multivariate lm, so that the covariance
#     holds the cross terms), on a separate study of the same population,
#     handed to the routine as its coefficients and covariance; the GLM on
#     the main data's calibrated covariates and the sandwich of its score
#     plus the delta-method term J V J' of the external coefficients (J the
#     numerical Jacobian of the score in them).
# Code 8 replaces the meat of the plain score by the Pearson dispersion
# times the information, keeping every term of the calibration model.
# Checks before anything is written (the script stops on a disagreement):
#   - that the estimates solve the stacked equations;
#   - for the Gaussian outcome with one error-prone covariate, the
#     estimates against mecor: method "valregcal" (validation regression
#     calibration: the true X kept on the validation rows) for design 2 and
#     method "standard" (regression calibration, beta* Lambda^-1, which for
#     a linear outcome is the fit on the calibrated covariates of every
#     row) for design 34.  mecor's variances are not the stacked sandwich:
#     valregcal's is the naive lm covariance of the last step, standard's
#     delta method takes the naive fit and the calibration model as
#     independent, which they are not on one data set; only the estimates
#     are compared.

suppressPackageStartupMessages({
  library(numDeriv)
  library(mecor)
})

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/rcalval"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)

versions <- list(R = R.version.string,
                 numDeriv = as.character(packageVersion("numDeriv")),
                 mecor = as.character(packageVersion("mecor")),
                 stats = as.character(packageVersion("stats")))
cat(R.version.string, "\n", sep = "")
cat(sprintf("numDeriv %s, mecor %s, stats %s\n", versions$numDeriv, versions$mecor, versions$stats))

PLUGIN_EPS <- 1e-12   # "eps" passed to the plug-in
PLUGIN_BTOL <- 1e-10  # "btol" passed to the plug-in
PLUGIN_ITER <- 100    # "iter" passed to the plug-in
R_EPSILON <- 1e-15    # glm.control epsilon
R_MAXIT <- 200        # glm.control maxit
R_RESTARTS <- 3       # glm restarts from its own estimates
MECOR_TOL <- 1e-10    # the estimates against mecor's (relative)
EXTERNAL_N <- 400     # observations of the external calibration study

DESIGN_VALIDATION <- 2
DESIGN_EXTERNAL <- 4
DESIGN_CALIBRATE_ALL <- 32

families <- list(
  gaussian  = list(code = 0, link = 0, fam = gaussian("identity")),
  bernoulli = list(code = 1, link = 1, fam = binomial("logit")),
  poisson   = list(code = 3, link = 2, fam = poisson("log")))

## ---------------------------------------------------------------------------
## Simulation: n rows, px error-prone and pz error-free covariates, reps
## replicate variables per error-prone covariate, counts drawn from kchoice
## (present in random slots).

simulate <- function(seed, n, px, pz, reps, kchoice, coefs, family, sigma_u) {
  set.seed(seed)
  Z <- matrix(rnorm(n * pz), n, pz)
  X <- matrix(0, n, px)
  for (j in seq_len(px)) {
    X[, j] <- 0.4 + rnorm(n, sd = 0.9)
    if (pz > 0) X[, j] <- X[, j] + 0.5 * Z[, ((j - 1) %% pz) + 1]
  }
  k <- if (length(kchoice) == 1) rep(kchoice, n) else sample(kchoice, n, replace = TRUE)
  eta <- drop(cbind(1, Z, X) %*% coefs)
  mu <- family$fam$linkinv(eta)
  y <- switch(as.character(family$code),
              "0" = mu + rnorm(n, sd = 0.8),
              "1" = as.numeric(runif(n) < mu),
              "3" = rpois(n, mu))
  reps_vars <- list()
  Wbar <- matrix(0, n, px)
  for (j in seq_len(px)) {
    V <- matrix(NA_real_, n, reps)
    for (i in seq_len(n)) {
      slots <- if (reps == 1) 1 else sort(sample(reps, k[i]))
      V[i, slots] <- X[i, j] + rnorm(k[i], sd = sigma_u[j])
      Wbar[i, j] <- mean(V[i, slots])
    }
    for (r in seq_len(reps)) reps_vars[[length(reps_vars) + 1]] <- V[, r]
  }
  list(y = y, Z = Z, X = X, k = k, Wbar = Wbar, reps_vars = reps_vars)
}

calibration_rows <- function(Wbar, Z) cbind(1, Wbar, Z)

fit_glm <- function(y, Z, Xc, family) {
  D <- cbind(Z, Xc)
  control <- glm.control(epsilon = R_EPSILON, maxit = R_MAXIT)
  fit <- glm(y ~ D, family = family$fam, control = control)
  for (r in seq_len(R_RESTARTS)) fit <- glm(y ~ D, family = family$fam, control = control,
                                            start = coef(fit))
  fit
}

pearson <- function(fit) sum(residuals(fit, "pearson")^2) / df.residual(fit)

## ---------------------------------------------------------------------------
## The stacked sandwich.  theta = (gamma_1, ..., gamma_px, beta) for the
## validation design (gamma_a the m coefficients of X_a on c = (1, Wbar, Z)),
## beta alone for the external one (gamma a constant there, its covariance
## added by the delta method).  psi_i:
##   v_i c_i (X_ia - gamma_a' c_i)     (a = 1..px; validation rows)
##   w_i (y_i - mu(x_i' beta)) x_i     (x_i = (1, Z_i, EX_i(gamma)))
## with w_i = mu'(eta_i) / V(mu_i) held at the fit.

stacked_cov <- function(sim, v, gamma, Vgamma, fit, covType, calibrate_all, family) {
  n <- length(sim$y)
  px <- ncol(sim$Wbar)
  C <- calibration_rows(sim$Wbar, sim$Z)
  m <- ncol(C)
  external <- !is.null(Vgamma)
  calibrated <- if (external || calibrate_all) rep(TRUE, n) else v == 0
  eta_hat <- fit$linear.predictors
  mu_hat <- family$fam$linkinv(eta_hat)
  w <- family$fam$mu.eta(eta_hat) / family$fam$variance(mu_hat)
  beta_hat <- unname(coef(fit))
  p <- length(beta_hat)
  design <- function(G) {
    EX <- sim$X
    EX[calibrated, ] <- C[calibrated, , drop = FALSE] %*% t(G)
    cbind(1, sim$Z, EX)
  }
  score <- function(G, beta) {
    D <- design(G)
    w * (sim$y - family$fam$linkinv(drop(D %*% beta))) * D
  }
  g_hat <- c(t(gamma))          # X_1's m coefficients first
  unpack_g <- function(th) matrix(th, px, m, byrow = TRUE)
  b <- if (external) seq_len(p) else px * m + seq_len(p)
  if (external) {
    P0 <- score(gamma, beta_hat)
    Jb <- numDeriv::jacobian(function(be) colSums(score(gamma, be)), beta_hat)
    Jg <- numDeriv::jacobian(function(th) colSums(score(unpack_g(th), beta_hat)), g_hat)
    meat <- crossprod(P0)
    if (covType == 8) meat <- pearson(fit) * crossprod(sqrt(w * family$fam$mu.eta(eta_hat)) * design(gamma))
    Ji <- solve(Jb)
    return(Ji %*% (meat + Jg %*% Vgamma %*% t(Jg)) %*% t(Ji))
  }
  psi <- function(th) {
    G <- unpack_g(th[seq_len(px * m)])
    out <- matrix(0, n, length(th))
    for (a in seq_len(px))
      out[, (a - 1) * m + seq_len(m)] <- v * drop(sim$X[, a] - C %*% G[a, ]) * C
    out[, b] <- score(G, th[b])
    out
  }
  theta_hat <- c(g_hat, beta_hat)
  P0 <- psi(theta_hat)
  stopifnot(max(abs(colSums(P0))) <= 1e-8 * max(1, max(abs(P0))))   # theta_hat solves them
  J <- numDeriv::jacobian(function(th) colSums(psi(th)), theta_hat)
  meat <- crossprod(P0)
  if (covType == 8)
    meat[b, b] <- pearson(fit) * crossprod(sqrt(w * family$fam$mu.eta(eta_hat)) * design(gamma))
  Ji <- solve(J)
  (Ji %*% meat %*% t(Ji))[b, b]
}

## ---------------------------------------------------------------------------
## JSON (null for NA, one-line matrices)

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
  a <- c("1", "0",                                    # routine, debug
         arg_text(cs$family$code), "0", arg_text(cs$family$link), "0",
         arg_text(PLUGIN_EPS), arg_text(PLUGIN_ITER), "0",
         "9",                                         # covType: the tests set each code
         "0", "0", "20240611",                        # brep, boottrim, seed
         arg_text(1 + cs$px + cs$pz), arg_text(n),    # nvars, nobs
         "b", "V", ".", "1",                          # betaname, vcename, bootfile, intercept
         "suu", "1", "0", "sxx", "sxz", "szz",
         arg_text(cs$px), arg_text(n * cs$px * cs$reps), "w",
         arg_text(PLUGIN_BTOL), arg_text(cs$design))
  c(a, "cal", "calv")
}

## ---------------------------------------------------------------------------

run_case <- function(cs) {
  sim <- simulate(cs$seed, cs$n, cs$px, cs$pz, cs$reps, cs$kchoice, cs$coefs, cs$family, cs$sigma_u)
  n <- cs$n
  px <- cs$px
  C <- calibration_rows(sim$Wbar, sim$Z)
  external <- cs$design == DESIGN_EXTERNAL
  calibrate_all <- bitwAnd(cs$design, DESIGN_CALIBRATE_ALL) != 0
  Vgamma <- NULL
  if (external) {
    # a separate study of the same population: X, one W per covariate, Z
    ext <- simulate(cs$seed + 1000, EXTERNAL_N, px, cs$pz, cs$reps, cs$kchoice, cs$coefs, cs$family,
                    cs$sigma_u)
    Ce <- calibration_rows(ext$Wbar, ext$Z)
    mfit <- lm(ext$X ~ Ce - 1)
    gamma <- t(matrix(coef(mfit), ncol(Ce), px))
    Vgamma <- unname(vcov(mfit))
    v <- rep(0, n)
  } else {
    v <- rep(0, n)
    v[sample(n, cs$nval)] <- 1
    V <- v == 1
    gamma <- t(vapply(seq_len(px), function(a) unname(coef(lm(sim$X[V, a] ~ C[V, ] - 1))), numeric(ncol(C))))
    if (px == 1 && ncol(C) == 1) gamma <- matrix(gamma, 1)
    # the covariance the routine hands back with the fitted model: the
    # multivariate least-squares fit's
    Vlm <- unname(vcov(lm(sim$X[V, , drop = FALSE] ~ C[V, ] - 1)))
  }
  EX <- sim$X
  calibrated <- if (external || calibrate_all) rep(TRUE, n) else v == 0
  EX[calibrated, ] <- C[calibrated, , drop = FALSE] %*% t(gamma)
  fit <- fit_glm(sim$y, sim$Z, EX, cs$family)
  stopifnot(fit$converged)
  cov <- list()
  for (code in c(8, 9))
    cov[[as.character(code)]] <- stacked_cov(sim, v, gamma, Vgamma, fit, code, calibrate_all, cs$family)

  mecor_beta <- NULL
  if (cs$family$code == 0 && px == 1 && !external) {
    frame <- data.frame(y = sim$y, w = sim$Wbar[, 1], x = ifelse(v == 1, sim$X[, 1], NA))
    for (j in seq_len(cs$pz)) frame[[paste0("z", j)]] <- sim$Z[, j]
    rhs <- paste(c("MeasError(substitute = w, reference = x)", paste0("z", seq_len(cs$pz))), collapse = " + ")
    method <- if (calibrate_all) "standard" else "valregcal"
    mfit <- mecor(as.formula(paste("y ~", rhs)), data = frame, method = method)
    mb <- mfit$corfit$coef
    mecor_beta <- unname(c(mb["(Intercept)"], mb[paste0("z", seq_len(cs$pz))], mb[setdiff(names(mb), c("(Intercept)", paste0("z", seq_len(cs$pz))))]))
    rel <- max(abs(mecor_beta - coef(fit)) / pmax(1, abs(coef(fit))))
    cat(sprintf("%-28s mecor %s against the fit: %.1e\n", cs$name, method, rel))
    stopifnot(rel < MECOR_TOL)
  }

  xtrue <- lapply(seq_len(px), function(a) ifelse(v == 1, sim$X[, a], NA))
  variables <- c(list(sim$y), lapply(seq_len(cs$pz), function(j) sim$Z[, j]), sim$reps_vars,
                 if (!external) c(list(v), xtrue))
  lines <- c(
    "{",
    sprintf("  \"name\": %s,", jstr(cs$name)),
    sprintf("  \"note\": %s,", jstr(cs$note)),
    sprintf("  \"generated_by\": {\"script\": \"tools/rcalval_reference.R\", \"R\": %s, \"numDeriv\": %s, \"mecor\": %s, \"stats\": %s},",
            jstr(versions$R), jstr(versions$numDeriv), jstr(versions$mecor), jstr(versions$stats)),
    sprintf("  \"args\": %s,", jstrs(plugin_args(cs, n))),
    sprintf("  \"px\": %d, \"pz\": %d, \"design\": %d, \"nval\": %d,", px, cs$pz, cs$design, as.integer(sum(v))),
    sprintf("  \"w\": %s,", jvec(c(0, rep(cs$reps, px)))),
    "  \"variables\": [",
    paste0("    ", vapply(variables, jvec, ""), collapse = ",\n"),
    "  ],",
    sprintf("  \"gamma\": %s,", jmat(gamma)),
    if (external) sprintf("  \"gamma_cov\": %s,", jsym(Vgamma)),
    if (!external) sprintf("  \"gamma_cov_lm\": %s,", jsym(Vlm)),
    sprintf("  \"ex\": %s,", jmat(EX)),
    sprintf("  \"beta\": %s,", jvec(unname(coef(fit)))),
    if (!is.null(mecor_beta)) sprintf("  \"mecor_beta\": %s,", jvec(mecor_beta)),
    sprintf("  \"deviance\": %s,", num(deviance(fit))),
    sprintf("  \"dispersion\": %s,", num(pearson(fit))),
    "  \"cov\": {",
    sprintf("    \"2\": %s,", jsym(unname(summary(fit)$cov.unscaled))),
    sprintf("    \"8\": %s,", jsym(cov[["8"]])),
    sprintf("    \"9\": %s", jsym(cov[["9"]])),
    "  }",
    "}")
  writeLines(lines, file.path(outdir, paste0(cs$name, ".json")))
  write_cli_files(cs, sim, v, gamma, Vgamma)
}

# The case for the kestra command: the data as <name>.csv (y, z1.., the
# replicates x1_w1.., the indicator v and the true values in the
# covariates' own columns x1.., empty off the validation rows) and an
# external model as <name>_calibration.csv (coefficient, estimate, then
# its covariance, the coefficients named x1:_cons, x1:x1, ..., x1:z1, ...).
write_cli_files <- function(cs, sim, v, gamma, Vgamma) {
  px <- cs$px
  xs <- paste0("x", seq_len(px))
  frame <- data.frame(y = sim$y)
  for (j in seq_len(cs$pz)) frame[[paste0("z", j)]] <- sim$Z[, j]
  col <- 0
  for (a in seq_len(px)) for (r in seq_len(cs$reps)) {
    col <- col + 1
    frame[[paste0(xs[a], "_w", r)]] <- sim$reps_vars[[col]]
  }
  if (is.null(Vgamma)) {
    frame$v <- v
    for (a in seq_len(px)) frame[[xs[a]]] <- ifelse(v == 1, sim$X[, a], NA)
  }
  write_frame(frame, file.path(outdir, paste0(cs$name, ".csv")))
  if (is.null(Vgamma)) return(invisible())
  terms <- c("_cons", xs, if (cs$pz > 0) paste0("z", seq_len(cs$pz)))
  names <- as.vector(t(outer(xs, terms, paste, sep = ":")))
  model <- data.frame(coefficient = names, estimate = c(t(gamma)))
  V <- (Vgamma + t(Vgamma)) / 2
  for (j in seq_along(names)) model[[names[j]]] <- V[, j]
  write_frame(model, file.path(outdir, paste0(cs$name, "_calibration.csv")))
}

cases <- list(
  list(name = "gaussian_keep_px1_pz1", note = "validation rows keep the true X (mecor valregcal), counts 1 and 2",
       family = families$gaussian, design = DESIGN_VALIDATION, seed = 801, n = 120, nval = 40,
       px = 1, pz = 1, reps = 2, kchoice = 1:2, coefs = c(0.8, -0.5, 1.1), sigma_u = 0.6),
  list(name = "gaussian_all_px1_pz1", note = "every row calibrated (mecor standard), counts 1 and 2",
       family = families$gaussian, design = DESIGN_VALIDATION + DESIGN_CALIBRATE_ALL, seed = 801, n = 120,
       nval = 40, px = 1, pz = 1, reps = 2, kchoice = 1:2, coefs = c(0.8, -0.5, 1.1), sigma_u = 0.6),
  list(name = "bernoulli_keep_px2_pz1", note = "logistic, two error-prone covariates, counts 1 to 3",
       family = families$bernoulli, design = DESIGN_VALIDATION, seed = 802, n = 300, nval = 90,
       px = 2, pz = 1, reps = 3, kchoice = 1:3, coefs = c(-0.3, 0.6, 0.9, -0.7), sigma_u = c(0.5, 0.7)),
  list(name = "bernoulli_all_px1_pz0", note = "logistic, no error-free covariate, every row calibrated",
       family = families$bernoulli, design = DESIGN_VALIDATION + DESIGN_CALIBRATE_ALL, seed = 803, n = 250,
       nval = 70, px = 1, pz = 0, reps = 2, kchoice = 2, coefs = c(-0.2, 1.1), sigma_u = 0.8),
  list(name = "poisson_keep_px1_pz2", note = "Poisson, one replicate each",
       family = families$poisson, design = DESIGN_VALIDATION, seed = 804, n = 200, nval = 60,
       px = 1, pz = 2, reps = 1, kchoice = 1, coefs = c(0.4, 0.3, -0.25, 0.45), sigma_u = 0.5),
  list(name = "poisson_all_px2_pz1", note = "Poisson, two error-prone covariates, every row calibrated",
       family = families$poisson, design = DESIGN_VALIDATION + DESIGN_CALIBRATE_ALL, seed = 805, n = 220,
       nval = 80, px = 2, pz = 1, reps = 2, kchoice = 1:2, coefs = c(0.2, 0.3, 0.35, -0.25),
       sigma_u = c(0.6, 0.5)),
  list(name = "bernoulli_external_px1_pz1", note = "logistic, an external calibration model, one W each",
       family = families$bernoulli, design = DESIGN_EXTERNAL, seed = 806, n = 250,
       px = 1, pz = 1, reps = 1, kchoice = 1, coefs = c(-0.4, 0.5, 0.9), sigma_u = 0.6),
  list(name = "poisson_external_px2_pz0", note = "Poisson, an external model of two covariates, no Z",
       family = families$poisson, design = DESIGN_EXTERNAL, seed = 807, n = 200,
       px = 2, pz = 0, reps = 1, kchoice = 1, coefs = c(0.1, 0.35, 0.3), sigma_u = c(0.6, 0.5)),
  list(name = "gaussian_external_px1_pz2", note = "linear, an external model",
       family = families$gaussian, design = DESIGN_EXTERNAL, seed = 808, n = 150,
       px = 1, pz = 2, reps = 1, kchoice = 1, coefs = c(0.5, -0.3, 0.4, 1.2), sigma_u = 0.7))

for (cs in cases) {
  run_case(cs)
  cat(sprintf("%-28s written\n", cs$name))
}
