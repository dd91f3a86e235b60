/* boot.cpp -- the bootstrap driver shared by every routine: resamples the
 * observations, refits each resample through the routine's callback, redraws
 * failed replications, trims the outlying ones and forms the covariance of
 * the estimates around the full-sample estimate; optionally writes every
 * replication to a text file.
 */
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ivar.h"
#include "rand.h"
#include "rcal.h"
#include "simex.h"
#include "stata.h"
#include "zel.h"

/* The sort keys.  qsort hands the comparators only two elements of perm
 * (replication numbers), so what they compare by lives here. */
double **Bbeta = nullptr; /* the bootBeta matrix being sorted (B x p) */
int Bparm = 0;            /* column of Bbeta that qsortBbeta compares */
double *Zbeta = nullptr;  /* largest standardized deviation of each replication (B) */

/* calcTime periods: start one, end it. */
static const int TIME_PERIOD_START = -1;
static const int TIME_PERIOD_END = -2;

/* Callbacks run at most at this message level (warnings). */
static const int FIT_MESSAGE_LEVEL = MSG_WARNINGS;

/* The level-5 line of a replication: field width of an estimate, and a line
 * break before every estimate whose position is a multiple of this. */
static const int REPLICATE_FIELD = 10;
static const int REPLICATE_PER_LINE = 7;

/* ------------------------------------------------------------------------ */
/* Comparators and fit counts */

/* -1, 0, 1 for x below, equal to, above y.  NaN sorts after every number
 * and equals NaN, so the order stays total and qsort stays within bounds. */
static int compareDoubles(double x, double y)
{
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    return static_cast<int>(std::isnan(x)) - static_cast<int>(std::isnan(y));
}

/* qsortBbeta -- qsort comparator over replication numbers r = *a, s = *b:
 * compares Bbeta[r][Bparm] with Bbeta[s][Bparm].  Returns -1, 0, 1
 * (ascending); NaN estimates come last. */
int qsortBbeta(const void *a, const void *b)
{
    const int r = *static_cast<const int *>(a);
    const int s = *static_cast<const int *>(b);
    return compareDoubles(Bbeta[r][Bparm], Bbeta[s][Bparm]);
}

/* qsortZbeta -- qsort comparator over replication numbers r = *a, s = *b:
 * compares Zbeta[r] with Zbeta[s].  Returns -1, 0, 1 (ascending); NaN comes
 * last. */
int qsortZbeta(const void *a, const void *b)
{
    const int r = *static_cast<const int *>(a);
    const int s = *static_cast<const int *>(b);
    return compareDoubles(Zbeta[r], Zbeta[s]);
}

/* iterStat -- counts the last fit of model: nfits + 1, niter added to
 * iterMean (a sum until the bootstrap turns it into a mean), iterMin and
 * iterMax each moved to niter when it lies beyond them. */
void iterStat(ZelModel *model)
{
    model->nfits++;
    model->iterMean += model->niter;
    if (model->niter < model->iterMin) model->iterMin = model->niter;
    if (model->niter > model->iterMax) model->iterMax = model->niter;
}

/* ------------------------------------------------------------------------ */
/* The resampling copy of the observations */

/* Whether kind resamples its replicates (and keeps the full sample's X). */
static int resamplesReplicates(int kind)
{
    return kind == KIND_RCAL || kind == KIND_SIMEX;
}

/* The clusters a cluster bootstrap draws from: the runs of equal cluster
 * numbers in the data's order, cluster g holding the size[g] rows from
 * first[g] on.  clusters is nullptr in an observation bootstrap. */
struct BootClusters {
    int count;  /* G */
    int *first; /* first row of each cluster (G) */
    int *size;  /* its rows (G) */
    int *drawn; /* the calling thread's draws of one replication (G) */
};

/* copy = data, with fresh arrays of the same shape for what resampling
 * replaces: y and Z always; X for kinds 0 and 3; nrep and W for kinds 1 and
 * 2; T for kind 3; Xtrue when the data hold it.  Offsets, weights,
 * denominators and clusters (and X for kinds 1 and 2) stay the full
 * sample's.  A cluster bootstrap
 * (clusters given) replaces every per-row array, X of every kind included,
 * each with room for rows observations, since a resample of clusters holds
 * other rows in another number. */
static void bootCopyInit(const Data *data, Data *copy, const BootClusters *clusters, int rows)
{
    *copy = *data;
    copy->y = dvector(rows);
    copy->Z = dmatrix(rows, data->pz);
    if (resamplesReplicates(data->kind)) {
        copy->nrep = imatrix(rows, data->px);
        copy->W = dmatrix(rows, data->wcols);
    }
    if (!resamplesReplicates(data->kind) || clusters != nullptr) copy->X = dmatrix(rows, data->px);
    if (data->kind == KIND_IVAR) copy->T = dmatrix(rows, data->pt);
    if (data->Xtrue != nullptr) copy->Xtrue = dmatrix(rows, data->px);
    if (clusters == nullptr) return;
    dnvector(4, rows, &copy->offset, &copy->weight, &copy->rweight, &copy->k);
    copy->clusters = ivector(rows);
}

/* Releases the arrays that bootCopyInit made, not the shared ones. */
static void bootCopyFree(Data *copy, const BootClusters *clusters)
{
    dvectorFree(copy->y);
    dmatrixFree(copy->Z);
    if (resamplesReplicates(copy->kind)) {
        imatrixFree(copy->nrep);
        dmatrixFree(copy->W);
    }
    if (!resamplesReplicates(copy->kind) || clusters != nullptr) dmatrixFree(copy->X);
    if (copy->kind == KIND_IVAR) dmatrixFree(copy->T);
    if (copy->Xtrue != nullptr) dmatrixFree(copy->Xtrue);
    if (clusters != nullptr) {
        dnvectorFree(4, copy->offset, copy->weight, copy->rweight, copy->k);
        ivectorFree(copy->clusters);
    }
    *copy = Data{};
}

