# cli_bootstrap_reference.R -- the two standard errors of a bootstrap, on
# R's InsectSprays (count ~ spray, Poisson, B = 999).  Read by
# tests/cli/test_report.cpp.
#
#   Rscript tools/cli_bootstrap_reference.R [outdir]   (default tests/reference/cli)
#
# Writes insectsprays.csv (count, and spray as the texts A-F).  When
# outdir holds insectsprays_replicates.txt, the replicate file the command
# wrote for
#
#   kestra glm insectsprays.csv count i.spray --family poisson \
#       --vce bootstrap --reps 999 --seed 12345 --saving insectsprays_replicates.txt
#
# (each line: the estimates of B.spray, ..., F.spray, _cons, each followed
# by ", ", then the iteration count), it also writes bootstrap.json:
#   "beta"  coef(glm(count ~ spray, poisson)), the table's order (sprays
#           B-F, then _cons);
#   "rms"   sqrt(mean((b_r - beta)^2)) over the replications: the plug-in's
#           standard error (divisor B);
#   "sd"    apply(replications, 2, sd): the standard deviation R's boot
#           and Stata's bootstrap report (divisor B - 1, about the mean of
#           the replications).
# On this file the two are up to 0.7% apart (spray C), the rms above or below.

source("tools/reference_json.R")

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/cli"
cat(R.version.string, "\n")

data("InsectSprays", package = "datasets")
sprays <- data.frame(count = InsectSprays$count, spray = as.character(InsectSprays$spray))
write_frame(sprays, file.path(outdir, "insectsprays.csv"))

saved <- file.path(outdir, "insectsprays_replicates.txt")
if (!file.exists(saved)) quit(save = "no")
fit <- glm(count ~ spray, family = poisson, data = sprays,
           control = glm.control(epsilon = 1e-14, maxit = 100))
beta <- unname(c(coef(fit)[-1], coef(fit)[1]))
fields <- strsplit(readLines(saved), ", ", fixed = TRUE)
reps <- t(sapply(fields, function(f) as.numeric(f[seq_along(beta)])))
stopifnot(nrow(reps) == 999, ncol(reps) == length(beta))
rms <- sqrt(colMeans(sweep(reps, 2, beta)^2))
sd <- apply(reps, 2, sd)
print(rbind(rms = rms, sd = sd, ratio = rms / sd))

out <- c(
  "{",
  paste0('  "versions": ', jstr(R.version.string), ","),
  paste0('  "beta": ', jvec(beta), ","),
  paste0('  "rms": ', jvec(rms), ","),
  paste0('  "sd": ', jvec(sd)),
  "}")
writeLines(out, file.path(outdir, "bootstrap.json"))
