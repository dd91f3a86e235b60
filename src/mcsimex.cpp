/* mcsimex.cpp -- MC-SIMEX (Kuechenhoff, Mwalili and Lesaffre, Biometrics
 * 62, 2006, 85-96): a GLM whose categorical covariates are misclassified by
 * a known (or validation-estimated) matrix Pi is refitted after each row's
 * observed category is misclassified once more by Pi^lambda, at a grid of
 * levels lambda, and each coefficient is extrapolated back to lambda = -1,
 * where the misclassification would vanish (Pi^-1 Pi = I).
 *
 * Pi^lambda = exp(lambda log Pi) with the principal logarithm, which is what
 * R's simex package forms from the eigendecomposition (V D^lambda V^-1);
 * the logarithm is taken by inverse scaling and squaring (Higham, Functions
 * of Matrices, 2008, 11.5) so that no eigenvectors are needed.
 */
#include <cmath>

#include "mcsimex.h"
#include "rand.h"
#include "simex.h"
#include "stata.h"
#include "zel.h"

/* A column of a given matrix may sum to 1 within this (entries read from a
 * file with six or more decimals). */
static const double PI_SUM_TOLERANCE = 1e-6;

/* An entry of Pi^lambda counts as a probability down to this below 0: the
 * rounding of the logarithm and exponential; such an entry is taken as 0. */
static const double POWER_NEGATIVE_TOLERANCE = 1e-9;

/* The square roots of the inverse scaling go on until ||A - I||_1 falls
 * below this, where the logarithm's series converges fast; at most
 * MAX_SQUARE_ROOTS of them (a matrix that needs more is numerically
 * singular or has a negative eigenvalue). */
static const double LOG_SERIES_RADIUS = 0.25;
enum { MAX_SQUARE_ROOTS = 60 };

/* Denman-Beavers square-root iterations: at most this many, converged when
 * the iterate moves by less than SQRT_TOLERANCE of its norm. */
enum { MAX_SQRT_ITERATIONS = 100 };
static const double SQRT_TOLERANCE = 1e-15;

/* Terms of the logarithm's and the exponential's series: at most this
 * many, ended when a term falls below SERIES_TOLERANCE of the sum. */
enum { MAX_SERIES_TERMS = 200 };
static const double SERIES_TOLERANCE = 1e-18;

/* The exponential's argument is halved until its norm is below this. */
static const double EXP_SCALING_NORM = 0.5;

/* A pivot below this times the matrix's norm is singular. */
static const double PIVOT_TOLERANCE = 1e-14;

/* Fewer observations than this: a fit costs less than handing it to a
 * worker thread. */
static const int MCSIMEX_THREAD_MIN_OBSERVATIONS = 500;

/* Simulations per thread in one batch at most. */
static const int MCSIMEX_BATCH_PER_THREAD = 8;

/* ------------------------------------------------------------------------ */
/* Small dense matrices (K x K, 1-based) */

static void matIdentity(double **A, int K)
{
    for (int r = 1; r <= K; r++)
        for (int c = 1; c <= K; c++) A[r][c] = r == c ? 1.0 : 0.0;
}

static void matCopy(double **dst, double **src, int K)
{
    for (int r = 1; r <= K; r++)
        for (int c = 1; c <= K; c++) dst[r][c] = src[r][c];
}

/* out = A B; out is neither A nor B. */
static void matMultiply(double **A, double **B, int K, double **out)
{
    for (int r = 1; r <= K; r++)
        for (int c = 1; c <= K; c++) {
            double s = 0.0;
            for (int k = 1; k <= K; k++) s += A[r][k] * B[k][c];
            out[r][c] = s;
        }
}

/* The largest column sum of |A| (of A - I with identity set). */
static double matNorm1(double **A, int K, int lessIdentity)
{
    double norm = 0.0;
    for (int c = 1; c <= K; c++) {
        double s = 0.0;
        for (int r = 1; r <= K; r++) s += fabs(A[r][c] - (lessIdentity && r == c ? 1.0 : 0.0));
        if (!(s <= norm)) norm = s; /* NaN wins */
    }
    return norm;
}

/* out = A^-1 by Gauss-Jordan elimination with partial pivoting, W scratch
 * (A is left as it was).  Returns 1 when A is singular. */
