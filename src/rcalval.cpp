/* rcalval.cpp -- regression calibration from a calibration model: the
 * linear model of the true covariates X on c = (1, Wbar, Z), fitted by
 * least squares on an internal validation subsample or given from an
 * external study; the GLM fitted on the calibrated covariates, its sandwich
 * over the stacked estimating equations of both steps, and its bootstrap.
 */
#include <cmath>

#include "rcal.h"
#include "rcalval.h"
#include "stata.h"
#include "zel.h"

/* Host indicator values of the validation design. */
static const double INDICATOR_MAIN = 0.0;
static const double INDICATOR_VALIDATION = 1.0;

/* An external covariance counts as symmetric when each pair of elements
 * agrees to this fraction of the larger diagonal element of its row and
 * column: room for a matrix written out with a dozen digits. */
static const double SYMMETRY_TOLERANCE = 1e-8;

/* ------------------------------------------------------------------------ */
/* Records */

/* rcalvalInit -- data as routine 1 builds it for its loaders (kind 1: y,
 * Z, X and nrep, W left to the replicate loader) and cal for a validation
 * (external 0) or external design: gamma (px x m), EX (n x px), the row c
 * (m), and for the validation design Minv (m x m) and XtC (px x m).  The
 * external covariance and the strata are made by their readers. */
void rcalvalInit(Data *data, RcalvalModel *cal, int family, int nobs, int nw, int p, int intercept, int pz,
                 int px, int external, int calibrateAll)
{
    note(MSG_ALLOC, "rcalvalInit()");
    initData(data, KIND_RCAL, family, nobs, nw, p, intercept, pz, px, 0);
    data->y = dvector(nobs);
    data->Z = dmatrix(nobs, pz);
    data->X = dmatrix(nobs, px);
    data->nrep = imatrix(nobs, px);

    *cal = RcalvalModel{};
    cal->external = external;
    cal->calibrateAll = calibrateAll;
    cal->m = 1 + px + pz;
    cal->gamma = dmatrix(px, cal->m);
    cal->EX = dmatrix(nobs, px);
    cal->c = dvector(cal->m);
    if (!external) {
        cal->Minv = dmatrix(cal->m, cal->m);
        cal->XtC = dmatrix(px, cal->m);
    }
}

void rcalvalFree(RcalvalModel *cal)
{
    note(MSG_ALLOC, "rcalvalFree()");
    dnmatrixFree(5, cal->gamma, cal->gammaCov, cal->Minv, cal->XtC, cal->EX);
    dvectorFree(cal->c);
    ivectorFree(cal->strata.of);
    ivectorFree(cal->strata.rows);
    ivectorFree(cal->strata.start);
    *cal = RcalvalModel{};
}

/* ------------------------------------------------------------------------ */
/* The host's validation data and external model */

/* rcalvalValidation -- the validation design of indicator (n, 1-based:
 * 1 a validation row, 0 a main row; missing is the missing-value code)
 * and data->Xtrue, which holds the true covariates on the validation rows:
 * the strata of the bootstrap (1 the main rows, 2 the validation rows,
 * data->strata set) and cal->nval.  Refused with error 37: an indicator
 * that is not 0 or 1 (missing included), one that marks no row or every
 * row, and a true covariate that is missing or not a finite number on a
 * validation row.  Main rows' Xtrue are set to 0. */
