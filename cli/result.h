/* result.h -- a routine's results as the command reports them, in records
 * named for the stage that fills them: the run and the model as fitted,
 * estimates, standard errors and covariance in the table's order
 * (error-free covariates, error-prone ones, _cons last), the deviance and
 * Pearson dispersion at full precision, the random draws, the
 * per-observation fit, the routine's own results, and the remarks.
 */
#ifndef KESTRA_CLI_RESULT_H
#define KESTRA_CLI_RESULT_H

#include <optional>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "formula.h"
#include "plan.h"
#include "run.h"
#include "sample.h"

namespace kcli {

typedef std::vector<std::vector<double>> Rows;

/* How the plug-in's run of the routine ended (resultMake, from the run's
 * outcome): status 0, or the plug-in's code with its error text.  Only a
 * run with status 0 fills the estimates and the records made from them. */
struct ResultRun {
    int status = 0;
    std::string message; /* the plug-in's error text when status is not 0 */
};

/* The model as the routine fitted it, from the plan and the sample
 * (resultMake, before the run's status is looked at, so that a failed run
 * has it too), the cluster variable's name from the fit stage.  names
 * are the coefficients in the table's order: the error-free terms'
 * columns, the error-prone (or endogenous) covariates, _cons last with an
 * intercept; every other record's per-coefficient vectors follow it. */
struct ResultModel {
    Routine routine = ROUTINE_GLM;
    std::string response, family, link, vce; /* the names, as the report shows them */
    size_t n = 0;        /* the sample's observations */
    size_t dropped = 0;  /* rows of those kept left out for a missing value */
    bool subset = false; /* --if or --in was given */
    size_t excluded = 0; /* rows they left out */
    double nobs = 0.0;   /* the sum of the frequency weights (all 1 without them) */
    bool frequencyWeighted = false; /* nobs differs from n */
    bool sortedByCluster = false;
    size_t clusters = 0; /* clusters of a clustered sandwich, 0 without */
    std::string clusterVariable; /* its name; "" when clusters is 0 */

