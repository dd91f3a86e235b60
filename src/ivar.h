/* ivar.h -- instrumental variables (routine 3): the record of the first
 * stage, the estimator that replaces the error-prone covariates X by their
 * fitted values E[X] given [1 | Z | T], its bootstrap callback and the two
 * covariances that account for the estimated first stage.
 */
#ifndef KESTRA_IVAR_H
#define KESTRA_IVAR_H

#include "zel.h"

/* The first stage of one command and the work matrices of its covariances.
 * With n observations, p second-stage parameters, px error-prone
 * covariates, m = pz + pt + 2 columns of the first-stage matrix and
 * q = m - 1 first-stage coefficients per covariate (the constant, pz, pt;
 * the constant is always there, whatever the model's intercept), the
 * stacked parameter vector of the sandwich has h = p + px q elements:
 * beta first, then one block of q coefficients per covariate. */
struct IvarModel {
    double **EX;    /* first-stage fitted values E[X] (n x px) */
    double **W;     /* first-stage matrix [1 | Z | T | X_l] of the covariate being fitted (n x m):
                     * the bootstrap's first stage and the trace's dump (the fit's own
                     * first stage runs in blocks) */
    double **WtW;   /* weighted cross products of W, swept on the regressor pivots (m x m) */
    int ncoef;      /* q, coefficients kept per error-prone covariate */
    int ntheta;     /* px q */
    double *theta;  /* first-stage coefficients; block l is covariate l's (px q) */
    double **A;     /* bread of the stacked sandwich (h x h); its inverse afterwards */
    double **B;     /* meat of the stacked sandwich (h x h) */
    double **Vs;    /* stacked sandwich covariance (h x h) */
    double *regvar; /* first-stage residual variance of each covariate (px) */
    double **V1;    /* second-stage model-based covariance, Murphy-Topel (p x p) */
    double **V2;    /* first-stage coefficient covariance, block-diagonal (px q x px q) */
    double **C;     /* Murphy-Topel cross products with the second stage's theta score (p x px q) */
    double **R;     /* Murphy-Topel cross products with the first stage's score (p x px q) */
    double **Vmt;   /* Murphy-Topel covariance (p x p) */
};

/* Record builder and release (init.cpp). */
void initIvar(Data *data, IvarModel *iv, int family, int nobs, int p, int intercept, int pz,
              int px, int pt);
void freeIvar(IvarModel *iv);

/* The estimator and its covariances (ivar.cpp). */
void ivar(Data *data, ZelModel *model, IvarModel *iv);
void ivarBoot(Data *copy, ZelModel *model, void *extra);
void ivarVarSW(Data *data, ZelModel *model, IvarModel *iv);
void ivarVarMT(Data *data, ZelModel *model, IvarModel *iv);

#endif
