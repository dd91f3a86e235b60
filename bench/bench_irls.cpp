// One IRLS fit, logistic and Poisson, n = 1e5 and 1e6 observations, p = 10
// parameters; reports the time per iteration.
#include <benchmark/benchmark.h>

#include <cmath>

#include "host.h"
#include "zel.h"

namespace {

constexpr int P = 10;

// Simulated data: 9 covariates and a response of the family (1: Bernoulli,
// 3: Poisson) drawn from the model with known coefficients.
struct Problem {
    Data data{};
    ZelModel model{};

    Problem(int family, int link, int n)
    {
        initZel0(&data, family, n, P, 1, P - 1, 0);
        sunif(2385);
        std::vector<double> z(P);
        for (int i = 1; i <= n; i++) {
            double eta = 0.2;
            for (int j = 1; j <= P - 1; j++) {
                z[static_cast<size_t>(j)] = rnorm1();
                data.Z[i][j] = z[static_cast<size_t>(j)];
                eta += 0.1 * (j % 3 - 1) * z[static_cast<size_t>(j)];
            }
            const double u = xunif() * 4.656612873077393e-10;
            if (family == FAMILY_BERNOULLI) {
                data.y[i] = u < 1.0 / (1.0 + exp(-eta)) ? 1.0 : 0.0;
            } else {
                // Poisson by inversion
                const double mu = exp(eta);
                double pk = exp(-mu), cdf = pk;
                int k = 0;
                while (u > cdf && k < 100) {
                    k++;
                    pk *= mu / k;
                    cdf += pk;
                }
                data.y[i] = k;
            }
            data.weight[i] = data.rweight[i] = data.k[i] = 1.0;
            data.clusters[i] = i;
        }
        initZel(&data, &model, 0, family, link, 0.0, 0.0, 1e-8, 50, 1, dvector(P), 2, 0, 0.0, "", 0);
        makew(&data, &model, nullptr);
    }
    ~Problem()
    {
        freeZel(&model);
        freeData(&data);
    }
};

void irlsFit(benchmark::State &state, int family, int link)
{
    khost::Host host;
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    messageLevel = 0;
    Problem problem(family, link, static_cast<int>(state.range(0)));
    long iterations = 0;
    for (auto _ : state) {
        zel(&problem.data, &problem.model);
        iterations += problem.model.niter;
    }
    state.counters["iterations"] = static_cast<double>(problem.model.niter);
    state.counters["time/iteration"] =
        benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IrlsLogistic(benchmark::State &state)
{
    irlsFit(state, FAMILY_BERNOULLI, 1);
}

void BM_IrlsPoisson(benchmark::State &state)
{
    irlsFit(state, 3, 2);
}

BENCHMARK(BM_IrlsLogistic)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IrlsPoisson)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