void rcalvalValidation(Data *data, RcalvalModel *cal, const double *indicator, double missing)
{
    const int n = data->nobs;
    const int px = data->px;
    BootStrata *strata = &cal->strata;
    strata->count = 2;
    strata->of = ivector(n);
    strata->rows = ivector(n);
    strata->start = ivector(strata->count + 1);

    int nval = 0;
    for (int i = 1; i <= n; i++) {
        const double v = indicator[i];
        if (v != INDICATOR_MAIN && v != INDICATOR_VALIDATION)
            error(ZEL_ERR_VALIDATION,
                  "The validation indicator is %s at observation %d: it must be 1 (a validation row) or 0.",
                  v == missing || std::isnan(v) ? "missing" : "neither 0 nor 1", i);
        if (v == INDICATOR_MAIN) {
            strata->of[i] = RCALVAL_MAIN;
            for (int a = 1; a <= px; a++) data->Xtrue[i][a] = 0.0;
            continue;
        }
        strata->of[i] = RCALVAL_VALIDATION;
        nval++;
        for (int a = 1; a <= px; a++) {
            const double x = data->Xtrue[i][a];
            if (x == missing || !std::isfinite(x))
                error(ZEL_ERR_VALIDATION,
                      "The true value of error-prone covariate %d is missing at validation observation %d.",
                      a, i);
        }
    }
    if (nval == 0)
        error(ZEL_ERR_VALIDATION,
              "The validation indicator marks no observation: the calibration model needs "
              "validation rows.");
    if (nval == n)
        error(ZEL_ERR_VALIDATION,
              "The validation indicator marks every observation: there are no main rows to "
              "calibrate.");
    /* rows grouped by stratum, ascending within each */
    strata->start[RCALVAL_MAIN] = 1;
    strata->start[RCALVAL_VALIDATION] = 1 + n - nval;
    strata->start[strata->count + 1] = n + 1;
    int next[3] = {0, strata->start[RCALVAL_MAIN], strata->start[RCALVAL_VALIDATION]};
    for (int i = 1; i <= n; i++) strata->rows[next[strata->of[i]]++] = i;
    data->strata = strata;
    cal->nval = nval;
}

/* rcalvalReadValidation -- the validation indicator from host variable
 * first and the px true covariates from first + 1 .. first + px (any value
 * on the main rows), checked and turned into the design by
 * rcalvalValidation. */
void rcalvalReadValidation(Data *data, RcalvalModel *cal, int first)
{
    note(MSG_ALLOC, "rcalvalReadValidation()");
    const int n = data->nobs;
    const int px = data->px;
    HostDataValueFn value = hostServices->hostDataValue;
    double *indicator = dvector(n);
    data->Xtrue = dmatrix(n, px);
    for (int i = 1; i <= n; i++) {
        indicator[i] = value(first, i);
        for (int a = 1; a <= px; a++) data->Xtrue[i][a] = value(first + a, i);
    }
    if (checkMessage(MSG_DATA)) {
        dvectorPrint(indicator, n, "validation");
        dmatrixPrint(data->Xtrue, n, px, "true X");
    }
    rcalvalValidation(data, cal, indicator, hostServices->hostMissingValue);
    dvectorFree(indicator);
}

/* rcalvalReadExternal -- gamma from the px x m host matrix calname (row a
 * the model of X_a: intercept, Wbar_1..Wbar_px, Z_1..Z_pz) and its
 * (px m) x (px m) covariance from calvname (rows and columns in the order
 * X_1's m coefficients, then X_2's, ...).  A host code ends the routine
 * with it; an element that is not a finite number, a negative variance or
 * a covariance that is not symmetric is refused with error 37. */
void rcalvalReadExternal(const Data *data, RcalvalModel *cal, const char *calname, const char *calvname)
{
    note(MSG_ALLOC, "rcalvalReadExternal()");
    const int px = data->px;
    const int m = cal->m;
    const int q = px * m;
    for (int a = 1; a <= px; a++)
        for (int l = 1; l <= m; l++) {
            const int rc = hostServices->hostMatrixElement(calname, a - 1, l - 1, &cal->gamma[a][l]);
            if (rc != 0) error(rc, "Cannot load Stata calibration model in '%s'", calname);
            if (!std::isfinite(cal->gamma[a][l]) || cal->gamma[a][l] == hostServices->hostMissingValue)
                error(ZEL_ERR_VALIDATION,
                      "Coefficient %d of the calibration model of covariate %d in '%s' is not a number.", l,
                      a, calname);
        }
    cal->gammaCov = dmatrix(q, q);
    double **V = cal->gammaCov;
    for (int r = 1; r <= q; r++)
        for (int s = 1; s <= q; s++) {
            const int rc = hostServices->hostMatrixElement(calvname, r - 1, s - 1, &V[r][s]);
            if (rc != 0) error(rc, "Cannot load Stata calibration covariance in '%s'", calvname);
            if (!std::isfinite(V[r][s]) || V[r][s] == hostServices->hostMissingValue)
                error(ZEL_ERR_VALIDATION,
                      "Element (%d, %d) of the calibration covariance in '%s' is not a number.", r, s,
                      calvname);
        }
    for (int r = 1; r <= q; r++) {
        if (V[r][r] < 0.0)
            error(ZEL_ERR_VALIDATION, "Variance %d of the calibration covariance in '%s' is negative.", r,
                  calvname);
        for (int s = 1; s < r; s++) {
            const double size = V[r][r] > V[s][s] ? V[r][r] : V[s][s];
            if (fabs(V[r][s] - V[s][r]) > SYMMETRY_TOLERANCE * size)
                error(ZEL_ERR_VALIDATION,
                      "The calibration covariance in '%s' is not symmetric (elements (%d, %d) "
                      "and (%d, %d)).",
                      calvname, r, s, s, r);
            V[r][s] = V[s][r] = 0.5 * (V[r][s] + V[s][r]);
        }
    }
    if (checkMessage(MSG_DATA)) {
        dmatrixPrint(cal->gamma, px, m, "Stata calibration model");
        dmatrixPrint(V, q, q, "Stata calibration covariance");
    }
}

