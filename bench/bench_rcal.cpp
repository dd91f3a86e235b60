// The calibration sandwich (covariance codes 8 and 9) of routine 1 for
// n = 1e3 to 1e6 observations, p = 4 parameters (intercept, two error-prone
// covariates with two or three replicates each, one error-free covariate),
// with the Suu term kept and left out; and code 9 with a design (weights,
// frequency weights 1 to 3 and clusters of CLUSTER_SIZE observations) at
// n = 1e4 to 1e6.  The call makes two passes over the observations, so the
// counter is its time per observation.
#include <benchmark/benchmark.h>

#include <memory>

#include "host.h"
#include "rcal.h"
#include "zel.h"

namespace {

constexpr int PX = 2;
constexpr int PZ = 1;
constexpr int P = 1 + PX + PZ;
constexpr int MAX_REPLICATES = 3;
constexpr double UNIFORM_SCALE = 4.656612873077393e-10; // 2^-31
constexpr int CLUSTER_SIZE = 10;
constexpr int MAX_FREQUENCY = 3;

// A calibrated Gaussian fit: z and the true x correlated, replicates
// x + u, y from the model; everything up to the sandwich done once.
struct Problem {
    Data data{};
    ZelModel model{};
    RcalModel cal{};
    int n;
    int uuignore;
    bool design; /* weights, frequency weights and clusters */

    Problem(int nobs, int ignore, bool withDesign) : n(nobs), uuignore(ignore), design(withDesign)
    {
        initRcal(&data, &cal, 0, n, 1, P, 1, PZ, PX, 1, uuignore, nullptr);
        data.wcols = PX * MAX_REPLICATES;
        data.W = dmatrix(n, data.wcols);
        sunif(2385);
        for (int i = 1; i <= n; i++) {
            const double z = rnorm1();
            const int k = xunif() * UNIFORM_SCALE < 0.5 ? 2 : 3;
            double eta = 0.5 + 0.3 * z;
            data.Z[i][1] = z;
            for (int j = 1; j <= PX; j++) {
                const double x = 0.6 * z + rnorm1();
                eta += (j == 1 ? 0.8 : -0.4) * x;
                data.nrep[i][j] = k;
                for (int r = 1; r <= k; r++) data.W[i][(j - 1) * k + r] = x + 0.5 * rnorm1();
            }
            data.y[i] = eta + rnorm1();
            data.weight[i] = data.rweight[i] = data.k[i] = 1.0;
            data.clusters[i] = i;
            if (design) {
                data.weight[i] = 0.5 + xunif() * UNIFORM_SCALE;
                data.rweight[i] = 1 + static_cast<int>(xunif() * UNIFORM_SCALE * MAX_FREQUENCY);
                data.clusters[i] = 1 + (i - 1) / CLUSTER_SIZE;
            }
        }
        initZel(&data, &model, 0, 0, 0, 0.0, 0.0, 1e-10, 50, 1, dvector(P), 9, 0, 0.0, "", 0);
        rcal(&data, &model, &cal);
        makew(&data, &model, cal.EX);
        zel(&data, &model);
        zelVariance(&data, &model, cal.EX);
    }
    ~Problem()
    {
        freeRcal(&cal);
        freeZel(&model);
        freeData(&data);
    }
    Problem(const Problem &) = delete;
    Problem &operator=(const Problem &) = delete;
};

// The problem of the last benchmark run.  The library calls a benchmark
// function several times while it settles the iteration count, and once
// per repetition; the problem of one (n, uuignore) is set up only once, and
// the benchmarks are registered (the first argument varying fastest) so
// that consecutive ones share it.  The last one is never destroyed: the
// host-command benchmarks that run after these end the plug-in's
// allocation records, so it cannot be freed through them at exit (the
// process ends it).
Problem &problemFor(int n, int uuignore, bool design = false)
{
    static auto &problem = *new std::unique_ptr<Problem>;
    if (!problem || problem->n != n || problem->uuignore != uuignore || problem->design != design) {
        problem.reset(); // release the old one before the new one is made
        problem = std::make_unique<Problem>(n, uuignore, design);
    }
    return *problem;
}

// Arguments: covariance code, uuignore, n.
void BM_RcalSandwich(benchmark::State &state)
{
    khost::Host host; // the sandwich polls the host
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    messageLevel = 0;
    const int covType = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(2));
    Problem &problem = problemFor(n, static_cast<int>(state.range(1)));
    for (auto _ : state) rcalVar(covType, &problem.data, &problem.model, &problem.cal);
    const double observations = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.counters["time/obs"] =
        benchmark::Counter(observations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RcalSandwich)
    ->ArgsProduct({{RCAL_COV_MODEL_MEAT, RCAL_COV_EMPIRICAL}, {0, 1},
                   {1000, 10000, 100000, 1000000}})
    ->ArgNames({"code", "uuignore", "n"})
    ->Unit(benchmark::kMillisecond);

// Code 9 with the Suu term, weighted and clustered.  Argument: n.
void BM_RcalSandwichWeightedClustered(benchmark::State &state)
{
    khost::Host host;
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    messageLevel = 0;
    const int n = static_cast<int>(state.range(0));
    Problem &problem = problemFor(n, 0, true);
    for (auto _ : state) rcalVar(RCAL_COV_EMPIRICAL, &problem.data, &problem.model, &problem.cal);
    const double observations = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.counters["time/obs"] =
        benchmark::Counter(observations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RcalSandwichWeightedClustered)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgNames({"n"})
    ->Unit(benchmark::kMillisecond);

} // namespace
