// The replicate loops on any number of threads: the same seed gives the
// same command, to the byte, whether one thread fits the replicates or
// several, including replicates that fail and a break at a chosen poll.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"

namespace {

// Everything a command leaves that a user could see.
struct Outcome {
    std::string status;
    std::string display;
    std::string locals;
    std::string matrices;
    std::string file; // the replicate file's bytes ("" when none)
    long polls = 0;
};

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The transcript without the memory summary: the peak it reports counts
// each thread's own copies, so it grows with the number of threads.
std::string withoutMemorySummary(const std::string &display)
{
    std::istringstream in(display);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("ZEL/DLL required ", 0) != 0) kept += line + "\n";
    return kept;
}

std::string matrixBytes(const khost::Host &host)
{
    std::ostringstream out;
    for (const auto &m : host.matrices) {
        out << m.first << ':';
        out.write(reinterpret_cast<const char *>(m.second.values.data()),
                  static_cast<std::streamsize>(m.second.values.size() * sizeof(double)));
    }
    return out.str();
}

using Matrices = std::map<std::string, khost::Matrix>;

const int THREAD_COUNTS[] = {2, 3, 8};

void expectSame(const Outcome &one, const Outcome &many)
{
    EXPECT_EQ(one.status, many.status);
    EXPECT_EQ(one.display, many.display);
    EXPECT_EQ(one.locals, many.locals);
    EXPECT_TRUE(one.matrices == many.matrices);
    EXPECT_TRUE(one.file == many.file);
    EXPECT_EQ(one.polls, many.polls);
}

// Fresh b (1 x p) and V (p x p).
Matrices results(int p)
{
    return {{"b", khost::Matrix(1, p)}, {"V", khost::Matrix(p, p)}};
}

// A 1 x n row of values.
khost::Matrix row(const std::vector<double> &values)
{
    khost::Matrix m(1, static_cast<int>(values.size()));
    m.values = values;
    return m;
}

class ReplicateThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        plugin = std::make_unique<khost::Plugin>(KESTRA_PLUGIN);
        host.attach(plugin->api());
    }
    void TearDown() override { unsetenv("KESTRA_THREADS"); }

    // Runs args on threads threads with the host's matrices set to fresh
    // (the command writes its results into them) and returns what it left;
    // the replicate file, when named, is read and removed.
    Outcome run(const std::vector<std::string> &args, int threads, const Matrices &fresh, long breakAtPoll,
                const std::string &file)
    {
        setenv("KESTRA_THREADS", std::to_string(threads).c_str(), 1);
        for (const auto &m : fresh) host.matrices[m.first] = m.second;
        std::remove(file.c_str());
        const khost::CommandResult r = host.run(args, breakAtPoll);
        Outcome o;
        o.status = r.status;
        o.display = withoutMemorySummary(r.display());
        for (const auto &l : r.locals) o.locals += l.first + "=" + l.second + ";";
        o.matrices = matrixBytes(host);
        o.file = readAll(file);
        o.polls = r.polls;
        std::remove(file.c_str());
        return o;
    }

    // The command on one thread, then on each of THREAD_COUNTS, each run
    // left exactly as the one-thread run; returns the one-thread outcome.
    // A first run leaves what the command leaves for the next (the display's
    // open line, a cached normal deviate), so that every run compared finds
    // the same.
    Outcome expectSameOnEveryThreadCount(const std::vector<std::string> &args, const Matrices &fresh,
                                         long breakAtPoll = 0, const std::string &file = "")
    {
        run(args, 1, fresh, breakAtPoll, file);
        const Outcome one = run(args, 1, fresh, breakAtPoll, file);
        for (int threads : THREAD_COUNTS) {
            const Outcome many = run(args, threads, fresh, breakAtPoll, file);
            SCOPED_TRACE(std::to_string(threads) + " threads");
            expectSame(one, many);
        }
        return one;
    }

    khost::Host host;
    std::unique_ptr<khost::Plugin> plugin;
};

