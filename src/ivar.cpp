/* ivar.cpp -- instrumental variables: the weighted first-stage regressions
 * of the error-prone covariates on [1 | Z | T], the bootstrap refit that
 * repeats them on every resample, and the two covariances of the
 * second-stage GLM fitted on E[X]: the sandwich of the stacked estimating
 * equations and the Murphy-Topel two-step covariance.
 */
#include <cmath>

#include "ivar.h"
#include "pass.h"
#include "stata.h"

/* Columns of the first-stage matrix: the constant, Z, T and the covariate
 * being fitted (which is the last one). */
static int firstStageWidth(const Data *data)
{
    return data->pz + data->pt + 2;
}

/* ------------------------------------------------------------------------ */
/* The blocked passes */

/* The first stage's and the sandwich's sums over the observations run as
 * the GLM's passes do (pass.h): blocks of PASS_BLOCK observations, tasks
 * of PASS_TASK, each task adding its blocks in order into sums of its own
 * and the tasks' sums added pairwise in task order, so that the bits do
 * not depend on the number of threads.  The calling thread allocates the
 * sums and every worker's block scratch before the workers start. */

/* Rows of block scratch a worker has besides its gathered rows: zeros,
 * ones and the weights and score factors of the block. */
enum { IVAR_BLOCK_VECTORS = 6 };

static int ivarRoundUp(int count, int multiple)
{
    return (count + multiple - 1) / multiple * multiple;
}

struct IvarWork;

/* What a blocked pass reads and where its tasks write. */
struct IvarPass {
    const Data *data;
    const ZelModel *model;
    const IvarModel *iv;
    const IvarWork *w; /* the second stage at E[X] (sandwich) */
    const double *coef;       /* first-stage coefficients, q per covariate (fit) */
    int rows;                 /* gathered rows of a block */
    int grouped;              /* sandwich: some cluster holds several observations */
    int tasks;
    long stride;              /* doubles of one task's sums */
    long room;                /* doubles of one worker's block scratch */
    int extra;                /* of which after the rows (the cluster score) */
    double *sums;             /* tasks x stride, 0-based */
    double *scratch;          /* workers x room */
    const double **pointers;  /* workers x 3 padded rows: a, m, b of the kernel */
};

/* One worker's scratch over the block, 0-based. */
struct IvarScratch {
    double *zero, *one, *aw, *vw, *score, *spare;
    double *row;           /* rows x PASS_BLOCK gathered rows */
    double *u;             /* extra doubles: the sandwich's cluster score */
    const double **a, **m, **b;
};

static int ivarPadded(const IvarPass *pass)
{
    return ivarRoundUp(pass->rows, KERNEL_TILE_ROWS);
}

/* The workspace of a pass over n observations with rows gathered rows,
 * stride doubles of sums per task and extra doubles of scratch per worker
 * (calling thread). */
static void ivarPassInit(IvarPass *pass, int n, int rows, long stride, int extra)
{
    const int workers = n < PASS_THREAD_MIN_OBSERVATIONS ? 1 : threadCount();
    pass->rows = rows;
    /* one task at least, whose sums are zeros when there are no observations */
    pass->tasks = n > PASS_TASK ? (n + PASS_TASK - 1) / PASS_TASK : 1;
    pass->stride = stride;
    pass->extra = extra;
    pass->room = static_cast<long>(rows + IVAR_BLOCK_VECTORS) * PASS_BLOCK + extra;
    pass->sums = dvector(static_cast<long>(pass->tasks) * stride) + 1;
    pass->scratch = dvector(workers * pass->room) + 1;
    const long count = static_cast<long>(workers) * 3 * ivarPadded(pass);
    pass->pointers = static_cast<const double **>(memory(count, sizeof(double *)));
}

static void ivarPassFree(IvarPass *pass)
{
    dvectorFree(pass->sums - 1);
    dvectorFree(pass->scratch - 1);
    freeMemory(pass->pointers);
}

static IvarScratch ivarScratch(const IvarPass *pass, int worker)
{
    IvarScratch s;
    double *base = pass->scratch + worker * pass->room;
    double **vectors[IVAR_BLOCK_VECTORS] = {&s.zero, &s.one, &s.aw, &s.vw, &s.score, &s.spare};
    for (int v = 0; v < IVAR_BLOCK_VECTORS; v++) *vectors[v] = base + static_cast<long>(v) * PASS_BLOCK;
    s.row = base + static_cast<long>(IVAR_BLOCK_VECTORS) * PASS_BLOCK;
    s.u = s.row + static_cast<long>(pass->rows) * PASS_BLOCK;
    const int padded = ivarPadded(pass);
    s.a = pass->pointers + static_cast<long>(worker) * 3 * padded;
    s.m = s.a + padded;
    s.b = s.m + padded;
    for (int t = 0; t < PASS_BLOCK; t++) {
        s.zero[t] = 0.0;
        s.one[t] = 1.0;
    }
    return s;
}

/* Row j (0-based) of the block's gathered rows. */
static double *gathered(const IvarScratch &s, int j)
{
    return s.row + static_cast<long>(j) * PASS_BLOCK;
}

/* The first-stage rows f = (1, Z, T) of the len observations from i0 into
 * rows from..from + q - 1 (the constant pointed at the row of ones). */
static void gatherFirstStage(const Data *data, const IvarScratch &s, int i0, int len, int from,
                             const double **rows)
{
    rows[from] = s.one;
    for (int t = 0; t < len && data->pz > 0; t++) {
        const double *zi = data->Z[i0 + t];
        for (int j = 1; j <= data->pz; j++) gathered(s, from + j)[t] = zi[j];
    }
    for (int t = 0; t < len && data->pt > 0; t++) {
        const double *ti = data->T[i0 + t];
        for (int j = 1; j <= data->pt; j++) gathered(s, from + data->pz + j)[t] = ti[j];
    }
    for (int j = 1; j < data->pz + data->pt + 1; j++) rows[from + j] = gathered(s, from + j);
}

