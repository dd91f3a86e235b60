/* simex.h -- the SIMEX record and the simulation-extrapolation estimator:
 * its builder and release (init.cpp), the simulation loop, its bootstrap
 * callback and the three extrapolants (simex.cpp).
 */
#ifndef KESTRA_SIMEX_H
#define KESTRA_SIMEX_H

#include "zel.h"

/* Extrapolants ("method"): any value other than these two is quadratic. */
enum {
    SIMEX_QUADRATIC = 0, /* also what a failed rational fit falls back to */
    SIMEX_RATIONAL = 1,
    SIMEX_LINEAR = 2
};

/* Summaries of one level's fits ("mean"): any value other than 0 takes
 * the median. */
enum { SIMEX_SUMMARY_MEAN = 0 };

/* The settings, work arrays and results of one SIMEX estimate.  Arrays are
 * tracked and 1-based (n observations, p parameters, px error-prone
 * covariates); nullptr is "none". */
struct SimexModel {
    int uutype;          /* 0: Suu from the host; else estimated on every call */
    double **Suu;        /* error covariance of one replicate (px x px), owned */
    int mean;            /* SIMEX_SUMMARY_MEAN, or the median */
    int method;          /* extrapolant; a fallen-back rational fit sets 0 */
    int reps;            /* fits per nonzero level */
    int nlambda;         /* levels in the grid */
    double *lambda;      /* the levels in the order given (nlambda), owned */
    int nfail;           /* failed fits discarded in the current call */
    double nleps;        /* convergence tolerance of the rational fit */
    int nlreps;          /* iteration limit of the rational fit */
    double **V;          /* lower-triangular factor, V V' = Suu (px x px) */
    double *D;           /* diagonal of Suu = L D L'; scratch for calcSuu (px) */
    double *zbuf;        /* standard normal deviates of one draw (n if px is 1, else px) */
    double *sdfac;       /* scale of the simulated error per observation (n) */
    double *sumbeta;     /* running sum of one level's estimates (p) */
    double **repbeta;    /* one level's estimates, one row per parameter (p x reps);
                          * only with the median or the bootstrap */
    double **lbeta;      /* summarised estimate of each level (nlambda x p) */
    double *savedStart;  /* the caller's starting values, restored on return (p) */
    double *naive;       /* the estimate at level 0 (p) */
    double **xdesign;    /* design of the extrapolant fits (nlambda x 4) */
    double **xcross;     /* their cross products (4 x 4) */
};

/* Record builder and release (init.cpp). */
void initSimex(Data *data, SimexModel *sim, int family, int covType, int nobs, int nw, int p,
               int intercept, int pz, int px, int uutype, double **Suu, int mean, int method,
               int reps, double *lambda, int nlambda, double nleps, int nlreps);
void freeSimex(SimexModel *sim);

/* The estimator and its bootstrap callback (simex.cpp). */
void simex(Data *data, ZelModel *model, SimexModel *sim);
void simexBoot(Data *copy, ZelModel *model, void *extra);
int qsortDouble(const void *a, const void *b);

/* The extrapolants to lambda = -1; each writes beta of model (p). */
void simex_linear(Data *data, ZelModel *model, SimexModel *sim);
void simex_quadratic(Data *data, ZelModel *model, SimexModel *sim);
void simex_nonlinear(Data *data, ZelModel *model, SimexModel *sim);
int simex_linear1(int j, int nlambda, const double *lambda, double **xdesign, double **xcross,
                  double **lbeta);
int simex_quadratic1(int j, int nlambda, const double *lambda, double **xdesign, double **xcross,
                     double **lbeta);

#endif
