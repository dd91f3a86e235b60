# cli_ivreg_reference.R -- reference values for kestra ivreg's predictions
# and for its Wu-Hausman test under the model-based and the sandwich
# covariance.  Read by tests/cli/test_diagnostics.cpp and
# tests/cli/test_export.cpp.
#
#   Rscript tools/cli_ivreg_reference.R [outdir]   (default tests/reference/cli)
#   Rscript tools/cli_ivreg_reference.R --size     (prints the size study below)
#
# Writes
#   ivreg_psid.csv   the 428 women of AER's PSID1976 with a wage (Mroz's
#                    data): lwage = log(wage), education (endogenous),
#                    experience, and the instruments feducation, meducation;
#   ivreg_overdispersed.csv  300 rows drawn with set.seed(20250632): a count
#                    y, overdispersed (negative binomial, size 0.7) with no
#                    endogeneity (x's first-stage error is independent of
#                    y's), x, z, instruments t1, t2, and a cluster g of 40
#                    values (the seed picked among a few so that the model
#                    form rejects at 1% and the sandwich form does not);
#   ivreg.json       the values:
#   - "psid": AER::ivreg(lwage ~ education + experience + I(experience^2) |
#     experience + I(experience^2) + feducation + meducation): "beta" (the
#     table's order: experience, experience^2, education, _cons), "eta" =
#     predict(fit) at every row (the observed covariates: the structural
#     fit), "rss" = sum(residuals(fit)^2); "wu_hausman_model": AER's
#     regression-based Wu-Hausman row (df1, df2, statistic, p);
#     "wu_hausman_sandwich": the same regression, lm(lwage ~ education +
#     experience + I(experience^2) + v) with v the first-stage residuals,
#     tested by the Wald F of v with sandwich::vcovHC(type = "HC0") times
#     n / (n - 1) (the command's default ml factor), F(1, n - 5);
#     "wu_hausman_hc1": with vcovHC(type = "HC1") (the command's hc1);
#   - "overdispersed": glm(y ~ z + x + v, poisson) with v the first-stage
#     residuals of lm(x ~ z + t1 + t2): the Wald chi2 of v and its p with
#     vcov (the model form, "model"), with vcovHC(type = "HC0") ("none"),
#     times n / (n - 1) ("ml"), and vcovCL(cluster = g, type = "HC0",
#     cadjust = TRUE), G / (G - 1) ("cluster"); "eta": the IV fit's linear
#     predictor, the coefficients of glm(y ~ z + xhat, poisson) at the
#     observed x.
#
# The size study (--size): 1,500 data sets drawn as the overdispersed
# fixture; the share of them whose control-function test rejects at 5%.
# With R 4.2.2 it printed model 0.320, HC0 sandwich 0.051: the model-based
# Wald ignores the overdispersion, the sandwich's does not.

suppressPackageStartupMessages({
  library(AER)
  library(sandwich)
})
source("tools/reference_json.R")

draw_overdispersed <- function(m) {
  z <- round(rnorm(m), 6)
  t1 <- round(rnorm(m), 6)
  t2 <- round(rnorm(m), 6)
  x <- round(0.7 * t1 - 0.5 * t2 + 0.3 * z + rnorm(m), 6)
  y <- rnbinom(m, mu = exp(0.5 + 0.3 * x - 0.2 * z), size = 0.7)
  data.frame(y = y, x = x, z = z, t1 = t1, t2 = t2, g = rep(1:40, length.out = m))
}

# the control-function fit of an overdispersed data set
control_function <- function(d) {
  d$v <- residuals(lm(x ~ z + t1 + t2, data = d))
  glm(y ~ z + x + v, family = poisson, data = d, control = glm.control(epsilon = 1e-14, maxit = 100))
}
wald_v <- function(fit, V) unname(coef(fit)["v"]^2 / V["v", "v"])

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[1] == "--size") {
  set.seed(1)
  rejected <- t(replicate(1500, {
    cf <- control_function(draw_overdispersed(300))
    c(model = wald_v(cf, vcov(cf)), hc0 = wald_v(cf, vcovHC(cf, type = "HC0")))
  })) > qchisq(0.95, 1)
  print(colMeans(rejected))
  quit(save = "no")
}
outdir <- if (length(args) >= 1) args[1] else "tests/reference/cli"
cat(R.version.string, "\n")
cat("AER", format(packageVersion("AER")), "sandwich", format(packageVersion("sandwich")), "\n")