/* sums (ld = count rounded up to whole tiles) += the lower triangle of the
 * cross products of the count rows s.b weighted by s.m, the padding rows
 * zeros. */
static void ivarCrossProducts(const IvarScratch &s, int count, int len, double *sums)
{
    const int padded = ivarRoundUp(count, KERNEL_TILE_ROWS);
    for (int j = count; j < padded; j++) {
        s.b[j] = s.zero;
        s.m[j] = s.one;
    }
    for (int j = 0; j < padded; j++) s.a[j] = s.b[j];
    kernelCrossTiles(padded, s.a, s.m, padded, s.b, s.one, len, sums, padded);
}

/* Runs task(pass, task, worker) over every task, then adds the first count
 * doubles of the tasks' sums pairwise in task order into task 0's. */
static void ivarRunPass(IvarPass *pass, ThreadTask task, long count)
{
    const int n = pass->data->nobs;
    const int threads = n < PASS_THREAD_MIN_OBSERVATIONS ? 1 : threadCount();
    threadRun(pass->tasks, threads, task, pass);
    for (int step = 1; step < pass->tasks; step *= 2)
        for (int t = 0; t + step < pass->tasks; t += 2 * step) {
            double *into = pass->sums + t * pass->stride;
            const double *from = pass->sums + (t + step) * pass->stride;
            for (long e = 0; e < count; e++) into[e] += from[e];
        }
}

/* The observations of a task: first and the count from it. */
static void taskBounds(const IvarPass *pass, int task, int *first, int *last)
{
    *first = 1 + task * PASS_TASK;
    *last = *first + PASS_TASK - 1 < pass->data->nobs ? *first + PASS_TASK - 1 : pass->data->nobs;
}

/* First-stage cross products: the rows (1, Z, T, X_1..X_px) weighted by
 * rweight x weight. */
static void firstStageTask(void *context, int task, int worker)
{
    const IvarPass *pass = static_cast<const IvarPass *>(context);
    const Data *data = pass->data;
    const int q = pass->iv->ncoef;
    double *sums = pass->sums + task * pass->stride;
    for (long e = 0; e < pass->stride; e++) sums[e] = 0.0;
    const IvarScratch s = ivarScratch(pass, worker);
    int first, last;
    taskBounds(pass, task, &first, &last);
    for (int i0 = first; i0 <= last; i0 += PASS_BLOCK) {
        const int len = last - i0 + 1 < PASS_BLOCK ? last - i0 + 1 : PASS_BLOCK;
        gatherFirstStage(data, s, i0, len, 0, s.b);
        for (int t = 0; t < len && data->px > 0; t++) {
            const double *xi = data->X[i0 + t];
            for (int l = 1; l <= data->px; l++) gathered(s, q + l - 1)[t] = xi[l];
        }
        for (int t = 0; t < len; t++) s.vw[t] = data->rweight[i0 + t] * data->weight[i0 + t];
        for (int l = 1; l <= data->px; l++) s.b[q + l - 1] = gathered(s, q + l - 1);
        for (int j = 0; j < pass->rows; j++) s.m[j] = s.vw;
        ivarCrossProducts(s, pass->rows, len, sums);
    }
}

/* First-stage fitted values: EX[i][l] = f_i' (coefficients of l). */
static void firstStageFitTask(void *context, int task, int worker)
{
    const IvarPass *pass = static_cast<const IvarPass *>(context);
    const Data *data = pass->data;
    const int q = pass->iv->ncoef;
    const IvarScratch s = ivarScratch(pass, worker);
    int first, last;
    taskBounds(pass, task, &first, &last);
    for (int i0 = first; i0 <= last; i0 += PASS_BLOCK) {
        const int len = last - i0 + 1 < PASS_BLOCK ? last - i0 + 1 : PASS_BLOCK;
        gatherFirstStage(data, s, i0, len, 0, s.b);
        for (int l = 1; l <= data->px; l++) {
            kernelPredictor(q, s.b, pass->coef + (l - 1) * q, 0.0, s.zero, len, s.spare);
            double **EX = pass->iv->EX;
            for (int t = 0; t < len; t++) EX[i0 + t][l] = s.spare[t];
        }
    }
}

/* ------------------------------------------------------------------------ */
/* The first stage */

/* W[i] = (1, Z[i][1..pz], T[i][1..pt]) in columns 1..m-1: the constant is
 * there whatever the second stage's intercept says. */
static void firstStageRegressors(const Data *data, double **W)
{
    for (int i = 1; i <= data->nobs; i++) {
        int c = 1;
        W[i][c++] = 1.0;
        for (int j = 1; j <= data->pz; j++) W[i][c++] = data->Z[i][j];
        for (int j = 1; j <= data->pt; j++) W[i][c++] = data->T[i][j];
    }
}

/* WtW = sum over i of rweight_i weight_i W_i W_i' over the m columns of W;
 * both triangles written from the lower one. */
static void firstStageCrossProducts(const Data *data, double **W, int m, double **WtW)
{
    for (int a = 1; a <= m; a++)
        for (int b = 1; b <= a; b++) {
            double s = 0.0;
            for (int i = 1; i <= data->nobs; i++)
                s += data->rweight[i] * data->weight[i] * W[i][a] * W[i][b];
            WtW[a][b] = WtW[b][a] = s;
        }
}

/* Keeps what the covariances need of covariate l's swept first stage:
 * the q coefficients (last column) as block l of theta, the residual
 * variance (weighted residual sum of squares over n) and block l of V2, the
 * coefficient covariance regvar (sum of w f f')^-1, the swept regressor
 * block scaled by that variance. */
