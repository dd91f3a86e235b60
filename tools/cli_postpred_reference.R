# cli_postpred_reference.R -- reference values of kestra predict and kestra
# margins, read by tests/cli/test_postpred.cpp.
#
#   Rscript tools/cli_postpred_reference.R [outdir]   (default tests/reference/cli)
#
# Three fits:
#   - logistic: d ~ factor(z2) * w1 on examples/example.csv (kestra
#     i.z2##c.w1), predicted on the rows of postpred_new.csv (written here)
#     by predict(fit, newdata, se.fit = TRUE);
#   - poisson: count ~ z1 + z1^2 + g with offset log(e) on a simulated set
#     (postpred_poisson.csv, g a text factor), predicted on its first rows;
#   - rcal: kestra rcal examples/example.csv d z1 z2 x --me "x=w1 w2 w3"
#     --family bernoulli (vce sandwich); its estimates and covariance come
#     from the estimates file kestra wrote (postpred_rcal.json, committed
#     beside), the calibrated covariates from the closed formula
#       EX_i = wm + [sxx sxz] [sxx + Suu/k_i, sxz; sxz', szz]^-1 (Wbar_i - wm; Z_i - zm)
#     computed here from the data (the script stops unless stats::glm on
#     them gives the file's estimates).
# For each: average marginal effects (the mean of d mu / d x, derivative
# columns by a central difference of the model matrix; a factor's change
# from its base), predictive margins at given values and by groups, each
# with the delta-method standard error sqrt(g' V g), g by
# numDeriv::jacobian in the coefficients.

suppressPackageStartupMessages({
  library(numDeriv)
  library(jsonlite)
})
source("tools/reference_json.R")

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "tests/reference/cli"
cat("R", R.version.string, "numDeriv", as.character(packageVersion("numDeriv")),
    "jsonlite", as.character(packageVersion("jsonlite")), "\n")

example <- read.csv("examples/example.csv")
# converged as far as the doubles allow, as kestra converges
tight <- glm.control(epsilon = 1e-15, maxit = 100)

# one margin: f(beta) and its delta-method standard error under V
margin <- function(kind, term, at, over, f, beta, V) {
  g <- jacobian(f, beta)
  list(kind = kind, term = term, at = at, over = over, estimate = f(beta),
       se = sqrt(drop(g %*% V %*% t(g))))
}
margin_json <- function(m) {
  sprintf("{\"kind\": %s, \"term\": %s, \"at\": %s, \"over\": %s, \"estimate\": %s, \"se\": %s}",
          jstr(m$kind), jstr(m$term), jstr(m$at), jstr(m$over), num(m$estimate), num(m$se))
}
predict_json <- function(eta, se_eta, mu, se_mu) {
  sprintf("{\"eta\": %s, \"se_eta\": %s, \"mu\": %s, \"se_mu\": %s}",
          jvec(eta), jvec(se_eta), jvec(mu), jvec(se_mu))
}

# the model matrix of formula on data with its columns' derivatives in var
derivative <- function(mm, data, var, h = 1e-4) {
  up <- data; up[[var]] <- up[[var]] + h
  down <- data; down[[var]] <- down[[var]] - h
  (mm(up) - mm(down)) / (2 * h)
}

# average marginal effect of a continuous var, a factor's contrasts and
# predictive margins, for a model matrix function mm, offset off, family fam
ame <- function(mm, data, off, var, fam) {
  X <- mm(data); D <- derivative(mm, data, var)
  function(b) mean(fam$mu.eta(drop(X %*% b) + off) * drop(D %*% b))
}
pm <- function(mm, data, off, fam, rows = seq_len(nrow(data))) {
  X <- mm(data)[rows, , drop = FALSE]
  function(b) mean(fam$linkinv(drop(X %*% b) + off[rows]))
}
contrast <- function(mm, data, off, var, level, base, fam) {
  a <- data; a[[var]] <- level
  b0 <- data; b0[[var]] <- base
  fa <- pm(mm, a, off, fam); fb <- pm(mm, b0, off, fam)
  function(b) fa(b) - fb(b)
}

