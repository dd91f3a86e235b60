# mcsimex_montecarlo.R -- Monte Carlo check of MC-SIMEX (routine 4) through
# `kestra mcsimex`.  Not part of the test suite and never run by CI: over
# independent simulated data sets it checks that the standard errors of the
# jackknife variance (`--vce jackknife`) and of the bootstrap (`--vce
# bootstrap`) are as large as the spread of the estimates, and how often
# the 95% intervals (estimate +- 1.96 se) cover the coefficients the data
# were drawn with.
#
#   Rscript tools/mcsimex_montecarlo.R [data sets] [bootstrap reps] [kestra]
#       (defaults 500, 100, build/release/bin/kestra)
#
# Every data set has its own seed, and so has each of its runs (kestra's
# --seed), so the figures are the same from run to run.
#
# Model, n = 1000 observations per data set:
#   z ~ N(0, 1)                                    error-free
#   x in {1, 2}, P(x = 2) = 0.45                   the true exposure
#   observed x* from x by Pi = [0.85 0.10; 0.15 0.90] (column: true)
#   P(y = 1) = plogis(-0.5 + 0.5 z + 1.0 [x = 2])
# MC-SIMEX with the quadratic extrapolant is approximately consistent only
# (the true curve of the estimates over lambda is not a parabola), so the
# estimate of the exposure's coefficient keeps a small bias that the
# coverage feels; the ratio of standard error to spread is what the
# variance estimators answer for.
#
# Monte Carlo error: with R data sets the standard deviation of the
# estimates is off by about 1 / sqrt(2 (R - 1)) of itself (3.2% for R =
# 500), a coverage by sqrt(0.95 0.05 / R) (1.0%).  The bands: se / sd in
# [0.9, 1.1], coverage in [93%, 97%]; each row says PASS or MISS against
# them.  The output of the defaults is in tools/mcsimex_montecarlo.txt.

suppressPackageStartupMessages(library(parallel))

args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 500L
boot_reps <- if (length(args) >= 2) as.integer(args[2]) else 100L
kestra <- if (length(args) >= 3) args[3] else "build/release/bin/kestra"
stopifnot(file.exists(kestra), n_sets >= 10, boot_reps >= 10)

cat(R.version.string, "\n", sep = "")

N <- 1000
BETA <- c(z = 0.5, "2.x" = 1.0, "_cons" = -0.5) # in the table's order
PI <- matrix(c(0.85, 0.15, 0.10, 0.90), nrow = 2)
SIMULATIONS <- 100
BOOT_SIMULATIONS <- 25
CORES <- 4
SEED <- 20270102
RATIO_BAND <- c(0.9, 1.1)
COVER_BAND <- c(0.93, 0.97)

matrix_text <- paste(apply(PI, 1, paste, collapse = ","), collapse = ";")

one_set <- function(s) {
  set.seed(SEED + s)
  z <- rnorm(N)
  x <- 1L + rbinom(N, 1, 0.45)
  y <- rbinom(N, 1, plogis(BETA[["_cons"]] + BETA[["z"]] * z + BETA[["2.x"]] * (x == 2)))
  xs <- vapply(x, function(t) sample.int(2L, 1L, prob = PI[, t]), 1L)
  path <- tempfile(fileext = ".csv")
  write.csv(data.frame(y = y, z = z, x = xs), path, row.names = FALSE)
  run <- function(extra) {
    out <- system2(kestra, c("mcsimex", path, "y", "z", "--mc", "x", "--matrix", shQuote(matrix_text),
                             "--family", "bernoulli", "--json", "--threads", "1", "--seed", 1000 + s, extra),
                   stdout = TRUE, stderr = FALSE)
    j <- jsonlite::fromJSON(paste(out, collapse = "\n"))
    list(beta = j$beta, se = j$se)
  }
  jk <- run(c("--vce", "jackknife", "--simulations", SIMULATIONS))
  bs <- run(c("--vce", "bootstrap", "--boot-reps", boot_reps, "--simulations", BOOT_SIMULATIONS))
  naive <- coef(glm(y ~ z + factor(xs), family = binomial))[c(2, 3, 1)]
  unlink(path)
  c(jk$beta, jk$se, bs$beta, bs$se, naive)
}

started <- Sys.time()
rows <- do.call(rbind, mclapply(seq_len(n_sets), one_set, mc.cores = CORES))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
k <- length(BETA)
col <- function(block) rows[, (block - 1) * k + seq_len(k), drop = FALSE]
jk_b <- col(1); jk_se <- col(2); bs_b <- col(3); bs_se <- col(4); naive <- col(5)

cat(sprintf("%d data sets of %d observations, jackknife with %d simulations per level, bootstrap of %d replications with %d simulations per level, in %.0f s\n",
            n_sets, N, SIMULATIONS, boot_reps, BOOT_SIMULATIONS, elapsed))
cat("true coefficients: z 0.5, 2.x 1, _cons -0.5; Pi = [0.85 0.10; 0.15 0.90]\n\n")
band <- function(v, b) if (v >= b[1] && v <= b[2]) "PASS" else "MISS"
cat(sprintf("%-8s %-6s %6s %8s %8s %8s | %7s %7s %-4s | %7s %-4s\n", "vce", "coef", "true", "naive", "mean",
            "sd", "se/sd", "(mc)", "", "cover", ""))
for (vce in c("jackknife", "bootstrap")) {
  b <- if (vce == "jackknife") jk_b else bs_b
  se <- if (vce == "jackknife") jk_se else bs_se
  for (j in seq_len(k)) {
    sd_b <- sd(b[, j])
    ratio <- mean(se[, j]) / sd_b
    mc <- ratio / sqrt(2 * (n_sets - 1))
    cover <- mean(abs(b[, j] - BETA[j]) <= 1.96 * se[, j])
    cat(sprintf("%-8s %-6s %6.2f %8.4f %8.4f %8.4f | %7.3f (%5.3f) %-4s | %7.3f %-4s\n", vce, names(BETA)[j],
                BETA[j], mean(naive[, j]), mean(b[, j]), sd_b, ratio, mc, band(ratio, RATIO_BAND), cover,
                band(cover, COVER_BAND)))
  }
}