static int matInvert(double **A, int K, double **out, double **W)
{
    matCopy(W, A, K);
    matIdentity(out, K);
    const double scale = matNorm1(A, K, 0);
    for (int c = 1; c <= K; c++) {
        int pivot = c;
        for (int r = c + 1; r <= K; r++)
            if (fabs(W[r][c]) > fabs(W[pivot][c])) pivot = r;
        if (!(fabs(W[pivot][c]) > PIVOT_TOLERANCE * scale)) return 1;
        if (pivot != c) {
            double *t = W[c];
            W[c] = W[pivot];
            W[pivot] = t;
            t = out[c];
            out[c] = out[pivot];
            out[pivot] = t;
        }
        const double d = W[c][c];
        for (int k = 1; k <= K; k++) {
            W[c][k] /= d;
            out[c][k] /= d;
        }
        for (int r = 1; r <= K; r++) {
            if (r == c || W[r][c] == 0.0) continue;
            const double f = W[r][c];
            for (int k = 1; k <= K; k++) {
                W[r][k] -= f * W[c][k];
                out[r][k] -= f * out[c][k];
            }
        }
    }
    return 0;
}

/* Y = the principal square root of Y by the Denman-Beavers iteration
 * Y <- (Y + Z^-1) / 2, Z <- (Z + Y^-1) / 2 from Z = I.  work[1..4] are
 * scratch.  Returns 1 when it does not converge or meets a singular
 * iterate: Y has a zero or negative eigenvalue. */
static int matSquareRoot(double **Y, int K, double ***work)
{
    double **Z = work[1], **Yi = work[2], **Zi = work[3], **W = work[4];
    matIdentity(Z, K);
    for (int it = 1; it <= MAX_SQRT_ITERATIONS; it++) {
        if (matInvert(Y, K, Yi, W) != 0 || matInvert(Z, K, Zi, W) != 0) return 1;
        double change = 0.0, size = 0.0;
        for (int r = 1; r <= K; r++)
            for (int c = 1; c <= K; c++) {
                const double y = 0.5 * (Y[r][c] + Zi[r][c]);
                change += fabs(y - Y[r][c]);
                size += fabs(y);
                Y[r][c] = y;
                Z[r][c] = 0.5 * (Z[r][c] + Yi[r][c]);
            }
        if (!std::isfinite(size)) return 1;
        if (change <= SQRT_TOLERANCE * size) return 0;
    }
    return 1;
}

/* mcsimexLog -- log = the principal logarithm of the K x K matrix pi:
 * A = pi^(1 / 2^s) by s square roots until ||A - I||_1 <= 1/4, then
 * log A = sum_k (-1)^(k+1) (A - I)^k / k and log pi = 2^s log A.  work
 * holds six maxLevels x maxLevels scratch matrices.  Allocates nothing,
 * raises nothing; returns MCSIMEX_MATRIX_ROOT when pi has a zero or
 * negative eigenvalue (no square root converges), else MCSIMEX_MATRIX_OK. */
int mcsimexLog(double **pi, int K, double **log, double ***work)
{
    double **A = work[0];
    matCopy(A, pi, K);
    int roots = 0;
    while (!(matNorm1(A, K, 1) <= LOG_SERIES_RADIUS)) {
        if (roots == MAX_SQUARE_ROOTS || matSquareRoot(A, K, work) != 0) return MCSIMEX_MATRIX_ROOT;
        roots++;
    }
    double **X = work[1], **term = work[2], **next = work[3];
    for (int r = 1; r <= K; r++)
        for (int c = 1; c <= K; c++) X[r][c] = A[r][c] - (r == c ? 1.0 : 0.0);
    matCopy(term, X, K);
    matCopy(log, X, K);
    for (int k = 2; k <= MAX_SERIES_TERMS; k++) {
        matMultiply(term, X, K, next);
        matCopy(term, next, K);
        const double sign = k % 2 == 0 ? -1.0 : 1.0;
        for (int r = 1; r <= K; r++)
            for (int c = 1; c <= K; c++) log[r][c] += sign * term[r][c] / k;
        if (matNorm1(term, K, 0) / k <= SERIES_TOLERANCE * matNorm1(log, K, 0)) break;
    }
    const double factor = ldexp(1.0, roots);
    for (int r = 1; r <= K; r++)
        for (int c = 1; c <= K; c++) log[r][c] *= factor;
    return MCSIMEX_MATRIX_OK;
}

/* mcsimexPower -- out = exp(lambda log) = Pi^lambda by scaling and
 * squaring: M = lambda log / 2^r with ||M||_1 <= 1/2, its Taylor series,
 * squared r times.  work[0..2] are scratch. */
