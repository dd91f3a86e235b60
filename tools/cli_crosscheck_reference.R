# cli_crosscheck_reference.R -- reference values for three results of the
# kestra command that are recomputed rather than read from the plug-in: the
# bias-corrected bootstrap interval, the null deviance with an offset and
# with binomial trials, and the first stage's robust Wald F under each
# small-sample factor.  Read by tests/cli/test_crosscheck.cpp.
#
#   Rscript tools/cli_crosscheck_reference.R [outdir]   (default tests/reference/cli)
#
# Writes crosscheck.csv (80 rows drawn with set.seed(20250214)) and
# crosscheck.json, and reads crosscheck_replicates.txt, the replicate file
# the command itself wrote from crosscheck.csv:
#
#   kestra glm tests/reference/cli/crosscheck.csv count x z --family poisson \
#     --vce bootstrap --reps 199 --seed 2385 --eps 1e-12 \
#     --saving tests/reference/cli/crosscheck_replicates.txt
#
# (one line per replication: the estimates of x, z and _cons, each followed
# by ", ", then the iteration count).  Rewrite it with that command if the
# data change; a header line that is not numbers is skipped.
#
# - "bc": the bias-corrected percentile interval of each coefficient at 90%
#   from those replicates, built as boot::bca.ci builds it with the
#   acceleration a = 0 (boot:::bca.ci, not exported, with L = c(1, -1)): z0 = qnorm(mean(t < t0)) (strictly below, so ties
#   with t0 count as above), the ends at the probabilities
#   pnorm(2 z0 -/+ z).  bca.ci then reads the ends off the sorted replicates
#   by norm.inter (the (R + 1) alpha order statistic, interpolated on the
#   normal scale); the command reads them off by R's quantile type 7
#   ((R - 1) alpha + 1, interpolated linearly), as its percentile interval
#   does.  The script checks that its probabilities give bca.ci's own ends
#   through norm.inter, then writes the type-7 ends, which are what the
#   command must give.  t0 is glm's estimate (epsilon 1e-14); no replicate
#   lies near it, so the share below it does not depend on the last digits.
# - "null_deviance": glm(...)$null.deviance and $deviance of a Poisson with
#   an offset, a Poisson with an exposure (offset log e), a binomial with
#   trials (cbind(s, m - s)) and a binomial with trials and an offset.  With
#   an offset R fits the constant with the offset to get the null deviance.
# - "robust_f": the Wald F of the excluded instruments t1, t2 in the first
#   stage lm(xe ~ z + t1 + t2), with sandwich::vcovHC(type = "HC1") (hc1
#   without clusters: N / (N - k)), and sandwich::vcovCL(cluster = ~cl)
#   of type "HC1" (hc1: G / (G - 1) (N - 1) / (N - k)) and "HC0" (ml:
#   G / (G - 1)); its df are 2 and N - k, as the command's.

suppressPackageStartupMessages({
  library(boot)
  library(sandwich)
})
source("tools/reference_json.R")

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/cli"
versions <- paste(R.version.string, "boot", format(packageVersion("boot")),
                  "sandwich", format(packageVersion("sandwich")))
cat(versions, "\n")

## the fixture
set.seed(20250214)
n <- 80
x <- round(rnorm(n), 6)
z <- round(runif(n, -1, 1), 6)
t1 <- round(rnorm(n), 6)
t2 <- round(rnorm(n), 6)
e <- round(runif(n, 0.5, 3), 6)
off <- round(rnorm(n, 0, 0.3), 6)
cl <- sample(rep(1:16, 5))
m <- sample(2:12, n, replace = TRUE)
u <- rnorm(n)
frame <- data.frame(
  count = rpois(n, e * exp(0.3 + 0.4 * x - 0.3 * z)),
  s = 0, m = m, x = x, z = z, e = e, off = off,
  xe = round(0.7 * t1 - 0.5 * t2 + 0.3 * z + u, 6),
  t1 = t1, t2 = t2, cl = cl)
