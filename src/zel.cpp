/* zel.cpp -- the GLM engine: the IRLS fit and the covariance estimators
 * built on it.
 *
 * The fit follows McCullagh and Nelder, Generalized Linear Models (2nd ed.,
 * 1989), section 2.5: with eta = X beta + offset, mu = g^-1(eta),
 * working weights w = prior x (dmu/deta)^2 / V(mu) and working response
 * z = (eta - offset) + (y - mu) / (dmu/deta), each iteration solves
 * (X'WX) beta = X'Wz, until the deviance changes by less than eps.
 */
#include <cmath>

#include "stata.h"
#include "zel.h"

/* Starting means for the binomial families: k (y + 1/2) / (k + 1). */
static const double START_SHIFT = 0.5;

/* Row of the first covariate in the design: after the intercept row. */
static int firstCovariateRow(const Data *data)
{
    return data->intercept == 1 ? 2 : 1;
}

/* Standardizes design row j in place and records its mean and standard
 * deviation in the scaling vectors. */
static void standardizeRow(const Data *data, ZelModel *model, int j)
{
    double mean;
    double var;
    getMeanVariance(model->design[j], data->nobs, &mean, &var);
    const double sigma = sqrt(var);
    model->scaleMean[j] = mean;
    model->scaleSigma[j] = sigma;
    for (int i = 1; i <= data->nobs; i++) model->design[j][i] = (model->design[j][i] - mean) / sigma;
}

/* Standardizes the covariate rows: the error-free ones only when scaleZ is
 * set (otherwise an earlier fit did it), the error-prone ones always. */
static void scaleDesign(const Data *data, ZelModel *model)
{
    note(MSG_RESULTS, "Scaling data. IRLS numbers below use scaled data!");
    if (data->intercept == 1) {
        model->scaleMean[1] = 0.0;
        model->scaleSigma[1] = 1.0;
    }
    const int j0 = firstCovariateRow(data);
    if (model->scaleZ)
        for (int j = j0; j < j0 + data->pz; j++) standardizeRow(data, model, j);
    for (int j = j0 + data->pz; j < j0 + data->pz + data->px; j++) standardizeRow(data, model, j);
    if (checkMessage(MSG_TRACE)) {
        dvectorPrint(model->scaleMean, data->p, "Scaling vector (mean )");
        dvectorPrint(model->scaleSigma, data->p, "Scaling vector (sigma)");
    }
}

/* Starting estimates on the scale of the (possibly standardized) design:
 * b'_j = b_j s_j and b'_1 = b_1 + sum of m_j b_j. */
static void scaledStart(const Data *data, ZelModel *model)
{
    const int p = data->p;
    dvectorCopy(model->beta, model->start, p);
    if (!model->scale) return;
    for (int j = 2; j <= p; j++) model->beta[j] = model->start[j] * model->scaleSigma[j];
    double shift = 0.0;
    for (int j = 2; j <= p; j++) shift += model->scaleMean[j] / model->scaleSigma[j] * model->beta[j];
    model->beta[1] = model->start[1] + shift;
}

/* The inverse of scaledStart for the estimates. */
static void unscaleBeta(const Data *data, ZelModel *model)
{
    const int p = data->p;
    for (int j = 2; j <= p; j++) model->beta[j] /= model->scaleSigma[j];
    double shift = 0.0;
    for (int j = 2; j <= p; j++) shift += model->beta[j] * model->scaleMean[j];
    model->beta[1] -= shift;
    if (checkMessage(MSG_RESULTS))
        dvectorPrint(model->beta, p, "IRLS done. Unscaled parameter estimates");
}

/* ------------------------------------------------------------------------ */
/* Blocked passes
 *
 * Every pass over the observations runs block by block: a block of
 * ZEL_BLOCK consecutive observations is small enough to stay in cache
 * while everything the pass needs of it is computed (predictor, means,
 * derivatives, weights, deviance terms) and added into the cross products.
 * ZEL_TASK_BLOCKS consecutive blocks make a task, which adds its blocks in
 * order into partial sums of its own; the tasks' sums are then added
 * pairwise in task order.  Block and task bounds depend on n only, so the
 * sums come out the same to the bit whatever the number of threads that
 * share the tasks; and each sum is a short chain of short sums, more
 * accurate than one running sum over all n terms. */

/* Observations per block. */
static const int ZEL_BLOCK = 256;

/* Blocks per task. */
static const int ZEL_TASK_BLOCKS = 16;

/* Observations per task. */
static const int ZEL_TASK = ZEL_BLOCK * ZEL_TASK_BLOCKS;

/* Fewer observations than this are not worth waking the workers for: the
 * calling thread runs every task itself. */
static const int ZEL_THREAD_MIN_OBSERVATIONS = 8 * ZEL_TASK;

/* Doubles of block scratch per worker besides the rows: eta, mu, dmu, var,
 * W, Wz, d2mu, dvar, the scores, a row of zeros and a row of ones. */
enum { PASS_BLOCK_VECTORS = 11 };

/* Scalars of a task's sums, after its tiles; the first IRLS pass also
 * counts the observations whose weight, rweight or denominator is not 1
 * and whose offset is not +0. */
enum {
    SUM_DEV = 0,
    SUM_PEARSON = 1,
    SUM_RWEIGHT = 2,
    SUM_ADJUSTED = 3,
    SUM_WEIGHT_VARIES = 4,
    SUM_RWEIGHT_VARIES = 5,
    SUM_K_VARIES = 6,
    SUM_OFFSET_VARIES = 7,
    SUM_SCALARS = 8
};

enum PassKind {
    PASS_START,    /* IRLS iteration 1: means from the data, then eta = g(mu) */
    PASS_IRLS,     /* later iterations: eta from the design and beta */
    PASS_VARIANCE, /* zelVariance: eta, mu, var, Pearson and deviance */
    PASS_EIM,      /* expected information */
    PASS_OIM,      /* observed information */
    PASS_SANDWICH  /* cluster scores of the sandwich */
};