## logistic with a factor x continuous interaction ---------------------------
d1 <- example[complete.cases(example[, c("d", "z2", "w1")]), ]
fit1 <- glm(d ~ factor(z2) * w1, family = binomial, data = d1, control = tight)
new1 <- data.frame(id = c(101, 102, 103, 104, 105, 106),
                   z2 = c(0, 1, 1, 0, 1, 0),
                   w1 = c(-1.25, 0.375, 2.5, NA, -0.625, 1.875),
                   d = c(1, 0, NA, 1, 1, 0))
write.csv(new1, file.path(outdir, "postpred_new.csv"), row.names = FALSE, na = "")
keep1 <- !is.na(new1$w1)
nd1 <- new1[keep1, ]
nd1$z2 <- factor(nd1$z2, levels = c(0, 1))
pl <- predict(fit1, newdata = nd1, se.fit = TRUE, type = "link")
pr <- predict(fit1, newdata = nd1, se.fit = TRUE, type = "response")
# kestra's coefficient order: 1.z2, w1, 1.z2#c.w1, _cons
order1 <- c(2, 3, 4, 1)
b1 <- coef(fit1)[order1]; V1 <- vcov(fit1)[order1, order1]
mm1 <- function(data) {
  z <- as.numeric(data$z2 == 1)
  cbind(z, data$w1, z * data$w1, 1)
}
off1 <- rep(0, nrow(d1))
fam1 <- binomial()
m1 <- list(
  margin("dydx", "w1", "", "", ame(mm1, d1, off1, "w1", fam1), b1, V1),
  margin("contrast", "1.z2", "", "", contrast(mm1, d1, off1, "z2", 1, 0, fam1), b1, V1))
for (w in c(0, 1.5)) {
  at <- d1; at$w1 <- w
  for (g in c(0, 1))
    m1[[length(m1) + 1]] <- margin("margin", "margin", paste0("w1=", w), paste0("z2=", g),
                                   pm(mm1, at, off1, fam1, which(d1$z2 == g)), b1, V1)
}

## Poisson with an exposure -----------------------------------------------
set.seed(20270102)
n2 <- 160
pois <- data.frame(id = seq_len(n2), z1 = round(rnorm(n2), 4),
                   g = sample(c("north", "east", "south"), n2, replace = TRUE),
                   e = round(runif(n2, 0.5, 3), 3))
eff <- c(north = 0, east = 0.4, south = -0.3)
pois$count <- rpois(n2, pois$e * exp(0.2 + 0.45 * pois$z1 + eff[pois$g]))
write.csv(pois, file.path(outdir, "postpred_poisson.csv"), row.names = FALSE)
# kestra orders a text factor's levels as R's factor() does: east north south
pois$g <- factor(pois$g)
fit2 <- glm(count ~ z1 + I(z1^2) + g + offset(log(e)), family = poisson, data = pois, control = tight)
nd2 <- pois[1:6, ]
ql <- predict(fit2, newdata = nd2, se.fit = TRUE, type = "link")
qr <- predict(fit2, newdata = nd2, se.fit = TRUE, type = "response")
# kestra: z1, c.z1#c.z1, north.g, south.g, _cons
order2 <- c(2, 3, 4, 5, 1)
b2 <- coef(fit2)[order2]; V2 <- vcov(fit2)[order2, order2]
mm2 <- function(data) cbind(data$z1, data$z1^2, as.numeric(data$g == "north"), as.numeric(data$g == "south"), 1)
off2 <- log(pois$e)
fam2 <- poisson()
m2 <- list(
  margin("dydx", "z1", "", "", ame(mm2, pois, off2, "z1", fam2), b2, V2),
  margin("contrast", "north.g", "", "", contrast(mm2, pois, off2, "g", "north", "east", fam2), b2, V2),
  margin("contrast", "south.g", "", "", contrast(mm2, pois, off2, "g", "south", "east", fam2), b2, V2))
