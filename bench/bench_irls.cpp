// The GLM engine at n = 1e5, 1e6 and 1e7 observations, p = 11 parameters
// (intercept and 10 standard normal covariates): one IRLS fit, logistic and
// Poisson, on 1 to 15 threads (the second argument); the observed
// information with the clustered sandwich (1000 clusters) after the fit;
// the information and the sandwich without clusters at p = 501, n = 1e5;
// the bound of an IRLS pass, one read of the n x 11 doubles it must stream
// (10 covariate rows and y), on the same threads; and the fixed cost of a
// call: the observations read from the host stand-in, the records built
// and the design made.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "host.h"
#include "zel.h"

namespace {

constexpr int PZ = 10;
constexpr int P = PZ + 1;
constexpr int WIDE_PZ = 500;
constexpr int CLUSTERS = 1000;
constexpr double UNIFORM_SCALE = 4.656612873077393e-10; // 2^-31

// Covariates and a response of the family (1: Bernoulli, 3: Poisson)
// drawn from the model with known coefficients; clusters of n / 1000
// adjacent observations.
double draw(int family, double eta)
{
    const double u = xunif() * UNIFORM_SCALE;
    if (family == FAMILY_BERNOULLI) return u < 1.0 / (1.0 + exp(-eta)) ? 1.0 : 0.0;
    const double mu = exp(eta); // Poisson by inversion
    double pk = exp(-mu), cdf = pk;
    int k = 0;
    while (u > cdf && k < 100) {
        k++;
        pk *= mu / k;
        cdf += pk;
    }
    return k;
}

struct Problem {
    Data data{};
    ZelModel model{};