static int roundUp(int count, int multiple)
{
    return (count + multiple - 1) / multiple * multiple;
}

/* Rows of the two operands of kernelCrossTiles: the p covariate rows to be
 * weighted and one more (X'Wz, or zeros), and the p covariate rows, both
 * padded to whole tiles. */
static int passRowsA(int p)
{
    return roundUp(p + 1, KERNEL_TILE_ROWS);
}

static int passRowsB(int p)
{
    return roundUp(p, KERNEL_TILE_COLS);
}

static int passTasksFor(int n)
{
    return (n + ZEL_TASK - 1) / ZEL_TASK;
}

/* Offsets in a task's sums: tiles, scalars, then the sandwich's head and
 * tail cluster scores, its one-run flag and the outer products of the
 * clusters that lie inside the task. */
static int sumScalars(int p)
{
    return passRowsA(p) * passRowsB(p);
}

static int sumHead(int p)
{
    return sumScalars(p) + SUM_SCALARS;
}

static int sumTail(int p)
{
    return sumHead(p) + p;
}

static int sumSingle(int p)
{
    return sumTail(p) + p;
}

static int sumOuter(int p)
{
    return sumSingle(p) + 1;
}

void zelWorkspace(ZelModel *model, int n, int p)
{
    const int tasks = passTasksFor(n);
    const int workers = n < ZEL_THREAD_MIN_OBSERVATIONS ? 1 : threadCount();
    /* a problem smaller than a block needs scratch for its n only */
    const int block = n < ZEL_BLOCK ? (n > 0 ? n : 1) : ZEL_BLOCK;
    if (model->passSums != nullptr && model->passP == p && tasks <= model->passTasks &&
        workers <= model->passWorkers && block <= model->passBlock)
        return;
    dnvectorFree(2, model->passSums, model->passScratch);
    freeMemory(model->passRows);
    model->passP = p;
    model->passTasks = tasks;
    model->passWorkers = workers;
    model->passBlock = block;
    model->passStride = sumOuter(p) + p * p;
    model->passScratchSize =
        static_cast<long>(passRowsB(p) + PASS_BLOCK_VECTORS) * block + p;
    /* a, its multipliers, b */
    model->passRowCount = 2 * passRowsA(p) + passRowsB(p);
    model->passSums = dvector(static_cast<long>(tasks) * model->passStride);
    model->passScratch = dvector(workers * model->passScratchSize);
    model->passRows =
        static_cast<double **>(memory(static_cast<long>(workers) * model->passRowCount, sizeof(double *)));
}

/* One pass: what it reads, and where its tasks write. */
struct Pass {
    PassKind kind;
    const Data *data;
    ZelModel *model;
    double **Xv;        /* observed error-prone covariates (post-fit passes) */
    int p;
    int tasks;
    int grouped;        /* sandwich: the observations are grouped in clusters */
    double ybar;        /* PASS_START: the mean response */
    double *keepEta;    /* when not null (1-based, n): eta is kept here */
    double *keepW;      /* when not null: dmu and var are kept in the model, */
    double *keepWz;     /* W and Wz here (1-based, n), for the trace */
    /* IRLS passes after the first: the columns found constant (weights and
     * denominators 1, offsets +0), which the blocks then read from the
     * scratch's constant rows instead of memory */
    bool unitWeight, unitRweight, unitK, zeroOffset;
};

/* One worker's block scratch, 0-based over the block. */
struct PassScratch {
    double *eta, *mu, *dmu, *var, *W, *Wz, *d2mu, *dvar, *score, *zero, *one, *u;
    double **a; /* rows of the first operand (passRowsA) */
    double **m; /* their multipliers (passRowsA) */
    double **b; /* rows of the second (passRowsB) */
    double *covariates; /* room for the p gathered covariate rows */
};

static PassScratch passScratch(const Pass *pass, int worker)
{
    const ZelModel *model = pass->model;
    const int p = pass->p;
    const long room = model->passBlock;
    double *base = &model->passScratch[1] + static_cast<long>(worker) * model->passScratchSize;
    PassScratch s;
    double **vectors[PASS_BLOCK_VECTORS] = {&s.eta, &s.mu,   &s.dmu,   &s.var,  &s.W,
                                            &s.Wz,  &s.d2mu, &s.dvar,  &s.score, &s.zero, &s.one};
    for (int v = 0; v < PASS_BLOCK_VECTORS; v++) *vectors[v] = base + static_cast<long>(v) * room;
    s.covariates = base + static_cast<long>(PASS_BLOCK_VECTORS) * room;
    s.u = s.covariates + static_cast<long>(passRowsB(p)) * room;
    s.a = model->passRows + static_cast<long>(worker) * model->passRowCount;
    s.m = s.a + passRowsA(p);
    s.b = s.m + passRowsA(p);
    return s;
}

/* x_i = (1 when there is an intercept, Z[i][1..pz], Xv[i][1..px]) for the
 * len observations from i0, into the rows of s.b (0-based over the block),
 * the padding rows pointing at zeros. */
static void gatherCovariates(const Pass *pass, const PassScratch &s, int i0, int len)
{
    const Data *data = pass->data;
    const long room = pass->model->passBlock;
    for (int j = 0; j < passRowsB(pass->p); j++)
        s.b[j] = j < pass->p ? s.covariates + static_cast<long>(j) * room : s.zero;
    int r = 0;
    if (data->intercept == 1) {
        for (int t = 0; t < len; t++) s.b[0][t] = 1.0;
        r = 1;
    }
    if (data->zInDesign) {
        /* the unscaled design's own rows: the same values Z would hold */
        for (int j = 1; j <= data->pz; j++) {
            const double *row = &pass->model->design[r + j][i0];
            for (int t = 0; t < len; t++) s.b[r + j - 1][t] = row[t];
        }
    } else {
        for (int t = 0; t < len && data->pz > 0; t++) {
            const double *zi = data->Z[i0 + t];
            for (int j = 1; j <= data->pz; j++) s.b[r + j - 1][t] = zi[j];
        }
    }
    r += data->pz;
    for (int t = 0; t < len && data->px > 0; t++) {
        const double *xi = pass->Xv[i0 + t];
        for (int j = 1; j <= data->px; j++) s.b[r + j - 1][t] = xi[j];
    }
}

