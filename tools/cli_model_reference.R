# cli_model_reference.R -- reference fits of the kestra command's model
# language (factors, interactions, subsets), read by tests/cli/test_model.cpp.
#
#   Rscript tools/cli_model_reference.R [outdir]   (default tests/reference/cli)
#
# Writes into outdir:
#   - model.csv: 90 rows; race a text column (levels "asian", "Black",
#     "other", "white", whose sorted order differs between R's collation and
#     the bytes' order), region a numeric code 1..4, age and x continuous
#     (age missing in a few rows), e a positive exposure, the responses y
#     (Gaussian), d (0/1) and count (Poisson), and w1, w2 (two error-prone
#     replicates of x) and t (an instrument for w1) for the command's tests
#     of the other routines, which R does not fit here;
#   - model.dta, the same data with region a factor (foreign::write.dta
#     writes it as codes 1..4 with the value labels north, south, east,
#     west) and race a string variable;
#   - model.json: for each case the command line (@DATA@ for the data file),
#     the data files it runs on, R's rows used, excluded by the subset and
#     dropped for missing values, and R's coefficients, standard errors and
#     Pearson dispersion by the command's coefficient names.
#
# The designs are R's: glm() on formulas whose model.matrix codes the
# factors (treatment contrasts, the first level the base unless releveled);
# a subset is glm's subset= (rows where the condition is not TRUE are left
# out, unused levels dropped); --in FIRST/LAST is data[FIRST:LAST, ]; an
# exposure E is offset(log(E)).  Standard errors are summary.glm's
# (cov.unscaled times the dispersion for the Gaussian family), the fits
# iterated to epsilon 1e-14.  R's coefficient names are mapped to the
# command's: "raceBlack" to "Black.race", "region2" (from the .dta:
# "regionsouth") to "2.region", "raceBlack:x" to "Black.race#c.x",
# "I(age^2)" to "c.age#c.age", "(Intercept)" to "_cons".
#
# Text levels are sorted as R sorts them in a UTF-8 locale (ICU), so the
# script must run in one (C.UTF-8 will do); it stops otherwise.

suppressPackageStartupMessages(library(foreign))

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script), "reference_json.R"))

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/cli"
control <- glm.control(epsilon = 1e-14, maxit = 100)

if (!identical(sort(c("Black", "asian")), c("asian", "Black")))
  stop("run in a UTF-8 locale whose collation R takes from ICU (e.g. LC_ALL=C.UTF-8)")
cat(R.version.string, "; foreign", as.character(packageVersion("foreign")),
    "; collation", Sys.getlocale("LC_COLLATE"), "\n")

# ---------------------------------------------------------------------------
# The fixture

set.seed(20240611)
n <- 90
race_levels <- c("white", "Black", "asian", "other")
region_labels <- c("north", "south", "east", "west")
frame <- data.frame(
  race = rep(race_levels, length.out = n)[sample(n)],
  region = rep(1:4, length.out = n)[sample(n)],
  age = round(runif(n, 18, 70)),
  x = round(rnorm(n), 4),
  e = round(runif(n, 0.5, 3), 3),
  stringsAsFactors = FALSE)
effect <- c(white = 0, Black = 0.6, asian = -0.4, other = 0.3)[frame$race]
eta <- 0.5 + effect + 0.15 * (frame$region - 2.5) + 0.02 * (frame$age - 45) + 0.5 * frame$x
frame$y <- round(eta + rnorm(n, sd = 0.8), 4)
frame$d <- rbinom(n, 1, plogis(eta - 0.5))
frame$count <- rpois(n, frame$e * exp(0.3 * eta))
frame$w1 <- round(frame$x + rnorm(n, sd = 0.5), 4)
frame$w2 <- round(frame$x + rnorm(n, sd = 0.5), 4)
frame$t <- round(frame$x + rnorm(n, sd = 0.7), 4)
frame$age[c(7, 23, 61)] <- NA
frame$y[40] <- NA

csv_path <- file.path(outdir, "model.csv")
write_frame(frame, csv_path)
csv <- read.csv(csv_path, stringsAsFactors = FALSE)
stopifnot(isTRUE(all.equal(csv, frame, check.attributes = FALSE)))

dta <- frame
dta$region <- factor(dta$region, levels = 1:4, labels = region_labels)
dta_path <- file.path(outdir, "model.dta")
write.dta(dta, dta_path)
back <- read.dta(dta_path)
stopifnot(identical(levels(back$region), region_labels), identical(back$race, frame$race))

# The fitting frame: race and region factors, levels as factor() sorts them.
fitting <- frame
fitting$race <- factor(fitting$race)
fitting$region <- factor(fitting$region)
cat("race levels:", levels(fitting$race), "\n")

# ---------------------------------------------------------------------------
# The cases

factors <- list(race = levels(fitting$race), region = levels(fitting$region))

