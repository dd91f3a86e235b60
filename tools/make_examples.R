# make_examples.R -- the example data set of the kestra command, written as
# examples/example.csv and examples/example.dta from a fixed seed.
#
#   Rscript tools/make_examples.R [outdir]        (default examples)
#
# 300 observations: a continuous outcome y, a binary outcome d and a count,
# two error-free covariates z1 and z2, a true exposure x that is not kept
# but measured three times with error (w1, w2, w3; w3 missing for about 40%
# of the rows, a few rows with fewer replicates or none), two instruments
# t1 and t2 related to x, and a cluster (site) variable cl in no particular
# order.  A few values of z1 and y are missing.
#
# Every value lies on a grid of four decimals and is computed as m / 10000
# with m an integer: IEEE division gives the double nearest to the decimal,
# which is what a correctly rounded reader makes of the CSV text, so the CSV
# and the .dta hold the same numbers bit for bit.

suppressPackageStartupMessages(library(foreign))

args <- commandArgs(trailingOnly = TRUE)
outdir <- if (length(args) >= 1) args[1] else "examples"
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)

SEED <- 20240611
N <- 300
SITES <- 25
SD_ERROR <- 0.7       # measurement error of one replicate
SHARE_TWO <- 0.4      # rows with only two replicates measured (w3 missing)
GRID <- 10000         # four decimals

set.seed(SEED)
on_grid <- function(v) round(v * GRID) / GRID

cl <- sample.int(SITES, N, replace = TRUE)
z1 <- rnorm(N)
z2 <- rbinom(N, 1, 0.45)
x <- rnorm(N) + 0.4 * z1
site_effect <- rnorm(SITES, sd = 0.3)[cl]
w1 <- x + rnorm(N, sd = SD_ERROR)
w2 <- x + rnorm(N, sd = SD_ERROR)
w3 <- x + rnorm(N, sd = SD_ERROR)
t1 <- 0.7 * x + rnorm(N, sd = 0.7)
t2 <- 0.4 * x + 0.3 * z1 + rnorm(N, sd = 0.8)
y <- 1 + 0.5 * z1 - 0.4 * z2 + 0.8 * x + site_effect + rnorm(N)
d <- rbinom(N, 1, plogis(-0.3 + 0.5 * z1 + 1.0 * x + site_effect))
count <- rpois(N, exp(0.3 + 0.3 * z1 + 0.4 * x))

w3[runif(N) < SHARE_TWO] <- NA
two <- which(is.na(w3))
w2[sample(two, 8)] <- NA              # a few rows with one replicate
none <- sample(setdiff(seq_len(N), two), 2)
w1[none] <- NA; w2[none] <- NA; w3[none] <- NA   # no replicate at all
z1[sample.int(N, 3)] <- NA
y[sample.int(N, 1)] <- NA

data <- data.frame(id = seq_len(N), cl = cl,
                   y = on_grid(y), d = d, count = count,
                   z1 = on_grid(z1), z2 = z2,
                   w1 = on_grid(w1), w2 = on_grid(w2), w3 = on_grid(w3),
                   t1 = on_grid(t1), t2 = on_grid(t2))

cell <- function(v) {
  if (is.integer(v) || all(is.na(v) | v == round(v))) text <- sprintf("%d", as.integer(v))
  else text <- sprintf("%.4f", v)
  text[is.na(v)] <- ""
  text
}
lines <- c(paste(names(data), collapse = ","),
           do.call(paste, c(lapply(data, cell), sep = ",")))
writeLines(lines, file.path(outdir, "example.csv"))
write.dta(data, file.path(outdir, "example.dta"), version = 10L)
cat(R.version.string, "; foreign ", as.character(packageVersion("foreign")), "\n", sep = "")
cat("wrote", file.path(outdir, "example.csv"), "and", file.path(outdir, "example.dta"), "\n")
