/* zel.h -- chief header of kestra: codes, messages, memory and the records
 * shared by every module.
 *
 * Which file owns which names:
 *
 *   codes.h          ROUTINE_..., FAMILY_..., LINK_..., COV_..., SIMEX_...
 *                    (the routine and model codes)
 *   stats.cpp        stataDispatch (the routine dispatch every entry
 *                    shares), version
 *   stplugin.cpp     pginit, _stata_, stata_entry, the stata_test...
 *                    self-checks (kestra's own table, HostServices)
 *   adapter.cpp      stata_call: the host's documented interface (spi.h)
 *                    turned into the routines' HostServices
 *   spi.h            the documented interface's names, as kestra declares
 *                    them for its own builds (SF_..., SpiServices)
 *   portable.cpp     what lets a plug-in linked on a new glibc load on
 *                    glibc 2.17 (the portable link only)
 *   stata.cpp        hostServices, hostEntry,
 *                    printx/printn/printAttribute, handleWinMessages,
 *                    moduleMemory, LdStata..., readDebugArgument,
 *                    readZelSettings and the check... argument checks,
 *                    initStata... loaders, storeStata..., theTime
 *   print.cpp        error, reportError, warning, note, checkMessage,
 *                    zelFrontEnd
 *   alloc.cpp        memory, freeMemory, freeAllMemory, dvector..., dmatrix...,
 *                    ivector..., imatrix..., the ...Print dumps, printDouble
 *   time.cpp         stringTime, calcTime, the arithmetic-exception handler
 *   matrix.cpp       sweep, inverse, mchol, matrix_..., makew, minmax,
 *                    getMeanVariance, testInverse
 *   dist.cpp         pdf_Z, cdf_Z, testZ
 *   rand.cpp         sunif, xunif, xunifinit, rnorm, rnorm1, testRand,
 *                    rand... (rand.h)
 *   init.cpp         initData, initZel0, initZel, freeData, freeZel, ...
 *   func.cpp         links, variance functions, deviance, Pearson
 *   zel.cpp          zel (IRLS) and the zel... covariances
 *   pass.cpp         pass..., Pass, PASS_..., SUM_..., runPass, sumScalars,
 *                    takeCrossProducts: the blocked passes over the
 *                    observations that zel.cpp runs (pass.h)
 *   coverage.h       testcase, the boundary marks of the coverage build
 *   kernel.cpp       kernel... vector kernels of the blocked passes
 *   thread.cpp       thread... worker threads of the blocked passes and
 *                    of the replicate batches
 *   zel_front.cpp    stata_zel
 *   boot.cpp         bootstrap, boot... (the replicate batches, also
 *                    SIMEX's), iterStat, qsortBbeta, qsortZbeta
 *   rcal.cpp         calcWbar, calcSuu, rcal..., RcalModel, RcalWork (rcal.h)
 *   rcal_front.cpp   stata_rcal
 *   rcalval.cpp      rcalval..., RcalvalModel (rcalval.h): regression
 *                    calibration from a validation subsample or an external
 *                    calibration model
 *   simex.cpp        simex..., SimexModel (simex.h)
 *   simex_front.cpp  stata_simex
 *   ivar.cpp         ivar..., IvarModel (ivar.h)
 *   ivar_front.cpp   stata_ivar
 *   mcsimex.cpp      mcsimex..., McsimexModel (mcsimex.h): SIMEX for
 *                    misclassified categorical covariates
 *   mcsimex_front.cpp stata_mcsimex
 *
 * Arrays are 1-based: element 1 is the first.  Every vector and matrix comes
 * from the tracked allocator, so an error anywhere can release them all.
 */
#ifndef KESTRA_ZEL_H
#define KESTRA_ZEL_H

#include <cstdarg>

#include "codes.h"

/* ------------------------------------------------------------------------ */
/* Codes.  One table for the whole system: every fatal error code, which is
 * also what a fit records in its status when failures are recorded instead
 * of raised, and what the host receives as "_status". */