void mcsimexPower(double **log, int K, double lambda, double **out, double ***work)
{
    double **M = work[0], **term = work[1], **next = work[2];
    int squarings = 0;
    double norm = fabs(lambda) * matNorm1(log, K, 0);
    while (norm > EXP_SCALING_NORM) {
        norm *= 0.5;
        squarings++;
    }
    const double factor = lambda / ldexp(1.0, squarings);
    for (int r = 1; r <= K; r++)
        for (int c = 1; c <= K; c++) M[r][c] = factor * log[r][c];
    matIdentity(out, K);
    matIdentity(term, K);
    for (int k = 1; k <= MAX_SERIES_TERMS; k++) {
        matMultiply(term, M, K, next);
        for (int r = 1; r <= K; r++)
            for (int c = 1; c <= K; c++) {
                term[r][c] = next[r][c] / k;
                out[r][c] += term[r][c];
            }
        if (matNorm1(term, K, 0) <= SERIES_TOLERANCE) break;
    }
    for (int s = 0; s < squarings; s++) {
        matMultiply(out, out, K, next);
        matCopy(out, next, K);
    }
}

/* mcsimexCheckMatrix -- whether the K x K pi is a misclassification matrix
 * as R's simex orients it: every entry in [0, 1] and every column summing
 * to 1 within PI_SUM_TOLERANCE.  Returns MCSIMEX_MATRIX_OK, or
 * MCSIMEX_MATRIX_ENTRY / MCSIMEX_MATRIX_SUM with the first entry or column
 * in *fault. */
int mcsimexCheckMatrix(double **pi, int K, McsimexFault *fault)
{
    for (int c = 1; c <= K; c++) {
        double sum = 0.0;
        for (int r = 1; r <= K; r++) {
            const double v = pi[r][c];
            if (!(v >= 0.0 && v <= 1.0)) {
                *fault = McsimexFault{r, c, v, 0.0};
                return MCSIMEX_MATRIX_ENTRY;
            }
            sum += v;
        }
        if (!(fabs(sum - 1.0) <= PI_SUM_TOLERANCE)) {
            *fault = McsimexFault{0, c, sum, 0.0};
            return MCSIMEX_MATRIX_SUM;
        }
    }
    return MCSIMEX_MATRIX_OK;
}

/* mcsimexPowers -- covariate l's logarithm and, for every nonzero level of
 * the grid, the cumulative columns of Pi_l^lambda into cum, entries within
 * POWER_NEGATIVE_TOLERANCE below 0 taken as 0 and each column divided by
 * its sum (so that its last cumulative value is exactly 1).  Returns
 * MCSIMEX_MATRIX_OK, MCSIMEX_MATRIX_ROOT, or MCSIMEX_MATRIX_POWER with the
 * level and entry in *fault. */
int mcsimexPowers(McsimexModel *mc, int l, McsimexFault *fault)
{
    const int K = mc->levels[l];
    const int m = mc->ncov;
    if (mcsimexLog(mc->pi[l], K, mc->logPi[l], mc->work) != MCSIMEX_MATRIX_OK) {
        *fault = McsimexFault{0, 0, 0.0, 0.0};
        return MCSIMEX_MATRIX_ROOT;
    }
    double **P = mc->work[5];
    for (int k = 1; k <= mc->sim.nlambda; k++) {
        const double lambda = mc->sim.lambda[k];
        if (lambda == 0.0) continue;
        mcsimexPower(mc->logPi[l], K, lambda, P, mc->work);
        double **cum = mc->cum[(k - 1) * m + l];
        for (int c = 1; c <= K; c++) {
            double sum = 0.0;
            for (int r = 1; r <= K; r++) {
                const double v = P[r][c];
                if (!(v >= -POWER_NEGATIVE_TOLERANCE)) {
                    *fault = McsimexFault{r, c, v, lambda};
                    return MCSIMEX_MATRIX_POWER;
                }
                sum += v > 0.0 ? v : 0.0;
                cum[r][c] = sum;
            }
            for (int r = 1; r <= K; r++) cum[r][c] /= sum;
        }
    }
    return MCSIMEX_MATRIX_OK;
}

/* mcsimexEstimatePi -- every Pi_l from the validation rows of data (X
 * column m + 1 equal to 1): Pi_l[j][c] = the share of the rows of true
 * category c (column m + 1 + l) whose observed category (column l) is j.
 * Returns MCSIMEX_MATRIX_OK, or MCSIMEX_MATRIX_SUM with fault's row the
 * covariate and column the true category that no validation row has. */