frame$s <- rbinom(n, m, plogis(-0.2 + 0.5 * x + 0.4 * z + off))
frame$yg <- round(1 + 0.5 * frame$xe - 0.4 * z + 0.6 * u + rnorm(n, 0, 0.5), 6)
write_frame(frame, file.path(outdir, "crosscheck.csv"))
d <- read.csv(file.path(outdir, "crosscheck.csv"))
ctl <- glm.control(epsilon = 1e-14, maxit = 100)
table_order <- function(v) c(v[-1], v[1])

## the bias-corrected interval
level <- 0.90
fit <- glm(count ~ x + z, family = poisson, data = d, control = ctl)
t0 <- table_order(coef(fit))
saved <- readLines(file.path(outdir, "crosscheck_replicates.txt"))
if (length(saved) > 0 && is.na(suppressWarnings(as.numeric(strsplit(saved[1], ",")[[1]][1]))))
  saved <- saved[-1]
reps <- do.call(rbind, lapply(strsplit(saved, ","), function(f) as.numeric(f[1:3])))
stopifnot(nrow(reps) == 199, all(is.finite(reps)))
bc <- lapply(1:3, function(j) {
  t <- reps[, j]
  stopifnot(min(abs(t - t0[j])) > 1e-6 * sd(t))
  z0 <- qnorm(sum(t < t0[j]) / length(t))
  zalpha <- qnorm((1 + c(-level, level)) / 2)
  adj <- pnorm(2 * z0 + zalpha)
  # boot's own construction with a = 0 (L symmetric: sum(L^3) = 0)
  own <- boot:::bca.ci(NULL, conf = level, t0 = t0[j], t = t, L = c(1, -1))
  stopifnot(isTRUE(all.equal(unname(own[1, 4:5]), unname(boot:::norm.inter(t, adj)[, 2]), tolerance = 1e-15)))
  unname(quantile(t, adj, type = 7))
})

## the null deviance with an offset and with trials
nulls <- list(
  poisson_offset = glm(count ~ x + z, family = poisson, offset = off, data = d, control = ctl),
  poisson_exposure = glm(count ~ x + z, family = poisson, offset = log(e), data = d, control = ctl),
  binomial_trials = glm(cbind(s, m - s) ~ x + z, family = binomial, data = d, control = ctl),
  binomial_trials_offset = glm(cbind(s, m - s) ~ x + z, family = binomial, offset = off, data = d,
                               control = ctl))
null_json <- sapply(names(nulls), function(name)
  paste0('    ', jstr(name), ': {"deviance": ', num(deviance(nulls[[name]])),
         ', "null_deviance": ', num(nulls[[name]]$null.deviance), "}"))

## the robust first-stage F
first <- lm(xe ~ z + t1 + t2, data = d)
k <- length(coef(first))
excluded <- c("t1", "t2")
wald_f <- function(V) {
  b <- coef(first)[excluded]
  drop(t(b) %*% solve(V[excluded, excluded], b)) / length(excluded)
}
robust <- list(
  hc1 = wald_f(vcovHC(first, type = "HC1")),
  hc1_cluster = wald_f(vcovCL(first, cluster = ~cl, type = "HC1")),
  ml_cluster = wald_f(vcovCL(first, cluster = ~cl, type = "HC0")))
robust_json <- sapply(names(robust), function(name)
  paste0('    ', jstr(name), ': {"statistic": ', num(robust[[name]]), ', "df1": ', length(excluded),
         ', "df2": ', n - k, ', "p": ', num(pf(robust[[name]], length(excluded), n - k, lower.tail = FALSE)),
         "}"))

out <- c(
  "{",
  paste0('  "versions": ', jstr(versions), ","),
  '  "bc": {',
  paste0('    "level": ', num(100 * level), ","),
  paste0('    "beta": ', jvec(t0), ","),
  paste0('    "lower": ', jvec(sapply(bc, `[`, 1)), ","),
  paste0('    "upper": ', jvec(sapply(bc, `[`, 2))),
  "  },",
  '  "null_deviance": {',
  paste(null_json, collapse = ",\n"),
  "  },",
  '  "robust_f": {',
  paste(robust_json, collapse = ",\n"),
  "  }",
  "}")
writeLines(out, file.path(outdir, "crosscheck.json"))