/* ------------------------------------------------------------------------ */
/* The calibration */

/* Whether observation i is a validation row. */
static int isValidation(const RcalvalModel *cal, int i)
{
    return !cal->external && cal->strata.of[i] == RCALVAL_VALIDATION;
}

/* Whether observation i's error-prone covariates are the calibrated ones
 * (and so depend on gamma). */
static int isCalibrated(const RcalvalModel *cal, int i)
{
    return cal->calibrateAll || !isValidation(cal, i);
}

/* c = (1, Wbar_i, Z_i), the calibration row of observation i (Wbar in X). */
static void calibrationRow(const Data *data, int i, double *c)
{
    c[1] = 1.0;
    for (int a = 1; a <= data->px; a++) c[1 + a] = data->X[i][a];
    for (int b = 1; b <= data->pz; b++) c[1 + data->px + b] = data->Z[i][b];
}

/* gamma_a' c, the calibrated value of covariate a for the row c. */
static double calibratedValue(const RcalvalModel *cal, int a, const double *c)
{
    double s = 0.0;
    for (int l = 1; l <= cal->m; l++) s += cal->gamma[a][l] * c[l];
    return s;
}

/* rcalvalApply -- the calibration model applied to every observation of
 * data: EX_i = gamma c_i (n x px), c_i = (1, Wbar_i, Z_i) with Wbar in
 * data->X (calcWbar done) and gamma, m and the row workspace c of cal.
 * The validation rows are not told apart: the caller puts their true
 * covariates in where it keeps them. */
void rcalvalApply(const Data *data, const RcalvalModel *cal, double **EX)
{
    for (int i = 1; i <= data->nobs; i++) {
        calibrationRow(data, i, cal->c);
        for (int a = 1; a <= data->px; a++) EX[i][a] = calibratedValue(cal, a, cal->c);
    }
}

/* rcalvalCalibrate -- Wbar into data->X (calcWbar); for the validation
 * design the calibration model by least squares on the validation rows,
 *   gamma_a = (sum_v c_i c_i')^-1 sum_v c_i X_ia   (a = 1..px),
 * with Minv and XtC left in cal; then EX_i = gamma c_i on the calibrated
 * rows and the true X_i on the validation rows unless calibrateAll.
 * Returns 0 with status 0; a singular calibration model sets status 7 and
 * raises error 7, or inside a bootstrap returns 1 without a message. */