static void copyRow(double **dst, int i, double **src, int j, int cols)
{
    for (int c = 1; c <= cols; c++) dst[i][c] = src[j][c];
}

static void copyIntRow(int **dst, int i, int **src, int j, int cols)
{
    for (int c = 1; c <= cols; c++) dst[i][c] = src[j][c];
}

/* Row i of the copy becomes row j of the full sample: everything a
 * resample carries for the observation's kind. */
static void bootCopyRow(const Data *data, Data *copy, int i, int j)
{
    copy->y[i] = data->y[j];
    copyRow(copy->Z, i, data->Z, j, data->pz);
    if (resamplesReplicates(data->kind)) {
        copyIntRow(copy->nrep, i, data->nrep, j, data->px);
        copyRow(copy->W, i, data->W, j, data->wcols);
    } else {
        copyRow(copy->X, i, data->X, j, data->px);
    }
    if (data->kind == KIND_IVAR) copyRow(copy->T, i, data->T, j, data->pt);
    if (data->Xtrue != nullptr) copyRow(copy->Xtrue, i, data->Xtrue, j, data->px);
}

/* The full-sample row that resampled row i takes for the uniform u in
 * [0, 1): any of the n rows, or with strata one of the rows of i's own
 * stratum. */
static int bootDrawnRow(const Data *data, int i, double u)
{
    const BootStrata *strata = data->strata;
    if (strata == nullptr) return static_cast<int>(floor(u * data->nobs)) + 1;
    const int s = strata->of[i];
    const int size = strata->start[s + 1] - strata->start[s];
    return strata->rows[strata->start[s] + static_cast<int>(floor(u * size))];
}

/* One resample: row i of the copy becomes row j of the full sample, j drawn
 * uniformly from 1..n (or from the rows of i's stratum) with one generator
 * step per observation. */
static void bootResample(const Data *data, Data *copy)
{
    const int n = data->nobs;
    for (int i = 1; i <= n; i++) {
        const double u = xunifStep() * RAND_SCALE; /* in [0, 1) */
        bootCopyRow(data, copy, i, bootDrawnRow(data, i, u));
    }
}

/* The clusters of data: error 36 for fewer than two.  Calling thread only;
 * released by bootClustersFree. */
static void bootClustersInit(const Data *data, BootClusters *clusters)
{
    const int n = data->nobs;
    int G = 0;
    for (int i = 1; i <= n; i++)
        if (i == 1 || data->clusters[i] != data->clusters[i - 1]) G++;
    if (G < 2)
        error(ZEL_ERR_CLUSTERS,
              "The cluster bootstrap needs at least two clusters; found %d "
              "(a cluster is a run of adjacent observations with the same cluster number).",
              G);
    *clusters = BootClusters{};
    clusters->count = G;
    clusters->first = ivector(G);
    clusters->size = ivector(G);
    clusters->drawn = ivector(G);
    int g = 0;
    for (int i = 1; i <= n; i++) {
        if (i == 1 || data->clusters[i] != data->clusters[i - 1]) {
            clusters->first[++g] = i;
            clusters->size[g] = 0;
        }
        clusters->size[g]++;
    }
}

static void bootClustersFree(BootClusters *clusters)
{
    ivectorFree(clusters->first);
    ivectorFree(clusters->size);
    ivectorFree(clusters->drawn);
    *clusters = BootClusters{};
}

/* The clusters of one replication from the stream of state: G generator
 * steps, the g-th drawing cluster drawn[g] = floor(u G) + 1 uniformly from
 * 1..G (drawn may be nullptr), state left just after them.  Returns the
 * replication's rows, the drawn clusters' sizes summed. */
static long bootDrawClusters(RandState *state, const BootClusters *clusters, int *drawn)
{
    const int G = clusters->count;
    const double scale = G * RAND_SCALE;
    RandOwnStream stream(state);
    long rows = 0;
    for (int g = 1; g <= G; g++) {
        const int c = static_cast<int>(stream.step() * scale) + 1;
        if (drawn != nullptr) drawn[g] = c;
        rows += clusters->size[c];
    }
    stream.putBack(state);
    return rows;
}

/* The BootStep of a cluster resample: state past its G steps (context: the
 * BootClusters). */
static void bootStepClusters(const void *context, RandState *state)
{
    const int G = static_cast<const BootClusters *>(context)->count;
    RandOwnStream stream(state);
    for (int g = 1; g <= G; g++) stream.step();
    stream.putBack(state);
}

/* The copy from the drawn clusters: the rows of drawn[1], then those of
 * drawn[2], ..., each in the data's order and carrying every per-row
 * array; the g-th drawn cluster is cluster g of the copy, so that a
 * cluster drawn twice is two clusters there.  copy->nobs becomes the rows
 * copied, which the copy must have room for. */
static void bootCopyClusters(const Data *data, Data *copy, const BootClusters *clusters, const int *drawn)
{
    int i = 0;
    for (int g = 1; g <= clusters->count; g++) {
        const int first = clusters->first[drawn[g]];
        const int last = first + clusters->size[drawn[g]] - 1;
        for (int j = first; j <= last; j++) {
            i++;
            bootCopyRow(data, copy, i, j);
            copy->offset[i] = data->offset[j];
            copy->weight[i] = data->weight[j];
            copy->rweight[i] = data->rweight[j];
            copy->k[i] = data->k[j];
            copy->clusters[i] = g;
        }
    }
    copy->nobs = i;
}

/* Room for the resamples of a cluster bootstrap: a resample's rows vary
 * with the clusters drawn, up to G times the largest cluster, which can be
 * far more than n (about n^2 / 4 when one cluster holds half of the n
 * observations and every other cluster one).
 * The records are made for n rows and made again, when a replication
 * needs more, for its rows and an eighth more, so that they never hold
 * much more than the largest resample drawn (for clusters of similar size
 * a few standard deviations of the resample's size above n). */