static void keepFirstStage(const Data *data, IvarModel *iv, int l, int m)
{
    const int q = iv->ncoef;
    const int base = (l - 1) * q;
    double **S = iv->WtW;
    for (int j = 1; j <= q; j++) iv->theta[base + j] = S[j][m];
    if (checkMessage(MSG_RESULTS)) dvectorPrint(iv->theta + base, q, "Ivar regression coefficients");
    iv->regvar[l] = S[m][m] / data->nobs;
    if (checkMessage(MSG_RESULTS)) printx("Ivar regression variance [%d]: %f\n", l, iv->regvar[l]);
    for (int j = 1; j <= q; j++)
        for (int k = 1; k <= q; k++) iv->V2[base + j][base + k] = iv->regvar[l] * S[j][k];
}

/* EX[i][l] = W[i][1..q] . coefficients, the coefficients being the last
 * column of the swept cross products. */
static void firstStageFit(IvarModel *iv, int n, int l, int m)
{
    for (int i = 1; i <= n; i++) {
        double s = 0.0;
        for (int j = 1; j < m; j++) s += iv->W[i][j] * iv->WtW[j][m];
        iv->EX[i][l] = s;
    }
}

/* ivar -- the first stage: for each error-prone covariate l = 1..px the
 * weighted least-squares regression of X_l on f = (1, Z, T), weights
 * rweight x weight, by sweeping the m x m cross products of [f | X_l] on
 * the m - 1 regressor pivots.
 *
 * Inputs: data (n, pz, px, pt, X, Z, T, weight, rweight); model, of which
 * only bootstrapping is read.  Outputs: iv->EX (n x px) the fitted values
 * f_i'theta_l, and outside a bootstrap also theta (px q), regvar (px) and
 * the block-diagonal V2 (px q x px q; the blocks between covariates stay
 * 0).  model->status is 0, or 8 when a first-stage matrix is singular:
 * outside a bootstrap that is error 8, inside one the loop stops there with
 * EX partly updated. */
/* Covariate l's m x m cross products of [f | X_l] into WtW from the
 * lower triangle of the first-stage pass's tiles (ld doubles a row), whose
 * rows are f (q) and then X_1..X_px. */
static void takeFirstStage(const double *tiles, int ld, int q, int l, double **WtW)
{
    const int m = q + 1;
    for (int a = 1; a <= q; a++)
        for (int b = 1; b <= a; b++) WtW[a][b] = WtW[b][a] = tiles[(a - 1) * ld + (b - 1)];
    const int x = q + l - 1;
    for (int b = 1; b <= q; b++) WtW[m][b] = WtW[b][m] = tiles[x * ld + (b - 1)];
    WtW[m][m] = tiles[x * ld + x];
}

/* The bootstrap's first stage on a worker's own record, which allocates
 * nothing: covariate by covariate over W.  Returns 0, or 1 when a
 * first-stage matrix is singular (status 8, the loop stopped there with
 * EX partly updated). */
static int firstStageBoot(Data *data, ZelModel *model, IvarModel *iv)
{
    const int n = data->nobs;
    const int m = firstStageWidth(data);
    firstStageRegressors(data, iv->W);
    for (int l = 1; l <= data->px; l++) {
        for (int i = 1; i <= n; i++) iv->W[i][m] = data->X[i][l];
        firstStageCrossProducts(data, iv->W, m, iv->WtW);
        if (sweep(iv->WtW, m, 1, m - 1)) {
            model->status = ZEL_ERR_IVAR_SINGULAR;
            return 1;
        }
        firstStageFit(iv, n, l, m);
    }
    return 0;
}

/* ivar -- the first stage: for each error-prone covariate l = 1..px the
 * weighted least-squares regression of X_l on f = (1, Z, T), weights
 * rweight x weight, by sweeping the m x m cross products of [f | X_l] on
 * the m - 1 regressor pivots.  Outside a bootstrap the cross products of
 * every covariate come from one blocked pass over (f, X_1..X_px) and the
 * fitted values from a second, both on the workers.
 *
 * Inputs: data (n, pz, px, pt, X, Z, T, weight, rweight); model, of which
 * only bootstrapping is read.  Outputs: iv->EX (n x px) the fitted values
 * f_i'theta_l, and outside a bootstrap also theta (px q), regvar (px) and
 * the block-diagonal V2 (px q x px q; the blocks between covariates stay
 * 0).  model->status is 0, or 8 when a first-stage matrix is singular:
 * outside a bootstrap that is error 8, inside one the loop stops there with
 * EX partly updated. */
void ivar(Data *data, ZelModel *model, IvarModel *iv)
{
    const int n = data->nobs;
    const int px = data->px;
    const int m = firstStageWidth(data);
    const int q = iv->ncoef;
    const bool trace = checkMessage(MSG_TRACE);
    note(MSG_TRACE, "*** Ivar: Calculating E[X]");
    model->status = ZEL_OK;
    if (model->bootstrapping) {
        firstStageBoot(data, model, iv);
        return;
    }
    IvarPass pass{};
    pass.data = data;
    pass.model = model;
    pass.iv = iv;
    const int rows = q + px;
    const int ld = ivarRoundUp(rows, KERNEL_TILE_ROWS);
    ivarPassInit(&pass, n, rows, static_cast<long>(ld) * ld, 0);
    ivarRunPass(&pass, firstStageTask, pass.stride);
    if (trace) firstStageRegressors(data, iv->W);
    for (int l = 1; l <= px; l++) {
        note(MSG_TRACE, "]]] Variable %d [[[", l);
        if (trace) {
            for (int i = 1; i <= n; i++) iv->W[i][m] = data->X[i][l];
            dmatrixPrint(iv->W, n, m, "W = [1|Z|T|Y] matrix");
        }
        takeFirstStage(pass.sums, ld, q, l, iv->WtW);
        if (trace) dmatrixPrint(iv->WtW, m, m, "W'W");
        const int singular = sweep(iv->WtW, m, 1, m - 1);
        if (singular) {
            ivarPassFree(&pass);
            model->status = ZEL_ERR_IVAR_SINGULAR;
            error(ZEL_ERR_IVAR_SINGULAR, "singular matrix in IVAR.");
        }
        if (trace) dmatrixPrint(iv->WtW, m, m, "sweep (W'W)");
        keepFirstStage(data, iv, l, m);
    }
    pass.coef = &iv->theta[1];
    ivarRunPass(&pass, firstStageFitTask, 0);
    ivarPassFree(&pass);
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(iv->EX, n, px, "E[X]");
    if (trace) {
        dvectorPrint(iv->theta, iv->ntheta, "r->theta");
        dmatrixPrint(iv->V2, iv->ntheta, iv->ntheta, "r->V2");
    }
}