# The command's name of one R coefficient name.
our_name <- function(r_name) {
  if (r_name == "(Intercept)") return("_cons")
  if (r_name == "I(age^2)") return("c.age#c.age")
  pieces <- strsplit(r_name, ":", fixed = TRUE)[[1]]
  named <- vapply(pieces, function(piece) {
    for (v in names(factors)) {
      level <- substring(piece, nchar(v) + 1)
      if (startsWith(piece, v) && level %in% factors[[v]]) return(paste0(level, ".", v))
    }
    if (length(pieces) > 1) paste0("c.", piece) else piece
  }, "")
  paste(named, collapse = "#")
}

cases <- list()
add_case <- function(name, files, command, fit, frame_used, excluded, dropped) {
  s <- summary(fit)
  cov <- s$cov.unscaled * (if (fit$family$family == "gaussian") s$dispersion else 1)
  dispersion <- sum(residuals(fit, type = "pearson")^2) / fit$df.residual
  names <- vapply(names(coef(fit)), our_name, "")
  stopifnot(!anyNA(coef(fit)))
  cat(sprintf("%-26s n = %d, excluded = %d, dropped = %d, dispersion = %.10g\n", name,
              nobs(fit), excluded, dropped, dispersion))
  cases[[length(cases) + 1]] <<- paste0(
    '    {"name": ', jstr(name),
    ', "data": [', paste(sapply(file.path("tests/reference/cli", files), jstr), collapse = ", "), "]",
    ', "command": [', paste(sapply(command, jstr), collapse = ", "), "],",
    '\n     "n": ', nobs(fit), ', "excluded": ', excluded, ', "dropped": ', dropped,
    ',\n     "names": [', paste(sapply(names, jstr), collapse = ", "), "],",
    '\n     "beta": ', jvec(coef(fit)), ',\n     "se": ', jvec(sqrt(diag(cov))),
    ',\n     "dispersion": ', num(dispersion), "}")
}
missing_in <- function(frame, vars) sum(!complete.cases(frame[, vars]))
both <- c("model.csv", "model.dta")

vars <- c("y", "race", "age")
f <- glm(y ~ race + age, family = gaussian, data = fitting, control = control)
add_case("text_factor", both, c("glm", "@DATA@", "y", "i.race", "age"),
         f, fitting, 0, missing_in(fitting, vars))

vars <- c("y", "region", "age", "x")
f <- glm(y ~ region * age + x, family = gaussian, data = fitting, control = control)
add_case("labelled_factorial", both, c("glm", "@DATA@", "y", "i.region##c.age", "x"),
         f, fitting, 0, missing_in(fitting, vars))

# ib(last).race: the last level the base; a subset on age and region
last <- fitting
last$race <- relevel(last$race, ref = tail(levels(last$race), 1))
keep <- with(last, !is.na(age) & age > 30 & as.integer(region) != 2)
vars <- c("d", "race", "age", "x")
f <- glm(d ~ race + I(age^2) + x, family = binomial, data = last, subset = keep, control = control)
add_case("subset_last_base_square", both,
         c("glm", "@DATA@", "d", "ib(last).race", "c.age#c.age", "x", "--family", "bernoulli",
           "--if", "age > 30 & region != 2"),
         f, last, sum(!keep), missing_in(last[keep, ], vars))

# a slope of x for every level of race, an exposure and a range of rows
range <- fitting[11:80, ]
vars <- c("count", "race", "x", "e")
f <- glm(count ~ race:x + offset(log(e)), family = poisson, data = range, control = control)
add_case("slopes_exposure_range", both,
         c("glm", "@DATA@", "count", "i.race#c.x", "--family", "poisson", "--exposure", "e",
           "--in", "11/80"),
         f, range, n - nrow(range), missing_in(range, vars))

vars <- c("y", "race", "region")
f <- glm(y ~ race * region, family = gaussian, data = fitting, control = control)
add_case("factor_by_factor", both, c("glm", "@DATA@", "y", "i.race##i.region"),
         f, fitting, 0, missing_in(fitting, vars))

vars <- c("y", "race", "age")
f <- glm(y ~ 0 + race + age, family = gaussian, data = fitting, control = control)
add_case("noconstant_every_level", both, c("glm", "@DATA@", "y", "i.race", "age", "--noconstant"),
         f, fitting, 0, missing_in(fitting, vars))

versions <- paste0('{"script": "tools/cli_model_reference.R", "R": ', jstr(R.version.string),
                   ', "foreign": ', jstr(as.character(packageVersion("foreign"))), "}")
outfile <- file.path(outdir, "model.json")
writeLines(c("{", paste0('  "generated_by": ', versions, ","), '  "cases": [',
             paste(unlist(cases), collapse = ",\n"), "  ]", "}"), outfile)
cat("wrote", outfile, csv_path, "and", dta_path, "\n")