static const long BOOT_ROOM_EXTRA = 8;

/* The room to make for a resample of rows observations: rows and an
 * eighth more, within what an int indexes; error 25 for a resample
 * beyond that. */
static int bootRoomFor(long rows)
{
    if (rows > INT_MAX)
        error(ZEL_ERR_MEMORY,
              "Invalid memory request: a resample of %ld observations is more than an array can hold.", rows);
    const long room = rows + rows / BOOT_ROOM_EXTRA;
    return room > INT_MAX ? INT_MAX : static_cast<int>(room);
}

/* The cluster line of replication h at level 6: the clusters drawn, in
 * the order their rows are copied. */
static void showClusters(const BootClusters *clusters, int h)
{
    printx("Bootstrap replication #%d clusters:", h);
    for (int g = 1; g <= clusters->count; g++) printx(" %d", clusters->drawn[g]);
    printx("\n");
}

/* ------------------------------------------------------------------------ */
/* The stream states of batched replicates */

/* bootStatesInit -- room for the states of two batches of up to capacity
 * replicates each, stepped with step(context, state); calling thread only,
 * released by bootStatesFree. */
void bootStatesInit(BootStates *states, int capacity, BootStep step, const void *context)
{
    *states = BootStates{};
    states->step = step;
    states->context = context;
    states->capacity = capacity;
    for (int b = 0; b < 2; b++)
        states->at[b] = static_cast<RandState *>(memory(capacity + 1, static_cast<long>(sizeof(RandState))));
}

void bootStatesFree(BootStates *states)
{
    for (int b = 0; b < 2; b++) freeMemory(states->at[b]);
    *states = BootStates{};
}

/* bootStatesStart -- a loop's first batch begins where the process's
 * stream stands; nothing is stepped ahead. */
void bootStatesStart(BootStates *states)
{
    randSave(&states->at[states->current][0]);
    states->made[states->current] = 1;
    states->made[1 - states->current] = 0;
    states->lead = 0;
}

/* bootStatesBatch -- the states of the current batch of count replicates
 * (count <= capacity), those not stepped over ahead stepped now, and the
 * next batch set to begin after them with next replicates (at most
 * capacity; 0 for none) to step over while this one is fitted
 * (bootRunBatch).  Returns the current batch's states, count + 1 of them. */
const RandState *bootStatesBatch(BootStates *states, int count, int next)
{
    RandState *at = states->at[states->current];
    int &made = states->made[states->current];
    for (; made <= count; made++) {
        at[made] = at[made - 1];
        states->step(states->context, &at[made]);
    }
    RandState *ahead = states->at[1 - states->current];
    ahead[0] = at[count];
    states->made[1 - states->current] = 1;
    states->lead = next < states->capacity ? next : states->capacity;
    return at;
}

/* The lead of bootRunBatch: the next batch's states, stepped on the
 * calling thread while the workers fit; it writes only those. */
static void bootStatesLead(void *context)
{
    BootStates *states = static_cast<BootStates *>(context);
    RandState *ahead = states->at[1 - states->current];
    int &made = states->made[1 - states->current];
    for (; made <= states->lead; made++) {
        ahead[made] = ahead[made - 1];
        states->step(states->context, &ahead[made]);
    }
}

/* bootStatesNext -- every replicate of the current batch was taken, so the
 * stream stands where the next batch begins: it becomes the current one,
 * with what was stepped over ahead. */
void bootStatesNext(BootStates *states)
{
    states->current = 1 - states->current;
}

/* ------------------------------------------------------------------------ */
/* Replications */

/* Why a replication's fit failed, from its status. */
static const char *failureReason(int status)
{
    switch (status) {
    case ZEL_ERR_SINGULAR: return "zel singular matrix";
    case ZEL_ERR_NO_CONVERGENCE: return "did not converge";
    case ZEL_ERR_IVAR_SINGULAR: return "ivar singular matrix";
    case ZEL_ERR_SIMEX_FAILED: return "simex failed";
    case ZEL_ERR_NO_REPLICATES: return "no ME replications";
    case ZEL_ERR_SUU: return "Suu not positive semi-definite";
    case ZEL_ERR_SXX: return "Suu too large for the replicate means";
    default: return "unknown/internal";
    }
}

static const char *plural(int count)
{
    return count == 1 ? "" : "s";
}

/* Runs the callback with the message level held at warnings at most; the
 * level is back when the callback returns (an error raised through it
 * leaves it lowered until the next command reads its level). */
static void bootFit(Data *copy, ZelModel *model, void *extra, BootFit fit)
{
    const int level = messageLevel;
    if (messageLevel > FIT_MESSAGE_LEVEL) messageLevel = FIT_MESSAGE_LEVEL;
    model->scaleZ = 1;
    fit(copy, model, extra);
    messageLevel = level;
}

/* bootRunBatch -- threadRunLed of a batch of replicate fits with the
 * message level held at warnings at most, as every fit inside a replicate
 * runs, the calling thread first stepping states over the next batch's
 * draws (bootStatesBatch's next; states may be nullptr); the level is back
 * when it returns. */
void bootRunBatch(int tasks, int threads, ThreadTask task, void *context, BootStates *states)
{
    const int level = messageLevel;
    if (messageLevel > FIT_MESSAGE_LEVEL) messageLevel = FIT_MESSAGE_LEVEL;
    threadRunLed(tasks, threads, task, context, states != nullptr ? bootStatesLead : nullptr, states);
    messageLevel = level;
}

/* The level-5 line of replication h: its estimates beta (p) in the order
 * 2..p, 1 and its iteration count. */
