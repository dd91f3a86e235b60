# cli_conditioned_reference.R -- reference fits of badly scaled data for the
# kestra command, read by tests/cli/test_conditioning.cpp.
#
#   Rscript tools/cli_conditioned_reference.R [outdir]   (default tests/reference/cli)
#
# Fits two data files in outdir:
#   - poisson_big_counts.csv (committed, not written here): 100 Poisson
#     counts near 5e11, log mean about 27 + 0.1 x1.  The plug-in's
#     convergence test is an absolute change of the deviance, whose noise
#     at these counts is about 3e-8 (the rounding of a linear predictor
#     near 27 moves each mean by about 2e-3); the absolute --eps 1e-6
#     lies above it and fits them as given, as the default tolerance
#     (relative to the deviance) does; R's glm converges in 4 iterations.
#   - tiny_covariates.csv (written here): examples/example.dta with z1, w1
#     and t1 multiplied by 1e-12, which the plug-in's absolute pivot
#     tolerance on X'WX calls singular.  R's QR pivots relative to each
#     column and fits them.  The file is read back with read.csv before the
#     fits, so R fits exactly the numbers the command reads.
# and writes conditioned.json: for each case the command line (@DATA@ for
# the data file named beside it), R's coefficients, standard errors,
# Pearson dispersion and deviance, in the command's table order.
#
# As in cli_reference.R, model-based standard errors are summary.glm's
# (cov.unscaled times the dispersion for the Gaussian family), the fits are
# iterated to epsilon 1e-14, and the sandwiches are sandwich::vcovCL with
# HC0 and their G/(G-1) adjustment, the command's default (each
# observation its own cluster without --cluster).  ivreg's default covariance on Gaussian data is the
# HC0 sandwich of two-stage least squares, AER::ivreg (see
# tools/ivar_reference.R); its dispersion is the command's, the Pearson
# statistic of the second stage at the first stage's fitted values.

suppressPackageStartupMessages({
  library(foreign)
  library(sandwich)
  library(AER)
})

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script), "reference_json.R"))

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/cli"
control <- glm.control(epsilon = 1e-14, maxit = 100)

# A data frame as CSV, its cells as csv_cells writes them.
write_data <- function(frame, path) {
  write_frame(frame, path)
  read.csv(path)
}

big <- read.csv(file.path(outdir, "poisson_big_counts.csv"))

example <- read.dta("examples/example.dta")
scaled <- example[, c("id", "cl", "y", "d", "count", "z1", "z2", "w1", "t1", "t2")]
for (v in c("z1", "w1", "t1")) scaled[[v]] <- scaled[[v]] * 1e-12
tiny <- write_data(scaled, file.path(outdir, "tiny_covariates.csv"))

# Table order: the covariates as listed, then _cons.
table_order <- function(v, intercept) if (intercept) c(v[-1], v[1]) else v

cases <- list()
add_case <- function(name, file, command, fit, cov, dispersion = NULL, deviance = NULL,
                     intercept = TRUE) {
  beta <- table_order(coef(fit), intercept)
  se <- table_order(sqrt(diag(cov)), intercept)
  names <- table_order(names(coef(fit)), intercept)
  if (intercept) names[length(names)] <- "_cons"
  if (is.null(dispersion)) dispersion <- sum(residuals(fit, type = "pearson")^2) / fit$df.residual
  if (is.null(deviance)) deviance <- stats::deviance(fit)
  cat(sprintf("%-28s dispersion = %.10g, deviance = %.10g\n", name, dispersion, deviance))
  cases[[length(cases) + 1]] <<- paste0(
    '    {"name": ', jstr(name), ', "data": ', jstr(file.path("tests/reference/cli", file)),
    ', "command": [', paste(sapply(command, jstr), collapse = ", "), "],",
    '\n     "names": [', paste(sapply(names, jstr), collapse = ", "), "],",
    '\n     "beta": ', jvec(beta), ',\n     "se": ', jvec(se),
    ',\n     "dispersion": ', num(dispersion), ', "deviance": ', num(deviance), "}")
}
model_based <- function(fit) {
  s <- summary(fit)
  s$cov.unscaled * s$dispersion
}
hc0 <- function(fit, cluster) vcovCL(fit, cluster = cluster, type = "HC0")  # G/(G-1): --vce-adjust ml
complete <- function(frame, vars) frame[complete.cases(frame[, vars]), ]