// n Bernoulli responses on a smooth covariate and a rare indicator that is
// 1 for rare observations only: a resample that misses all of them has a
// column of zeros, and its fit fails as singular.
void logisticData(khost::Host &host, int n, int rare)
{
    std::vector<double> y, x, z, one, cluster, zero;
    for (int i = 1; i <= n; i++) {
        const double xi = 1.3 * std::sin(1.7 * i);
        x.push_back(xi);
        z.push_back(i <= rare ? 1.0 : 0.0);
        y.push_back(std::sin(5.1 * i + 0.4) + 0.8 * xi > 0.1 ? 1.0 : 0.0);
        one.push_back(1.0);
        cluster.push_back(i);
        zero.push_back(0.0);
    }
    host.variables = {y, x, z, one, cluster, zero, one, one}; // weight, cluster, offset, k, rweight
}

// Routine 0, logistic, bootstrap covariance with B replicates and 10%
// trimming, seed 4711, the replicate file named.
std::vector<std::string> glmBootArgs(const std::string &debug, int n, int B, const std::string &file)
{
    return {"0",  debug, "1", "0",   "1", "0", "1e-10",        "50",
            "0",  "1",   std::to_string(B), "0.1", "4711", "3", std::to_string(n),
            "b",  "V",   "." + file, "1"}; // the name follows a one-character marker
}

