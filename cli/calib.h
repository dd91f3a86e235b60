/* calib.h -- the --calibration file of rcal: an external calibration
 * model's coefficients and their covariance, read once and matched to the
 * model's covariates.
 */
#ifndef KESTRA_CLI_CALIB_H
#define KESTRA_CLI_CALIB_H

#include <string>
#include <vector>

namespace kcli {

/* The file as read: a CSV with a header row whose first two columns are
 * "coefficient" (the coefficients' names) and "estimate", followed by one
 * column per coefficient named as the rows are, in the rows' order: row i,
 * column j is the covariance of coefficients i and j.  Names are "X:T"
 * for the coefficient of T in the model of the error-prone covariate X,
 * T being "_cons", an error-prone covariate (its replicate mean) or an
 * error-free column as the table names it ("z1", "2.g"). */
struct CalibFile {
    std::string path;
    std::vector<std::string> names;
    std::vector<double> estimate;
    std::vector<std::vector<double>> cov; /* names.size() square, symmetric */
};

/* Reads path.  Throws InputError naming the file for a header other than
 * the one described, a missing or non-numeric cell, a covariance column
 * that does not follow the rows' order, a name given twice, a negative
 * variance or a covariance that is not symmetric. */
CalibFile calibRead(const std::string &path);

/* The model in the plug-in's order: gamma (px x m, m = 1 + px + pz; row a
 * the intercept, the error-prone covariates', then the error-free columns'
 * coefficients of xNames[a]) and its covariance (px m square, xNames[0]'s
 * m first).  Throws InputError naming a coefficient the model needs that
 * the file lacks, or one the file has that the model has no place for. */
void calibMatch(const CalibFile &file, const std::vector<std::string> &xNames,
                const std::vector<std::string> &zNames, std::vector<std::vector<double>> *gamma,
                std::vector<std::vector<double>> *cov);

} // namespace kcli

#endif
