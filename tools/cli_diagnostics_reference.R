# cli_diagnostics_reference.R -- reference values for the diagnostics the
# kestra command prints under ivreg, rcal and simex.  Read by
# tests/cli/test_diagnostics.cpp.
#
#   Rscript tools/cli_diagnostics_reference.R [outdir]   (default tests/reference/cli)
#
# Writes
#   diagnostics_iv.csv   the 1995 cigarette-demand data (AER's CigarettesSW,
#                        48 states): lpacks, lrprice (endogenous), lrincome,
#                        tdiff and rtax (instruments);
#   diagnostics_poisson.csv  200 rows drawn with set.seed(20240713): a count y,
#                        an endogenous x, z, and instruments t1, t2;
#   diagnostics_rel.csv  40 rows with replicates w1-w3 of x, some missing, so
#                        that observations have 1, 2 or 3 replicates;
#   diagnostics.json     the values:
#   - "iv": summary(AER::ivreg(...), diagnostics = TRUE): first-stage
#     coefficients and standard errors (lm), the partial R2 of the excluded
#     instruments, the weak-instrument F, Wu-Hausman and Sargan; "robust_f":
#     the Wald F of the instruments with sandwich::vcovHC(type = "HC0")
#     times n / (n - 1) (the command's ml factor); "iv_beta", "iv_se":
#     the 2SLS estimates and standard errors;
#   - "iv2": two endogenous covariates w1, w2 without the constant on
#     examples/example.csv (y ~ 0 + z1 + w1 + w2 | z1 + t1 + t2 + z2: the
#     first stage with the constant, as the plug-in's; the constant is then
#     an excluded instrument): the estimates, AER's weak-instrument F of
#     each, Wu-Hausman and Sargan;
#   - "poisson": the control-function Wald chi2 of the first-stage residual
#     in glm(y ~ z + x + v, poisson) with summary's covariance, and the
#     score analogue of Sargan, n R2 of the Pearson residuals at the
#     estimates of glm(y ~ z + xhat, poisson) with the observed x, regressed
#     on z, t1 and t2;
#   - "rel": the calibration's moments (pooled Suu, nu = K1 - K2 / K1,
#     sxx = (sum k (Wbar - wm)^2 - (n - 1) Suu) / nu) and the reliability
#     sxx / (sxx + Suu / k) of each replicate count, and their mean over the
#     observations;
#   - "tails": rows x, df1, df2 (0 for chi2), and pchisq or pf's upper tail.

suppressPackageStartupMessages({
  library(AER)
  library(sandwich)
})
source("tools/reference_json.R")

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/cli"
cat(R.version.string, "\n")
cat("AER", format(packageVersion("AER")), "sandwich", format(packageVersion("sandwich")), "\n")

## the Gaussian fixture: cigarette demand in 1995
data("CigarettesSW", package = "AER")
c95 <- subset(CigarettesSW, year == "1995")
iv <- data.frame(
  lpacks = log(c95$packs),
  lrprice = log(c95$price / c95$cpi),
  lrincome = log(c95$income / c95$population / c95$cpi),
  tdiff = (c95$taxs - c95$tax) / c95$cpi,
  rtax = c95$tax / c95$cpi)
iv[] <- lapply(iv, function(v) as.numeric(sprintf("%.15g", v)))
write_frame(iv, file.path(outdir, "diagnostics_iv.csv"))
fit <- ivreg(lpacks ~ lrprice + lrincome | lrincome + tdiff + rtax, data = iv)
diag <- summary(fit, diagnostics = TRUE)$diagnostics
first <- lm(lrprice ~ lrincome + tdiff + rtax, data = iv)
reduced <- lm(lrprice ~ lrincome, data = iv)
partial_r2 <- 1 - sum(residuals(first)^2) / sum(residuals(reduced)^2)
n <- nrow(iv)
V <- vcovHC(first, type = "HC0") * n / (n - 1)
b <- coef(first)[c("tdiff", "rtax")]
robust_f <- drop(t(b) %*% solve(V[names(b), names(b)], b)) / 2
# the same Wald test as AER's with the plain sandwich (HC0), but for the factor
aer_robust <- summary(fit, vcov. = sandwich, diagnostics = TRUE)$diagnostics[1, 3]
stopifnot(isTRUE(all.equal(robust_f, aer_robust * (n - 1) / n, tolerance = 1e-12)))
# the table's order: covariates, then _cons
order_first <- c("lrincome", "tdiff", "rtax", "(Intercept)")
order_iv <- c("lrincome", "lrprice", "(Intercept)")

## two endogenous covariates without the constant, on the example data;
## the first stage has the constant, as the plug-in's does
ex <- read.csv("examples/example.csv")
ex <- ex[complete.cases(ex[, c("y", "z1", "z2", "w1", "w2", "t1", "t2")]), ]
fit2 <- ivreg(y ~ 0 + z1 + w1 + w2 | z1 + t1 + t2 + z2, data = ex)
diag2 <- summary(fit2, diagnostics = TRUE)$diagnostics