int rcalvalCalibrate(Data *data, ZelModel *model, RcalvalModel *cal)
{
    const int n = data->nobs;
    const int px = data->px;
    const int m = cal->m;
    double *c = cal->c;
    note(MSG_TRACE, "*** Rcal: calibration model of X on Wbar and Z");
    calcWbar(data);
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(data->X, n, px, "w bar");
    if (!cal->external) {
        dmatrixZero(cal->Minv, m, m);
        dmatrixZero(cal->XtC, px, m);
        for (int i = 1; i <= n; i++) {
            if (!isValidation(cal, i)) continue;
            calibrationRow(data, i, c);
            for (int l = 1; l <= m; l++) {
                for (int k = 1; k <= l; k++) cal->Minv[l][k] += c[l] * c[k];
                for (int a = 1; a <= px; a++) cal->XtC[a][l] += data->Xtrue[i][a] * c[l];
            }
        }
        for (int l = 1; l <= m; l++)
            for (int k = 1; k < l; k++) cal->Minv[k][l] = cal->Minv[l][k];
        const int singular = inverse(cal->Minv, m);
        if (singular) {
            model->status = ZEL_ERR_RCAL_SINGULAR;
            if (model->bootstrapping) return 1;
            error(ZEL_ERR_RCAL_SINGULAR,
                  "Singular calibration model: the %d validation rows do not determine X on Wbar and Z "
                  "(%d coefficients).",
                  cal->nval, m);
        }
        for (int a = 1; a <= px; a++)
            for (int l = 1; l <= m; l++) {
                double s = 0.0;
                for (int k = 1; k <= m; k++) s += cal->Minv[l][k] * cal->XtC[a][k];
                cal->gamma[a][l] = s;
            }
    }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(cal->gamma, px, m, "calibration model");
    rcalvalApply(data, cal, cal->EX);
    for (int i = 1; i <= n; i++)
        if (!isCalibrated(cal, i))
            for (int a = 1; a <= px; a++) cal->EX[i][a] = data->Xtrue[i][a];
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(cal->EX, n, px, "E[x]");
    model->status = ZEL_OK;
    return 0;
}

/* rcalvalModelCovariance -- for the validation design, the classical
 * covariance of the calibration model's coefficients as a multivariate
 * least-squares fit gives it, into a new cal->gammaCov:
 *   Cov(gamma_a, gamma_b) = S_ab Minv,  S_ab = sum_v e_ia e_ib / (nval - m),
 * e the residuals on the validation rows (nothing when nval <= m). */
void rcalvalModelCovariance(const Data *data, RcalvalModel *cal)
{
    const int px = data->px;
    const int m = cal->m;
    cal->gammaCov = dmatrix(px * m, px * m);
    if (cal->nval <= m) return;
    double **S = dmatrix(px, px);
    double *e = dvector(px);
    for (int i = 1; i <= data->nobs; i++) {
        if (!isValidation(cal, i)) continue;
        calibrationRow(data, i, cal->c);
        for (int a = 1; a <= px; a++) e[a] = data->Xtrue[i][a] - calibratedValue(cal, a, cal->c);
        for (int a = 1; a <= px; a++)
            for (int b = 1; b <= px; b++) S[a][b] += e[a] * e[b];
    }
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= px; b++)
            for (int l = 1; l <= m; l++)
                for (int k = 1; k <= m; k++)
                    cal->gammaCov[(a - 1) * m + l][(b - 1) * m + k] =
                        S[a][b] / (cal->nval - m) * cal->Minv[l][k];
    dmatrixFree(S);
    dvectorFree(e);
}

/* rcalvalBoot -- the bootstrap fit: the calibration again on the
 * resampled rows (each drawn within its stratum, so every resample has
 * the full sample's validation rows count; an external model is held
 * fixed), then the GLM on the intercept, Z and EX.  A singular calibration
 * model leaves status 7 and no fit.  It allocates nothing but runs on the
 * calling thread, as it writes the shared record. */
void rcalvalBoot(Data *copy, ZelModel *model, void *extra)
{
    RcalvalModel *cal = static_cast<RcalvalModel *>(extra);
    rcalvalCalibrate(copy, model, cal);
    if (model->status != ZEL_OK) return;
    makew(copy, model, cal->EX);
    zel(copy, model);
}

