// The sandwich of regression calibration from a validation subsample
// (covariance codes 8 and 9 of routine 1 with the design flag 2) for
// n = 1e4 to 1e6 observations, a quarter of them validation rows, p = 4
// parameters (intercept, two error-prone covariates with two replicates
// each, one error-free covariate).  The call makes two passes over the
// observations, so the counter is its time per observation.
#include <benchmark/benchmark.h>

#include <memory>

#include "host.h"
#include "rcalval.h"
#include "zel.h"

namespace {

constexpr int PX = 2;
constexpr int PZ = 1;
constexpr int P = 1 + PX + PZ;
constexpr int REPLICATES = 2;
constexpr int VALIDATION_EVERY = 4; /* every fourth row a validation row */

// A calibrated Gaussian fit: z and the true x correlated, replicates
// x + u, y from the model; everything up to the sandwich done once.
struct Problem {
    Data data{};
    ZelModel model{};
    RcalvalModel cal{};
    int n;

    explicit Problem(int nobs) : n(nobs)
    {
        rcalvalInit(&data, &cal, 0, n, 1, P, 1, PZ, PX, 0, 0);
        data.wcols = PX * REPLICATES;
        data.W = dmatrix(n, data.wcols);
        data.Xtrue = dmatrix(n, PX);
        double *indicator = dvector(n);
        sunif(2385);
        for (int i = 1; i <= n; i++) {
            const double z = rnorm1();
            double eta = 0.5 + 0.3 * z;
            data.Z[i][1] = z;
            indicator[i] = i % VALIDATION_EVERY == 0 ? 1.0 : 0.0;
            for (int j = 1; j <= PX; j++) {
                const double x = 0.6 * z + rnorm1();
                eta += (j == 1 ? 0.8 : -0.4) * x;
                data.Xtrue[i][j] = x;
                data.nrep[i][j] = REPLICATES;
                for (int r = 1; r <= REPLICATES; r++)
                    data.W[i][(j - 1) * REPLICATES + r] = x + 0.5 * rnorm1();
            }
            data.y[i] = eta + rnorm1();
            data.weight[i] = data.rweight[i] = data.k[i] = 1.0;
            data.clusters[i] = i;
        }
        rcalvalValidation(&data, &cal, indicator, 0.0);
        dvectorFree(indicator);
        initZel(&data, &model, 0, 0, 0, 0.0, 0.0, 1e-10, 50, 1, dvector(P), 9, 0, 0.0, "", 0);
        rcalvalCalibrate(&data, &model, &cal);
        makew(&data, &model, cal.EX);
        zel(&data, &model);
        zelVariance(&data, &model, cal.EX);
    }
    ~Problem()
    {
        rcalvalFree(&cal);
        freeZel(&model);
        freeData(&data);
    }
    Problem(const Problem &) = delete;
    Problem &operator=(const Problem &) = delete;
};

// The problem of the last run, set up once per n (the benchmarks are
// registered with n varying slowest).  The last one is never destroyed:
// the host-command benchmarks that run after these end the plug-in's
// allocation records, so it cannot be freed through them at exit.
Problem &problemFor(int n)
{
    static auto &problem = *new std::unique_ptr<Problem>;
    if (!problem || problem->n != n) {
        problem.reset();
        problem = std::make_unique<Problem>(n);
    }
    return *problem;
}

// Arguments: covariance code, n.
void BM_RcalvalSandwich(benchmark::State &state)
{
    khost::Host host; // the sandwich polls the host
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    messageLevel = 0;
    const int covType = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    Problem &problem = problemFor(n);
    for (auto _ : state) rcalvalVar(covType, &problem.data, &problem.model, &problem.cal);
    const double observations = static_cast<double>(n) * static_cast<double>(state.iterations());
    state.counters["time/obs"] =
        benchmark::Counter(observations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RcalvalSandwich)
    ->ArgsProduct({{RCAL_COV_MODEL_MEAT, RCAL_COV_EMPIRICAL}, {10000, 100000, 1000000}})
    ->ArgNames({"code", "n"})
    ->Unit(benchmark::kMillisecond);

} // namespace