enum ZelCode {
    ZEL_OK = 0,
    ZEL_ERR_BOOT_FAILED = 1,     /* "%d failed bootstrap replications. Bootstrap failed." */
    ZEL_ERR_BOOT_FILE = 2,       /* "Bootstrap parameter file '%s' open failure." (or close) */
    ZEL_ERR_SINGULAR = 3,        /* "Singular matrix in ZEL." (also /EIM, /OIM) */
    ZEL_ERR_NO_CONVERGENCE = 4,  /* "Failed to converge in ZEL after %d iterations." */
    ZEL_ERR_NO_START = 6,        /* "ZEL starting values must be supplied." */
    ZEL_ERR_RCAL_SINGULAR = 7,   /* "Singular matrix in RCAL." */
    ZEL_ERR_IVAR_SINGULAR = 8,   /* "singular matrix in IVAR." (also "(Sandwich)") */
    ZEL_ERR_SIMEX_SINGULAR = 9,  /* "Singular matrix in SIMEX." */
    ZEL_ERR_SIMEX_FAILED = 10,   /* "%d failed SIMEX replications. SIMEX failed." */
    ZEL_ERR_SIMEX_SETTINGS = 11, /* "No SIMEX levels in '%s'." and the other refused SIMEX settings */
    ZEL_ERR_EXTRAPOLANT = 12,    /* "SIMEX/Linear failed. ..." and "SIMEX/Quadratic failed. ..." */
    ZEL_ERR_RATIONAL = 13,       /* the rational SIMEX extrapolant failed (a status, never raised) */
    ZEL_ERR_NO_REPLICATES = 17,  /* "No replications in measurement error data. Specify suu." */
    ZEL_ERR_OUT_OF_MEMORY = 19,  /* "Out of memory. Requested %ldx%ld (%.2fMB). Total=%.2fMB" */
    ZEL_ERR_MEMORY = 25,         /* "Invalid memory request ..." and "Cannot find memory ..." */
    ZEL_ERR_REPLICATES = 26,     /* "Number of replications for observation %d are not the same." */
    ZEL_ERR_SELF_CHECK = 27,     /* "... failed internal consistency check." */
    ZEL_ERR_COVARIANCE = 28,     /* "Unsupported or invalid covariance option." */
    ZEL_ERR_BREAK = 29,          /* "User Break." */
    ZEL_ERR_RCAL_VARIANCE = 30,  /* "Singular matrix in Rcal Variance (Ci)." and "(Sandwich)" */
    ZEL_ERR_FAMILY = 31,         /* "Unknown family code %d." */
    ZEL_ERR_LINK = 32,           /* "Unknown link code %d." */
    ZEL_ERR_ARGUMENT = 33,       /* a count, flag or setting out of its range, e.g.
                                    "Invalid argument nobs=%d: ..." */
    ZEL_ERR_SUU = 34,            /* the measurement-error covariance Suu is not
                                    positive semi-definite */
    ZEL_ERR_SXX = 35,            /* the estimated covariance of the true covariates
                                    (sxx) is not positive definite */
    ZEL_ERR_CLUSTERS = 36,       /* a clustered sandwich with fewer than two clusters */
    ZEL_ERR_VALIDATION = 37,     /* a validation indicator or true covariate that cannot be
                                    used, or an external calibration model of bad values */
    ZEL_ERR_MISCLASSIFICATION = 38, /* a misclassification matrix, category code or
                                       validation subsample MC-SIMEX cannot use */
    ZEL_ERR_NOT_A_NUMBER = 101,  /* argument text is not a number (nothing shown) */
    ZEL_ERR_NO_ARGUMENT = 102,   /* argument missing (nothing shown) */
    ZEL_ERR_FEW_PREDICTORS = 1234 /* "To few predictor variables." */
};

/* Message texts used in more than one place. */
#define ZEL_MSG_BREAK "User Break."
#define ZEL_MSG_LEAK "Not all memory was properly de-allocated!"
#define ZEL_MSG_COVARIANCE "Unsupported or invalid covariance option."

/* ------------------------------------------------------------------------ */
/* Messages and message levels (print.cpp). */

enum {
    MSG_ERRORS = 1,     /* error messages */
    MSG_WARNINGS = 2,   /* warnings, run-time estimates */
    MSG_SUMMARY = 3,    /* per-command summaries */
    MSG_MEMORY = 4,     /* memory summary */
    MSG_RESULTS = 5,    /* per-iteration results and dumps */
    MSG_TRACE = 6,      /* section traces and intermediate arrays */
    MSG_CUMULATIVE = 9, /* levels up to here include the ones below */
    MSG_ALLOC = 10,     /* only: entry traces and allocations */
    MSG_DATA = 11       /* only: argument echo and data dumps */
};