/* ivarBoot -- the bootstrap fit of routine 3 on the resampled copy: the
 * first stage again (E[X] of the resample), then the design with it and the
 * GLM fit.  extra is the IvarModel.  A singular first stage leaves status
 * 8 and no fit. */
void ivarBoot(Data *copy, ZelModel *model, void *extra)
{
    IvarModel *iv = static_cast<IvarModel *>(extra);
    ivar(copy, model, iv);
    if (model->status != ZEL_OK) return;
    makew(copy, model, iv->EX);
    zel(copy, model);
}

/* ------------------------------------------------------------------------ */
/* What both covariances evaluate: the second stage at E[X] */

/* Work arrays of a covariance, allocated on entry, released on exit. */
struct IvarWork {
    double *eta, *mu, *dmu, *d2mu, *V, *dV; /* second stage at E[X] (n) */
    double *g;                              /* second-stage row (p) */
    double *f;                              /* first-stage row (q) */
};

static void ivarWorkInit(const Data *data, const IvarModel *iv, IvarWork *w)
{
    dnvector(6, data->nobs, &w->eta, &w->mu, &w->dmu, &w->d2mu, &w->V, &w->dV);
    w->g = dvector(data->p);
    w->f = dvector(iv->ncoef);
}

static void ivarWorkFree(IvarWork *w)
{
    dnvectorFree(8, w->eta, w->mu, w->dmu, w->d2mu, w->V, w->dV, w->g, w->f);
    *w = IvarWork{};
}

/* g = (1 when the model has an intercept, Z[i][1..pz], Xv[i][1..px]), the
 * second-stage row of observation i over the covariates Xv.  Only the
 * value 1 counts as an intercept, as in the count p. */
static void secondStageRow(const Data *data, double **Xv, int i, double *g)
{
    int r = 1;
    if (data->intercept == 1) g[r++] = 1.0;
    for (int j = 1; j <= data->pz; j++) g[r++] = data->Z[i][j];
    for (int j = 1; j <= data->px; j++) g[r++] = Xv[i][j];
}

/* f = (1, Z[i][1..pz], T[i][1..pt]), the first-stage row of observation i;
 * it has the constant whatever the intercept, as the first stage does. */
static void firstStageRow(const Data *data, int i, double *f)
{
    int r = 1;
    f[r++] = 1.0;
    for (int j = 1; j <= data->pz; j++) f[r++] = data->Z[i][j];
    for (int j = 1; j <= data->pt; j++) f[r++] = data->T[i][j];
}

/* eta[i] = g_i'beta + offset[i] over the covariates Xv (g: room for a row). */
static void secondStagePredictor(const Data *data, const ZelModel *model, double **Xv, double *g,
                                 double *eta)
{
    for (int i = 1; i <= data->nobs; i++) {
        secondStageRow(data, Xv, i, g);
        double s = 0.0;
        for (int j = 1; j <= data->p; j++) s += g[j] * model->beta[j];
        eta[i] = s + data->offset[i];
    }
}

/* The coefficient of error-prone covariate l among the p estimates. */
static double betaX(const Data *data, const ZelModel *model, int l)
{
    return model->beta[data->p - data->px + l];
}

/* eta, mu, its first two derivatives, V and V' at beta with E[X], each
 * dumped at level 6. */
static void secondStageAtEX(Data *data, ZelModel *model, const IvarModel *iv, IvarWork *w)
{
    const int n = data->nobs;
    const bool trace = checkMessage(MSG_TRACE);
    secondStagePredictor(data, model, iv->EX, w->g, w->eta);
    if (trace) dvectorPrint(w->eta, n, "X'beta (eta)");
    invLink(data, model, w->eta, w->mu);
    if (trace) dvectorPrint(w->mu, n, "inverse link");
    d2InvLink(data, model, w->dmu, w->d2mu, w->mu, w->eta);
    if (trace) {
        dvectorPrint(w->dmu, n, "1st derivative inverse link");
        dvectorPrint(w->d2mu, n, "2nd derivative inverse link");
    }
    variance(data, model, w->mu, w->V);
    if (trace) dvectorPrint(w->V, n, "variance");
    dVariance(data, model, w->mu, w->dV);
    if (trace) dvectorPrint(w->dV, n, "1st derivative variance");
}

/* The quasi-likelihood observation score factor (y - mu)/V dmu/deta of
 * observation i, times frequency x weight, frequency being what the
 * caller's sum makes of rweight (see zelScoreFrequency). */
static double scoreFactor(const Data *data, const IvarWork *w, int i, double frequency)
{
    return frequency * data->weight[i] * ((data->y[i] - w->mu[i]) / w->V[i]) * w->dmu[i];
}

/* ------------------------------------------------------------------------ */
/* The stacked sandwich */

/* The same theta-theta block for every covariate: 2..px get covariate 1's. */
static void copyThetaBlocks(const Data *data, IvarModel *iv)
{
    const int p = data->p;
    const int q = iv->ncoef;
    for (int l = 2; l <= data->px; l++) {
        const int base = p + (l - 1) * q;
        for (int j = 1; j <= q; j++)
            for (int k = 1; k <= q; k++) iv->A[base + j][base + k] = iv->A[p + j][p + k];
    }
}

/* The observed-information weight of observation i:
 *   dmu^2/V - (mu - y)(dmu^2 V'/V^2 - d2mu/V),
 * which the prior weights multiply as a whole, as in the GLM's observed
 * information. */