    std::vector<std::string> names;
    /* The table's rows: one ENTRY_COLUMN per entry of names, in the same
     * order, with the factors' base levels and the columns omitted for
     * collinearity among them. */
    std::vector<TableEntry> table;
    std::vector<std::string> errorProne; /* error-prone or endogenous covariates */
    std::vector<FactorLevels> factors;   /* the factors' levels (Sample::factors) */
};

/* The estimates and their covariance, in the table's order and on the
 * scale of the sample as given (a conditioned run's taken back), from the
 * plug-in's b and V (resultMake, for a run with status 0 only).  ok: beta
 * holds one estimate per name.  haveSe (every covariance but --vce none):
 * cov is p x p and se the roots of its diagonal, else both are empty.  A
 * model-based covariance of a family with a free scale is multiplied by
 * the dispersion (scaled); a clustered sandwich's by its small-sample
 * factor (adjusted, with the factor and the name of its --vce-adjust). */
struct ResultEstimates {
    bool ok = false;     /* the estimates are there */
    bool haveSe = false; /* the standard errors and covariance are there */
    std::vector<double> beta, se;
    Rows cov;
    bool scaled = false; /* the covariance was multiplied by the dispersion */
    bool adjusted = false;
    std::string adjustment; /* "ml", "none", "hc1" */
    double adjustmentFactor = 1.0;
};

/* The intervals at level % and exp(b), from the estimates (resultMake:
 * level and method, the ones asked for, for every run; the rest after the
 * estimates, for a run with status 0 only): b -/+ z se (t's quantile with
 * df > 0), or under --ci percentile or bc the percentiles
 * of the bootstrap's replications.  lower and upper hold one bound per
 * estimate when the standard errors are there, else nothing.  With eform
 * (--eform, --or, --irr) eb holds exp(b) of every estimate, and ese,
 * elower and eupper exp(b) se and the exponentiated bounds beside the
 * standard errors. */
struct ResultIntervals {
    double level = 95.0;
    double df = 0.0; /* t's degrees of freedom (--small: the residual df; --df N); 0: normal */
    /* with the standard errors: b / se per estimate, z or (df > 0) t, and
     * its two-sided p-value */
    std::vector<double> statistic, p;
    std::string method = "normal"; /* normal, percentile, bc */
    std::vector<double> lower, upper;
    std::string eform; /* the column title; "": none */
    std::vector<double> eb, ese, elower, eupper;
};

/* How well the model fits, at the estimates (resultMake, for a run with
 * status 0 only).  The deviance and dispersion are the plug-in's "_dev"
 * and "_disp", recomputed at full precision where the recomputed values
 * agree with them; SIMEX has neither, nor a null deviance.  The Pearson
 * statistic is there when the fit could be recomputed at the estimates,
 * the likelihood and its criteria for a GLM whose family has one; the
 * null deviance comes from the fit stage (ResultInputs). */
struct ResultFit {
    int iterations = 0;
    bool haveDeviance = false, haveDispersion = false;
    double deviance = 0.0, dispersion = 0.0;
    double dfResidual = 0.0; /* nobs - p */
    bool fixedScale = false; /* the family's scale is 1 */
    bool haveNullDeviance = false;
    double nullDeviance = 0.0;
    bool havePearson = false;
    double pearson = 0.0; /* X^2 at the estimates */
    bool haveLikelihood = false;
    double logLikelihood = 0.0, aic = 0.0, bic = 0.0;
    int likelihoodParameters = 0; /* the parameters AIC counts: p, and the scale where it is estimated */
};

/* The random draws of a bootstrap or of SIMEX's simulations: the seed
 * they started from, and the bootstrap's replications (resultMake from the
 * settings before the run's status is looked at, so that a failed run has
 * them too; the failed count and seSd for a run with status 0 only, and
 * seedFromClock by the fit stage).  random is false for a run that draws
 * nothing, whose seed is then not reported; bootstrap false leaves the
 * counts and seSd alone.  The bootstrap's two standard errors:
 * estimates.se is the plug-in's, the root mean square of the kept
 * replications about the estimate (divisor the kept count); seSd the
 * standard deviation of every replication (divisor B - 1), as R's boot
 * and Stata's bootstrap give it, empty without the replications. */
struct ResultDraws {
    bool random = false;
    int seed = 0;
    bool seedFromClock = false; /* seed drawn by the command for --seed 0 */
    bool bootstrap = false;
    int repsAsked = 0, repsKept = 0, repsFailed = 0;
    size_t clusters = 0; /* the clusters a cluster bootstrap resampled; 0: the observations */
    std::vector<double> seSd;
};

/* The fit at the estimates per observation, in sample order, for
 * --predict (resultMake, when the fit could be recomputed at them; ivreg's
 * at the endogenous covariates as observed, not the first stage's fitted
 * values): eta, mu and the standard error of mu (NaN without a
 * covariance), y, and the Pearson and deviance residuals.  present false
 * leaves every column empty. */
struct ResultPredictions {
    bool present = false;
    Column eta, mu, seMu, y, pearsonResidual, devianceResidual;
};

/* The moments of the measurement-error model, as the plug-in left them
 * (resultMake, for a run with status 0 only; empty for glm and ivreg).
 * rcal and simex: suu, the px x px covariance of the measurement errors
 * the plug-in used (the user's --suu or its estimate from the replicates).
 * rcal alone: the covariances of the calibration, sxx (px x px), sxz
 * (px x pz) and szz (pz x pz), the error-free ones on the sample's scale
 * (a conditioned run's taken back), and nu, the replicate degrees of
 * freedom. */
struct ResultMoments {
    Rows suu, sxx, sxz, szz;
    double nu = 0.0;
};

/* rcal's calibration model (resultMake, every rcal run): design "" for
 * the calibration from the replicates, "validation" (validationRows of
 * the sample's rows; calibrateAll: they take the calibrated covariates
 * too, else their true ones) or "external". */
struct ResultCalibration {
    std::string design;
    size_t validationRows = 0;
    bool calibrateAll = false;
    /* the calibration model (a run with status 0): terms "_cons", the
     * error-prone covariates, the error-free columns; gamma px x terms,
     * row a X_a's coefficients, on the sample's scale; cov their
     * covariance, X_1's first (the fitted model's least-squares one, or
     * the external model's as given) */
    std::vector<std::string> terms;
    Rows gamma, cov;
};

/* SIMEX's own results (resultMake, for a simex run with status 0 only):
 * the levels lambda and the simulations per level, averaged by their
 * median or mean; the extrapolant the plug-in used; lbeta, one row of
 * estimates per level in the table's order on the sample's scale (empty,
 * with a warning, when the host's matrix could not take them); and
 * curves, each coefficient's extrapolant as the plug-in fitted it (in the
 * table's order, on the sample's scale: its value at -1 is the estimate),
 * empty without level estimates and nullopt for a curve that could not be
 * fitted again.  meVariance names the variable of each error-prone
 * covariate's per-row error variances (--me-var), empty when Suu / k
 * gave them; with --vce jackknife, jkExtrapolant is the extrapolant the
 * variance's elements took and jkDefinite whether it came out positive
 * definite. */
struct ResultSimex {
    std::vector<double> lambda;
    std::vector<std::string> meVariance;
    bool jackknife = false;
    std::string jkExtrapolant;
    bool jkDefinite = true;
    Rows lbeta;
    std::string extrapolant;
    std::vector<std::optional<FormulaCurve>> curves;
    int reps = 0;
    bool median = false;
    /* mcsimex: each misclassified covariate's categories and the K x K
     * matrix the plug-in used (given, or estimated from the validation
     * rows), column c P(observed | true c) */
    std::vector<std::vector<std::string>> categories;
    std::vector<Rows> pi;
};

/* ivreg's own results (resultMake, for an ivreg run with status 0 only):
 * the residual variance at the observed endogenous covariates of the
 * Murphy-Topel covariance, when the plug-in reported one ("_mtdisp"), and
 * the names of the instruments. */
struct ResultIvreg {
    bool haveMtdisp = false;
    double mtdisp = 0.0;
    std::vector<std::string> instruments;
};

/* What a result says to the user beside its numbers, on stderr and in the
 * JSON's "warnings", notes before warnings.  Each list keeps the order its
 * remarks were made in: the plan's and the sample's first (resultMake),
 * then the result's own, the refit's note (fitRun), the diagnostics', and
 * last those of the outputs (main.cpp).  Every result has them, a failed
 * run's too. */
struct ResultRemarks {
    std::vector<std::string> notes;
    std::vector<std::string> warnings;
};

/* A routine's results as the command reports them, one record per stage
 * that fills it.  resultMake fills run, model and remarks, and draws'
 * settings, for every run, the other records only for a run with status
 * 0; the fit stage (fitRun) then adds the diagnostics and its own
 * remarks, and the outputs (main.cpp) theirs.  Every per-coefficient
 * vector holds one entry per model.names, in that order. */
struct Result {
    ResultRun run;
    ResultModel model;
    ResultEstimates estimates;
    ResultIntervals intervals;
    ResultFit fit;
    ResultDraws draws;
    ResultPredictions predictions;
    ResultMoments moments;   /* rcal and simex */
    ResultCalibration calibration; /* rcal */
    ResultSimex simex;
    ResultIvreg ivreg;
    Diagnostics diagnostics; /* what the correction rests on (diagnostics.h) */
    ResultRemarks remarks;
};

/* What the command learns beside the routine's run: the null deviance
 * (the deviance of the model of the constant alone), the cluster
 * variable's name, the bootstrap's replications (one row of p estimates
 * per replication, in the plug-in's order, on the sample's scale) for the
 * percentile intervals, and warnings about what it could not learn. */
struct ResultInputs {
    bool haveNullDeviance = false;
    double nullDeviance = 0.0;
    std::string clusterVariable;
    Rows replications;
    std::vector<std::string> warnings;
};

/* The result of a run of plan on sample.  A failed run (status not 0)
 * has its run, model, remarks and draws' settings only.  settings gives
 * the SIMEX replications and summary for the header.  For a run of a
 * conditioned sample (sample is then the conditioned one) the estimates,
 * covariance, SIMEX per-level estimates and rcal's sxz and szz are taken
 * back to the original scale; the dispersion is computed on the sample as
 * fitted and needs nothing taken back. */
Result resultMake(const Plan &plan, const RunSettings &settings, const Sample &sample,
                  const RunOutcome &outcome, const Conditioning &conditioning = Conditioning(),
                  const ResultInputs &inputs = ResultInputs());

/* The small-sample factor of a sandwich (--vce-adjust) of a fit with k
 * coefficients on the observations of result: G / (G - 1) over G clusters
 * (N observations, result.model.nobs with frequency weights summed, without),
 * for hc1 times (N - 1) / (N - k); 1 for none. */
double resultSandwichFactor(const Plan &plan, const Result &result, double k);

/* The estimates of a replicate file the plug-in wrote (each line p
 * estimates in the order 2, ..., p, 1, then the iteration count), each row
 * in the plug-in's order 1, ..., p.  False, with the reason in *failure,
 * when it cannot be read. */
bool resultReadReplicates(const std::string &path, int p, Rows *rows, std::string *failure);

/* The standard deviation of each coefficient over the replications (rows
 * in the plug-in's order, as resultReadReplicates gives them), about
 * their mean with divisor B - 1, in the table's order (_cons last with an
 * intercept).  NaN with fewer than two rows. */
std::vector<double> resultReplicateSd(const Rows &replications, bool intercept);

/* Rewrites the bootstrap replicate file at path, written by a run of the
 * conditioned sample, on the scale of the sample: each line holds the p
 * estimates in the plug-in's order 2, ..., p, 1 as "%.15g, " and then the
 * iteration count.  False, with the reason in *failure, when the file
 * cannot be read or written. */
bool resultUnconditionReplicates(const std::string &path, const Conditioning &conditioning, int p,
                                 std::string *failure);

/* The name of the replicate file's last column, each replication's
 * iteration count. */
extern const char RESULT_ITERATIONS_COLUMN[];

/* Puts a header row above the lines of the bootstrap replicate file at
 * path: the coefficient names (names, in the table's order) of the file's
 * columns, the plug-in's 2, ..., p, 1 (with a constant, the table's own
 * order), then RESULT_ITERATIONS_COLUMN, separated as the values are
 * (", ") and each a CSV field.  False, with the reason in *failure, when
 * the file cannot be read or written. */
bool resultNameReplicates(const std::string &path, const std::vector<std::string> &names, bool intercept,
                          std::string *failure);

} // namespace kcli

#endif
