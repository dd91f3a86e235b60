/* rcal.cpp -- regression calibration, and the replicate statistics it
 * shares with SIMEX: the replicate means and the pooled measurement-error
 * covariance.
 */
#include <cmath>

#include "rcal.h"
#include "stata.h"
#include "zel.h"

/* X[i][j] = the mean of the nrep[i][j] replicates of covariate j at
 * observation i, walking row i of W with the per-covariate counts. */
void calcWbar(Data *data)
{
    for (int i = 1; i <= data->nobs; i++) {
        int col = 1;
        for (int j = 1; j <= data->px; j++) {
            const int k = data->nrep[i][j];
            double sum = data->W[i][col++];
            for (int r = 2; r <= k; r++) sum += data->W[i][col++];
            data->X[i][j] = sum / k;
        }
    }
}

/* calcSuu -- the pooled within-observation covariance of the replicates,
 *   Suu = sum_i sum_r (W_ir - Wbar_i)(W_ir - Wbar_i)' / sum_i (k_i - 1),
 * with k_i = nrep[i][1] and W_ir the r-th replicates of observation i
 * (X must hold Wbar).  work holds px doubles of scratch.  Returns 0; with
 * no replication to estimate from it raises error 17, or during a
 * bootstrap returns 1 without a message. */
int calcSuu(Data *data, const ZelModel *model, double **Suu, double *work)
{
    const int px = data->px;
    dmatrixZero(Suu, px, px);
    double total = 0.0;
    for (int i = 1; i <= data->nobs; i++) {
        const int k = data->nrep[i][1];
        for (int r = 1; r <= k; r++) {
            for (int l = 1; l <= px; l++) work[l] = data->W[i][(l - 1) * k + r] - data->X[i][l];
            for (int l = 1; l <= px; l++)
                for (int m = 1; m <= l; m++) Suu[l][m] += work[l] * work[m];
        }
        total += k - 1;
    }
    if (total <= 0.0) {
        if (model->bootstrapping) return 1;
        error(ZEL_ERR_NO_REPLICATES, "No replications in measurement error data. Specify suu.");
    }
    for (int l = 1; l <= px; l++)
        for (int m = 1; m <= l; m++) {
            Suu[l][m] /= total;
            Suu[m][l] = Suu[l][m];
        }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* The calibration estimator */

/* Message level of the per-observation dumps of the sandwich. */
static const int RCAL_OBSERVATION_LEVEL = 7;

/* Replicate count k_i of observation i: every covariate has the same. */
static int replicates(const Data *data, int i)
{
    return data->nrep[i][1];
}

/* The largest replicate count (0 without observations). */
static int largestCount(const Data *data)
{
    int kmax = 0;
    for (int i = 1; i <= data->nobs; i++)
        if (replicates(data, i) > kmax) kmax = replicates(data, i);
    return kmax;
}

/* The calibration's scratch for data's observations: S and U, a slot for
 * each replicate count that occurs (the counts of any resample of them are
 * among these), the flags of the slots built in a call and the covariance
 * checks' work arrays.  Released by rcalWorkFree. */
static void rcalWorkInit(const Data *data, RcalWork *work)
{
    const int px = data->px;
    const int q = px + data->pz;
    *work = RcalWork{};
    dnvector(2, q, &work->S, &work->U);
    work->kmax = largestCount(data);
    work->inverse = static_cast<double ***>(memory(work->kmax, static_cast<long>(sizeof(double **))));
    for (int i = 1; i <= data->nobs; i++) {
        const int k = replicates(data, i);
        if (work->inverse[k - 1] == nullptr) work->inverse[k - 1] = dmatrix(q, q);
    }
    work->built = ivector(work->kmax);
    work->eigen = dmatrix(px, px);
    work->lambda = dvector(px);
}

static void rcalWorkFree(RcalWork *work)
{
    if (work->inverse != nullptr)
        for (int k = 1; k <= work->kmax; k++) dmatrixFree(work->inverse[k - 1]);
    freeMemory(work->inverse);
    dnvectorFree(3, work->S, work->U, work->lambda);
    ivectorFree(work->built);
    dmatrixFree(work->eigen);
    *work = RcalWork{};
}

/* ------------------------------------------------------------------------ */
/* Whether the covariances can be covariances */

/* Jacobi sweeps allowed before the eigenvalues are taken as they stand;
 * cyclic Jacobi converges quadratically, in well under ten sweeps for the
 * sizes met here. */
static const int JACOBI_MAX_SWEEPS = 50;

/* A user's Suu counts as positive semi-definite when its smallest eigenvalue
 * is at least -SUU_TOLERANCE times its largest absolute one: room for the
 * rounding of entries that describe a singular covariance (a covariate
 * measured without error, or two errors that move together). */
static const double SUU_TOLERANCE = 1e-10;

/* sxx counts as positive definite when its smallest eigenvalue exceeds
 * SXX_TOLERANCE times the largest variance of the replicate means: below
 * that, what is left of the variance after Suu is rounding of the
 * difference. */
static const double SXX_TOLERANCE = 1e-10;

/* The eigenvalues of the symmetric n x n matrix whose lower triangle is
 * that of M (the triangle the calibration reads), by cyclic Jacobi
 * rotations (Golub and Van Loan, Matrix Computations, 3rd ed., 8.4.3), into
 * lambda (n), unordered.  M is not changed; A (n x n) is the work matrix. */
static void symmetricEigenvalues(double **M, int n, double *lambda, double **A)
{
    for (int a = 1; a <= n; a++)
        for (int b = 1; b <= a; b++) A[a][b] = A[b][a] = M[a][b];
    for (int sweep = 1; sweep <= JACOBI_MAX_SWEEPS; sweep++) {
        double off = 0.0;
        for (int a = 2; a <= n; a++)
            for (int b = 1; b < a; b++) off += A[a][b] * A[a][b];
        if (off == 0.0) break;
        for (int p = 1; p < n; p++)
            for (int q = p + 1; q <= n; q++) {
                if (A[p][q] == 0.0) continue;
                /* the rotation J(p, q, c, s) that zeroes A[p][q] in J' A J */
                const double tau = (A[q][q] - A[p][p]) / (2.0 * A[p][q]);
                const double t = (tau >= 0.0 ? 1.0 : -1.0) / (fabs(tau) + sqrt(1.0 + tau * tau));
                const double c = 1.0 / sqrt(1.0 + t * t);
                const double s = t * c;
                for (int k = 1; k <= n; k++) {
                    const double kp = A[k][p];
                    const double kq = A[k][q];
                    A[k][p] = c * kp - s * kq;
                    A[k][q] = s * kp + c * kq;
                }
                for (int k = 1; k <= n; k++) {
                    const double pk = A[p][k];
                    const double qk = A[q][k];
                    A[p][k] = c * pk - s * qk;
                    A[q][k] = s * pk + c * qk;
                }
            }
    }
    for (int a = 1; a <= n; a++) lambda[a] = A[a][a];
}

/* The smallest eigenvalue of the symmetric n x n matrix of M's lower
 * triangle, and the largest absolute one in *largest.  A matrix with an
 * element that is not a finite number gives NaN for both.  work's eigen and
 * lambda (n) are the scratch; M must be neither. */
static double smallestEigenvalue(double **M, int n, double *largest, RcalWork *work)
{
    for (int a = 1; a <= n; a++)
        for (int b = 1; b <= a; b++)
            if (!std::isfinite(M[a][b])) {
                *largest = NAN;
                return NAN;
            }
    double *lambda = work->lambda;
    symmetricEigenvalues(M, n, lambda, work->eigen);
    double smallest = lambda[1];
    *largest = fabs(lambda[1]);
    for (int a = 2; a <= n; a++) {
        if (lambda[a] < smallest) smallest = lambda[a];
        if (fabs(lambda[a]) > *largest) *largest = fabs(lambda[a]);
    }
    return smallest;
}

/* Whether every element of the px x px matrix M is 0. */
static int isZeroMatrix(double **M, int px)
{
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= px; b++)
            if (M[a][b] != 0.0) return 0;
    return 1;
}