int mcsimexEstimatePi(const Data *data, McsimexModel *mc, McsimexFault *fault)
{
    const int m = mc->ncov;
    for (int l = 1; l <= m; l++) {
        const int K = mc->levels[l];
        double **pi = mc->pi[l];
        for (int r = 1; r <= K; r++)
            for (int c = 1; c <= K; c++) pi[r][c] = 0.0;
        for (int i = 1; i <= data->nobs; i++) {
            if (data->X[i][m + 1] != 1.0) continue;
            pi[static_cast<int>(data->X[i][l])][static_cast<int>(data->X[i][m + 1 + l])] += 1.0;
        }
        for (int c = 1; c <= K; c++) {
            double count = 0.0;
            for (int r = 1; r <= K; r++) count += pi[r][c];
            if (count == 0.0) {
                *fault = McsimexFault{l, c, 0.0, 0.0};
                return MCSIMEX_MATRIX_SUM;
            }
            for (int r = 1; r <= K; r++) pi[r][c] /= count;
        }
    }
    return MCSIMEX_MATRIX_OK;
}

/* mcsimexRaise -- error 37 for covariate l's matrix that failed with
 * outcome (MCSIMEX_MATRIX_...), naming what *fault holds; estimated: the
 * matrix came from the validation rows. */
void mcsimexRaise(int l, int outcome, const McsimexFault *fault, int estimated)
{
    const char *from = estimated ? " (estimated from the validation rows)" : "";
    switch (outcome) {
    case MCSIMEX_MATRIX_ENTRY:
        error(ZEL_ERR_MISCLASSIFICATION,
              "Misclassification matrix %d%s: entry [%d][%d]=%g is not a probability in [0, 1].", l,
              from, fault->row, fault->column, fault->value);
    case MCSIMEX_MATRIX_SUM:
        error(ZEL_ERR_MISCLASSIFICATION,
              "Misclassification matrix %d%s: column %d sums to %.10g, not 1 (column c holds P(observed | true c)).",
              l, from, fault->column, fault->value);
    case MCSIMEX_MATRIX_ROOT:
        error(ZEL_ERR_MISCLASSIFICATION,
              "Misclassification matrix %d%s has a zero or negative eigenvalue: it has no power Pi^lambda.",
              l, from);
    default:
        error(ZEL_ERR_MISCLASSIFICATION,
              "Misclassification matrix %d%s: its power %g is not a misclassification matrix (entry [%d][%d]=%g).",
              l, from, fault->lambda, fault->row, fault->column, fault->value);
    }
}

/* ------------------------------------------------------------------------ */
/* Records */

/* mcsimexInit -- the observation record (initData for kind 4: y (n), Z
 * (n x pz), X (n x m, or n x (2m + 1) with a validation subsample)) and the
 * MC-SIMEX record: levels and lambda handed over, firstRow, indicators and
 * maxLevels from levels, Pi_l and log Pi_l (K_l x K_l), the cumulative
 * powers (nlambda m matrices of maxLevels x maxLevels), six scratch
 * matrices, and sim's sumbeta, savedStart, naive (p), lbeta (nlambda x p),
 * xdesign (nlambda x 4), xcross (4 x 4), repbeta (p x reps) for the median
 * and forms (p) for SIMEX_RATIONAL_EACH. */
void mcsimexInit(Data *data, McsimexModel *mc, int nobs, int p, int intercept, int pz, int ncov,
                 int *levels, int validation, int mean, int method, int reps, double *lambda,
                 int nlambda, double nleps, int nlreps)
{
    note(MSG_ALLOC, "mcsimexInit()");
    const int xcols = validation ? 2 * ncov + 1 : ncov;
    initData(data, KIND_MCSIMEX, 0, nobs, 0, p, intercept, pz, xcols, 0);
    data->y = dvector(nobs);
    data->Z = dmatrix(nobs, pz);
    data->X = dmatrix(nobs, xcols);

    *mc = McsimexModel{};
    mc->ncov = ncov;
    mc->levels = levels;
    mc->validation = validation;
    mc->firstRow = ivector(ncov);
    int row = intercept + pz + 1;
    for (int l = 1; l <= ncov; l++) {
        mc->firstRow[l] = row;
        row += levels[l] - 1;
        mc->indicators += levels[l] - 1;
        if (levels[l] > mc->maxLevels) mc->maxLevels = levels[l];
    }
    const int kmax = mc->maxLevels;
    mc->pi = static_cast<double ***>(memory(ncov + 1, static_cast<long>(sizeof(double **))));
    mc->logPi = static_cast<double ***>(memory(ncov + 1, static_cast<long>(sizeof(double **))));
    for (int l = 1; l <= ncov; l++) {
        mc->pi[l] = dmatrix(levels[l], levels[l]);
        mc->logPi[l] = dmatrix(levels[l], levels[l]);
    }
    const int cums = nlambda * ncov;
    mc->cum = static_cast<double ***>(memory(cums + 1, static_cast<long>(sizeof(double **))));
    for (int c = 1; c <= cums; c++) mc->cum[c] = dmatrix(kmax, kmax);
    for (double **&w : mc->work) w = dmatrix(kmax, kmax);

    SimexModel *sim = &mc->sim;
    sim->mean = mean;
    sim->method = method;
    sim->reps = reps;
    sim->nlambda = nlambda;
    sim->lambda = lambda;
    sim->nleps = nleps;
    sim->nlreps = nlreps;
    sim->repbeta = mean != SIMEX_SUMMARY_MEAN ? dmatrix(p, reps) : nullptr;
    sim->sumbeta = dvector(p);
    sim->savedStart = dvector(p);
    sim->naive = dvector(p);
    sim->lbeta = dmatrix(nlambda, p);
    sim->xdesign = dmatrix(nlambda, 4);
    sim->xcross = dmatrix(4, 4);
    if (method == SIMEX_RATIONAL_EACH) sim->forms = ivector(p);
}

