// The blocked passes: their sums against a long-double reference on an
// ill-conditioned design, and fits that come out the same to the bit on
// any number of threads, for every family and link.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

/* thread.cpp's counting of the cores, which zel.h leaves out. */
int threadCpuMaxCores(const char *text);
int threadCfsCores(const char *quota, const char *period);
int threadAvailableCores(void);

namespace {

/* A fraction in [0, 1) that moves irregularly with i. */
double jitter(int i)
{
    const double golden = 0.6180339887498949;
    const double x = i * golden;
    return x - std::floor(x);
}

/* Records over n observations: an intercept and two covariates, a
 * response drawn for the family, prior weights in [0.5, 1.5) and clusters
 * of 37 adjacent observations (their runs cross the passes' block and task
 * bounds). */
class Blocked : public KestraTest {
protected:
    void build(int n, int family, int link, double famarg, double lnkarg)
    {
        const int pz = 2;
        const int p = pz + 1;
        initZel0(&data, family, n, p, 1, pz, 0);
        sunif(2385);
        for (int i = 1; i <= n; i++) {
            const double x1 = 2.0 * jitter(i) - 1.0;
            const double x2 = rnorm1();
            const double u = xunif() * 4.656612873077393e-10;
            const double eta = 0.3 + 0.4 * x1 - 0.2 * x2;
            data.Z[i][1] = x1;
            data.Z[i][2] = x2;
            data.weight[i] = 0.5 + jitter(7 * i + 3);
            data.rweight[i] = 1.0;
            data.k[i] = 1.0;
            data.clusters[i] = (i - 1) / 37;
            data.y[i] = draw(family, eta, u, i);
            if (family == FAMILY_BINOMIAL) data.k[i] = 5.0;
        }
        double *start = dvector(p);
        initZel(&data, &model, 0, family, link, famarg, lnkarg, 1e-10, 50, 1, start, 2, 0, 0.0, "", 0);
        model.abortOnError = 0;
    }