/* rcalCheckSuu -- whether cal's Suu can be a measurement-error covariance:
 * the user's (uutype 0) must be positive semi-definite; an estimated one is
 * by construction.  An Suu of zeros is noted at level 3 (outside a
 * bootstrap, whose fits run at level 2 at most): the calibration then
 * leaves the covariates as measured.  Returns 0 when Suu is acceptable;
 * otherwise sets status 34 and, outside a bootstrap, raises error 34;
 * inside one it returns 1 without a message.  Allocates nothing. */
int rcalCheckSuu(const Data *data, ZelModel *model, const RcalModel *cal, RcalWork *work)
{
    const int px = data->px;
    if (isZeroMatrix(cal->Suu, px)) {
        if (!model->bootstrapping)
            note(MSG_SUMMARY, "Suu is zero: the covariates are taken as measured without error "
                              "(no correction).");
        return 0;
    }
    if (cal->uutype) return 0;
    double largest;
    const double smallest = smallestEigenvalue(cal->Suu, px, &largest, work);
    if (smallest >= -SUU_TOLERANCE * largest) return 0;
    model->status = ZEL_ERR_SUU;
    if (model->bootstrapping) return 1;
    error(ZEL_ERR_SUU,
          "The measurement-error covariance Suu is not positive semi-definite (smallest "
          "eigenvalue %g): it would give a covariate a negative error variance.",
          smallest);
}

/* rcalCheckSxx -- whether the estimated covariance of the true covariates,
 * sxx = (covariance of the replicate means) - (n - 1) / nu Suu, is positive
 * definite, as rcalMoments left it.  Its smallest eigenvalue must exceed
 * SXX_TOLERANCE times the largest variance of the replicate means.  Returns
 * 0 when it is; otherwise sets status 35 and, outside a bootstrap, raises
 * error 35; inside one it returns 1 without a message.  Allocates only on
 * its way to the error. */
int rcalCheckSxx(const Data *data, ZelModel *model, const RcalModel *cal, RcalWork *work)
{
    const int px = data->px;
    const double shrink = (data->nobs - 1) / cal->nu;
    double scale = 0.0;
    for (int a = 1; a <= px; a++) {
        const double variance = cal->sxx[a][a] + shrink * cal->Suu[a][a];
        if (variance > scale) scale = variance;
    }
    double largest;
    const double smallest = smallestEigenvalue(cal->sxx, px, &largest, work);
    if (smallest > SXX_TOLERANCE * scale) return 0;
    model->status = ZEL_ERR_SXX;
    if (model->bootstrapping) return 1;
    /* Suu is to blame only when the replicate means alone vary in every
     * direction; otherwise a covariate is constant or collinear. */
    double **means = dmatrix(px, px);
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= px; b++) means[a][b] = cal->sxx[a][b] + shrink * cal->Suu[a][b];
    double meansLargest;
    const double meansSmallest = smallestEigenvalue(means, px, &meansLargest, work);
    dmatrixFree(means);
    if (!(meansSmallest > SXX_TOLERANCE * scale))
        error(ZEL_ERR_SXX,
              "The replicate means of the error-prone covariates do not vary in every direction "
              "(smallest eigenvalue of their covariance %g): a covariate is constant or collinear "
              "with another.",
              meansSmallest);
    error(ZEL_ERR_SXX,
          "Suu is too large for the variance of the replicate means: the covariance it leaves "
          "for the true covariates (sxx, smallest eigenvalue %g) is not positive definite.",
          smallest);
}

/* ------------------------------------------------------------------------ */
/* M = the calibration matrix of replicate count k, of dimension px + pz:
 *   [ sxx + Suu / k , sxz ; sxz' , szz ]. */
static void calibrationMatrix(double **M, const Data *data, const RcalModel *cal, int k)
{
    const int px = data->px;
    const int pz = data->pz;
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= a; b++) M[a][b] = M[b][a] = cal->sxx[a][b] + cal->Suu[a][b] / k;
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= pz; b++) M[a][px + b] = M[px + b][a] = cal->sxz[a][b];
    for (int a = 1; a <= pz; a++)
        for (int b = 1; b <= pz; b++) M[px + a][px + b] = cal->szz[a][b];
}

