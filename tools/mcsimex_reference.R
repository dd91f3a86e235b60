# mcsimex_reference.R -- reference values for MC-SIMEX (routine 4), read by
# tests/host/test_mcsimex_host.cpp.
#
#   R_LIBS=/tmp/Rlib Rscript tools/mcsimex_reference.R [outdir]
#       (default tests/reference/mcsimex; needs the simex package, installed
#       from its tarball into a library on R_LIBS)
#
# Writes:
#   binary.csv, three.csv -- two logistic data sets (columns y, z, x the
#     observed category code 1..K, xt the true one, v 1 on the validation
#     rows): a binary exposure misclassified by Pi2 (n = 800) and a
#     3-category one misclassified by Pi3 (n = 900);
#   mcsimex.json -- for each: the matrix, glm's naive coefficients (exact),
#     simex::mcsimex's quadratic estimate (lambda 0.5, 1, 1.5, 2, B = 200)
#     over SEEDS streams: their mean and their standard deviation (the
#     simulation error of one run), and of its jackknife standard errors
#     (jackknife.estimation = "quad"); the same with Pi estimated from the
#     validation rows by the cross-tabulation P(observed | true);
#     and Pi^lambda as simex::misclass forms it (V D^lambda V^-1 from R's
#     eigen, its real part) for three matrices, one with complex
#     eigenvalues, at lambda 0.3, 0.5, 1.5 and 2.
# Coefficients are in the plug-in's order: _cons, z, then the indicators of
# categories 2..K.  Values are written with 17 significant digits.

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/mcsimex"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
source("tools/reference_json.R")
suppressPackageStartupMessages(library(simex))
cat(R.version.string, "\n", sep = "")
cat(sprintf("simex %s\n", as.character(packageVersion("simex"))))

SEEDS <- 1:10
B <- 200
LAMBDA <- c(0.5, 1, 1.5, 2)

Pi2 <- matrix(c(0.85, 0.15, 0.10, 0.90), nrow = 2) # column c: P(observed | true c)
Pi3 <- matrix(c(0.80, 0.15, 0.05,
                0.10, 0.80, 0.10,
                0.05, 0.15, 0.80), nrow = 3)
stopifnot(check.mc.matrix(list(Pi2, Pi3)))
# a circulant: eigenvalues 1 and 0.55 +/- 0.087i
Pic <- matrix(c(0.7, 0.2, 0.1,
                0.1, 0.7, 0.2,
                0.2, 0.1, 0.7), nrow = 3)

power_of <- function(P, k) {
  ev <- eigen(P)
  Re(ev$vectors %*% diag(ev$values^k) %*% solve(ev$vectors))
}

make_data <- function(n, Pi, beta, seed) {
  set.seed(seed)
  K <- nrow(Pi)
  z <- rnorm(n)
  xt <- sample.int(K, n, replace = TRUE, prob = c(0.45, rep(0.55 / (K - 1), K - 1)))
  eta <- beta[1] + beta[2] * z + c(0, beta[-(1:2)])[xt]
  y <- rbinom(n, 1, plogis(eta))
  x <- vapply(xt, function(t) sample.int(K, 1, prob = Pi[, t]), 1L)
  v <- as.integer(seq_len(n) <= n / 4)
  data.frame(y = y, z = z, x = x, xt = xt, v = v)
}

estimate_pi <- function(d, K) {
  val <- d[d$v == 1, ]
  tab <- table(factor(val$x, levels = 1:K), factor(val$xt, levels = 1:K))
  unname(sweep(tab, 2, colSums(tab), "/"))
}

one_case <- function(name, d, Pi) {
  K <- nrow(Pi)
  write_frame(d, file.path(outdir, paste0(name, ".csv")))
  d$xf <- factor(d$x, levels = 1:K)
  fit <- glm(y ~ z + xf, family = binomial, data = d, x = TRUE, y = TRUE)
  runs <- function(P) {
    colnames(P) <- levels(d$xf)
    est <- sapply(SEEDS, function(s) {
      set.seed(s)
      m <- mcsimex(fit, SIMEXvariable = "xf", mc.matrix = list(xf = P), lambda = LAMBDA, B = B,
                   jackknife.estimation = "quad", asymptotic = FALSE, fitting.method = "quad")
      c(coef(m), sqrt(diag(m$variance.jackknife)))
    })
    k <- length(coef(fit))
    list(mean = rowMeans(est[1:k, ]), sd = apply(est[1:k, ], 1, sd),
         jk_mean = rowMeans(est[k + 1:k, ]), jk_sd = apply(est[k + 1:k, ], 1, sd))
  }
  given <- runs(Pi)
  Pv <- estimate_pi(d, K)
  valid <- runs(Pv)
  paste0("  ", jstr(name), ": {\n",
         "    \"pi\": ", jmat(Pi), ",\n",
         "    \"naive\": ", jvec(coef(fit)), ",\n",
         "    \"given_mean\": ", jvec(given$mean), ",\n",
         "    \"given_sd\": ", jvec(given$sd), ",\n",
         "    \"jackknife_se_mean\": ", jvec(given$jk_mean), ",\n",
         "    \"jackknife_se_sd\": ", jvec(given$jk_sd), ",\n",
         "    \"validation_pi\": ", jmat(Pv), ",\n",
         "    \"validation_mean\": ", jvec(valid$mean), ",\n",
         "    \"validation_sd\": ", jvec(valid$sd), "\n  }")
}

powers <- function(name, P) {
  ks <- c(0.3, 0.5, 1.5, 2)
  paste0("    ", jstr(name), ": {\"pi\": ", jmat(P), ",\n      \"lambda\": ", jvec(ks), ",\n      \"powers\": [",
         paste(vapply(ks, function(k) jmat(power_of(P, k)), ""), collapse = ", "), "]}")
}

cases <- c(one_case("binary", make_data(800, Pi2, c(-0.4, 0.5, 1.0), 2385), Pi2),
           one_case("three", make_data(900, Pi3, c(-0.3, 0.4, 0.8, -0.7), 4711), Pi3))
pw <- c(powers("two", Pi2), powers("three", Pi3), powers("circulant", Pic))
writeLines(c("{", paste0("  \"seeds\": ", length(SEEDS), ", \"B\": ", B, ", \"lambda\": ", jvec(LAMBDA), ","),
             paste0(paste(cases, collapse = ",\n"), ","),
             "  \"powers\": {", paste(pw, collapse = ",\n"), "  }", "}"),
           file.path(outdir, "mcsimex.json"))