/* ------------------------------------------------------------------------ */
/* The sandwich
 *
 * The estimator solves, stacked (sums over the observations i; c_i the
 * calibration row, x_i = (1, Z_i, EX_i) the GLM's row in its order):
 *   gamma_a   v_i c_i (X_ia - gamma_a' c_i)       (validation rows, v_i = 1)
 *   beta      s_i = r_i x_i,   r_i = (y_i - mu_i) dmu_i / var_i.
 * The calibration equations do not involve beta, so the beta block of the
 * stacked sandwich is A^-1 (sum u_i u_i') A^-1, A = sum g_i x_i x_i'
 * (g_i = dmu_i^2 / var_i, the weight held at the fit, exact for a
 * canonical link), with the corrected score
 *   u_i = s_i + J dgamma_i,   dgamma_ia = Minv c_i e_ia,
 * e_ia = X_ia - gamma_a' c_i the calibration residual (0 off the
 * validation rows) and J = sum_j d s_j / d gamma.  Only the calibrated
 * rows' scores depend on gamma (dEX_ja / dgamma_a = c_j), so with
 *   G = sum_cal g_j x_j c_j',   R = sum_cal r_j c_j,
 * and h_i = Minv c_i:
 *   u_i = s_i - (beta_x' e_i) G h_i + (R' h_i) e_i   (the last in the X positions).
 * An external model's gamma is independent of the data, with covariance
 * V: then cov = A^-1 (sum s_i s_i' + J V J') A^-1, the column of J for
 * coefficient l of X_a being -beta_xa G_l + R_l e_(X_a).
 *
 * Code 9 takes every meat term empirically; code 8 replaces the plain
 * score's empirical sum s s' by its model-based value disp A and keeps the
 * terms of the calibration model (for the validation design their cross
 * terms with s as well). */

/* The working storage of the sandwich. */
struct RcalvalVarWork {
    double **A, **B1, **B2, **T; /* p x p */
    double **G;                  /* p x m */
    double **J;                  /* external: p x (px m) */
    double *R, *h;               /* m */
    double *x, *s, *u;           /* p */
    double *e;                   /* px */
};

/* Position of error-prone covariate a in the GLM's order. */
static int glmPosition(const Data *data, int a)
{
    return data->intercept + data->pz + a;
}

/* x = the GLM's row of observation i: (1, Z_i, EX_i). */
static void glmRow(const Data *data, const RcalvalModel *cal, int i, double *x)
{
    int r = 1;
    if (data->intercept == 1) x[r++] = 1.0;
    for (int b = 1; b <= data->pz; b++) x[r++] = data->Z[i][b];
    for (int a = 1; a <= data->px; a++) x[r++] = cal->EX[i][a];
}

/* M += f x y' over the rows x (rows) and columns y (cols). */
static void addOuter(double **M, double f, const double *x, int rows, const double *y, int cols)
{
    for (int r = 1; r <= rows; r++)
        for (int s = 1; s <= cols; s++) M[r][s] += f * x[r] * y[s];
}

/* rcalvalVar -- the sandwich covariance above for covariance code 8 or 9.
 *
 * Inputs: data (y, Wbar in X, Z, Xtrue and strata for the validation
 * design), model after the full-sample fit and zelVariance (beta, eta, mu,
 * var, disp), cal after the full-sample rcalvalCalibrate (gamma, Minv, EX;
 * gammaCov for the external design).  Output: cov of model (p x p, the
 * GLM's order); dmu recomputed at the fit.  Errors: 30 for a singular A,
 * 29 for the user's break (polled every RCALVAL_POLL_EVERY observations).
 * Two passes over the observations, O(n p m) each; every array it
 * allocates is released before it returns. */
static const int RCALVAL_POLL_EVERY = 1000;