/* rcalMoments -- the replicate degrees of freedom and the moments of
 * (X, Z) from Wbar, Z and Suu, with K1 = sum k_i and K2 = sum k_i^2:
 *   nu = K1 - K2 / K1,
 *   zm = mean of Z, wm = sum k_i Wbar_i / K1,
 *   szz = sum (Z_i - zm)(Z_i - zm)' / (n - 1),
 *   sxz = sum k_i (Wbar_i - wm)(Z_i - zm)' / nu,
 *   sxx = (sum k_i (Wbar_i - wm)(Wbar_i - wm)' - (n - 1) Suu) / nu.
 *
 * Inputs: data with Wbar in X (calcWbar), Z and nrep (every k_i >= 1);
 * cal with its Suu and its moment arrays allocated.  Sets cal->nu, and
 * when it is positive zm, wm, szz, sxz and sxx (each symmetric matrix from
 * its lower triangle).  Returns 0, or 1 with only nu set when nu is not
 * positive (fewer than two observations).  Raises nothing. */
int rcalMoments(const Data *data, RcalModel *cal)
{
    const int n = data->nobs;
    const int px = data->px;
    const int pz = data->pz;
    double **X = data->X;
    double **Z = data->Z;

    double K1 = 0.0;
    double K2 = 0.0;
    for (int i = 1; i <= n; i++) {
        const double k = replicates(data, i);
        K1 += k;
        K2 += k * k;
    }
    cal->nu = K1 - K2 / K1;
    note(MSG_TRACE, "sum k = %f, sum k^2 = %f, nu = %f, kmax=%d", K1, K2, cal->nu, largestCount(data));
    if (!(cal->nu > 0.0)) return 1;

    for (int l = 1; l <= pz; l++) {
        double s = 0.0;
        for (int i = 1; i <= n; i++) s += Z[i][l];
        cal->zm[l] = s / n;
    }
    if (checkMessage(MSG_TRACE)) dvectorPrint(cal->zm, pz, "zm");
    for (int j = 1; j <= px; j++) {
        double s = 0.0;
        for (int i = 1; i <= n; i++) s += replicates(data, i) * X[i][j];
        cal->wm[j] = s / K1;
    }
    if (checkMessage(MSG_TRACE)) dvectorPrint(cal->wm, px, "wm");

    for (int a = 1; a <= pz; a++)
        for (int b = 1; b <= a; b++) {
            double s = 0.0;
            for (int i = 1; i <= n; i++) s += (Z[i][a] - cal->zm[a]) * (Z[i][b] - cal->zm[b]);
            cal->szz[a][b] = cal->szz[b][a] = s / (n - 1);
        }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(cal->szz, pz, pz, "szz");
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= pz; b++) {
            double s = 0.0;
            for (int i = 1; i <= n; i++)
                s += replicates(data, i) * (X[i][a] - cal->wm[a]) * (Z[i][b] - cal->zm[b]);
            cal->sxz[a][b] = s / cal->nu;
        }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(cal->sxz, px, pz, "sxz");
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= a; b++) {
            double s = 0.0;
            for (int i = 1; i <= n; i++)
                s += replicates(data, i) * (X[i][a] - cal->wm[a]) * (X[i][b] - cal->wm[b]);
            cal->sxx[a][b] = cal->sxx[b][a] = (s - (n - 1) * cal->Suu[a][b]) / cal->nu;
        }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(cal->sxx, px, px, "sxx");
    return 0;
}

/* The calibration of rcal with its scratch in work, which holds a slot for
 * every replicate count of data: returns as rcal does. */
static int rcalCalibrate(Data *data, ZelModel *model, RcalModel *cal, RcalWork *work)
{
    const int n = data->nobs;
    const int px = data->px;
    const int pz = data->pz;
    double *S = work->S;
    double *U = work->U;

    calcWbar(data);
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(data->X, n, px, "w bar");
    if (cal->uutype) {
        const int rc = calcSuu(data, model, cal->Suu, cal->wm);
        if (rc != 0) {
            model->status = ZEL_ERR_NO_REPLICATES;
            return rc;
        }
    }
    if (checkMessage(MSG_RESULTS))
        dmatrixPrint(cal->Suu, px, px, cal->uutype ? "Suu (by replications)" : "Suu (user supplied)");
    if (rcalCheckSuu(data, model, cal, work) != 0) return 1;

    if (rcalMoments(data, cal) != 0) {
        model->status = ZEL_ERR_RCAL_SINGULAR;
        if (model->bootstrapping) return 1;
        error(ZEL_ERR_RCAL_SINGULAR, "Regression calibration needs at least two observations (nu = %f).",
              cal->nu);
    }
    if (rcalCheckSxx(data, model, cal, work) != 0) return 1;

    for (int k = 1; k <= work->kmax; k++) work->built[k] = 0;
    for (int i = 1; i <= n; i++) {
        const int k = replicates(data, i);
        double **inv = work->inverse[k - 1];
        if (!work->built[k]) {
            calibrationMatrix(inv, data, cal, k);
            const int singular = inverse(inv, px + pz);
            if (singular) {
                model->status = ZEL_ERR_RCAL_SINGULAR;
                if (!model->bootstrapping) error(ZEL_ERR_RCAL_SINGULAR, "Singular matrix in RCAL.");
                return singular;
            }
            work->built[k] = 1;
            note(MSG_TRACE, "s4 for k=%d", k);
            if (checkMessage(MSG_TRACE)) dmatrixPrint(inv, px + pz, px + pz, "s4");
        }
        for (int a = 1; a <= px; a++) S[a] = data->X[i][a] - cal->wm[a];
        for (int b = 1; b <= pz; b++) S[px + b] = data->Z[i][b] - cal->zm[b];
        for (int r = 1; r <= px + pz; r++) {
            double s = 0.0;
            for (int c = 1; c <= px + pz; c++) s += inv[r][c] * S[c];
            U[r] = s;
        }
        for (int j = 1; j <= px; j++) {
            double s = cal->wm[j];
            for (int a = 1; a <= px; a++) s += cal->sxx[j][a] * U[a];
            for (int b = 1; b <= pz; b++) s += cal->sxz[j][b] * U[px + b];
            cal->EX[i][j] = s;
        }
    }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(cal->EX, n, px, "E[x]");
    model->status = ZEL_OK;
    return 0;
}

