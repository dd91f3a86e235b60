/* diagnostics.h -- what the corrections rest on: the first stage of ivreg
 * with the strength of its instruments, the tests of endogeneity and of
 * over-identification, and the reliability of the error-prone covariates of
 * rcal and simex.  The regressions are the plug-in's (the fit stage's
 * fitGlm, through the same plug-in as the main fit); the test statistics
 * are the command's own arithmetic on the plug-in's estimates and
 * covariances.
 */
#ifndef KESTRA_CLI_DIAGNOSTICS_H
#define KESTRA_CLI_DIAGNOSTICS_H

#include <string>
#include <vector>

namespace kcli {

struct Plan;
struct Sample;
struct Result;
struct RunSettings;
struct FitPlugin;

/* A test: its statistic with df1 (and df2 for an F statistic; 0 for a
 * chi-squared one) and its upper-tail p-value.  defined is false when the
 * test does not apply or its fits failed; note then says why. */
struct DiagnosticTest {
    bool defined = false;
    double statistic = 0.0, df1 = 0.0, df2 = 0.0, p = 0.0;
    std::string note;
};

/* The first stage of one endogenous covariate: its Gaussian regression on
 * the exogenous covariates, the instruments and the constant, coefficients
 * in the table's order (exogenous, instruments, _cons) with their classical standard
 * errors; the partial R2 of the excluded instruments (1 - RSS / RSS of the
 * regression without them); their classical F and, when the main fit is a
 * sandwich, the Wald F with the first stage's sandwich (the main fit's
 * small-sample factor). */
struct FirstStage {
    bool ok = false;
    std::string endogenous;
    std::vector<std::string> names;
    std::vector<double> beta, se;
    double partialR2 = 0.0;
    DiagnosticTest f, robustF;
};

/* The reliability of one error-prone covariate: for each replicate count k
 * that occurs, the observations with k replicates and the reliability of a
 * mean of k, sxx / (sxx + Suu / k); mean is the average over the
 * observations. */
struct ReliabilityCount {
    int replicates = 0;
    size_t observations = 0;
    double reliability = 0.0;
};
struct Reliability {
    std::string name;
    double sxx = 0.0, suu = 0.0; /* the diagonal elements used */
    std::vector<ReliabilityCount> counts;
    double mean = 0.0;
};

/* What the corrections rest on, in a result of a run with status 0: the
 * fit stage (fitRun) fills it after resultMake, by diagnosticsIvreg for
 * ivreg and diagnosticsReliability for rcal and simex; the members of the
 * other routines stay empty. */
struct Diagnostics {
    std::vector<FirstStage> firstStages; /* ivreg: one per endogenous covariate */
    DiagnosticTest wuHausman, sargan;    /* ivreg */
    bool wuHausmanSandwich = false;      /* ivreg: the Wu-Hausman test's covariance is the
                                            control-function fit's sandwich, not its
                                            model-based one */
    bool gaussianIdentity = false;       /* ivreg: the F and Sargan forms */
    std::vector<Reliability> reliability; /* rcal and simex */
    double nu = 0.0; /* rcal and simex: the replicate degrees of freedom K1 - K2 / K1 */
};

/* Reliabilities below this are warned about. */
extern const double DIAGNOSTICS_LOW_RELIABILITY;

/* The ivreg diagnostics of result (a successful fit of plan on sample,
 * which must be on the scale of the data, not conditioned), into
 * result->diagnostics:
 *   first stage: per endogenous covariate x_j, routine 0 (Gaussian,
 *     identity, the sample's weights, no offset) of x_j on the constant, Z
 *     and T, as the plug-in's first stage has the constant whatever the
 *     second stage's intercept, and of x_j on the instruments that are in
 *     the second stage (Z, and the constant when it is there); F = W / q
 *     with W the Wald statistic of the q excluded instruments' coefficients
 *     (T, and the constant without one in the second stage, as AER's ivdiag
 *     counts it), F(q, N - k) with k the first stage's coefficients and N
 *     the frequency-weighted count;
 *   Wu-Hausman: the second-stage GLM of y on Z, X and the first-stage
 *     residuals V (routine 0); the Wald statistic of V's coefficients, as
 *     F(px, N - k) for the Gaussian identity model, else chi2(px).  Its
 *     covariance follows the main fit's: with a sandwich or the bootstrap
 *     (which assume nothing of the variance function) the plug-in's
 *     sandwich with the expected information as bread (R's
 *     sandwich::vcovHC "HC0", clustered as the main fit is) times the main
 *     fit's small-sample factor (for the Gaussian identity model the
 *     robust regression-based test), else the model-based covariance
 *     scaled by the dispersion where the scale is free;
 *   Sargan (q > px): the residuals at the estimates with the observed X,
 *     Pearson residuals (y - mu) / sqrt V(mu) outside the Gaussian identity
 *     model, regressed on the constant, Z and T; N R2, chi2(q - px).
 * Adds a warning for an instrument F below 10. */
void diagnosticsIvreg(const Plan &plan, const RunSettings &settings, const Sample &sample, FitPlugin &plugin,
                      Result *result);

/* The reliabilities of rcal and simex into result->diagnostics: sxx is
 * rcal's estimate, for simex the same moment estimate from the replicate
 * means and the Suu the plug-in used (unweighted, as the calibration's); counts from sample.count.  Warns about a reliability
 * below DIAGNOSTICS_LOW_RELIABILITY and about an Suu that leaves sxx not
 * positive. */
void diagnosticsReliability(const Sample &sample, Result *result);

} // namespace kcli

#endif
