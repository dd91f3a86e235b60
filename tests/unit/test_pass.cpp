// The blocked passes driven directly, at n that cut the observations into
// 1, 2, 3, 5, 7, 9 and 11 tasks (most with a short last task and a short
// last block), against long-double sums over the same rows computed here:
// the IRLS cross products X'WX and X'Wz with the deviance (also of the
// first iteration, with its counts of varying columns), the Pearson and
// deviance sums at the estimate, the expected and observed information,
// and the meat of the clustered sandwich, whose cluster runs cross task
// bounds, span three tasks and begin and end exactly at a bound.  Passes of
// nine tasks and more share them among workers: every thread count must
// give the same bits.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "pass.h"
#include "rand.h"

namespace {

/* Worst-case bound of a blocked sum against the exact one, over the sum of
 * the terms' magnitudes: each term carries a few roundings of its own, a
 * block sums up to PASS_BLOCK terms in a chain, a task PASS_TASK_BLOCKS
 * block sums, and the pairwise sum of the tasks adds a level per doubling,
 * in all under 300 roundings of 2^-53 (3.3e-14).  A task dropped or added
 * twice moves a sum by a share of the whole; a cluster run split in two
 * adds the cross products of its parts' scores. */
const double SUM_TOLERANCE = 1e-13;

/* Observations per cluster run away from the planted runs: 4096 is not a
 * multiple, so these runs cross task bounds at varying places. */
const int RUN_LENGTH = 37;

/* Cluster numbers go round this many values, so that a number comes back
 * later in a run of its own (clusters are runs, not groups). */
const int CLUSTER_NUMBERS = 5;

const double BETA[] = {0.3, 0.4, -0.2};
const int P = 3; /* intercept, two covariates */

/* A sum and the sum of its terms' magnitudes, in long double. */
struct Exact {
    long double sum = 0.0L;
    long double magnitude = 0.0L;
    void add(long double term, long double size)
    {
        sum += term;
        magnitude += size;
    }
};

/* What one family and link compute per observation. */
struct Family {
    const char *name;
    int family;
    int link;
    long double (*mean)(long double eta);
    long double (*linkOf)(long double mu);
    long double (*dmu)(long double mu);
    long double (*variance)(long double mu);
    long double (*deviance)(long double y, long double mu); /* unit deviance */
};

const Family families[] = {
    {"gaussian_identity", FAMILY_GAUSSIAN, LINK_IDENTITY, [](long double eta) { return eta; },
     [](long double mu) { return mu; }, [](long double) { return 1.0L; },
     [](long double) { return 1.0L; },
     [](long double y, long double mu) { return (y - mu) * (y - mu); }},
    {"poisson_log", FAMILY_POISSON, LINK_LOG, [](long double eta) { return expl(eta); },
     [](long double mu) { return logl(mu); }, [](long double mu) { return mu; },
     [](long double mu) { return mu; },
     [](long double y, long double mu) {
         return 2.0L * ((y > 0.0L ? y * logl(y / mu) : 0.0L) - (y - mu));
     }},
};

/* The task counts: n for 1, 2, 3 (and 3 whole ones), 5, 7, 9 and 11
 * tasks; the last two run on the workers. */
const int sizes[] = {3000,
                     PASS_TASK + 1500,
                     2 * PASS_TASK + 700,
                     3 * PASS_TASK,
                     4 * PASS_TASK + 2049,
                     6 * PASS_TASK + 333,
                     8 * PASS_TASK + 1777,
                     10 * PASS_TASK + 95};

/* Where runs begin: every RUN_LENGTH observations, and besides one run
 * from 100 before the end of task 0 to 100 into task 2 (across the whole
 * of task 1), runs that begin exactly at the first observation of tasks 3
 * and 6, runs of one observation at the last of task 3 and the first of
 * task 4, a run that is all of task 5, and one that begins at a block
 * bound inside task 6.  Returns the cluster numbers (1-based, n). */
std::vector<int> plantedRuns(int n)
{
    const int T = PASS_TASK;
    std::vector<bool> begins(static_cast<size_t>(n) + 2);
    for (int i = 1; i <= n; i++) begins[static_cast<size_t>(i)] = (i - 1) % RUN_LENGTH == 0;
    auto one = [&](int from, int to) { /* from..to is one run */
        for (int i = from; i <= to && i <= n; i++) begins[static_cast<size_t>(i)] = i == from;
        if (to + 1 <= n) begins[static_cast<size_t>(to) + 1] = true;
    };
    one(T - 99, 2 * T + 100);
    one(5 * T + 1, 6 * T);
    for (int i : {3 * T + 1, 4 * T, 4 * T + 1, 4 * T + 2, 6 * T + 1, 6 * T + 2 * PASS_BLOCK + 1})
        if (i <= n) begins[static_cast<size_t>(i)] = true;
    std::vector<int> clusters(static_cast<size_t>(n) + 1);
    int run = -1;
    for (int i = 1; i <= n; i++) {
        if (begins[static_cast<size_t>(i)]) run++;
        clusters[static_cast<size_t>(i)] = run % CLUSTER_NUMBERS + 1;
    }
    return clusters;
}

/* Every observation a cluster of its own. */
std::vector<int> ownRuns(int n)
{
    std::vector<int> clusters(static_cast<size_t>(n) + 1);
    for (int i = 1; i <= n; i++) clusters[static_cast<size_t>(i)] = i;
    return clusters;
}

struct Layout {
    const char *name;
    std::vector<int> (*clusters)(int n);
};

const Layout layouts[] = {{"planted_runs", plantedRuns}, {"own_runs", ownRuns}};

/* What the passes sum, by pass: each matrix p x p row-major. */
struct Sums {
    std::vector<double> startXWX, startXWz, irlsXWX, irlsXWz, eim, oim, meat;
    double startDev = 0, irlsDev = 0, pearson = 0, rweight = 0, dev = 0;
    double weightVaries = 0, rweightVaries = 0, kVaries = 0, offsetVaries = 0;

