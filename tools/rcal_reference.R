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
#     term ("uuignore" 0 and 1), written here in matrix form from the
#     components: D, S, C_k, V_k, P1_k, P2_k, R_i, Q_i, Psi1_i, Psi2_i, the
#     corrected scores u_i = s_i - h_i/n - h2_i/n with h_i summed through a
#     p x p x p array rather than the pair loop, A0, B1, B2 and
#     (1/n) A0^-1 B2 A0^-1, reordered from (1, X, Z) to (1, Z, X).
# Checks before anything is written (the script stops on a disagreement):
#   - the sandwich function with Suu = 0 and uuignore = 1 against R's own
#     estimators on the GLM with Wbar as the covariate: code 9 against
#     sandwich::sandwich (HC0), code 8 against the Pearson dispersion times
#     summary.glm's cov.unscaled;
#   - the h sums of one case against a direct double loop over the pairs.

suppressPackageStartupMessages({
  library(sandwich)
})

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/rcal"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)

versions <- list(R = R.version.string,
                 sandwich = as.character(packageVersion("sandwich")),
                 stats = as.character(packageVersion("stats")))
cat(R.version.string, "\n", sep = "")
cat(sprintf("sandwich %s, stats %s\n", versions$sandwich, versions$stats))

PLUGIN_EPS <- 1e-12   # "eps" passed to the plug-in
PLUGIN_ITER <- 100    # "iter" passed to the plug-in
R_EPSILON <- 1e-15    # glm.control epsilon
R_MAXIT <- 200        # glm.control maxit
R_RESTARTS <- 3       # glm restarts from its own estimates
CHECK_TOL <- 1e-9     # the sandwich function against R's estimators

## ---------------------------------------------------------------------------
## Families: the plug-in's family and link codes with R's family object.
families <- list(
  gaussian_identity = list(code = 0, link = 0, fam = gaussian("identity")),
  bernoulli_logit   = list(code = 1, link = 1, fam = binomial("logit")),
  poisson_log       = list(code = 3, link = 2, fam = poisson("log")))

## ---------------------------------------------------------------------------
## Simulation