void rcalvalVar(int covType, Data *data, ZelModel *model, RcalvalModel *cal)
{
    const int n = data->nobs;
    const int p = data->p;
    const int px = data->px;
    const int m = cal->m;
    const int q = px * m;
    note(MSG_TRACE, "*** Rcal: Calculating the calibration model's sandwich");
    RcalvalVarWork w{};
    dnmatrix(4, p, p, &w.A, &w.B1, &w.B2, &w.T);
    w.G = dmatrix(p, m);
    if (cal->external) w.J = dmatrix(p, q);
    dnvector(2, m, &w.R, &w.h);
    dnvector(3, p, &w.x, &w.s, &w.u);
    w.e = dvector(px);

    dInvLink(data, model, model->dmu, model->mu, model->eta);
    const double *bx = model->beta + data->intercept + data->pz; /* bx[a]: beta of X_a */
    double *c = cal->c;

    resetWinMessages();
    for (int i = 1; i <= n; i++) {
        if (i % RCALVAL_POLL_EVERY == 0) handleWinMessages(0);
        glmRow(data, cal, i, w.x);
        const double g = model->dmu[i] * model->dmu[i] / model->var[i];
        const double r = (data->y[i] - model->mu[i]) * model->dmu[i] / model->var[i];
        addOuter(w.A, g, w.x, p, w.x, p);
        if (!isCalibrated(cal, i)) continue;
        calibrationRow(data, i, c);
        addOuter(w.G, g, w.x, p, c, m);
        for (int l = 1; l <= m; l++) w.R[l] += r * c[l];
    }

    for (int i = 1; i <= n; i++) {
        if (i % RCALVAL_POLL_EVERY == 0) handleWinMessages(0);
        glmRow(data, cal, i, w.x);
        const double r = (data->y[i] - model->mu[i]) * model->dmu[i] / model->var[i];
        for (int k = 1; k <= p; k++) w.u[k] = w.s[k] = r * w.x[k];
        if (isValidation(cal, i)) {
            calibrationRow(data, i, c);
            double be = 0.0;
            for (int a = 1; a <= px; a++) {
                w.e[a] = data->Xtrue[i][a] - calibratedValue(cal, a, c);
                be += bx[a] * w.e[a];
            }
            double Rh = 0.0;
            for (int l = 1; l <= m; l++) {
                double s = 0.0;
                for (int k = 1; k <= m; k++) s += cal->Minv[l][k] * c[k];
                w.h[l] = s;
                Rh += w.R[l] * s;
            }
            for (int k = 1; k <= p; k++) {
                double s = 0.0;
                for (int l = 1; l <= m; l++) s += w.G[k][l] * w.h[l];
                w.u[k] -= be * s;
            }
            for (int a = 1; a <= px; a++) w.u[glmPosition(data, a)] += Rh * w.e[a];
        }
        addOuter(w.B1, 1.0, w.s, p, w.s, p);
        addOuter(w.B2, 1.0, w.u, p, w.u, p);
    }
    if (cal->external) {
        /* B2 = sum s s' + J V J' */
        for (int a = 1; a <= px; a++)
            for (int l = 1; l <= m; l++) {
                const int col = (a - 1) * m + l;
                for (int k = 1; k <= p; k++) w.J[k][col] = -bx[a] * w.G[k][l];
                w.J[glmPosition(data, a)][col] += w.R[l];
            }
        double **JV = dmatrix(p, q);
        for (int k = 1; k <= p; k++)
            for (int col = 1; col <= q; col++) {
                double s = 0.0;
                for (int d = 1; d <= q; d++) s += w.J[k][d] * cal->gammaCov[d][col];
                JV[k][col] = s;
            }
        for (int k = 1; k <= p; k++)
            for (int l = 1; l <= p; l++) {
                double s = 0.0;
                for (int col = 1; col <= q; col++) s += JV[k][col] * w.J[l][col];
                w.B2[k][l] += s;
            }
        dmatrixFree(JV);
    }
    if (checkMessage(MSG_RESULTS)) {
        dmatrixPrint(w.G, p, m, "G");
        dvectorPrint(w.R, m, "R");
        dmatrixPrint(w.B1, p, p, "B1");
        dmatrixPrint(w.B2, p, p, "B2");
        dmatrixPrint(w.A, p, p, "A0");
    }
    if (covType == RCAL_COV_MODEL_MEAT)
        for (int r = 1; r <= p; r++)
            for (int s = 1; s <= p; s++) w.B2[r][s] += model->disp * w.A[r][s] - w.B1[r][s];
    const int singular = inverse(w.A, p);
    if (singular) {
        model->status = ZEL_ERR_RCAL_VARIANCE;
        error(ZEL_ERR_RCAL_VARIANCE, "Singular matrix in Rcal (Sandwich).");
    }
    matrix_ABtC(model->cov, w.T, w.A, p, p, w.B2, p, w.A, p);
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(model->cov, p, p, "rcal cov[] = A0^-1 B2 A0^-1");

    dnmatrixFree(6, w.A, w.B1, w.B2, w.T, w.G, w.J);
    dnvectorFree(6, w.R, w.h, w.x, w.s, w.u, w.e);
}

/* ------------------------------------------------------------------------ */
/* The routine */