for (z in c(-1, 0.5)) {
  at <- pois; at$z1 <- z
  m2[[length(m2) + 1]] <- margin("margin", "margin", paste0("z1=", z), "", pm(mm2, at, off2, fam2), b2, V2)
}

## rcal with its sandwich ----------------------------------------------------
saved <- fromJSON(file.path(outdir, "postpred_rcal.json"), simplifyVector = TRUE)$fit
b3 <- saved$beta; V3 <- saved$cov
stopifnot(identical(saved$names, c("z1", "z2", "x", "_cons")))
d3 <- example[complete.cases(example[, c("d", "z1", "z2")]), ]
W <- as.matrix(d3[, c("w1", "w2", "w3")])
k <- rowSums(!is.na(W))
d3 <- d3[k > 0, ]; W <- W[k > 0, ]; k <- k[k > 0]
wbar <- rowSums(W, na.rm = TRUE) / k
Z <- as.matrix(d3[, c("z1", "z2")])
n3 <- nrow(d3)
dev <- W - wbar
suu <- sum(dev^2, na.rm = TRUE) / sum(k - 1)
K1 <- sum(k); nu <- K1 - sum(k^2) / K1
wm <- sum(k * wbar) / K1
zm <- colMeans(Z)
Zc <- sweep(Z, 2, zm)
szz <- crossprod(Zc) / (n3 - 1)
sxz <- colSums(k * (wbar - wm) * Zc) / nu
sxx <- (sum(k * (wbar - wm)^2) - (n3 - 1) * suu) / nu
ex <- sapply(seq_len(n3), function(i) {
  M <- rbind(c(sxx + suu / k[i], sxz), cbind(sxz, szz))
  wm + drop(c(sxx, sxz) %*% solve(M, c(wbar[i] - wm, Zc[i, ])))
})
stopifnot(abs(saved$correction$suu[1, 1] - suu) < 1e-12 * suu)
fit3 <- glm(d3$d ~ Z + ex, family = binomial, control = tight)
stopifnot(max(abs(coef(fit3)[c(2, 3, 4, 1)] - b3)) < 1e-7)
X3 <- cbind(Z, ex, 1)
eta3 <- drop(X3 %*% b3)
se3 <- sqrt(rowSums((X3 %*% V3) * X3))
fam3 <- binomial()
first3 <- 1:8
mm3 <- function(data) cbind(data$z1, data$z2, data$x, 1)
cal3 <- data.frame(z1 = d3$z1, z2 = d3$z2, x = ex)
off3 <- rep(0, n3)
m3 <- list(
  margin("dydx", "x", "", "", ame(mm3, cal3, off3, "x", fam3), b3, V3),
  margin("dydx", "z1", "", "", ame(mm3, cal3, off3, "z1", fam3), b3, V3))
for (xv in c(-1, 1)) {
  at <- cal3; at$x <- xv
  m3[[length(m3) + 1]] <- margin("margin", "margin", paste0("x=", xv), "", pm(mm3, at, off3, fam3), b3, V3)
}

cases <- c(
  sprintf("\"logistic\": {\"predict\": %s, \"margins\": [\n    %s]}",
          predict_json(pl$fit, pl$se.fit, pr$fit, pr$se.fit),
          paste(sapply(m1, margin_json), collapse = ",\n    ")),
  sprintf("\"poisson\": {\"predict\": %s, \"margins\": [\n    %s]}",
          predict_json(ql$fit, ql$se.fit, qr$fit, qr$se.fit),
          paste(sapply(m2, margin_json), collapse = ",\n    ")),
  sprintf("\"rcal\": {\"calibrated\": %s, \"predict\": %s, \"margins\": [\n    %s]}",
          jvec(ex[first3]),
          predict_json(eta3[first3], se3[first3], fam3$linkinv(eta3[first3]),
                       fam3$mu.eta(eta3[first3]) * se3[first3]),
          paste(sapply(m3, margin_json), collapse = ",\n    ")))
writeLines(paste0("{\n  ", paste(cases, collapse = ",\n  "), "\n}"), file.path(outdir, "postpred.json"))
