/* simex.h -- the SIMEX record and the simulation-extrapolation estimator:
 * its builder and release (init.cpp), the simulation loop, its bootstrap
 * callback, the extrapolants and the one-parameter curve fit they share
 * (simex.cpp).  The extrapolant codes are in codes.h.
 */
#ifndef KESTRA_SIMEX_H
#define KESTRA_SIMEX_H

#include "zel.h"

/* Summaries of one level's fits ("mean"): any value other than 0 takes
 * the median. */
enum { SIMEX_SUMMARY_MEAN = 0 };

/* ------------------------------------------------------------------------ */
/* The jackknife (simulation-extrapolation) variance of Stefanski and Cook
 * (1995, JASA 90, 1247-1256), shared by the SIMEX routines. */

/* Scratch of simexJackknife for nlambda levels and p parameters, made by
 * simexJackknifeWorkInit (tracked) and released by simexJackknifeWorkFree. */
struct SimexJackknifeWork {
    int nlambda, p;
    double **levels;  /* each level's variance, the lower triangle row by row
                       * (nlambda x p(p+1)/2) */
    double **xdesign; /* design of the curve fits (nlambda x 4) */
    double **xcross;  /* their cross products (4 x 4) */
    double **L;       /* factor of the positive-definiteness check (p x p) */
    double *D;        /* its diagonal (p) */
};
void simexJackknifeWorkInit(SimexJackknifeWork *work, int nlambda, int p);
void simexJackknifeWorkFree(SimexJackknifeWork *work);

/* How simexJackknife ended. */
struct SimexJackknifeFit {
    int status;    /* SIMEX_CURVE_DONE, or SIMEX_CURVE_SINGULAR when the polynomial of some
                    * element is singular (those elements are 0) */
    int form;      /* the extrapolant taken: form, or SIMEX_QUADRATIC after a failed
                    * SIMEX_RATIONAL fit */
    int quadratic; /* elements of the lower triangle that took the quadratic in place of
                    * the rational form (SIMEX_RATIONAL_EACH; all of them after a failed
                    * SIMEX_RATIONAL fit) */
    int definite;  /* 1 when V is positive definite */
};

/* The settings, work arrays and results of one SIMEX estimate.  Arrays are
 * tracked and 1-based (n observations, p parameters, px error-prone
 * covariates); nullptr is "none". */
struct SimexModel {
    int uutype;          /* 0: Suu from the host; else estimated on every call */
    double **Suu;        /* error covariance of one replicate (px x px), owned */
    int mean;            /* SIMEX_SUMMARY_MEAN, or the median */
    int method;          /* extrapolant (SIMEX_...); a fallen-back rational fit sets 0 */
    int *forms;          /* the form each parameter's extrapolant took, SIMEX_RATIONAL or
                          * SIMEX_QUADRATIC (p); only with SIMEX_RATIONAL_EACH */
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
    /* DESIGN_ME_VARIANCE (the front end reads it): each observation's own error */
    double **mesd;       /* error standard deviation of each observation's covariates
                          * (n x px), the square roots of the variances given; in place of
                          * Suu / k_i; nullptr: the common Suu */
    /* COV_JACKKNIFE (simexJackknifeInit): what the level loop gathers */
    int jackknife;       /* 1: the jackknife variance is formed */
    double ***jkcov;     /* each level's summed, then mean, model-based covariance of its
                          * fits (nlambda of p x p; at level 0 the naive fit's) */
    double ***jkbeta;    /* each level's estimates, one row per parameter (nlambda of
                          * p x reps; nullptr at a level 0) */
    int *jkreps;         /* the estimates held at each level (nlambda): reps, or 0 */
    double **jkfitcov;   /* one fit's model-based covariance (p x p), the calling thread's */
    double **jkscratch;  /* scratch of the unscaling (p x p) */
    double **xsim;       /* the simulated covariates of the calling thread's fit (n x px),
                          * for its dispersion; only for families that estimate one,
                          * the Gaussian aside */
    double jkdf;         /* the dispersion's degrees of freedom, sum of rweight less p */
    SimexJackknifeWork jkwork;
    SimexJackknifeFit jkfit; /* how the variance's extrapolation ended */
    double **jkvar;      /* the jackknife variance at lambda = -1 (p x p) */
};

/* Record builder and release (init.cpp). */
void initSimex(Data *data, SimexModel *sim, int family, int covType, int nobs, int nw, int p,
               int intercept, int pz, int px, int uutype, double **Suu, int mean, int method,
               int reps, double *lambda, int nlambda, double nleps, int nlreps);
void freeSimex(SimexModel *sim);
void growSimex(SimexModel *sim, int px, int rows);

/* The record's part of COV_JACKKNIFE (simex.cpp), made after initSimex
 * (and the front end's mesd) and released by freeSimex: the level sums
 * and estimate sets, the extrapolation's scratch, jkdf and, for a family
 * that estimates a dispersion by a pass (not the Gaussian), xsim. */
void simexJackknifeInit(const Data *data, const ZelModel *model, SimexModel *sim);
void simexJackknifeRelease(SimexModel *sim);

/* The estimator and its bootstrap callback (simex.cpp). */
void simex(Data *data, ZelModel *model, SimexModel *sim);
void simexBoot(Data *copy, ZelModel *model, void *extra);
int qsortDouble(const void *a, const void *b);
void simexSummarise(const Data *data, SimexModel *sim, int k);
int simexCount(const Data *data, ZelModel *model, SimexModel *sim, int k, double lambda, int i,
               int status, const double *beta, double **cov, double **fitcov, int niter);