static double observedWeight(const Data *data, const IvarWork *w, int i)
{
    const double V = w->V[i];
    const double d = w->dmu[i];
    return d * d / V - (w->mu[i] - data->y[i]) * (d * d * w->dV[i] / (V * V) - w->d2mu[i] / V);
}

/* Offsets in a sandwich task's sums, with p second-stage parameters, q
 * first-stage coefficients a covariate and h stacked ones: the bread's
 * tiles over the rows (f, g), the meat's tiles over the stacked scores (no
 * run holding several observations), then the head and tail cluster
 * scores, the one-run flag and the outer products of the runs inside the
 * task. */
struct SandwichLayout {
    int ldA, ldB;
    long meat, head, tail, single, outer, stride;
};

static SandwichLayout sandwichLayout(int p, int q, int h)
{
    SandwichLayout o;
    o.ldA = ivarRoundUp(p + q, KERNEL_TILE_ROWS);
    o.ldB = ivarRoundUp(h, KERNEL_TILE_ROWS);
    o.meat = static_cast<long>(o.ldA) * o.ldA;
    o.head = o.meat + static_cast<long>(o.ldB) * o.ldB;
    o.tail = o.head + h;
    o.single = o.tail + h;
    o.outer = o.single + 1;
    o.stride = o.outer + static_cast<long>(h) * h;
    return o;
}

/* M += u u' over h x h elements (0-based, row-major). */
static void addOuterFlat(double *M, const double *u, int h)
{
    for (int j = 0; j < h; j++)
        for (int l = 0; l < h; l++) M[j * h + l] += u[j] * u[l];
}

/* The rows of both stages for the block of len observations at i0: the
 * first stage's in rows 0..q-1 of s.b, then the second stage's design at
 * the fitted covariates (the constant, Z, E[X]) in rows q..q+p-1. */
static void gatherStackedRows(const IvarPass *pass, const IvarScratch &s, int i0, int len)
{
    const Data *data = pass->data;
    const int q = pass->iv->ncoef;
    double **EX = pass->iv->EX;
    gatherFirstStage(data, s, i0, len, 0, s.b);
    int r = q;
    if (data->intercept == 1) s.b[r++] = s.one;
    for (int j = 1; j <= data->pz; j++, r++) {
        s.b[r] = gathered(s, r);
        for (int t = 0; t < len; t++) gathered(s, r)[t] = data->Z[i0 + t][j];
    }
    for (int l = 1; l <= data->px; l++, r++) {
        s.b[r] = gathered(s, r);
        for (int t = 0; t < len; t++) gathered(s, r)[t] = EX[i0 + t][l];
    }
}

/* The sandwich's rows of the block from i0: f (q) in rows 0..q-1, g (p)
 * in rows q..q+p-1, their weights in s.m (the observed-information weight
 * times rweight x weight for g, rweight x weight for f), then the stacked
 * scores o (h) in rows q+p..q+p+h-1: s g and each covariate's
 * frequency x weight x (X_l - EX_l) f. */
static void sandwichRows(const IvarPass *pass, const IvarScratch &s, int i0, int len)
{
    const Data *data = pass->data;
    const IvarWork *w = pass->w;
    const int p = data->p;
    const int q = pass->iv->ncoef;
    double **EX = pass->iv->EX;
    gatherStackedRows(pass, s, i0, len);
    for (int t = 0; t < len; t++) {
        const int i = i0 + t;
        s.vw[t] = data->rweight[i] * data->weight[i];
        s.aw[t] = observedWeight(data, w, i) * s.vw[t];
        const double frequency = zelScoreFrequency(data, i, pass->grouped);
        s.score[t] = scoreFactor(data, w, i, frequency);
        s.spare[t] = frequency * data->weight[i];
    }
    for (int j = 0; j < q; j++) s.m[j] = s.vw;
    for (int j = q; j < q + p; j++) s.m[j] = s.aw;
    const int o = q + p;
    for (int k = 0; k < p; k++) {
        double *row = gathered(s, o + k);
        for (int t = 0; t < len; t++) row[t] = s.score[t] * s.b[q + k][t];
    }
    for (int l = 1; l <= data->px; l++)
        for (int j = 0; j < q; j++) {
            double *row = gathered(s, o + p + (l - 1) * q + j);
            for (int t = 0; t < len; t++)
                row[t] = s.spare[t] * (data->X[i0 + t][l] - EX[i0 + t][l]) * s.b[j][t];
        }
}

/* A sandwich task: the bread's and, without runs of several
 * observations, the meat's cross products of its blocks; with them the
 * sums of the stacked scores over the runs of equal cluster numbers, the
 * first run to the head, the last to the tail, the outer products of the
 * others added. */
static void sandwichTask(void *context, int task, int worker)
{
    const IvarPass *pass = static_cast<const IvarPass *>(context);
    const Data *data = pass->data;
    const int p = data->p;
    const int q = pass->iv->ncoef;
    const int h = p + data->px * q;
    const SandwichLayout L = sandwichLayout(p, q, h);
    double *sums = pass->sums + task * pass->stride;
    for (long e = 0; e < pass->stride; e++) sums[e] = 0.0;
    const IvarScratch s = ivarScratch(pass, worker);
    for (int j = 0; j < h; j++) s.u[j] = 0.0;
    int first, last;
    taskBounds(pass, task, &first, &last);
    bool headClosed = false;
    for (int i0 = first; i0 <= last; i0 += PASS_BLOCK) {
        const int len = last - i0 + 1 < PASS_BLOCK ? last - i0 + 1 : PASS_BLOCK;
        sandwichRows(pass, s, i0, len);
        ivarCrossProducts(s, q + p, len, sums);
        const double **o = s.b + q + p;
        for (int j = 0; j < h; j++) o[j] = gathered(s, q + p + j);
        if (!pass->grouped) {
            /* ivarCrossProducts reads its rows from s.b: the scores' */
            for (int j = 0; j < h; j++) {
                s.b[j] = o[j];
                s.m[j] = s.one;
            }
            ivarCrossProducts(s, h, len, sums + L.meat);
            continue;
        }
        const int *clusters = data->clusters;
        int from = 0;
        for (int t = 0; t < len; t++) {
            const int i = i0 + t;
            if (i > first && clusters[i] != clusters[i - 1]) {
                kernelRowSums(h, o, s.one, from, t, s.u);
                if (!headClosed) {
                    for (int j = 0; j < h; j++) sums[L.head + j] = s.u[j];
                    headClosed = true;
                } else {
                    addOuterFlat(sums + L.outer, s.u, h);
                }
                for (int j = 0; j < h; j++) s.u[j] = 0.0;
                from = t;
            }
        }
        kernelRowSums(h, o, s.one, from, len, s.u);
    }
    if (!pass->grouped) return;
    if (!headClosed) {
        for (int j = 0; j < h; j++) sums[L.head + j] = s.u[j];
        sums[L.single] = 1.0;
    } else {
        for (int j = 0; j < h; j++) sums[L.tail + j] = s.u[j];
    }
}