/* rcal -- regression calibration of the error-prone covariates.
 *
 * Inputs: data with W, nrep (every k_i >= 1) and Z loaded (n, px, pz);
 * model, whose bootstrapping flag is read and status written; cal with its
 * flags, when uutype is 0 the user's Suu, and work: scratch made
 * beforehand for observations whose replicate counts include data's (a
 * bootstrap worker's, rcalBootModelInit), or nullptr.
 *
 * Computes Wbar into X of data; Suu from the replicates when uutype is
 * nonzero; nu = K1 - K2 / K1 with K1 = sum k_i, K2 = sum k_i^2; the moments
 * zm, wm, szz, sxz, sxx; and for every observation, with the calibration
 * matrix inverted once per distinct replicate count,
 *   EX_i = wm + [sxx sxz] [sxx + Suu/k_i, sxz; sxz', szz]^-1 (Wbar_i - wm; Z_i - zm).
 *
 * Returns 0 with status 0.  Failures: nothing to estimate Suu from
 * (status 17, error 17 outside a bootstrap), a user's Suu that is not
 * positive semi-definite (status 34, rcalCheckSuu), nu = 0, which leaves
 * the moments undefined and happens exactly when there are fewer than two
 * observations (status 7), an sxx that is not positive definite, Suu being
 * too large for the replicate means (status 35, rcalCheckSxx), and a
 * singular calibration matrix (status 7); outside a bootstrap each raises
 * the error of its status, inside one it returns nonzero without a
 * message.  What was computed before a failure keeps its new values.
 *
 * With cal->work it allocates nothing, and inside a bootstrap it then
 * neither speaks nor raises: what a bootstrap worker may run.  Without,
 * it makes its scratch (a slot for each count that occurs) and releases it
 * before it returns. */
int rcal(Data *data, ZelModel *model, RcalModel *cal)
{
    note(MSG_TRACE, "*** Rcal: Calculating E[X] from W");
    if (cal->work != nullptr) return rcalCalibrate(data, model, cal, cal->work);
    RcalWork work;
    rcalWorkInit(data, &work);
    const int rc = rcalCalibrate(data, model, cal, &work);
    rcalWorkFree(&work);
    return rc;
}

/* rcalBoot -- the bootstrap fit of regression calibration: recalibrates
 * the resampled observations (extra is the RcalModel; a user's Suu is
 * reused, an estimated one estimated again), then fits the GLM on the
 * intercept, Z and EX.  A failed calibration leaves its status (17, 7, 34
 * or 35) and no fit.  On a record of rcalBootModelInit it allocates
 * nothing, so the bootstrap runs it on the workers. */
void rcalBoot(Data *copy, ZelModel *model, void *extra)
{
    RcalModel *cal = static_cast<RcalModel *>(extra);
    rcal(copy, model, cal);
    if (model->status != ZEL_OK) return;
    makew(copy, model, cal->EX);
    zel(copy, model);
}

/* rcalBootModelInit -- own = shared's settings (uutype, uuignore) with
 * fresh EX (rows x px: room for the largest resample), moments and means,
 * an Suu of its own when it is
 * estimated (the user's, only read, otherwise) and work made for the
 * resamples of data (whose replicate counts are among data's), so that
 * rcalBoot on own writes only own, work and the copy it is handed.
 * Released by rcalBootModelFree (shared and its Suu are left alone). */
void rcalBootModelInit(const Data *data, int rows, const RcalModel *shared, RcalModel *own, RcalWork *work)
{
    const int px = data->px;
    const int pz = data->pz;
    *own = RcalModel{};
    own->uutype = shared->uutype;
    own->uuignore = shared->uuignore;
    own->EX = dmatrix(rows, px);
    own->sxx = dmatrix(px, px);
    own->sxz = dmatrix(px, pz);
    own->szz = dmatrix(pz, pz);
    own->Suu = shared->uutype ? dmatrix(px, px) : shared->Suu;
    own->zm = dvector(pz);
    own->wm = dvector(px);
    rcalWorkInit(data, work);
    own->work = work;
}

void rcalBootModelFree(RcalModel *own)
{
    if (own->uutype) dmatrixFree(own->Suu);
    dnmatrixFree(4, own->EX, own->sxx, own->sxz, own->szz);
    dnvectorFree(2, own->zm, own->wm);
    if (own->work != nullptr) rcalWorkFree(own->work);
    *own = RcalModel{};
}

/* ------------------------------------------------------------------------ */
/* Components of the calibration sandwich.  Positions are in calibration
 * order: 1 the intercept, 2..px+1 the error-prone covariates, px+2..p the
 * error-free ones (p = 1 + px + pz). */

/* rcalVar_DS -- the moment matrix D, its Suu part S and D - alpha S:
 *   D = [1, 0, 0; 0, sxx + alpha Suu, sxz; 0, sxz', szz],
 *   S = [0, 0, 0; 0, Suu, 0; 0, 0, 0]
 * (so the X block of D - alpha S is sxx again). */
void rcalVar_DS(double **D, double **S, double **DaS, const Data *data, const RcalModel *cal)
{
    const int p = data->p;
    const int px = data->px;
    const int pz = data->pz;
    const double alpha = cal->alpha;
    dmatrixZero(D, p, p);
    dmatrixZero(S, p, p);
    D[1][1] = 1.0;
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= px; b++) D[1 + a][1 + b] = cal->sxx[a][b] + alpha * cal->Suu[a][b];
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= pz; b++) D[1 + a][1 + px + b] = D[1 + px + b][1 + a] = cal->sxz[a][b];
    for (int a = 1; a <= pz; a++)
        for (int b = 1; b <= pz; b++) D[1 + px + a][1 + px + b] = cal->szz[a][b];
    if (checkMessage(MSG_TRACE)) dmatrixPrint(D, p, p, "D");
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= px; b++) S[1 + a][1 + b] = cal->Suu[a][b];
    if (checkMessage(MSG_TRACE)) dmatrixPrint(S, p, p, "S");
    for (int r = 1; r <= p; r++)
        for (int c = 1; c <= p; c++) DaS[r][c] = D[r][c] - alpha * S[r][c];
    if (checkMessage(MSG_TRACE)) dmatrixPrint(DaS, p, p, "D-alpha*S");
}