# n observations, px error-prone and pz error-free covariates; reps[j] host
# variables of replicates for each error-prone covariate; counts drawn from
# kchoice.  Replicate r of observation i is present for the first k_i of a
# random order of the reps slots (so missing values fall anywhere).
simulate <- function(seed, n, px, pz, reps, kchoice, coefs, family, sigma_u) {
  set.seed(seed)
  Z <- matrix(rnorm(n * pz), n, pz)
  X <- matrix(0, n, px)
  for (j in seq_len(px)) {
    X[, j] <- 0.4 + rnorm(n, sd = 0.9)
    if (pz > 0) X[, j] <- X[, j] + 0.5 * Z[, ((j - 1) %% pz) + 1]
  }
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

calibrate <- function(sim, px, pz, suu_user) {
  n <- length(sim$y)
  k <- sim$k
  Wi <- lapply(seq_len(n), function(i) replicate_matrix(sim, i, px))
  Wbar <- t(vapply(Wi, colMeans, numeric(px)))
  if (px == 1) Wbar <- matrix(Wbar, ncol = 1)
  if (is.null(suu_user)) {
    scatter <- Reduce(`+`, lapply(seq_len(n), function(i) {
      d <- sweep(Wi[[i]], 2, Wbar[i, ])
      crossprod(d)
    }))
    Suu <- scatter / sum(k - 1)
  } else {
    Suu <- suu_user
  }
  K1 <- sum(k)
  K2 <- sum(k^2)
  nu <- K1 - K2 / K1
  Z <- sim$Z
  zm <- colMeans(Z)
  wm <- colSums(k * Wbar) / K1
  Zc <- sweep(Z, 2, zm)
  Wc <- sweep(Wbar, 2, wm)
  szz <- crossprod(Zc) / (n - 1)
  sxz <- crossprod(Wc, k * Zc) / nu
  sxx <- (crossprod(Wc, k * Wc) - (n - 1) * Suu) / nu
  EX <- matrix(0, n, px)
  for (i in seq_len(n)) {
    Sigma <- rbind(cbind(sxx + Suu / k[i], sxz), cbind(t(sxz), szz))
    EX[i, ] <- wm + cbind(sxx, sxz) %*% solve(Sigma, c(Wbar[i, ] - wm, Z[i, ] - zm))
  }
  list(Wi = Wi, Wbar = Wbar, Suu = Suu, nu = nu, zm = zm, wm = wm, szz = szz, sxz = sxz,
       sxx = sxx, EX = EX)
}

# glm's working weights and residuals belong to the iterate before its
# last update; restarting from its own estimates makes that update vanish.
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
## The calibration sandwich (codes 8 and 9)

blockdiag <- function(a, B) {
  m <- matrix(0, nrow(B) + 1, ncol(B) + 1)
  m[1, 1] <- a
  m[-1, -1] <- B
  m
}

rcal_sandwich <- function(y, Wbar, Z, k, Wi, cal, fit, covType, uuignore, family,
                          direct_h = FALSE) {
  n <- length(y)
  px <- ncol(Wbar)
  pz <- ncol(Z)
  p <- 1 + px + pz
  Xx <- seq_len(px) + 1
  b <- coef(fit)                                 # (1, Z, X)
  bt <- c(b[1], b[1 + pz + seq_len(px)], b[1 + seq_len(pz)])
  eta <- fit$linear.predictors
  mu <- family$fam$linkinv(eta)
  dmu <- family$fam$mu.eta(eta)
  vr <- family$fam$variance(mu)
  disp <- pearson(fit)
  alpha <- (n - 1) / cal$nu
  Sxz <- rbind(cbind(cal$sxx + alpha * cal$Suu, cal$sxz), cbind(t(cal$sxz), cal$szz))
  D <- blockdiag(1, Sxz)
  S <- matrix(0, p, p)
  S[Xx, Xx] <- cal$Suu
  DaS <- D - alpha * S
  I <- diag(p)
  counts <- sort(unique(k))
  Ck <- V <- P1 <- P2 <- list()
  for (kk in counts) {
    key <- as.character(kk)
    C <- solve(D - (alpha - 1 / kk) * S)
    G <- kk * px
    H <- kk^2 * px
    J <- 1 - 2 * kk / G + H / G^2
    Tt <- 1 - kk / G
    Vk <- matrix(0, p, p)
    Vk[Xx, Xx] <- (n * kk / cal$nu) * J * cal$sxx + (n / cal$nu) * Tt * cal$Suu
    if (pz > 0) {
      Zz <- 1 + px + seq_len(pz)
      Vk[Xx, Zz] <- (n / cal$nu) * (kk - kk^2 / G) * cal$sxz
      Vk[Zz, Xx] <- t(Vk[Xx, Zz])
      Vk[Zz, Zz] <- cal$szz
    }
    Ck[[key]] <- C
    V[[key]] <- Vk
    P1[[key]] <- drop((I - C %*% DaS) %*% bt)
    P2[[key]] <- drop(((alpha - 1 / kk) * DaS %*% C - alpha * I) %*% bt)
  }
  R <- cbind(1, Wbar, Z)
  key <- as.character(k)
  Q <- t(vapply(seq_len(n), function(i) drop(DaS %*% Ck[[key[i]]] %*% R[i, ]), numeric(p)))
  g <- dmu^2 / vr
  s <- ((y - mu) * dmu / vr) * Q
  xbar <- sum(k - 1) / n
  Psi1 <- lapply(seq_len(n), function(i) {
    rw <- Wbar[i, ] - cal$wm
    rz <- Z[i, ] - cal$zm
    v <- n * k[i] / cal$nu
    w <- n / (n - 1)
    m <- matrix(0, p, p)
    m[-1, -1] <- rbind(cbind(v * outer(rw, rw), v * outer(rw, rz)),
                       cbind(v * outer(rz, rw), w * outer(rz, rz)))
    m - V[[key[i]]]
  })
  Psi2 <- lapply(seq_len(n), function(i) {
    m <- matrix(0, p, p)
    if (xbar == 0) return(m)
    d <- sweep(Wi[[i]], 2, Wbar[i, ])
    m[Xx, Xx] <- (crossprod(d) - (k[i] - 1) * cal$Suu) / xbar
    m
  })
  # h_i = sum_j (a_j' Psi_i b_j) g_j Q_j with a_j = C_kj' R_j, b_j = P_kj:
  # G[b, c, ] = sum_j g_j a_j[b] b_j[c] Q_j, then h_i = sum Psi_i[b, c] G[b, c, ]
  correction <- function(Psi, P) {
    A <- t(vapply(seq_len(n), function(j) drop(t(Ck[[key[j]]]) %*% R[j, ]), numeric(p)))
    Bm <- t(vapply(seq_len(n), function(j) P[[key[j]]], numeric(p)))
    G <- array(0, c(p, p, p))
    for (bb in seq_len(p)) for (cc in seq_len(p)) G[bb, cc, ] <- colSums(g * A[, bb] * Bm[, cc] * Q)
    t(vapply(seq_len(n), function(i) {
      vapply(seq_len(p), function(l) sum(Psi[[i]] * G[, , l]), 0)
    }, numeric(p)))
  }
  h <- correction(Psi1, P1)
  h2 <- if (uuignore == 1) matrix(0, n, p) else correction(Psi2, P2)
  if (direct_h) {
    hd <- matrix(0, n, p)
    for (i in seq_len(n)) for (j in seq_len(n)) {
      m <- drop(t(R[j, ]) %*% Ck[[key[j]]] %*% Psi1[[i]] %*% P1[[key[j]]])
      hd[i, ] <- hd[i, ] + m * g[j] * Q[j, ]
    }
    stopifnot(max(abs(hd - h)) <= CHECK_TOL * max(abs(h), 1e-300))
  }
  u <- s - h / n - h2 / n
  B1 <- crossprod(s) / n
  B2 <- crossprod(u) / n
  A0 <- crossprod(sqrt(g) * Q) / n
  if (covType == 8) B2 <- B2 + disp * A0 - B1
  Ai <- solve(A0)
  cov <- Ai %*% B2 %*% t(Ai) / n
  perm <- c(1, 1 + px + seq_len(pz), 1 + seq_len(px))
  cov[perm, perm]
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

run_case <- function(cs) {
  sim <- simulate(cs$seed, cs$n, cs$px, cs$pz, cs$reps, cs$kchoice, cs$coefs, cs$family,
                  cs$sigma_u)
  n <- cs$n
  cal <- calibrate(sim, cs$px, cs$pz, cs$suu)
  fit <- fit_glm(sim$y, sim$Z, cal$EX, cs$family)
  stopifnot(fit$converged)
  Wbar <- cal$Wbar
  cov <- list()
  for (code in c(8, 9)) for (ui in c(0, 1)) {
    cov[[sprintf("%d_%d", code, ui)]] <-
      rcal_sandwich(sim$y, Wbar, sim$Z, sim$k, cal$Wi, cal, fit, code, ui, cs$family,
                    direct_h = cs$direct_h && code == 9 && ui == 0)
  }

  # The anchors: with Suu = 0 and uuignore = 1 the sandwich is R's own
  # estimators on the GLM with Wbar as the covariate.
  cal0 <- calibrate(sim, cs$px, cs$pz, matrix(0, cs$px, cs$px))
  stopifnot(max(abs(cal0$EX - Wbar)) < 1e-12 * max(1, abs(Wbar)))
  fit0 <- fit_glm(sim$y, sim$Z, Wbar, cs$family)
  v9 <- rcal_sandwich(sim$y, Wbar, sim$Z, sim$k, cal$Wi, cal0, fit0, 9, 1, cs$family)
  v8 <- rcal_sandwich(sim$y, Wbar, sim$Z, sim$k, cal$Wi, cal0, fit0, 8, 1, cs$family)
  hc0 <- unname(sandwich(fit0))
  eim <- unname(summary(fit0)$cov.unscaled) * pearson(fit0)
  rel <- function(a, b) max(abs(a - b)) / max(abs(b))
  cat(sprintf("%-28s code 9 vs HC0 %.1e, code 8 vs disp x EIM %.1e\n", cs$name,
              rel(v9, hc0), rel(v8, eim)))
  stopifnot(rel(v9, hc0) < CHECK_TOL, rel(v8, eim) < CHECK_TOL)

  variables <- c(list(sim$y), lapply(seq_len(cs$pz), function(j) sim$Z[, j]), sim$reps_vars)
  suu_in <- if (is.null(cs$suu)) matrix(0, cs$px, cs$px) else cs$suu
  lines <- c(
    "{",
    sprintf("  \"name\": %s,", jstr(cs$name)),
    sprintf("  \"note\": %s,", jstr(cs$note)),
    sprintf("  \"generated_by\": {\"script\": \"tools/rcal_reference.R\", \"R\": %s, \"sandwich\": %s, \"stats\": %s},",
            jstr(versions$R), jstr(versions$sandwich), jstr(versions$stats)),
    sprintf("  \"args\": %s,", jstrs(plugin_args(cs, n))),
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
    sprintf("  \"dispersion\": %s,", num(pearson(fit))),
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
       kchoice = 2:3, coefs = c(0.8, -0.5, 1.1), sigma_u = 0.6, scale = 0, direct_h = TRUE),
  list(name = "bernoulli_px2_pz1", note = "Suu estimated, counts 1 to 3",
       family = families$bernoulli_logit, seed = 702, n = 150, px = 2, pz = 1, reps = c(3, 3),
       kchoice = 1:3, coefs = c(-0.3, 0.6, 0.9, -0.7), sigma_u = c(0.5, 0.7), scale = 0,
       direct_h = FALSE),
  list(name = "poisson_px1_pz2_user", note = "the user's Suu, counts 1 and 2, scaling on",
       family = families$poisson_log, seed = 703, n = 90, px = 1, pz = 2, reps = 2,
       kchoice = 1:2, coefs = c(0.4, 0.3, -0.25, 0.45), sigma_u = 0.5,
       suu = matrix(0.2385, 1, 1), scale = 1, direct_h = FALSE),
  list(name = "gaussian_px1_pz0", note = "no error-free covariate, counts 2 and 4",
       family = families$gaussian_identity, seed = 704, n = 50, px = 1, pz = 0, reps = 4,
       kchoice = c(2, 4), coefs = c(1.5, 0.9), sigma_u = 0.8, scale = 0, direct_h = FALSE))

for (cs in cases) run_case(cs)
