/* pass.cpp -- the blocked passes over the observations: the engine that
 * the IRLS fit and the covariance estimators (zel.cpp) run for every sum
 * over the observations.
 *
 * Every pass runs block by block: a block of PASS_BLOCK consecutive
 * observations is small enough to stay in cache while everything the pass
 * needs of it is computed (predictor, means, derivatives, weights,
 * deviance terms) and added into the cross products.  PASS_TASK_BLOCKS
 * consecutive blocks make a task, which adds its blocks in order into
 * partial sums of its own; the tasks' sums are then added pairwise in task
 * order.  Block and task bounds depend on n only, so the sums come out the
 * same to the bit whatever the number of threads that share the tasks;
 * and each sum is a short chain of short sums, more accurate than one
 * running sum over all n terms.
 */
#include <cmath>

#include "coverage.h"
#include "pass.h"
#include "stata.h"
#include "zel.h"

/* Starting means for the binomial families: k (y + 1/2) / (k + 1). */
static const double START_SHIFT = 0.5;

/* Doubles of block scratch per worker besides the rows: eta, mu, dmu, var,
 * W, Wz, d2mu, dvar, the scores, a row of zeros and a row of ones. */
enum { PASS_BLOCK_VECTORS = 11 };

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
    return (n + PASS_TASK - 1) / PASS_TASK;
}

/* Offsets in a task's sums: tiles, scalars, then the sandwich's head and
 * tail cluster scores, its one-run flag and the outer products of the
 * clusters that lie inside the task. */
int sumScalars(int p)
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