/* rcalVar_Ci -- C_k = (D - (alpha - 1/k) S)^-1 for k = k_i: the inverse of
 * the calibration matrix of count k bordered by the intercept.  A singular
 * matrix sets status 30 and raises error 30 (never run in a bootstrap). */
void rcalVar_Ci(int i, double **C, double **D, double **S, const Data *data, ZelModel *model,
                const RcalModel *cal)
{
    const int p = data->p;
    const int k = replicates(data, i);
    const double c = cal->alpha - 1.0 / k;
    for (int r = 1; r <= p; r++)
        for (int s = 1; s <= p; s++) C[r][s] = D[r][s] - c * S[r][s];
    note(MSG_TRACE, "C[i] for reps=%d", k);
    if (checkMessage(MSG_TRACE)) dmatrixPrint(C, p, p, "Ci (not inverted)");
    const int singular = inverse(C, p);
    if (singular) {
        model->status = ZEL_ERR_RCAL_VARIANCE;
        error(ZEL_ERR_RCAL_VARIANCE, "Singular matrix in Rcal Variance (Ci).");
    }
    if (checkMessage(MSG_TRACE)) dmatrixPrint(C, p, p, "C[i]");
}

/* rcalVar_Psi2 -- the observation's contribution to the estimation of Suu:
 *   Psi2 X-X block = (sum_r d_r d_r' - (k_i - 1) Suu) / x,
 * d_r the deviations of the r-th replicates from Wbar_i, zero elsewhere.
 * Nothing is done when uuignore is 1; x = 0 gives the zero matrix.  M is a
 * px x px work matrix, d a px-vector of scratch. */
void rcalVar_Psi2(int i, double **Psi2, double x, double **M, double *d, const Data *data,
                  const RcalModel *cal)
{
    if (cal->uuignore == 1) return;
    const int p = data->p;
    const int px = data->px;
    const int k = replicates(data, i);
    dmatrixZero(Psi2, p, p);
    if (x == 0.0) return;
    dmatrixZero(M, px, px);
    for (int r = 1; r <= k; r++) {
        for (int a = 1; a <= px; a++) d[a] = data->W[i][(a - 1) * k + r] - data->X[i][a];
        for (int a = 1; a <= px; a++)
            for (int b = 1; b <= px; b++) M[a][b] += d[a] * d[b];
    }
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= px; b++) Psi2[1 + a][1 + b] = (M[a][b] - (k - 1) * cal->Suu[a][b]) / x;
    if (checkMessage(RCAL_OBSERVATION_LEVEL)) dmatrixPrint(Psi2, p, p, "Psi2");
}

/* Where position r of the order [1; a positions; b positions] goes in the
 * order [1; the b positions; the a positions]. */
static int flippedPosition(int r, int a, int b)
{
    if (r == 1) return 1;
    if (r <= 1 + a) return r + b;
    return r - a;
}

/* rcalMatrixFlip -- reorders the dim x dim matrix M (dim = 1 + a + b) in
 * place from [1; block of a; block of b] to [1; block of b; block of a],
 * rows and columns alike; T is scratch.  With a = px, b = pz it turns
 * calibration order into the GLM's order. */
void rcalMatrixFlip(double **M, double **T, int dim, int a, int b)
{
    for (int r = 1; r <= dim; r++)
        for (int c = 1; c <= dim; c++) T[flippedPosition(r, a, b)][flippedPosition(c, a, b)] = M[r][c];
    dmatrixCopy(M, T, dim, dim);
}

/* ------------------------------------------------------------------------ */
/* The calibration sandwich
 *
 * The estimator solves, stacked, these estimating equations (sums over the
 * observations i; rw_i = Wbar_i - wm, rz_i = Z_i - zm, d_ir the deviations
 * of the replicates of i from Wbar_i):
 *   wm    k_i rw_i
 *   zm    rz_i
 *   Suu   sum_r d_ir d_ir' - (k_i - 1) Suu        (when Suu is estimated and
 *                                                  its term is kept)
 *   sxx   k_i rw_i rw_i' - (n-1)/n Suu - nu/n sxx
 *   sxz   k_i rw_i rz_i' - nu/n sxz
 *   szz   rz_i rz_i' - (n-1)/n szz
 *   beta  r_i x_i,   r_i = (y_i - mu_i) dmu_i / var_i,
 * x_i = (1, EX_i, Z_i) being the calibrated row the GLM was fitted on.
 * The calibration equations (gamma) do not involve beta, so the
 * stacked sandwich's beta block is A^-1 (sum u_i u_i') A^-1 with
 * A = sum g_i x_i x_i' (g_i = dmu_i^2 / var_i; the weight dmu/var is
 * held at the fit, which changes nothing for a canonical link) and the
 * corrected score
 *   u_i = s_i + J d_i,   s_i = r_i x_i,
 * d_i the influence of i on gamma (rcalInfluence: the calibration block is
 * triangular) and J = sum_j d(r_j x_j) / d gamma.
 *
 * Only EX depends on gamma.  For count k, EX_j = wm + L_k S_j with
 * S_j = (rw_j; rz_j), L_k = [sxx sxz] Sigma_k^-1 and Sigma_k the
 * calibration matrix [sxx + Suu/k, sxz; sxz', szz].  Along d, with
 * dm = (dwm; dzm), dSigma the change of [sxx sxz; sxz' szz] and dSuu that
 * of Suu,
 *   dEX_j = a_k + E_k U_j,   a_k = dwm - L_k dm,   U_j = Sigma_k^-1 S_j,
 *   E_k = [dsxx dsxz] - L_k (dSigma + [dSuu/k, 0; 0, 0]),
 * and d(r_j x_j) = -g_j x_j (beta_x' dEX_j) + r_j dEX_j (the latter in the
 * X positions).  Summed over the observations of count k this needs
 *   gx_k = sum g_j x_j,  GU_k = sum g_j x_j U_j',  r_k = sum r_j,
 *   rU_k = sum r_j U_j,
 * and then
 *   J d_i = sum_k [ -gx_k (beta_x' a_k) - GU_k E_k' beta_x
 *                   + (r_k a_k + E_k rU_k in the X positions) ].
 * So the covariance takes two passes over the observations, the sums and
 * then the corrected scores, each O(p^3) per observation and count. */

