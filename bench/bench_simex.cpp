// SIMEX (routine 2) with and without the jackknife variance, as whole
// commands through the host stand-in on one thread: n = 1e4, 1e5 and 1e6
// observations, one error-free covariate and one error-prone covariate
// known through two replicates (Suu estimated), 4 levels of 10
// simulations.  Gaussian (identity link: few IRLS iterations, and the
// jackknife's extra pass for each fit's dispersion weighs most) and
// logistic (no dispersion).  The counter is the time per observation and
// fit (41 fits a command), whose constancy over n is the linear scaling.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"
#include "zel.h"

namespace {

const int SIMULATIONS = 10;
const int LEVELS = 4; // 0.5, 1, 1.5, 2 beside the naive 0
const int FITS = 1 + LEVELS * SIMULATIONS;

// y on z and the true x, known through two replicates with error of
// variance 0.25; a Gaussian or a Bernoulli response.
void simexData(khost::Host &host, int n, bool gaussian)
{
    host.variables.assign(4, std::vector<double>(static_cast<size_t>(n)));
    for (int i = 0; i < n; i++) {
        const size_t o = static_cast<size_t>(i);
        const double z = std::sin(1.3 * (i + 1) + 0.2);
        const double x = 0.5 * z + std::sin(1.7 * (i + 1));
        const double eta = -0.5 + 0.5 * z + x;
        const double noise = std::sin(5.1 * (i + 1) + 0.4);
        host.variables[0][o] = gaussian ? eta + noise : (noise + eta > 0.0 ? 1.0 : 0.0);
        host.variables[1][o] = z;
        host.variables[2][o] = x + 0.5 * std::sin(3.7 * (i + 1) + 1.9);
        host.variables[3][o] = x + 0.5 * std::sin(2.9 * (i + 1) + 0.7);
    }
}

// Arguments: n, covType (0 the plain SIMEX, 10 with the jackknife),
// gaussian (1) or logistic (0).
void BM_SimexJackknife(benchmark::State &state)
{
    setenv("KESTRA_THREADS", "1", 1);
    const int n = static_cast<int>(state.range(0));
    const std::string covType = std::to_string(state.range(1));
    const bool gaussian = state.range(2) == 1;
    khost::Host host;
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    simexData(host, n, gaussian);
    const std::vector<std::string> args = {
        "2", "0", gaussian ? "0" : "1", "0", gaussian ? "0" : "1", "0", "1e-8", "50", "0", covType, "0", "0",
        "7", "3", std::to_string(n), "b", "V", ".", "1", "S", "1", "0", "0", std::to_string(SIMULATIONS), "L",
        "1e-10", "50", "1", std::to_string(2 * n), "w"};
    for (auto _ : state) {
        host.matrices["b"] = khost::Matrix(1, 3);
        host.matrices["V"] = khost::Matrix(3, 3);
        host.matrices["S"] = khost::Matrix(1, 1);
        khost::Matrix grid(1, LEVELS + 1);
        grid.values = {0, 0.5, 1, 1.5, 2};
        host.matrices["L"] = grid;
        khost::Matrix counts(1, 2);
        counts.values = {0, 2};
        host.matrices["w"] = counts;
        const khost::CommandResult r = host.run(args);
        if (r.status != "0") state.SkipWithError("SIMEX failed");
    }
    state.counters["per_obs_fit"] = benchmark::Counter(static_cast<double>(n) * FITS,
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
    unsetenv("KESTRA_THREADS");
}

BENCHMARK(BM_SimexJackknife)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 10}, {1, 0}})
    ->ArgNames({"n", "covType", "gaussian"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

} // namespace