/* Releases every array of the MC-SIMEX record, levels and lambda included. */
void mcsimexFree(McsimexModel *mc)
{
    note(MSG_ALLOC, "mcsimexFree()");
    if (mc->pi != nullptr) {
        for (int l = 1; l <= mc->ncov; l++) dnmatrixFree(2, mc->pi[l], mc->logPi[l]);
        freeMemory(mc->pi);
        freeMemory(mc->logPi);
    }
    if (mc->cum != nullptr) {
        for (int c = 1; c <= mc->sim.nlambda * mc->ncov; c++) dmatrixFree(mc->cum[c]);
        freeMemory(mc->cum);
    }
    for (double **w : mc->work) dmatrixFree(w);
    ivectorFree(mc->levels);
    ivectorFree(mc->firstRow);
    freeSimex(&mc->sim);
    *mc = McsimexModel{};
}

/* ------------------------------------------------------------------------ */
/* The simulation loop */

/* The fits see the indicator rows as their error-prone covariates, so that
 * a standardized design standardizes them on every fit. */
static Data fitView(const Data *data, const McsimexModel *mc)
{
    Data fit = *data;
    fit.px = mc->indicators;
    return fit;
}

/* Observation i's indicator rows of covariate l in design for category
 * code (1..K_l; 1 the base, all zero); xsim (n x indicators), when there,
 * receives them too, as the fit's error-prone covariates. */
static void setIndicators(const McsimexModel *mc, double **design, double **xsim, int i, int l, int code)
{
    const int first = mc->firstRow[l];
    const int column = first - mc->firstRow[1] + 1;
    for (int c = 2; c <= mc->levels[l]; c++) {
        const double value = code == c ? 1.0 : 0.0;
        design[first + c - 2][i] = value;
        if (xsim != nullptr) xsim[i][column + c - 2] = value;
    }
}

/* The first category j whose cumulative probability in column c of cum
 * exceeds u (the last when rounding leaves none). */
static int drawCategory(double **cum, int K, int c, double u)
{
    int j = 1;
    while (j < K && !(u < cum[j][c])) j++;
    return j;
}

/* One simulation's misclassified design: every observation's category of
 * every covariate drawn from its column of Pi_l^lambda_k, one step of the
 * stream of state each (observations outer, covariates inner), into the
 * indicator rows of design; state is left after the draws. */
static void drawDesign(const Data *data, const McsimexModel *mc, int k, RandState *state,
                       double **design, double **xsim)
{
    const int m = mc->ncov;
    RandOwnStream stream(state);
    for (int i = 1; i <= data->nobs; i++)
        for (int l = 1; l <= m; l++) {
            const double u = stream.step() * RAND_SCALE;
            const int code = static_cast<int>(data->X[i][l]);
            const int drawn = drawCategory(mc->cum[(k - 1) * m + l], mc->levels[l], code, u);
            setIndicators(mc, design, xsim, i, l, drawn);
        }
    stream.putBack(state);
}

/* The steps of one simulation's draws. */
struct McsimexDraws {
    long steps; /* n m */
};

/* The BootStep of a simulation: state past its n m steps. */
static void stepDraws(const void *context, RandState *state)
{
    const long steps = static_cast<const McsimexDraws *>(context)->steps;
    RandOwnStream stream(state);
    for (long s = 0; s < steps; s++) stream.step();
    stream.putBack(state);
}

/* One simulation of a batch: drawn and fitted on a worker, taken in order
 * on the calling thread. */
struct McsimexSlot {
    double *beta;   /* p */
    double **cov;   /* p x p */
    double **fitcov; /* its model-based covariance (p x p), for the jackknife; else nullptr */
    int status;
    int niter;
};

/* The workers of one mcsimex call: a GLM record each (the model's
 * settings, start, standardized error-free rows and scaling after the
 * naive fit), the slots of a batch and the stream states. */
