/* predict.h -- a fit read back from its estimates file applied to a data
 * set: the design rebuilt with the fit's factor levels and bases, the
 * error-prone covariates as the correction stood them in (rcal: calibrated
 * with the fit's moments or its calibration model; simex: the replicate
 * means; ivreg: as observed; mcsimex: the observed categories, factors),
 * the linear predictor and the mean with their delta-method standard
 * errors and intervals (kestra predict), and the pieces kestra margins
 * evaluates the model with.
 */
#ifndef KESTRA_CLI_PREDICT_H
#define KESTRA_CLI_PREDICT_H

#include <string>
#include <utility>
#include <vector>

#include "data.h"
#include "estimates.h"
#include "formula.h"
#include "plan.h"
#include "sample.h"

namespace kcli {

/* What kestra predict is asked for. */
struct PredictRequest {
    std::string estimates, data; /* the estimates file, the data set */
    std::string out;             /* --out FILE: "" standard output */
    std::string key;             /* --key VAR: "" none */
    double level = 0.0;          /* --level: 0 the fit's level */
};

/* A fit ready to be applied to data.  plan holds the family, link,
 * routine and intercept (nothing else of it is set); terms the error-free
 * covariate terms, their parts' kinds as fitted; xNames the error-prone or
 * endogenous covariates; the coefficients (fit.names, fit.beta, fit.cov)
 * are the nz error-free columns, then xNames, then _cons. */
struct PredictModel {
    EstimatesFit fit;
    Plan plan;
    std::vector<Term> terms;
    std::vector<std::string> xNames;
    size_t nz = 0;
    /* rcal with a calibration model: its coefficients on c = (1, Wbar,
     * the nz error-free columns), one row per error-prone covariate */
    std::vector<std::vector<double>> gamma;
};

/* The model of the estimates' fit.  Throws InputError for a fit whose
 * names do not follow its terms' order (a damaged file) or that lacks what
 * its correction needs (rcal: the calibration's moments or its calibration
 * model, whose terms must be the fit's columns). */
PredictModel predictModel(const Estimates &estimates);

/* The variables of data the model uses: its terms', the replicates of
 * rcal and simex, the error-prone or endogenous covariates, a calibration
 * model's validation indicator and true covariates, the offset or
 * exposure, the trials and the weight, each once. */
std::vector<std::string> predictVariables(const PredictModel &model);

/* The observations of data the model can be evaluated at: the rows where
 * every variable of the terms, the endogenous covariates, the offset or
 * exposure and the trials are present and each error-prone covariate has
 * a replicate.  rcal and simex take the error-prone covariates themselves
 * (their true values) where the data have every one of them but not
 * every replicate.  sample holds them (rows, y NaN where the response is
 * missing or not in the data, weight 1 or the fit's weight variable,
 * rweight 1, offset, trials, z the error-free columns in the fit's order,
 * xNames, replicates and count) and x the error-prone or endogenous
 * columns as the fit's design took them.  Throws InputError naming a
 * variable the data lack, a level of a factor the fit did not see (with
 * its row and value), a non-positive exposure, and for rcal replicate
 * counts that differ between covariates and, under a calibration model
 * fitted on validation rows, an indicator neither 0 nor 1 or a validation
 * row without its true value.  Under that model the validation rows of
 * data (where it holds the indicator, or with --true alone every true
 * value, and the true covariates) take their true covariates unless the
 * fit calibrated them too (--calibrate-all). */
struct PredictData {
    Sample sample;
    std::vector<Column> x;
    bool haveResponse = false; /* the response is a variable of data */
    bool observed = false;     /* x as the data hold them (ivreg; rcal and simex without replicates) */
};
PredictData predictData(const PredictModel &model, const Dataset &data);

/* The design's p columns in the coefficients' order over the observations
 * of at: the error-free terms' columns on data (which may hold values set
 * by margins at those rows), the error-prone columns x, the constant.
 * With by a variable: the derivatives of the columns in it instead (a
 * continuous variable of the terms, or one of xNames). */
std::vector<Column> predictColumns(const PredictModel &model, const Dataset &data, const PredictData &at,
                                   const std::vector<Column> &x, const std::string &by = "");

/* eta_i = offset_i + sum_j beta_j columns[j][i]. */
Column predictEta(const std::vector<Column> &columns, const Column &offset, const std::vector<double> &beta);

/* The half width, in standard errors, of a two-sided interval at level %:
 * Student's t with the fit's df where it has them (--small, --df), else
 * the normal's. */
double predictCritical(double level, double df);

/* The CSV of kestra predict: a header, then one line per data row in
 * input order, the key first; a row the model cannot be evaluated at has
 * empty cells but its key.  Columns: eta, se_eta, eta_lower, eta_upper,
 * mu, se_mu, mu_lower, mu_upper (the linear predictor's interval at level
 * % by predictCritical, carried through the inverse link), for rcal the calibrated covariates
 * (calibrated_X; a validation row's true ones where it keeps them) and for simex the replicate means (mean_X), and with the
 * response in the data the response and its Pearson and deviance
 * residuals.  Values "%.17g". */
std::string predictCsv(const PredictModel &model, const Dataset &data, const PredictData &at, double level,
                       const std::string &key);

/* kestra predict from request to the bytes of its CSV: the estimates
 * file and the data read, checked and evaluated.  Throws InputError. */
std::string predictRun(const PredictRequest &request);

/* The data set of an estimates' model as kestra predict and margins read
 * it: the model's variables, the response and the weight, and the
 * variables of extra ({option, name}: a --key, an --over variable; name ""
 * none), which must be there.  Throws InputError. */
Dataset predictRead(const PredictModel &model, const std::string &path,
                    const std::vector<std::pair<std::string, std::string>> &extra);

} // namespace kcli

#endif
