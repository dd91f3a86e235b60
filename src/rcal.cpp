/* rcal.cpp -- regression calibration, and the replicate statistics it
 * shares with SIMEX: the replicate means and the pooled measurement-error
 * covariance.
 */
#include <cmath>

#include "pass.h"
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
 *   Suu = sum_i w_i sum_r (W_ir - Wbar_i)(W_ir - Wbar_i)' / sum_i w_i (k_i - 1),
 * with k_i = nrep[i][1], W_ir the r-th replicates of observation i (X must
 * hold Wbar) and w_i = weight_i x rweight_i: a frequency weight f counts
 * the observation's scatter f times, and a weight scales it as it scales
 * the observation's part of the fit (any common factor of the weights
 * cancels).  work holds px doubles of scratch.  Returns 0; with no
 * replication to estimate from it raises error 17, or during a bootstrap
 * returns 1 without a message. */
int calcSuu(Data *data, const ZelModel *model, double **Suu, double *work)
{
    const int px = data->px;
    dmatrixZero(Suu, px, px);
    double total = 0.0;
    for (int i = 1; i <= data->nobs; i++) {
        const int k = data->nrep[i][1];
        const double w = data->weight[i] * data->rweight[i];
        for (int r = 1; r <= k; r++) {
            for (int l = 1; l <= px; l++) work[l] = data->W[i][(l - 1) * k + r] - data->X[i][l];
            for (int l = 1; l <= px; l++)
                for (int m = 1; m <= l; m++) Suu[l][m] += w * (work[l] * work[m]);
        }
        total += w * (k - 1);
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
 * sxx = (covariance of the replicate means) - (N - 1) / nu Suu, is positive
 * definite, as rcalMoments left it.  Its smallest eigenvalue must exceed
 * SXX_TOLERANCE times the largest variance of the replicate means.  Returns
 * 0 when it is; otherwise sets status 35 and, outside a bootstrap, raises
 * error 35; inside one it returns 1 without a message.  Allocates only on
 * its way to the error. */
int rcalCheckSxx(const Data *data, ZelModel *model, const RcalModel *cal, RcalWork *work)
{
    const int px = data->px;
    const double shrink = (cal->total - 1) / cal->nu;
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
 * (X, Z) from Wbar, Z, the weights and Suu.
 *
 * Observation i weighs omega_i = c weight_i rweight_i, with
 * c = sum rweight / sum weight rweight: the weights normalized so that
 * they add up to the frequency count, so that a weight multiplied by any
 * constant gives the same moments (the weight says how much an
 * observation counts relative to the others, as the host's analytic and
 * sampling weights do), while a frequency weight f counts the observation
 * f times, exactly as f copies of it would.  With N = sum omega_i,
 * K1 = sum omega_i k_i and K2 = sum omega_i k_i^2:
 *   nu = K1 - K2 / K1,
 *   zm = sum omega_i Z_i / N, wm = sum omega_i k_i Wbar_i / K1,
 *   szz = sum omega_i (Z_i - zm)(Z_i - zm)' / (N - 1),
 *   sxz = sum omega_i k_i (Wbar_i - wm)(Z_i - zm)' / nu,
 *   sxx = (sum omega_i k_i (Wbar_i - wm)(Wbar_i - wm)' - (N - 1) Suu) / nu,
 * the unweighted moments when every weight is 1 (then omega_i = 1 and
 * N = n).  The divisors N - 1 and nu make the moments unbiased for
 * frequency weights; with the weights normalized they are what the
 * survey estimators of a variance (n / (n - 1) times the weighted mean
 * square) give.
 *
 * Inputs: data with Wbar in X (calcWbar), Z, nrep (every k_i >= 1),
 * weight and rweight; cal with its Suu and its moment arrays allocated.
 * Sets cal->weightScale, cal->total and cal->nu, and when nu is positive
 * zm, wm, szz, sxz and sxx (each symmetric matrix from its lower
 * triangle).  Returns 0, or 1 when nu is not positive (fewer than two
 * observations of positive weight).  Raises nothing. */
int rcalMoments(const Data *data, RcalModel *cal)
{
    const int n = data->nobs;
    const int px = data->px;
    const int pz = data->pz;
    double **X = data->X;
    double **Z = data->Z;

    double frequency = 0.0;
    double weighted = 0.0;
    for (int i = 1; i <= n; i++) {
        frequency += data->rweight[i];
        weighted += data->weight[i] * data->rweight[i];
    }
    cal->weightScale = weighted > 0.0 ? frequency / weighted : 0.0;
    double N = 0.0;
    double K1 = 0.0;
    double K2 = 0.0;
    for (int i = 1; i <= n; i++) {
        const double w = rcalWeight(data, cal, i);
        const double k = replicates(data, i);
        N += w;
        K1 += w * k;
        K2 += w * k * k;
    }
    cal->total = N;
    cal->nu = K1 - K2 / K1;
    note(MSG_TRACE, "sum k = %f, sum k^2 = %f, nu = %f, kmax=%d", K1, K2, cal->nu, largestCount(data));
    if (!(cal->nu > 0.0)) return 1;

    for (int l = 1; l <= pz; l++) {
        double s = 0.0;
        for (int i = 1; i <= n; i++) s += rcalWeight(data, cal, i) * Z[i][l];
        cal->zm[l] = s / N;
    }
    if (checkMessage(MSG_TRACE)) dvectorPrint(cal->zm, pz, "zm");
    for (int j = 1; j <= px; j++) {
        double s = 0.0;
        for (int i = 1; i <= n; i++) s += rcalWeight(data, cal, i) * replicates(data, i) * X[i][j];
        cal->wm[j] = s / K1;
    }
    if (checkMessage(MSG_TRACE)) dvectorPrint(cal->wm, px, "wm");

    for (int a = 1; a <= pz; a++)
        for (int b = 1; b <= a; b++) {
            double s = 0.0;
            for (int i = 1; i <= n; i++)
                s += rcalWeight(data, cal, i) * ((Z[i][a] - cal->zm[a]) * (Z[i][b] - cal->zm[b]));
            cal->szz[a][b] = cal->szz[b][a] = s / (N - 1);
        }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(cal->szz, pz, pz, "szz");
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= pz; b++) {
            double s = 0.0;
            for (int i = 1; i <= n; i++)
                s += rcalWeight(data, cal, i) * replicates(data, i) * (X[i][a] - cal->wm[a]) *
                     (Z[i][b] - cal->zm[b]);
            cal->sxz[a][b] = s / cal->nu;
        }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(cal->sxz, px, pz, "sxz");
    for (int a = 1; a <= px; a++)
        for (int b = 1; b <= a; b++) {
            double s = 0.0;
            for (int i = 1; i <= n; i++)
                s += rcalWeight(data, cal, i) * replicates(data, i) * (X[i][a] - cal->wm[a]) *
                     (X[i][b] - cal->wm[b]);
            cal->sxx[a][b] = cal->sxx[b][a] = (s - (N - 1) * cal->Suu[a][b]) / cal->nu;
        }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(cal->sxx, px, px, "sxx");
    return 0;
}

double rcalWeight(const Data *data, const RcalModel *cal, int i)
{
    return cal->weightScale * data->weight[i] * data->rweight[i];
}

static int rcalExpected(const Data *data, ZelModel *model, RcalModel *cal, RcalWork *work);

/* The calibration of rcal with its scratch in work, which holds a slot for
 * every replicate count of data: returns as rcal does. */
static int rcalCalibrate(Data *data, ZelModel *model, RcalModel *cal, RcalWork *work)
{
    const int n = data->nobs;
    const int px = data->px;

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
    return rcalExpected(data, model, cal, work);
}

/* The calibrated covariates EX of data's observations from the moments in
 * cal, with the scratch in work: returns as rcal does for a singular
 * calibration matrix, else 0 with status 0. */
static int rcalExpected(const Data *data, ZelModel *model, RcalModel *cal, RcalWork *work)
{
    const int n = data->nobs;
    const int px = data->px;
    const int pz = data->pz;
    double *S = work->S;
    double *U = work->U;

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

/* rcalPredict -- the calibrated covariates of other observations from a
 * fitted calibration:
 *   EX_i = wm + [sxx sxz] [sxx + Suu/k_i, sxz; sxz', szz]^-1 (Wbar_i - wm; Z_i - zm),
 * with wm, zm, sxx, sxz, szz and Suu as cal holds them (those of the fit,
 * not of these observations).
 *
 * Inputs: data with W, nrep (every k_i >= 1) and Z loaded; cal with its
 * moments set.  Computes Wbar into X of data and EX into cal.  Returns 0,
 * or raises error 7 for a singular calibration matrix. */
int rcalPredict(Data *data, ZelModel *model, RcalModel *cal)
{
    calcWbar(data);
    RcalWork work;
    rcalWorkInit(data, &work);
    const int rc = rcalExpected(data, model, cal, &work);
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
 * seconds; passes expected to last longer than 30 seconds are announced.
 * The clock is read at the first observation and then at every
 * RCAL_POLL_EVERY-th, with the break key, not per observation: reading it
 * cost a tenth of the pass. */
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
    if (!progress->armed || (i - 1) % RCAL_POLL_EVERY != 0) return;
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
    double *kz;              /* sum_j omega_j k_j rz_j (pz) */
    double *cs, *cu;         /* the current cluster's sums of the weighted s and u (p) */
    int kmax;                /* largest replicate count */
    RcalCount *count;        /* one slot per count 1..kmax (slot k - 1) */
    bool suuTerm;            /* the influence includes that of the estimated Suu */
    double N, K1, K;         /* sum omega, sum omega k, sum omega (k - 1) */
};

static void rcalVarAllocate(RcalVarWork *w, int p, int px, int pz, int kmax)
{
    const int q = px + pz;
    w->beta = dvector(p);
    dnmatrix(9, p, p, &w->D, &w->S, &w->DaS, &w->B1, &w->B2, &w->A0, &w->T, &w->Psi2, &w->M);
    w->dSigma = dmatrix(q, q);
    w->E = dmatrix(px, q);
    dnvector(5, p, &w->x, &w->s, &w->u, &w->cs, &w->cu);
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
    dnvectorFree(13, w->beta, w->x, w->s, w->u, w->dm, w->Sv, w->U, w->Eb, w->a, w->d, w->kz, w->cs, w->cu);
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

/* The influence of observation i, per unit of its weight, on the
 * calibration's estimates, from the triangular calibration block of the
 * stacked equations: w->dm = (dwm; dzm), w->dSigma = the change of
 * [sxx sxz; sxz' szz] and, when w->suuTerm, the change of Suu in the X
 * block of w->Psi2 (zero otherwise).  Needs w->Sv of i and the weighted
 * totals w->N, w->K1, w->K. */
static void rcalInfluence(RcalVarWork *w, int i, const Data *data, const RcalModel *cal)
{
    const double n = w->N;
    const double K1 = w->K1;
    const int p = data->p;
    const int px = data->px;
    const int pz = data->pz;
    const double k = replicates(data, i);
    const double nu = cal->nu;
    const double shrink = (n - 1.0) / n;
    const double *rw = w->Sv;
    const double *rz = w->Sv + px;
    if (w->suuTerm)
        rcalVar_Psi2(i, w->Psi2, w->K, w->M, w->d, data, cal);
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

/* The plain score s_i = r_i x_i and the corrected score u_i = s_i + J d_i
 * of observation i, per unit of its weight, into w->s and w->u (and its
 * row, centred covariates and influence into the rest of w), once the
 * first pass has left the sums of each replicate count in w.  What the
 * second pass computes for each observation, and nothing else. */
static void rcalVarScore(RcalVarWork *w, int i, const Data *data, const ZelModel *model, const RcalModel *cal)
{
    rcalVarRow(w, i, data, cal);
    const double r = (data->y[i] - model->mu[i]) * model->dmu[i] / model->var[i];
    for (int s = 1; s <= data->p; s++) w->s[s] = r * w->x[s];
    rcalInfluence(w, i, data, cal);
    rcalVarCorrect(w, data);
}

/* ------------------------------------------------------------------------ */
/* The sandwich's two passes, blocked and threaded.  The observations are
 * cut into tasks of PASS_TASK (pass.h: the bounds depend on n only); each
 * task sums its observations in order into sums of its own, and the
 * calling thread adds the tasks' sums in task order, so the result is the
 * same for any number of threads (and, with one task, the serial sums to
 * the bit).  Between batches of tasks the calling thread polls the break
 * key and reads the clock as often as the serial passes did (at every
 * RCAL_POLL_EVERY-th observation). */

/* Tasks a worker is given between two polls of the calling thread. */
static const int RCAL_TASKS_PER_THREAD = 4;

/* What the tasks of one pass share: the records, the workers' views of the
 * sandwich's work (its sums and counts, their own scratch), and the
 * tasks' sums, stride doubles each (0-based). */
struct RcalPass {
    const Data *data;
    const ZelModel *model;
    const RcalModel *cal;
    RcalVarWork *workers;
    int grouped;   /* the sandwich's clusters group observations */
    int firstTask; /* the batch's first task */
    double *sums;  /* tasks x stride */
    long stride;
};

/* The first pass's sums of a task: for each replicate count (slot k - 1)
 * gx (p), GU (p x q by rows), rU (q) and r; then A0 (p x p by rows) and kz
 * (pz). */
static long rcalCountBlock(int p, int q)
{
    return p + static_cast<long>(p) * q + q + 1;
}

/* The second pass's sums of a task: B1 and B2 of the clusters it closes
 * (p x p by rows each; for a task after the first, not its first
 * cluster), the weighted plain and corrected scores of its first cluster
 * (head) and of its last one, still open at its end (tail), p each, and
 * whether one cluster spans the whole task (then the head alone is
 * set). */
enum { RCAL_HEAD_S = 0, RCAL_HEAD_U = 1, RCAL_TAIL_S = 2, RCAL_TAIL_U = 3, RCAL_SCORE_SUMS = 4 };

static long rcalScoreStride(int p)
{
    return 2L * p * p + RCAL_SCORE_SUMS * p + 1;
}

/* The first and last observation of task t. */
static void rcalTaskRange(int t, int n, int *first, int *last)
{
    *first = t * PASS_TASK + 1;
    *last = (t + 1) * PASS_TASK < n ? (t + 1) * PASS_TASK : n;
}

/* A worker's view of w: its sums, counts and totals, with scratch of its
 * own for one observation (the arrays rcalVarScore writes). */
static void rcalWorkerInit(RcalVarWork *own, const RcalVarWork *w, int p, int px, int pz)
{
    const int q = px + pz;
    *own = *w;
    dnmatrix(2, p, p, &own->Psi2, &own->M);
    own->dSigma = dmatrix(q, q);
    own->E = dmatrix(px, q);
    dnvector(3, p, &own->x, &own->s, &own->u);
    dnvector(4, q, &own->dm, &own->Sv, &own->U, &own->Eb);
    dnvector(2, px, &own->a, &own->d);
}

static void rcalWorkerFree(RcalVarWork *own)
{
    dnmatrixFree(4, own->Psi2, own->M, own->dSigma, own->E);
    dnvectorFree(9, own->x, own->s, own->u, own->dm, own->Sv, own->U, own->Eb, own->a, own->d);
}

/* Task t of the first pass: for its observations, g_i = omega_i dmu_i^2 /
 * var_i and r_i = omega_i (y_i - mu_i) dmu_i / var_i into the sums of
 * their count (gx += g x, GU += g x U', rU += r U, r += r), A0 += g x x'
 * and kz += omega k rz. */
static void rcalFirstTask(void *context, int t, int worker)
{
    RcalPass *pass = static_cast<RcalPass *>(context);
    const Data *data = pass->data;
    const ZelModel *model = pass->model;
    RcalVarWork *w = &pass->workers[worker];
    const int p = data->p;
    const int px = data->px;
    const int pz = data->pz;
    const int q = px + pz;
    const long block = rcalCountBlock(p, q);
    const int task = pass->firstTask + t;
    double *sums = pass->sums + task * pass->stride;
    double *A0 = sums + w->kmax * block;
    double *kz = A0 + p * p;
    for (long e = 0; e < pass->stride; e++) sums[e] = 0.0;
    int first, last;
    rcalTaskRange(task, data->nobs, &first, &last);
    for (int i = first; i <= last; i++) {
        double *gx = sums + (replicates(data, i) - 1) * block;
        double *GU = gx + p;
        double *rU = GU + p * q;
        double *rsum = rU + q;
        rcalVarRow(w, i, data, pass->cal);
        const double om = rcalWeight(data, pass->cal, i);
        const double g = om * (model->dmu[i] * model->dmu[i] / model->var[i]);
        const double r = om * ((data->y[i] - model->mu[i]) * model->dmu[i] / model->var[i]);
        for (int s = 1; s <= p; s++) {
            gx[s - 1] += g * w->x[s];
            for (int e = 1; e <= q; e++) GU[(s - 1) * q + e - 1] += g * w->x[s] * w->U[e];
        }
        for (int e = 1; e <= q; e++) rU[e - 1] += r * w->U[e];
        *rsum += r;
        for (int b = 1; b <= pz; b++) kz[b - 1] += om * replicates(data, i) * w->Sv[px + b];
        for (int a = 1; a <= p; a++)
            for (int s = 1; s <= p; s++) A0[(a - 1) * p + s - 1] += g * w->x[a] * w->x[s];
    }
}

/* B += x x' over the p x p elements of B (by rows, 0-based) and x (p,
 * 0-based), as addOuterProduct adds. */
static void addOuterProductFlat(double *B, const double *x, int p)
{
    for (int r = 0; r < p; r++)
        for (int s = 0; s < p; s++) B[r * p + s] += 1.0 * x[r] * x[s];
}

/* Task t of the second pass: the weighted plain and corrected scores
 * a_i s_i and a_i u_i (rcalVarScore) of its observations summed by
 * cluster; the clusters it closes go into its B1 and B2, except, for a
 * task after the first, its first one (which may continue the task
 * before's), kept as its head; the one open at its end is its tail. */
static void rcalScoreTask(void *context, int t, int worker)
{
    RcalPass *pass = static_cast<RcalPass *>(context);
    const Data *data = pass->data;
    RcalVarWork *w = &pass->workers[worker];
    const int p = data->p;
    const int task = pass->firstTask + t;
    double *sums = pass->sums + task * pass->stride;
    double *B1 = sums;
    double *B2 = B1 + p * p;
    double *scores = B2 + p * p;
    double *single = scores + RCAL_SCORE_SUMS * p;
    for (long e = 0; e < pass->stride; e++) sums[e] = 0.0;
    double *cs = scores + RCAL_TAIL_S * p;
    double *cu = scores + RCAL_TAIL_U * p;
    bool headOpen = task > 0;
    int first, last;
    rcalTaskRange(task, data->nobs, &first, &last);
    for (int i = first; i <= last; i++) {
        rcalVarScore(w, i, data, pass->model, pass->cal);
        const double a =
            zelScoreFrequency(data, i, pass->grouped) * (pass->cal->weightScale * data->weight[i]);
        for (int s = 1; s <= p; s++) {
            cs[s - 1] += a * w->s[s];
            cu[s - 1] += a * w->u[s];
        }
        if (i == last) break; /* the cluster open at the task's end: its tail */
        if (data->clusters[i] == data->clusters[i + 1]) continue;
        if (headOpen) {
            for (int s = 0; s < p; s++) {
                scores[RCAL_HEAD_S * p + s] = cs[s];
                scores[RCAL_HEAD_U * p + s] = cu[s];
            }
            headOpen = false;
        } else {
            addOuterProductFlat(B1, cs, p);
            addOuterProductFlat(B2, cu, p);
        }
        for (int s = 0; s < p; s++) cs[s] = cu[s] = 0.0;
    }
    if (headOpen) { /* no cluster closed: the task is one cluster's part */
        for (int s = 0; s < p; s++) {
            scores[RCAL_HEAD_S * p + s] = cs[s];
            scores[RCAL_HEAD_U * p + s] = cu[s];
            cs[s] = cu[s] = 0.0;
        }
        *single = 1.0;
    }
}

/* The polls of observations first..last, as a serial pass makes them
 * before each observation: the break key at every multiple of
 * RCAL_POLL_EVERY and, when progress is given, the run-time estimate at
 * observation 1 and every RCAL_POLL_EVERY-th after it. */
static void rcalPassPolls(int first, int last, int n, RcalProgress *progress)
{
    for (int base = (first - 1) / RCAL_POLL_EVERY * RCAL_POLL_EVERY; base <= last; base += RCAL_POLL_EVERY) {
        if (base >= first && base > 0) handleWinMessages(0);
        if (progress != nullptr && base + 1 >= first && base + 1 <= last) rcalProgress(progress, base + 1, n);
    }
}

/* Runs task over the observations in batches, polling between them. */
static void rcalRunPass(RcalPass *pass, int tasks, int threads, ThreadTask task, RcalProgress *progress)
{
    const int n = pass->data->nobs;
    const int batch = threads * RCAL_TASKS_PER_THREAD;
    for (int t = 0; t < tasks; t += batch) {
        const int count = tasks - t < batch ? tasks - t : batch;
        pass->firstTask = t;
        threadRun(count, threads, task, pass);
        int first, last, end;
        rcalTaskRange(t, n, &first, &end);
        rcalTaskRange(t + count - 1, n, &end, &last);
        rcalPassPolls(first, last, n, progress);
    }
}

/* B (p x p) += the flat b (by rows). */
static void addFlat(double **B, const double *b, int p)
{
    for (int r = 1; r <= p; r++)
        for (int s = 1; s <= p; s++) B[r][s] += b[(r - 1) * p + s - 1];
}

/* B1 += cs cs', B2 += cu cu' for a cluster just closed. */
static void rcalCloseCluster(RcalVarWork *w, int p)
{
    addOuterProduct(w->B1, 1.0, w->cs, p);
    addOuterProduct(w->B2, 1.0, w->cu, p);
}

/* rcalVar -- the sandwich covariance of the calibrated GLM, for
 * covariance code 8 (model-based meat for the plain score) or 9 (fully
 * empirical): the stacked estimating equations above, each observation's
 * equations weighted by omega_i (rcalWeight), its scores summed by
 * cluster.
 *
 * Inputs: data (y, Wbar in X, Z, W, nrep, weight, rweight, clusters; the
 * model has its intercept, so p = 1 + px + pz), model after the
 * full-sample fit and zelVariance (beta, eta, mu, var, disp), cal after
 * rcal (EX, the moments and their weight scale c; uutype nonzero and
 * uuignore not 1 keep the term of the estimated Suu).  In calibration
 * order, with x_i the calibrated row, s_i and u_i the plain and corrected
 * scores per unit of weight, N = sum omega_i, and the clusters the runs
 * of equal cluster numbers:
 *   A0 = (1/N) sum omega_i g_i x_i x_i',
 *   B1 = (1/N) sum_clusters S_c S_c',  S_c = sum_{i in c} a_i s_i,
 *   B2 = (1/N) sum_clusters U_c U_c',  U_c = sum_{i in c} a_i u_i  (code 9),
 *        or that + c disp A0 - B1  (code 8: c disp A0 is the model's
 *        variance of the weighted plain scores, the prior weight w_i
 *        making var(y_i) = disp V(mu_i) / w_i),
 *   cov = (1/N) A0^-1 B2 A0^-1,
 * reordered to the GLM's order (intercept, Z, X).  The score weight a_i
 * is c weight_i times rweight_i when some cluster holds several
 * observations (the f copies a frequency weight f stands for belong to the
 * row's cluster), else times sqrt(rweight_i) (each copy its own cluster,
 * so the row adds f (c weight_i)^2 u_i u_i'), as routine 0's sandwich
 * (zelScoreFrequency).  Without weights and clusters this is
 * (1/n) sum u_i u_i' and A0 = (1/n) sum g_i x_i x_i'.
 *
 * Both passes are blocked and run on the worker threads (rcalRunPass),
 * with the same result for any number of threads; the per-observation
 * dumps of level 7 keep them on the calling thread.
 *
 * Output: cov of model; alpha = (N - 1) / nu in cal; dmu recomputed at
 * the fit.  Errors: 36 for fewer than two clusters (before anything is
 * computed), 30 for a singular C_k or A0 (status 30 too), 29 for the
 * user's break (polled every RCAL_POLL_EVERY observations of each pass,
 * between batches of tasks).  Memory: 9 p^2 + (px + pz)^2 + px (px + pz)
 * + 6 p + 4 (px + pz) + 2 px + pz doubles, per distinct replicate count
 * p^2 + (p + px + 1)(px + pz) + p more, per thread the scratch of one
 * observation, and per task of PASS_TASK observations the larger of the
 * two passes' sums (rcalCountBlock, rcalScoreStride); every array it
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
    const int grouped = zelSandwichClusters(data, model);
    RcalVarWork w;
    rcalVarAllocate(&w, p, px, pz, largestCount(data));

    dInvLink(data, model, model->dmu, model->mu, model->eta);
    if (checkMessage(MSG_TRACE)) dvectorPrint(model->dmu, n, "1st derivative inverse link");
    w.beta[1] = model->beta[1];
    for (int a = 1; a <= px; a++) w.beta[1 + a] = model->beta[1 + pz + a];
    for (int b = 1; b <= pz; b++) w.beta[1 + px + b] = model->beta[1 + b];

    double K = 0.0, K1 = 0.0;
    for (int i = 1; i <= n; i++) {
        const double om = rcalWeight(data, cal, i);
        K += om * (replicates(data, i) - 1);
        K1 += om * replicates(data, i);
    }
    w.N = cal->total;
    w.K1 = K1;
    w.K = K;
    const double xbar = K / w.N;
    note(MSG_TRACE, "mean sum (k[i]-1) = %f  max k[i] = %d", xbar, w.kmax);
    cal->alpha = (w.N - 1) / cal->nu;
    note(MSG_TRACE, "n=%d, nu=%f, alpha = %f", n, cal->nu, cal->alpha);
    w.suuTerm = cal->uutype != 0 && cal->uuignore != 1 && K > 0.0;

    rcalVar_DS(w.D, w.S, w.DaS, data, cal);
    rcalVarPerCount(&w, data, model, cal);

    /* the tasks, their sums and the workers' scratch; the per-observation
     * dumps are shown in order, on the calling thread alone */
    const int tasks = (n + PASS_TASK - 1) / PASS_TASK;
    int threads =
        n < PASS_THREAD_MIN_OBSERVATIONS || checkMessage(RCAL_OBSERVATION_LEVEL) ? 1 : threadCount();
    if (threads > tasks) threads = tasks;
    if (threads < 1) threads = 1;
    const long block = rcalCountBlock(p, q);
    const long firstStride = w.kmax * block + p * p + pz;
    RcalPass pass{data, model, cal, nullptr, grouped, 0, nullptr, 0};
    pass.stride = firstStride > rcalScoreStride(p) ? firstStride : rcalScoreStride(p);
    pass.sums = static_cast<double *>(memory(tasks * pass.stride, static_cast<long>(sizeof(double))));
    pass.workers = static_cast<RcalVarWork *>(memory(threads, static_cast<long>(sizeof(RcalVarWork))));
    for (int k = 0; k < threads; k++) rcalWorkerInit(&pass.workers[k], &w, p, px, pz);

    /* the first pass: the weighted sums of each count, the information and
     * sum_j omega_j k_j rz_j, added in task order */
    resetWinMessages();
    dmatrixZero(w.A0, p, p);
    rcalRunPass(&pass, tasks, threads, rcalFirstTask, nullptr);
    for (int t = 0; t < tasks; t++) {
        const double *sums = pass.sums + t * pass.stride;
        for (int k = 1; k <= w.kmax; k++) {
            RcalCount *c = &w.count[k - 1];
            if (c->C == nullptr) continue;
            const double *gx = sums + (k - 1) * block;
            const double *GU = gx + p;
            const double *rU = GU + p * q;
            for (int r = 1; r <= p; r++) {
                c->gx[r] += gx[r - 1];
                for (int e = 1; e <= q; e++) c->GU[r][e] += GU[(r - 1) * q + e - 1];
            }
            for (int e = 1; e <= q; e++) c->rU[e] += rU[e - 1];
            c->r += rU[q];
        }
        addFlat(w.A0, sums + w.kmax * block, p);
        for (int b = 1; b <= pz; b++) w.kz[b] += sums[w.kmax * block + p * p + b - 1];
    }

    /* the second pass: the plain and corrected scores, summed by cluster;
     * a cluster that crosses tasks is joined from their heads and tails,
     * in task order */
    dmatrixZero(w.B1, p, p);
    dmatrixZero(w.B2, p, p);
    RcalProgress progress{0.0, 0};
    rcalRunPass(&pass, tasks, threads, rcalScoreTask, &progress);
    for (int t = 0; t < tasks; t++) {
        const double *sums = pass.sums + t * pass.stride;
        const double *scores = sums + 2 * p * p;
        const bool single = scores[RCAL_SCORE_SUMS * p] != 0.0;
        if (t == 0) {
            addFlat(w.B1, sums, p);
            addFlat(w.B2, sums + p * p, p);
            dvectorCopy(w.cs, scores + RCAL_TAIL_S * p - 1, p);
            dvectorCopy(w.cu, scores + RCAL_TAIL_U * p - 1, p);
            continue;
        }
        int first, last;
        rcalTaskRange(t, n, &first, &last);
        if (data->clusters[first] == data->clusters[first - 1]) {
            for (int s = 1; s <= p; s++) {
                w.cs[s] += scores[RCAL_HEAD_S * p + s - 1];
                w.cu[s] += scores[RCAL_HEAD_U * p + s - 1];
            }
        } else {
            rcalCloseCluster(&w, p);
            dvectorCopy(w.cs, scores + RCAL_HEAD_S * p - 1, p);
            dvectorCopy(w.cu, scores + RCAL_HEAD_U * p - 1, p);
        }
        if (single) continue;
        rcalCloseCluster(&w, p);
        addFlat(w.B1, sums, p);
        addFlat(w.B2, sums + p * p, p);
        dvectorCopy(w.cs, scores + RCAL_TAIL_S * p - 1, p);
        dvectorCopy(w.cu, scores + RCAL_TAIL_U * p - 1, p);
    }
    rcalCloseCluster(&w, p);
    for (int k = 0; k < threads; k++) rcalWorkerFree(&pass.workers[k]);
    freeMemory(pass.workers);
    freeMemory(pass.sums);

    matrix_Ac(w.B1, w.B1, 1.0 / w.N, p, p);
    matrix_Ac(w.B2, w.B2, 1.0 / w.N, p, p);
    matrix_Ac(w.A0, w.A0, 1.0 / w.N, p, p);

    rcalMatrixFlip(w.B1, w.T, p, px, pz);
    rcalMatrixFlip(w.B2, w.T, p, px, pz);
    rcalMatrixFlip(w.A0, w.T, p, px, pz);
    if (checkMessage(MSG_RESULTS)) {
        dmatrixPrint(w.B1, p, p, "B1");
        dmatrixPrint(w.B2, p, p, "B2");
        dmatrixPrint(w.A0, p, p, "A0");
    }
    if (covType == RCAL_COV_MODEL_MEAT) {
        const double meat = cal->weightScale * model->disp;
        for (int r = 1; r <= p; r++)
            for (int c = 1; c <= p; c++) w.B2[r][c] += meat * w.A0[r][c] - w.B1[r][c];
        if (checkMessage(MSG_RESULTS)) dmatrixPrint(w.B2, p, p, "B2,i");
    }
    const int singular = inverse(w.A0, p);
    if (singular) {
        model->status = ZEL_ERR_RCAL_VARIANCE;
        error(ZEL_ERR_RCAL_VARIANCE, "Singular matrix in Rcal (Sandwich).");
    }
    if (checkMessage(MSG_TRACE)) dmatrixPrint(w.A0, p, p, "Inv(A0)");
    matrix_ABtC(model->cov, w.T, w.A0, p, p, w.B2, p, w.A0, p);
    matrix_Ac(model->cov, model->cov, 1.0 / w.N, p, p);
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(model->cov, p, p, "rcal cov[] = 1/n*A0(B2)A0");

    rcalVarRelease(&w);
}