/* The run-time estimate of the scores' pass: judged once, after five
 * seconds; passes expected to last longer than 30 seconds are announced. */
static const double PROGRESS_AFTER_MS = 5000.0;
static const double PROGRESS_TELL_SECONDS = 30.0;
static const double SECONDS_PER_MS = 0.001;

/* The break key is polled every this many observations of each pass. */
static const int RCAL_POLL_EVERY = 100;

struct RcalProgress {
    double start; /* clock at the first observation */
    int armed;    /* 1 until the pace has been judged */
};

static void rcalProgress(RcalProgress *progress, int i, int n)
{
    if (i == 1) {
        progress->start = theTime();
        progress->armed = 1;
        return;
    }
    if (!progress->armed) return;
    const double elapsed = theTime() - progress->start;
    if (elapsed < PROGRESS_AFTER_MS) return;
    const double estimate = elapsed / (i - 1) * n * SECONDS_PER_MS;
    if (estimate > PROGRESS_TELL_SECONDS)
        note(MSG_WARNINGS, "Estimated time to calculate rcal variance is %s.", stringTime(estimate));
    progress->armed = 0;
}

/* M += c x x' over all p x p elements. */
static void addOuterProduct(double **M, double c, const double *x, int p)
{
    for (int r = 1; r <= p; r++)
        for (int s = 1; s <= p; s++) M[r][s] += c * x[r] * x[s];
}

/* What the sandwich keeps for one replicate count k; q = px + pz indexes
 * the calibration matrix (its position c is position 1 + c of the
 * calibration order). */
struct RcalCount {
    double **C;  /* (D - (alpha - 1/k) S)^-1, Sigma_k^-1 bordered (p x p) */
    double **L;  /* [sxx sxz] Sigma_k^-1 (px x q) */
    double *gx;  /* sum g_j x_j (p) */
    double **GU; /* sum g_j x_j U_j' (p x q) */
    double *rU;  /* sum r_j U_j (q) */
    double r;    /* sum r_j */
};

/* The working storage of the sandwich, allocated together and released
 * together. */
struct RcalVarWork {
    double *beta;            /* GLM coefficients in calibration order (p) */
    double **D, **S, **DaS;  /* the moment matrices (p x p) */
    double **B1, **B2, **A0; /* the accumulators (p x p) */
    double **T;              /* work matrix (p x p) */
    double **Psi2;           /* dSuu of the current observation, in its X block (p x p) */
    double **M;              /* scratch of rcalVar_Psi2 (px x px) */
    double **dSigma;         /* the current observation's dSigma (q x q) */
    double **E;              /* E_k (px x q) */
    double *x, *s, *u;       /* calibrated row, score, corrected score (p) */
    double *dm, *Sv, *U, *Eb; /* dm, S_i, U_i and E_k' beta_x (q) */
    double *a, *d;           /* a_k and scratch (px) */
    double *kz;              /* sum_j k_j rz_j (pz) */
    int kmax;                /* largest replicate count */
    RcalCount *count;        /* one slot per count 1..kmax (slot k - 1) */
};

static void rcalVarAllocate(RcalVarWork *w, int p, int px, int pz, int kmax)
{
    const int q = px + pz;
    w->beta = dvector(p);
    dnmatrix(9, p, p, &w->D, &w->S, &w->DaS, &w->B1, &w->B2, &w->A0, &w->T, &w->Psi2, &w->M);
    w->dSigma = dmatrix(q, q);
    w->E = dmatrix(px, q);
    dnvector(3, p, &w->x, &w->s, &w->u);
    dnvector(4, q, &w->dm, &w->Sv, &w->U, &w->Eb);
    dnvector(2, px, &w->a, &w->d);
    w->kz = dvector(pz);
    w->kmax = kmax;
    w->count = static_cast<RcalCount *>(memory(kmax, static_cast<long>(sizeof(RcalCount))));
}

static void rcalVarRelease(RcalVarWork *w)
{
    for (int k = 1; k <= w->kmax; k++) {
        RcalCount *c = &w->count[k - 1];
        dnmatrixFree(3, c->C, c->L, c->GU);
        dnvectorFree(2, c->gx, c->rU);
    }
    freeMemory(w->count);
    dnvectorFree(11, w->beta, w->x, w->s, w->u, w->dm, w->Sv, w->U, w->Eb, w->a, w->d, w->kz);
    dnmatrixFree(11, w->D, w->S, w->DaS, w->B1, w->B2, w->A0, w->T, w->Psi2, w->M, w->dSigma, w->E);
    *w = RcalVarWork{};
}

/* C_k and L_k for every replicate count that occurs, built in the order in
 * which the counts first occur, from the first observation with each. */
static void rcalVarPerCount(RcalVarWork *w, const Data *data, ZelModel *model, const RcalModel *cal)
{
    const int p = data->p;
    const int px = data->px;
    const int q = px + data->pz;
    for (int i = 1; i <= data->nobs; i++) {
        const int k = replicates(data, i);
        RcalCount *c = &w->count[k - 1];
        if (c->C != nullptr) continue;
        c->C = dmatrix(p, p);
        c->L = dmatrix(px, q);
        c->gx = dvector(p);
        c->GU = dmatrix(p, q);
        c->rU = dvector(q);
        rcalVar_Ci(i, c->C, w->D, w->S, data, model, cal);
        for (int a = 1; a <= px; a++)
            for (int e = 1; e <= q; e++) {
                double sum = 0.0;
                for (int b = 1; b <= q; b++) sum += w->DaS[1 + a][1 + b] * c->C[1 + b][1 + e];
                c->L[a][e] = sum;
            }
        if (checkMessage(MSG_TRACE)) dmatrixPrint(c->L, px, q, "[sxx sxz]*inv(Sigma[k])");
    }
}