/* B (h x h) = the sum of o_c o_c' over the runs of equal cluster numbers,
 * from the tasks' heads, tails and inner outer products, in task order: a
 * task's head continues the run open at the end of the task before it
 * when the cluster number carries over.  u is scratch (h, 1-based). */
static void sandwichClusterMeat(const IvarPass *pass, const SandwichLayout &L, int h, double *u,
                                double **B)
{
    const Data *data = pass->data;
    double *outer = dvector(static_cast<long>(h) * h) + 1;
    dvectorZero(u, h);
    for (int t = 0; t < pass->tasks; t++) {
        const double *task = pass->sums + t * pass->stride;
        const int first = 1 + t * PASS_TASK;
        if (t > 0 && data->clusters[first] != data->clusters[first - 1]) {
            addOuterFlat(outer, &u[1], h);
            dvectorZero(u, h);
        }
        for (int j = 0; j < h; j++) u[j + 1] += task[L.head + j];
        if (task[L.single] == 0.0) {
            addOuterFlat(outer, &u[1], h);
            for (int e = 0; e < h * h; e++) outer[e] += task[L.outer + e];
            for (int j = 0; j < h; j++) u[j + 1] = task[L.tail + j];
        }
    }
    addOuterFlat(outer, &u[1], h);
    for (int j = 1; j <= h; j++)
        for (int l = 1; l <= h; l++) B[j][l] = outer[(j - 1) * h + (l - 1)];
    dvectorFree(outer - 1);
}

/* The bread A from the summed tiles over the rows (f, g): beta-beta the
 * g g' block, beta-theta beta_X,l times the g f' block for covariate l,
 * theta-theta the f f' block for every covariate, the rest 0. */
static void sandwichBread(const Data *data, const ZelModel *model, IvarModel *iv, const double *tiles,
                          int ld)
{
    const int p = data->p;
    const int q = iv->ncoef;
    double **A = iv->A;
    for (int k = 1; k <= p; k++)
        for (int j = 1; j <= k; j++) A[k][j] = A[j][k] = tiles[(q + k - 1) * ld + (q + j - 1)];
    for (int l = 1; l <= data->px; l++) {
        const double b = betaX(data, model, l);
        const int base = p + (l - 1) * q;
        for (int k = 1; k <= p; k++)
            for (int j = 1; j <= q; j++) A[k][base + j] = b * tiles[(q + k - 1) * ld + (j - 1)];
    }
    if (data->px > 0)
        for (int j = 1; j <= q; j++)
            for (int k = 1; k <= j; k++) A[p + j][p + k] = A[p + k][p + j] = tiles[(j - 1) * ld + (k - 1)];
}

/* ivarVarSW -- sandwich covariance of the stacked estimating equations of
 * both stages, parameters (beta, theta_1, ..., theta_px), h = p + px q:
 *   Vs = A^-1 B A^-T,
 * A the bread (sandwichBread), B = sum over clusters of o_c o_c', o_c the
 * summed stacked scores of a cluster, each weighted by rweight when some
 * cluster holds several observations and by sqrt(rweight) when each is its
 * own (zelScoreFrequency).  Clusters are runs of consecutive observations with
 * the same cluster number (a number that comes back later starts a new
 * cluster).
 *
 * Expects ivar outside a bootstrap (EX), the second-stage fit (beta) and
 * the link bounds it set.  Outputs: iv->A (its inverse), iv->B, iv->Vs; cov
 * = the beta block of Vs, symmetrized.  Fewer than two clusters leave the
 * meat without variation between clusters: error 36, with status 36 set
 * first, before anything is computed.  A singular A is error 8, with
 * status 8 set first. */
void ivarVarSW(Data *data, ZelModel *model, IvarModel *iv)
{
    const int n = data->nobs;
    const int p = data->p;
    const int q = iv->ncoef;
    const int h = p + data->px * q;
    note(MSG_TRACE, "*** Ivar: Calculating sandwich covariance");
    note(MSG_ALLOC, "ivarVarSW()");
    const int grouped = zelSandwichClusters(data, model);
    IvarWork w;
    ivarWorkInit(data, iv, &w);
    double *u = dvector(h);
    double **T = dmatrix(h, h);

    secondStageAtEX(data, model, iv, &w);
    dmatrixZero(iv->A, h, h);
    dmatrixZero(iv->B, h, h);
    const SandwichLayout L = sandwichLayout(p, q, h);
    IvarPass pass{};
    pass.data = data;
    pass.model = model;
    pass.iv = iv;
    pass.w = &w;
    pass.grouped = grouped;
    ivarPassInit(&pass, n, q + p + h, L.stride, h);
    /* the tiles add pairwise; the runs' scores join in task order */
    ivarRunPass(&pass, sandwichTask, L.head);
    sandwichBread(data, model, iv, pass.sums, L.ldA);
    copyThetaBlocks(data, iv);
    if (grouped) {
        sandwichClusterMeat(&pass, L, h, u, iv->B);
    } else {
        for (int j = 1; j <= h; j++)
            for (int l = 1; l <= j; l++)
                iv->B[j][l] = iv->B[l][j] = pass.sums[L.meat + (j - 1) * L.ldB + (l - 1)];
    }
    ivarPassFree(&pass);
    const bool trace = checkMessage(MSG_TRACE);
    if (trace) {
        dmatrixPrint(iv->A, h, h, "A");
        dmatrixPrint(iv->B, h, h, "B");
    }
    const int singular = inverse(iv->A, h);
    if (singular) {
        model->status = ZEL_ERR_IVAR_SINGULAR;
        error(ZEL_ERR_IVAR_SINGULAR, "Singular matrix in IVAR (Sandwich).");
    }
    if (trace) dmatrixPrint(iv->A, h, h, "inverse(A)");
    matrix_ABtC(iv->Vs, T, iv->A, h, h, iv->B, h, iv->A, h);
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(iv->Vs, h, h, "Vs[]");
    dmatrixCopy(model->cov, iv->Vs, p, p);
    matrix_sym(model->cov, p);

    dvectorFree(u);
    dmatrixFree(T);
    ivarWorkFree(&w);
}

