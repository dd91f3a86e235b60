# simex_sanity.R -- statistical sanity check of routine 2 (SIMEX) on
# simulated logistic data with a known measurement error.  Not part of the
# test suite: it takes a minute or so.  R's simex package is not in Debian,
# so instead of comparing with a peer the script checks the two properties
# the method must have:
#
#   1. SIMEX moves the estimate from the naive one (the fit on the replicate
#      means, attenuated by the error) towards the true coefficient, on
#      average over independent data sets;
#   2. the bootstrap standard error (covariance code 1) is close to the
#      spread of the SIMEX estimate over independent data sets.
#
#   Rscript tools/simex_sanity.R [kestra-host] [data sets] [bootstrapped sets]
#       (defaults build/release/bin/kestra-host, 100, 10)
#
# Model: logit P(y = 1) = BETA0 + BETA1 x, x ~ N(0, 1), n observations,
# each with two replicates w = x + u, u ~ N(0, SIGMA_U^2).  The replicate
# mean has error variance SIGMA_U^2 / 2; Suu is estimated from the
# replicates (uutype 1).  Grid 0, 0.5, 1, 1.5, 2 with REPS fits per level,
# each extrapolant in turn.  Every data set is run in its own kestra-host
# session with the shipped plug-in beside the host; the script exits with
# status 1 when a check fails.

suppressPackageStartupMessages(library(jsonlite))

args <- commandArgs(trailingOnly = TRUE)
host <- if (length(args) >= 1) args[1] else "build/release/bin/kestra-host"
n_sets <- if (length(args) >= 2) as.integer(args[2]) else 100L
n_boot_sets <- if (length(args) >= 3) as.integer(args[3]) else 10L
stopifnot(file.exists(host), n_sets >= 10, n_boot_sets >= 1, n_boot_sets <= n_sets)

cat(R.version.string, "\n", sep = "")
cat(sprintf("jsonlite %s\n", as.character(packageVersion("jsonlite"))))

N <- 500            # observations per data set
BETA0 <- -0.5
BETA1 <- 1.0        # the true slope
SIGMA_U <- sqrt(0.5) # error of one replicate
REPS <- 50          # SIMEX fits per nonzero level
BREP <- 100         # bootstrap replications
GRID <- c(0, 0.5, 1, 1.5, 2)
METHODS <- c(quadratic = 0, rational = 1, linear = 2)
SE_RATIO <- c(0.7, 1.4) # bootstrap SE / spread over data sets must lie within

simulate <- function() {
  x <- rnorm(N)
  y <- rbinom(N, 1, plogis(BETA0 + BETA1 * x))
  list(y = y, w1 = x + rnorm(N, sd = SIGMA_U), w2 = x + rnorm(N, sd = SIGMA_U))
}

# The 30 arguments of routine 2 for matrices named after key.
simex_args <- function(key, cov_type, method, seed) {
  c("2", "0", "1", "0", "1", "0", "1e-10", "50", "0", as.character(cov_type),
    as.character(BREP), "0", as.character(seed), "2", as.character(N),
    paste0("b", key), paste0("V", key), ".", "1", paste0("S", key), "1", "0",
    as.character(method), as.character(REPS), paste0("L", key), "1e-10", "50",
    "1", "0", "w")
}

# Runs one session on data d: one command per (covariance code, method);
# returns the slope estimate, its variance (code 1) and the naive slope of each.
run_session <- function(d, cov_types, seed) {
  matrices <- list(w = matrix(c(0, 2), 1))
  commands <- list()
  keys <- character()
  for (cov in cov_types) for (m in names(METHODS)) {
    key <- paste0(m, cov)
    keys <- c(keys, key)
    matrices[[paste0("b", key)]] <- matrix(0, 1, 2)
    matrices[[paste0("V", key)]] <- matrix(0, 2, 2)
    matrices[[paste0("S", key)]] <- matrix(0, 1, 1)
    matrices[[paste0("L", key)]] <- matrix(GRID, 1)
    commands[[length(commands) + 1]] <- list(args = simex_args(key, cov, METHODS[[m]], seed))
  }
  session <- list(data = list(columns = list(d$y, d$w1, d$w2)),
                  matrices = matrices, commands = commands)
  file <- tempfile(fileext = ".json")
  on.exit(unlink(file))
  writeLines(toJSON(session, auto_unbox = TRUE, digits = NA, matrix = "rowmajor"), file)
  out <- fromJSON(system2(host, file, stdout = TRUE), simplifyVector = FALSE)$commands
  res <- lapply(seq_along(keys), function(i) {
    r <- out[[i]]
    if (r$status != "0") stop("command ", keys[i], " ended with status ", r$status, ": ", r$display)
    list(slope = r$matrices[[paste0("b", keys[i])]][[1]][[2]],
         var = r$matrices[[paste0("V", keys[i])]][[2]][[2]],
         naive = r$matrices[[paste0("L", keys[i])]][[1]][[2]],
         method = r$locals[["_method"]])
  })
  names(res) <- keys
  res
}

