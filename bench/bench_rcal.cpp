// The calibration sandwich (covariance code 9) of routine 1 for n = 1000 and
// 4000 observations, p = 4 parameters (intercept, two error-prone
// covariates with two or three replicates each, one error-free covariate),
// with the Suu term kept and left out.
#include <benchmark/benchmark.h>

#include "host.h"
#include "rcal.h"
#include "zel.h"

namespace {

constexpr int PX = 2;
constexpr int PZ = 1;
constexpr int P = 1 + PX + PZ;
constexpr int MAX_REPLICATES = 3;
constexpr double UNIFORM_SCALE = 4.656612873077393e-10; // 2^-31

// A calibrated Gaussian fit: z and the true x correlated, replicates
// x + u, y from the model; everything up to the sandwich done once.
struct Problem {
    Data data{};
    ZelModel model{};
    RcalModel cal{};

    Problem(int n, int uuignore)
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
};

void rcalSandwich(benchmark::State &state, int uuignore)
{
    khost::Host host; // the pair loop polls the host
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    messageLevel = 0;
    Problem problem(static_cast<int>(state.range(0)), uuignore);
    for (auto _ : state) rcalVar(RCAL_COV_EMPIRICAL, &problem.data, &problem.model, &problem.cal);
    const double n = static_cast<double>(state.range(0));
    state.counters["time/pair"] = benchmark::Counter(n * n * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RcalSandwich(benchmark::State &state)
{
    rcalSandwich(state, 0);
}

void BM_RcalSandwichWithoutSuuTerm(benchmark::State &state)
{
    rcalSandwich(state, 1);
}

BENCHMARK(BM_RcalSandwich)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RcalSandwichWithoutSuuTerm)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

} // namespace