    /* every double, in a fixed order, for the comparison of bits */
    std::vector<double> all() const
    {
        std::vector<double> v;
        for (const auto *m : {&startXWX, &startXWz, &irlsXWX, &irlsXWz, &eim, &oim, &meat})
            v.insert(v.end(), m->begin(), m->end());
        for (double d : {startDev, irlsDev, pearson, rweight, dev, weightVaries, rweightVaries, kVaries,
                         offsetVaries})
            v.push_back(d);
        return v;
    }
};

class Passes : public KestraTest {
protected:
    /* Records over n observations: an intercept and two covariates, a
     * response for the family, prior weights in [0.5, 1.5) and frequency
     * weights 1 to 3 (each exactly 1 on some rows), offsets (+0 on some),
     * the given clusters, and beta at BETA. */
    void build(int n, const Family &f, const std::vector<int> &clusters)
    {
        initZel0(&data, f.family, n, P, 1, P - 1, 0);
        sunif(2385);
        for (int i = 1; i <= n; i++) {
            const double u = xunif() * RAND_SCALE;
            data.Z[i][1] = 2.0 * xunif() * RAND_SCALE - 1.0;
            data.Z[i][2] = 1.5 * xunif() * RAND_SCALE - 0.25;
            data.weight[i] = i % 3 == 0 ? 1.0 : 0.5 + xunif() * RAND_SCALE;
            data.rweight[i] = 1.0 + (i % 7) % 3;
            data.k[i] = 1.0;
            data.offset[i] = i % 4 == 0 ? 0.0 : 0.25 * (xunif() * RAND_SCALE - 0.5);
            data.clusters[i] = clusters[static_cast<size_t>(i)];
            data.y[i] = f.family == FAMILY_POISSON ? std::floor(4.0 * u) : 2.385 + u;
        }
        double *start = dvector(P);
        initZel(&data, &model, 0, f.family, f.link, 0.0, 0.0, 1e-10, 50, 1, start, 2, 0, 0.0, "", 0);
        model.abortOnError = 0;
        makew(&data, &model, nullptr);
        invLinkBounds(&model);
        for (int j = 1; j <= P; j++) model.beta[j] = BETA[j - 1];
    }

    void TearDown() override
    {
        if (data.y != nullptr) {
            freeZel(&model);
            freeData(&data);
        }
        threadSetCount(0);
        KestraTest::TearDown();
    }