static void showReplication(const double *beta, int niter, int h, int p)
{
    printx("%4d:", h);
    for (int i = 1; i <= p; i++) {
        if (i % REPLICATE_PER_LINE == 0) printx("\n     ");
        printx(" ");
        printDouble(beta[i % p + 1], REPLICATE_FIELD);
    }
    printx(" (%d)\n", niter);
}

/* The summaries after the replications: discards, GLM discards of SIMEX,
 * iteration counts (iterMean becomes the mean; it stays 0 when no fit was
 * counted). */
static void bootSummary(const Data *data, ZelModel *model)
{
    if (model->bootFailed > 0)
        warning("Discarded %d boostrap replication%s.", model->bootFailed,
                plural(model->bootFailed));
    if (data->kind == KIND_SIMEX && model->glmDiscarded > 0)
        note(MSG_SUMMARY, "Discarded %d GLM call%s in %d bootstrap replication%s.",
             model->glmDiscarded, plural(model->glmDiscarded), model->glmDiscardedReps,
             plural(model->glmDiscardedReps));
    if (model->nfits > 0) model->iterMean /= model->nfits;
    note(MSG_SUMMARY, "Average number of iterations per   GLM call: %.1f", model->iterMean);
    note(MSG_SUMMARY, "Maximum number of iterations for a GLM call: %d", model->iterMax);
    note(MSG_SUMMARY, "Minimum number of iterations for a GLM call: %d", model->iterMin);
}

/* ------------------------------------------------------------------------ */
/* Trimming and the covariance */

/* bootTrimmed -- the replications trimmed in all from fraction t of B,
 * floor(t B + 0.5): rounded to nearest, and kept as a double so that no
 * fraction overflows an int. */
double bootTrimmed(double t, int B)
{
    return floor(t * B + 0.5);
}

/* Zbeta[r] = the largest |(Bbeta[r][j] - m_j) / s_j| over the parameters,
 * with m_j and s_j the mean and deviation of parameter j over sorted
 * positions L+1..B-L (the mean divided by K, the deviation by K - 1).
 * Leaves perm sorted by the last parameter.
 *
 * A parameter whose trimmed deviation is 0 (or not a number) has no
 * standardized deviations and adds nothing to Zbeta; a replication whose
 * own deviation is not a number counts as infinitely far and is trimmed
 * first. */
static void bootStandardize(int *perm, int B, int p, int L, int K)
{
    for (int r = 1; r <= B; r++) Zbeta[r] = 0.0;
    for (int j = 1; j <= p; j++) {
        Bparm = j;
        for (int r = 1; r <= B; r++) perm[r] = r;
        qsort(perm + 1, static_cast<size_t>(B), sizeof perm[1], qsortBbeta);
        double sum = 0.0;
        for (int k = L + 1; k <= B - L; k++) sum += Bbeta[perm[k]][j];
        const double mean = sum / K;
        double squares = 0.0;
        for (int k = L + 1; k <= B - L; k++) {
            const double d = Bbeta[perm[k]][j] - mean;
            squares += d * d;
        }
        const double sdev = sqrt(squares / (K - 1));
        note(MSG_TRACE, "parm=%d:  tr mean=%f  tr sdev=%f", j, mean, sdev);
        if (!(sdev > 0.0)) continue;
        for (int r = 1; r <= B; r++) {
            double z = fabs((Bbeta[r][j] - mean) / sdev);
            if (std::isnan(z)) z = HUGE_VAL;
            if (z > Zbeta[r]) Zbeta[r] = z;
        }
    }
}

/* cov = (1/K) sum over the first K replications of perm of
 * (b - betaHat)(b - betaHat)': centred at the full-sample estimate. */
static void bootCovariance(double **cov, const int *perm, int K, int p, const double *betaHat)
{
    for (int j = 1; j <= p; j++)
        for (int i = 1; i <= j; i++) {
            double sum = 0.0;
            for (int k = 1; k <= K; k++) {
                const double *b = Bbeta[perm[k]];
                sum += (b[j] - betaHat[j]) * (b[i] - betaHat[i]);
            }
            cov[j][i] = cov[i][j] = sum / K;
        }
}

/* The trimming notes: how many were trimmed (with the requested fraction)
 * and the largest relative change of a standard error against the one over
 * all B replications (parameters with no spread at all are left out). */
static void bootTrimNotes(double **cov, int B, int K, int p, double t, const double *betaHat)
{
    double change = 0.0;
    for (int j = 1; j <= p; j++) {
        double squares = 0.0;
        for (int r = 1; r <= B; r++) {
            const double d = Bbeta[r][j] - betaHat[j];
            squares += d * d;
        }
        const double all = sqrt(squares / B);
        if (!(all > 0.0)) continue;
        const double c = fabs((all - sqrt(cov[j][j])) / all);
        if (c > change) change = c;
    }
    note(MSG_SUMMARY, "Trimming total of %d bootstrap replications (%.1f%%).", B - K, t * 100.0);
    note(MSG_SUMMARY, "Maximum change in standard errors due to trimming: %.1f%%", change * 100.0);
}

/* ------------------------------------------------------------------------ */
/* The replicate file */

/* One line per replication, 1..B: the estimates in the order 2..p, 1, each
 * followed by ", ", then the iteration count and a line end. */
static void bootWriteFile(const char *name, double **bootBeta, const int *iters, int B, int p)
{
    note(MSG_SUMMARY, "Writing bootstrap parameters to file '%s'.", name);
    FILE *file = fopen(name, "w");
    if (file == nullptr) error(ZEL_ERR_BOOT_FILE, "Bootstrap parameter file '%s' open failure.", name);
    for (int r = 1; r <= B; r++) {
        for (int i = 1; i <= p; i++) fprintf(file, "%.15g, ", bootBeta[r][i % p + 1]);
        fprintf(file, "%d\n", iters[r]);
    }
    const int closed = fclose(file);
    if (closed != 0) error(ZEL_ERR_BOOT_FILE, "Bootstrap parameter file '%s' close failure.", name);
}

