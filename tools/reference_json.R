# reference_json.R -- the JSON writing shared by the reference scripts:
# numbers with 17 significant digits (the shortest text that reads back as
# the same double, for the plug-in's argument texts), vectors, matrices
# (covariances written exactly symmetric, as the plug-in stores them) and
# strings, and the cells of a CSV fixture.  Sourced by glm_reference.R,
# ivar_reference.R, rcal_reference.R, cli_conditioned_reference.R and
# cli_model_reference.R.

num <- function(x) {
  if (!all(is.finite(x))) stop("non-finite value in the output")
  sprintf("%.17g", x)
}
jvec <- function(x) paste0("[", paste(num(x), collapse = ", "), "]")
jmat <- function(m) paste0("[\n      ", paste(apply(m, 1, jvec), collapse = ",\n      "), "]")
jsym <- function(m) jmat((m + t(m)) / 2)
jstr <- function(s) paste0("\"", gsub("([\"\\\\])", "\\\\\\1", s), "\"")

# an argument text: integers as integers, other values as the shortest
# decimal that reads back as the same double
arg_text <- function(x) {
  if (x == round(x) && abs(x) < 1e9) return(sprintf("%d", as.integer(x)))
  for (digits in 1:17) {
    s <- sprintf("%.*g", digits, x)
    if (as.numeric(s) == x) return(s)
  }
  sprintf("%.17g", x)
}

# The cells of one CSV column: each number as the shortest of 15 to 17
# significant digits that reads back as the same double, NA as an empty
# cell; texts as they are.
csv_cells <- function(x) {
  if (is.character(x)) return(ifelse(is.na(x), "", x))
  text <- rep("", length(x))
  present <- which(!is.na(x))
  text[present] <- sprintf("%.15g", x[present])
  for (digits in 16:17) {
    redo <- present[as.numeric(text[present]) != x[present]]
    text[redo] <- sprintf("%.*g", digits, x[redo])
  }
  text
}

# A data frame as CSV at path: a header of its names, then its rows, the
# cells as csv_cells writes them.
write_frame <- function(frame, path) {
  lines <- do.call(paste, c(lapply(frame, csv_cells), sep = ","))
  writeLines(c(paste(names(frame), collapse = ","), lines), path)
}
