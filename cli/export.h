/* export.h -- the --predict file: the fit at every data row as CSV or, for
 * a name that ends in ".dta", as a Stata data set (format 118).
 */
#ifndef KESTRA_CLI_EXPORT_H
#define KESTRA_CLI_EXPORT_H

#include <string>
#include <vector>

#include "result.h"

namespace kcli {

/* True when the --predict file at path is to be written as a Stata data
 * set (its name ends in ".dta"). */
bool exportIsDta(const std::string &path);

/* The names of the file's columns: eta, mu, se_mu, the response, pearson,
 * deviance.  A column of the command's that the response's name would
 * repeat is prefixed with "_" (as often as it takes), and *note then says
 * so; otherwise *note is "". */
std::vector<std::string> exportColumns(const std::string &response, std::string *note);

/* Checks, before anything is read, that the file can hold the columns of
 * exportColumns(response): for a Stata data set each must be a Stata
 * name (at most 32 characters: letters, digits and underscores, not
 * starting with a digit; other UTF-8 characters count as letters) and no
 * reserved word (_all, _b, byte, _coef, _cons, double, float, if, in,
 * int, long, _n, _N, _pi, _pred, _rc, _skip, strL, str1 ... str2045,
 * using, with).  A CSV takes any name (quoted where it needs quotes).
 * Nothing for path "".  Throws InputError naming the variable. */
void exportCheck(const std::string &path, const std::string &response);

/* The bytes of the --predict file at path: one row per data row (rows of
 * them, in input order), the values of the observation made of it or, for
 * a row outside the sample, empty cells (CSV; "%.17g" otherwise) or
 * missing values (Stata: also for a value outside its range of doubles).
 * sampleRows[i] is the data row of observation i.  The CSV quotes a name
 * as RFC 4180 says: in double quotes, each quote doubled, when it holds a
 * comma, a quote, a CR or an LF. */
std::string exportPredictions(const std::string &path, const Result &result, const std::vector<size_t> &sampleRows,
                              size_t rows);

/* text as a CSV field: as it is, or, when it holds a comma, a quote, a CR
 * or an LF, in double quotes with each quote doubled (RFC 4180). */
std::string exportCsvField(const std::string &text);

} // namespace kcli

#endif
