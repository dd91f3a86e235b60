/* mcsimex.h -- MC-SIMEX (Kuechenhoff, Mwalili and Lesaffre 2006): SIMEX for
 * a GLM whose categorical covariates are misclassified.  The record, the
 * powers of the misclassification matrices, their estimate from a
 * validation subsample, the simulation loop and its bootstrap callback
 * (mcsimex.cpp).
 */
#ifndef KESTRA_MCSIMEX_H
#define KESTRA_MCSIMEX_H

#include "simex.h"
#include "zel.h"

/* The settings, work arrays and results of one MC-SIMEX estimate.
 *
 * Covariate l (1..m) has K_l >= 2 categories, coded 1..K_l; the design has
 * K_l - 1 indicator rows for it (category 1 the base), rows firstRow[l] ..
 * firstRow[l] + K_l - 2 for categories 2..K_l, after the intercept and the
 * pz error-free rows.  Its misclassification matrix Pi_l is oriented as R's
 * simex package has it: Pi_l[j][c] = P(observed j | true c), each column a
 * distribution.  The observations' X holds the observed codes in columns
 * 1..m and, with a validation subsample, the indicator (1 a validation row)
 * in column m + 1 and the true codes in columns m + 2 .. 2m + 1.
 *
 * sim holds what MC-SIMEX shares with SIMEX: the grid, fits per level, the
 * summary and extrapolant, the level estimates and the extrapolants'
 * scratch (its Suu, V, D, zbuf and sdfac are none). */
struct McsimexModel {
    int ncov;          /* m misclassified covariates */
    int *levels;       /* K_l (m) */
    int *firstRow;     /* design row of category 2 of covariate l (m) */
    int indicators;    /* sum of K_l - 1: the design's indicator rows */
    int maxLevels;     /* the largest K_l */
    int validation;    /* 1: Pi estimated from the validation rows on every call */
    double ***pi;      /* Pi_l (K_l x K_l each; m of them), owned */
    double ***logPi;   /* the principal logarithm of Pi_l (K_l x K_l each) */
    double ***cum;     /* cumulative columns of Pi_l^lambda_k: cum[(k - 1) m + l][j][c] =
                          P(observed <= j | c) at level k (nlambda m matrices) */
    double **work[6];  /* scratch of the matrix functions (maxLevels x maxLevels) */
    SimexModel sim;
};

/* How a misclassification matrix fails (mcsimexCheckMatrix, mcsimexLog,
 * mcsimexPowers). */
enum {
    MCSIMEX_MATRIX_OK = 0,
    MCSIMEX_MATRIX_ENTRY = 1,    /* an entry outside [0, 1] or not a number */
    MCSIMEX_MATRIX_SUM = 2,      /* a column that does not sum to 1 */
    MCSIMEX_MATRIX_ROOT = 3,     /* a zero or negative eigenvalue: no real power */
    MCSIMEX_MATRIX_POWER = 4     /* a power with a negative entry */
};

/* Where a check failed: the entry (row, column) or column, its value, the
 * level whose power failed. */
struct McsimexFault {
    int row, column;
    double value;
    double lambda;
};

/* Record builder and release (mcsimex.cpp).  levels (m) is handed over;
 * lambda (nlambda) is handed over to sim. */
void mcsimexInit(Data *data, McsimexModel *mc, int nobs, int p, int intercept, int pz, int ncov,
                 int *levels, int validation, int mean, int method, int reps, double *lambda,
                 int nlambda, double nleps, int nlreps);
void mcsimexFree(McsimexModel *mc);

int mcsimexCheckMatrix(double **pi, int K, McsimexFault *fault);
int mcsimexLog(double **pi, int K, double **log, double ***work);
int mcsimexPowers(McsimexModel *mc, int l, McsimexFault *fault);
void mcsimexPower(double **log, int K, double lambda, double **out, double ***work);
int mcsimexEstimatePi(const Data *data, McsimexModel *mc, McsimexFault *fault);
[[noreturn]] void mcsimexRaise(int l, int outcome, const McsimexFault *fault, int estimated);

/* The estimator, its jackknife's records and its bootstrap callback. */
void mcsimex(Data *data, ZelModel *model, McsimexModel *mc);
void mcsimexJackknifeInit(const Data *data, const ZelModel *model, McsimexModel *mc);
void mcsimexBoot(Data *copy, ZelModel *model, void *extra);

#endif
