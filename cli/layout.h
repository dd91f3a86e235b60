/* layout.h -- what the host holds for one run of a routine: its variables
 * in the order the plug-in numbers them, every matrix the routine reads or
 * writes with the dimensions it needs, and the positional arguments.
 */
#ifndef KESTRA_CLI_LAYOUT_H
#define KESTRA_CLI_LAYOUT_H

#include <map>
#include <string>
#include <vector>

#include "host.h"
#include "plan.h"
#include "sample.h"

namespace kcli {

/* Names of the host matrices the command creates. */
extern const char *const MATRIX_BETA;
extern const char *const MATRIX_VCE;
extern const char *const MATRIX_SUU;
extern const char *const MATRIX_CALIBRATION;
extern const char *const MATRIX_CALIBRATION_COV;
extern const char *const MATRIX_SXX;
extern const char *const MATRIX_SXZ;
extern const char *const MATRIX_SZZ;
extern const char *const MATRIX_LAMBDA;
extern const char *const MATRIX_LEVEL_ESTIMATES;
extern const char *const MATRIX_REPLICATES;
extern const char *const MATRIX_CATEGORIES;       /* mcsimex: K of each misclassified covariate */
extern const char *const MATRIX_MISCLASSIFICATION; /* mcsimex: the matrices, stacked */

struct Layout {
    std::vector<std::vector<double>> variables; /* host variable v + 1 is variables[v] */
    std::map<std::string, khost::Matrix> matrices;
    std::vector<std::string> args; /* "routine" first */
    int p = 0;                     /* coefficients, in the plug-in's order */
};

/* Settings that are not part of the model. */
struct RunSettings {
    double eps = 0.0;
    double btol = 0.0; /* > 0: the plug-in's optional relative tolerance on the
                          change of the estimates */
    int design = 0;    /* the plug-in's design flags (a sum), passed after btol when
                          nonzero */
    int iter = 0;
    bool standardize = false;
    int bootReps = 0;
    double trim = 0.0;
    int seed = 0;
    std::string bootfile; /* "": none */
    int simexReps = 0;
    bool median = false;
    bool uuignore = false;
};

/* Builds the host's variables, matrices and arguments for the routine of
 * plan on sample.  missing is the host's missing-value code, written where
 * a replicate is missing.  Throws InputError for a layout the plug-in
 * cannot read (binomial denominators of rcal or simex whose fixed position
 * falls on a replicate variable). */
Layout layoutBuild(const Plan &plan, const RunSettings &settings, const Sample &sample,
                   double missing);

/* Routine 0 on sample as it is (y on the columns of z, with the sample's
 * weights, cluster, offset and trials) with the family and link of plan and
 * covariance covType. */
Layout layoutGlm(const Plan &plan, const RunSettings &settings, const Sample &sample, int covType);

/* The naive GLM of a SIMEX request: routine 0 on the response, the
 * error-free covariates and the replicate means, with the model-based
 * covariance; its iteration count tells how much work each SIMEX fit is.
 * The settings are used as given (the fit stage makes them quiet). */
Layout layoutNaive(const Plan &plan, const RunSettings &settings, const Sample &sample);

/* The null model of a request: routine 0 on the response and the constant
 * alone, with the sample's weights, offset and trials and the model-based
 * covariance; its deviance is the null deviance.  The settings are used as
 * given (the fit stage makes them quiet). */
Layout layoutConstant(const Plan &plan, const RunSettings &settings, const Sample &sample);

} // namespace kcli

#endif
