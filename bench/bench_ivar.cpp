// Routine 3 (instrumental variables) for n = 1e4 to 1e6 observations: the
// first stage (E[X] of one error-prone covariate on the constant, two
// error-free covariates and two instruments: an n x 6 matrix [1 | Z | T |
// X]), the stacked sandwich (covariance code 3) and the Murphy-Topel
// covariance (code 4) of a Gaussian second stage, each on one thread and on
// every core (the second argument: 1, or 0 for the machine's count).  The
// sandwich is also run with clusters of CLUSTER_SIZE observations.
#include <benchmark/benchmark.h>

#include <memory>

#include "host.h"
#include "ivar.h"
#include "zel.h"

namespace {

constexpr int PX = 1;
constexpr int PZ = 2;
constexpr int PT = 2;
constexpr int P = 1 + PZ + PX;
constexpr int CLUSTER_SIZE = 10;

// x driven by z and the instruments t, y by z and x; everything up to the
// covariances done once.
struct Problem {
    Data data{};
    ZelModel model{};
    IvarModel iv{};
    int n;
    bool clustered;

    Problem(int nobs, bool withClusters) : n(nobs), clustered(withClusters)
    {
        initIvar(&data, &iv, 0, n, P, 1, PZ, PX, PT);
        sunif(2385);
        for (int i = 1; i <= n; i++) {
            double x = 0.3 * rnorm1();
            for (int j = 1; j <= PZ; j++) x += 0.4 * (data.Z[i][j] = rnorm1());
            for (int j = 1; j <= PT; j++) x += 0.6 * (data.T[i][j] = rnorm1());
            data.X[i][1] = x;
            data.y[i] = 0.5 + 0.3 * data.Z[i][1] - 0.2 * data.Z[i][2] + 0.8 * x + rnorm1();
            data.weight[i] = data.rweight[i] = data.k[i] = 1.0;
            data.clusters[i] = clustered ? 1 + (i - 1) / CLUSTER_SIZE : i;
        }
        initZel(&data, &model, 0, 0, 0, 0.0, 0.0, 1e-10, 50, 1, dvector(P), 3, 0, 0.0, "", 0);
        ivar(&data, &model, &iv);
        makew(&data, &model, iv.EX);
        zel(&data, &model);
        zelVariance(&data, &model, iv.EX);
    }
    ~Problem()
    {
        freeIvar(&iv);
        freeZel(&model);
        freeData(&data);
    }
    Problem(const Problem &) = delete;
    Problem &operator=(const Problem &) = delete;
};

// The problems of the last benchmark runs, one unclustered and one
// clustered, each made once for consecutive runs of the same n; never
// destroyed (see bench_rcal.cpp).
Problem &problemFor(int n, bool clustered)
{
    static std::unique_ptr<Problem> *problems = new std::unique_ptr<Problem>[2];
    std::unique_ptr<Problem> &problem = problems[clustered ? 1 : 0];
    if (!problem || problem->n != n) {
        problem.reset();
        problem = std::make_unique<Problem>(n, clustered);
    }
    return *problem;
}

enum Stage { STAGE_FIRST, STAGE_SANDWICH, STAGE_MURPHY_TOPEL, STAGE_SANDWICH_CLUSTERED };

// Arguments: stage, threads (0: every core), n.
void BM_Ivar(benchmark::State &state)
{
    khost::Host host; // the covariances set host results
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    messageLevel = 0;
    const int stage = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(2));
    threadSetCount(static_cast<int>(state.range(1)));
    Problem &problem = problemFor(n, stage == STAGE_SANDWICH_CLUSTERED);
    for (auto _ : state) {
        switch (stage) {
        case STAGE_FIRST:
            ivar(&problem.data, &problem.model, &problem.iv);
            break;
        case STAGE_SANDWICH:
        case STAGE_SANDWICH_CLUSTERED:
            ivarVarSW(&problem.data, &problem.model, &problem.iv);
            break;
        default:
            ivarVarMT(&problem.data, &problem.model, &problem.iv);
            break;
        }
    }
    threadSetCount(0);
    const double observations = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.counters["time/obs"] =
        benchmark::Counter(observations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Ivar)
    ->ArgsProduct({{STAGE_FIRST, STAGE_SANDWICH, STAGE_MURPHY_TOPEL, STAGE_SANDWICH_CLUSTERED},
                   {1, 0},
                   {10000, 100000, 1000000}})
    ->ArgNames({"stage", "threads", "n"})
    ->Unit(benchmark::kMillisecond);

} // namespace
