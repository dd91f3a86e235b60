/* plan.h -- a request turned into what the plug-in is to run: the family,
 * link and covariance codes, the measurement-error covariance, the SIMEX
 * grid and extrapolant, the covariate terms, how to read the data, after
 * every check that needs no data.
 */
#ifndef KESTRA_CLI_PLAN_H
#define KESTRA_CLI_PLAN_H

#include <string>
#include <vector>

#include "calib.h"
#include "cli.h"
#include "data.h"
#include "model.h"
#include "terms.h"

namespace kcli {

/* The rational extrapolant's convergence tolerance and iteration limit,
 * which the plug-in is handed and its curves are fitted again with. */
const double PLAN_RATIONAL_EPS = 1e-10;
const int PLAN_RATIONAL_ITER = 200;

/* The small-sample factor of a sandwich (--vce-adjust): G / (G - 1) over
 * G clusters, or N / (N - 1) over the N observations (frequency weights
 * summed) without clusters; none; or that times (N - 1) / (N - p). */
enum Adjustment { ADJUST_ML = 0, ADJUST_NONE = 1, ADJUST_HC1 = 2 };

/* The confidence interval of a coefficient (--ci): b -/+ z se, or from the
 * bootstrap replications' percentiles, or those corrected for bias. */
enum Interval { INTERVAL_NORMAL = 0, INTERVAL_PERCENTILE = 1, INTERVAL_BC = 2 };

struct Plan {
    Routine routine = ROUTINE_GLM;
    ModelPart family, link;
    Covariance vce;
    bool intercept = true;
    std::vector<std::vector<double>> suu; /* px x px from --suu; empty: estimated */
    std::vector<double> lambda;           /* the SIMEX grid, 0 first */
    std::vector<std::string> meVariance;  /* simex --me-var: the variable of each
                                             error-prone covariate's per-row error
                                             variance, in --me order; empty: none */
    /* mcsimex: each misclassified covariate's K x K matrix from --matrix,
     * column c P(observed | true c); empty with a validation subsample */
    std::vector<std::vector<std::vector<double>>> misclassification;
    int extrapolant = SIMEX_QUADRATIC; /* SIMEX_... (codes.h) */
    int debug = 1; /* the plug-in's message level */
    /* rcal: the plug-in's design flags (DESIGN_VALIDATION, with
     * DESIGN_CALIBRATE_ALL, or DESIGN_EXTERNAL; 0 the replicates alone);
     * simex: DESIGN_ME_VARIANCE with --me-var,
     * the true covariates of a validation design (one per --me covariate)
     * and the file of an external model */
    int design = 0;
    std::vector<std::string> truth;
    CalibFile calibration;
    bool clusterBootstrap = false; /* glm and ivreg: --vce bootstrap with --cluster resamples
                                      the clusters (DESIGN_CLUSTER_BOOT) */
    std::vector<std::string> notes; /* remarks on the request for the user */

    double level = 95.0;      /* of every interval, in % (10 to 99.99) */
    std::string eform;        /* the column title of exp(b) ("Odds ratio", "IRR",
                                 "exp(b)"); "": the coefficients */
    Adjustment adjust = ADJUST_ML;
    Interval ci = INTERVAL_NORMAL;
    bool small = false; /* --small: t with the residual df for intervals and p-values */
    double df = 0.0;    /* --df N: t with N df; 0 not given */

    /* The error-free covariates' terms in the order listed (rcal and simex:
     * without the error-prone covariates, which stay plain), and ivreg's
     * instruments.  No term but a plain one (ivreg: refused later as given
     * twice) names an error-prone or endogenous covariate. */
    std::vector<Term> terms, instruments;
    /* --delimiter and --na, and keep: every variable the request names
     * (the --if condition's too), in order of first use. */
    ReadOptions read;
};

/* Checks the request's settings and options against each other, resolves
 * the names to codes and parses the covariate lists and the --if
 * condition.  Throws InputError. */
Plan planMake(const Request &request);

/* Parses one "--me" value "x=w1 w2 w3" (blanks or commas between the
 * replicate names).  Throws InputError. */
ErrorProne planErrorProne(const std::string &text);

/* Parses a "--lambda" list "0.5,1,1.5,2" (commas or blanks).  Throws
 * InputError for an empty list or a value that is not a number. */
std::vector<double> planLambda(const std::string &text);

/* The name of an adjustment ("ml", "none", "hc1") and of an interval
 * ("normal", "percentile", "bc"). */
const char *planAdjustmentName(Adjustment adjust);
const char *planIntervalName(Interval ci);

/* Whether routine is a simulation-extrapolation: simex or mcsimex, which
 * share the grid, the extrapolants, the level estimates and their report. */
bool planSimex(Routine routine);

/* The extrapolant name of a plug-in code ("_method"): quadratic, linear,
 * rational, rational-each. */
const char *planExtrapolantName(int code);

/* Splits a list of names given with commas or blanks. */
std::vector<std::string> planNames(const std::vector<std::string> &values);

} // namespace kcli

#endif
