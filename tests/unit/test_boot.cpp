// The bootstrap driver with fake fits: resampling, failure accounting,
// trimming and the covariance, the per-replication display and the
// replicate file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "stata.h"

// The sort keys of the comparators (boot.cpp).
extern double **Bbeta;
extern int Bparm;
extern double *Zbeta;

namespace {

const int ITER_LIMIT = 50;
const int SEED = 4711;

// What the fake fit does on its k-th call and what it saw; the driver hands
// it over as the callback's extra record.
struct Probe {
    std::vector<int> statuses;             // status of call k, 0 beyond the list
    std::vector<std::vector<double>> betas; // beta[1..p] of call k; beyond: column means
    std::vector<int> niters;               // niter of call k; beyond: k
    const Data *full = nullptr;            // when set: check every copied row against it
    bool clustered = false;                // the copies are cluster resamples of full
    std::vector<int> nobs;                 // the copy's rows, call after call
    std::vector<int> clusterOfRow;         // the copy's cluster number of each copied row
    int calls = 0;
    std::vector<int> rows;      // full-sample row behind each copied row, call after call
    std::vector<int> levels;    // messageLevel seen by each call
    bool stateOk = true;        // scaleZ, abortOnError, bootstrapping, start as they should be
    std::vector<double> startSeen;
};

// Rows of the full sample carry their number: y = j + 0.5 and column c of
// Z, X, nrep, W, T holds base + c with base 100 j, 200 j, 300 j, 400 j, 500 j.
double rowValue(int base, int j, int c)
{
    return base * j + c;
}

void checkRows(const Data *copy, Probe *probe)
{
    const Data *full = probe->full;
    const bool replicates = copy->kind == KIND_RCAL || copy->kind == KIND_SIMEX;
    EXPECT_NE(copy->y, full->y);
    EXPECT_NE(copy->Z, full->Z);
    EXPECT_EQ(copy->offset, full->offset);
    EXPECT_EQ(copy->weight, full->weight);
    EXPECT_EQ(copy->rweight, full->rweight);
    EXPECT_EQ(copy->k, full->k);
    EXPECT_EQ(copy->clusters, full->clusters);
    EXPECT_EQ(copy->X == full->X, replicates);
    EXPECT_EQ(copy->nrep == full->nrep, !replicates);
    EXPECT_EQ(copy->W == full->W, !replicates);
    EXPECT_EQ(copy->T == full->T, copy->kind != KIND_IVAR);
    EXPECT_EQ(copy->nobs, full->nobs);
    EXPECT_EQ(copy->wcols, full->wcols);
    for (int i = 1; i <= copy->nobs; i++) {
        const int j = static_cast<int>(std::floor(copy->y[i]));
        ASSERT_TRUE(j >= 1 && j <= full->nobs) << copy->y[i];
        EXPECT_EQ(copy->y[i], full->y[j]);
        probe->rows.push_back(j);
        for (int c = 1; c <= copy->pz; c++) EXPECT_EQ(copy->Z[i][c], rowValue(100, j, c));
        if (replicates) {
            for (int c = 1; c <= copy->px; c++) EXPECT_EQ(copy->nrep[i][c], rowValue(300, j, c));
            for (int c = 1; c <= copy->wcols; c++) EXPECT_EQ(copy->W[i][c], rowValue(400, j, c));
        } else {
            for (int c = 1; c <= copy->px; c++) EXPECT_EQ(copy->X[i][c], rowValue(200, j, c));
        }
        if (copy->kind == KIND_IVAR) {
            for (int c = 1; c <= copy->pt; c++) EXPECT_EQ(copy->T[i][c], rowValue(500, j, c));
        }
        if (full->Xtrue != nullptr) {
            EXPECT_NE(copy->Xtrue, full->Xtrue);
            for (int c = 1; c <= copy->px; c++) EXPECT_EQ(copy->Xtrue[i][c], rowValue(600, j, c));
        }
    }
}

// A cluster resample: every per-row array is the copy's own and carries
// the full sample's row j behind each copied row, found from y.
void checkClusterRows(const Data *copy, Probe *probe)
{
    const Data *full = probe->full;
    const bool replicates = copy->kind == KIND_RCAL || copy->kind == KIND_SIMEX;
    for (const void *mine : {static_cast<const void *>(copy->offset), static_cast<const void *>(copy->weight),
                             static_cast<const void *>(copy->rweight), static_cast<const void *>(copy->k),
                             static_cast<const void *>(copy->clusters), static_cast<const void *>(copy->X)})
        for (const void *theirs :
             {static_cast<const void *>(full->offset), static_cast<const void *>(full->weight),
              static_cast<const void *>(full->rweight), static_cast<const void *>(full->k),
              static_cast<const void *>(full->clusters), static_cast<const void *>(full->X)})
            EXPECT_NE(mine, theirs);
    probe->nobs.push_back(copy->nobs);
    for (int i = 1; i <= copy->nobs; i++) {
        const int j = static_cast<int>(std::floor(copy->y[i]));
        ASSERT_TRUE(j >= 1 && j <= full->nobs) << copy->y[i];
        probe->rows.push_back(j);
        probe->clusterOfRow.push_back(copy->clusters[i]);
        EXPECT_EQ(copy->offset[i], full->offset[j]);
        EXPECT_EQ(copy->weight[i], full->weight[j]);
        EXPECT_EQ(copy->rweight[i], full->rweight[j]);
        EXPECT_EQ(copy->k[i], full->k[j]);
        for (int c = 1; c <= copy->pz; c++) EXPECT_EQ(copy->Z[i][c], rowValue(100, j, c));
        if (replicates) {
            for (int c = 1; c <= copy->px; c++) EXPECT_EQ(copy->nrep[i][c], rowValue(300, j, c));
            for (int c = 1; c <= copy->wcols; c++) EXPECT_EQ(copy->W[i][c], rowValue(400, j, c));
        } else {
            for (int c = 1; c <= copy->px; c++) EXPECT_EQ(copy->X[i][c], rowValue(200, j, c));
        }
        for (int c = 1; c <= copy->pt; c++) EXPECT_EQ(copy->T[i][c], rowValue(500, j, c));
    }
}

void fakeFit(Data *copy, ZelModel *model, void *extra)
{
    Probe *probe = static_cast<Probe *>(extra);
    const size_t k = static_cast<size_t>(++probe->calls);
    const int p = copy->p;
    probe->levels.push_back(messageLevel);
    if (model->scaleZ != 1 || model->abortOnError != 0 || model->bootstrapping != 1 ||
        model->haveStart != 1)
        probe->stateOk = false;
    probe->startSeen.assign(model->start + 1, model->start + 1 + p);
    model->scaleZ = 0; // the driver sets it again before the next fit
    if (probe->full != nullptr) {
        if (probe->clustered)
            checkClusterRows(copy, probe);
        else
            checkRows(copy, probe);
    }

    model->status = k <= probe->statuses.size() ? probe->statuses[k - 1] : 0;
    model->niter = k <= probe->niters.size() ? probe->niters[k - 1] : static_cast<int>(k);
    if (k <= probe->betas.size()) {
        for (int j = 1; j <= p; j++) model->beta[j] = probe->betas[k - 1][static_cast<size_t>(j - 1)];
        return;
    }
    double mean = 0.0; // beta[1] = mean of y, beta[1 + c] = mean of column c of Z
    for (int i = 1; i <= copy->nobs; i++) mean += copy->y[i];
    model->beta[1] = mean / copy->nobs;
    for (int c = 1; c <= copy->pz && c < p; c++) {
        mean = 0.0;
        for (int i = 1; i <= copy->nobs; i++) mean += copy->Z[i][c];
        model->beta[1 + c] = mean / copy->nobs;
    }
}

// The rows bootResample must pick for `attempts` replications of n
// observations after sunif(seed): one uniform per observation.
std::vector<int> expectedRows(int seed, int attempts, int n)
{
    sunif(seed);
    std::vector<int> rows;
    for (int a = 0; a < attempts * n; a++)
        rows.push_back(static_cast<int>(std::floor(xunif() * 0x1p-31 * n)) + 1);
    return rows;
}

std::string readFile(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "(missing)";
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    fclose(f);
    return text;
}

size_t countOf(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
    return count;
}

class Boot : public KestraTest {
protected:
    // Observations of a kind: n rows numbered as rowValue() says, pz
    // error-free and px error-prone covariates, wcols replicate columns and
    // pt instruments (kinds 1, 2 and 3 only).
    void buildData(int kind, int n, int pz, int px = 0, int wcols = 0, int pt = 0)
    {
        const int p = pz + px + 1;
        if (kind == KIND_GLM) {
            initZel0(&data, 0, n, p, 1, pz, px);
        } else {
            initData(&data, kind, 0, n, 2 * n, p, 1, pz, px, kind == KIND_IVAR ? pt : 0);
            data.y = dvector(n);
            data.Z = dmatrix(n, pz);
            data.X = dmatrix(n, px);
            if (kind == KIND_IVAR) data.T = dmatrix(n, pt);
            if (kind != KIND_IVAR) {
                data.wcols = wcols;
                data.nrep = imatrix(n, px);
                data.W = dmatrix(n, wcols);
            }
        }
        for (int j = 1; j <= n; j++) {
            data.y[j] = j + 0.5;
            data.weight[j] = data.rweight[j] = data.k[j] = 1.0;
            data.clusters[j] = j;
            for (int c = 1; c <= pz; c++) data.Z[j][c] = rowValue(100, j, c);
            for (int c = 1; c <= px; c++) data.X[j][c] = rowValue(200, j, c);
            if (data.nrep != nullptr)
                for (int c = 1; c <= px; c++) data.nrep[j][c] = static_cast<int>(rowValue(300, j, c));
            for (int c = 1; c <= data.wcols; c++) data.W[j][c] = rowValue(400, j, c);
            for (int c = 1; c <= data.pt; c++) data.T[j][c] = rowValue(500, j, c);
        }
    }

