# cli_cluster_bootstrap_reference.R -- the cluster bootstrap (--vce
# bootstrap --cluster) against R's boot resampling whole clusters.  Read by
# tests/cli/test_cluster_bootstrap.cpp.
#
#   Rscript tools/cli_cluster_bootstrap_reference.R [outdir]   (default tests/reference/cli)
#
# Writes two fixtures, whose rows are shuffled so that no cluster is a run
# in the file and whose cluster numbers are not in the order of the
# clusters' sizes:
#   cluster_boot.csv       70 rows in 8 clusters of 3 to 15 rows, with a
#                          cluster effect in the outcomes and the
#                          endogenous covariate;
#   cluster_boot_tiny.csv  12 rows in 5 clusters of 1 to 4 rows, with prior
#                          weights and an offset.
# and cluster_boot.json: for
#   kestra glm   cluster_boot.csv y x1 x2 --family poisson --cluster cl
#   kestra ivreg cluster_boot.csv yg x1 --endog w --inst t --cluster cl
# the estimates ("beta", the table's order: covariates, then _cons) and,
# from boot() with R = 2000 replications of the 8 clusters drawn with
# replacement, "rms" = sqrt(mean((b_r - beta)^2)), the root mean square
# about beta that the plug-in reports as the standard error, and "mc", its
# Monte Carlo relative error 0.5 sd((b_r - beta)^2) / (rms^2 sqrt(R)) (the
# delta method on the mean of squares).  Another bootstrap of the same size
# differs from R's by about sqrt(2) mc (both are estimates), which the test
# allows four times over.
#
# When outdir holds cluster_boot_tiny_draws.txt, the level-6 lines
# "Bootstrap replication #h clusters: c_1 ... c_G" that
#
#   kestra glm cluster_boot_tiny.csv y x --family poisson --weight wt \
#       --offset off --vce bootstrap --cluster cl --reps 6 --seed 777 --debug 6
#
# showed (c_g the index of a cluster in the ascending order of the cluster
# numbers), it also writes cluster_boot_tiny.json: "replications", R's glm
# of each replication on the rows of its drawn clusters (the estimates of
# x, then _cons), which the replicate file of the same command must hold.

source("tools/reference_json.R")
suppressPackageStartupMessages({
  library(boot)
  library(AER)
})

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/cli"
versions <- paste(R.version.string, "boot", packageVersion("boot"), "AER", packageVersion("AER"))
cat(versions, "\n")

# ---------------------------------------------------------------------------
# The fixtures

set.seed(20270102)
sizes <- c(3, 5, 6, 8, 9, 11, 13, 15)
ids <- c(41, 7, 23, 15, 30, 2, 56, 11)
cl <- rep(ids, sizes)
n <- length(cl)
effect <- rnorm(length(sizes), sd = 0.5)[match(cl, ids)]
x1 <- round(rnorm(n), 3)
x2 <- round(runif(n), 3)
y <- rpois(n, exp(0.3 + 0.5 * x1 - 0.4 * x2 + effect))
t <- round(rnorm(n), 3)
w <- round(0.8 * t + 0.5 * effect + rnorm(n, sd = 0.6), 3)
yg <- round(1 + 0.7 * x1 + 0.9 * w + effect + rnorm(n), 3)
shuffle <- sample(n)
d <- data.frame(y = y, x1 = x1, x2 = x2, w = w, t = t, yg = yg, cl = cl)[shuffle, ]
write_frame(d, file.path(outdir, "cluster_boot.csv"))
d <- read.csv(file.path(outdir, "cluster_boot.csv"))

tiny_sizes <- c(1, 2, 3, 4, 2)
tiny_ids <- c(9, 4, 12, 1, 6)
tcl <- rep(tiny_ids, tiny_sizes)
m <- length(tcl)
tx <- round(rnorm(m), 3)
toff <- round(runif(m, -0.3, 0.3), 3)
twt <- round(runif(m, 0.5, 2), 2)
ty <- rpois(m, exp(0.8 + 0.4 * tx + toff))
tiny <- data.frame(y = ty, x = tx, wt = twt, off = toff, cl = tcl)[sample(m), ]
write_frame(tiny, file.path(outdir, "cluster_boot_tiny.csv"))
tiny <- read.csv(file.path(outdir, "cluster_boot_tiny.csv"))

# The rows of each cluster in the data's order, the clusters in the
# ascending order of their numbers (the plug-in's cluster indices).
cluster_rows <- function(frame) {
  split(seq_len(nrow(frame)), factor(frame$cl, levels = sort(unique(frame$cl))))
}

control <- glm.control(epsilon = 1e-14, maxit = 100)
glm_estimates <- function(frame) {
  co <- coef(glm(y ~ x1 + x2, family = poisson, data = frame, control = control))
  unname(c(co[-1], co[1]))
}
ivreg_estimates <- function(frame) {
  co <- coef(ivreg(yg ~ x1 + w | x1 + t, data = frame))
  unname(c(co[-1], co[1]))
}

# ---------------------------------------------------------------------------
# The standard errors of 2000 replications

B <- 2000
rows <- cluster_rows(d)
summary_of <- function(estimates, seed) {
  beta <- estimates(d)
  set.seed(seed)
  replicated <- boot(seq_along(rows), function(g, i) estimates(d[unlist(rows[i]), ]), R = B)
  deviations <- sweep(replicated$t, 2, beta)^2
  rms <- sqrt(colMeans(deviations))
  mc <- 0.5 * apply(deviations, 2, sd) / (rms^2 * sqrt(B))
  print(rbind(beta = beta, rms = rms, mc = mc))
  c(paste0('    "beta": ', jvec(beta), ","),
    paste0('    "rms": ', jvec(rms), ","),
    paste0('    "mc": ', jvec(mc)))
}
glm_part <- summary_of(glm_estimates, 1)
ivreg_part <- summary_of(ivreg_estimates, 2)
writeLines(c(
  "{",
  paste0('  "versions": ', jstr(versions), ","),
  paste0('  "replications": ', B, ","),
  '  "glm": {', glm_part, "  },",
  '  "ivreg": {', ivreg_part, "  }",
  "}"), file.path(outdir, "cluster_boot.json"))

# ---------------------------------------------------------------------------
# The replications of the tiny fixture on the clusters the stream drew

saved <- file.path(outdir, "cluster_boot_tiny_draws.txt")
if (!file.exists(saved)) quit(save = "no")
lines <- grep("clusters:", readLines(saved), value = TRUE)
drawn <- lapply(strsplit(sub(".*clusters: *", "", lines), " +"), as.integer)
stopifnot(length(drawn) == 6, all(lengths(drawn) == length(tiny_sizes)))
tiny_rows <- cluster_rows(tiny)
fits <- sapply(drawn, function(g) {
  co <- coef(glm(y ~ x, family = poisson, weights = wt, offset = off,
                 data = tiny[unlist(tiny_rows[g]), ], control = control))
  unname(c(co[-1], co[1]))
})
print(t(fits))
writeLines(c(
  "{",
  paste0('  "versions": ', jstr(versions), ","),
  paste0('  "replications": ', jmat(t(fits))),
  "}"), file.path(outdir, "cluster_boot_tiny.json"))
