// What the routines do alike, one table of routines each: a covariance
// a routine does not offer and a sandwich over a single cluster are refused
// only after the estimates are stored, and a sandwich's clusters are runs.
// Each routine runs in-process on the data set of its own test file
// (routines.h).
#include <string>
#include <vector>

#include "fixture.h"
#include "routines.h"

namespace {

using Prepare = std::vector<std::string> (*)(khost::Host &, const std::string &);

/* The covariance code's place in every routine's arguments. */
const size_t ARG_COVTYPE = 9;

/* A matrix element the routine must have written: nonzero, or positive. */
struct Cell {
    const char *matrix;
    int row, col;
    bool positive;
};

void expectWritten(const khost::Host &host, const std::vector<Cell> &cells)
{
    for (const Cell &c : cells) {
        const double v = host.matrices.at(c.matrix).at(c.row, c.col);
        if (c.positive)
            EXPECT_GT(v, 0.0) << c.matrix << "(" << c.row << ", " << c.col << ")";
        else
            EXPECT_NE(v, 0.0) << c.matrix << "(" << c.row << ", " << c.col << ")";
    }
}

class RoutineTables : public KestraTest {};

// A covariance code the routine does not offer is error 28 once the
// estimates, the routine's other matrices and its summary locals are
// stored; the covariance matrix is left as it was.
TEST_F(RoutineTables, AnUnsupportedCovarianceIsRefusedAfterEverythingElseIsStored)
{
    struct Case {
        const char *routine;
        Prepare prepare;
        std::vector<const char *> codes;
        std::vector<Cell> written;
        std::vector<const char *> locals, absent;
        std::vector<std::pair<const char *, const char *>> values; // locals with their text
        std::vector<std::pair<const char *, int>> rows;            // matrices with their rows
    };
    const Case cases[] = {
        {"glm", prepareGlmRoutine, {"3"}, {{"b", 0, 1, false}}, {"_disp", "_iter", "_dev"}, {}, {}, {}},
        {"rcal",
         prepareRcalRoutine,
         {"3", "-1", "7"},
         {{"b", 0, 2, false},
          {"suu", 0, 0, true},
          {"sxx", 0, 0, true},
          {"sxz", 0, 0, false},
          {"szz", 0, 0, true}},
         {"_disp", "_iter", "_dev", "_nu"},
         {},
         {{"_nu", "15.666667"}},
         {}},
        {"simex",
         prepareSimexRoutine,
         {"3"},
         {{"b", 0, 1, false}, {"S", 0, 0, false}},
         {"_disp", "_iter", "_dev", "_method"},
         {},
         {},
         {{"L", 3}}},
        {"ivreg",
         prepareIvarRoutine,
         {"2", "5", "-1"},
         {{"b", 0, 2, false}},
         {"_disp", "_iter", "_dev"},
         {"_mtdisp"},
         {},
         {}},
    };
    for (const Case &c : cases) {
        for (const char *code : c.codes) {
            SCOPED_TRACE(std::string(c.routine) + " covariance " + code);
            const std::vector<std::string> args = c.prepare(host, code);
            host.matrices["V"].at(0, 0) = 99.0;
            const auto r = host.run(args);
            EXPECT_EQ(r.status, "28");
            EXPECT_EQ(r.display(), "Error: Unsupported or invalid covariance option.\n");
            expectWritten(host, c.written);
            for (const char *local : c.locals) EXPECT_EQ(r.locals.count(local), 1u) << local;
            for (const char *local : c.absent) EXPECT_EQ(r.locals.count(local), 0u) << local;
            for (const auto &v : c.values) EXPECT_EQ(r.locals.at(v.first), v.second) << v.first;
            for (const auto &m : c.rows) EXPECT_EQ(host.matrices[m.first].rows, m.second) << m.first;
            EXPECT_EQ(host.matrices["V"].at(0, 0), 99.0);
        }
    }
}

// A single cluster (one run of equal numbers) leaves a sandwich's meat
// nothing to vary over: error 36 once the estimates and locals are stored,
// the covariance matrix untouched.  Two runs are enough, and a covariance
// that does not sum over clusters runs over one.
TEST_F(RoutineTables, ASandwichOverOneClusterIsRefusedAfterTheEstimates)
{
    struct Case {
        const char *routine;
        Prepare prepare;
        size_t clusterVariable;
        std::vector<const char *> sandwiches;
        Cell estimate;
        std::vector<double> enough; // clusters that let the next code run; empty: the one cluster
        const char *runs;           // a code that then runs
    };
    const Case cases[] = {
        {"glm", prepareGlmRoutine, 3, {"6", "7"}, {"b", 0, 1, false}, {7, 7, 7, 7, 7, 7, 7, 8}, "7"},
        {"ivreg", prepareIvarRoutine, 5, {"3"}, {"b", 0, 2, false}, {}, "4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.routine);
        std::vector<std::string> args;
        for (const char *code : c.sandwiches) {
            SCOPED_TRACE(code);
            args = c.prepare(host, code);
            std::vector<double> &clusters = host.variables[c.clusterVariable];
            clusters.assign(clusters.size(), 7.0);
            host.matrices["V"].at(0, 0) = 99.0;
            const auto r = host.run(args);
            EXPECT_EQ(r.status, "36");
            expectWritten(host, {c.estimate});
            EXPECT_EQ(r.locals.count("_disp"), 1u);
            EXPECT_EQ(host.matrices["V"].at(0, 0), 99.0);
            expectGolden("sandwich_one_cluster", r.display());
        }
        if (!c.enough.empty()) host.variables[c.clusterVariable] = c.enough;
        args[ARG_COVTYPE] = c.runs;
        const auto r = host.run(args);
        EXPECT_EQ(r.status, "0") << r.display();
    }
}

// Clusters are runs of equal numbers: a number that comes back later is a
// new cluster, so alternating numbers give the sandwich of every
// observation alone, and adjacent equal numbers do not.
TEST_F(RoutineTables, SandwichClustersAreRunsOfEqualNumbers)
{
    struct Case {
        const char *routine;
        Prepare prepare;
        size_t clusterVariable;
        const char *sandwich;
    };
    const Case cases[] = {
        {"glm", prepareGlmRoutine, 3, "7"},
        {"ivreg", prepareIvarRoutine, 5, "3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.routine);
        const std::vector<std::string> args = c.prepare(host, c.sandwich);
        const size_t n = host.variables[c.clusterVariable].size();
        auto sandwich = [&](double (*cluster)(size_t)) {
            for (size_t i = 0; i < n; i++) host.variables[c.clusterVariable][i] = cluster(i);
            const auto r = host.run(args);
            EXPECT_EQ(r.status, "0") << r.display();
            return host.matrices["V"].values;
        };
        const auto own = sandwich([](size_t i) { return static_cast<double>(i + 1); });
        const auto alternating = sandwich([](size_t i) { return static_cast<double>(i % 2 + 1); });
        const auto pairs = sandwich([](size_t i) { return static_cast<double>(i / 2 + 1); });
        EXPECT_EQ(own, alternating);
        for (size_t k = 0; k < own.size(); k++) EXPECT_NE(own[k], pairs[k]) << k;
    }
}

// A design flag the routine does not offer (or a value that is no sum of
// flags) is refused before anything is loaded: error 33 naming the value,
// nothing stored.  The optional "design" follows "btol" (SIMEX's after
// "lbetaname"); each routine's table holds flags it will never take.
TEST_F(RoutineTables, ADesignFlagTheRoutineDoesNotOfferIsRefusedBeforeAnything)
{
    struct Case {
        const char *routine;
        Prepare prepare;
        std::vector<const char *> tail; // the arguments before "design"
        std::vector<int> refused;
    };
    const int UNKNOWN_FLAG = 64;
    const Case cases[] = {
        {"glm", prepareGlmRoutine, {"0"},
         {DESIGN_VARIABLES, DESIGN_VALIDATION, DESIGN_EXTERNAL, DESIGN_ME_VARIANCE, DESIGN_CALIBRATE_ALL,
          DESIGN_CLUSTER_BOOT + DESIGN_VARIABLES, UNKNOWN_FLAG, -DESIGN_CLUSTER_BOOT}},
        {"rcal", prepareRcalRoutine, {"0"}, {DESIGN_ME_VARIANCE, UNKNOWN_FLAG, -1}},
        {"simex", prepareSimexRoutine, {"LB", "0"}, {DESIGN_VALIDATION, DESIGN_EXTERNAL, UNKNOWN_FLAG}},
        {"ivreg", prepareIvarRoutine, {"0"},
         {DESIGN_VARIABLES, DESIGN_VALIDATION, DESIGN_ME_VARIANCE, UNKNOWN_FLAG}},
    };
    for (const Case &c : cases) {
        for (int flag : c.refused) {
            SCOPED_TRACE(std::string(c.routine) + " design " + std::to_string(flag));
            std::vector<std::string> args = c.prepare(host, "1");
            args.insert(args.end(), c.tail.begin(), c.tail.end());
            args.push_back(std::to_string(flag));
            host.matrices["LB"] = khost::Matrix(3, 3);
            host.matrices["V"].at(0, 0) = 99.0;
            const auto matrices = host.matrices;
            const auto r = host.run(args);
            EXPECT_EQ(r.status, "33");
            const std::string message =
                "Error: Invalid argument design=" + std::to_string(flag) + ": this routine takes only the flags of ";
            EXPECT_EQ(r.display().substr(0, message.size()), message) << r.display();
            EXPECT_EQ(r.locals.count("_disp"), 0u);
            for (const auto &m : matrices) EXPECT_EQ(host.matrices.at(m.first).values, m.second.values) << m.first;
        }
    }
}

} // namespace
