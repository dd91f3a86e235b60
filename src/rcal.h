/* rcal.h -- regression calibration: the calibration record, the estimator
 * that replaces the error-prone covariates by E[X | Wbar, Z], its bootstrap
 * fit, and the sandwich covariance that accounts for the estimated
 * calibration, with the components it is built from.
 */
#ifndef KESTRA_RCAL_H
#define KESTRA_RCAL_H

#include "zel.h"

/* The scratch of one calibration: rcal makes one for the call, or takes the
 * record's, made beforehand, so that a calibration inside a bootstrap
 * replicate allocates nothing. */
struct RcalWork {
    double *S;         /* centred covariates (Wbar_i - wm; Z_i - zm) (px + pz) */
    double *U;         /* Sigma_k^-1 S (px + pz) */
    int kmax;          /* the largest replicate count of the observations it was made for */
    double ***inverse; /* slot k - 1: Sigma_k^-1 of count k ((px + pz) square), for the
                          counts those observations have (nullptr for the others) */
    int *built;        /* built[k]: slot k - 1 inverted in the current call (kmax) */
    double **eigen;    /* Jacobi work matrix of the covariance checks (px x px) */
    double *lambda;    /* their eigenvalues (px) */
};

/* The calibration of one routine call.  The record owns every array,
 * Suu included (whether estimated or the user's). */
struct RcalModel {
    int uutype;    /* 0: Suu is the user's; nonzero: estimated from the replicates */
    int uuignore;  /* 1: the sandwich leaves out the estimation of Suu */
    double **EX;   /* E[X | Wbar, Z] (n x px), the covariates the GLM is fitted on */
    double **sxx;  /* covariance of X (px x px) */
    double **sxz;  /* cross-covariance of X and Z (px x pz) */
    double **szz;  /* covariance of Z (pz x pz) */
    double **Suu;  /* measurement-error covariance (px x px) */
    double nu;     /* sum k - sum k^2 / sum k, the divisor of the X moments */
    double alpha;  /* (n - 1) / nu, set by the sandwich */
    double *zm;    /* mean of Z (pz) */
    double *wm;    /* replicate-count-weighted mean of Wbar (px) */
    RcalWork *work; /* scratch made beforehand (a bootstrap worker's), or nullptr:
                       rcal makes and releases its own */
};

/* Records (init.cpp). */
void initRcal(Data *data, RcalModel *cal, int family, int nobs, int nw, int p, int intercept,
              int pz, int px, int uutype, int uuignore, double **hostSuu);
void freeRcal(RcalModel *cal);

/* The estimator and its bootstrap fit (rcal.cpp). */
int rcal(Data *data, ZelModel *model, RcalModel *cal);

/* The replicate degrees of freedom nu and the moments of (X, Z) that the
 * calibration rests on, from Wbar, Z and cal's Suu, into cal (rcal.cpp).
 * Returns 0, or 1 with only nu set when nu is not positive. */
int rcalMoments(const Data *data, RcalModel *cal);

/* The checks rcal makes of its covariances (rcal.cpp): a user's Suu must be
 * positive semi-definite (error 34; a zero Suu is noted), and the sxx that
 * the moments leave positive definite (error 35).  Each returns 0 when the
 * matrix is acceptable; otherwise it sets status and raises the error, or
 * during a bootstrap returns 1 without a message.  work is the
 * calibration's scratch (its eigen and lambda). */
int rcalCheckSuu(const Data *data, ZelModel *model, const RcalModel *cal, RcalWork *work);
int rcalCheckSxx(const Data *data, ZelModel *model, const RcalModel *cal, RcalWork *work);
void rcalBoot(Data *copy, ZelModel *model, void *extra);

/* A bootstrap worker's calibration record (rcal.cpp): shared's settings,
 * its own results with room for resamples of up to rows observations and
 * the scratch work for resamples of data, so that rcalBoot on it allocates
 * nothing.  Calling thread only. */
void rcalBootModelInit(const Data *data, int rows, const RcalModel *shared, RcalModel *own, RcalWork *work);
void rcalBootModelFree(RcalModel *own);

/* The components of the sandwich, in calibration order (intercept, X, Z);
 * p x p matrices and p-vectors unless said otherwise (rcal.cpp). */
void rcalVar_DS(double **D, double **S, double **DaS, const Data *data, const RcalModel *cal);
void rcalVar_Ci(int i, double **C, double **D, double **S, const Data *data, ZelModel *model,
                const RcalModel *cal);
void rcalVar_Psi2(int i, double **Psi2, double x, double **M, double *d, const Data *data,
                  const RcalModel *cal);
void rcalMatrixFlip(double **M, double **T, int dim, int a, int b);

/* The calibration sandwich for covariance codes 8 and 9 (rcal.cpp). */
void rcalVar(int covType, Data *data, ZelModel *model, RcalModel *cal);

#endif