void passWorkspace(ZelModel *model, int n, int p)
{
    const int tasks = passTasksFor(n);
    const int workers = n < PASS_THREAD_MIN_OBSERVATIONS ? 1 : threadCount();
    /* a problem smaller than a block needs scratch for its n only */
    const int block = n < PASS_BLOCK ? (n > 0 ? n : 1) : PASS_BLOCK;
    testcase(n > 0 && n < PASS_BLOCK); /* the whole problem in part of a block */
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
        s.b[0] = s.one;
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
    double differ;
    kernelCountDiffering(len, x, value, &differ);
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
    kernelCrossTiles(rowsA, s.a, s.m, passRowsB(p), s.b, s.one, len, sums, passRowsB(p));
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
    const int count = data->nobs - next + 1 < PASS_BLOCK ? data->nobs - next + 1 : PASS_BLOCK;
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
     * trace, which lists them, and for a pass that may be the last, whose
     * eta, mu and var zelVariance takes when it is */
    const bool keep = pass->keepW != nullptr;
    const bool keepFinal = keep || pass->keepFinal;
    double *eta = keepFinal ? &model->eta[i0] : s.eta;
    double *mu = keepFinal ? &model->mu[i0] : s.mu;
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
    double *var = keepFinal ? &model->var[i0] : s.var;
    double *W = keep ? &pass->keepW[i0] : s.W;
    double *Wz = keep ? &pass->keepWz[i0] : s.Wz;
    linkDerivativesBlock(model, len, k, dmu, nullptr, mu, eta);
    varianceBlock(model, len, k, mu, var);
    if (keepFinal && pass->kind == PASS_IRLS) {
        /* the sums of varianceBlockPass, over the same values */
        double *scalars = sums + sumScalars(p);
        scalars[SUM_PEARSON] += pearsonBlock(len, &terms, var);
        double R = 0.0;
        for (int t = 0; t < len; t++) R += rweight[t];
        scalars[SUM_RWEIGHT] += R;
    }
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
 * and the sums of score x x_i over the runs of equal cluster numbers.
 * When every observation is a cluster of its own (not grouped) the meat
 * is a weighted cross product instead, sum of rweight g^2 x_i x_i' with
 * g = weight (y - mu) / V dmu, added into the tiles by the cross-product
 * kernel. */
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
    if (!pass->grouped) {
        const double *rweight = &data->rweight[i0];
        const double *weight = &data->weight[i0];
        for (int t = 0; t < len; t++) {
            const double g = weight[t] * ((y[t] - s.mu[t]) / s.var[t]) * s.dmu[t];
            s.W[t] = rweight[t] * g * g;
        }
        addCrossProducts(pass, s, s.W, nullptr, len, sums);
        return;
    }
    for (int t = 0; t < len; t++)
        s.score[t] = zelScoreFrequency(data, i0 + t, pass->grouped) * data->weight[i0 + t] *
                     ((y[t] - s.mu[t]) / s.var[t]) * s.dmu[t];
    const int *clusters = data->clusters;
    int from = 0;
    for (int t = 0; t < len; t++) {
        const int i = i0 + t;
        if (i > taskFirst && clusters[i] != clusters[i - 1]) {
            testcase(t == 0); /* a run begins at a block bound inside the task */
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
    const int first = 1 + task * PASS_TASK;
    const int last = first + PASS_TASK - 1 < pass->data->nobs ? first + PASS_TASK - 1 : pass->data->nobs;
    RunState state{false};
    for (int j = 0; j < p; j++) s.u[j] = 0.0;
    for (int t = 0; t < model->passBlock; t++) s.one[t] = 1.0;
    testcase(task > 0 && last - first + 1 < PASS_TASK); /* a short last task of several */
    testcase(task > 0 && last == pass->data->nobs && last - first + 1 == PASS_TASK); /* n ends a task */
    for (int i0 = first; i0 <= last; i0 += PASS_BLOCK) {
        const int len = last - i0 + 1 < PASS_BLOCK ? last - i0 + 1 : PASS_BLOCK;
        testcase(i0 > first && len < PASS_BLOCK); /* a short last block of several */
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
    if (pass->kind == PASS_SANDWICH && pass->grouped) {
        testcase(!state.headClosed); /* the whole task inside one run */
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
double *runPass(Pass *pass)
{
    ZelModel *model = pass->model;
    const int n = pass->data->nobs;
    passWorkspace(model, n, pass->p);
    pass->tasks = passTasksFor(n);
    int threads = n < PASS_THREAD_MIN_OBSERVATIONS ? 1 : threadCount();
    if (threads > model->passWorkers) threads = model->passWorkers;
    testcase(threads > 1 && pass->tasks % threads != 0); /* the workers take unequal shares */
    threadRun(pass->tasks, threads, passTask, pass);

    double *sums = &model->passSums[1];
    const int count = sumHead(pass->p);
    const long stride = model->passStride;
    for (int step = 1; step < pass->tasks; step *= 2) {
        /* the tasks beyond the last whole pair of groups of step: a group
         * carried up unpaired, or one paired with a partial group */
        testcase(pass->tasks % (2 * step) != 0 && pass->tasks % (2 * step) <= step);
        testcase(pass->tasks % (2 * step) > step);
        for (int t = 0; t + step < pass->tasks; t += 2 * step) {
            double *into = sums + t * stride;
            const double *from = sums + (t + step) * stride;
            for (int e = 0; e < count; e++) into[e] += from[e];
        }
    }
    return sums;
}

/* M = the p x p lower triangle of the tiles, mirrored; v, when not null,
 * = row p of the tiles (X'Wz). */
void takeCrossProducts(const double *tiles, int p, double **M, double *v)
{
    const int ld = passRowsB(p);
    for (int j = 0; j < p; j++)
        for (int l = 0; l <= j; l++) M[j + 1][l + 1] = M[l + 1][j + 1] = tiles[j * ld + l];
    if (v != nullptr)
        for (int j = 0; j < p; j++) v[j + 1] = tiles[p * ld + j];
}

/* B = the sum of u_c u_c' over the cluster runs, from the tasks' heads,
 * tails and inner outer products (see pass.h). */
void passClusterMeat(const Pass *pass, double *u, double **B)
{
    const Data *data = pass->data;
    const ZelModel *model = pass->model;
    const int p = pass->p;
    if (!pass->grouped) {
        /* every observation its own cluster: the tiles hold the meat */
        takeCrossProducts(&model->passSums[1], p, B, nullptr);
        return;
    }
    /* the runs in order: a task's head continues the run open at the end of
     * the task before it when the cluster number carries over */
    const long stride = model->passStride;
    double *outer = dvector(static_cast<long>(p) * p);
    for (int t = 0; t < pass->tasks; t++) {
        const double *task = &model->passSums[1] + t * stride;
        const int first = 1 + t * PASS_TASK;
        testcase(t > 0 && data->clusters[first] == data->clusters[first - 1]); /* a run crosses */
        testcase(t > 0 && data->clusters[first] != data->clusters[first - 1]); /* one begins at it */
        /* a run that comes in, fills the task and goes on: three tasks or more */
        testcase(t > 0 && t + 1 < pass->tasks && task[sumSingle(p)] != 0.0 &&
                 data->clusters[first] == data->clusters[first - 1] &&
                 data->clusters[first + PASS_TASK] == data->clusters[first + PASS_TASK - 1]);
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
}