struct McsimexWorkers {
    int threads; /* 0 until made */
    int batchMax;
    ZelModel *models;
    McsimexSlot *slots;
    double ***xsim;    /* each worker's indicators (n x indicators), when the jackknife
                          needs the fits' dispersion; else nullptr */
    double ***scratch; /* each worker's scratch of simexFitCovariance (p x p), for the
                          jackknife; else nullptr */
    McsimexDraws draws;
    BootStates states;
};

static void workersInit(const Data *data, const ZelModel *model, const McsimexModel *mc, int threads,
                        McsimexWorkers *w)
{
    const int n = data->nobs;
    const int p = data->p;
    w->threads = threads;
    w->batchMax = threads * MCSIMEX_BATCH_PER_THREAD;
    w->models = static_cast<ZelModel *>(memory(threads, static_cast<long>(sizeof(ZelModel))));
    for (int t = 0; t < threads; t++) simexWorkerModel(model, n, p, &w->models[t]);
    w->slots = static_cast<McsimexSlot *>(memory(w->batchMax, static_cast<long>(sizeof(McsimexSlot))));
    const int jackknife = mc->sim.jackknife;
    for (int s = 0; s < w->batchMax; s++) {
        w->slots[s].beta = dvector(p);
        w->slots[s].cov = dmatrix(p, p);
        w->slots[s].fitcov = jackknife ? dmatrix(p, p) : nullptr;
    }
    if (jackknife) {
        w->scratch = static_cast<double ***>(memory(threads, static_cast<long>(sizeof(double **))));
        for (int t = 0; t < threads; t++) w->scratch[t] = dmatrix(p, p);
    }
    if (mc->sim.xsim != nullptr) {
        w->xsim = static_cast<double ***>(memory(threads, static_cast<long>(sizeof(double **))));
        for (int t = 0; t < threads; t++) w->xsim[t] = dmatrix(n, mc->indicators);
    }
    w->draws.steps = static_cast<long>(n) * mc->ncov;
    bootStatesInit(&w->states, w->batchMax, stepDraws, &w->draws);
}

static void workersFree(McsimexWorkers *w)
{
    if (w->threads == 0) return;
    bootStatesFree(&w->states);
    for (int s = 0; s < w->batchMax; s++) {
        dvectorFree(w->slots[s].beta);
        dnmatrixFree(2, w->slots[s].cov, w->slots[s].fitcov);
    }
    freeMemory(w->slots);
    for (int t = 0; t < w->threads; t++) {
        if (w->scratch != nullptr) dmatrixFree(w->scratch[t]);
        if (w->xsim != nullptr) dmatrixFree(w->xsim[t]);
    }
    if (w->scratch != nullptr) freeMemory(w->scratch);
    if (w->xsim != nullptr) freeMemory(w->xsim);
    for (int t = 0; t < w->threads; t++) bootModelFree(&w->models[t]);
    freeMemory(w->models);
    *w = McsimexWorkers{};
}

struct McsimexBatch {
    const Data *fit; /* the fits' view of the observations (fitView) */
    const Data *data;
    const McsimexModel *mc;
    McsimexWorkers *workers;
    int level;
    const RandState *at;
};

/* Task t of a batch: slot t's misclassified design from where the slot
 * before left the stream, and its fit on the worker's record. */
static void batchTask(void *context, int t, int worker)
{
    McsimexBatch *batch = static_cast<McsimexBatch *>(context);
    McsimexWorkers *w = batch->workers;
    McsimexSlot *slot = &w->slots[t];
    ZelModel *own = &w->models[worker];
    RandState stream = batch->at[t];
    double **xsim = w->xsim != nullptr ? w->xsim[worker] : nullptr;
    drawDesign(batch->data, batch->mc, batch->level, &stream, own->design, xsim);
    Data fit = *batch->fit;
    zel(&fit, own);
    if (slot->fitcov != nullptr && own->status == ZEL_OK)
        simexFitCovariance(&fit, &batch->mc->sim, own, xsim, w->scratch[worker], slot->fitcov);
    slot->status = own->status;
    slot->niter = own->niter;
    dvectorCopy(slot->beta, own->beta, fit.p);
    dmatrixCopy(slot->cov, own->cov, fit.p, fit.p);
}

/* Takes one simulated fit in the order of the level: the poll, the trace
 * line and SIMEX's accounting of it (simexCount, whose result it
 * returns); every fit starts from the naive estimate, so none sets the
 * start. */
static int takeFit(const Data *data, ZelModel *model, McsimexModel *mc, int k, int i,
                   const McsimexSlot *slot)
{
    SimexModel *sim = &mc->sim;
    handleWinMessages(0);
    note(MSG_TRACE, "]]] MC-SIMEX for lambda[%d]=%f (rep=%2d) [", k, sim->lambda[k], i);
    return simexCount(data, model, sim, k, sim->lambda[k], i, slot->status, slot->beta, slot->cov,
                      slot->fitcov, slot->niter);
}