/* ------------------------------------------------------------------------ */
/* Murphy-Topel */

/* s2 = sum of (y - mu~)^2 / (n - p), unweighted, with mu~ the mean at beta
 * and the observed X in place of E[X] (mu~ left in w->mu). */
static double observedResidualVariance(Data *data, ZelModel *model, IvarWork *w)
{
    const int n = data->nobs;
    const bool trace = checkMessage(MSG_TRACE);
    secondStagePredictor(data, model, data->X, w->g, w->eta);
    if (trace) dvectorPrint(w->eta, n, "eta (instruments)");
    invLink(data, model, w->eta, w->mu);
    if (trace) dvectorPrint(w->mu, n, "inverse link (insturments)");
    double s = 0.0;
    for (int i = 1; i <= n; i++) {
        const double e = data->y[i] - w->mu[i];
        s += e * e;
    }
    return s / (n - data->p);
}

/* The Murphy-Topel rows of the block from i0: f (q) in rows 0..q-1, g (p)
 * in rows q..q+p-1, with the weights of the g rows for C (s^2) in s.aw and
 * the score factors s and frequency x weight in s.score and s.spare. */
static void murphyTopelRows(const IvarPass *pass, const IvarScratch &s, int i0, int len)
{
    const Data *data = pass->data;
    const IvarWork *w = pass->w;
    gatherStackedRows(pass, s, i0, len);
    for (int t = 0; t < len; t++) {
        const int i = i0 + t;
        /* C and R are sums over observations, never over clusters */
        const double frequency = zelScoreFrequency(data, i, 0);
        s.score[t] = scoreFactor(data, w, i, frequency) / pass->model->disp;
        s.spare[t] = frequency * data->weight[i];
        s.aw[t] = s.score[t] * s.score[t];
    }
}

/* A Murphy-Topel task: the g f' cross products weighted by s^2 (for C),
 * then for each covariate l those weighted by s x frequency x weight x
 * (X_l - EX_l) / regvar_l (for R; 0 for an exact first stage), each in
 * tiles over the rows (f, g) of its own. */
static void murphyTopelTask(void *context, int task, int worker)
{
    const IvarPass *pass = static_cast<const IvarPass *>(context);
    const Data *data = pass->data;
    const IvarModel *iv = pass->iv;
    const int q = iv->ncoef;
    const int rows = q + data->p;
    const long tiles = static_cast<long>(ivarRoundUp(rows, KERNEL_TILE_ROWS)) * ivarRoundUp(rows, KERNEL_TILE_ROWS);
    double *sums = pass->sums + task * pass->stride;
    for (long e = 0; e < pass->stride; e++) sums[e] = 0.0;
    const IvarScratch s = ivarScratch(pass, worker);
    int first, last;
    taskBounds(pass, task, &first, &last);
    for (int i0 = first; i0 <= last; i0 += PASS_BLOCK) {
        const int len = last - i0 + 1 < PASS_BLOCK ? last - i0 + 1 : PASS_BLOCK;
        murphyTopelRows(pass, s, i0, len);
        for (int j = 0; j < q; j++) s.m[j] = s.one;
        for (int j = q; j < rows; j++) s.m[j] = s.aw;
        ivarCrossProducts(s, rows, len, sums);
        for (int l = 1; l <= data->px; l++) {
            const double regvar = iv->regvar[l];
            for (int t = 0; t < len; t++)
                s.vw[t] = regvar != 0.0 ? s.score[t] * (s.spare[t] * (data->X[i0 + t][l] - iv->EX[i0 + t][l]) / regvar)
                                        : 0.0;
            for (int j = q; j < rows; j++) s.m[j] = s.vw;
            ivarCrossProducts(s, rows, len, sums + l * tiles);
        }
    }
}

/* The trace's dump of each observation's Murphy-Topel scores psi1b = s g,
 * psi1g_l = s beta_X,l f and psi2g_l = sqrt(v) w (X_l - EX_l)/regvar_l f
 * (psi1b, psi1g, psi2g: room for them). */