/* Points s.b at the design's rows for the block from i0; the intercept's
 * row, ones (makew writes them and the scaling leaves them), at the
 * scratch's row of ones. */
static void designRows(const Pass *pass, const PassScratch &s, int i0)
{
    for (int j = 0; j < passRowsB(pass->p); j++)
        s.b[j] = j < pass->p ? &pass->model->design[j + 1][i0] : s.zero;
    if (pass->data->intercept == 1) s.b[0] = s.one;
}

/* The number of the len values from x that differ from value (as bits,
 * so that -0 differs from +0). */
static double countDiffering(const double *x, int len, double value)
{
    int differ = 0;
    for (int t = 0; t < len; t++) differ += x[t] != value || std::signbit(x[t]) != std::signbit(value);
    return differ;
}

/* sums += the weighted cross products of the block: tiles of a'b with a
 * the p rows x_j w, then extra (or zeros), the rest zeros. */
static void addCrossProducts(const Pass *pass, const PassScratch &s, const double *w,
                             const double *extra, int len, double *sums)
{
    const int p = pass->p;
    const int rowsA = passRowsA(p);
    for (int j = 0; j < rowsA; j++) {
        s.a[j] = j < p ? s.b[j] : s.zero;
        s.m[j] = j < p ? const_cast<double *>(w) : s.one;
    }
    if (extra != nullptr) s.a[p] = const_cast<double *>(extra);
    kernelCrossTiles(rowsA, s.a, s.m, passRowsB(p), s.b, len, sums, passRowsB(p));
}

/* Cache lines of doubles, for the prefetches. */
enum { CACHE_LINE_DOUBLES = 8 };

/* Asks for part of the next block's design rows and responses while this
 * block computes: the predictor reads every block's rows from memory once,
 * and without the requests it would wait for them with the arithmetic
 * units idle.  The block's stages each ask for a share (part of parts), so
 * that the requests do not queue up all at once.  (Into the second-level
 * cache: the block's own rows fill the first.) */
static void prefetchNextBlock(const Pass *pass, int i0, int len, int part, int parts)
{
    const Data *data = pass->data;
    const int next = i0 + len;
    /* only the passes with a predictor ask ahead */
    if (pass->kind != PASS_IRLS || next > data->nobs) return;
    const int count = data->nobs - next + 1 < ZEL_BLOCK ? data->nobs - next + 1 : ZEL_BLOCK;
    const int j0 = data->intercept == 1 ? 2 : 1;
    /* rows j0..p, then y as row p + 1 */
    const int rows = pass->p + 2 - j0;
    const int from = j0 + rows * part / parts;
    const int to = j0 + rows * (part + 1) / parts;
    for (int j = from; j < to; j++) {
        const double *row = j <= pass->p ? &pass->model->design[j][next] : &data->y[next];
        for (int t = 0; t < count; t += CACHE_LINE_DOUBLES) __builtin_prefetch(row + t, 0, 2);
    }
}

/* The stages of an IRLS block that ask for a share of the next block. */
enum { PREFETCH_PARTS = 4 };

/* The IRLS block: eta and mu (kept in the model), the deviance, then the
 * working weights and response and X'WX, X'Wz. */
static void irlsBlock(const Pass *pass, const PassScratch &s, int i0, int len, double *sums)
{
    const Data *data = pass->data;
    ZelModel *model = pass->model;
    const int p = pass->p;
    const double *k = pass->unitK ? s.one : &data->k[i0];
    const double *y = &data->y[i0];
    const double *offset = pass->zeroOffset ? s.zero : &data->offset[i0];
    const double *rweight = pass->unitRweight ? s.one : &data->rweight[i0];
    const double *weight = pass->unitWeight ? s.one : &data->weight[i0];
    /* the iterations' eta and mu stay in the block's scratch but for the
     * trace, which lists them: zelVariance computes them at the estimate */
    const bool keep = pass->keepW != nullptr;
    double *eta = keep ? &model->eta[i0] : s.eta;
    double *mu = keep ? &model->mu[i0] : s.mu;
    designRows(pass, s, i0);
    if (pass->kind == PASS_START) {
        double *scalars = sums + sumScalars(p);
        scalars[SUM_WEIGHT_VARIES] += countDiffering(weight, len, 1.0);
        scalars[SUM_RWEIGHT_VARIES] += countDiffering(rweight, len, 1.0);
        scalars[SUM_K_VARIES] += countDiffering(k, len, 1.0);
        scalars[SUM_OFFSET_VARIES] += countDiffering(offset, len, 0.0);
        if (model->family == FAMILY_BERNOULLI || model->family == FAMILY_BINOMIAL) {
            for (int t = 0; t < len; t++) mu[t] = k[t] * (y[t] + START_SHIFT) / (k[t] + 1.0);
        } else {
            for (int t = 0; t < len; t++) mu[t] = (y[t] + pass->ybar) / 2.0;
        }
        fwdLinkBlock(model, len, k, mu, eta);
    } else {
        const int j0 = data->intercept == 1 ? 1 : 0;
        kernelPredictor(p - j0, s.b + j0, &model->beta[1 + j0], j0 == 1 ? model->beta[1] : 0.0,
                        offset, len, eta);
        prefetchNextBlock(pass, i0, len, 0, PREFETCH_PARTS);
        invLinkBlock(model, len, k, eta, mu);
        sums[sumScalars(p) + SUM_ADJUSTED] += muBoundsBlock(model, len, k, mu);
    }
    DevianceTerms terms = devianceTerms(data, model, i0, model->mu);
    terms.weight = weight;
    terms.rweight = rweight;
    terms.k = k;
    terms.mu = mu;
    sums[sumScalars(p) + SUM_DEV] += devianceBlock(model->family, len, &terms);
    prefetchNextBlock(pass, i0, len, 1, PREFETCH_PARTS);

    double *dmu = keep ? &model->dmu[i0] : s.dmu;
    double *var = keep ? &model->var[i0] : s.var;
    double *W = keep ? &pass->keepW[i0] : s.W;
    double *Wz = keep ? &pass->keepWz[i0] : s.Wz;
    linkDerivativesBlock(model, len, k, dmu, nullptr, mu, eta);
    varianceBlock(model, len, k, mu, var);
    prefetchNextBlock(pass, i0, len, 2, PREFETCH_PARTS);
    const KernelWeightTerms weightTerms{rweight, weight, dmu, var, eta, offset, y, mu};
    kernelWorkingWeights(len, &weightTerms, W, Wz);
    prefetchNextBlock(pass, i0, len, 3, PREFETCH_PARTS);
    addCrossProducts(pass, s, W, Wz, len, sums);
}

