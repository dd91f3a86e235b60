# cli_post_reference.R -- reference values for the commands that read
# estimates files: kestra test, lincom and lrtest, and the t, chi2 and F
# distributions they use.  Read by tests/cli/test_post.cpp.
#
#   Rscript tools/cli_post_reference.R [outdir]   (default tests/reference/cli)
#
# Writes
#   post_birthwt.csv   MASS::birthwt: low, smoke, age, race, lwt;
#   post_insurance.csv MASS::Insurance with numeric codes of its factors
#                      (district, group, age 1-4 as the levels' order),
#                      holders and claims;
#   post.json          the values, each case with its kestra restrictions or
#                      expression beside R's:
#   - "logit": glm(low ~ factor(smoke) * age + factor(race), binomial):
#     Wald tests by car::linearHypothesis with vcov. = vcov(fit) (chi2, and
#     F with the residual df for --small), combinations by multcomp::glht
#     with that covariance (the normal, and with df the t), the LR test
#     of the fit without the interaction and race by anova(..., test =
#     "LRT"), and each coefficient's t, p and 95% interval with the
#     residual df (t_names in kestra's names and order);
#   - "poisson": glm(claims ~ factor(district) + factor(group) + age,
#     poisson, offset = log(holders)): Wald tests, a combination, and the LR
#     test of the fit without the groups;
#   - "rcal": the estimates and sandwich covariance of the rcal fit saved in
#     post_rcal.json (kestra rcal examples/example.csv d z1 i.z2 x --me
#     "x=w1 w2 w3" --family bernoulli --save ...) taken into R: Wald tests by
#     linearHypothesis and a combination by glht on multcomp::parm(b, V);
#   - "dist": pt, qt, pchisq and pf at points the tests reach.
# Numbers are written with 17 significant digits.

suppressMessages({
  library(MASS)
  library(car)
  library(multcomp)
  library(jsonlite)
})
args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) > 0) args[1] else "tests/reference/cli"
here <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file) == 1) dirname(normalizePath(file)) else "tools"
}
source(file.path(here(), "reference_json.R"))

cat(sprintf("# %s; car %s, multcomp %s, MASS %s\n", R.version.string, packageVersion("car"),
            packageVersion("multcomp"), packageVersion("MASS")), file = stderr())

# --- the restrictions as kestra writes them and as matrices over R's names

# A matrix of restrictions: rows, each a named vector over kestra's names,
# mapped to R's coefficient order by names_r (kestra name -> R name).
restriction_matrix <- function(rows, coefs, names_r) {
  K <- matrix(0, length(rows), length(coefs), dimnames = list(NULL, names(coefs)))
  for (i in seq_along(rows)) {
    for (k in names(rows[[i]])) K[i, names_r[[k]]] <- rows[[i]][[k]]
  }
  K
}

wald_case <- function(spec, rows, rhs, coefs, V, names_r, df = NULL) {
  K <- restriction_matrix(rows, coefs, names_r)
  lh <- linearHypothesis(NULL, K, rhs, coef. = coefs, vcov. = V, test = "Chisq")
  out <- list(spec = I(spec), chi2 = lh$Chisq[2], df = lh$Df[2], p = lh[["Pr(>Chisq)"]][2])
  if (!is.null(df)) {
    F <- lh$Chisq[2] / lh$Df[2]
    out$f <- F
    out$df2 <- df
    out$p_f <- pf(F, lh$Df[2], df, lower.tail = FALSE)
  }
  out
}

