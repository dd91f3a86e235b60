/* rcalval.h -- regression calibration from a calibration model of X on
 * the replicate mean Wbar and Z: fitted on an internal validation
 * subsample (rows where the true covariates were measured), or given as an
 * external model with the covariance of its coefficients.  The calibrated
 * GLM, its stacked sandwich and its bootstrap fit.
 */
#ifndef KESTRA_RCALVAL_H
#define KESTRA_RCALVAL_H

#include "zel.h"

/* The design flags routine 1 hands to this module. */
enum { RCALVAL_DESIGNS = DESIGN_VALIDATION | DESIGN_EXTERNAL | DESIGN_CALIBRATE_ALL };

/* The strata of the validation design's bootstrap (BootStrata numbers). */
enum { RCALVAL_MAIN = 1, RCALVAL_VALIDATION = 2 };

/* The calibration of one routine call.  The calibration model has
 * m = 1 + px + pz columns, c_i = (1, Wbar_i, Z_i); row a of gamma holds
 * the coefficients of X_a: the intercept, then those of Wbar_1..Wbar_px,
 * then those of Z_1..Z_pz.  The record owns every array. */
struct RcalvalModel {
    int external;      /* 1: gamma is given (DESIGN_EXTERNAL); 0: fitted on the validation rows */
    int calibrateAll;  /* 1: the validation rows take the calibrated covariates too */
    int m;             /* columns of the calibration model */
    int nval;          /* validation rows (0 for the external design) */
    double **gamma;    /* calibration coefficients (px x m) */
    double **gammaCov; /* external: their covariance ((px m) square; X_1's m first), else nullptr */
    double **Minv;     /* validation: (sum over the validation rows of c c')^-1 (m x m) */
    double **XtC;      /* validation: sum over the validation rows of X_a c' (px x m) */
    double **EX;       /* the covariates the GLM is fitted on (n x px) */
    double *c;         /* one calibration row (m) */
    BootStrata strata; /* validation: stratum 1 the main rows, 2 the validation rows */
};

/* The arguments routine 1 has read when its design is one of this
 * module's (rcal_front.cpp). */
struct RcalvalArguments {
    int nvars, nobs, intercept, px, nw;
    const char *betaname, *vcename, *bootfile, *wname;
};

/* Records: data as routine 1 builds it (y, Z, X, nrep), and cal for the
 * design; released by freeData and rcalvalFree. */
void rcalvalInit(Data *data, RcalvalModel *cal, int family, int nobs, int nw, int p, int intercept, int pz,
                 int px, int external, int calibrateAll);
void rcalvalFree(RcalvalModel *cal);

/* The validation indicator (host variable first) and the px true
 * covariates (first + 1 ..) into data's Xtrue and cal's strata; the same
 * from an indicator (n) and the true covariates already in data->Xtrue;
 * the external model from the host matrices calname (px x m) and
 * calvname. */
void rcalvalReadValidation(Data *data, RcalvalModel *cal, int first);
void rcalvalValidation(Data *data, RcalvalModel *cal, const double *indicator, double missing);
void rcalvalReadExternal(const Data *data, RcalvalModel *cal, const char *calname, const char *calvname);

/* EX (n x px) = gamma c_i on every observation of data (Wbar in X). */
void rcalvalApply(const Data *data, const RcalvalModel *cal, double **EX);
int rcalvalCalibrate(Data *data, ZelModel *model, RcalvalModel *cal);
void rcalvalModelCovariance(const Data *data, RcalvalModel *cal);
void rcalvalBoot(Data *copy, ZelModel *model, void *extra);
void rcalvalVar(int covType, Data *data, ZelModel *model, RcalvalModel *cal);

/* Routine 1 with a validation or external design, from its arguments on. */
void rcalvalRoutine(const ZelSettings *set, const RcalvalArguments *a);

#endif