/* The reps simulated fits of level k (lambda_k > 0), in batches on the
 * workers (made at the first level), every fit from the naive estimate.
 * The calling thread steps the stream over the draws (the next batch's
 * while the workers fit this one) and takes the results in order, so the
 * draws, fits and redraws are those of one serial loop for any number of
 * threads.  Returns 0, or 1 when the failures passed the limit. */
static int runLevel(const Data *data, ZelModel *model, McsimexModel *mc, McsimexWorkers *workers,
                    int k)
{
    const Data fit = fitView(data, mc);
    SimexModel *sim = &mc->sim;
    dvectorZero(sim->sumbeta, data->p);
    if (sim->jackknife) dmatrixZero(sim->jkcov[k], data->p, data->p);
    if (workers->threads == 0) {
        /* the allocation trace lists every block: one record keeps it the
         * same for any number of threads */
        const int threads =
            checkMessage(MSG_ALLOC) || data->nobs < MCSIMEX_THREAD_MIN_OBSERVATIONS ? 1 : threadCount();
        workersInit(data, model, mc, threads, workers);
    }
    McsimexBatch batch{&fit, data, mc, workers, k, nullptr};
    bootStatesStart(&workers->states);
    for (int i = 1; i <= sim->reps;) {
        const int left = sim->reps - i + 1;
        const int count = left < workers->batchMax ? left : workers->batchMax;
        batch.at = bootStatesBatch(&workers->states, count, left - count);
        bootRunBatch(count, workers->threads, batchTask, &batch, &workers->states);
        for (int s = 0; s < count; s++) {
            randRestore(&batch.at[s + 1]);
            const int taken = takeFit(data, model, mc, k, i, &workers->slots[s]);
            if (taken < 0) return 1;
            i += taken;
        }
        bootStatesNext(&workers->states);
    }
    return 0;
}

/* The matrices of this call: estimated from the validation rows when there
 * are some, then every covariate's logarithm and the powers of the grid.
 * Returns 0, or 1 with status 37 inside a bootstrap (outside one a failure
 * raises error 37). */
static int prepareMatrices(const Data *data, ZelModel *model, McsimexModel *mc)
{
    McsimexFault fault{};
    if (mc->validation) {
        const int outcome = mcsimexEstimatePi(data, mc, &fault);
        if (outcome != MCSIMEX_MATRIX_OK) {
            model->status = ZEL_ERR_MISCLASSIFICATION;
            if (model->bootstrapping) return 1;
            error(ZEL_ERR_MISCLASSIFICATION,
                  "Misclassified covariate %d: true category %d has no validation rows.", fault.row,
                  fault.column);
        }
    }
    for (int l = 1; l <= mc->ncov; l++) {
        if (checkMessage(MSG_RESULTS)) dmatrixPrint(mc->pi[l], mc->levels[l], mc->levels[l], "Pi");
        const int outcome = mcsimexPowers(mc, l, &fault);
        if (outcome == MCSIMEX_MATRIX_OK) continue;
        model->status = ZEL_ERR_MISCLASSIFICATION;
        if (model->bootstrapping) return 1;
        mcsimexRaise(l, outcome, &fault, mc->validation);
    }
    return 0;
}

/* The naive fit on the observed categories (level 0).  Returns 0, or 1
 * with the fit's status inside a bootstrap; outside one a failure raises
 * it. */
static int naiveFit(const Data *data, ZelModel *model, McsimexModel *mc)
{
    const int p = data->p;
    for (int i = 1; i <= data->nobs; i++)
        for (int l = 1; l <= mc->ncov; l++)
            setIndicators(mc, model->design, mc->sim.xsim, i, l, static_cast<int>(data->X[i][l]));
    Data fit = fitView(data, mc);
    model->scaleZ = 1;
    zel(&fit, model);
    if (model->status != ZEL_OK) {
        if (model->bootstrapping) return 1;
        error(model->status, "Initial MC-SIMEX fit for lambda=0.0 failed (ZEL error=%d).", model->status);
    }
    SimexModel *sim = &mc->sim;
    if (sim->jackknife) simexFitCovariance(&fit, sim, model, sim->xsim, sim->jkscratch, sim->jkfitcov);
    dvectorCopy(mc->sim.naive, model->beta, p);
    if (model->start == nullptr) model->start = dvector(p);
    dvectorCopy(model->start, model->beta, p);
    model->haveStart = 1;
    model->scaleZ = 0; /* the error-free rows stay standardized from here on */
    iterStat(model);
    mc->sim.nfail = 0;
    return 0;
}