set.seed(20251222)
slopes <- matrix(NA_real_, n_sets, length(METHODS), dimnames = list(NULL, names(METHODS)))
naive <- numeric(n_sets)
naive_se <- numeric(n_boot_sets) # R's model-based se of the naive slope, for scale
fallbacks <- 0
boot_se <- matrix(NA_real_, n_boot_sets, length(METHODS), dimnames = list(NULL, names(METHODS)))
started <- Sys.time()
for (s in seq_len(n_sets)) {
  d <- simulate()
  with_boot <- s <= n_boot_sets
  res <- run_session(d, if (with_boot) c(0, 1) else 0, seed = s)
  for (m in names(METHODS)) slopes[s, m] <- res[[paste0(m, 0)]]$slope
  fallbacks <- fallbacks + (res[["rational0"]]$method == "0")
  naive[s] <- res[["quadratic0"]]$naive
  # the naive estimate is R's fit on the replicate means
  r_fit <- glm(d$y ~ I((d$w1 + d$w2) / 2), family = binomial)
  r_naive <- coef(r_fit)[[2]]
  if (abs(r_naive - naive[s]) > 1e-6) stop("naive slope ", naive[s], " but R gives ", r_naive)
  if (with_boot) naive_se[s] <- sqrt(vcov(r_fit)[2, 2])
  if (with_boot) for (m in names(METHODS)) boot_se[s, m] <- sqrt(res[[paste0(m, 1)]]$var)
}
cat(sprintf("%d data sets of %d observations (%d with a bootstrap of %d) in %.0f s\n\n",
            n_sets, N, n_boot_sets, BREP, as.numeric(Sys.time() - started, units = "secs")))

failed <- FALSE
check <- function(ok, text) {
  cat(sprintf("%s  %s\n", if (ok) "PASS" else "FAIL", text))
  if (!ok) failed <<- TRUE
}
cat(sprintf("true slope %.3f; naive mean %.4f (sd %.4f); rational fits that fell back: %d\n",
            BETA1, mean(naive), sd(naive), fallbacks))
# the same comparison for the naive fit with R's own standard error shows
# how far the spread over these data sets alone puts the ratios off 1
cat(sprintf("naive: mean R glm se %.4f over the bootstrapped sets (ratio %.2f to the sd)\n",
            mean(naive_se), mean(naive_se) / sd(naive)))
mean_se <- function(v) sd(v) / sqrt(length(v))
for (m in names(METHODS)) {
  est <- slopes[, m]
  spread <- sd(est)
  ratio <- mean(boot_se[, m]) / spread
  cat(sprintf("\n%-9s mean %.4f (+- %.4f), sd over data sets %.4f, mean bootstrap se %.4f (ratio %.2f)\n",
              m, mean(est), mean_se(est), spread, mean(boot_se[, m]), ratio))
  check(mean(est) > mean(naive) + 2 * mean_se(est - naive),
        sprintf("%s: the estimate moves away from the naive one", m))
  check(abs(mean(est) - BETA1) < abs(mean(naive) - BETA1),
        sprintf("%s: ... towards the true slope", m))
  check(ratio > SE_RATIO[1] && ratio < SE_RATIO[2],
        sprintf("%s: bootstrap se within %.1f-%.1f of the spread over data sets", m,
                SE_RATIO[1], SE_RATIO[2]))
}
if (failed) quit(status = 1)