## the Poisson fixture
set.seed(20240713)
m <- 200
z <- round(rnorm(m), 6)
t1 <- round(rnorm(m), 6)
t2 <- round(rnorm(m), 6)
u <- rnorm(m)
x <- round(0.6 * t1 - 0.4 * t2 + 0.3 * z + u, 6)
y <- rpois(m, exp(0.2 + 0.3 * x - 0.2 * z + 0.3 * u))
pois <- data.frame(y = y, x = x, z = z, t1 = t1, t2 = t2)
write_frame(pois, file.path(outdir, "diagnostics_poisson.csv"))
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
fs <- lm(x ~ z + t1 + t2, data = pois)
pois$v <- residuals(fs)
pois$xhat <- fitted(fs)
cf <- glm(y ~ z + x + v, family = poisson, data = pois, control = ctl)
wh <- unname(coef(cf)["v"]^2 / vcov(cf)["v", "v"])
second <- glm(y ~ z + xhat, family = poisson, data = pois, control = ctl)
eta <- drop(cbind(1, pois$z, pois$x) %*% coef(second))
mu <- exp(eta)
r <- (pois$y - mu) / sqrt(mu)
aux <- lm(r ~ z + t1 + t2, data = pois)
score <- m * (1 - sum(residuals(aux)^2) / sum((r - mean(r))^2))

## the reliability fixture
set.seed(20240714)
nr <- 40
xt <- rnorm(nr, 1, 1.2)
rep3 <- sapply(1:3, function(r) round(xt + rnorm(nr, 0, 0.8), 6))
rep3[1:8, 3] <- NA          # 2 replicates
rep3[9:14, 2:3] <- NA       # 1 replicate
yr <- round(0.5 + 0.7 * xt + rnorm(nr), 6)
zr <- round(rnorm(nr), 6)
rel <- data.frame(y = yr, z = zr, w1 = rep3[, 1], w2 = rep3[, 2], w3 = rep3[, 3])
write_frame(rel, file.path(outdir, "diagnostics_rel.csv"))
k <- rowSums(!is.na(rep3))
wbar <- rowMeans(rep3, na.rm = TRUE)
suu <- sum((rep3 - wbar)^2, na.rm = TRUE) / sum(k - 1)
K1 <- sum(k)
nu <- K1 - sum(k^2) / K1
wm <- sum(k * wbar) / K1
sxx <- (sum(k * (wbar - wm)^2) - (nr - 1) * suu) / nu
counts <- sort(unique(k))
lambda <- sxx / (sxx + suu / counts)
obs <- sapply(counts, function(c) sum(k == c))

## tail probabilities: x, df1, df2 (0: chi2), upper tail
tails <- rbind(c(3.841458820694124, 1, 0), c(0.33262214193657691, 1, 0), c(25, 3, 0), c(0.01, 7, 0),
               c(244.73375355591998, 2, 44), c(3.0678162729433889, 1, 44), c(0.5, 4, 7.5), c(40, 3, 1000))
tails <- cbind(tails, apply(tails, 1, function(r)
  if (r[3] == 0) pchisq(r[1], r[2], lower.tail = FALSE) else pf(r[1], r[2], r[3], lower.tail = FALSE)))

out <- c(
  "{",
  paste0('  "tails": ', jmat(tails), ","),
  paste0('  "versions": ', jstr(paste(R.version.string, "AER", format(packageVersion("AER")),
                                       "sandwich", format(packageVersion("sandwich")))), ","),
  '  "iv": {',
  paste0('    "first_beta": ', jvec(coef(first)[order_first]), ","),
  paste0('    "first_se": ', jvec(sqrt(diag(vcov(first)))[order_first]), ","),
  paste0('    "partial_r2": ', num(partial_r2), ","),
  paste0('    "weak_f": ', jvec(diag[1, ]), ","),
  paste0('    "wu_hausman": ', jvec(diag[2, ]), ","),
  paste0('    "sargan": ', jvec(c(diag[3, 1], diag[3, 3], diag[3, 4])), ","),
  paste0('    "robust_f": ', num(robust_f), ","),
  paste0('    "iv_beta": ', jvec(coef(fit)[order_iv]), ","),
  paste0('    "iv_se": ', jvec(sqrt(diag(vcov(fit)))[order_iv])),
  "  },",
  '  "iv2": {',
  paste0('    "weak_f": ', jmat(diag2[1:2, ]), ","),
  paste0('    "wu_hausman": ', jvec(diag2[3, ]), ","),
  paste0('    "sargan": ', jvec(c(diag2[4, 1], diag2[4, 3], diag2[4, 4])), ","),
  paste0('    "iv_beta": ', jvec(coef(fit2))),
  "  },",
  '  "poisson": {',
  paste0('    "wu_hausman": ', num(wh), ","),
  paste0('    "score": ', num(score), ","),
  paste0('    "iv_beta": ', jvec(coef(second)[c("z", "xhat", "(Intercept)")])),
  "  },",
  '  "rel": {',
  paste0('    "suu": ', num(suu), ","),
  paste0('    "sxx": ', num(sxx), ","),
  paste0('    "nu": ', num(nu), ","),
  paste0('    "counts": ', jvec(counts), ","),
  paste0('    "observations": ', jvec(obs), ","),
  paste0('    "reliability": ', jvec(lambda), ","),
  paste0('    "mean": ', num(sum(obs * lambda) / nr)),
  "  }",
  "}")
writeLines(out, file.path(outdir, "diagnostics.json"))