/* rcalvalRoutine -- routine 1 for a design of DESIGN_VALIDATION or
 * DESIGN_EXTERNAL (set->design), once rcal_front.cpp has read the
 * arguments up to "design" (a) and made its checks.  Both designs read
 * two more arguments, "calname" and "calvname": the external model
 * in, or the validation design's fitted calibration model and its
 * classical covariance out.  Refused with error
 * 33: both designs at once, DESIGN_CALIBRATE_ALL without the validation
 * design, and any other flag.  The data set holds y, Z, the replicate
 * variables (and the binomial denominators, as the plain layout), then for
 * the validation design the indicator and the px true covariates.
 * Results: the estimates into betaname, the locals "_disp", "_iter",
 * "_dev", "_nu" (0: no replicate moments) and "_nval" (the validation
 * rows; 0 for the external design), then the covariance of covType into
 * vcename: 0 irls, 1 the bootstrap (within the main and the validation
 * rows; an external model held fixed), 2 eim, 8 and 9 the sandwich. */
void rcalvalRoutine(const ZelSettings *set, const RcalvalArguments *a)
{
    const int design = set->design;
    const int validation = (design & DESIGN_VALIDATION) != 0;
    const int external = (design & DESIGN_EXTERNAL) != 0;
    const int calibrateAll = (design & DESIGN_CALIBRATE_ALL) != 0;
    if ((design & ~RCALVAL_DESIGNS) != 0 || validation == external || (calibrateAll && !validation))
        invalidArgument("design", design,
                        "a calibration model comes from a validation subsample (2, with 32 to calibrate "
                        "its rows too) or from an external model (4), one of them");
    char calname[ARGUMENT_BUFFER], calvname[ARGUMENT_BUFFER];
    if (LdStataString("calname", calname) || LdStataString("calvname", calvname)) return;
    checkCount("nw", a->nw);
    const int px = a->px;
    const int p = a->nvars;
    const int pz = errorFreeCovariates(a->nvars, px, a->intercept);
    if (px < 1) error(ZEL_ERR_FEW_PREDICTORS, "To few predictor variables.");
    /* y, Z, a replicate variable of each covariate, and the indicator and
     * the true covariates */
    checkZelSizes(set, a->nobs, "nvars", a->nvars, 1L + pz + px + (validation ? 1 + px : 0), p);

    double *start = initStataBeta(a->betaname, p);
    sunif(set->seed);
    Data data;
    ZelModel model;
    RcalvalModel cal;
    rcalvalInit(&data, &cal, set->family, a->nobs, a->nw, p, a->intercept, pz, px, external, calibrateAll);
    initStataZELData(&data, set->family);
    initStataWData(&data, a->wname);
    if (validation) rcalvalReadValidation(&data, &cal, designFirstVariable(&data, set->family));
    if (external) rcalvalReadExternal(&data, &cal, calname, calvname);
    initZelSettings(&data, &model, set, start, a->bootfile);

    rcalvalCalibrate(&data, &model, &cal);
    makew(&data, &model, cal.EX);
    zel(&data, &model);
    zelVariance(&data, &model, cal.EX);

    storeStataVector(a->betaname, model.beta, p);
    if (validation) {
        rcalvalModelCovariance(&data, &cal);
        storeStataMatrix(calname, cal.gamma, px, cal.m);
        storeStataMatrix(calvname, cal.gammaCov, px * cal.m, px * cal.m);
    }
    setStataResult("_disp", model.disp);
    setStataLocalInt("_iter", model.niter);
    setStataResult("_dev", model.dev);
    setStataResult("_nu", 0.0);
    setStataLocalInt("_nval", cal.nval);

    switch (set->covType) {
    case COV_IRLS:
        break;
    case COV_BOOTSTRAP:
        bootstrap(&data, &model, &cal, rcalvalBoot);
        setStataLocalInt("_bfailed", model.bootFailed);
        break;
    case COV_EIM:
        zelUnscaleEIM(&data, &model);
        break;
    case RCAL_COV_MODEL_MEAT:
    case RCAL_COV_EMPIRICAL:
        zelUnscaleEIM(&data, &model);
        rcalvalVar(set->covType, &data, &model, &cal);
        break;
    default:
        error(ZEL_ERR_COVARIANCE, ZEL_MSG_COVARIANCE);
    }
    storeStataCovariance(a->vcename, &model, p);

    errorstatus = model.status;
    rcalvalFree(&cal);
    freeData(&data);
    freeZel(&model);
    printn();
}