/* Observation i's calibrated row x_i = (1, EX_i, Z_i), its centred
 * covariates S_i = (Wbar_i - wm; Z_i - zm) and U_i = Sigma_k^-1 S_i, into
 * w->x, w->Sv and w->U. */
static void rcalVarRow(RcalVarWork *w, int i, const Data *data, const RcalModel *cal)
{
    const int px = data->px;
    const int pz = data->pz;
    const int q = px + pz;
    double **C = w->count[replicates(data, i) - 1].C;
    w->x[1] = 1.0;
    for (int a = 1; a <= px; a++) {
        w->x[1 + a] = cal->EX[i][a];
        w->Sv[a] = data->X[i][a] - cal->wm[a];
    }
    for (int b = 1; b <= pz; b++) {
        w->x[1 + px + b] = data->Z[i][b];
        w->Sv[px + b] = data->Z[i][b] - cal->zm[b];
    }
    for (int e = 1; e <= q; e++) {
        double sum = 0.0;
        for (int b = 1; b <= q; b++) sum += C[1 + e][1 + b] * w->Sv[b];
        w->U[e] = sum;
    }
    if (checkMessage(RCAL_OBSERVATION_LEVEL)) dvectorPrint(w->x, data->p, "Q[i]");
}

/* The influence of observation i on the calibration's estimates, from the
 * triangular calibration block of the stacked equations: w->dm = (dwm;
 * dzm), w->dSigma = the change of [sxx sxz; sxz' szz] and, when suuTerm,
 * the change of Suu in the X block of w->Psi2 (zero otherwise).  Needs
 * w->Sv of i; K1 = sum k, K = sum (k - 1). */
static void rcalInfluence(RcalVarWork *w, int i, bool suuTerm, double K1, double K, const Data *data,
                          const RcalModel *cal)
{
    const int n = data->nobs;
    const int p = data->p;
    const int px = data->px;
    const int pz = data->pz;
    const double k = replicates(data, i);
    const double nu = cal->nu;
    const double shrink = (n - 1.0) / n;
    const double *rw = w->Sv;
    const double *rz = w->Sv + px;
    if (suuTerm) rcalVar_Psi2(i, w->Psi2, K, w->M, w->d, data, cal);
    else dmatrixZero(w->Psi2, p, p);
    for (int a = 1; a <= px; a++) w->dm[a] = k * rw[a] / K1;
    for (int b = 1; b <= pz; b++) w->dm[px + b] = rz[b] / n;
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= px; b++)
            w->dSigma[a][b] = (k * rw[a] * rw[b] - shrink * cal->Suu[a][b] - nu / n * cal->sxx[a][b] -
                               (n - 1.0) * w->Psi2[1 + a][1 + b]) /
                              nu;
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= pz; b++)
            w->dSigma[a][px + b] = w->dSigma[px + b][a] =
                (k * rw[a] * rz[b] - nu / n * cal->sxz[a][b] - w->dm[a] * w->kz[b]) / nu;
    for (int a = 1; a <= pz; a++)
        for (int b = 1; b <= pz; b++)
            w->dSigma[px + a][px + b] = (rz[a] * rz[b] - shrink * cal->szz[a][b]) / (n - 1.0);
    if (checkMessage(RCAL_OBSERVATION_LEVEL)) {
        dvectorPrint(w->dm, px + pz, "d(wm, zm)");
        dmatrixPrint(w->dSigma, px + pz, px + pz, "d(sxx, sxz, szz)");
    }
}

/* w->u = s_i + J d_i, the corrected score of the observation whose score
 * is in w->s and whose influence rcalInfluence left in w. */
static void rcalVarCorrect(RcalVarWork *w, const Data *data)
{
    const int p = data->p;
    const int px = data->px;
    const int q = px + data->pz;
    const double *bx = w->beta + 1; /* beta_x: bx[a] is position 1 + a */
    dvectorCopy(w->u, w->s, p);
    for (int k = 1; k <= w->kmax; k++) {
        const RcalCount *c = &w->count[k - 1];
        if (c->C == nullptr) continue;
        /* a_k = dwm - L_k dm; E_k = [dsxx dsxz] - L_k (dSigma + dSuu / k) */
        for (int a = 1; a <= px; a++) {
            double sum = 0.0;
            for (int b = 1; b <= q; b++) sum += c->L[a][b] * w->dm[b];
            w->a[a] = w->dm[a] - sum;
            for (int e = 1; e <= q; e++) {
                double le = 0.0;
                for (int b = 1; b <= q; b++) le += c->L[a][b] * w->dSigma[b][e];
                if (e <= px)
                    for (int b = 1; b <= px; b++) le += c->L[a][b] * w->Psi2[1 + b][1 + e] / k;
                w->E[a][e] = w->dSigma[a][e] - le;
            }
        }
        double ba = 0.0;
        for (int a = 1; a <= px; a++) ba += bx[a] * w->a[a];
        for (int e = 1; e <= q; e++) {
            double sum = 0.0;
            for (int a = 1; a <= px; a++) sum += w->E[a][e] * bx[a];
            w->Eb[e] = sum;
        }
        for (int r = 1; r <= p; r++) {
            double sum = -c->gx[r] * ba;
            for (int e = 1; e <= q; e++) sum -= c->GU[r][e] * w->Eb[e];
            w->u[r] += sum;
        }
        for (int a = 1; a <= px; a++) {
            double sum = c->r * w->a[a];
            for (int e = 1; e <= q; e++) sum += w->E[a][e] * c->rU[e];
            w->u[1 + a] += sum;
        }
    }
}