    /* One pass of kind over the records: the cross products into xwx (and
     * X'Wz into xwz when not null), and its scalars. */
    const double *run(PassKind kind, std::vector<double> *xwx, std::vector<double> *xwz, double ybar = 0.0)
    {
        Pass pass{};
        pass.kind = kind;
        pass.data = &data;
        pass.model = &model;
        pass.Xv = data.X;
        pass.p = P;
        pass.ybar = ybar;
        const double *sums = runPass(&pass);
        if (xwx != nullptr) {
            double **M = dmatrix(P, P);
            double *v = dvector(P);
            takeCrossProducts(sums, P, M, xwz != nullptr ? v : nullptr);
            for (int j = 1; j <= P; j++)
                for (int l = 1; l <= P; l++) xwx->push_back(M[j][l]);
            if (xwz != nullptr) xwz->assign(&v[1], &v[1] + P);
            dmatrixFree(M);
            dvectorFree(v);
        }
        return sums + sumScalars(P);
    }

    /* Every pass in the order a fit and its covariances run them. */
    Sums runAll(double ybar)
    {
        Sums s;
        const double *scalars = run(PASS_START, &s.startXWX, &s.startXWz, ybar);
        s.startDev = scalars[SUM_DEV];
        s.weightVaries = scalars[SUM_WEIGHT_VARIES];
        s.rweightVaries = scalars[SUM_RWEIGHT_VARIES];
        s.kVaries = scalars[SUM_K_VARIES];
        s.offsetVaries = scalars[SUM_OFFSET_VARIES];
        s.irlsDev = run(PASS_IRLS, &s.irlsXWX, &s.irlsXWz)[SUM_DEV];
        scalars = run(PASS_VARIANCE, nullptr, nullptr);
        s.pearson = scalars[SUM_PEARSON];
        s.rweight = scalars[SUM_RWEIGHT];
        s.dev = scalars[SUM_DEV];
        run(PASS_EIM, &s.eim, nullptr);
        run(PASS_OIM, &s.oim, nullptr);

        Pass pass{};
        pass.kind = PASS_SANDWICH;
        pass.data = &data;
        pass.model = &model;
        pass.Xv = data.X;
        pass.p = P;
        pass.grouped = zelSandwichClusters(&data, &model);
        runPass(&pass);
        double *u = dvector(P);
        double **B = dmatrix(P, P);
        passClusterMeat(&pass, u, B);
        for (int j = 1; j <= P; j++)
            for (int l = 1; l <= P; l++) s.meat.push_back(B[j][l]);
        dvectorFree(u);
        dmatrixFree(B);
        return s;
    }