/* eta, mu and var over the observed covariates (kept in the model), with
 * the Pearson and deviance sums. */
static void varianceBlockPass(const Pass *pass, const PassScratch &s, int i0, int len, double *sums)
{
    const Data *data = pass->data;
    ZelModel *model = pass->model;
    const double *k = &data->k[i0];
    double *eta = &model->eta[i0];
    double *mu = &model->mu[i0];
    double *var = &model->var[i0];
    gatherCovariates(pass, s, i0, len);
    kernelPredictor(pass->p, s.b, &model->beta[1], 0.0, &data->offset[i0], len, eta);
    invLinkBlock(model, len, k, eta, mu);
    double *scalars = sums + sumScalars(pass->p);
    scalars[SUM_ADJUSTED] += muBoundsBlock(model, len, k, mu);
    varianceBlock(model, len, k, mu, var);
    const DevianceTerms terms = devianceTerms(data, model, i0, model->mu);
    scalars[SUM_PEARSON] += pearsonBlock(len, &terms, var);
    double R = 0.0;
    for (int t = 0; t < len; t++) R += terms.rweight[t];
    scalars[SUM_RWEIGHT] += R;
    scalars[SUM_DEV] += devianceBlock(model->family, len, &terms);
}

/* The information of the block at the model's eta, mu and var: the
 * expected (dmu kept in the model) or the observed one (dmu kept, and d2mu
 * and dvar when the model has room for them). */
static void informationBlock(const Pass *pass, const PassScratch &s, int i0, int len, double *sums)
{
    const Data *data = pass->data;
    ZelModel *model = pass->model;
    const double *k = &data->k[i0];
    const double *mu = &model->mu[i0];
    const double *eta = &model->eta[i0];
    const double *V = &model->var[i0];
    const double *y = &data->y[i0];
    const double *rweight = &data->rweight[i0];
    const double *weight = &data->weight[i0];
    double *dmu = &model->dmu[i0];
    gatherCovariates(pass, s, i0, len);
    if (pass->kind == PASS_EIM) {
        linkDerivativesBlock(model, len, k, dmu, nullptr, mu, eta);
        for (int t = 0; t < len; t++) {
            const double d = dmu[t];
            s.W[t] = rweight[t] * weight[t] * d * d / V[t];
        }
    } else {
        /* rweight x weight x (d^2 / V - (mu - y)(d^2 V' / V^2 - d2 / V)):
         * the prior weights multiply the whole weight, as they multiply the
         * whole log-likelihood term */
        /* kept in the model only for the trace; else the block's own */
        double *dV = model->dvar != nullptr ? &model->dvar[i0] : s.dvar;
        double *d2mu = model->d2mu != nullptr ? &model->d2mu[i0] : s.d2mu;
        dVarianceBlock(model, len, k, mu, dV);
        linkDerivativesBlock(model, len, k, dmu, d2mu, mu, eta);
        for (int t = 0; t < len; t++) {
            const double d = dmu[t];
            s.W[t] = rweight[t] * weight[t] *
                     (d * d / V[t] - (mu[t] - y[t]) * (d * d * dV[t] / (V[t] * V[t]) - d2mu[t] / V[t]));
        }
    }
    addCrossProducts(pass, s, s.W, nullptr, len, sums);
}

/* M += u u' over p x p elements (0-based, row-major). */
static void addOuter(double *M, const double *u, int p)
{
    for (int j = 0; j < p; j++)
        for (int l = 0; l < p; l++) M[j * p + l] += u[j] * u[l];
}

/* The sandwich's state inside one task: the score of the cluster run
 * being summed (in the worker's scratch) and whether the task's first run
 * has ended. */
struct RunState {
    bool headClosed;
};

/* Ends the run whose score is in s.u: the task's first run goes to its
 * head, a later one adds its outer product to the task's. */
static void closeRun(const Pass *pass, const PassScratch &s, RunState *state, double *sums)
{
    const int p = pass->p;
    if (!state->headClosed) {
        for (int j = 0; j < p; j++) sums[sumHead(p) + j] = s.u[j];
        state->headClosed = true;
    } else {
        addOuter(sums + sumOuter(p), s.u, p);
    }
    for (int j = 0; j < p; j++) s.u[j] = 0.0;
}

/* The sandwich block: eta, mu, dmu and V at beta over the observed
 * covariates, each observation's score f x weight x (y - mu) / V x dmu,
 * and the sums of score x x_i over the runs of equal cluster numbers. */
