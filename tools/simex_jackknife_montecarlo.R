# simex_jackknife_montecarlo.R -- Monte Carlo check of the jackknife
# (simulation-extrapolation) variance of SIMEX, `kestra simex --vce
# jackknife`.  Not part of the test suite and never run by CI: it checks,
# over independent simulated data sets, that the jackknife standard errors
# are as large as the spread of the SIMEX estimates they describe, and
# that the 95% intervals cover:
#
#   - for each design and coefficient (_cons, z, x): the mean standard
#     error over the data sets divided by the standard deviation of the
#     estimates over the data sets ("se/sd"; band 0.9-1.1);
#   - the share of the data sets whose 95% interval (estimate +- 1.96 se)
#     covers the coefficient the data were simulated with ("cover"; band
#     93%-97%), and, beside it, the share covering the mean of the
#     estimates over the data sets ("cover mean"), which leaves out the
#     extrapolant's own bias.
#
#   Rscript tools/simex_jackknife_montecarlo.R [data sets] [simulations] [kestra]
#       (defaults 500, 100, build/release/bin/kestra)
#
# It uses parallel::mclapply on 2 cores; the figures are the same from run
# to run (each data set has its own seed, and so has its SIMEX: --seed).
#
# Designs, n = 500 observations per data set, moderate error:
#   x ~ N(0, 1)                                the true covariate
#   z = 0.5 x + N(0, 0.75)                     error-free, var 1, corr 0.5 with x
#   s2 ~ U(0.1, 0.3)                           each row's error variance
#                                              (mean 0.2: reliability 0.83)
#   w = x + N(0, s2)                           one measurement, --me-var s2
#   eta = -1 + 0.5 z + 1 x
#   gaussian: y = eta + N(0, 1); bernoulli: P(y = 1) = plogis(eta)
# with the default grid (0.5, 1, 1.5, 2) and the quadratic extrapolant,
# whose variance the jackknife extrapolates quadratically too.  The
# quadratic extrapolant undercorrects the error-prone coefficient (by about
# 0.6 of its standard deviation here), which is the method's, not the
# variance's: "cover mean" shows the intervals about the estimates' own
# mean.  (The rational extrapolant, exact for a linear model, is no remedy
# here: on some data sets its fit of the flat level estimates of the
# constant runs off, and their spread is then no measure of anything.)
#
# Monte Carlo error: with R data sets the standard deviation of the
# estimates is itself off by about 1 / sqrt(2 (R - 1)) of itself (3.2% for
# R = 500), and a coverage by sqrt(0.95 0.05 / R) (1.0%); the table shows
# the ratio's standard error ("mc").  The script prints PASS or FAIL for
# each ratio against 0.9-1.1 and each coverage against 93%-97%.

suppressPackageStartupMessages(library(parallel))

args <- commandArgs(trailingOnly = TRUE)
n_sets <- if (length(args) >= 1) as.integer(args[1]) else 500L
simulations <- if (length(args) >= 2) as.integer(args[2]) else 100L
kestra <- if (length(args) >= 3) args[3] else "build/release/bin/kestra"
stopifnot(file.exists(kestra), n_sets >= 10, simulations >= 2)

cat(R.version.string, "\n", sep = "")

N <- 500
BETA <- c(z = 0.5, x = 1, "_cons" = -1) # in the order kestra reports them
CORES <- 2
SEED <- 20270102
RATIO_BAND <- c(0.9, 1.1)
COVER_BAND <- c(0.93, 0.97)
Z95 <- qnorm(0.975)

json_array <- function(text, key) {
  m <- regmatches(text, regexpr(sprintf('"%s": \\[[^]]*\\]', key), text))
  if (length(m) == 0) return(NULL)
  items <- strsplit(sub("^[^[]*\\[", "", sub("\\]$", "", m)), ",")[[1]]
  as.numeric(gsub('^\\s*"?|"?\\s*$', "", items))
}

one_set <- function(i, family, extrapolant) {
  set.seed(SEED + i)
  x <- rnorm(N)
  z <- 0.5 * x + rnorm(N, sd = sqrt(0.75))
  s2 <- runif(N, 0.1, 0.3)
  w <- x + rnorm(N, sd = sqrt(s2))
  eta <- -1 + 0.5 * z + x
  y <- if (family == "gaussian") eta + rnorm(N) else rbinom(N, 1, plogis(eta))
  file <- tempfile(fileext = ".csv")
  on.exit(unlink(file))
  write.csv(data.frame(y = y, z = z, w = w, s2 = s2), file, row.names = FALSE)
  out <- system2(kestra, c("simex", file, "y", "z", "x", "--me", "x=w", "--me-var", "s2", "--family", family,
                           "--vce", "jackknife", "--extrapolant", extrapolant, "--simulations", simulations, "--seed", SEED + i, "--json"),
                 stdout = TRUE, stderr = FALSE)
  text <- paste(out, collapse = "\n")
  c(beta = json_array(text, "beta"), se = json_array(text, "se"))
}

started <- Sys.time()
rows <- list()
designs <- list(c("gaussian", "quadratic"), c("bernoulli", "quadratic"))
for (design in designs) {
  family <- design[1]
  extrapolant <- design[2]
  sets <- mclapply(seq_len(n_sets), one_set, family = family, extrapolant = extrapolant, mc.cores = CORES)
  m <- do.call(rbind, sets)
  stopifnot(ncol(m) == 6, !anyNA(m))
  for (j in 1:3) {
    b <- m[, j]
    se <- m[, 3 + j]
    sd_b <- sd(b)
    ratio <- mean(se) / sd_b
    rows[[length(rows) + 1]] <- data.frame(
      family = family, extrapolant = extrapolant, coef = names(BETA)[j], true = BETA[[j]], mean = mean(b), sd = sd_b, ratio = ratio,
      mc = ratio / sqrt(2 * (n_sets - 1)),
      cover = mean(abs(b - BETA[[j]]) <= Z95 * se), cover_mean = mean(abs(b - mean(b)) <= Z95 * se))
  }
}
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
table <- do.call(rbind, rows)
cat(sprintf("%d data sets of %d observations per design, %d simulations per level, in %.0f s\n", n_sets, N,
            simulations, elapsed))
cat("true coefficients: z 0.5, x 1, _cons -1; each row's error variance U(0.1, 0.3)\n\n")
cat(sprintf("%-9s %-9s %-5s %6s %8s %7s | %6s (%5s) | %6s %10s | %s\n", "family", "extrap.", "coef", "true", "mean", "sd",
            "se/sd", "mc", "cover", "cover mean", "bands"))
failed <- FALSE
for (r in seq_len(nrow(table))) {
  t <- table[r, ]
  ok <- t$ratio >= RATIO_BAND[1] && t$ratio <= RATIO_BAND[2] && t$cover >= COVER_BAND[1] &&
    t$cover <= COVER_BAND[2]
  failed <- failed || !ok
  cat(sprintf("%-9s %-9s %-5s %6.2f %8.4f %7.4f | %6.3f (%5.3f) | %6.3f %10.3f | %s\n", t$family,
              t$extrapolant, t$coef, t$true,
              t$mean, t$sd, t$ratio, t$mc, t$cover, t$cover_mean, if (ok) "PASS" else "FAIL"))
}
if (failed) quit(status = 1)