/* ------------------------------------------------------------------------ */
/* The replication loops */

/* Records replication h of model->brep, fitted with the given status,
 * iteration count and p estimates: when it succeeded, shows it at level 5,
 * keeps its estimates and iterations (and, with counted, counts its fit),
 * updates the run-time estimate and returns 1; otherwise notes and counts
 * the failure, raising error ZEL_ERR_BOOT_FAILED when more than brep have
 * failed, and returns 0 (the replication is drawn again). */
static int bootRecord(ZelModel *model, int p, int h, int status, int niter, const double *beta, int *iters,
                      bool counted)
{
    const int B = model->brep;
    if (status != ZEL_OK) {
        note(MSG_SUMMARY, "Bootstrap replication #%3d failed (%s); discarding.", h, failureReason(status));
        model->bootFailed++;
        if (model->bootFailed > B)
            error(ZEL_ERR_BOOT_FAILED, "%d failed bootstrap replications. Bootstrap failed.", model->bootFailed);
        return 0;
    }
    if (checkMessage(MSG_RESULTS)) showReplication(beta, niter, h, p);
    iters[h] = niter;
    dvectorCopy(model->bootBeta[h], beta, p);
    if (counted) iterStat(model);
    calcTime(h, B);
    return 1;
}

/* bootModelRoom -- the per-observation arrays of model (eta, mu, dmu,
 * var, and d2mu and dvar when made; the design) made again with room for
 * rows observations, their contents not kept, and its pass workspace
 * grown to match: for a cluster resample larger than the full sample on
 * the calling thread. */
static void bootModelRoom(ZelModel *model, int rows, int p)
{
    dnvectorFree(4, model->eta, model->mu, model->dmu, model->var);
    model->eta = model->mu = model->dmu = model->var = nullptr;
    dnvector(4, rows, &model->eta, &model->mu, &model->dmu, &model->var);
    if (model->d2mu != nullptr) {
        dvectorFree(model->d2mu);
        model->d2mu = nullptr;
        model->d2mu = dvector(rows);
    }
    if (model->dvar != nullptr) {
        dvectorFree(model->dvar);
        model->dvar = nullptr;
        model->dvar = dvector(rows);
    }
    dmatrixFree(model->design);
    model->design = nullptr;
    model->design = dmatrix(p, rows);
    passWorkspace(model, rows, p);
}

/* The next resample of the serial loop into copy: n rows drawn from the
 * process's stream, or with clusters G clusters, the copy, model and
 * SIMEX's record (simexBoot's extra) made again first when the resample
 * needs more rows than *room, the rows they have room for. */
static void bootNextResample(Data *data, ZelModel *model, void *extra, BootFit fit, Data *copy,
                             const BootClusters *clusters, int *room, int h)
{
    if (clusters == nullptr) {
        bootResample(data, copy);
        return;
    }
    RandState state;
    randSave(&state);
    const long rows = bootDrawClusters(&state, clusters, clusters->drawn);
    randRestore(&state);
    if (rows > *room) {
        *room = bootRoomFor(rows);
        bootCopyFree(copy, clusters);
        bootCopyInit(data, copy, clusters, *room);
        bootModelRoom(model, *room, data->p);
        if (fit == simexBoot) growSimex(static_cast<SimexModel *>(extra), data->px, *room);
    }
    if (checkMessage(MSG_TRACE)) showClusters(clusters, h);
    bootCopyClusters(data, copy, clusters, clusters->drawn);
}

/* The replications one after another on the calling thread, the fit
 * polling the host as it goes: for the callbacks that allocate, draw or
 * speak inside their fits. */
static void bootReplicateSerially(Data *data, ZelModel *model, void *extra, BootFit fit, Data *copy,
                                  const BootClusters *clusters, int *iters)
{
    const int p = data->p;
    const int B = model->brep;
    int room = data->nobs;
    for (int h = 1; h <= B;) {
        bootNextResample(data, model, extra, fit, copy, clusters, &room, h);
        bootFit(copy, model, extra, fit);
        h += bootRecord(model, p, h, model->status, model->niter, model->beta, iters, data->kind != KIND_SIMEX);
    }
}

/* Replications per thread in one batch at most.  A batch ends when its
 * slowest fit does, and the draws of the first are stepped over before any
 * fit starts; a replication's slot holds only its estimates, and its
 * draws are made by its worker, so a batch holds little whatever n. */
static const int BOOT_BATCH_PER_THREAD = 8;

/* Whether fit keeps to its records: no allocation, no draw, no message at
 * the lowered level and no raise with abortOnError 0, given records made
 * beforehand.  Such fits run on the workers, each on its own copies.  The
 * GLM's (makew and zel) is one; so is routine 3's (its first stage writes
 * only E[X], W and W'W of its IvarModel, which each worker has of its own)
 * and routine 1's (the calibration writes Wbar into the copy's X and the
 * rest into its RcalModel, and takes its scratch from the record's
 * RcalWork: each worker has all three of its own).
 *
 * SIMEX's replications stay in order on the calling thread.  Each draws
 * its deviates where the one before left the stream, and how many it
 * draws depends on how many of its simulated fits fail and are drawn
 * again, known only once they are fitted: replications fitted side by side
 * would have to be drawn ahead on a guess and redone when it fails, each
 * holding a whole SIMEX in flight (its levels' estimates and worker
 * records).  Within a replication the levels run their fits on the
 * workers instead (simexLevel), which keeps every core busy but for the
 * naive fit and each level's first fit, whose estimate the others start
 * from. */
static int bootBatched(BootFit fit)
{
    return fit == zelBoot || fit == ivarBoot || fit == rcalBoot;
}