TEST_F(ReplicateThreads, GlmBootstrapIsTheSameOnEveryThreadCount)
{
    const std::string file = "replicate_threads_boot.txt"; // in the working folder
    const struct Case {
        const char *name;
        int n;
        int rare;  // observations with the rare indicator set
        int B;
        const char *debug;
        long breakAt; // 0: no break
        bool fails;   // some replicates fail
    } cases[] = {
        {"plain", 200, 100, 40, "5", 0, false},
        {"failing", 40, 2, 30, "5", 0, true},
        {"break", 40, 2, 30, "5", 30, true},
        {"quiet", 40, 2, 30, "2", 0, true},
        // enough observations for the fit's own blocked passes, nested
        {"large", 40000, 20000, 12, "3", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        logisticData(host, c.n, c.rare);
        const Outcome one = expectSameOnEveryThreadCount(glmBootArgs(c.debug, c.n, c.B, file), results(3),
                                                         c.breakAt, file);
        if (c.breakAt == 0) {
            EXPECT_EQ(one.status, "0") << one.display;
            EXPECT_FALSE(one.file.empty());
        } else {
            EXPECT_EQ(one.status, "29") << one.display; // User Break
        }
        EXPECT_EQ(one.display.find(c.breakAt == 0 ? "Discarded" : "failed (zel singular") != std::string::npos, c.fails)
            << one.display;
    }
}

// What makes some of routine 1's resamples fail to calibrate.
enum RcalFailure {
    RCAL_SOUND,      // none do
    RCAL_FEW_PAIRS,  // two observations have two replicates, the others one: a
                     // resample without them has nothing to estimate Suu from
    RCAL_RARE_Z,     // the error-free covariate is 1 at two observations only: a
                     // resample without them has szz = 0, a singular calibration
    RCAL_USER_SUU    // the user's Suu is near what the replicate means allow:
                     // resamples whose means vary less leave sxx negative
};

// n Poisson counts on z and x, x known through two replicates and a third
// at every third observation (counts 2 and 3) unless failure says less.
void rcalData(khost::Host &host, int n, RcalFailure failure)
{
    const double M = khost::DEFAULT_MISSING;
    std::vector<double> y, z, w1, w2, w3;
    for (int i = 1; i <= n; i++) {
        const double x = 1.3 * std::sin(1.7 * i);
        z.push_back(failure == RCAL_RARE_Z ? (i <= 2 ? 1.0 : 0.0) : std::cos(2.9 * i));
        w1.push_back(x + 0.6 * std::sin(5.1 * i + 0.4));
        w2.push_back(failure == RCAL_FEW_PAIRS && i > 2 ? M : x + 0.6 * std::sin(3.7 * i + 1.9));
        w3.push_back(failure == RCAL_FEW_PAIRS || i % 3 != 0 ? M : x + 0.6 * std::sin(4.3 * i + 0.7));
        y.push_back(std::round(std::exp(0.3 + 0.6 * x + 0.2 * z.back()) * (1 + 0.6 * std::sin(7.7 * i))));
    }
    host.variables = {y, z, w1, w2, w3};
}

// Routine 1, Poisson with the log link, y on z and x, bootstrap of B
// replications with 10% trimming, seed 4711, the replicate file named; Suu
// estimated from the replicates, or the user's (uutype 0).
std::vector<std::string> rcalBootArgs(const std::string &debug, int n, int B, const std::string &uutype,
                                      const std::string &file)
{
    return {"1", debug, "3", "0", "2", "0", "1e-10", "50", "0", "1", std::to_string(B), "0.1", "4711", "3",
            std::to_string(n), "b", "V", "." + file, "1", "suu", uutype, "0", "sxx", "sxz", "szz", "1",
            std::to_string(3 * n), "w"};
}

TEST_F(ReplicateThreads, RcalBootstrapIsTheSameOnEveryThreadCount)
{
    const std::string file = "replicate_threads_rcal.txt"; // in the working folder
    const struct Case {
        const char *name;
        int n;
        RcalFailure failure;
        int B;
        const char *debug;
        long breakAt;
        const char *reason; // why some replications fail ("": none do)
    } cases[] = {
        {"plain", 300, RCAL_SOUND, 40, "5", 0, ""},
        {"few pairs", 40, RCAL_FEW_PAIRS, 30, "5", 0, "no ME replications"},
        {"rare covariate", 40, RCAL_RARE_Z, 30, "5", 0, "unknown/internal"},
        {"user's Suu", 40, RCAL_USER_SUU, 30, "5", 0, "Suu too large for the replicate means"},
        {"break", 40, RCAL_FEW_PAIRS, 30, "5", 30, "no ME replications"},
        {"quiet", 40, RCAL_RARE_Z, 30, "2", 0, ""},
        // enough observations for the fit's own blocked passes, nested
        {"large", 20000, RCAL_SOUND, 12, "3", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rcalData(host, c.n, c.failure);
        Matrices fresh = results(3);
        for (const char *name : {"sxx", "sxz", "szz"}) fresh[name] = khost::Matrix(1, 1);
        fresh["suu"] = row({1.8}); // the user's, read with uutype 0 only
        fresh["w"] = row({0, 3});
        const std::string uutype = c.failure == RCAL_USER_SUU ? "0" : "1";
        const Outcome one =
            expectSameOnEveryThreadCount(rcalBootArgs(c.debug, c.n, c.B, uutype, file), fresh, c.breakAt, file);
        EXPECT_EQ(one.status, c.breakAt == 0 ? "0" : "29") << one.display;
        EXPECT_EQ(one.file.empty(), c.breakAt != 0);
        if (*c.reason != '\0') {
            EXPECT_NE(one.display.find(std::string("failed (") + c.reason + "); discarding."), std::string::npos)
                << one.display;
        }
        if (std::string(c.debug) == "2") {
            EXPECT_NE(one.display.find("Warning: Discarded "), std::string::npos) << one.display;
        }
    }
}

// n Poisson counts whose log mean rises with x, known through two
// replicates with error of variance about 0.18.
void poissonData(khost::Host &host, int n)
{
    std::vector<double> y, w1, w2;
    for (int i = 1; i <= n; i++) {
        const double x = 1.3 * std::sin(1.7 * i);
        w1.push_back(x + 0.6 * std::sin(5.1 * i + 0.4));
        w2.push_back(x + 0.6 * std::sin(3.7 * i + 1.9));
        y.push_back(std::round(std::exp(0.3 + 0.6 * x + 0.3 * std::cos(2.3 * i)) *
                               (1 + 0.6 * std::sin(7.7 * i))));
    }
    // the design variables of DESIGN_VARIABLES and DESIGN_ME_VARIANCE, after
    // the replicates: weight, cluster, offset, rweight, each row's variance
    std::vector<double> weight, cluster, offset, one, variance;
    for (int i = 1; i <= n; i++) {
        weight.push_back(1.0 + 0.5 * std::sin(0.9 * i) * std::sin(0.9 * i));
        cluster.push_back(i);
        offset.push_back(0.1 * std::cos(1.3 * i));
        one.push_back(1.0);
        variance.push_back(0.1 + 0.1 * std::sin(2.9 * i) * std::sin(2.9 * i));
    }
    host.variables = {y, w1, w2, weight, cluster, offset, one, variance};
}

// Routine 2 on n observations (800 are enough for the levels' worker
// threads), Poisson with the log link, Suu estimated from the two
// replicates, quadratic extrapolant, reps fits per level, iteration limit
// iter; covType 1 adds a bootstrap of B = 6 replications.
std::vector<std::string> simexArgs(const std::string &debug, int n, const std::string &covType,
                                   const std::string &reps, const std::string &iter,
                                   const std::string &eps)
{
    return {"2", debug, "3", "0", "2", "0", eps, iter, "0", covType, "6", "0", "7", "2",
            std::to_string(n), "b", "V", ".", "1", "S", "1", "0", "2", reps, "L", "1e-10", "50",
            "1", "0", "w"};
}

// Fresh results of routine 2 on the grid of levels, one error-prone
// covariate with two replicate variables.
Matrices simexMatrices(const std::vector<double> &grid)
{
    Matrices m = results(2);
    m["S"] = khost::Matrix(1, 1);
    m["L"] = row(grid);
    m["w"] = row({0, 2});
    return m;
}

// The same with the covariate rows standardized before each fit ("scale").
std::vector<std::string> scaled(std::vector<std::string> args)
{
    args[8] = "1";
    return args;
}

// With the identity link the simulated means of the higher levels can
// leave the positive range and those fits do not converge: at levels 1
// and 2 some resamples reach SIMEX's failure limit (a failed bootstrap
// replication), at 3 and 6 the full sample does.
std::vector<std::string> identityLink(std::vector<std::string> args)
{
    args[4] = "0";
    return args;
}

// The jackknife variance (covType 10) with weights, an offset and each
// row's own error variance (design 9): lbetaname L, btol 0, design 9.
std::vector<std::string> designed(std::vector<std::string> args)
{
    args[9] = "10";
    for (const char *more : {"L", "0", "9"}) args.push_back(more);
    return args;
}

// Gaussian with the identity link: the fits' covariances take their
// dispersion, which each worker finds on its own simulated covariates.
std::vector<std::string> gaussian(std::vector<std::string> args)
{
    args[2] = "0";
    args[4] = "0";
    return args;
}

// Gamma with the log link.
std::vector<std::string> gamma(std::vector<std::string> args)
{
    args[2] = "4";
    return args;
}

TEST_F(ReplicateThreads, SimexIsTheSameOnEveryThreadCount)
{
    const struct Case {
        const char *name;
        std::vector<std::string> args;
        std::vector<double> grid;
        long breakAt;
        const char *status;
        const char *shown; // a line the run must show ("": none)
        bool positive = false; // y + 1 for a family of positive responses
    } cases[] = {
        {"trace", simexArgs("6", 800, "0", "25", "50", "1e-10"), {0, 0.5, 1, 2}, 0, "0", ""},
        // a tolerance that some simulated fits cannot meet in 8 iterations
        {"failing", simexArgs("3", 800, "0", "25", "8", "1e-14"), {0, 0.5, 1, 2}, 0, "0",
         "failed (did not converge)"},
        {"break", simexArgs("6", 800, "0", "25", "50", "1e-10"), {0, 0.5, 1, 2}, 40, "29", ""},
        {"failure limit", identityLink(simexArgs("3", 800, "0", "9", "50", "1e-10")), {0, 3, 6}, 0, "10",
         "28 failed SIMEX replications. SIMEX failed."},
        {"scaled", scaled(simexArgs("5", 800, "0", "25", "50", "1e-10")), {0, 0.5, 1, 2}, 0, "0", ""},
        {"bootstrapped", simexArgs("3", 800, "1", "9", "50", "1e-10"), {0, 0.5, 1, 2}, 0, "0", ""},
        {"bootstrap, replications at the failure limit", identityLink(simexArgs("3", 800, "1", "9", "50", "1e-10")),
         {0, 1, 2}, 0, "0", "failed (simex failed); discarding."},
        {"bootstrap, break", identityLink(simexArgs("3", 800, "1", "9", "50", "1e-10")), {0, 1, 2}, 300, "29",
         "failed (simex failed); discarding."},
        {"jackknife, weighted, own variances", designed(simexArgs("5", 800, "0", "25", "50", "1e-10")),
         {0, 0.5, 1, 2}, 0, "0", "jackknife variance"},
        {"jackknife, gaussian, scaled", gaussian(scaled(designed(simexArgs("5", 800, "0", "25", "50", "1e-10")))),
         {0, 0.5, 1, 2}, 0, "0", "jackknife variance"},
        // the gamma dispersion: a pass of each worker on its simulated covariates
        {"jackknife, gamma", gamma(designed(simexArgs("5", 800, "0", "25", "50", "1e-10"))), {0, 0.5, 1, 2}, 0,
         "0", "jackknife variance", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        poissonData(host, 800);
        if (c.positive)
            for (double &y : host.variables[0]) y += 1.0;
        const Outcome one = expectSameOnEveryThreadCount(c.args, simexMatrices(c.grid), c.breakAt);
        EXPECT_EQ(one.status, c.status) << one.display;
        if (*c.shown != '\0') {
            EXPECT_NE(one.display.find(c.shown), std::string::npos) << one.display;
        }
    }
}

// SIMEX leaves a normal deviate in the cache after an odd number of odd
// draws (n = 801, one covariate: one draw of n per simulated fit), and the
// next command, seeded afresh, takes it first: the bootstrap (7 SIMEX
// calls of 3 x 9 fits) leaves one for the plain SIMEX after it, which
// leaves none.  The second command is the same on every thread count only
// if the first left the stream and its cache as one thread does.
TEST_F(ReplicateThreads, TheNextCommandMeetsTheSameStreamOnEveryThreadCount)
{
    const int n = 801;
    poissonData(host, n);
    const std::vector<std::string> first = simexArgs("3", n, "1", "9", "50", "1e-10");
    const std::vector<std::string> second = simexArgs("5", n, "0", "9", "50", "1e-10");
    const Matrices fresh = simexMatrices({0, 0.5, 1, 2});
    run(first, 1, fresh, 0, "");
    run(second, 1, fresh, 0, ""); // the cache as every pair below finds it
    const auto pair = [&](int threads) {
        run(first, threads, fresh, 0, "");
        return run(second, threads, fresh, 0, "");
    };
    const Outcome one = pair(1);
    EXPECT_EQ(one.status, "0") << one.display;
    for (int threads : THREAD_COUNTS) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        expectSame(one, pair(threads));
    }
    // the deviate carried over counts: without it the second command differs
    const Outcome alone = run(second, 1, fresh, 0, "");
    EXPECT_FALSE(alone.matrices == one.matrices);
}

// Routine 3, logistic, bootstrap of B replicates with 10% trimming, seed
// 4711: y on z and x, x instrumented by t, which is 1 for the first rare
// observations only; a resample that misses all of them has a singular
// first stage and is redrawn.
TEST_F(ReplicateThreads, IvarBootstrapIsTheSameOnEveryThreadCount)
{
    const std::string file = "replicate_threads_ivar.txt"; // in the working folder
    const struct Case {
        const char *name;
        int n;
        int rare;
        long breakAt;
        bool fails;
    } cases[] = {
        {"plain", 200, 100, 0, false},
        {"failing", 40, 2, 0, true},
        {"break", 40, 2, 30, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> y, z, x, t, one, cluster, zero;
        for (int i = 1; i <= c.n; i++) {
            t.push_back(i <= c.rare ? 1.0 : 0.0);
            z.push_back(1.3 * std::sin(1.7 * i));
            x.push_back(0.8 * t.back() + 0.5 * std::sin(3.7 * i + 1.9));
            y.push_back(std::sin(5.1 * i + 0.4) + 0.8 * x.back() + 0.4 * z.back() > 0.3 ? 1.0 : 0.0);
            one.push_back(1.0);
            cluster.push_back(i);
            zero.push_back(0.0);
        }
        host.variables = {y, z, x, t, one, cluster, zero, one, one};
        const std::vector<std::string> args = {"3", "5", "1", "0", "1", "0", "1e-10", "50", "0", "1", "30",
                                               "0.1", "4711", "1", "1", "1", std::to_string(c.n), "b", "V",
                                               "." + file, "1"};
        const Outcome outcome = expectSameOnEveryThreadCount(args, results(3), c.breakAt, file);
        EXPECT_EQ(outcome.status, c.breakAt == 0 ? "0" : "29") << outcome.display;
        EXPECT_EQ(outcome.display.find("failed (ivar singular") != std::string::npos, c.fails) << outcome.display;
    }
}

// The cluster bootstrap (design 16) on every thread count: clusters of
// unequal size, the runs of floor(sqrt(i)) (3, 5, 7, ... observations), so
// that a resample's size varies and outgrows the full sample; with an
// indicator that is 1 in the first cluster only (rare), a resample that
// misses that cluster fails and is redrawn.
TEST_F(ReplicateThreads, ClusterBootstrapIsTheSameOnEveryThreadCount)
{
    const std::string file = "replicate_threads_clusters.txt"; // in the working folder
    const std::vector<std::string> tail = {"0", "16"};          // btol none, design
    const auto withDesign = [&](std::vector<std::string> args) {
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    const auto clusterData = [&](int n, bool rare, bool instrumented) {
        std::vector<double> y, z, x, t, one, cluster, zero;
        for (int i = 1; i <= n; i++) {
            cluster.push_back(std::floor(std::sqrt(i)));
            const double common = 0.7 * std::sin(2.3 * cluster.back()); // shared within a cluster
            t.push_back((rare ? cluster.back() == 1.0 : i % 3 == 0) ? 1.0 : 0.0);
            z.push_back(1.3 * std::sin(1.7 * i));
            x.push_back(instrumented ? 0.8 * t.back() + 0.5 * std::sin(3.7 * i + 1.9) : t.back());
            y.push_back(std::sin(5.1 * i + 0.4) + 0.8 * z.back() + 0.4 * x.back() + common > 0.3 ? 1.0 : 0.0);
            one.push_back(1.0);
            zero.push_back(0.0);
        }
        if (instrumented)
            host.variables = {y, z, x, t, one, cluster, zero, one, one};
        else
            host.variables = {y, z, x, one, cluster, zero, one, one};
    };
    const struct Case {
        const char *name;
        int routine;
        int n;
        bool rare;
        int B;
        const char *debug;
        long breakAt;
        bool fails;
    } cases[] = {
        {"glm", 0, 200, false, 40, "6", 0, false},
        {"glm, failing", 0, 40, true, 30, "6", 0, true},
        {"glm, break", 0, 40, true, 30, "5", 30, true},
        // enough observations for the fit's own blocked passes, nested
        {"glm, large", 0, 40000, false, 12, "3", 0, false},
        {"ivreg", 3, 200, false, 30, "6", 0, false},
        {"ivreg, failing", 3, 40, true, 30, "5", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clusterData(c.n, c.rare, c.routine == 3);
        std::vector<std::string> args;
        if (c.routine == 0) {
            args = glmBootArgs(c.debug, c.n, c.B, file);
        } else {
            args = {"3", c.debug, "1", "0", "1", "0", "1e-10", "50", "0", "1", std::to_string(c.B), "0.1", "4711", "1",
                    "1", "1", std::to_string(c.n), "b", "V", "." + file, "1"};
        }
        const Outcome one = expectSameOnEveryThreadCount(withDesign(args), results(3), c.breakAt, file);
        EXPECT_EQ(one.status, c.breakAt == 0 ? "0" : "29") << one.display;
        EXPECT_EQ(one.display.find("Bootstrap replication #1 clusters:") != std::string::npos,
                  std::string(c.debug) == "6")
            << one.display;
        EXPECT_EQ(one.display.find("failed (") != std::string::npos, c.fails) << one.display;
    }

    // routine 2 reads no cluster variable without the design variables, so
    // its clusters are the observations, drawn as the observation
    // bootstrap draws them: both give the same replications
    poissonData(host, 800);
    Matrices fresh = simexMatrices({0, 0.5, 1, 2});
    fresh["lb"] = khost::Matrix(4, 2);
    std::vector<std::string> plainArgs = simexArgs("3", 800, "1", "9", "50", "1e-10");
    plainArgs.push_back("lb");
    const Outcome clustered = expectSameOnEveryThreadCount(withDesign(plainArgs), fresh);
    EXPECT_EQ(clustered.status, "0") << clustered.display;
    const Outcome plain = run(plainArgs, 1, fresh, 0, "");
    EXPECT_EQ(clustered.display, plain.display);
    EXPECT_TRUE(clustered.matrices == plain.matrices);
}

} // namespace