    // The GLM record after a full-sample fit whose estimates are 0.125 j - 0.3.
    void buildModel(int B, double trim, const char *file = "")
    {
        double *start = dvector(data.p);
        initZel(&data, &model, 0, 0, 0, 0.0, 0.0, 1e-8, ITER_LIMIT, 1, start, COV_BOOTSTRAP, B,
                trim, file, 0);
        for (int j = 1; j <= data.p; j++) model.beta[j] = 0.125 * j - 0.3;
    }

    void build(int n, int pz, int B, double trim, const char *file = "")
    {
        buildData(KIND_GLM, n, pz);
        buildModel(B, trim, file);
    }

    void run() { bootstrap(&data, &model, &probe, fakeFit); }

    Data data{};
    ZelModel model{};
    Probe probe;
};

// ---------------------------------------------------------------------------
// Resampling

TEST_F(Boot, ResampleCopiesWholeRowsWithOneDrawPerObservation)
{
    const int n = 7;
    for (int kind : {KIND_GLM, KIND_RCAL, KIND_SIMEX, KIND_IVAR}) {
        SCOPED_TRACE(kind);
        buildData(kind, n, 2, 2, 3, 2);
        buildModel(3, 0.0);
        probe = Probe{};
        probe.full = &data;
        probe.statuses = {0, 3}; // replication 2 is drawn twice
        const int held = memcount;
        sunif(SEED);
        run();
        const int after = xunif();

        EXPECT_EQ(probe.calls, 4);
        const std::vector<int> rows = expectedRows(SEED, 4, n);
        EXPECT_EQ(probe.rows, rows);
        EXPECT_EQ(after, xunif()) << "the driver drew more than one uniform per observation";
        EXPECT_EQ(memcount, held) << "the copy's arrays are not all released";
        freeZel(&model);
        freeData(&data); // the shared arrays are still the full sample's
        EXPECT_EQ(memcount, 0);
    }
}

TEST_F(Boot, StrataDrawEachRowFromItsOwnStratumAndCarryTheTrueCovariates)
{
    const int n = 9;
    buildData(KIND_RCAL, n, 1, 2, 2);
    data.Xtrue = dmatrix(n, data.px);
    for (int j = 1; j <= n; j++)
        for (int c = 1; c <= data.px; c++) data.Xtrue[j][c] = rowValue(600, j, c);
    // stratum 2 the rows 2, 5 and 6, as a validation design has them
    int of[n + 1] = {0, 1, 2, 1, 1, 2, 2, 1, 1, 1};
    int rows[n + 1] = {0, 1, 3, 4, 7, 8, 9, 2, 5, 6};
    int start[4] = {0, 1, 7, 10};
    const BootStrata strata{2, of, rows, start};
    data.strata = &strata;
    buildModel(3, 0.0);
    probe.full = &data;
    const int held = memcount;
    sunif(SEED);
    run();

    ASSERT_EQ(probe.rows.size(), static_cast<size_t>(3 * n));
    sunif(SEED);
    for (size_t r = 0; r < probe.rows.size(); r++) {
        const int i = static_cast<int>(r % n) + 1;
        const int s = of[i];
        const int size = start[s + 1] - start[s];
        const int drawn = rows[start[s] + static_cast<int>(std::floor(xunif() * 0x1p-31 * size))];
        EXPECT_EQ(probe.rows[r], drawn) << "row " << i << " of replication " << r / n + 1;
        EXPECT_EQ(of[probe.rows[r]], s);
    }
    EXPECT_EQ(memcount, held) << "the copy's true covariates are not released";
    data.strata = nullptr;
    freeZel(&model);
    freeData(&data);
    EXPECT_EQ(memcount, 0);
}

// Clusters of unequal size, as runs of the cluster numbers: the number 5
// begins two runs, which are two clusters.
const double CLUSTER_NUMBERS[] = {5, 3, 3, 3, 3, 8, 8, 5, 5};
const int CLUSTER_FIRST[] = {1, 2, 6, 8};
const int CLUSTER_SIZE[] = {1, 4, 2, 2};
const int CLUSTER_COUNT = 4;

// The clusters a cluster bootstrap must draw for `attempts` replications
// after sunif(seed): one uniform per cluster, G per replication.
std::vector<int> expectedClusters(int seed, int attempts)
{
    sunif(seed);
    std::vector<int> drawn;
    for (int a = 0; a < attempts * CLUSTER_COUNT; a++)
        drawn.push_back(static_cast<int>(std::floor(xunif() * 0x1p-31 * CLUSTER_COUNT)) + 1);
    return drawn;
}

TEST_F(Boot, ClusterResampleCopiesTheDrawnClustersWholeWithTheirWeights)
{
    const int n = 9;
    const int B = 12;
    const std::vector<int> drawn = expectedClusters(SEED, B + 1);
    // the full-sample rows and copy's cluster numbers those draws give
    std::vector<int> rows, clusterOfRow, nobs;
    for (int a = 0; a <= B; a++) {
        int count = 0;
        for (int g = 1; g <= CLUSTER_COUNT; g++) {
            const int c = drawn[static_cast<size_t>(a * CLUSTER_COUNT + g - 1)];
            for (int j = CLUSTER_FIRST[c - 1]; j < CLUSTER_FIRST[c - 1] + CLUSTER_SIZE[c - 1]; j++) {
                rows.push_back(j);
                clusterOfRow.push_back(g);
                count++;
            }
        }
        nobs.push_back(count);
    }
    ASSERT_GT(*std::max_element(nobs.begin(), nobs.end()), n) << "no resample outgrows the full sample";

    for (int kind : {KIND_GLM, KIND_RCAL, KIND_SIMEX, KIND_IVAR}) {
        SCOPED_TRACE(kind);
        buildData(kind, n, 2, 2, 3, 2);
        for (int j = 1; j <= n; j++) {
            data.clusters[j] = static_cast<int>(CLUSTER_NUMBERS[j - 1]);
            data.offset[j] = 0.01 * j + 0.003;
            data.weight[j] = j + 0.25;
            data.rweight[j] = 2.0 * j + 0.5;
            data.k[j] = 3.0 * j;
        }
        buildModel(B, 0.0);
        model.bootClusters = 1;
        probe = Probe{};
        probe.full = &data;
        probe.clustered = true;
        probe.statuses = {0, 3}; // replication 2 is drawn twice
        const int held = memcount;
        messageLevel = 6;
        clearShown();
        sunif(SEED);
        run();
        const int after = xunif();

        EXPECT_EQ(probe.calls, B + 1);
        EXPECT_EQ(probe.nobs, nobs);
        EXPECT_EQ(probe.rows, rows);
        EXPECT_EQ(probe.clusterOfRow, clusterOfRow);
        expectedClusters(SEED, B + 1);
        EXPECT_EQ(after, xunif()) << "the driver drew other than one uniform per cluster";
        // the level-6 line of each attempt names its clusters, a redraw under
        // the same number
        for (int a = 0; a <= B; a++) {
            std::string line = "Bootstrap replication #" + std::to_string(a < 2 ? a + 1 : a) + " clusters:";
            for (int g = 0; g < CLUSTER_COUNT; g++)
                line += " " + std::to_string(drawn[static_cast<size_t>(a * CLUSTER_COUNT + g)]);
            EXPECT_NE(shown().find(line + "\n"), std::string::npos) << line;
        }
        EXPECT_EQ(memcount, held) << "the copy's arrays are not all released";
        freeZel(&model);
        freeData(&data);
        EXPECT_EQ(memcount, 0);
    }
}

// A cluster bootstrap of one cluster has nothing to resample: error 36
// before the first draw, whether every observation shares its number or
// the data hold a single observation.
TEST_F(Boot, ClusterBootstrapOfOneClusterIsRefused)
{
    for (int n : {5, 1}) {
        SCOPED_TRACE(n);
        probe = Probe{};
        const int status = inFrame([&] {
            messageLevel = 1;
            build(n, 1, 4, 0.0);
            for (int j = 1; j <= n; j++) data.clusters[j] = 7;
            model.bootClusters = 1;
            run();
        });
        EXPECT_EQ(status, ZEL_ERR_CLUSTERS);
        EXPECT_EQ(probe.calls, 0);
        EXPECT_EQ(memcount, 0);
        EXPECT_EQ(shown(), "Error: The cluster bootstrap needs at least two clusters; found 1 (a cluster is a "
                           "run of adjacent observations with the same cluster number).\n");
        clearShown();
    }
}

// Strata keep each stratum's rows in every resample, which a resample of
// whole clusters cannot: refused before the first draw.
TEST_F(Boot, ClusterBootstrapWithinStrataIsRefused)
{
    int of[4] = {0, 1, 2, 2};
    int rows[4] = {0, 1, 2, 3};
    int start[3] = {1, 2, 4};
    const BootStrata strata{2, of, rows, start};
    const int status = inFrame([&] {
        messageLevel = 1;
        build(3, 1, 4, 0.0);
        data.strata = &strata;
        model.bootClusters = 1;
        run();
    });
    EXPECT_EQ(status, ZEL_ERR_ARGUMENT);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(memcount, 0);
    EXPECT_EQ(shown(), "Error: The cluster bootstrap cannot resample within strata.\n");
}

// ---------------------------------------------------------------------------
// The callback's surroundings

TEST_F(Boot, CallbackRunsWithLoweredLevelAndBootstrapState)
{
    for (int level : {6, 2, 1}) {
        build(4, 1, 3, 0.0);
        probe = Probe{};
        messageLevel = level;
        run();
        EXPECT_EQ(messageLevel, level);
        EXPECT_EQ(probe.levels, std::vector<int>(3, std::min(level, 2)));
        EXPECT_TRUE(probe.stateOk);
        EXPECT_EQ(probe.startSeen, (std::vector<double>{0.125 - 0.3, 0.25 - 0.3}));
        EXPECT_EQ(model.abortOnError, 1);
        EXPECT_EQ(model.bootstrapping, 0);
        EXPECT_EQ(model.haveStart, 1);
        EXPECT_EQ(model.start[1], 0.125 - 0.3); // beta-hat, while beta is the last replication's
        EXPECT_EQ(model.status, 0);
        freeZel(&model);
        freeData(&data);
    }
}

TEST_F(Boot, IterationCountsOfTheFits)
{
    build(4, 1, 3, 0.0);
    probe.niters = {5, 4, 3};
    messageLevel = 3;
    run();
    EXPECT_EQ(model.nfits, 3);
    EXPECT_EQ(model.iterMean, 4.0);
    EXPECT_EQ(model.iterMax, 5);
    EXPECT_EQ(model.iterMin, 3);
    EXPECT_EQ(shown(), "Average number of iterations per   GLM call: 4.0\n"
                       "Maximum number of iterations for a GLM call: 5\n"
                       "Minimum number of iterations for a GLM call: 3\n");
}

// SIMEX counts its own inner fits and reports the GLM fits it discarded.
void simexFit(Data *copy, ZelModel *model, void *extra)
{
    fakeFit(copy, model, extra);
    if (model->status == 0) {
        model->glmDiscarded += 2;
        model->glmDiscardedReps += 1;
    }
}

TEST_F(Boot, SimexKindLeavesCountingToItsFitAndReportsGlmDiscards)
{
    buildData(KIND_SIMEX, 4, 1, 1, 2);
    buildModel(2, 0.0);
    model.glmDiscarded = model.glmDiscardedReps = 9; // the driver starts them at 0
    probe.statuses = {10, 10};
    messageLevel = 3;
    bootstrap(&data, &model, &probe, simexFit);
    EXPECT_EQ(model.nfits, 0);
    EXPECT_EQ(model.iterMean, 0.0);
    EXPECT_EQ(model.iterMin, ITER_LIMIT);
    const std::string text = shown();
    EXPECT_NE(text.find("Warning: Discarded 2 boostrap replications.\n"
                        "Discarded 4 GLM calls in 2 bootstrap replications.\n"),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(Boot, OneFailureIsRedrawnUnderTheSameNumber)
{
    struct Case {
        int status;
        const char *reason;
    };
    const Case cases[] = {{3, "zel singular matrix"}, {4, "did not converge"},
                          {8, "ivar singular matrix"}, {10, "simex failed"},
                          {17, "no ME replications"},  {34, "Suu not positive semi-definite"},
                          {35, "Suu too large for the replicate means"},
                          {99, "unknown/internal"},    {-1, "unknown/internal"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        build(3, 1, 2, 0.0);
        probe = Probe{};
        probe.statuses = {0, c.status};
        probe.betas = {{1.0, 2.0}, {8.0, 9.0}, {3.0, 4.0}};
        messageLevel = 3;
        clearShown();
        run();
        EXPECT_EQ(probe.calls, 3);
        EXPECT_EQ(model.bootFailed, 1);
        EXPECT_EQ(model.bootBeta[2][1], 3.0); // the redraw, not the failed fit
        EXPECT_EQ(shown().substr(0, shown().find("Average")),
                  std::string("Bootstrap replication #  2 failed (") + c.reason +
                      "); discarding.\nWarning: Discarded 1 boostrap replication.\n");
        freeZel(&model);
        freeData(&data);
    }
}

TEST_F(Boot, FailureBeyondBReplicationsEndsTheCommand)
{
    const int B = 100;
    probe.statuses.assign(B + 10, 3);
    const int status = inFrame([&] {
        messageLevel = 3;
        build(3, 1, B, 0.0);
        run();
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(probe.calls, B + 1);
    EXPECT_EQ(memcount, 0);
    const std::string text = shown();
    EXPECT_EQ(countOf(text, "Bootstrap replication #  1 failed (zel singular matrix); discarding.\n"),
              static_cast<size_t>(B + 1));
    const std::string last = "Error: 101 failed bootstrap replications. Bootstrap failed.\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// B failures are still accepted.
TEST_F(Boot, BFailuresAreAccepted)
{
    build(3, 1, 4, 0.0);
    probe.statuses.assign(4, 4);
    run();
    EXPECT_EQ(probe.calls, 8);
    EXPECT_EQ(model.bootFailed, 4);
}

// A covariance needs at least two kept replications: refused before the
// first draw.
TEST_F(Boot, TooFewKeptReplicationsAreRefused)
{
    struct Case {
        int B;
        double trim;
        int code;
    };
    const Case cases[] = {{1, 0.0, 28},  {0, 0.0, 28},  {10, 0.9, 28}, {10, 0.85, 28},
                          {10, -0.5, 28}, {10, NAN, 28}, {10, 0.8, -1}, {2, 0.0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.B << " " << c.trim);
        build(3, 1, c.B, c.trim);
        probe = Probe{};
        messageLevel = 1;
        clearShown();
        sunif(SEED);
        EXPECT_EQ(raised([&] { run(); }), c.code);
        if (c.code < 0) continue;
        EXPECT_EQ(shown(), "Error: Unsupported or invalid covariance option.\n");
        EXPECT_EQ(probe.calls, 0);
        const int next = xunif();
        sunif(SEED);
        EXPECT_EQ(next, xunif()) << "drew before refusing";
    }
}

// ---------------------------------------------------------------------------
// Trimming and the covariance

// Estimates of replication h (p = 3): parameters 1 and 2 spread a little;
// parameter 2 has ten outliers of falling size; parameter 3 is constant, or
// with `tails` constant but for two replications (50, 70) that fall in the
// cut tails, so that its trimmed deviation is 0 and it has no say in the
// trimming.
const int OUTLIER_REPS[10] = {7, 19, 23, 31, 42, 55, 61, 77, 88, 96};
const double OUTLIER_SIZES[10] = {100, -90, 80, -70, 60, -50, 40, -30, 20, -10};

std::vector<std::vector<double>> trimmingEstimates(int B, bool tails)
{
    std::vector<std::vector<double>> betas;
    for (int h = 1; h <= B; h++) {
        double whole;
        const double a = std::modf(h * 0.6180339887, &whole) * 2.0 - 1.0;
        const double b = std::modf(h * 0.7548776662, &whole) * 2.0 - 1.0;
        betas.push_back({1.0 + 0.3 * a, -0.5 + 0.3 * b, tails && (h == 50 || h == 70) ? 2.5 : 2.0});
    }
    for (int o = 0; o < 10; o++) betas[static_cast<size_t>(OUTLIER_REPS[o] - 1)][1] += OUTLIER_SIZES[o];
    return betas;
}

TEST_F(Boot, TrimmingKeepsAllButTheMostDeviantReplications)
{
    const int B = 100;
    struct Case {
        double trim;
        int L, T;
    };
    for (const Case &c : {Case{0.0, 0, 0}, Case{0.05, 3, 5}, Case{0.1, 5, 10}}) {
        SCOPED_TRACE(c.trim);
        const int K = B - c.T;
        build(6, 2, B, c.trim);
        probe = Probe{};
        probe.betas = trimmingEstimates(B, c.trim == 0.1);
        messageLevel = 6;
        clearShown();
        run();
        const std::string text = shown();

        // Trimmed mean and deviation of parameter 1 over sorted positions L+1..B-L.
        std::vector<double> sorted;
        for (int r = 1; r <= B; r++) sorted.push_back(model.bootBeta[r][1]);
        std::sort(sorted.begin(), sorted.end());
        double sum = 0.0, squares = 0.0;
        for (int k = c.L; k < B - c.L; k++) sum += sorted[static_cast<size_t>(k)];
        const double mean = sum / K;
        for (int k = c.L; k < B - c.L; k++)
            squares += (sorted[static_cast<size_t>(k)] - mean) * (sorted[static_cast<size_t>(k)] - mean);
        char line[200];
        snprintf(line, sizeof line, "parm=1:  tr mean=%f  tr sdev=%f\n", mean, std::sqrt(squares / (K - 1)));
        EXPECT_NE(text.find(line), std::string::npos) << line;

        // The kept set: all but the T largest outliers of parameter 2.
        std::vector<bool> kept(B + 1, true);
        for (int o = 0; o < c.T; o++) kept[static_cast<size_t>(OUTLIER_REPS[o])] = false;
        const double *hat = model.start;
        for (int j = 1; j <= 3; j++)
            for (int i = 1; i <= 3; i++) {
                double s = 0.0;
                for (int r = 1; r <= B; r++)
                    if (kept[static_cast<size_t>(r)])
                        s += (model.bootBeta[r][j] - hat[j]) * (model.bootBeta[r][i] - hat[i]);
                EXPECT_NEAR(model.cov[j][i], s / K, 1e-12 * std::fabs(s / K)) << j << "," << i;
            }

        if (c.trim == 0.0) {
            EXPECT_EQ(text.find("Trimming"), std::string::npos);
            continue;
        }
        double change = 0.0;
        for (int j = 1; j <= 3; j++) {
            double s = 0.0;
            for (int r = 1; r <= B; r++) s += (model.bootBeta[r][j] - hat[j]) * (model.bootBeta[r][j] - hat[j]);
            const double all = std::sqrt(s / B);
            change = std::max(change, std::fabs((all - std::sqrt(model.cov[j][j])) / all));
        }
        snprintf(line, sizeof line,
                 "Trimming total of %d bootstrap replications (%.1f%%).\n"
                 "Maximum change in standard errors due to trimming: %.1f%%\n",
                 c.T, c.trim * 100.0, change * 100.0);
        EXPECT_NE(text.find(line), std::string::npos) << line;
        freeZel(&model);
        freeData(&data);
    }
}

// A fit that reports success with a NaN estimate lies infinitely far from
// the bulk: it is the first one trimmed and the covariance stays finite.
TEST_F(Boot, ReplicationWithNanEstimateIsTrimmedFirst)
{
    const int B = 10; // trim 0.1: L = 1, T = 1
    build(3, 1, B, 0.1);
    for (int h = 1; h <= B; h++) probe.betas.push_back({0.1 * h + 0.03 * (h % 3), -0.02 * h});
    probe.betas[3][0] = NAN;
    run();
    for (int j = 1; j <= 2; j++)
        for (int i = 1; i <= 2; i++) EXPECT_TRUE(std::isfinite(model.cov[j][i])) << j << "," << i;
}

TEST_F(Boot, ComparatorsAreTotalWithNanLast)
{
    double rows[5][2] = {{0, 3.0}, {0, NAN}, {0, -2.0}, {0, 3.0}, {0, -1e300}};
    double *rowPointers[6] = {nullptr, rows[0], rows[1], rows[2], rows[3], rows[4]};
    Bbeta = rowPointers;
    Bparm = 1;
    int a = 1, b = 3, d = 4, nan = 2;
    EXPECT_EQ(qsortBbeta(&a, &b), 1);
    EXPECT_EQ(qsortBbeta(&b, &a), -1);
    EXPECT_EQ(qsortBbeta(&a, &d), 0);
    EXPECT_EQ(qsortBbeta(&nan, &a), 1);
    EXPECT_EQ(qsortBbeta(&a, &nan), -1);
    EXPECT_EQ(qsortBbeta(&nan, &nan), 0);
    int perm[5] = {2, 1, 5, 4, 3};
    qsort(perm, 5, sizeof perm[0], qsortBbeta);
    EXPECT_EQ(perm[0], 5);
    EXPECT_EQ(perm[1], 3);
    EXPECT_EQ(perm[4], 2);

    double z[4] = {0.0, NAN, 0.5, 0.25};
    Zbeta = z;
    int order[3] = {1, 2, 3};
    qsort(order, 3, sizeof order[0], qsortZbeta);
    EXPECT_EQ(order[0], 3);
    EXPECT_EQ(order[1], 2);
    EXPECT_EQ(order[2], 1);
    Bbeta = nullptr;
    Zbeta = nullptr;
}

// ---------------------------------------------------------------------------
// Display

TEST_F(Boot, ReplicationLineBreaksBeforeTheSeventhPosition)
{
    for (int pz : {7, 0}) {
        build(3, pz, 2, 0.0);
        const int p = pz + 1;
        probe = Probe{};
        std::vector<double> beta;
        for (int j = 1; j <= p; j++) beta.push_back(j + 0.25);
        probe.betas = {beta, beta};
        probe.niters = {7, 7};
        messageLevel = 5;
        clearShown();
        run();
        const std::string text = shown();
        const std::string expected =
            p == 8 ? "   1:     2.2500     3.2500     4.2500     5.2500     6.2500     7.2500\n"
                     "          8.2500     1.2500 (7)\n"
                   : "   1:     1.2500 (7)\n";
        EXPECT_NE(text.find("Doing bootstrap of 2 replications.\n" + expected), std::string::npos)
            << text;
        freeZel(&model);
        freeData(&data);
    }
}

// A small run at level 6: every display of the driver in order.
TEST_F(Boot, TranscriptOfASmallTrimmedRun)
{
    build(3, 1, 4, 0.25);
    probe.statuses = {0, 4};
    probe.betas = {{1.5, -0.25}, {9.0, 9.0}, {0.75, 0.125}, {1.125, -2.5}, {0.3, 0.05}};
    probe.niters = {5, 9, 4, 3, 6};
    messageLevel = 6;
    run();
    expectGolden("boot_trimmed_level6", shown());
}

// ---------------------------------------------------------------------------
// The replicate file

TEST_F(Boot, ReplicateFileHoldsEveryReplicationInReplicationOrder)
{
    const std::string path = testing::TempDir() + "kestra_boot_replicates.txt";
    FILE *old = fopen(path.c_str(), "w");
    ASSERT_NE(old, nullptr);
    fputs("an older and much longer file that the driver replaces\n\n\n", old);
    fclose(old);

    build(3, 2, 2, 0.0, path.c_str());
    probe.betas = {{2.0, 0.5, -1.25}, {0.1, 1e-20, 123456789.125}};
    probe.niters = {7, 12};
    messageLevel = 3;
    run();
    EXPECT_EQ(readFile(path), "0.5, -1.25, 2, 7\n1e-20, 123456789.125, 0.1, 12\n");
    EXPECT_NE(shown().find("Writing bootstrap parameters to file '" + path + "'.\n"), std::string::npos);
    remove(path.c_str());
}

TEST_F(Boot, ReplicateFileWithOneParameter)
{
    const std::string path = testing::TempDir() + "kestra_boot_one.txt";
    build(3, 0, 2, 0.0, path.c_str());
    probe.betas = {{-3.5}, {0.25}};
    run();
    EXPECT_EQ(readFile(path), "-3.5, 1\n0.25, 2\n");
    remove(path.c_str());
}

TEST_F(Boot, UnwritableReplicateFileEndsTheCommand)
{
    const char *path = "/nonexistent-kestra-dir/replicates.txt";
    const int status = inFrame([&] {
        messageLevel = 1;
        build(3, 1, 2, 0.0, path);
        run();
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(memcount, 0);
    EXPECT_EQ(shown(), std::string("Error: Bootstrap parameter file '") + path + "' open failure.\n");
}

} // namespace