static void sandwichBlock(const Pass *pass, const PassScratch &s, int i0, int len, int taskFirst,
                          RunState *state, double *sums)
{
    const Data *data = pass->data;
    ZelModel *model = pass->model;
    const double *k = &data->k[i0];
    const double *y = &data->y[i0];
    double *eta = pass->keepEta != nullptr ? &pass->keepEta[i0] : s.eta;
    gatherCovariates(pass, s, i0, len);
    kernelPredictor(pass->p, s.b, &model->beta[1], 0.0, &data->offset[i0], len, eta);
    invLinkBlock(model, len, k, eta, s.mu);
    sums[sumScalars(pass->p) + SUM_ADJUSTED] += muBoundsBlock(model, len, k, s.mu);
    linkDerivativesBlock(model, len, k, s.dmu, nullptr, s.mu, eta);
    varianceBlock(model, len, k, s.mu, s.var);
    for (int t = 0; t < len; t++)
        s.score[t] = zelScoreFrequency(data, i0 + t, pass->grouped) * data->weight[i0 + t] *
                     ((y[t] - s.mu[t]) / s.var[t]) * s.dmu[t];
    const int *clusters = data->clusters;
    int from = 0;
    for (int t = 0; t < len; t++) {
        const int i = i0 + t;
        if (i > taskFirst && clusters[i] != clusters[i - 1]) {
            kernelRowSums(pass->p, s.b, s.score, from, t, s.u);
            closeRun(pass, s, state, sums);
            from = t;
        }
    }
    kernelRowSums(pass->p, s.b, s.score, from, len, s.u);
}

/* Task t of a pass: its blocks in order into its own sums. */
static void passTask(void *context, int task, int worker)
{
    const Pass *pass = static_cast<const Pass *>(context);
    const ZelModel *model = pass->model;
    const int p = pass->p;
    double *sums = &model->passSums[1] + static_cast<long>(task) * model->passStride;
    for (int e = 0; e < model->passStride; e++) sums[e] = 0.0;
    const PassScratch s = passScratch(pass, worker);
    const int first = 1 + task * ZEL_TASK;
    const int last = first + ZEL_TASK - 1 < pass->data->nobs ? first + ZEL_TASK - 1 : pass->data->nobs;
    RunState state{false};
    for (int j = 0; j < p; j++) s.u[j] = 0.0;
    for (int t = 0; t < model->passBlock; t++) s.one[t] = 1.0;
    for (int i0 = first; i0 <= last; i0 += ZEL_BLOCK) {
        const int len = last - i0 + 1 < ZEL_BLOCK ? last - i0 + 1 : ZEL_BLOCK;
        switch (pass->kind) {
        case PASS_START:
        case PASS_IRLS:
            irlsBlock(pass, s, i0, len, sums);
            break;
        case PASS_VARIANCE:
            varianceBlockPass(pass, s, i0, len, sums);
            break;
        case PASS_EIM:
        case PASS_OIM:
            informationBlock(pass, s, i0, len, sums);
            break;
        case PASS_SANDWICH:
            sandwichBlock(pass, s, i0, len, first, &state, sums);
            break;
        }
    }
    if (pass->kind == PASS_SANDWICH) {
        if (!state.headClosed) {
            for (int j = 0; j < p; j++) sums[sumHead(p) + j] = s.u[j];
            sums[sumSingle(p)] = 1.0;
        } else {
            for (int j = 0; j < p; j++) sums[sumTail(p) + j] = s.u[j];
        }
    }
}

/* Runs a pass over data's observations on the calling thread and the
 * workers, then adds the tasks' tiles and scalars pairwise in task order
 * into task 0's.  Returns task 0's sums. */
static double *runPass(Pass *pass)
{
    ZelModel *model = pass->model;
    const int n = pass->data->nobs;
    zelWorkspace(model, n, pass->p);
    pass->tasks = passTasksFor(n);
    int threads = n < ZEL_THREAD_MIN_OBSERVATIONS ? 1 : threadCount();
    if (threads > model->passWorkers) threads = model->passWorkers;
    threadRun(pass->tasks, threads, passTask, pass);

    double *sums = &model->passSums[1];
    const int count = sumHead(pass->p);
    const long stride = model->passStride;
    for (int step = 1; step < pass->tasks; step *= 2)
        for (int t = 0; t + step < pass->tasks; t += 2 * step) {
            double *into = sums + t * stride;
            const double *from = sums + (t + step) * stride;
            for (int e = 0; e < count; e++) into[e] += from[e];
        }
    return sums;
}

/* M = the p x p lower triangle of the tiles, mirrored; v, when not null,
 * = row p of the tiles (X'Wz). */
static void takeCrossProducts(const double *tiles, int p, double **M, double *v)
{
    const int ld = passRowsB(p);
    for (int j = 0; j < p; j++)
        for (int l = 0; l <= j; l++) M[j + 1][l + 1] = M[l + 1][j + 1] = tiles[j * ld + l];
    if (v != nullptr)
        for (int j = 0; j < p; j++) v[j + 1] = tiles[p * ld + j];
}

/* One IRLS update from the pass's X'WX and X'Wz (in cov and XtWz):
 * X'WX inverted into cov, beta = (X'WX)^-1 X'Wz.  Returns 1 when X'WX is
 * singular (beta unchanged). */
static int irlsUpdate(Data *data, ZelModel *model, const Pass *pass)
{
    const int n = data->nobs;
    const int p = data->p;
    const bool trace = checkMessage(MSG_TRACE);
    if (trace) {
        dvectorPrint(model->dmu, n, "1st derivative inverse link");
        dvectorPrint(model->var, n, "variance");
        dvectorPrint(pass->keepW, n, "W");
        dvectorPrint(pass->keepWz, n, "Wz");
        dmatrixPrint(model->cov, p, p, "X'WX matrix");
        dvectorPrint(model->XtWz, p, "X'Wz vector");
    }
    const int singular = inverse(model->cov, p);
    if (singular) return 1;
    if (trace) dmatrixPrint(model->cov, p, p, "X'tX inverse");
    for (int j = 1; j <= p; j++) {
        double s = 0.0;
        for (int l = 1; l <= p; l++) s += model->cov[j][l] * model->XtWz[l];
        model->beta[j] = s;
    }
    return 0;
}

/* The coefficient rule of a fit with btol > 0: the largest relative change
 * max_j |b_j - l_j| / |b_j| of the estimates b (taken back to the unscaled
 * covariates when the design is standardized) against l, those of the
 * iteration before (model->betaLast), which b then replaces.  A change
 * from 0 to 0 is 0, from anything else to 0 infinite. */
