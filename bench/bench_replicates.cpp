// The replicate methods as whole commands through the host stand-in, on 1
// to 15 threads (KESTRA_THREADS): the bootstrap of a logistic fit (routine
// 0, n = 10,000, p = 6, B = 200), the bootstrap of a calibrated logistic
// fit (routine 1, n = 10,000, four error-free covariates and one known
// through two replicates, B = 200) and SIMEX of a logistic fit with one
// error-prone covariate known through two replicates (routine 2, 4 levels
// of 100 simulations at n = 10,000, 4 levels of 50 at n = 100,000, and its
// bootstrap: B = 20 replications of 4 levels of 25 at n = 10,000).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "host.h"
#include "zel.h"

namespace {

const int GLM_N = 10000;
const int GLM_COVARIATES = 5;
const int GLM_B = 200;

void setThreads(const benchmark::State &state)
{
    setenv("KESTRA_THREADS", std::to_string(state.range(0)).c_str(), 1);
}

// Logistic responses on five smooth covariates; weight, cluster, offset,
// denominator and rweight after them.
void glmData(khost::Host &host, int n)
{
    host.variables.assign(1 + GLM_COVARIATES + 5, std::vector<double>(static_cast<size_t>(n)));
    for (int i = 0; i < n; i++) {
        const size_t o = static_cast<size_t>(i);
        double eta = 0.2;
        for (int j = 1; j <= GLM_COVARIATES; j++) {
            const double x = std::sin(1.7 * j * (i + 1) + 0.3 * j);
            host.variables[static_cast<size_t>(j)][o] = x;
            eta += (j % 2 == 1 ? 0.5 : -0.3) * x;
        }
        host.variables[0][o] = std::sin(5.1 * (i + 1) + 0.4) + eta > 0.0 ? 1.0 : 0.0;
        host.variables[GLM_COVARIATES + 1][o] = 1.0; // weight
        host.variables[GLM_COVARIATES + 2][o] = i + 1.0; // cluster
        host.variables[GLM_COVARIATES + 3][o] = 0.0; // offset
        host.variables[GLM_COVARIATES + 4][o] = 1.0; // denominator
        host.variables[GLM_COVARIATES + 5][o] = 1.0; // rweight
    }
}

// Argument: threads.
void BM_GlmBootstrap(benchmark::State &state)
{
    khost::Host host;
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    setThreads(state);
    glmData(host, GLM_N);
    const int p = GLM_COVARIATES + 1;
    const std::vector<std::string> args = {
        "0", "0", "1", "0", "1", "0", "1e-10", "50", "0", "1", std::to_string(GLM_B), "0", "4711",
        std::to_string(GLM_COVARIATES + 1), std::to_string(GLM_N), "b", "V", ".", "1"};
    for (auto _ : state) {
        host.matrices["b"] = khost::Matrix(1, p);
        host.matrices["V"] = khost::Matrix(p, p);
        const khost::CommandResult r = host.run(args);
        if (r.status != "0") state.SkipWithError("the bootstrap failed");
    }
}

const int RCAL_N = 10000;
const int RCAL_ERROR_FREE = 4;
const int RCAL_B = 200;

// Logistic responses on four smooth error-free covariates and a true
// covariate x, known through two replicates with error of variance 0.25.
void rcalData(khost::Host &host, int n)
{
    host.variables.assign(1 + RCAL_ERROR_FREE + 2, std::vector<double>(static_cast<size_t>(n)));
    for (int i = 0; i < n; i++) {
        const size_t o = static_cast<size_t>(i);
        const double x = 1.3 * std::sin(1.7 * (i + 1));
        double eta = 0.2 + 0.8 * x;
        for (int j = 1; j <= RCAL_ERROR_FREE; j++) {
            const double z = std::sin(2.3 * j * (i + 1) + 0.3 * j);
            host.variables[static_cast<size_t>(j)][o] = z;
            eta += (j % 2 == 1 ? 0.5 : -0.3) * z;
        }
        host.variables[0][o] = std::sin(5.1 * (i + 1) + 0.4) + eta > 0.0 ? 1.0 : 0.0;
        host.variables[RCAL_ERROR_FREE + 1][o] = x + 0.5 * std::sin(5.3 * (i + 1) + 0.4);
        host.variables[RCAL_ERROR_FREE + 2][o] = x + 0.5 * std::sin(3.7 * (i + 1) + 1.9);
    }
}

// Argument: threads.  Suu estimated from the replicates, as every
// replication estimates it again.
void BM_RcalBootstrap(benchmark::State &state)
{
    khost::Host host;
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    setThreads(state);
    rcalData(host, RCAL_N);
    const int p = 1 + RCAL_ERROR_FREE + 1;
    const std::vector<std::string> args = {
        "1", "0", "1", "0", "1", "0", "1e-10", "50", "0", "1", std::to_string(RCAL_B), "0", "4711",
        std::to_string(p), std::to_string(RCAL_N), "b", "V", ".", "1", "suu", "1", "0", "sxx", "sxz", "szz",
        "1", std::to_string(2 * RCAL_N), "w"};
    for (auto _ : state) {
        host.matrices["b"] = khost::Matrix(1, p);
        host.matrices["V"] = khost::Matrix(p, p);
        host.matrices["suu"] = khost::Matrix(1, 1);
        host.matrices["sxx"] = khost::Matrix(1, 1);
        host.matrices["sxz"] = khost::Matrix(1, RCAL_ERROR_FREE);
        host.matrices["szz"] = khost::Matrix(RCAL_ERROR_FREE, RCAL_ERROR_FREE);
        khost::Matrix w(1, 2);
        w.values = {0, 2};
        host.matrices["w"] = w;
        const khost::CommandResult r = host.run(args);
        if (r.status != "0") state.SkipWithError("the calibration's bootstrap failed");
    }
}

// Logistic responses on a true covariate x, known through two replicates
// with error of variance 0.25.
void simexData(khost::Host &host, int n)
{
    std::vector<double> y, w1, w2;
    for (int i = 1; i <= n; i++) {
        const double x = 1.3 * std::sin(1.7 * i);
        w1.push_back(x + 0.5 * std::sin(5.1 * i + 0.4));
        w2.push_back(x + 0.5 * std::sin(3.7 * i + 1.9));
        y.push_back(std::sin(7.7 * i) + 0.8 * x > 0.1 ? 1.0 : 0.0);
    }
    host.variables = {y, w1, w2};
}

// Arguments: threads, n, simulations per level, bootstrap replications
// (0: none).
void BM_Simex(benchmark::State &state)
{
    khost::Host host;
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    setThreads(state);
    const int n = static_cast<int>(state.range(1));
    const long B = state.range(3);
    simexData(host, n);
    const std::vector<std::string> args = {
        "2", "0", "1", "0", "1", "0", "1e-10", "50", "0", B > 0 ? "1" : "0", std::to_string(B), "0", "7", "2",
        std::to_string(n), "b", "V", ".", "1", "S", "1", "0", "2", std::to_string(state.range(2)), "L", "1e-10",
        "50", "1", "0", "w"};
    for (auto _ : state) {
        host.matrices["b"] = khost::Matrix(1, 2);
        host.matrices["V"] = khost::Matrix(2, 2);
        host.matrices["S"] = khost::Matrix(1, 1);
        khost::Matrix grid(1, 4);
        grid.values = {0.5, 1.0, 1.5, 2.0};
        host.matrices["L"] = grid;
        khost::Matrix w(1, 2);
        w.values = {0, 2};
        host.matrices["w"] = w;
        const khost::CommandResult r = host.run(args);
        if (r.status != "0") state.SkipWithError("SIMEX failed");
    }
}

BENCHMARK(BM_GlmBootstrap)
    ->ArgsProduct({{1, 2, 4, 8, 15}})
    ->ArgNames({"threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RcalBootstrap)
    ->ArgsProduct({{1, 2, 4, 8, 15}})
    ->ArgNames({"threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Simex)
    ->ArgsProduct({{1, 2, 4, 8, 15}, {10000}, {100}, {0}})
    ->ArgsProduct({{1, 2, 4, 8, 15}, {100000}, {50}, {0}})
    ->ArgsProduct({{1, 2, 4, 8, 15}, {10000}, {25}, {20}})
    ->ArgNames({"threads", "n", "reps", "B"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