## Mroz's wage equation
data("PSID1976", package = "AER")
p <- subset(PSID1976, wage > 0)
psid <- data.frame(lwage = log(p$wage), education = p$education, experience = p$experience,
                   feducation = p$feducation, meducation = p$meducation)
write_frame(psid, file.path(outdir, "ivreg_psid.csv"))
psid <- read.csv(file.path(outdir, "ivreg_psid.csv"))
n <- nrow(psid)
fit <- ivreg(lwage ~ education + experience + I(experience^2) |
               experience + I(experience^2) + feducation + meducation, data = psid)
diag <- summary(fit, diagnostics = TRUE)$diagnostics
psid$v <- residuals(lm(education ~ experience + I(experience^2) + feducation + meducation, data = psid))
reg <- lm(lwage ~ education + experience + I(experience^2) + v, data = psid)
k <- length(coef(reg))
robust_row <- function(V) {
  F <- wald_v(reg, V)
  c(1, n - k, F, pf(F, 1, n - k, lower.tail = FALSE))
}
# AER's Wu-Hausman is this regression's classical t^2
stopifnot(isTRUE(all.equal(diag["Wu-Hausman", "statistic"], wald_v(reg, vcov(reg)), tolerance = 1e-10)))

## the overdispersed counts
set.seed(20250632)
od <- draw_overdispersed(300)
write_frame(od, file.path(outdir, "ivreg_overdispersed.csv"))
m <- nrow(od)
cf <- control_function(od)
chi <- function(W) c(W, pchisq(W, 1, lower.tail = FALSE))
od$xhat <- fitted(lm(x ~ z + t1 + t2, data = od))
second <- glm(y ~ z + xhat, family = poisson, data = od, control = glm.control(epsilon = 1e-14, maxit = 100))
od_eta <- drop(cbind(1, od$z, od$x) %*% coef(second))

out <- c(
  "{",
  paste0('  "versions": ', jstr(paste(R.version.string, "AER", format(packageVersion("AER")),
                                       "sandwich", format(packageVersion("sandwich")))), ","),
  '  "psid": {',
  paste0('    "beta": ', jvec(coef(fit)[c("experience", "I(experience^2)", "education", "(Intercept)")]), ","),
  paste0('    "eta": ', jvec(unname(predict(fit))), ","),
  paste0('    "rss": ', num(sum(residuals(fit)^2)), ","),
  paste0('    "wu_hausman_model": ', jvec(diag["Wu-Hausman", ]), ","),
  paste0('    "wu_hausman_sandwich": ', jvec(robust_row(vcovHC(reg, type = "HC0") * n / (n - 1))), ","),
  paste0('    "wu_hausman_hc1": ', jvec(robust_row(vcovHC(reg, type = "HC1")))),
  "  },",
  '  "overdispersed": {',
  paste0('    "model": ', jvec(chi(wald_v(cf, vcov(cf)))), ","),
  paste0('    "none": ', jvec(chi(wald_v(cf, vcovHC(cf, type = "HC0")))), ","),
  paste0('    "ml": ', jvec(chi(wald_v(cf, vcovHC(cf, type = "HC0") * m / (m - 1)))), ","),
  paste0('    "cluster": ', jvec(chi(wald_v(cf, vcovCL(cf, cluster = od$g, type = "HC0", cadjust = TRUE)))), ","),
  paste0('    "eta": ', jvec(od_eta)),
  "  }",
  "}")
writeLines(out, file.path(outdir, "ivreg.json"))