    Problem(int family, int link, int n, int pz)
    {
        const int p = pz + 1;
        initZel0(&data, family, n, p, 1, pz, 0);
        sunif(2385);
        for (int i = 1; i <= n; i++) {
            double eta = 0.2;
            for (int j = 1; j <= pz; j++) {
                data.Z[i][j] = rnorm1();
                eta += 0.1 * (j % 3 - 1) * data.Z[i][j] * (PZ / static_cast<double>(pz));
            }
            data.y[i] = draw(family, eta);
            data.weight[i] = data.rweight[i] = data.k[i] = 1.0;
            data.clusters[i] = (i - 1) / (n / CLUSTERS);
        }
        initZel(&data, &model, 0, family, link, 0.0, 0.0, 1e-8, 50, 1, dvector(p), 2, 0, 0.0, "", 0);
        makew(&data, &model, nullptr);
    }
    ~Problem()
    {
        freeZel(&model);
        freeData(&data);
    }
};

// One host stand-in for the whole run, and each problem built once.
khost::Host &benchHost()
{
    static khost::Host host;
    static bool attached = false;
    if (!attached) {
        host.attach(khost::PluginApi{&pginit, &stata_entry});
        attached = true;
    }
    messageLevel = 0;
    return host;
}

Problem &problem(int family, int link, int n, int pz = PZ)
{
    /* never destroyed: the host-command benchmarks that run after these end
     * the plug-in's allocation records, so the problems cannot be freed
     * through them at exit (the process ends them) */
    static auto &built = *new std::map<std::tuple<int, int, int>, std::unique_ptr<Problem>>;
    benchHost();
    std::unique_ptr<Problem> &slot = built[{family, n, pz}];
    if (!slot) {
        threadSetCount(0); // workspace for every worker
        slot = std::make_unique<Problem>(family, link, n, pz);
    }
    return *slot;
}

// The bound of one IRLS pass on the threads: the n x 11 doubles that it
// must read from memory (the 10 covariate rows of the design and y; the
// intercept's ones are not read) read once, each thread summing a share
// of every row, in several partial sums so that the adds keep up with the
// loads.  Nothing is written but each share's sum.
constexpr int READ_SUMS = 8;

struct ReadBound {
    const Problem *problem;
    int threads;
    std::vector<double> sums; // one per share
};

void readShare(void *context, int share, int /*worker*/)
{
    ReadBound *bound = static_cast<ReadBound *>(context);
    const Data &data = bound->problem->data;
    const long n = data.nobs;
    const long first = 1 + n * share / bound->threads;
    const long last = n * (share + 1) / bound->threads;
    double s[READ_SUMS] = {};
    for (int j = 2; j <= P + 1; j++) {
        const double *row = j <= P ? bound->problem->model.design[j] : data.y;
        long i = first;
        for (; i + READ_SUMS - 1 <= last; i += READ_SUMS)
            for (int r = 0; r < READ_SUMS; r++) s[r] += row[i + r];
        for (; i <= last; i++) s[0] += row[i];
    }
    double total = 0.0;
    for (double v : s) total += v;
    bound->sums[static_cast<size_t>(share)] = total;
}

void BM_ReadBound(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    Problem &pr = problem(FAMILY_BERNOULLI, 1, n);
    threadSetCount(threads);
    ReadBound bound{&pr, threads, std::vector<double>(static_cast<size_t>(threads))};
    for (auto _ : state) {
        threadRun(threads, threads, readShare, &bound);
        benchmark::DoNotOptimize(bound.sums.data());
    }
    threadSetCount(0);
    state.SetBytesProcessed(static_cast<int64_t>(n) * P * static_cast<int64_t>(sizeof(double)) *
                            state.iterations());
}

void irlsFit(benchmark::State &state, int family, int link)
{
    Problem &pr = problem(family, link, static_cast<int>(state.range(0)));
    threadSetCount(static_cast<int>(state.range(1)));
    long iterations = 0;
    for (auto _ : state) {
        zel(&pr.data, &pr.model);
        iterations += pr.model.niter;
    }
    threadSetCount(0);
    state.counters["iterations"] = static_cast<double>(pr.model.niter);
    state.counters["time/iteration"] = benchmark::Counter(
        static_cast<double>(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IrlsLogistic(benchmark::State &state)
{
    irlsFit(state, FAMILY_BERNOULLI, 1);
}

void BM_IrlsPoisson(benchmark::State &state)
{
    irlsFit(state, 3, 2);
}

// The observed information and the clustered sandwich after a fit and
// zelVariance (done once, outside the timing).
void oimSandwich(benchmark::State &state, int family, int link)
{
    Problem &pr = problem(family, link, static_cast<int>(state.range(0)));
    threadSetCount(0);
    zel(&pr.data, &pr.model);
    zelVariance(&pr.data, &pr.model, pr.data.X);
    threadSetCount(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        zelHessianOIM(&pr.data, &pr.model, pr.data.X);
        zelSandwich(&pr.data, &pr.model, pr.data.X);
    }
    threadSetCount(0);
}

void BM_OimSandwichLogistic(benchmark::State &state)
{
    oimSandwich(state, FAMILY_BERNOULLI, 1);
}

void BM_OimSandwichPoisson(benchmark::State &state)
{
    oimSandwich(state, 3, 2);
}

// The information and the sandwich without clusters (every observation
// its own) at p = 501, n = 1e5, logistic, after the fit and zelVariance
// (done once, on every thread): the observed information, and the
// sandwich after it (its time alone).
Problem &wideProblem(int n)
{
    Problem &pr = problem(FAMILY_BERNOULLI, 1, n, WIDE_PZ);
    if (pr.model.niter == 0) {
        threadSetCount(0);
        zel(&pr.data, &pr.model);
        zelVariance(&pr.data, &pr.model, pr.data.X);
        for (int i = 1; i <= n; i++) pr.data.clusters[i] = i;
    }
    return pr;
}

void BM_WideInformation(benchmark::State &state)
{
    Problem &pr = wideProblem(static_cast<int>(state.range(0)));
    threadSetCount(static_cast<int>(state.range(1)));
    for (auto _ : state) zelHessianOIM(&pr.data, &pr.model, pr.data.X);
    threadSetCount(0);
}

void BM_WideSandwich(benchmark::State &state)
{
    Problem &pr = wideProblem(static_cast<int>(state.range(0)));
    const int p = pr.data.p;
    double **information = dmatrix(p, p);
    threadSetCount(static_cast<int>(state.range(1)));
    zelHessianOIM(&pr.data, &pr.model, pr.data.X);
    dmatrixCopy(information, pr.model.cov, p, p);
    for (auto _ : state) {
        state.PauseTiming();
        dmatrixCopy(pr.model.cov, information, p, p);
        state.ResumeTiming();
        zelSandwich(&pr.data, &pr.model, pr.data.X);
    }
    threadSetCount(0);
    dmatrixFree(information);
}

// The fixed cost of a call of routine 0: the observations read through the
// host's data service (y, 10 covariates, weight, cluster, offset and
// rweight), the GLM record and its workspace built, the design made (the
// covariates read straight into it, as routine 0 does for an unscaled fit
// without the bootstrap), and everything released.
void BM_CallFixedCost(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    khost::Host &host = benchHost();
    const int e = PZ + 1;
    host.variables.assign(static_cast<size_t>(e + 5), std::vector<double>(static_cast<size_t>(n), 1.0));
    sunif(2385);
    for (int v = 0; v <= PZ; v++)
        for (double &x : host.variables[static_cast<size_t>(v)]) x = rnorm1();
    host.variables[static_cast<size_t>(e + 2)].assign(static_cast<size_t>(n), 0.0); // offset
    for (int i = 0; i < n; i++) host.variables[static_cast<size_t>(e + 1)][static_cast<size_t>(i)] = i;
    threadSetCount(0);
    for (auto _ : state) {
        Data data{};
        ZelModel model{};
        initZel0Direct(&data, 0, n, P, 1, PZ);
        initStataZELData(&data, 0);
        initZel(&data, &model, 0, 0, 0, 0.0, 0.0, 1e-8, 50, 1, dvector(P), 2, 0, 0.0, "", 0);
        initStataZELDesign(&data, model.design);
        makew(&data, &model, nullptr);
        benchmark::DoNotOptimize(model.design[P][n]);
        freeZel(&model);
        freeData(&data);
    }
    host.variables.clear();
}

constexpr int ALL = 15; // the development machine's cores

void fitArguments(benchmark::internal::Benchmark *b)
{
    b->Args({100000, 1})->Args({100000, ALL});
    for (int threads : {1, 2, 4, 8, ALL}) b->Args({1000000, threads});
    b->Args({10000000, 1})->Args({10000000, ALL});
    b->ArgNames({"n", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void readArguments(benchmark::internal::Benchmark *b)
{
    for (int threads : {1, ALL})
        b->Args({100000, threads})->Args({1000000, threads})->Args({10000000, threads});
    b->ArgNames({"n", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// n observations on one thread and on all.
template <int n>
void oneAndAll(benchmark::internal::Benchmark *b)
{
    b->Args({n, 1})->Args({n, ALL})->ArgNames({"n", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_ReadBound)->Apply(readArguments);
BENCHMARK(BM_IrlsLogistic)->Apply(fitArguments);
BENCHMARK(BM_IrlsPoisson)->Apply(fitArguments);
BENCHMARK(BM_OimSandwichLogistic)->Apply(oneAndAll<1000000>);
BENCHMARK(BM_OimSandwichPoisson)->Apply(oneAndAll<1000000>);
BENCHMARK(BM_WideInformation)->Apply(oneAndAll<100000>);
BENCHMARK(BM_WideSandwich)->Apply(oneAndAll<100000>);
BENCHMARK(BM_CallFixedCost)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