/* Texts are formatted into buffers of this size before they are shown. */
enum { MESSAGE_BUFFER = 252 };

extern int messageLevel; /* verbosity of the current command */
extern int errorstatus;  /* status of the current routine, 0 = success */

/* The one exception type of the system: error() throws it, the front-end
 * frame is the only place that catches it. */
struct ZelError {
    int code;
};

[[noreturn]] void error(int code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Shows an error as error() does and sets errorstatus, but returns: for a
 * failure after which the results still stand and are handed back. */
void reportError(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
void warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void note(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int checkMessage(int level);

/* Runs one routine inside the front-end frame: status cleared, exception
 * handler installed, normal style, error unwinding armed; afterwards every
 * tracked block is released and the handler restored.  Returns errorstatus,
 * which the routine sets (argument readers and error() set it too). */
int zelFrontEnd(void (*routine)(void));

/* ------------------------------------------------------------------------ */
/* Tracked memory and 1-based arrays (alloc.cpp). */

void *memory(long n, long size);
void freeMemory(void *block);
void freeAllMemory(void);

double *dvector(long n);
int *ivector(long n);
void dvectorFree(double *v);
void ivectorFree(int *v);
double **dmatrix(long rows, long cols);
int **imatrix(long rows, long cols);
void dmatrixFree(double **m);
void imatrixFree(int **m);

/* count vectors of length n (or matrices rows x cols), each received through
 * one double** (double***) argument in order. */
void dnvector(int count, long n, ...);
void dnmatrix(int count, long rows, long cols, ...);
void dnvectorFree(int count, ...);
void invectorFree(int count, ...);
void dnmatrixFree(int count, ...);
void inmatrixFree(int count, ...);

void dvectorCopy(double *dst, const double *src, long n);
void dvectorZero(double *v, long n);
void dmatrixCopy(double **dst, double **src, long rows, long cols);
void dmatrixZero(double **m, long rows, long cols);

/* Bookkeeping of the tracked allocator, for the memory summary and tests. */
extern int memcount;     /* blocks held */
extern int memid;        /* last block number given; never reset */
extern double memtotal;  /* bytes held, nodes included */
extern double memmax;    /* peak of memtotal since the last summary */

/* Diagnostic dumps; callers test checkMessage() first. */
void printDouble(double x, int width);
void dvectorPrint(const double *v, int n, const char *label);
void ivectorPrint(const int *v, int n, const char *label);
void dmatrixPrint(double **m, int rows, int cols, const char *label);

/* ------------------------------------------------------------------------ */
/* Run-time estimates and arithmetic exceptions (time.cpp; theTime in
 * stata.cpp). */

extern int activeTime; /* estimates are given only when set */

double theTime(void); /* wall clock in milliseconds */
const char *stringTime(double seconds);
void calcTime(int done, int total);
void resetWinMessages(void);

void installFpHandler(void);
void restoreFpHandler(void);
void zelFpHandler(int signal);
/* Issues the first-exception warning once the handler has counted one;
 * called from ordinary code, never from the signal. */
void reportFpExceptions(void);

/* ------------------------------------------------------------------------ */
/* Numerical kernels.  They allocate nothing (the self-checks aside) and
 * never raise: they return 0 or 1 and the caller picks the error. */

/* matrix.cpp */
int sweep(double **A, int n, int first, int last);
int inverse(double **A, int n);
int mchol(double **A, int n, double **L, double *D);
void matrix_XTX(double **X, int n, int p, const double *w, double *v, double **M,
                const double *z);
void matrix_AB(double **R, double **A, int m, int n, double **B, int q);
void matrix_ABtC(double **R, double **T, double **A, int m, int n, double **B, int p,
                 double **G, int q);
void matrix_ABC(double **R, double **T, double **A, int m, int n, double **B, int p,
                double **G, int q);
void matrix_Ac(double **R, double **A, double c, int m, int n);
void matrix_AsubB(double **R, double **A, double **B, int m, int n);
void matrix_sym(double **A, int n);
void minmax(const double *x, int n, double *min, double *max);
void getMeanVariance(const double *x, int n, double *mean, double *var);
void testInverse(void);

/* dist.cpp */
double pdf_Z(double x);
double cdf_Z(double z);
void testZ(void);

/* rand.cpp */
void sunif(int seed);
void xunifinit(int seed);
int xunif(void);
void rnorm(double *x, int n);
double rnorm1(void);
void testRand(void);

/* ------------------------------------------------------------------------ */
/* Records (init.cpp).  Arrays are tracked and 1-based; nullptr is "none". */

/* Routines that build a Data record. */
enum { KIND_GLM = 0, KIND_RCAL = 1, KIND_SIMEX = 2, KIND_IVAR = 3, KIND_MCSIMEX = 4 };

/* The observations of one command. */
struct Data {
    int kind;      /* routine that built it: KIND_... */
    int nobs;      /* observations n */
    int nw;        /* room for replicate values (kinds 1, 2), else 0 */
    int p;         /* regression parameters, the intercept included */
    int intercept; /* 1: parameter 1 is an intercept */
    int wcols;     /* columns of W, set by the replicate loader */
    int pz;        /* error-free covariates (columns of Z) */
    int px;        /* error-prone covariates (columns of X) */
    int pt;        /* instruments (columns of T) */
    int zInDesign; /* 1: Z is not held (nullptr); its columns are the
                      design's rows after the intercept (routine 0 with
                      an unscaled design: one copy of the data) */
    double *y;        /* response (n) */
    double *offset;   /* offset of the linear predictor (n) */
    double *weight;   /* prior weights (n) */
    double *rweight;  /* second prior weights (n); counted in the Pearson df */
    double *k;        /* binomial denominators (n), 1 unless family 2 */
    int *clusters;    /* cluster number of each observation (n) */
    int **nrep;       /* replicates present, n x px */
    double **W;       /* replicate measurements, n x wcols */
    double **X;       /* error-prone covariates, n x px */
    double **Z;       /* error-free covariates, n x pz */
    double **T;       /* instruments, n x pt */
    double **Xtrue;   /* regression calibration from a validation subsample: the true
                         error-prone covariates, n x px (read on validation rows only),
                         carried with their rows by the bootstrap; else nullptr */
    const struct BootStrata *strata; /* the bootstrap's strata, not owned; nullptr: one */
};

/* The settings, work arrays and results of one GLM fit. */
struct ZelModel {
    int abortOnError; /* 1: a failed fit raises its error; 0: it records it */
    int keepUnconverged; /* 1 (with abortOnError): a fit that reaches the
                            iteration limit reports its error and returns
                            its last iterate, status 4, rather than raising */
    int status;       /* 0, or the code of the recorded failure */
    int family;       /* family code */
    int link;         /* link code */
    double famarg;    /* family parameter */
    double lnkarg;    /* link parameter */
    double eps;       /* convergence tolerance on the deviance change */
    double btol;      /* > 0: the fit has converged only when, besides, no
                         estimate changed by more than btol of its size */
    double *betaLast; /* the estimates before the last update, unscaled
                         (p; made only when btol > 0) */
    int iter;         /* iteration limit */
    int niter;        /* iterations used by the last fit */
    int haveStart;    /* 1: start holds starting values */
    double *start;    /* starting values (p), owned by the record */
    double *beta;     /* estimates (p) */
    int covType;      /* covariance code */
    double **cov;     /* X'WX and its inverse; then the covariance (p x p) */
    double disp;      /* Pearson dispersion */
    double dev;       /* deviance */
    int finalAtHand;  /* 1: the pass that found the fit converged left eta,
                         mu and var at beta in the record, with the sums
                         below (zelVariance then makes no pass of its own) */
    double finalPearson; /* that pass's sum of the Pearson terms, */
    double finalRweight; /* of rweight, */
    int finalAdjusted;   /* and its means moved inside their bounds */
    double *eta;      /* linear predictor (n) */
    double *mu;       /* fitted means (n) */
    double *dmu;      /* d mu / d eta (n) */
    double *d2mu;     /* second-derivative term of the inverse link (n; level 6 only) */
    double *var;      /* variance function at mu (n) */
    double *dvar;     /* its derivative (n; level 6 only) */
    double muMin;     /* lower bound of fitted means, -1: none */
    double muMax;     /* upper bound of fitted means, -1: none */
    double muTol;     /* distance kept from the bounds */
    int bootstrapping; /* 1 while a bootstrap runs */
    int brep;          /* bootstrap replications */
    int bootClusters;  /* 1: the bootstrap resamples whole clusters (runs of
                          data->clusters) instead of observations */
    const char *bootfile; /* replicate file name or nullptr; not owned */
    double boottrim;   /* bootstrap trimming fraction */
    int bootFailed;    /* replications discarded because their fit failed */
    int glmDiscarded;  /* GLM fits discarded inside replications (SIMEX) */
    int glmDiscardedReps; /* replications in which GLM fits were discarded */
    int iterMin;       /* fewest iterations among the counted fits */
    int iterMax;       /* most iterations among the counted fits */
    double iterMean;   /* sum, then mean, of the counted fits' iterations */
    int nfits;         /* counted fits */
    double **bootBeta; /* estimates of every replication (brep x p) */
    int scale;         /* 1: standardize the covariate rows before fitting */
    int scaleZ;        /* 1: standardize the error-free rows on the next fit */
    double *scaleMean;  /* means used for scaling (p) */
    double *scaleSigma; /* standard deviations used for scaling (p) */
    double **design;   /* design by parameter (p x n) */
    double *XtWz;      /* X'Wz (p); also room for one design column */
    /* Workspace of the blocked passes (pass.cpp), made by passWorkspace on
     * the calling thread before any worker starts. */
    double *passSums;     /* partial sums of each task (passTasks x passStride) */
    double *passScratch;  /* block scratch of each worker (passWorkers x passScratchSize) */
    double **passRows;    /* row pointers of each worker (passWorkers x passRowCount) */
    int passTasks;        /* tasks the sums have room for */
    int passStride;       /* doubles per task */
    int passWorkers;      /* workers the scratch has room for */
    int passBlock;        /* observations of a block the scratch has room for */
    long passScratchSize; /* doubles of scratch per worker */
    int passRowCount;     /* row pointers per worker */
    int passP;            /* parameters the workspace was made for */
};

void initData(Data *data, int kind, int family, int nobs, int nw, int p, int intercept,
              int pz, int px, int pt);
void initZel0(Data *data, int family, int nobs, int p, int intercept, int pz, int px);
void initZel0Direct(Data *data, int family, int nobs, int p, int intercept, int pz);
void freeData(Data *data);
void initZel(Data *data, ZelModel *model, int status, int family, int link, double famarg,
             double lnkarg, double eps, int iter, int haveStart, double *start, int covType,
             int brep, double boottrim, const char *bootfile, int scale);
void freeZel(ZelModel *model);

/* The GLM settings every routine reads first, after "debug", in this
 * order (stata.cpp reads them, init.cpp builds the GLM record from them). */
struct ZelSettings {
    int family;
    double famarg;
    int link;
    double lnkarg;
    double eps;
    int iter;
    int scale;
    int covType;
    int brep;
    double boottrim;
    int seed;
    double btol; /* the optional argument "btol"; 0 when absent */
    int design;  /* the optional argument "design" after btol, a sum of DESIGN_ flags
                    (codes.h); 0 when absent */
};

/* Reads "debug" and the settings.  Returns 0, or the reader's 101 / 102 at
 * the first argument that fails. */
int readZelSettings(ZelSettings *settings);

/* Reads the optional argument "btol", the relative tolerance on the
 * change of the estimates, into settings (0, no such rule, when there is
 * none), and after it the optional "design" (0 when absent).  Returns 0,
 * or 101 for a text that is not a number. */
int readCoefficientTolerance(ZelSettings *settings);

/* Refuses with error 33 a "design" holding a flag outside offered, the
 * sum of the DESIGN_ flags the routine takes. */
void checkDesign(const ZelSettings *settings, int offered);

/* Refuses, before anything is allocated or fitted, the settings that name
 * nothing: a family outside 0..7 (error 31), a link outside 0..10 (32), an
 * "intercept" other than 0 or 1 and an "eps" that is not a number (33). */
void checkZelSettings(const ZelSettings *settings, int intercept);

/* Refuses with error 33, before anything is allocated, sizes that cannot
 * be: nobs negative or beyond the data set's observations, a model that
 * reads more variables than the data set holds (name=value is the argument
 * blamed), and arrays of nobs x variables, p x p or, for the bootstrap,
 * brep x p elements that an int cannot index.  The data set's sizes are
 * the host's (members 20, 21); a host that does not give them is not
 * compared with.  The counts must already be nonnegative. */
void checkZelSizes(const ZelSettings *settings, int nobs, const char *name, int value,
                   long variables, long p);

/* initZel for a routine front end: status 0, the starting values handed
 * over, the bootstrap file named by the "bootfile" text after its first
 * character (none when nothing follows it), and with covType 1 and the
 * DESIGN_CLUSTER_BOOT flag a bootstrap of clusters (bootClusters). */
void initZelSettings(Data *data, ZelModel *model, const ZelSettings *settings, double *start,
                     const char *bootfile);

/* The full-sample results every routine hands the host: the estimates into
 * row 0 of betaname and the locals "_disp", "_iter" and "_dev"; and the
 * covariance, symmetrized, into vcename (stata.cpp). */
void storeStataEstimates(const char *betaname, const ZelModel *model, int p);
void storeStataCovariance(const char *vcename, ZelModel *model, int p);

/* The design matrix from the records (matrix.cpp). */
void makew(const Data *data, ZelModel *model, double **extra);

/* The observations from the host's data set (stata.cpp). */
void initStataZELData(Data *data, int family);

/* Routines 1 and 2 with the DESIGN_VARIABLES flag: the first host variable
 * after those the plain layout reads (y, Z, the replicate variables and,
 * for the binomial family, the denominators at pz + px + 5), known once
 * initStataWData has read the replicates. */
int designFirstVariable(const Data *data, int family);

/* Reads weight, cluster, offset and rweight of data from host variables
 * first .. first + 3 (each dumped at level 11), over the plain values
 * initStataZELData left; checkStataDesignData then checks them. */
void initStataDesignData(Data *data, int first);

/* Refuses with error 33, naming the variable and the observation, a
 * weight or rweight that is missing (the host's code or not a number) or
 * negative and an offset that is missing: what initStataDesignData read. */
void checkStataDesignData(const Data *data);
void initStataZELDesign(const Data *data, double **design);

/* ------------------------------------------------------------------------ */
/* The GLM engine. */

/* func.cpp: links, variance functions, deviance and Pearson dispersion */
void invLinkBounds(ZelModel *model);
void fwdLink(const Data *data, const ZelModel *model, const double *mu, double *eta);
void invLink(const Data *data, const ZelModel *model, const double *eta, double *mu);
int checkMuBounds(const Data *data, const ZelModel *model, double *mu);
void dInvLink(const Data *data, const ZelModel *model, double *dmu, const double *mu,
              const double *eta);
void d2InvLink(const Data *data, const ZelModel *model, double *dmu, double *d2mu,
               const double *mu, const double *eta);
void variance(const Data *data, const ZelModel *model, const double *mu, double *V);
void dVariance(const Data *data, const ZelModel *model, const double *mu, double *dV);
double getDeviance(const Data *data, const ZelModel *model);
double getPearson(const Data *data, const ZelModel *model);
/* 1 for the families whose model-based covariance is scaled by the
 * estimated (Pearson) dispersion: gaussian, gamma, inverse gaussian and
 * power, as R's summary.glm scales them; 0 for those with dispersion 1. */
int familyEstimatesDispersion(int family);

/* The same over one block of len elements, arrays 0-based from the block's
 * first element; the switches are taken once per call.  muBoundsBlock
 * returns the number of adjusted means, noteMuBounds reports it (level 6)
 * as invLink does. */
void fwdLinkBlock(const ZelModel *model, int len, const double *k, const double *mu, double *eta);
void invLinkBlock(const ZelModel *model, int len, const double *k, const double *eta, double *mu);
int muBoundsBlock(const ZelModel *model, int len, const double *k, double *mu);
void noteMuBounds(int adjusted);
void linkDerivativesBlock(const ZelModel *model, int len, const double *k, double *dmu,
                          double *d2mu, const double *mu, const double *eta);
void varianceBlock(const ZelModel *model, int len, const double *k, const double *mu, double *V);
void dVarianceBlock(const ZelModel *model, int len, const double *k, const double *mu, double *dV);

/* The per-observation terms of the deviance and Pearson sums of a block. */
struct DevianceTerms {
    const double *y;
    const double *weight;
    const double *rweight;
    const double *k;
    const double *mu;
    double famarg;
};
DevianceTerms devianceTerms(const Data *data, const ZelModel *model, int first, const double *mu);
double devianceBlock(int family, int len, const DevianceTerms *t);
double pearsonBlock(int len, const DevianceTerms *t, const double *var);

/* Functions built in several versions for different processors (x86-64-v4,
 * v3 and the baseline), the loader choosing one for the machine: the block
 * functions of func.cpp and the bulk skip of rand.cpp (kernel.cpp picks its
 * versions itself).  Their
 * files are built without contraction into fused multiply-adds, so that
 * every version gives the same bits.  ThreadSanitizer cannot run the
 * loader's resolver of the versions, which runs before its own start: its
 * builds keep the baseline version only, as clang's do (clang 14 names the
 * versions so that a call from another file finds none of them). */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KERNEL_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define KERNEL_CLONES
#endif

/* What kernelWorkingWeights reads, len elements each. */
struct KernelWeightTerms {
    const double *rweight, *weight, *dmu, *var, *eta, *offset, *y, *mu;
};

/* kernel.cpp: sums over one block held as rows (0-based).  Tiles of the
 * cross products are KERNEL_TILE_ROWS x KERNEL_TILE_COLS elements. */
enum { KERNEL_TILE_ROWS = 4, KERNEL_TILE_COLS = 4 };
void kernelCrossTiles(int na, const double *const *a, const double *const *m, int nb,
                      const double *const *b, const double *ones, int len, double *out, int ldo);
void kernelPredictor(int nrows, const double *const *x, const double *beta, double start,
                     const double *offset, int len, double *eta);
void kernelExp(int len, const double *x, double *out);
void kernelLog(int len, const double *x, double *out);
void kernelLogBernoulli(int len, const double *y, const double *mu, double *out);
void kernelLogRatio(int len, const double *num, const double *den, double *out);
void kernelBd0(int len, const double *x, const double *m, double *out);
void kernelWorkingWeights(int len, const KernelWeightTerms *in, double *W, double *Wz);
void kernelCountDiffering(int len, const double *x, double value, double *count);
void kernelRowSums(int nrows, const double *const *x, const double *s, int first, int last,
                   double *u);

/* thread.cpp: the worker threads.  A task is called as task(context, t,
 * worker) and must write only its own results and its worker's scratch;
 * it must not call the host, the allocator, error() or note(). */
typedef void (*ThreadTask)(void *context, int task, int worker);
void threadSetCount(int count);
void threadReadEnvironment(void);
int threadCount(void);
void threadRun(int tasks, int threads, ThreadTask task, void *context);
void threadRunLed(int tasks, int threads, ThreadTask task, void *context, void (*lead)(void *),
                  void *leadContext);
int threadInTask(void);

/* pass.cpp: the workspace of the blocked passes for n observations and
 * the model's p, made (or made again, when too small) on the calling
 * thread; initZel makes it, so the passes after a fit allocate nothing.
 * (The passes themselves are declared in pass.h.) */
void passWorkspace(ZelModel *model, int n, int p);

/* zel.cpp: the IRLS fit and the covariance estimators.  Xv is the n x px
 * matrix of error-prone covariates the fit used (none for the GLM). */
void zel(Data *data, ZelModel *model);
void zelVariance(Data *data, ZelModel *model, double **Xv);
/* zelVariance's pass alone, without its notes and dumps, so that a worker
 * may run it on its own record: eta, mu and var at beta over the observed
 * covariates Xv left in model; returns the SUM_... scalars (pass.h).
 * zelDispersion is the Pearson dispersion of those sums, X^2 / (sum of
 * rweight - p). */
const double *zelVarianceSums(const Data *data, ZelModel *model, double **Xv);
double zelDispersion(const Data *data, const double *scalars);
void zelInformation(Data *data, ZelModel *model, double **Xv, int observed, double **M);
void zelHessianEIM(Data *data, ZelModel *model, double **Xv);
void zelHessianOIM(Data *data, ZelModel *model, double **Xv);
void zelSandwich(Data *data, ZelModel *model, double **Xv);
/* The clusters of a sandwich (runs of equal cluster numbers): error 36 for
 * fewer than two; returns 1 when some cluster holds several observations.
 * zelScoreFrequency is what observation i's rweight multiplies its score
 * by in the cluster sums: rweight when grouped, else its square root. */
int zelSandwichClusters(const Data *data, ZelModel *model);
double zelScoreFrequency(const Data *data, int i, int grouped);
void zelUnscaleEIM(Data *data, ZelModel *model);
void zelBoot(Data *data, ZelModel *model, void *extra);

/* boot.cpp: the bootstrap driver.  A fit callback refits the model on the
 * resampled copy of the observations; extra is the routine's own record
 * (unused by the GLM). */
typedef void (*BootFit)(Data *copy, ZelModel *model, void *extra);
void bootstrap(Data *data, ZelModel *model, void *extra, BootFit fit);
/* Strata of a bootstrap (Data's strata): each row of a resample is drawn
 * from the rows of its own stratum, so every resample has as many rows of
 * each stratum as the full sample.  Strata are numbered 1..count; rows
 * lists the observations of stratum 1, then of 2, ..., ascending; stratum
 * s's are rows[start[s]] .. rows[start[s + 1] - 1]. */
struct BootStrata {
    int count;  /* strata */
    int *of;    /* stratum of each observation (n) */
    int *rows;  /* the observations grouped by stratum (n) */
    int *start; /* where each stratum's begin in rows (count + 1) */
};
/* Of its B replications a bootstrap trims bootTrimmed(t, B) =
 * floor(t B + 0.5) for a trimming fraction t and forms its covariance from
 * the K = B - bootTrimmed(t, B) others; it refuses (error 28) a K below
 * BOOT_MIN_KEPT, as the trimmed deviation divides by K - 1. */
enum { BOOT_MIN_KEPT = 2 };
double bootTrimmed(double t, int B);
void bootModelInit(const ZelModel *model, int n, int p, ZelModel *own);
void bootModelFree(ZelModel *own);

/* The stream states of a loop's batches of replicates, which the bootstrap
 * and the SIMEX levels share.  A replicate's draws continue the stream
 * where the one before left it, so a worker needs only the state before
 * them to make them itself.  The calling thread steps a state over each
 * replicate's draws (step: a fraction of what making them costs), those
 * of the next batch while the workers fit the current one.  at[b][s] is
 * the stream before replicate s of batch b (the current one or the next),
 * at[b][s + 1] the stream after it. */
struct RandState;
typedef void (*BootStep)(const void *context, RandState *state);
struct BootStates {
    BootStep step;       /* moves a state past one replicate's draws */
    const void *context; /* step's */
    int capacity;        /* replicates in a batch at most */
    RandState *at[2];    /* capacity + 1 states each */
    int made[2];         /* states made in each */
    int current;         /* the batch being fitted */
    int lead;            /* replicates of the next batch stepped over during this one's fits */
};
void bootStatesInit(BootStates *states, int capacity, BootStep step, const void *context);
void bootStatesFree(BootStates *states);
void bootStatesStart(BootStates *states);
const RandState *bootStatesBatch(BootStates *states, int count, int next);
void bootStatesNext(BootStates *states);
void bootRunBatch(int tasks, int threads, ThreadTask task, void *context, BootStates *states);
void iterStat(ZelModel *model);
int qsortBbeta(const void *a, const void *b);
int qsortZbeta(const void *a, const void *b);

/* The routines, each run in the front-end frame; each returns its status.
 * zel_front.cpp: 0, the GLM; rcal_front.cpp: 1, regression calibration;
 * simex_front.cpp: 2, SIMEX; ivar_front.cpp: 3, instrumental variables;
 * mcsimex_front.cpp: 4, MC-SIMEX. */
int stata_zel(void);
int stata_rcal(void);
int stata_simex(void);
int stata_ivar(void);
int stata_mcsimex(void);

/* ------------------------------------------------------------------------ */
/* Replicate measurements and the measurement-error covariance, shared by
 * regression calibration and SIMEX.  The loaders are in stata.cpp, the
 * rest in rcal.cpp. */
void initStataWData(Data *data, const char *wname);
void initStataSuu(const char *name, int px, int uutype, double ***out);
void calcWbar(Data *data);
int calcSuu(Data *data, const ZelModel *model, double **Suu, double *work);

#endif
