// Routine 1 with the design variables (weight, cluster, offset, rweight
// after the plain layout, design flag 1), through the shipped plug-in, on
// the cases of tests/reference/rcal_design: what must hold whatever R says.
//   - a frequency weight f is the row repeated f times within its cluster
//     (each copy a cluster of its own when no cluster holds two rows);
//   - the weights' scale does not matter;
//   - weights of 1, no offset and a cluster per row are the plain layout,
//     to the bit;
//   - bad design values and a single cluster are refused before anything
//     is stored;
//   - on data of many blocks, clusters that cross the blocks' bounds or
//     span whole blocks give what the rows weighted by frequency give, and
//     the same bits on any number of threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "reference.h"

namespace {

using nlohmann::json;

/* Sums taken in another order: only rounding separates the two. */
constexpr double REORDERED_TOL = 1e-10;

enum { ARG_DEBUG = 1, ARG_COVTYPE = 9, ARG_NOBS = 14, ARG_UUIGNORE = 21, ARG_BTOL = 28, ARG_DESIGN = 29 };

/* The four design variables are the last of a case's variables. */
constexpr size_t WEIGHT = 0, CLUSTER = 1, OFFSET = 2, RWEIGHT = 3, DESIGN_VARIABLES_COUNT = 4;

/* Design variable v of a case's variables. */
std::vector<double> &designOf(std::vector<std::vector<double>> &vars, size_t v)
{
    return vars[vars.size() - DESIGN_VARIABLES_COUNT + v];
}

const char *const CASES = "rcal_design";

class RcalDesign : public ::testing::Test {
protected:
    void SetUp() override
    {
        plugin = std::make_unique<khost::Plugin>(KESTRA_PLUGIN);
        host.attach(plugin->api());
    }

    /* The case's host variables and arguments. */
    void load(const char *name)
    {
        ref = referenceCase(CASES, name);
        rcalHostState(ref, variables, matrices);
        args = ref["args"].get<std::vector<std::string>>();
    }

    std::vector<double> &design(size_t v) { return designOf(variables, v); }

    /* Routine 1 on variables with covariance code covType: the status, and
     * the estimates and covariance it stored. */
    struct Run {
        std::string status, display;
        Rows b, V, sxx;
        std::string disp;
    };
    Run run(const std::vector<std::vector<double>> &vars, int covType, std::vector<std::string> a)
    {
        std::map<std::string, khost::Matrix> m = matrices;
        host.variables = vars;
        host.matrices = m;
        a[ARG_COVTYPE] = std::to_string(covType);
        a[ARG_NOBS] = std::to_string(vars[0].size());
        const khost::CommandResult r = host.run(a);
        Run out;
        out.status = r.status;
        out.display = r.display();
        out.b = hostRows(host.matrices["b"]);
        out.V = hostRows(host.matrices["V"]);
        out.sxx = hostRows(host.matrices["sxx"]);
        out.disp = r.locals.count("_disp") ? r.locals.at("_disp") : "";
        return out;
    }

    /* Each row i repeated rweight_i times with rweight 1; a copy keeps the
     * row's cluster when keepCluster, else becomes a cluster of its own. */
    std::vector<std::vector<double>> expanded(bool keepCluster)
    {
        const std::vector<double> f = design(RWEIGHT);
        std::vector<std::vector<double>> out(variables.size());
        double cluster = 0.0;
        for (size_t i = 0; i < f.size(); i++)
            for (int copy = 0; copy < static_cast<int>(f[i]); copy++) {
                for (size_t v = 0; v < variables.size(); v++) out[v].push_back(variables[v][i]);
                designOf(out, RWEIGHT).back() = 1.0;
                cluster += 1.0;
                if (!keepCluster) designOf(out, CLUSTER).back() = cluster;
            }
        return out;
    }