static void murphyTopelScoresTrace(const Data *data, const ZelModel *model, const IvarModel *iv,
                                   IvarWork *w, double *psi1b, double *psi1g, double *psi2g)
{
    const int p = data->p;
    const int q = iv->ncoef;
    const int nt = iv->ntheta;
    for (int i = 1; i <= data->nobs; i++) {
        secondStageRow(data, iv->EX, i, w->g);
        firstStageRow(data, i, w->f);
        const double frequency = zelScoreFrequency(data, i, 0);
        const double s = scoreFactor(data, w, i, frequency) / model->disp;
        const double root = frequency * data->weight[i];
        for (int k = 1; k <= p; k++) psi1b[k] = s * w->g[k];
        for (int l = 1; l <= data->px; l++) {
            const double b = s * betaX(data, model, l);
            /* An exact first stage (regvar 0) leaves no residual to score: its
             * block is 0, the limit of the product with V2 = regvar x S. */
            const double r = iv->regvar[l] != 0.0
                                 ? root * (data->X[i][l] - iv->EX[i][l]) / iv->regvar[l]
                                 : 0.0;
            const int base = (l - 1) * q;
            for (int j = 1; j <= q; j++) {
                psi1g[base + j] = b * w->f[j];
                psi2g[base + j] = r * w->f[j];
            }
        }
        dvectorPrint(psi1b, p, "psi1b = g2*x     ");
        dvectorPrint(psi1g, nt, "psi1g = g2*beta*z");
        dvectorPrint(psi2g, nt, "psi2g = g1*z     ");
    }
}

/* ivarVarMT -- the Murphy-Topel covariance of the second-stage estimates
 * (Murphy and Topel, J. Bus. Econ. Stat. 3, 1985; Hardin, Stata Journal 2,
 * 2002):
 *   Vmt = V1 + V1 (C V2 C' - C V2 R' - R V2 C') V1,
 * with V1 = disp x (observed information)^-1 the second stage's and V2
 * (from ivar) the first stage's coefficient covariance, and with the cross
 * products over observations
 *   C = sum psi1b psi1g',  R = sum psi1b psi2g',
 *   psi1b = s g,  psi1g_l = s beta_X,l f,  psi2g_l = sqrt(v) w (X_l - EX_l)/regvar_l f,
 *   s = sqrt(v) w (y - mu)/V dmu/deta / disp,
 * the scores of the second stage's quasi-likelihood in beta and theta and of
 * the first stage's Gaussian likelihood in theta.  Both V1 and V2 carry
 * their scale (disp, regvar), so that Vmt is a covariance in the units of
 * the estimates whatever the units of y and X.
 *
 * Also sets the host local "_mtdisp" to s2 ("%f"), the residual variance
 * at the observed X (observedResidualVariance).  Outputs: iv->V1, C, R, Vmt;
 * cov = Vmt, symmetrized.  Its only failure is zelHessianOIM's error 3. */
void ivarVarMT(Data *data, ZelModel *model, IvarModel *iv)
{
    const int n = data->nobs;
    const int p = data->p;
    const int q = iv->ncoef;
    const int nt = iv->ntheta;
    const double disp = model->disp;
    const bool trace = checkMessage(MSG_TRACE);
    note(MSG_TRACE, "*** Ivar: Calculating Murphy-Topel covariance");
    note(MSG_ALLOC, "ivarVarMT()");

    zelHessianOIM(data, model, iv->EX);
    matrix_Ac(iv->V1, model->cov, disp, p, p);
    if (trace) {
        dmatrixPrint(iv->V1, p, p, "V1");
        dmatrixPrint(iv->V2, nt, nt, "V2");
    }
    dmatrixZero(iv->C, p, nt);
    dmatrixZero(iv->R, p, nt);

    IvarWork w;
    ivarWorkInit(data, iv, &w);
    double *psi1b = dvector(p);
    double *psi1g, *psi2g;
    dnvector(2, nt, &psi1g, &psi2g);
    double **M, **M2, **M3, **T;
    dnmatrix(3, p, p, &M, &M2, &M3);
    T = dmatrix(p, nt);

    secondStageAtEX(data, model, iv, &w);
    if (trace) murphyTopelScoresTrace(data, model, iv, &w, psi1b, psi1g, psi2g);
    const int rows = q + p;
    const int ld = ivarRoundUp(rows, KERNEL_TILE_ROWS);
    const long tiles = static_cast<long>(ld) * ld;
    IvarPass pass{};
    pass.data = data;
    pass.model = model;
    pass.iv = iv;
    pass.w = &w;
    ivarPassInit(&pass, n, rows, (data->px + 1) * tiles, 0);
    ivarRunPass(&pass, murphyTopelTask, pass.stride);
    for (int l = 1; l <= data->px; l++) {
        const double b = betaX(data, model, l);
        const double *R = pass.sums + l * tiles;
        const int base = (l - 1) * q;
        for (int k = 1; k <= p; k++)
            for (int j = 1; j <= q; j++) {
                iv->C[k][base + j] = b * pass.sums[(q + k - 1) * ld + (j - 1)];
                iv->R[k][base + j] = R[(q + k - 1) * ld + (j - 1)];
            }
    }
    ivarPassFree(&pass);
    if (trace) {
        dmatrixPrint(iv->C, p, nt, "C");
        dmatrixPrint(iv->R, p, nt, "R");
    }

    /* M = C V2 C' - C V2 R' - R V2 C' */
    matrix_ABtC(M, T, iv->C, p, nt, iv->V2, nt, iv->C, p);
    matrix_ABtC(M2, T, iv->C, p, nt, iv->V2, nt, iv->R, p);
    matrix_ABtC(M3, T, iv->R, p, nt, iv->V2, nt, iv->C, p);
    matrix_AsubB(M, M, M2, p, p);
    matrix_AsubB(M, M, M3, p, p);
    /* Vmt = V1 + V1 M V1 (M2 is free again: the product's scratch) */
    matrix_ABC(iv->Vmt, M2, iv->V1, p, p, M, p, iv->V1, p);
    for (int j = 1; j <= p; j++)
        for (int k = 1; k <= p; k++) iv->Vmt[j][k] += iv->V1[j][k];
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(iv->Vmt, p, p, "Vmt");

    const double s2 = observedResidualVariance(data, model, &w);
    note(MSG_RESULTS, "s2 = %f", s2);
    dmatrixCopy(model->cov, iv->Vmt, p, p);
    setStataResult("_mtdisp", s2);
    matrix_sym(model->cov, p);

    dnvectorFree(3, psi1b, psi1g, psi2g);
    dnmatrixFree(4, M, M2, M3, T);
    ivarWorkFree(&w);
}