/* The resample rows of one replication from the stream of state: n
 * generator steps, row i of the copy to be row rows[i] of the full sample
 * (as bootResample draws them from the process's stream), state left just
 * after them.  (w 2^-31) n and w (n 2^-31) are the same rounded product,
 * since both scalings by 2^-31 are exact, and truncation is floor for
 * them. */
static void bootDrawRows(RandState *state, const Data *data, int *rows)
{
    const int n = data->nobs;
    const double scale = n * RAND_SCALE;
    RandOwnStream stream(state);
    if (data->strata == nullptr)
        for (int i = 1; i <= n; i++) rows[i] = static_cast<int>(stream.step() * scale) + 1;
    else
        for (int i = 1; i <= n; i++) rows[i] = bootDrawnRow(data, i, stream.step() * RAND_SCALE);
    stream.putBack(state);
}

/* The BootStep of a resample: state past its n steps (context: the Data). */
static void bootStepRows(const void *context, RandState *state)
{
    const int n = static_cast<const Data *>(context)->nobs;
    RandOwnStream stream(state);
    for (int i = 1; i <= n; i++) stream.step();
    stream.putBack(state);
}

/* The copy's rows from the drawn ones (the arrays bootResample fills). */
static void bootCopyRows(const Data *data, Data *copy, const int *rows)
{
    for (int i = 1; i <= data->nobs; i++) bootCopyRow(data, copy, i, rows[i]);
}

/* bootModelInit -- a GLM record of its own for one worker: model's
 * settings with fresh arrays for everything a fit writes (their contents
 * not copied), and the pass workspace for n observations, so that a fit on
 * it allocates nothing; start is model's (only read).  Calling thread only;
 * released by bootModelFree. */
void bootModelInit(const ZelModel *model, int n, int p, ZelModel *own)
{
    *own = *model;
    own->beta = dvector(p);
    if (model->betaLast != nullptr) own->betaLast = dvector(p);
    own->cov = dmatrix(p, p);
    dnvector(6, n, &own->eta, &own->mu, &own->dmu, &own->d2mu, &own->var, &own->dvar);
    if (model->scaleMean != nullptr) own->scaleMean = dvector(p);
    if (model->scaleSigma != nullptr) own->scaleSigma = dvector(p);
    own->design = dmatrix(p, n);
    own->XtWz = dvector(p);
    own->bootBeta = nullptr;
    own->passSums = own->passScratch = nullptr;
    own->passRows = nullptr;
    own->passTasks = own->passStride = own->passWorkers = own->passBlock = 0;
    own->passScratchSize = 0;
    own->passRowCount = own->passP = 0;
    passWorkspace(own, n, p);
}

void bootModelFree(ZelModel *own)
{
    own->start = nullptr; /* model's */
    freeZel(own);
}

/* One replication of a batch: its draws made and its fit run on a worker,
 * its result taken in order on the calling thread. */
struct BootSlot {
    double *beta; /* the fit's estimates (p) */
    int status;
    int niter;
};

/* A worker's own resample (with the rows or clusters it is drawn from),
 * GLM record and, for routines 1 and 3, calibration or first-stage record
 * (extra points to it, or is the routine's shared extra), all with room
 * for resamples of room rows. */
struct BootWorker {
    Data copy;
    int *rows; /* full-sample row of each resampled row (n), or the clusters drawn (G) */
    ZelModel model;
    IvarModel iv;
    RcalModel cal;
    RcalWork calWork;
    void *extra;
};

/* The worker's resample copy: bootCopyInit's, and for routine 1 an X of
 * its own, into which the calibration writes the resample's Wbar (the
 * serial loop writes it into the full sample's X, which the workers share;
 * here the full sample's X keeps what the full-sample fit left in it; a
 * cluster copy has one already). */
static void bootWorkerCopyInit(const Data *data, Data *copy, const BootClusters *clusters, int room)
{
    bootCopyInit(data, copy, clusters, room);
    if (data->kind == KIND_RCAL && clusters == nullptr) copy->X = dmatrix(room, data->px);
}

static void bootWorkerCopyFree(Data *copy, const BootClusters *clusters)
{
    if (copy->kind == KIND_RCAL && clusters == nullptr) dmatrixFree(copy->X);
    bootCopyFree(copy, clusters);
}

/* The worker's extra for fit: for ivarBoot an IvarModel sharing the
 * routine's settings, with E[X], W and W'W of its own (what the first stage
 * writes inside a bootstrap); for rcalBoot an RcalModel with its own
 * results and scratch (rcalBootModelInit); for the others the shared extra
 * itself.  Room for resamples of room rows. */
static void bootExtraInit(const Data *data, void *extra, BootFit fit, int room, BootWorker *own)
{
    own->extra = extra;
    if (fit == rcalBoot) {
        rcalBootModelInit(data, room, static_cast<const RcalModel *>(extra), &own->cal, &own->calWork);
        own->extra = &own->cal;
    }
    if (fit != ivarBoot) return;
    const IvarModel *shared = static_cast<const IvarModel *>(extra);
    const int m = shared->ncoef + 1;
    own->iv = *shared;
    own->iv.EX = dmatrix(room, data->px);
    own->iv.W = dmatrix(room, m);
    own->iv.WtW = dmatrix(m, m);
    own->extra = &own->iv;
}

static void bootExtraFree(BootFit fit, BootWorker *own)
{
    if (fit == ivarBoot) {
        dmatrixFree(own->iv.EX);
        dmatrixFree(own->iv.W);
        dmatrixFree(own->iv.WtW);
    }
    if (fit == rcalBoot) rcalBootModelFree(&own->cal);
    own->iv = IvarModel{};
    own->extra = nullptr;
}

/* The workers of a batched bootstrap, each with room for resamples of
 * room rows; made and made again on the calling thread. */
struct BootWorkers {
    int threads;
    int room;
    BootWorker *each; /* (threads) */
};

