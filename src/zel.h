/* zel.h -- chief header of kestra: codes, messages, memory and the records
 * shared by every module.
 *
 * Which file owns which names:
 *
 *   stats.cpp        stata_entry (routine dispatch)
 *   stplugin.cpp     pginit, _stata_, version
 *   stata.cpp        printx/printn/printAttribute, handleWinMessages,
 *                    moduleMemory, LdStata..., readDebugArgument,
 *                    initStata... loaders, theTime
 *   print.cpp        error, warning, note, checkMessage, zelFrontEnd
 *   alloc.cpp        memory, freeMemory, freeAllMemory, dvector..., dmatrix...,
 *                    ivector..., imatrix..., the ...Print dumps, printDouble
 *   time.cpp         stringTime, calcTime, the arithmetic-exception handler
 *   matrix.cpp       sweep, inverse, mchol, matrix_..., makew, minmax,
 *                    getMeanVariance, testInverse
 *   dist.cpp         pdf_Z, cdf_Z, testZ
 *   rand.cpp         sunif, xunif, xunifinit, rnorm, rnorm1, testRand
 *   init.cpp         initData, initZel0, initZel, freeData, freeZel, ...
 *   func.cpp         links, variance functions, deviance, Pearson
 *   zel.cpp          zel (IRLS) and the zel... covariances
 *   zel_front.cpp    stata_zel
 *   boot.cpp         bootstrap, iterStat, qsortBbeta, qsortZbeta
 *   rcal*.cpp, simex*.cpp, ivar*.cpp   the measurement-error routines
 *
 * Arrays are 1-based: element 1 is the first.  Every vector and matrix comes
 * from the tracked allocator, so an error anywhere can release them all.
 */
#ifndef KESTRA_ZEL_H
#define KESTRA_ZEL_H

#include <cstdarg>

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
    ZEL_ERR_EXTRAPOLANT = 12,    /* "SIMEX/Linear failed. ..." and "SIMEX/Quadratic failed. ..." */
    ZEL_ERR_NO_REPLICATES = 17,  /* "No replications in measurement error data. Specify suu." */
    ZEL_ERR_OUT_OF_MEMORY = 19,  /* "Out of memory. Requested %ldx%ld (%.2fMB). Total=%.2fMB" */
    ZEL_ERR_MEMORY = 25,         /* "Invalid memory request ..." and "Cannot find memory ..." */
    ZEL_ERR_REPLICATES = 26,     /* "Number of replications for observation %d are not the same." */
    ZEL_ERR_SELF_CHECK = 27,     /* "... failed internal consistency check." */
    ZEL_ERR_COVARIANCE = 28,     /* "Unsupported or invalid covariance option." */
    ZEL_ERR_BREAK = 29,          /* "User Break." */
    ZEL_ERR_RCAL_VARIANCE = 30,  /* "Singular matrix in Rcal Variance (Ci)." and "(Sandwich)" */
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

#endif
