# cli_convergence_reference.R -- fully converged fits of gamma and negative
# binomial models with the log link (not the canonical one, so that IRLS
# converges linearly) on five public data sets, for the kestra command's
# default stopping rule.  Read by tests/cli/test_convergence.cpp, which
# asks every coefficient of the command's default fit to lie within 1e-8
# of these, relative.
#
#   Rscript tools/cli_convergence_reference.R [outdir]   (default tests/reference/cli)
#
# Writes convergence.json and one CSV per data set (convergence_*.csv), the
# columns each model uses, complete rows only:
#   cars93      MASS::Cars93, Price ~ Horsepower + Weight + MPG.city, gamma
#   quine       MASS::quine, Days ~ Eth + Sex + Age + Lrn (text factors),
#               negative binomial with theta 4/3 (the command's nbinomial:0.75;
#               its variance is mu + a mu^2, a = 1 / theta)
#   airquality  datasets::airquality, Ozone ~ Solar.R + Wind + Temp, gamma
#   fatalities  AER::Fatalities, fatal ~ beertax + unemp + spirits with
#               exposure pop, negative binomial with theta 8 (nbinomial:0.125)
#   cps1988     AER::CPS1988, every 40th row (704 of 28,155), wage ~
#               education + experience + experience^2 + ethnicity, gamma
# "Fully converged": glm is run again from its own estimates (epsilon 1e-15)
# until no coefficient changes by more than 1e-15 of its size between two
# runs, so that the values are the IRLS fixed point to the last digits.

suppressPackageStartupMessages({
  library(MASS)
  library(AER)
})
source("tools/reference_json.R")

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/cli"
cat(R.version.string, "; MASS", format(packageVersion("MASS")), "; AER", format(packageVersion("AER")), "\n")

# glm from its own estimates until the coefficients stop moving
converged <- function(formula, family, data) {
  control <- glm.control(epsilon = 1e-15, maxit = 1000)
  fit <- suppressWarnings(glm(formula, family = family, data = data, control = control))
  for (round in 1:50) {
    again <- suppressWarnings(glm(formula, family = family, data = data,
                                  start = coef(fit), control = control))
    change <- max(abs(coef(again) - coef(fit)) / abs(coef(fit)))
    fit <- again
    if (change <= 1e-15) break
  }
  if (change > 1e-14) stop("no fixed point for ", deparse(formula))
  fit
}

write_fixture <- function(frame, name) {
  path <- file.path(outdir, paste0("convergence_", name, ".csv"))
  cells <- as.data.frame(lapply(frame, csv_cells), check.names = FALSE)
  write.csv(cells, path, row.names = FALSE, quote = FALSE)
  read.csv(path, check.names = FALSE, stringsAsFactors = FALSE)
}

cases <- character(0)
add <- function(name, command, fit) {
  b <- coef(fit)
  b <- c(b[-1], b[1]) # the table's order: the covariates, then _cons
  cases[[length(cases) + 1]] <<- paste0(
    '    {"name": ', jstr(name), ', "command": [', paste(sapply(command, jstr), collapse = ", "), "],",
    '\n     "names": [', paste(sapply(names(b), jstr), collapse = ", "), "],",
    '\n     "beta": ', jvec(unname(b)), "}")
}

cars <- write_fixture(na.omit(Cars93[, c("Price", "Horsepower", "Weight", "MPG.city")]), "cars93")
add("cars93_gamma_log", c("glm", "convergence_cars93.csv", "Price", "Horsepower", "Weight", "MPG.city",
                          "--family", "gamma", "--link", "log"),
    converged(Price ~ Horsepower + Weight + MPG.city, Gamma(link = "log"), cars))

qu <- write_fixture(quine[, c("Days", "Eth", "Sex", "Age", "Lrn")], "quine")
qu[c("Eth", "Sex", "Age", "Lrn")] <- lapply(qu[c("Eth", "Sex", "Age", "Lrn")], factor)
add("quine_nbinomial_log", c("glm", "convergence_quine.csv", "Days", "i.Eth", "i.Sex", "i.Age", "i.Lrn",
                             "--family", "nbinomial:0.75", "--link", "log"),
    converged(Days ~ Eth + Sex + Age + Lrn, negative.binomial(theta = 4 / 3, link = "log"), qu))

air <- write_fixture(na.omit(airquality[, c("Ozone", "Solar.R", "Wind", "Temp")]), "airquality")
add("airquality_gamma_log", c("glm", "convergence_airquality.csv", "Ozone", "Solar.R", "Wind", "Temp",
                              "--family", "gamma", "--link", "log"),
    converged(Ozone ~ Solar.R + Wind + Temp, Gamma(link = "log"), air))

data("Fatalities", package = "AER")
fat <- write_fixture(na.omit(Fatalities[, c("fatal", "beertax", "unemp", "spirits", "pop")]), "fatalities")
add("fatalities_nbinomial_log", c("glm", "convergence_fatalities.csv", "fatal", "beertax", "unemp", "spirits",
                                  "--exposure", "pop", "--family", "nbinomial:0.125", "--link", "log"),
    converged(fatal ~ beertax + unemp + spirits + offset(log(pop)), negative.binomial(theta = 8, link = "log"),
              fat))

data("CPS1988", package = "AER")
cps <- CPS1988[seq(1, nrow(CPS1988), by = 40), c("wage", "education", "experience", "ethnicity")]
cps$ethnicity <- as.character(cps$ethnicity)
cps <- write_fixture(cps, "cps1988")
cps$ethnicity <- factor(cps$ethnicity)
add("cps1988_gamma_log", c("glm", "convergence_cps1988.csv", "wage", "education", "experience",
                           "c.experience#c.experience", "i.ethnicity", "--family", "gamma", "--link", "log"),
    converged(wage ~ education + experience + I(experience^2) + ethnicity, Gamma(link = "log"), cps))

versions <- paste0('{"script": "tools/cli_convergence_reference.R", "R": ', jstr(R.version.string),
                   ', "MASS": ', jstr(format(packageVersion("MASS"))),
                   ', "AER": ', jstr(format(packageVersion("AER"))), "}")
writeLines(c("{", paste0('  "generated_by": ', versions, ","), '  "cases": [',
             paste(cases, collapse = ",\n"), "  ]", "}"),
           file.path(outdir, "convergence.json"))