static void bootWorkersInit(const Data *data, const ZelModel *model, void *extra, BootFit fit,
                            const BootClusters *clusters, int threads, int room, BootWorkers *workers)
{
    const int p = data->p;
    workers->threads = threads;
    workers->room = room;
    workers->each = static_cast<BootWorker *>(memory(threads, static_cast<long>(sizeof(BootWorker))));
    for (int w = 0; w < threads; w++) {
        BootWorker *own = &workers->each[w];
        bootWorkerCopyInit(data, &own->copy, clusters, room);
        own->rows = ivector(clusters != nullptr ? clusters->count : data->nobs);
        bootModelInit(model, room, p, &own->model);
        bootExtraInit(data, extra, fit, room, own);
    }
}

static void bootWorkersFree(BootFit fit, const BootClusters *clusters, BootWorkers *workers)
{
    for (int w = 0; w < workers->threads; w++) {
        BootWorker *own = &workers->each[w];
        bootExtraFree(fit, own);
        bootModelFree(&own->model);
        ivectorFree(own->rows);
        bootWorkerCopyFree(&own->copy, clusters);
    }
    freeMemory(workers->each);
    *workers = BootWorkers{};
}

struct BootBatch {
    const Data *data;
    const RandState *at; /* the stream before each slot's draws (bootStatesBatch) */
    BootSlot *slots;
    BootWorker *workers;
    BootFit fit;
    const BootClusters *clusters; /* nullptr: resample observations */
};

/* Task t of a batch: slot t's resample, drawn from where the slot before
 * left the stream, fitted on the worker's copies. */
static void bootBatchTask(void *context, int t, int worker)
{
    BootBatch *batch = static_cast<BootBatch *>(context);
    const Data *data = batch->data;
    BootSlot *slot = &batch->slots[t];
    BootWorker *own = &batch->workers[worker];
    RandState stream = batch->at[t];
    if (batch->clusters != nullptr) {
        bootDrawClusters(&stream, batch->clusters, own->rows);
        bootCopyClusters(data, &own->copy, batch->clusters, own->rows);
    } else {
        bootDrawRows(&stream, data, own->rows);
        bootCopyRows(data, &own->copy, own->rows);
    }
    own->model.scaleZ = 1;
    batch->fit(&own->copy, &own->model, own->extra);
    slot->status = own->model.status;
    slot->niter = own->model.niter;
    dvectorCopy(slot->beta, own->model.beta, data->p);
}

/* The most rows of the count cluster resamples drawn from the states at
 * (calling thread): the room the workers need for the batch. */
static long bootBatchRows(const RandState *at, int count, const BootClusters *clusters)
{
    long most = 0;
    for (int s = 0; s < count; s++) {
        RandState state = at[s];
        const long rows = bootDrawClusters(&state, clusters, nullptr);
        if (rows > most) most = rows;
    }
    return most;
}

/* The replications in batches: the workers draw each of a batch's
 * resamples from the stream state before it and fit it, and the calling
 * thread takes the results in order, exactly as the serial loop would meet
 * them.  The calling thread steps the stream over the resamples' draws,
 * those of the next batch (as many as it needs when every replication of
 * this one counts) while the workers fit this one.  A failed replication
 * is redrawn under the same number; the serial loop's redraw is the next
 * drawn resample, so the batch's later fits stand.  Before each
 * replication is taken the stream is put where the serial order has it and
 * the host is polled, so a break leaves the stream, the transcript and the
 * counts as the serial loop would, for any number of threads; after the
 * last replication the stream is where the serial loop leaves it.  Only
 * the calling thread allocates, speaks and polls: with clusters it counts
 * the rows of a batch's resamples before the batch starts and makes the
 * workers again when they need more room (the room never changes a
 * result). */
static void bootReplicateBatches(Data *data, ZelModel *model, void *extra, BootFit fit,
                                 const BootClusters *clusters, int *iters)
{
    const int p = data->p;
    const int B = model->brep;
    /* the allocation trace lists every block: one set of copies keeps it the
     * same for any number of threads */
    int threads = checkMessage(MSG_ALLOC) ? 1 : threadCount();
    if (threads > B) threads = B;
    const int batchMax = threads * BOOT_BATCH_PER_THREAD;

    BootWorkers workers;
    bootWorkersInit(data, model, extra, fit, clusters, threads, data->nobs, &workers);
    BootSlot *slots = static_cast<BootSlot *>(memory(batchMax, static_cast<long>(sizeof(BootSlot))));
    for (int s = 0; s < batchMax; s++) slots[s].beta = dvector(p);
    BootStates states;
    if (clusters != nullptr)
        bootStatesInit(&states, batchMax, bootStepClusters, clusters);
    else
        bootStatesInit(&states, batchMax, bootStepRows, data);
    BootBatch batch{data, nullptr, slots, workers.each, fit, clusters};

    bootStatesStart(&states);
    for (int h = 1; h <= B;) {
        const int count = B - h + 1 < batchMax ? B - h + 1 : batchMax;
        const int later = B - (h + count) + 1; /* wanted after this batch if all of it counts */
        batch.at = bootStatesBatch(&states, count, later > 0 ? later : 0);
        if (clusters != nullptr) {
            const long rows = bootBatchRows(batch.at, count, clusters);
            if (rows > workers.room) {
                bootWorkersFree(fit, clusters, &workers);
                bootWorkersInit(data, model, extra, fit, clusters, threads, bootRoomFor(rows), &workers);
                batch.workers = workers.each;
            }
        }
        bootRunBatch(count, threads, bootBatchTask, &batch, &states);

        for (int s = 0; s < count; s++) {
            const BootSlot *slot = &slots[s];
            randRestore(&batch.at[s + 1]);
            handleWinMessages(0);
            if (clusters != nullptr && checkMessage(MSG_TRACE)) {
                RandState drawn = batch.at[s];
                bootDrawClusters(&drawn, clusters, clusters->drawn);
                showClusters(clusters, h);
            }
            model->status = slot->status;
            model->niter = slot->niter;
            dvectorCopy(model->beta, slot->beta, p);
            h += bootRecord(model, p, h, slot->status, slot->niter, slot->beta, iters, true);
        }
        bootStatesNext(&states);
    }

    bootStatesFree(&states);
    for (int s = 0; s < batchMax; s++) dvectorFree(slots[s].beta);
    freeMemory(slots);
    bootWorkersFree(fit, clusters, &workers);
}