    static double draw(int family, double eta, double u, int i)
    {
        switch (family) {
        case 0: /* Gaussian */
            return 3.0 + eta + (u - 0.5);
        case 1: /* Bernoulli */
            return u < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0;
        case 2: { /* binomial, 5 trials */
            const double pr = 1.0 / (1.0 + std::exp(-eta));
            double count = 0.0;
            for (int r = 0; r < 5; r++) count += jitter(11 * i + r) < pr ? 1.0 : 0.0;
            return count;
        }
        case 3:
        case 6: { /* Poisson (and negative binomial) counts by inversion */
            const double mu = std::exp(eta);
            double pk = std::exp(-mu), cdf = pk;
            int k = 0;
            while (u > cdf && k < 50) {
                k++;
                pk *= mu / k;
                cdf += pk;
            }
            return k;
        }
        default: /* positive responses: Gamma, inverse Gaussian, power */
            return std::exp(eta) * (0.25 + 1.5 * u);
        }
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

    Data data{};
    ZelModel model{};
};

/* The bytes of everything a fit and its covariances leave: status,
 * iterations, estimates, deviance, dispersion, the EIM, OIM and sandwich
 * covariances, and the code any of them raised. */
std::string fitBytes(Data *data, ZelModel *model, int (*raisedBy)(const std::function<void()> &))
{
    std::string bytes;
    auto add = [&](const void *p, size_t size) { bytes.append(static_cast<const char *>(p), size); };
    const int p = data->p;
    auto addCov = [&] {
        for (int j = 1; j <= p; j++) add(&model->cov[j][1], sizeof(double) * static_cast<size_t>(p));
    };
    const int code = raisedBy([&] {
        makew(data, model, nullptr);
        zel(data, model);
        zelVariance(data, model, data->X);
        zelHessianEIM(data, model, data->X);
        addCov();
        zelHessianOIM(data, model, data->X);
        addCov();
        zelSandwich(data, model, data->X);
        addCov();
    });
    add(&code, sizeof code);
    add(&model->status, sizeof model->status);
    add(&model->niter, sizeof model->niter);
    add(&model->beta[1], sizeof(double) * static_cast<size_t>(p));
    add(&model->dev, sizeof model->dev);
    add(&model->disp, sizeof model->disp);
    return bytes;
}

struct LinkCase {
    const char *name;
    int family;
    int link;
    double famarg;
    double lnkarg;
};

/* Every family with its usual links, and every link at least once. */
const LinkCase linkCases[] = {
    {"gaussian_identity", 0, 0, 0.0, 0.0},   {"gaussian_log", 0, 2, 0.0, 0.0},
    {"bernoulli_logit", 1, 1, 0.0, 0.0},     {"bernoulli_probit", 1, 7, 0.0, 0.0},
    {"bernoulli_cloglog", 1, 6, 0.0, 0.0},   {"bernoulli_loglog", 1, 5, 0.0, 0.0},
    {"bernoulli_logc", 1, 4, 0.0, 0.0},      {"binomial_logit", 2, 1, 0.0, 0.0},
    {"binomial_opower", 2, 10, 0.0, 0.5},    {"poisson_log", 3, 2, 0.0, 0.0},
    {"poisson_sqrt", 3, 9, 0.0, 0.5},        {"gamma_reciprocal", 4, 8, 0.0, 0.0},
    {"gamma_log", 4, 2, 0.0, 0.0},           {"gamma_power", 4, 9, 0.0, -1.0},
    {"igaussian_log", 5, 2, 0.0, 0.0},
    /* stops at a deviance that is not a number: the same one every time */
    {"igaussian_invsquare", 5, 9, 0.0, -2.0},
    {"nbinomial_log", 6, 2, 0.7, 0.0},       {"nbinomial_nbinomial", 6, 3, 0.7, 0.7},
    {"power_log", 7, 2, 1.5, 0.0},
};

/* Enough observations for ten tasks, so that every thread count shares
 * them differently. */
const int THREADED_N = 40000;

TEST_F(Blocked, ThreadsGiveTheSameBitsForEveryFamilyAndLink)
{
    for (const LinkCase &c : linkCases) {
        SCOPED_TRACE(c.name);
        threadSetCount(8); /* room for eight workers in the workspace */
        build(THREADED_N, c.family, c.link, c.famarg, c.lnkarg);
        threadSetCount(1);
        const std::string one = fitBytes(&data, &model, raised);
        for (int threads : {2, 3, 8}) {
            threadSetCount(threads);
            const std::string many = fitBytes(&data, &model, raised);
            EXPECT_TRUE(one == many) << threads << " threads";
        }
        freeZel(&model);
        freeData(&data);
        data = Data{};
    }
}

/* A covariate with mean 1e6 and unit spread: its cross products are sums of
 * 2^20 terms near 1e12, where one running sum loses digits to rounding.
 * The blocked sums must be at least as close to the long-double sums as the
 * running sums of matrix_XTX are, and close to the rounding of the terms
 * themselves. */
TEST_F(Blocked, CrossProductsAreAtLeastAsAccurateAsARunningSum)
{
    const int n = 1 << 20;
    initZel0(&data, 0, n, 2, 1, 1, 0);
    sunif(4711);
    for (int i = 1; i <= n; i++) {
        data.Z[i][1] = 1e6 + rnorm1();
        data.weight[i] = 0.5 + jitter(i);
        data.rweight[i] = data.k[i] = 1.0;
        data.clusters[i] = i;
    }
    double *start = dvector(2);
    initZel(&data, &model, 0, 0, 0, 0.0, 0.0, 1e-10, 50, 1, start, 2, 0, 0.0, "", 0);
    makew(&data, &model, nullptr);
    model.beta[1] = 2.385;
    model.beta[2] = 0.0;
    zelVariance(&data, &model, data.X); /* Gaussian, identity: dmu = V = 1, w = weight */

    double **blocked = dmatrix(2, 2);
    zelInformation(&data, &model, data.X, 0, blocked);
    double **running = dmatrix(2, 2);
    double *v = dvector(2);
    matrix_XTX(model.design, n, 2, data.weight, v, running, data.y);

    for (int j = 1; j <= 2; j++)
        for (int l = 1; l <= j; l++) {
            long double exact = 0.0L;
            for (int i = 1; i <= n; i++)
                exact += static_cast<long double>(model.design[j][i]) * model.design[l][i] * data.weight[i];
            const double reference = static_cast<double>(exact);
            const double blockedError = std::fabs(blocked[j][l] - reference) / reference;
            const double runningError = std::fabs(running[j][l] - reference) / reference;
            SCOPED_TRACE(std::to_string(j) + "," + std::to_string(l));
            EXPECT_LE(blockedError, runningError);
            EXPECT_LT(blockedError, 4e-16);
        }
    dnmatrixFree(2, blocked, running);
    dvectorFree(v);
}

TEST(ThreadCount, ComesFromKestraThreads)
{
    const struct {
        const char *text;
        int count; /* 0: the default */
    } cases[] = {{"3", 3}, {"1", 1}, {"1000", 64}, {"0", 0}, {"-2", 0}, {"4x", 0}, {"", 0}};
    threadSetCount(0);
    const int byDefault = threadCount();
    EXPECT_GE(byDefault, 1);
    EXPECT_LE(byDefault, 16);
    for (const auto &c : cases) {
        setenv("KESTRA_THREADS", c.text, 1);
        threadReadEnvironment();
        EXPECT_EQ(threadCount(), c.count == 0 ? byDefault : c.count) << c.text;
    }
    unsetenv("KESTRA_THREADS");
    threadReadEnvironment();
    EXPECT_EQ(threadCount(), byDefault);
}

TEST(ThreadCount, ContainerQuotasRoundUpToWholeCores)
{
    const struct {
        const char *text;
        int cores; /* 0: no quota */
    } cpuMax[] = {{"max 100000\n", 0},     {"150000 100000\n", 2}, {"100000 100000\n", 1},
                  {"50000 100000", 1},      {"400000 100000\n", 4}, {"1 1000000", 1},
                  {"", 0},                  {"max", 0},              {"150000", 0},
                  {"-1 100000", 0},         {"100000 0", 0},         {"12x 100000", 0},
                  {"150000 100000 7", 0}};
    for (const auto &c : cpuMax) EXPECT_EQ(threadCpuMaxCores(c.text), c.cores) << "cpu.max \"" << c.text << '"';

    const struct {
        const char *quota, *period;
        int cores;
    } cfs[] = {{"-1\n", "100000\n", 0}, {"250000\n", "100000\n", 3}, {"200000", "100000", 2},
               {"", "100000", 0},       {"100000", "", 0},           {"100000", "none", 0}};
    for (const auto &c : cfs)
        EXPECT_EQ(threadCfsCores(c.quota, c.period), c.cores) << c.quota << " / " << c.period;
}

/* The default count in a child process whose affinity mask holds the
 * first cpus CPUs of this one's (as "taskset -c" sets it), or -1. */
int defaultCountUnderMask(int cpus)
{
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return -1;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
        if (CPU_ISSET(static_cast<size_t>(cpu), &mine)) {
            CPU_SET(static_cast<size_t>(cpu), &mask);
            ++taken;
        }
    if (taken < cpus) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (sched_setaffinity(0, sizeof mask, &mask) != 0) _exit(255);
        unsetenv("KESTRA_THREADS");
        threadReadEnvironment();
        _exit(threadCount());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

TEST(ThreadCount, ByDefaultCountsTheCoresOfTheAffinityMask)
{
    // The machine's cores less those a container's quota leaves out; a
    // mask of fewer cores than that must give no more threads than it has.
    const int available = threadAvailableCores();
    ASSERT_GE(available, 1);
    for (int cpus : {1, 2, 3}) {
        if (cpus > available) break;
        EXPECT_EQ(defaultCountUnderMask(cpus), std::min(cpus, 16)) << cpus << " CPUs in the mask";
    }
}

} // namespace