f <- glm(ybig ~ x1, family = poisson, data = big, control = control)
add_case("big_counts_oim", "poisson_big_counts.csv",
         c("glm", "@DATA@", "ybig", "x1", "--family", "poisson", "--eps", "1e-6"), f, model_based(f))
add_case("big_counts_robust", "poisson_big_counts.csv",
         c("glm", "@DATA@", "ybig", "x1", "--family", "poisson", "--vce", "robust", "--eps", "1e-6"),
         f, hc0(f, seq_len(nrow(big))))

data <- complete(tiny, c("y", "z1", "z2", "w1"))
f <- glm(y ~ z1 + z2 + w1, family = gaussian, data = data, control = control)
add_case("tiny_gaussian_oim", "tiny_covariates.csv",
         c("glm", "@DATA@", "y", "z1", "z2", "w1"), f, model_based(f))
add_case("tiny_gaussian_robust_cluster", "tiny_covariates.csv",
         c("glm", "@DATA@", "y", "z1", "z2", "w1", "--vce", "robust", "--cluster", "cl"),
         f, hc0(f, data$cl))
f <- glm(y ~ 0 + z1 + z2 + w1, family = gaussian, data = data, control = control)
add_case("tiny_gaussian_noconstant", "tiny_covariates.csv",
         c("glm", "@DATA@", "y", "z1", "z2", "w1", "--noconstant"), f, model_based(f),
         intercept = FALSE)

data <- complete(tiny, c("d", "z1", "z2", "w1"))
f <- glm(d ~ z1 + z2 + w1, family = binomial, data = data, control = control)
add_case("tiny_bernoulli_eim", "tiny_covariates.csv",
         c("glm", "@DATA@", "d", "z1", "z2", "w1", "--family", "bernoulli", "--vce", "eim"),
         f, model_based(f))

data <- complete(tiny, c("count", "z1", "z2", "w1"))
f <- glm(count ~ z1 + w1 + offset(z2), family = poisson, data = data, control = control)
add_case("tiny_poisson_offset_irls", "tiny_covariates.csv",
         c("glm", "@DATA@", "count", "z1", "w1", "--family", "poisson", "--offset", "z2",
           "--vce", "irls"), f, model_based(f))

data <- complete(tiny, c("y", "z1", "z2", "w1", "t1", "t2"))
iv <- ivreg(y ~ z1 + z2 + w1 | z1 + z2 + t1 + t2, data = data)
first <- lm(w1 ~ z1 + z2 + t1 + t2, data = data)
second <- glm(y ~ z1 + z2 + fitted(first), family = gaussian, data = data)
add_case("tiny_ivreg_sandwich", "tiny_covariates.csv",
         c("ivreg", "@DATA@", "y", "z1", "z2", "--endog", "w1", "--inst", "t1", "t2"),
         iv, vcovCL(iv, cluster = seq_len(nrow(data)), type = "HC0"),
         dispersion = sum(residuals(second, type = "pearson")^2) / second$df.residual,
         deviance = deviance(second))

versions <- paste0('{"script": "tools/cli_conditioned_reference.R", "R": ', jstr(R.version.string),
                   ', "sandwich": ', jstr(as.character(packageVersion("sandwich"))),
                   ', "AER": ', jstr(as.character(packageVersion("AER"))),
                   ', "foreign": ', jstr(as.character(packageVersion("foreign"))), "}")
outfile <- file.path(outdir, "conditioned.json")
writeLines(c("{", paste0('  "generated_by": ', versions, ","), '  "cases": [',
             paste(unlist(cases), collapse = ",\n"), "  ]", "}"), outfile)
cat("wrote", outfile, "and tiny_covariates.csv\n")