/* Everything of mcsimex between its set-up and its exit; returns early
 * with the status set when a step fails inside a bootstrap. */
static void estimate(Data *data, ZelModel *model, McsimexModel *mc, McsimexWorkers *workers)
{
    SimexModel *sim = &mc->sim;
    const int p = data->p;
    if (prepareMatrices(data, model, mc) != 0) return;
    if (naiveFit(data, model, mc) != 0) return;
    Data fit = fitView(data, mc);
    for (int k = 1; k <= sim->nlambda; k++) {
        note(MSG_RESULTS, "]]] MC-SIMEX for lambda[%d]=%f [[[", k, sim->lambda[k]);
        if (sim->lambda[k] == 0.0) {
            dvectorCopy(sim->lbeta[k], sim->naive, p);
            if (sim->jackknife) {
                sim->jkreps[k] = 0;
                dmatrixCopy(sim->jkcov[k], sim->jkfitcov, p, p);
            }
            continue;
        }
        if (runLevel(data, model, mc, workers, k) != 0) return;
        simexSummarise(&fit, sim, k);
        if (sim->jackknife) {
            sim->jkreps[k] = sim->reps;
            for (int j = 1; j <= p; j++)
                for (int l = 1; l <= p; l++) sim->jkcov[k][j][l] /= sim->reps;
        }
        if (checkMessage(MSG_MEMORY)) dvectorPrint(sim->lbeta[k], p, "lbeta");
    }
    simexExtrapolate(&fit, model, sim);
    if (!model->bootstrapping) {
        if (sim->nfail > 0) note(MSG_SUMMARY, "Discarded %d GLM calls in MC-SIMEX.", sim->nfail);
        model->iterMean /= model->nfits;
    }
}

/* mcsimex -- the MC-SIMEX estimate of a GLM with m misclassified
 * categorical covariates.
 *
 * Inputs: data with y, Z and X (observed codes, checked to lie in 1..K_l;
 * with a validation subsample also the indicator and the true codes);
 * model with the design's intercept and error-free rows filled by makew;
 * mc with Pi_l given (or to be estimated), the grid lambda_1..lambda_nlambda
 * (each >= 0), reps >= 1 and the extrapolant.
 *
 * With a validation subsample Pi_l is estimated first.  The naive fit uses
 * the observed categories; at each nonzero level the model is refitted
 * reps times, each time after every observation's category c of every
 * covariate is replaced by one drawn from column c of Pi_l^lambda (R's
 * simex::misclass with k = lambda), and the fits are summarised by their
 * mean or median into row k of lbeta (a level 0 takes the naive estimate).
 * The extrapolant then takes each parameter to lambda = -1 into beta.
 * Every simulated fit starts from the naive estimate.
 *
 * Leaves in model: beta (p), status (0; inside a bootstrap the code of a
 * failure: the naive fit's, 10, 12, 13, 37), cov and niter of the last fit,
 * the fit counts, abortOnError 1, scaleZ 1, haveStart and start as on
 * entry.  Leaves in mc: pi (the matrices used), lbeta, naive, method 0 after
 * a fallen-back rational fit, forms.  Errors outside a bootstrap: 10, 12,
 * 37 and the naive fit's status. */
void mcsimex(Data *data, ZelModel *model, McsimexModel *mc)
{
    note(MSG_TRACE, "\n*** MC-Simex\n");
    const int hadStart = simexEnter(data, model, &mc->sim);
    McsimexWorkers workers{};
    estimate(data, model, mc, &workers);
    workersFree(&workers);
    simexLeave(data, model, &mc->sim, hadStart);
}

/* mcsimexJackknifeInit -- COV_JACKKNIFE's part of mc's SIMEX record
 * (simexJackknifeInit on the fits' view of data: the indicators are the
 * error-prone covariates of the fits' dispersion); released with mc. */
void mcsimexJackknifeInit(const Data *data, const ZelModel *model, McsimexModel *mc)
{
    const Data fit = fitView(data, mc);
    simexJackknifeInit(&fit, model, &mc->sim);
}

/* mcsimexBoot -- the bootstrap fit callback of routine 4: the resampled
 * copy's design and its MC-SIMEX (with a validation subsample, Pi
 * estimated again from the copy's validation rows); extra is the
 * McsimexModel.  It runs on the calling thread, its levels on the
 * workers. */
void mcsimexBoot(Data *copy, ZelModel *model, void *extra)
{
    makew(copy, model, nullptr);
    mcsimex(copy, model, static_cast<McsimexModel *>(extra));
}