static double coefficientChange(const Data *data, ZelModel *model)
{
    const int p = data->p;
    const bool scaled = model->scale != 0; /* only with an intercept, in row 1 */
    double change = 0.0, shift = 0.0;
    for (int j = p; j >= 1; j--) { /* the intercept last: it takes the slopes' shift */
        double b = model->beta[j];
        if (scaled && j > 1) {
            b /= model->scaleSigma[j];
            shift += b * model->scaleMean[j];
        } else if (scaled) {
            b -= shift;
        }
        const double step = fabs(b - model->betaLast[j]);
        if (step > 0.0) change = fmax(change, step / fabs(b));
        model->betaLast[j] = b;
    }
    return change;
}

/* zel -- fits the GLM of model to data by IRLS.
 *
 * Input: data (n, p, y, offset, weights, k) and model with its settings and
 * a design filled by makew.  Iteration 1 starts from means taken from the
 * data; later iterations from the current beta.  Each iteration is one
 * blocked pass: eta, mu and the deviance, and with them the working
 * weights and response and X'WX, X'Wz, which the update uses unless the
 * fit has converged.  The fit has converged in iteration b >= 2 when the
 * deviance changed by less than eps since iteration b - 1; beta is then
 * the estimate of the update of iteration b - 1, and eta, mu and dev
 * belong to it.  With btol > 0 it must besides be iteration 3 or later,
 * and the estimates must have changed since iteration b - 1 by at most
 * btol of their size (coefficientChange), or by no less than they changed
 * the iteration before: a change that stops shrinking is the rounding of
 * the solve, which no further iteration reduces.  A deviance that is not
 * a finite number ends the fit as not converged.
 *
 * Output in model: beta (for the unscaled covariates), status (0, 3 for a
 * singular X'WX, 4 for no convergence), niter, dev, XtWz and cov =
 * (X'WX)^-1 from the last update (and, at level 6, its eta, mu, dmu and
 * var; else the iterations keep those in the passes' scratch, and
 * zelVariance computes eta and mu at the estimate).
 * With abortOnError set a failure raises error 3 or 4 instead of
 * returning. */
void zel(Data *data, ZelModel *model)
{
    const int n = data->nobs;
    const int p = data->p;
    note(MSG_TRACE, "*** Entering IRLS");
    if (data->nobs < 1) {
        /* no observation gives an X'WX of zeros: singular, as the first
         * update would find (and the design has no rows to scale) */
        model->status = ZEL_ERR_SINGULAR;
        if (model->abortOnError) error(ZEL_ERR_SINGULAR, "Singular matrix in ZEL.");
        return;
    }
    if (model->scale) scaleDesign(data, model);
    if (!model->haveStart) error(ZEL_ERR_NO_START, "ZEL starting values must be supplied.");
    scaledStart(data, model);
    if (checkMessage(MSG_RESULTS)) dvectorPrint(model->beta, p, "initial parameter estimates");

    invLinkBounds(model);
    model->status = ZEL_OK;
    bool converged = false;
    int iterations = 0;
    double previous = 0.0;
    double lastChange = HUGE_VAL; /* the coefficient rule's change of the iteration before */
    const bool trace = checkMessage(MSG_TRACE);
    Pass pass{};
    pass.data = data;
    pass.model = model;
    pass.p = p;
    if (trace) dnvector(2, n, &pass.keepW, &pass.keepWz);
    for (int b = 1; b <= model->iter && !converged; b++) {
        iterations = b;
        note(MSG_TRACE, "]]] IRLS iteration #%d [[[", b);
        if (!threadInTask()) handleWinMessages(0); /* a replicate batch polls between fits */
        pass.kind = b == 1 ? PASS_START : PASS_IRLS;
        if (b == 1 && model->family != FAMILY_BERNOULLI && model->family != FAMILY_BINOMIAL) {
            double ybar = 0.0;
            for (int i = 1; i <= n; i++) ybar += data->y[i];
            pass.ybar = ybar / n;
        }
        const double *sums = runPass(&pass);
        const double *scalars = sums + sumScalars(p);
        if (b == 1) {
            pass.unitWeight = scalars[SUM_WEIGHT_VARIES] == 0.0;
            pass.unitRweight = scalars[SUM_RWEIGHT_VARIES] == 0.0;
            pass.unitK = scalars[SUM_K_VARIES] == 0.0;
            pass.zeroOffset = scalars[SUM_OFFSET_VARIES] == 0.0;
        }
        if (trace) {
            if (b == 1) {
                dvectorPrint(model->mu, n, "initial mu");
                dvectorPrint(model->eta, n, "initial eta");
            } else {
                dvectorPrint(model->eta, n, "X'beta (eta)");
                noteMuBounds(static_cast<int>(scalars[SUM_ADJUSTED]));
                dvectorPrint(model->mu, n, "inverse link");
            }
        }
        const double deviance = scalars[SUM_DEV];
        model->dev = deviance;
        note(MSG_RESULTS, "Deviance: %10.6f", deviance);
        if (!std::isfinite(deviance)) break;
        bool settled = true; /* the coefficient rule, when there is one */
        if (model->btol > 0.0 && b > 1) {
            const double change = coefficientChange(data, model);
            settled = b > 2 && (change <= model->btol || change >= lastChange);
            lastChange = b > 2 ? change : HUGE_VAL;
        }
        if (b > 1 && !(fabs(deviance - previous) >= model->eps) && settled) {
            converged = true;
            break;
        }
        previous = deviance;
        takeCrossProducts(sums, p, model->cov, model->XtWz);
        const int singular = irlsUpdate(data, model, &pass);
        if (singular) {
            model->status = ZEL_ERR_SINGULAR;
            if (trace) dnvectorFree(2, pass.keepW, pass.keepWz);
            if (model->abortOnError) error(ZEL_ERR_SINGULAR, "Singular matrix in ZEL.");
            break;
        }
    }
    if (trace && model->status == ZEL_OK) dnvectorFree(2, pass.keepW, pass.keepWz);

    if (model->status == ZEL_OK) {
        model->niter = iterations;
        if (!converged) {
            model->status = ZEL_ERR_NO_CONVERGENCE;
            if (model->abortOnError && model->keepUnconverged)
                reportError(ZEL_ERR_NO_CONVERGENCE, "Failed to converge in ZEL after %d iterations.", model->niter);
            else if (model->abortOnError)
                error(ZEL_ERR_NO_CONVERGENCE, "Failed to converge in ZEL after %d iterations.", model->niter);
        }
    }
    if (model->scale) unscaleBeta(data, model);
}

