/* codes.h -- the codes the host passes: the routine, and for a model its
 * family, link, covariance and SIMEX extrapolant.  One table for the
 * plug-in, the kestra command and the tests; the names the command accepts
 * for them are in cli/model.cpp and cli/plan.cpp.
 */
#ifndef KESTRA_CODES_H
#define KESTRA_CODES_H

/* Routine numbers ("routine" argument, read by the dispatcher). */
enum ZelRoutine {
    ROUTINE_GLM = 0,   /* generalized linear model by IRLS (zel_front.cpp) */
    ROUTINE_RCAL = 1,  /* regression calibration (rcal_front.cpp) */
    ROUTINE_SIMEX = 2, /* simulation-extrapolation (simex_front.cpp) */
    ROUTINE_IVREG = 3,  /* instrumental variables (ivar_front.cpp) */
    ROUTINE_MCSIMEX = 4 /* SIMEX for misclassified categorical covariates */
};

/* Family codes ("family" argument); the parameter a is "famarg". */
enum ZelFamily {
    FAMILY_GAUSSIAN = 0,  /* V = 1 */
    FAMILY_BERNOULLI = 1, /* V = mu (1 - mu) */
    FAMILY_BINOMIAL = 2,  /* V = mu (1 - mu / k), k trials */
    FAMILY_POISSON = 3,   /* V = mu */
    FAMILY_GAMMA = 4,     /* V = mu^2 */
    FAMILY_IGAUSSIAN = 5, /* V = mu^3 */
    FAMILY_NBINOMIAL = 6, /* V = mu + a mu^2 */
    FAMILY_POWER = 7      /* V = mu^a */
};

/* Link codes ("link" argument); the parameter b is "lnkarg". */
enum ZelLink {
    LINK_IDENTITY = 0,
    LINK_LOGIT = 1,
    LINK_LOG = 2,
    LINK_NBINOMIAL = 3, /* log(b mu / (1 + b mu)) */
    LINK_LOGC = 4,      /* log(1 - mu) */
    LINK_LOGLOG = 5,
    LINK_CLOGLOG = 6,
    LINK_PROBIT = 7,
    LINK_RECIPROCAL = 8,
    LINK_POWER = 9,  /* mu^b; b = 0 the log */
    LINK_OPOWER = 10 /* ((mu / (1 - mu))^b - 1) / b; b = 0 the logit */
};

/* Covariance codes ("vce" argument).  Which routine offers which: GLM 0,
 * 1, 2, 5, 6, 7; regression calibration 0, 1, 2, 8, 9; SIMEX 0, 1;
 * instrumental variables 0, 1, 3, 4. */
enum ZelCovariance {
    COV_IRLS = 0,            /* (X'WX)^-1 of the last IRLS update */
    COV_BOOTSTRAP = 1,       /* nonparametric bootstrap, every routine */
    COV_EIM = 2,             /* inverse expected information */
    COV_SANDWICH = 3,        /* instrumental variables: stacked sandwich of both stages */
    COV_MURPHY_TOPEL = 4,    /* instrumental variables: Murphy-Topel two-step */
    COV_OIM = 5,             /* inverse observed information */
    COV_SANDWICH_OIM = 6,    /* sandwich with the observed information as bread */
    COV_SANDWICH_EIM = 7,    /* sandwich with the expected information as bread */
    RCAL_COV_MODEL_MEAT = 8, /* calibration sandwich, model-based meat */
    RCAL_COV_EMPIRICAL = 9,  /* calibration sandwich, empirical meat */
    COV_JACKKNIFE = 10       /* SIMEX: the simulation-extrapolation (jackknife) variance */
};

/* Flags of the optional argument "design", read after "btol": what the
 * study's design adds to a routine's layout.  The value is the sum of the
 * flags given; 0 (or no argument) is the plain layout.  A routine refuses
 * a flag it does not offer (error 33). */
enum ZelDesign {
    DESIGN_VARIABLES = 1,   /* regression calibration and SIMEX: weight, cluster, offset and
                               rweight variables follow the routine's own variables */
    DESIGN_VALIDATION = 2,  /* regression calibration: a validation indicator and the true
                               covariates follow (internal validation subsample) */
    DESIGN_EXTERNAL = 4,    /* regression calibration: an external calibration model, its
                               coefficients and covariance in host matrices */
    DESIGN_ME_VARIANCE = 8, /* SIMEX: each observation's error variances follow */
    DESIGN_CLUSTER_BOOT = 16, /* the bootstrap resamples whole clusters (runs of the cluster
                                 variable) instead of observations */
    DESIGN_CALIBRATE_ALL = 32 /* internal validation: the calibrated covariates replace the
                                 true ones on the validation rows too */
};

/* SIMEX extrapolant codes ("method" argument of routine 2); any other
 * value is the quadratic. */
enum SimexExtrapolant {
    SIMEX_QUADRATIC = 0,    /* a + b l + c l^2; also what a failed rational fit falls back to */
    SIMEX_RATIONAL = 1,     /* a + b / (c + l); one parameter's failed fit sends every one to 0 */
    SIMEX_LINEAR = 2,       /* a + b l */
    SIMEX_RATIONAL_EACH = 3 /* the rational where it converges, the quadratic for each one where not */
};

#endif