/* ------------------------------------------------------------------------ */

/* bootstrap -- nonparametric bootstrap covariance of the estimates.
 *
 * Inputs: data, the full-sample observations (n = nobs, p parameters; only
 * read); model after the full-sample fit, with beta (p), brep = B, boottrim
 * = t, bootfile and bootBeta (B x p); extra, the routine's own record,
 * handed to fit unchanged (nullptr for the GLM); fit, the routine's
 * callback, which refits the model on the resampled copy and leaves status
 * 0 with beta and niter, or the code of its failure.
 *
 * Draws B resamples of the n observations with replacement and refits each
 * (with model->bootClusters, B resamples of the G clusters, the runs of
 * data->clusters: G clusters drawn with replacement, their rows copied,
 * the clusters and their rows in the order drawn, G generator steps per
 * resample; fewer than two clusters is error 36 before anything is drawn);
 * a failed replication is discarded and drawn again under the same number,
 * the (B+1)-th failure ends the command with error 1.  Of the B estimates,
 * the T = floor(t B + 0.5) with the largest standardized deviation (against
 * the trimmed mean and deviation of each parameter) are left out, and
 *   cov = (1/K) sum over the K = B - T kept of (b - betaHat)(b - betaHat)'
 * around the full-sample estimate betaHat.  A B below 2, a negative t, or a
 * t that keeps fewer than 2 replications cannot give a covariance, nor can
 * a model without parameters; each is refused with error 28 before anything
 * is drawn.
 *
 * Leaves in model: cov, bootBeta (every replication), start = betaHat with
 * haveStart 1, beta of the last replication, bootFailed, the iteration
 * statistics (iterMean their mean), bootstrapping 0 and abortOnError 1.
 * Errors: 1 (too many failures), 2 (replicate file), 28 (refused), 36
 * (clusters). */
void bootstrap(Data *data, ZelModel *model, void *extra, BootFit fit)
{
    const int p = data->p;
    const int B = model->brep;
    const double t = model->boottrim;
    const double trimmed = bootTrimmed(t, B);
    if (p < 1 || B < BOOT_MIN_KEPT || !(trimmed >= 0.0) || B - trimmed < static_cast<double>(BOOT_MIN_KEPT))
        error(ZEL_ERR_COVARIANCE, ZEL_MSG_COVARIANCE);
    const int T = static_cast<int>(trimmed);
    const int L = static_cast<int>(floor(t * B * 0.5 + 0.5));
    const int K = B - T;

    note(MSG_RESULTS, "Doing bootstrap of %d replications.", B);
    double *betaHat = dvector(p);
    dvectorCopy(betaHat, model->beta, p);
    if (model->start == nullptr) model->start = dvector(p);
    dvectorCopy(model->start, model->beta, p);
    model->haveStart = 1;

    BootClusters clusterRecord;
    const BootClusters *clusters = nullptr;
    if (model->bootClusters) {
        /* a resample of whole clusters has no rows of each stratum to keep */
        if (data->strata != nullptr)
            error(ZEL_ERR_ARGUMENT, "The cluster bootstrap cannot resample within strata.");
        bootClustersInit(data, &clusterRecord);
        clusters = &clusterRecord;
    }
    /* the serial loop's copy (made for the batched loop too when it
     * resamples observations, whose workers have copies of their own) */
    const bool serialCopy = clusters == nullptr || !bootBatched(fit);
    Data copy{};
    if (serialCopy) bootCopyInit(data, &copy, clusters, data->nobs);
    if (data->kind == KIND_SIMEX) {
        model->glmDiscarded = 0;
        model->glmDiscardedReps = 0;
    }
    int *perm = ivector(B);
    Zbeta = dvector(B);
    int *iters = ivector(B);
    model->bootstrapping = 1;
    model->abortOnError = 0;
    model->bootFailed = 0;
    model->iterMin = model->iter;
    model->iterMax = 0;
    model->iterMean = 0.0;
    model->nfits = 0;

    calcTime(TIME_PERIOD_START, B);
    if (bootBatched(fit))
        bootReplicateBatches(data, model, extra, fit, clusters, iters);
    else
        bootReplicateSerially(data, model, extra, fit, &copy, clusters, iters);
    calcTime(TIME_PERIOD_END, B);
    bootSummary(data, model);
    model->bootstrapping = 0;
    model->abortOnError = 1;

    Bbeta = model->bootBeta;
    bootStandardize(perm, B, p, L, K);
    qsort(perm + 1, static_cast<size_t>(B), sizeof perm[1], qsortZbeta);
    bootCovariance(model->cov, perm, K, p, betaHat);
    if (checkMessage(MSG_TRACE)) dmatrixPrint(model->cov, p, p, "bootstrap covariance matrix");
    if (t > 0.0) bootTrimNotes(model->cov, B, K, p, t, betaHat);
    if (model->bootfile != nullptr) bootWriteFile(model->bootfile, model->bootBeta, iters, B, p);

    ivectorFree(iters);
    dvectorFree(Zbeta);
    ivectorFree(perm);
    if (serialCopy) bootCopyFree(&copy, clusters);
    if (clusters != nullptr) bootClustersFree(&clusterRecord);
    dvectorFree(betaHat);
    Zbeta = nullptr;
    Bbeta = nullptr;
}