# glht tests K b = -constant, so that its statistic is that of the whole
# combination K b + constant; the p-value from that statistic by pnorm or pt
# (summary.glht's own is 0 below about 1e-16)
lincom_case <- function(expression, row, constant, coefs, V, names_r, df = 0, level = 0.95) {
  K <- restriction_matrix(list(row), coefs, names_r)
  g <- glht(parm(coefs, V, df = df), linfct = K, rhs = -constant)
  s <- summary(g, test = univariate())
  ci <- confint(g, level = level, calpha = univariate_calpha())$confint
  stat <- unname(s$test$tstat)
  p <- if (df > 0) 2 * pt(abs(stat), df, lower.tail = FALSE) else 2 * pnorm(abs(stat), lower.tail = FALSE)
  list(expression = expression, df = df, level = 100 * level, estimate = unname(coef(g)) + constant,
       se = unname(s$test$sigma), statistic = stat, p = p,
       lower = unname(ci[1, "lwr"]) + constant, upper = unname(ci[1, "upr"]) + constant)
}

lr_case <- function(small, big) {
  a <- anova(small, big, test = "LRT")
  list(statistic = a$Deviance[2], df = a$Df[2], p = a[["Pr(>Chi)"]][2])
}

# --- the logistic model with a factor-by-continuous interaction

bw <- MASS::birthwt[, c("low", "smoke", "age", "race", "lwt")]
write_frame(bw, file.path(outdir, "post_birthwt.csv"))
# converged far beyond glm's default, so that the values are the model's
tight <- glm.control(epsilon = 1e-15, maxit = 100)
logit <- glm(low ~ factor(smoke) * age + factor(race), family = binomial, data = bw, control = tight)
logit_small <- glm(low ~ factor(smoke) + age, family = binomial, data = bw, control = tight)
names_logit <- list("1.smoke" = "factor(smoke)1", "age" = "age", "1.smoke#c.age" = "factor(smoke)1:age",
                    "2.race" = "factor(race)2", "3.race" = "factor(race)3", "_cons" = "(Intercept)")
cl <- coef(logit)
Vl <- vcov(logit)
dfl <- df.residual(logit)
logit_out <- list(
  model = c("low", "i.smoke##c.age", "i.race"),
  small_model = c("low", "i.smoke", "age"),
  wald = list(
    wald_case(c("i.race"), list(c("2.race" = 1), c("3.race" = 1)), c(0, 0), cl, Vl, names_logit, dfl),
    wald_case(c("1.smoke#c.age = 0", "2.race = 3.race"),
              list(c("1.smoke#c.age" = 1), c("2.race" = 1, "3.race" = -1)), c(0, 0), cl, Vl, names_logit, dfl),
    wald_case(c("2*age + 1.smoke#c.age = 0.1, 1.smoke = 0.5"),
              list(c("age" = 2, "1.smoke#c.age" = 1), c("1.smoke" = 1)), c(0.1, 0.5), cl, Vl, names_logit, dfl),
    wald_case(c("i.smoke##c.age"), list(c("1.smoke" = 1), c("age" = 1), c("1.smoke#c.age" = 1)), c(0, 0, 0),
              cl, Vl, names_logit, dfl)),
  lincom = list(
    lincom_case("1.smoke + 25*1.smoke#c.age", c("1.smoke" = 1, "1.smoke#c.age" = 25), 0, cl, Vl, names_logit),
    lincom_case("(2.race - 3.race)/2", c("2.race" = 0.5, "3.race" = -0.5), 0, cl, Vl, names_logit, level = 0.9),
    lincom_case("1.smoke + 25*1.smoke#c.age", c("1.smoke" = 1, "1.smoke#c.age" = 25), 0, cl, Vl, names_logit,
                df = dfl)),
  lr = lr_case(logit_small, logit),
  # --small: each coefficient's t, p and interval with the residual df
  t_names = names(names_logit),
  t = unname((cl / sqrt(diag(Vl)))[unlist(names_logit)]),
  t_p = unname((2 * pt(abs(cl / sqrt(diag(Vl))), dfl, lower.tail = FALSE))[unlist(names_logit)]),
  t_lower = unname((cl - qt(0.975, dfl) * sqrt(diag(Vl)))[unlist(names_logit)]),
  t_upper = unname((cl + qt(0.975, dfl) * sqrt(diag(Vl)))[unlist(names_logit)]))