    Data data{};
    ZelModel model{};
};

/* The long-double sums of the IRLS quantities at means mu and predictors
 * eta given per row: X'WX, X'Wz and the deviance. */
struct IrlsExact {
    Exact xwx[P][P], xwz[P], dev;
};

TEST_F(Passes, SumsOverManyTasksMatchLongDoubleSumsOnAnyNumberOfThreads)
{
    for (const Family &f : families)
        for (const Layout &layout : layouts)
            for (int n : sizes) {
                SCOPED_TRACE(std::string(f.name) + " " + layout.name + " n=" + std::to_string(n) + " (" +
                             std::to_string((n + PASS_TASK - 1) / PASS_TASK) + " tasks)");
                threadSetCount(8); /* room for eight workers in the workspace */
                build(n, f, layout.clusters(n));
                double ybar = 0.0;
                for (int i = 1; i <= n; i++) ybar += data.y[i];
                ybar /= n;

                /* the reference, row by row */
                IrlsExact start, irls;
                Exact pearson, rweight, dev, info[P][P], meat[P][P];
                double weightVaries = 0, rweightVaries = 0, offsetVaries = 0;
                const int grouped = zelSandwichClusters(&data, &model);
                long double score[P] = {}, scoreSize[P] = {};
                auto closeRun = [&] {
                    for (int j = 0; j < P; j++)
                        for (int l = 0; l < P; l++)
                            meat[j][l].add(score[j] * score[l], scoreSize[j] * scoreSize[l]);
                    for (int j = 0; j < P; j++) score[j] = scoreSize[j] = 0.0L;
                };
                for (int i = 1; i <= n; i++) {
                    const long double x[P] = {1.0L, data.Z[i][1], data.Z[i][2]};
                    const long double y = data.y[i], w = data.weight[i], rw = data.rweight[i];
                    const long double off = data.offset[i];
                    weightVaries += data.weight[i] != 1.0;
                    rweightVaries += data.rweight[i] != 1.0;
                    offsetVaries += data.offset[i] != 0.0;
                    long double eta = off, etaSize = fabsl(off);
                    for (int j = 0; j < P; j++) {
                        eta += BETA[j] * x[j];
                        etaSize += fabsl(BETA[j] * x[j]);
                    }
                    const long double mu = f.mean(eta);
                    auto addIrls = [&](IrlsExact &e, long double m, long double h) {
                        const long double d = f.dmu(m), V = f.variance(m);
                        const long double W = rw * w * d * d / V;
                        const long double z = (h - off) + (y - m) / d;
                        const long double zSize = fabsl(h) + fabsl(off) + (fabsl(y) + fabsl(m)) / fabsl(d);
                        for (int j = 0; j < P; j++) {
                            for (int l = 0; l < P; l++) e.xwx[j][l].add(x[j] * x[l] * W, fabsl(x[j] * x[l] * W));
                            e.xwz[j].add(x[j] * z * W, fabsl(x[j]) * zSize * W);
                        }
                        e.dev.add(rw * w * f.deviance(y, m), rw * w * (fabsl(f.deviance(y, m)) + fabsl(y) + fabsl(m)));
                    };
                    /* iteration 1's means, those of the families but the binomial ones */
                    const long double mu0 = (y + ybar) / 2.0L;
                    addIrls(start, mu0, f.linkOf(mu0));
                    addIrls(irls, mu, eta);

                    const long double d = f.dmu(mu), V = f.variance(mu);
                    pearson.add(rw * w * (y - mu) * (y - mu) / V, rw * w * (fabsl(y) + fabsl(mu)) * (fabsl(y) + fabsl(mu)) / V);
                    rweight.add(rw, rw);
                    dev.add(rw * w * f.deviance(y, mu), rw * w * (fabsl(f.deviance(y, mu)) + fabsl(y) + fabsl(mu)));
                    for (int j = 0; j < P; j++)
                        for (int l = 0; l < P; l++) info[j][l].add(x[j] * x[l] * rw * w * d * d / V, fabsl(x[j] * x[l]) * rw * w * d * d / V);

                    if (i > 1 && data.clusters[i] != data.clusters[i - 1]) closeRun();
                    const long double freq = grouped ? rw : sqrtl(rw);
                    const long double s = freq * w * (y - mu) / V * d;
                    /* mu carries the rounding of eta, etaSize x 2^-53 relative */
                    const long double sSize = freq * w * (fabsl(y) + fabsl(mu)) * (1.0L + etaSize) / V * fabsl(d);
                    for (int j = 0; j < P; j++) {
                        score[j] += s * x[j];
                        scoreSize[j] += sSize * fabsl(x[j]);
                    }
                }
                closeRun();

                threadSetCount(1);
                const Sums one = runAll(ybar);
                auto near = [](double got, const Exact &e, const char *what) {
                    EXPECT_NEAR(got, static_cast<double>(e.sum), SUM_TOLERANCE * static_cast<double>(e.magnitude))
                        << what;
                };
                for (int j = 0; j < P; j++) {
                    near(one.startXWz[static_cast<size_t>(j)], start.xwz[j], "X'Wz, iteration 1");
                    near(one.irlsXWz[static_cast<size_t>(j)], irls.xwz[j], "X'Wz");
                    for (int l = 0; l < P; l++) {
                        const size_t e = static_cast<size_t>(j * P + l);
                        near(one.startXWX[e], start.xwx[j][l], "X'WX, iteration 1");
                        near(one.irlsXWX[e], irls.xwx[j][l], "X'WX");
                        near(one.eim[e], info[j][l], "expected information");
                        near(one.oim[e], info[j][l], "observed information (a canonical link)");
                        near(one.meat[e], meat[j][l], "sandwich meat");
                    }
                }
                near(one.startDev, start.dev, "deviance, iteration 1");
                near(one.irlsDev, irls.dev, "deviance");
                near(one.dev, dev, "deviance at the estimate");
                near(one.pearson, pearson, "Pearson sum");
                near(one.rweight, rweight, "sum of rweight");
                EXPECT_EQ(one.weightVaries, weightVaries);
                EXPECT_EQ(one.rweightVaries, rweightVaries);
                EXPECT_EQ(one.kVaries, 0.0);
                EXPECT_EQ(one.offsetVaries, offsetVaries);

                const std::vector<double> bits = one.all();
                for (int threads : {2, 3, 8}) {
                    threadSetCount(threads);
                    const std::vector<double> many = runAll(ybar).all();
                    EXPECT_TRUE(many.size() == bits.size() &&
                                std::memcmp(many.data(), bits.data(), bits.size() * sizeof(double)) == 0)
                        << threads << " threads";
                }
                freeZel(&model);
                freeData(&data);
                data = Data{};
            }
}

} // namespace
