/* estimates.h -- the estimates file (--save FILE): one fit, or a corrected
 * fit with its naive GLM, as JSON that the post-estimation commands (test,
 * lincom, lrtest, table, predict, margins) read back.  The keys and their
 * meaning are listed in cli/ESTIMATES.md.
 */
#ifndef KESTRA_CLI_ESTIMATES_H
#define KESTRA_CLI_ESTIMATES_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "formula.h"
#include "terms.h"

namespace kcli {

struct Plan;
struct Result;

/* The value of the file's "format" key; a file with another is refused. */
extern const char ESTIMATES_FORMAT[];

/* One part of a model-language term as fitted: its variable, whether it is
 * a factor, and for a factor the name of its base level as the fit chose it
 * (BaseRule resolved against the levels of the estimation sample). */
struct EstimatesPart {
    std::string variable;
    bool factor = false;
    std::string written; /* "c.age", "ib(last).race", "x" */
    std::string base;    /* a factor: its base level's name ("1", "white"); else "" */
};

/* One term of the covariate list (role "covariate") or of ivreg's
 * instruments (role "instrument"), as written on the command line: entry is
 * what termsParse reads back. */
struct EstimatesTerm {
    std::string entry, role;
    std::vector<EstimatesPart> parts;
};

/* What the correction of rcal, simex and ivreg did: the error-prone
 * covariates with their replicate variables (rcal, simex), ivreg's
 * endogenous covariates and instruments, what stood in for the error-prone
 * covariates in the fit ("calibrated" E[X | Wbar, Z], "extrapolated" SIMEX
 * estimates from the replicate means, "first-stage" fitted values,
 * "observed" for a GLM and mcsimex's observed categories), the
 * measurement-error covariance Suu used, and rcal's calibration (its
 * moments, or its calibration model). */
/* rcal's calibration model (a validation or external design): design
 * "validation" or "external"; validation the indicator variable ("" with
 * --true alone: the rows where every true value is present) and truth the
 * true covariates, one per error-prone covariate (validation design);
 * calibrateAll: the validation rows took the calibrated covariates too,
 * else their true ones; gamma (px x terms) row a X_a's coefficients on
 * terms ("_cons", the error-prone covariates for their replicate means
 * Wbar, the error-free columns), on the data's scale. */
struct EstimatesCalibrationModel {
    std::string design, validation;
    std::vector<std::string> truth;
    bool calibrateAll = false;
    std::vector<std::string> terms;
    std::vector<std::vector<double>> gamma;
};

struct EstimatesCorrection {
    std::vector<ErrorProne> errorProne;
    std::vector<std::string> endogenous, instruments;
    std::string replacedBy = "observed";
    std::vector<std::vector<double>> suu;
    bool haveCalibration = false; /* rcal: the calibration's moments, to calibrate other data */
    FormulaCalibration calibration;
    bool haveCalibrationModel = false; /* rcal: the calibration model, to calibrate other data */
    EstimatesCalibrationModel calibrationModel;
    std::vector<std::string> misclassified; /* mcsimex: the misclassified covariates (factors of terms) */
};

/* One fit.  names, beta and the rows and columns of cov follow the
 * coefficient table's order (error-free columns, error-prone or endogenous
 * covariates, _cons last); table lists its rows with the factors' base
 * levels and omitted columns.  haveCov false: --vce none, cov empty.  df:
 * the degrees of freedom of t intervals and F tests (--small: the residual
 * df, or --df N); 0 for normal intervals and chi2 tests. */
struct EstimatesFit {
    std::string label;  /* "naive" for the naive GLM beside a correction, else the routine's name */
    Routine routine = ROUTINE_GLM;
    std::string response, family, link;
    bool intercept = true;
    std::string weight, rweight, offset, exposure, trials, cluster; /* variable names; "" none */

    /* the covariate list and ivreg's instruments as given (entries of the
     * model language, which termsParse reads), and the terms they expand
     * to, one per product (a##b: a, b and a#b, each with entry "a##b") */
    std::vector<std::string> covariates, instruments;
    std::vector<std::string> names;
    std::vector<TableEntry> table;
    std::vector<EstimatesTerm> terms;
    std::vector<FactorLevels> factors;
    EstimatesCorrection correction;

    std::vector<double> beta;
    bool haveCov = false;
    std::vector<std::vector<double>> cov;
    std::string vce;           /* the covariance's kind, as --vce names it */
    std::string vceType;       /* "model" (irls, eim, oim), "sandwich", "bootstrap" or "none" */
    bool scaled = false;       /* multiplied by the dispersion */
    double adjustmentFactor = 1.0; /* the sandwich's small-sample factor (1 without) */
    std::string adjustment;    /* its --vce-adjust name; "" without */
    double level = 95.0;
    double df = 0.0;

    size_t n = 0;        /* observations */
    std::string sample;  /* a fingerprint of the sample: its data rows and response values */
    double nobs = 0.0;   /* their frequency-weighted count */
    size_t clusters = 0; /* of a clustered covariance; 0 without */
    bool haveLikelihood = false;
    double logLikelihood = 0.0, aic = 0.0, bic = 0.0;
    int likelihoodParameters = 0; /* estimated parameters of the likelihood (the scale's too) */
    double dfResidual = 0.0;
    bool haveDeviance = false, haveDispersion = false;
    double deviance = 0.0, dispersion = 0.0;
};

/* An estimates file: its format, the command line that made it, the fit,
 * and with --naive the naive GLM fitted beside a correction. */
struct Estimates {
    std::string format = ESTIMATES_FORMAT;
    std::string commandLine;
    EstimatesFit fit;
    bool haveNaive = false;
    EstimatesFit naive;
};

/* The fit of a successful result of plan (estimates.ok), for the estimates
 * file: request gives the variables and the correction, rows the data row
 * of each observation (for the sample's fingerprint), label the fit's
 * label. */
EstimatesFit estimatesFitOf(const Request &request, const Plan &plan, const Result &result,
                            const std::vector<size_t> &rows, const std::string &label);

/* The file's JSON object, numbers to 17 significant digits (not finite:
 * null). */
nlohmann::ordered_json estimatesJson(const Estimates &estimates);

/* The text of the file: estimatesJson, indented, with a final newline. */
std::string estimatesText(const Estimates &estimates);

/* Reads the file at path.  Throws InputError, one line naming the file,
 * for a file that cannot be read, is no JSON, has another "format" (an
 * estimates file of another version, or another kind of file) or lacks or
 * garbles a key the fits need (a name count that the estimates or the
 * covariance do not match). */
Estimates estimatesRead(const std::string &path);

} // namespace kcli

#endif
