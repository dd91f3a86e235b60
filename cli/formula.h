/* formula.h -- the plug-in's own formulas, run in-process on a sample: the
 * inverse links with the family's bounds, d mu / d eta, the variance
 * functions, the deviance and the Pearson statistic (src/func.cpp), and
 * the design the measurement-error routines fit their GLM on (the first
 * stage of src/ivar.cpp, the calibration of src/rcal.cpp), and the SIMEX
 * extrapolants' curves (src/simex.cpp).  The command
 * keeps no second copy of any of them: what it reports beyond the
 * plug-in's results is computed by the code that fitted the model.
 */
#ifndef KESTRA_CLI_FORMULA_H
#define KESTRA_CLI_FORMULA_H

#include <functional>
#include <vector>

#include "plan.h"
#include "sample.h"

namespace kcli {

/* A fitted GLM at each observation of a sample, in sample order. */
struct Fitted {
    Column eta, mu; /* linear predictor, mean (on the scale of the trials k) */
    Column dmu;     /* d mu / d eta */
    Column var;     /* the variance function at mu */
    double deviance = 0.0;   /* sum of weight x rweight x unit deviance */
    double pearson = 0.0;    /* X^2 = sum of weight x rweight x (y - mu)^2 / V */
    double dispersion = 0.0; /* X^2 / (sum of rweight - p) */
    size_t atBounds = 0;     /* observations whose mean the family's bounds held */
};

/* Rows of one block of the command's passes over a sample: the sums of
 * a pass are taken block by block and added in block order, so that they
 * do not depend on the number of threads. */
const size_t FORMULA_BLOCK = 8192;

/* Blocks of n rows. */
size_t formulaBlockCount(size_t n);

/* task(block, from, to) for every block of n rows (rows from..to-1), the
 * blocks shared among the plug-in's thread count of threads; a task
 * writes only its block's rows and sums and allocates nothing (a thread
 * that cannot start ends the call with its exception, after the others). */
void formulaEachBlock(size_t n, const std::function<void(size_t, size_t, size_t)> &task);

/* The GLM of plan at linear predictors eta (one per observation of
 * sample) with p coefficients: means through the plug-in's invLink
 * (bounded as the fit bounds them), dmu, variance, deviance and Pearson
 * statistic as the plug-in computes them. */
Fitted formulaFitted(const Plan &plan, const Sample &sample, const Column &eta, size_t p);

/* The same at the means mu themselves (already inside the family's
 * bounds; eta and dmu are left empty). */
Fitted formulaAtMeans(const Plan &plan, const Sample &sample, const Column &mu, size_t p);

/* The deviance of the constant mean: every mean the weighted mean of y
 * (of y / k times k for the binomial), weights weight x rweight.  It is
 * the null deviance of a model with a constant and no offset. */
double formulaConstantDeviance(const Plan &plan, const Sample &sample);

/* The covariance of the true error-prone covariates that regression
 * calibration takes, by the plug-in's rcalMoments on the replicates of
 * sample:
 *   sxx = (sum k_i (Wbar_i - wm)(Wbar_i - wm)' - (n - 1) Suu) / nu,
 * wm = sum k_i Wbar_i / K1, nu = K1 - K2 / K1 (K1 = sum k_i, K2 = sum
 * k_i^2), Suu = suu (px x px in the order of sample.xNames; empty: 0).
 * *sxx is px x px and *nu is set.  False, with *sxx all NaN, when nu is
 * not positive (fewer than two observations).  Throws std::bad_alloc when
 * the plug-in's allocator runs out. */
bool formulaSxx(const Sample &sample, const std::vector<std::vector<double>> &suu,
                std::vector<std::vector<double>> *sxx, double *nu);

/* A fitted regression calibration: the moments of (X, Z) that
 * E[X | Wbar, Z] rests on (rcalMoments): wm (px), the replicate-count
 * weighted mean of Wbar, zm (pz) the mean of Z, sxx (px x px), sxz
 * (px x pz), szz (pz x pz), and suu (px x px), the measurement-error
 * covariance of one replicate. */
struct FormulaCalibration {
    std::vector<double> wm, zm;
    std::vector<std::vector<double>> sxx, sxz, szz, suu;
};

/* The calibration of plan's rcal fit on sample with the measurement-error
 * covariance suu (the one the fit used), by the plug-in's rcalMoments.
 * False when nu is not positive.  Throws std::bad_alloc when the plug-in's
 * allocator runs out. */
bool formulaCalibrationOf(const Plan &plan, const Sample &sample, const std::vector<std::vector<double>> &suu,
                          FormulaCalibration *calibration);

/* The calibrated covariates E[X | Wbar, Z] of the observations of sample
 * (its replicates and error-free columns z) under a calibration fitted
 * elsewhere, by the plug-in's rcalPredict: *calibrated gets one column
 * per error-prone covariate.  False for a singular calibration matrix. */
bool formulaCalibrate(const Plan &plan, const Sample &sample, const FormulaCalibration &calibration,
                      std::vector<Column> *calibrated);

/* The calibrated covariates gamma c_i, c_i = (1, Wbar_i, Z_i), of the
 * observations of sample (its replicates and error-free columns z) under
 * the calibration model sample.gamma (px x (1 + px + pz), its columns in
 * the order of c), by the plug-in's rcalvalApply: every row calibrated,
 * one column per error-prone covariate.  False when the plug-in's code
 * refuses the records.  Throws std::bad_alloc when its allocator runs
 * out. */
bool formulaCalibrateModel(const Plan &plan, const Sample &sample, std::vector<Column> *calibrated);

/* weight_i x d(y_i, mu_i), the unit deviance of each observation by the
 * plug-in's getDeviance (frequency weights left out): the squares of the
 * deviance residuals. */
Column formulaUnitDeviances(const Plan &plan, const Sample &sample, const Column &mu);

/* The log likelihood of a GLM fitted with means mu and deviance D, as R's
 * logLik gives it: the prior weights (--weight) multiply each
 * observation's log density, frequency weights (--rweight) count it as
 * that many; the scale of the Gaussian, gamma and inverse Gaussian
 * families is its maximum-likelihood estimate from D, and *extra is then 1
 * (a parameter more for AIC and BIC), else 0.  The plug-in has no
 * likelihood; this is the command's own, one formula per family:
 *   Gaussian  -N/2 (log(2 pi D / N) + 1) + 1/2 sum log w
 *   binomial  sum w log C(k, y) + y log(mu / k) + (k - y) log(1 - mu / k)
 *   Poisson   sum w (y log mu - mu - log y!)
 *   gamma     sum w log f(y; shape 1/phi, scale mu phi), phi = D / sum w
 *   inverse Gaussian  -1/2 (sum w (log(2 pi phi) + 1) + 3 sum w log y)
 *   negative binomial (theta = 1/a)  sum w (log Gamma(theta + y) - log Gamma(theta)
 *             - log y! + theta log theta + y log mu - (theta + y) log(theta + mu))
 * False for the power-variance family, which has none. */
bool formulaLogLikelihood(const Plan &plan, const Sample &sample, const Column &mu, double deviance,
                          double *value, int *extra);

/* The link g(mu) at a mean mu of one trial, by the plug-in's fwdLink (the
 * probit link's is the logit: the plug-in has no closed inverse of the
 * normal distribution). */
/* Whether the family's model-based covariance is scaled by the estimated
 * dispersion (familyEstimatesDispersion of the plug-in). */
bool formulaEstimatesDispersion(int family);

double formulaLink(const Plan &plan, double mu);

/* The covariate columns after the intercept that the routine's GLM was
 * fitted on, in the plug-in's order: the error-free columns, then for
 * ivreg the first stage's fitted values of the endogenous covariates, for
 * rcal the calibrated covariates E[X | Wbar, Z] (with the Suu of plan, or
 * estimated from the replicates as the plug-in estimates it), for simex
 * the replicate means (the naive fit).  False when the plug-in's code
 * refuses the sample (a singular first stage or calibration). */
bool formulaDesign(const Plan &plan, const Sample &sample, std::vector<Column> *columns);

/* One coefficient's SIMEX extrapolant: form SIMEX_LINEAR a + b l,
 * SIMEX_QUADRATIC a + b l + c l^2, SIMEX_RATIONAL a + b / (c + l). */
struct FormulaCurve {
    int form = SIMEX_QUADRATIC;
    double a = 0.0, b = 0.0, c = 0.0;
};

/* The curve of form (SIMEX_LINEAR, SIMEX_QUADRATIC or SIMEX_RATIONAL)
 * through one coefficient's level estimates values[k] at lambda[k], as the
 * plug-in's extrapolant fits it (simexCurveFit, the rational one with
 * PLAN_RATIONAL_EPS and PLAN_RATIONAL_ITER): fed the plug-in's own level
 * estimates it is the curve the estimate came from.  False when the fit
 * fails (a singular polynomial; a rational fit without a start, at a pole
 * or not converged). */
bool formulaExtrapolant(int form, const std::vector<double> &lambda, const std::vector<double> &values,
                        FormulaCurve *curve);

/* The curve's value at level l by the plug-in's simexCurveAt (NaN at a
 * pole of the rational form). */
double formulaCurveAt(const FormulaCurve &curve, double l);

/* eta_i = offset_i + beta_0 (with an intercept) + sum_j beta_j x_ij over
 * the design columns, beta in the plug-in's order. */
Column formulaPredictor(const Plan &plan, const Sample &sample, const std::vector<Column> &columns,
                        const std::vector<double> &beta);

} // namespace kcli

#endif
