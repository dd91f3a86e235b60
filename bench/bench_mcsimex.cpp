// MC-SIMEX (routine 4) as a whole command through the host stand-in, on the
// threads KESTRA_THREADS gives (unset: the cores): a logistic fit with one error-free
// covariate and a 3-category covariate misclassified by a known matrix, 4
// levels of 20 simulations, at n = 1e4, 1e5 and 1e6, so that the cost's
// growth with n can be read off (every simulation is one draw per row and
// one IRLS fit, both linear in n).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "host.h"
#include "zel.h"

namespace {

const int MC_CATEGORIES = 3;
const int MC_P = 1 + 1 + (MC_CATEGORIES - 1);
const char MC_SIMULATIONS[] = "20";

// y, z and the observed category (1..3) of each row from smooth formulas,
// then the place of the binomial denominators (ones).
void mcsimexData(khost::Host &host, int n)
{
    host.variables.assign(4, std::vector<double>(static_cast<size_t>(n), 1.0));
    for (int i = 0; i < n; i++) {
        const size_t o = static_cast<size_t>(i);
        const double z = std::sin(1.7 * (i + 1) + 0.3);
        const double u = 0.5 + 0.5 * std::sin(3.1 * (i + 1) + 1.1);
        const int category = u < 0.45 ? 1 : u < 0.75 ? 2 : 3;
        const double eta = -0.3 + 0.4 * z + (category == 2 ? 0.8 : category == 3 ? -0.7 : 0.0);
        host.variables[0][o] = std::sin(5.1 * (i + 1) + 0.4) + eta > 0.0 ? 1.0 : 0.0;
        host.variables[1][o] = z;
        host.variables[2][o] = category;
    }
}

// Argument: n.
void BM_Mcsimex(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    khost::Host host;
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    mcsimexData(host, n);
    const std::vector<std::string> args = {
        "4", "0", "1", "0", "1", "0", "1e-10", "50", "0", "0", "0", "0", "4711", std::to_string(MC_P),
        std::to_string(n), "b", "V", ".", "1", "0", "0", MC_SIMULATIONS, "L", "1e-10", "200", "LB",
        "1e-10", "0", "1", "K", "P"};
    for (auto _ : state) {
        host.matrices["b"] = khost::Matrix(1, MC_P);
        host.matrices["V"] = khost::Matrix(MC_P, MC_P);
        host.matrices["L"] = khost::Matrix(1, 5);
        const double grid[] = {0.0, 0.5, 1.0, 1.5, 2.0};
        for (int k = 0; k < 5; k++) host.matrices["L"].at(0, k) = grid[k];
        host.matrices["LB"] = khost::Matrix(5, MC_P);
        host.matrices["K"] = khost::Matrix(1, 1);
        host.matrices["K"].at(0, 0) = MC_CATEGORIES;
        host.matrices["P"] = khost::Matrix(MC_CATEGORIES, MC_CATEGORIES);
        const double pi[MC_CATEGORIES][MC_CATEGORIES] = {{0.8, 0.1, 0.05}, {0.15, 0.8, 0.15}, {0.05, 0.1, 0.8}};
        for (int r = 0; r < MC_CATEGORIES; r++)
            for (int c = 0; c < MC_CATEGORIES; c++) host.matrices["P"].at(r, c) = pi[r][c];
        const khost::CommandResult r = host.run(args);
        if (r.status != "0") state.SkipWithError("MC-SIMEX failed");
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_Mcsimex)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

} // namespace