/* rcalVar -- the sandwich covariance of the calibrated GLM, for
 * covariance code 8 (model-based meat for the plain score) or 9 (fully
 * empirical): the stacked estimating equations above.
 *
 * Inputs: data (y, Wbar in X, Z, W, nrep; the model has its intercept, so
 * p = 1 + px + pz), model after the full-sample fit and zelVariance (beta,
 * eta, mu, var, disp), cal after rcal (EX, the moments; uutype nonzero and
 * uuignore not 1 keep the term of the estimated Suu).  In calibration
 * order, with x_i the calibrated row, s_i and u_i the plain and corrected
 * scores:
 *   A0 = (1/n) sum g_i x_i x_i',  B1 = (1/n) sum s_i s_i',
 *   B2 = (1/n) sum u_i u_i'  (code 9),  or that + disp A0 - B1 (code 8),
 *   cov = (1/n) A0^-1 B2 A0^-1,
 * reordered to the GLM's order (intercept, Z, X).
 *
 * Output: cov of model; alpha = (n - 1) / nu in cal; dmu recomputed at
 * the fit.  Errors: 30 for a singular C_k or A0 (status 30 too), 29 for
 * the user's break (polled every RCAL_POLL_EVERY observations of each
 * pass).  Memory: 9 p^2 + (px + pz)^2 + px (px + pz) + 4 p + 4 (px + pz)
 * + 2 px + pz doubles, and per distinct replicate count
 * p^2 + (p + px + 1)(px + pz) + p more, whatever n; every array it
 * allocates is released before it returns. */
void rcalVar(int covType, Data *data, ZelModel *model, RcalModel *cal)
{
    const int n = data->nobs;
    const int p = data->p;
    const int px = data->px;
    const int pz = data->pz;
    const int q = px + pz;
    note(MSG_TRACE, "*** Rcal: Calculating Rcal covariance");
    note(MSG_ALLOC, "zelVar()");
    RcalVarWork w;
    rcalVarAllocate(&w, p, px, pz, largestCount(data));

    dInvLink(data, model, model->dmu, model->mu, model->eta);
    if (checkMessage(MSG_TRACE)) dvectorPrint(model->dmu, n, "1st derivative inverse link");
    w.beta[1] = model->beta[1];
    for (int a = 1; a <= px; a++) w.beta[1 + a] = model->beta[1 + pz + a];
    for (int b = 1; b <= pz; b++) w.beta[1 + px + b] = model->beta[1 + b];

    double K = 0.0, K1 = 0.0;
    for (int i = 1; i <= n; i++) {
        K += replicates(data, i) - 1;
        K1 += replicates(data, i);
    }
    const double xbar = K / n;
    note(MSG_TRACE, "mean sum (k[i]-1) = %f  max k[i] = %d", xbar, w.kmax);
    cal->alpha = (n - 1) / cal->nu;
    note(MSG_TRACE, "n=%d, nu=%f, alpha = %f", n, cal->nu, cal->alpha);
    const bool suuTerm = cal->uutype != 0 && cal->uuignore != 1 && K > 0.0;

    rcalVar_DS(w.D, w.S, w.DaS, data, cal);
    rcalVarPerCount(&w, data, model, cal);

    /* the first pass: the sums of each count, the information and
     * sum_j k_j rz_j */
    resetWinMessages();
    dmatrixZero(w.A0, p, p);
    for (int i = 1; i <= n; i++) {
        if (i % RCAL_POLL_EVERY == 0) handleWinMessages(0);
        RcalCount *c = &w.count[replicates(data, i) - 1];
        rcalVarRow(&w, i, data, cal);
        const double g = model->dmu[i] * model->dmu[i] / model->var[i];
        const double r = (data->y[i] - model->mu[i]) * model->dmu[i] / model->var[i];
        for (int s = 1; s <= p; s++) {
            c->gx[s] += g * w.x[s];
            for (int e = 1; e <= q; e++) c->GU[s][e] += g * w.x[s] * w.U[e];
        }
        for (int e = 1; e <= q; e++) c->rU[e] += r * w.U[e];
        c->r += r;
        for (int b = 1; b <= pz; b++) w.kz[b] += replicates(data, i) * w.Sv[px + b];
        addOuterProduct(w.A0, g, w.x, p);
    }

    /* the second pass: the plain and corrected scores */
    dmatrixZero(w.B1, p, p);
    dmatrixZero(w.B2, p, p);
    RcalProgress progress{0.0, 0};
    for (int i = 1; i <= n; i++) {
        rcalProgress(&progress, i, n);
        if (i % RCAL_POLL_EVERY == 0) handleWinMessages(0);
        rcalVarRow(&w, i, data, cal);
        const double r = (data->y[i] - model->mu[i]) * model->dmu[i] / model->var[i];
        for (int s = 1; s <= p; s++) w.s[s] = r * w.x[s];
        rcalInfluence(&w, i, suuTerm, K1, K, data, cal);
        rcalVarCorrect(&w, data);
        addOuterProduct(w.B1, 1.0, w.s, p);
        addOuterProduct(w.B2, 1.0, w.u, p);
    }
    matrix_Ac(w.B1, w.B1, 1.0 / n, p, p);
    matrix_Ac(w.B2, w.B2, 1.0 / n, p, p);
    matrix_Ac(w.A0, w.A0, 1.0 / n, p, p);

    rcalMatrixFlip(w.B1, w.T, p, px, pz);
    rcalMatrixFlip(w.B2, w.T, p, px, pz);
    rcalMatrixFlip(w.A0, w.T, p, px, pz);
    if (checkMessage(MSG_RESULTS)) {
        dmatrixPrint(w.B1, p, p, "B1");
        dmatrixPrint(w.B2, p, p, "B2");
        dmatrixPrint(w.A0, p, p, "A0");
    }
    if (covType == RCAL_COV_MODEL_MEAT) {
        for (int r = 1; r <= p; r++)
            for (int c = 1; c <= p; c++) w.B2[r][c] += model->disp * w.A0[r][c] - w.B1[r][c];
        if (checkMessage(MSG_RESULTS)) dmatrixPrint(w.B2, p, p, "B2,i");
    }
    const int singular = inverse(w.A0, p);
    if (singular) {
        model->status = ZEL_ERR_RCAL_VARIANCE;
        error(ZEL_ERR_RCAL_VARIANCE, "Singular matrix in Rcal (Sandwich).");
    }
    if (checkMessage(MSG_TRACE)) dmatrixPrint(w.A0, p, p, "Inv(A0)");
    matrix_ABtC(model->cov, w.T, w.A0, p, p, w.B2, p, w.A0, p);
    matrix_Ac(model->cov, model->cov, 1.0 / n, p, p);
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(model->cov, p, p, "rcal cov[] = 1/n*A0(B2)A0");

    rcalVarRelease(&w);
}