/* ------------------------------------------------------------------------ */
/* Covariances */

/* zelVariance -- the fitted values, dispersion and deviance at beta.
 *
 * One blocked pass recomputes eta, mu and var over the observed covariates
 * (Xv: n x px) and sums what disp = Pearson dispersion (a warning when it
 * is negative or not a number) and dev = deviance need. */
void zelVariance(Data *data, ZelModel *model, double **Xv)
{
    const int n = data->nobs;
    const bool trace = checkMessage(MSG_TRACE);
    Pass pass{};
    pass.kind = PASS_VARIANCE;
    pass.data = data;
    pass.model = model;
    pass.Xv = Xv;
    pass.p = data->p;
    const double *scalars = runPass(&pass) + sumScalars(data->p);
    if (trace) dvectorPrint(model->eta, n, "X'beta (eta)");
    noteMuBounds(static_cast<int>(scalars[SUM_ADJUSTED]));
    if (trace) {
        dvectorPrint(model->mu, n, "inverse link");
        dvectorPrint(model->var, n, "variance");
    }
    model->disp = scalars[SUM_PEARSON] / (scalars[SUM_RWEIGHT] - data->p);
    note(MSG_RESULTS, "Pearson ChiSquare dispersion: %#13g", model->disp);
    if (model->disp < 0.0 || std::isnan(model->disp))
        warning("Negative model variance. Possibly an invalid model.");
    model->dev = scalars[SUM_DEV];
    note(MSG_RESULTS, "Deviance: %10.6f", model->dev);
}

/* zelInformation -- M = sum of w_i x_i x_i' over the observed covariates
 * (Xv: n x px), p x p and exactly symmetric, by one blocked pass: the
 * expected information (observed 0: w_i = rweight x weight x dmu^2 / V,
 * dmu left in the model) or the observed one (observed 1, dmu left in the
 * model, and at level 6 d2mu and dvar too), at the model's eta, mu and
 * var.  The derivatives are dumped at level 6.  Nothing is allocated (the
 * workspace is the model's) but, at level 6 for the observed information,
 * the model's d2mu and dvar (n each) the first time. */
void zelInformation(Data *data, ZelModel *model, double **Xv, int observed, double **M)
{
    const int n = data->nobs;
    if (observed && checkMessage(MSG_TRACE) && model->dvar == nullptr)
        dnvector(2, n, &model->d2mu, &model->dvar);
    Pass pass{};
    pass.kind = observed ? PASS_OIM : PASS_EIM;
    pass.data = data;
    pass.model = model;
    pass.Xv = Xv;
    pass.p = data->p;
    const double *sums = runPass(&pass);
    if (checkMessage(MSG_TRACE)) {
        if (!observed) {
            dvectorPrint(model->dmu, n, "1st derivative inverse link");
        } else {
            dvectorPrint(model->dvar, n, "1st derivative variance");
            dvectorPrint(model->dmu, n, "1st derivative inverse link");
            dvectorPrint(model->d2mu, n, "2nd derivative inverse link");
        }
    }
    takeCrossProducts(sums, data->p, M, nullptr);
}

/* cov = (sum of w_i x_i x_i')^-1 from zelInformation; a singular
 * information is error 3 with the given message, whatever abortOnError
 * says.  The result is dumped at level 5 under label and symmetrized. */
static void invertInformation(Data *data, ZelModel *model, double **Xv, int observed,
                              const char *singularMessage, const char *label)
{
    const int p = data->p;
    zelInformation(data, model, Xv, observed, model->cov);
    const int singular = inverse(model->cov, p);
    if (singular) error(ZEL_ERR_SINGULAR, "%s", singularMessage);
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(model->cov, p, p, label);
    matrix_sym(model->cov, p);
}

/* zelHessianEIM -- cov = (sum of w_i x_i x_i')^-1, the inverse expected
 * information, with w_i = rweight x weight x dmu^2 / V at the current eta,
 * mu and var (as zelVariance left them).  A singular information is
 * error 3 whatever abortOnError says. */
void zelHessianEIM(Data *data, ZelModel *model, double **Xv)
{
    note(MSG_TRACE, "*** Entering ZEL Hessian EIM");
    invertInformation(data, model, Xv, 0, "Singular matrix in ZEL/EIM.", "EIM covariance matrix");
}

/* zelHessianOIM -- cov = (sum of w_i x_i x_i')^-1, the inverse observed
 * information of the quasi-likelihood, with
 *   w_i = rweight x weight x (d^2 / V - (mu - y)(d^2 V' / V^2 - d2 / V)),
 * d and d2 the first and second derivatives of the inverse link, V and V'
 * the variance function and its derivative, at the current eta, mu and
 * var.  A singular information is error 3. */
void zelHessianOIM(Data *data, ZelModel *model, double **Xv)
{
    note(MSG_TRACE, "*** Entering ZEL Hessian OIM");
    invertInformation(data, model, Xv, 1, "Singular matrix in ZEL/OIM.", "OIM covariance matrix");
}

/* The clusters of a sandwich: runs of consecutive observations with the
 * same cluster number.  Fewer than two leave the meat without variation
 * between clusters (one cluster's score sums to zero at the estimates):
 * error 36, with the model's status set first.  Returns 1 when some run
 * holds more than one observation (the observations are grouped in
 * clusters), else 0. */
int zelSandwichClusters(const Data *data, ZelModel *model)
{
    int runs = 0;
    int grouped = 0;
    for (int i = 1; i <= data->nobs; i++) {
        if (i == 1 || data->clusters[i] != data->clusters[i - 1])
            runs++;
        else
            grouped = 1;
    }
    if (runs < 2) {
        model->status = ZEL_ERR_CLUSTERS;
        error(ZEL_ERR_CLUSTERS,
              "The robust (sandwich) covariance needs at least two clusters; found %d "
              "(a cluster is a run of adjacent observations with the same cluster number).",
              runs);
    }
    return grouped;
}