void simexWorkerModel(const ZelModel *model, int n, int p, ZelModel *own);
void simexExtrapolate(Data *data, ZelModel *model, SimexModel *sim);
int simexEnter(const Data *data, ZelModel *model, SimexModel *sim);
void simexLeave(const Data *data, ZelModel *model, const SimexModel *sim, int hadStart);

/* The extrapolants to lambda = -1; each writes beta of model (p). */
void simex_linear(Data *data, ZelModel *model, SimexModel *sim);
void simex_quadratic(Data *data, ZelModel *model, SimexModel *sim);
void simex_nonlinear(Data *data, ZelModel *model, SimexModel *sim);
void simex_nonlinear_each(Data *data, ZelModel *model, SimexModel *sim);

/* One parameter's fitted extrapolant: form SIMEX_LINEAR a + b l,
 * SIMEX_QUADRATIC a + b l + c l^2, SIMEX_RATIONAL a + b / (c + l). */
struct SimexCurve {
    int form;
    double a, b, c;
};

/* How simexCurveFit ended. */
enum {
    SIMEX_CURVE_DONE = 0,     /* the curve is fitted */
    SIMEX_CURVE_FAILED = 1,   /* the rational fit found no start, met a pole or a singular
                               * step, or did not settle within nlreps iterations */
    SIMEX_CURVE_SINGULAR = 2  /* the polynomial (for the rational: its quadratic start) is
                               * singular */
};

/* simexCurveFit -- fits the extrapolant form (SIMEX_LINEAR, SIMEX_QUADRATIC
 * or SIMEX_RATIONAL) to parameter j's level estimates lbeta[1..nlambda][j]
 * over lambda[1..nlambda], the rational one by at most nlreps Newton
 * iterations to the tolerance nleps.  xdesign (nlambda x 4) and xcross
 * (4 x 4) are scratch.  Allocates nothing and raises nothing; returns
 * SIMEX_CURVE_..., with *curve filled on SIMEX_CURVE_DONE. */
int simexCurveFit(int form, int j, int nlambda, const double *lambda, double **lbeta, double nleps,
                  int nlreps, double **xdesign, double **xcross, SimexCurve *curve);

/* The fitted curve at level l (NaN at a pole of the rational form). */
double simexCurveAt(const SimexCurve *curve, double l);
int simex_linear1(int j, int nlambda, const double *lambda, double **xdesign, double **xcross,
                  double **lbeta);
int simex_quadratic1(int j, int nlambda, const double *lambda, double **xdesign, double **xcross,
                     double **lbeta);

/* simexJackknife -- the SIMEX variance extrapolated to lambda = -1.
 *
 * At level k (lambda[k], k = 1..nlambda) the variance is
 *   V_k = meanCov[k] - S_k,
 * meanCov[k] (p x p) the mean over the level's fits of each fit's
 * model-based covariance (at a level without simulated fits, lambda 0, the
 * naive fit's), S_k the sample covariance (divisor reps[k] - 1) of the
 * level's estimates estimates[k] (p x reps[k], one row per parameter, as
 * SimexModel's repbeta).  A level with reps[k] 0 (estimates[k] may be
 * nullptr) has S_k = 0.  Each element of V_k (the lower triangle; V is
 * symmetric) is fitted over the levels as simexCurveFit fits a
 * coefficient's estimates, with the extrapolant form: SIMEX_LINEAR,
 * SIMEX_QUADRATIC, SIMEX_RATIONAL (every element rational; when one
 * element's rational fit fails, every element takes the quadratic, as the
 * estimates do) or SIMEX_RATIONAL_EACH (each element the rational where it
 * converges, else the quadratic).  V (p x p) receives the fitted values at
 * lambda = -1, symmetric.  nleps and nlreps are the rational fit's
 * tolerance and iteration limit; work was made for nlambda levels and p.
 * reps[k] must not be 1 (no sample covariance).
 *
 * Allocates nothing and raises nothing; returns how it ended (a singular
 * element's value is 0). */
SimexJackknifeFit simexJackknife(int form, int p, int nlambda, const double *lambda,
                                 double ***meanCov, double ***estimates, const int *reps,
                                 double nleps, int nlreps, SimexJackknifeWork *work, double **V);

/* The front end's loaders and checks of the grid and the jackknife's
 * settings and results, shared with MC-SIMEX (simex_front.cpp):
 * simexCheckJackknife refuses (error 11) a COV_JACKKNIFE with fewer than
 * two fits per level or the median summary; simexFinishJackknife raises
 * error 12 for a variance that could not be extrapolated, sets the locals
 * "_jkmethod" and "_jkdefinite" and copies sim's jkvar into model's cov. */
double *simexLoadLambda(const char *name, int p, int *nlambda);
void simexCheckSettings(const double *lambda, int nlambda, int reps, int px);
void simexCheckJackknife(int covType, int reps, int mean);
void simexFinishJackknife(ZelModel *model, const SimexModel *sim, int p);

/* The model-based covariance of the fit just made on fit into out (p x p):
 * (X'WX)^-1 of its last update, on the unscaled covariates, times the
 * dispersion for a family that estimates one (the Gaussian's from the
 * fit's deviance over sim's jkdf, the others' Pearson statistic over the
 * fit's error-prone covariates Xv, n x px); T (p x p) is scratch.  Allocates
 * nothing and raises nothing, so a worker may run it (simex.cpp). */
void simexFitCovariance(const Data *data, const SimexModel *sim, ZelModel *fit, double **Xv, double **T,
                        double **out);

#endif