# --- the Poisson model with an offset

ins <- MASS::Insurance
ins_frame <- data.frame(district = as.integer(ins$District), group = as.integer(ins$Group),
                        age = as.integer(ins$Age), holders = ins$Holders, claims = ins$Claims)
write_frame(ins_frame, file.path(outdir, "post_insurance.csv"))
pois <- glm(claims ~ factor(district) + factor(group) + age, family = poisson, data = ins_frame,
            offset = log(holders), control = tight)
pois_small <- glm(claims ~ factor(district) + age, family = poisson, data = ins_frame, offset = log(holders),
                  control = tight)
names_pois <- list("2.district" = "factor(district)2", "3.district" = "factor(district)3",
                   "4.district" = "factor(district)4", "2.group" = "factor(group)2", "3.group" = "factor(group)3",
                   "4.group" = "factor(group)4", "age" = "age", "_cons" = "(Intercept)")
cp <- coef(pois)
Vp <- vcov(pois)
pois_out <- list(
  model = c("claims", "i.district", "i.group", "age"),
  small_model = c("claims", "i.district", "age"),
  wald = list(
    wald_case(c("i.group"), list(c("2.group" = 1), c("3.group" = 1), c("4.group" = 1)), c(0, 0, 0), cp, Vp,
              names_pois),
    wald_case(c("2.district = 3.district = 4.district"),
              list(c("2.district" = 1, "3.district" = -1), c("2.district" = 1, "4.district" = -1)), c(0, 0), cp,
              Vp, names_pois)),
  lincom = list(
    lincom_case("_cons + 4.group + 2*age", c("_cons" = 1, "4.group" = 1, "age" = 2), 0, cp, Vp, names_pois)),
  lr = lr_case(pois_small, pois))

# --- the rcal fit, its sandwich taken from the estimates file

saved <- fromJSON(file.path(outdir, "post_rcal.json"))$fit
cr <- setNames(saved$beta, saved$names)
Vr <- matrix(unlist(saved$cov), length(cr), byrow = TRUE, dimnames = list(saved$names, saved$names))
names_rcal <- setNames(as.list(saved$names), saved$names)
rcal_out <- list(
  wald = list(
    wald_case(c("x = 2*z1"), list(c("x" = 1, "z1" = -2)), 0, cr, Vr, names_rcal),
    wald_case(c("x z1", "i.z2"), list(c("x" = 1), c("z1" = 1), c("1.z2" = 1)), c(0, 0, 0), cr, Vr, names_rcal)),
  lincom = list(
    lincom_case("x - z1 + 0.25", c("x" = 1, "z1" = -1), 0.25, cr, Vr, names_rcal)))

# --- the distributions

dist <- list(
  t = lapply(list(c(2.385, 1), c(2.385, 7.5), c(0.615, 183), c(5.1, 29), c(-1.25, 3)),
             function(a) list(x = a[1], df = a[2], q = pt(a[1], a[2], lower.tail = FALSE))),
  tinv = lapply(list(c(0.975, 1), c(0.975, 2), c(0.95, 7.5), c(0.995, 183), c(0.9995, 29), c(0.05, 4)),
                function(a) list(p = a[1], df = a[2], x = qt(a[1], a[2]))))

# every number as "%.17g" (reference_json.R's num), written verbatim
exact <- function(x) {
  if (is.list(x) && !inherits(x, "AsIs")) return(lapply(x, exact))
  if (is.numeric(x) && length(x) == 1) return(structure(num(x), class = "json"))
  if (is.numeric(x)) return(structure(jvec(x), class = "json"))
  x
}
json <- toJSON(exact(list(logit = logit_out, poisson = pois_out, rcal = rcal_out, dist = dist)),
               auto_unbox = TRUE, json_verbatim = TRUE, pretty = TRUE)
writeLines(json, file.path(outdir, "post.json"))