/* What observation i's rweight multiplies its score by in a sandwich.
 * rweight counts as a frequency: a row with rweight f stands for f
 * identical observations.  When the observations are grouped, the f copies
 * belong to the row's cluster, so the score enters the cluster's sum f
 * times.  When every observation is a cluster of its own, so is each copy,
 * and in a product of two scores of the same observation sqrt(f) in each
 * carries f once: the row adds f s s'. */
double zelScoreFrequency(const Data *data, int i, int grouped)
{
    return grouped ? data->rweight[i] : sqrt(data->rweight[i]);
}

/* zelSandwich -- cov = A B A', the robust (clustered) covariance.
 *
 * A is the inverse information already in cov (from zelHessianEIM or
 * zelHessianOIM); B = sum over clusters of u_c u_c', with the cluster score
 *   u_c = sum over its observations of f x weight x
 *         (y - mu) / V x dmu/deta x x_i,
 * f = rweight when some cluster holds several observations and
 * sqrt(rweight) when each observation is its own (zelScoreFrequency).
 * Clusters are runs of consecutive observations with the same cluster
 * number.  Fewer than two clusters leave the meat without variation between
 * clusters (one cluster's score sums to zero at the estimates): error 36,
 * before anything is computed.  One blocked pass recomputes eta, mu, dmu
 * and V at beta block by block and sums the scores of each run; a run that
 * crosses a task's bounds is joined from the tasks' head and tail scores,
 * in task order.  The model's eta, mu, dmu and var are left as they
 * were. */
void zelSandwich(Data *data, ZelModel *model, double **Xv)
{
    const int n = data->nobs;
    const int p = data->p;
    note(MSG_TRACE, "*** ZEL: Calculating sandwich covariance");
    note(MSG_ALLOC, "zelSandwich()");
    const int grouped = zelSandwichClusters(data, model);
    const bool trace = checkMessage(MSG_TRACE);
    double *u;
    double **A, **B, **T;
    u = dvector(p);
    dnmatrix(3, p, p, &A, &B, &T);
    dmatrixCopy(A, model->cov, p, p);

    Pass pass{};
    pass.kind = PASS_SANDWICH;
    pass.data = data;
    pass.model = model;
    pass.Xv = Xv;
    pass.p = p;
    pass.grouped = grouped;
    if (trace) pass.keepEta = dvector(n);
    const double *sums = runPass(&pass);
    if (trace) {
        dvectorPrint(pass.keepEta, n, "X'beta (eta)");
        dvectorFree(pass.keepEta);
    }
    noteMuBounds(static_cast<int>(sums[sumScalars(p) + SUM_ADJUSTED]));

    /* the runs in order: a task's head continues the run open at the end of
     * the task before it when the cluster number carries over */
    const long stride = model->passStride;
    double *outer = dvector(static_cast<long>(p) * p);
    for (int t = 0; t < pass.tasks; t++) {
        const double *task = &model->passSums[1] + t * stride;
        const int first = 1 + t * ZEL_TASK;
        if (t > 0 && data->clusters[first] != data->clusters[first - 1]) {
            addOuter(&outer[1], &u[1], p);
            dvectorZero(u, p);
        }
        for (int j = 0; j < p; j++) u[j + 1] += task[sumHead(p) + j];
        if (task[sumSingle(p)] == 0.0) {
            addOuter(&outer[1], &u[1], p);
            for (int e = 0; e < p * p; e++) outer[1 + e] += task[sumOuter(p) + e];
            for (int j = 0; j < p; j++) u[j + 1] = task[sumTail(p) + j];
        }
    }
    addOuter(&outer[1], &u[1], p);
    for (int j = 1; j <= p; j++)
        for (int l = 1; l <= p; l++) B[j][l] = outer[(j - 1) * p + l];
    dvectorFree(outer);

    if (trace) {
        dmatrixPrint(A, p, p, "A");
        dmatrixPrint(B, p, p, "B");
    }
    matrix_ABtC(model->cov, T, A, p, p, B, p, A, p);
    if (trace) dmatrixPrint(model->cov, p, p, "Vs cov[]");
    matrix_sym(model->cov, p);

    dvectorFree(u);
    dnmatrixFree(3, A, B, T);
}

/* zelUnscaleEIM -- carries cov from the standardized to the unscaled
 * covariates when the fit was scaled: cov = S cov S', S the map of
 * standardized to unscaled estimates (intercept in position 1).  Always
 * symmetrizes cov. */
void zelUnscaleEIM(Data *data, ZelModel *model)
{
    const int p = data->p;
    if (model->scale) {
        double **S = dmatrix(p, p);
        double **T = dmatrix(p, p);
        S[1][1] = 1.0;
        for (int j = 2; j <= p; j++) {
            S[1][j] = -model->scaleMean[j] / model->scaleSigma[j];
            S[j][j] = 1.0 / model->scaleSigma[j];
        }
        if (checkMessage(MSG_TRACE)) dmatrixPrint(S, p, p, "scaling matrix");
        matrix_AB(T, S, p, p, model->cov, p);
        for (int i = 1; i <= p; i++)
            for (int j = 1; j <= p; j++) {
                double s = 0.0;
                for (int l = 1; l <= p; l++) s += T[i][l] * S[j][l];
                model->cov[i][j] = s;
            }
        dmatrixFree(S);
        dmatrixFree(T);
    }
    if (checkMessage(MSG_RESULTS)) dmatrixPrint(model->cov, p, p, "EIM covariance matrix");
    matrix_sym(model->cov, p);
}

/* zelBoot -- the GLM's bootstrap fit: the design from the resampled
 * observations, then the fit.  extra is not used. */
void zelBoot(Data *data, ZelModel *model, void * /*extra*/)
{
    makew(data, model, nullptr);
    zel(data, model);
}