    /* The loaded case's rows repeated copies times, in order: the clusters
     * of the first ownTiles copies kept apart (numbered anew), every row of
     * the later ones in one cluster. */
    std::vector<std::vector<double>> tiled(int copies, int ownTiles)
    {
        std::vector<std::vector<double>> out(variables.size());
        const size_t n = variables[0].size();
        const double apart = 1000.0;
        for (int c = 0; c < copies; c++)
            for (size_t i = 0; i < n; i++) {
                for (size_t v = 0; v < variables.size(); v++) out[v].push_back(variables[v][i]);
                designOf(out, CLUSTER).back() =
                    c < ownTiles ? apart * c + design(CLUSTER)[i] : apart * copies;
            }
        return out;
    }

    json ref;
    std::vector<std::vector<double>> variables;
    std::map<std::string, khost::Matrix> matrices;
    std::vector<std::string> args;
    khost::Host host;
    std::unique_ptr<khost::Plugin> plugin;
};

::testing::AssertionResult sameResults(const char *what, const Rows &a, const Rows &b, bool covariance)
{
    ::testing::AssertionResult close =
        covariance ? covarianceClose(a, b, REORDERED_TOL)
                   : rowsClose(a, b, REORDERED_TOL, [](size_t, size_t) { return 1.0; });
    if (!close) close << " (" << what << ")";
    return close;
}

TEST_F(RcalDesign, AFrequencyWeightIsTheRowRepeatedWithinItsCluster)
{
    struct Case {
        const char *name;
        bool grouped; /* clusters of several rows, or a cluster per row */
    };
    const Case cases[] = {{"bernoulli_weighted_clusters", true},
                          {"gaussian_px2_frequency_clusters", true},
                          {"poisson_exposure_weighted", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.name);
        if (!c.grouped) /* this case's frequency weights are 1 */
            for (size_t i = 0; i < design(RWEIGHT).size(); i++)
                design(RWEIGHT)[i] = 1.0 + static_cast<double>(i % 3);
        const std::vector<std::vector<double>> copies = expanded(c.grouped);
        for (int uuignore : {0, 1})
            for (int code : {8, 9}) {
                SCOPED_TRACE(code);
                std::vector<std::string> a = args;
                a[ARG_UUIGNORE] = std::to_string(uuignore);
                const Run weighted = run(variables, code, a), repeated = run(copies, code, a);
                ASSERT_EQ(weighted.status, "0") << weighted.display;
                ASSERT_EQ(repeated.status, "0") << repeated.display;
                EXPECT_TRUE(sameResults("b", weighted.b, repeated.b, false));
                EXPECT_TRUE(sameResults("sxx", weighted.sxx, repeated.sxx, false));
                EXPECT_TRUE(sameResults("V", weighted.V, repeated.V, true));
                EXPECT_EQ(weighted.disp, repeated.disp);
            }
    }
}

TEST_F(RcalDesign, ClustersAcrossBlocksAndThreadsGiveTheRowsWeightedByFrequency)
{
    load("bernoulli_weighted_clusters");
    /* 200 rows, frequency weights 1 to 3 (about 400 rows repeated): 180
     * copies are some 72,000 rows repeated, beyond the threaded passes'
     * threshold; the one cluster of the last 170 copies spans many whole
     * blocks */
    const int copies = 180, ownTiles = 10;
    const std::vector<std::vector<double>> weighted = tiled(copies, ownTiles);
    variables = weighted;
    const std::vector<std::vector<double>> repeated = expanded(true);
    for (int code : {8, 9}) {
        SCOPED_TRACE(code);
        setenv("KESTRA_THREADS", "1", 1);
        const Run one = run(repeated, code, args);
        setenv("KESTRA_THREADS", "4", 1);
        const Run four = run(repeated, code, args);
        const Run byFrequency = run(weighted, code, args);
        unsetenv("KESTRA_THREADS");
        ASSERT_EQ(one.status, "0") << one.display;
        ASSERT_EQ(four.status, "0") << four.display;
        ASSERT_EQ(byFrequency.status, "0") << byFrequency.display;
        EXPECT_EQ(one.V, four.V);
        EXPECT_EQ(one.b, four.b);
        EXPECT_TRUE(sameResults("V", one.V, byFrequency.V, true));
    }
}

TEST_F(RcalDesign, TheWeightsScaleDoesNotMatter)
{
    load("bernoulli_weighted_clusters");
    std::vector<std::vector<double>> scaled = variables;
    for (double &w : designOf(scaled, WEIGHT)) w *= 3.7;
    for (int code : {8, 9}) {
        SCOPED_TRACE(code);
        const Run plain = run(variables, code, args), times = run(scaled, code, args);
        ASSERT_EQ(times.status, "0") << times.display;
        EXPECT_TRUE(sameResults("b", plain.b, times.b, false));
        EXPECT_TRUE(sameResults("sxx", plain.sxx, times.sxx, false));
        EXPECT_TRUE(sameResults("V", plain.V, times.V, true));
    }
}

TEST_F(RcalDesign, UnitWeightsNoOffsetAndOwnClustersAreThePlainLayoutToTheBit)
{
    load("poisson_exposure_weighted");
    std::vector<std::vector<double>> unit = variables;
    const size_t n = unit[0].size();
    for (size_t i = 0; i < n; i++) {
        designOf(unit, WEIGHT)[i] = 1.0;
        designOf(unit, CLUSTER)[i] = static_cast<double>(i + 1);
        designOf(unit, OFFSET)[i] = 0.0;
        designOf(unit, RWEIGHT)[i] = 1.0;
    }
    std::vector<std::vector<double>> plainVariables(unit.begin(), unit.end() - DESIGN_VARIABLES_COUNT);
    std::vector<std::string> plainArgs(args.begin(), args.begin() + ARG_BTOL);
    static_assert(ARG_DESIGN == ARG_BTOL + 1, "design follows btol");
    for (int code : {2, 8, 9}) {
        SCOPED_TRACE(code);
        const Run flagged = run(unit, code, args), plain = run(plainVariables, code, plainArgs);
        ASSERT_EQ(flagged.status, "0") << flagged.display;
        EXPECT_EQ(flagged.b, plain.b);
        EXPECT_EQ(flagged.V, plain.V);
        EXPECT_EQ(flagged.sxx, plain.sxx);
    }
}

TEST_F(RcalDesign, BadDesignValuesAndOneClusterAreRefusedBeforeAnythingIsStored)
{
    load("bernoulli_weighted_clusters");
    args[ARG_DEBUG] = "1"; /* the errors shown */
    const double missing = khost::DEFAULT_MISSING;
    struct Case {
        size_t variable;
        size_t row;
        double value;
        int code;
        std::string message; /* "": status alone */
    };
    const Case cases[] = {
        {WEIGHT, 7, -0.5, 9, "Invalid weight=-0.5 at observation 8: a weight cannot be negative."},
        {RWEIGHT, 0, missing, 2, "Invalid rweight at observation 1: it is missing."},
        {OFFSET, 199, missing, 9, "Invalid offset at observation 200: it is missing."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::vector<double>> bad = variables;
        designOf(bad, c.variable)[c.row] = c.value;
        const Run r = run(bad, c.code, args);
        EXPECT_EQ(r.status, "33");
        EXPECT_NE(r.display.find(c.message), std::string::npos) << r.display;
        EXPECT_EQ(r.b, hostRows(matrices["b"]));
        EXPECT_EQ(r.sxx, hostRows(matrices["sxx"]));
    }

    std::vector<std::vector<double>> one = variables;
    for (double &g : designOf(one, CLUSTER)) g = 4.0;
    const Run sandwich = run(one, 9, args);
    EXPECT_EQ(sandwich.status, "36") << sandwich.display;
    EXPECT_EQ(run(one, 2, args).status, "0");
}

} // namespace
