// Every routine with every covariance code, each platform allocation of the
// command failed in turn: each such run must end with error 19 and nothing
// held, and the run that goes through must be the first whose allocations
// all succeed, so that no failed allocation is ever taken for success.
#include <cmath>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Column = std::vector<double>;

// Ten observations of a Poisson count in z and x; x is known through two
// or three replicates (the third is missing but at every third
// observation) and instrumented by t (smooth formulas, so no file is
// needed).
struct Sample {
    Column y, z, x, t, w1, w2, w3;
};

Sample sample()
{
    Sample s;
    for (int i = 1; i <= 10; i++) {
        const double z = std::sin(1.7 * i), t = std::cos(1.1 * i);
        const double x = 0.5 * z + 0.7 * t + 0.3 * std::sin(2.9 * i);
        s.z.push_back(z);
        s.t.push_back(t);
        s.x.push_back(x);
        s.y.push_back(std::round(std::exp(0.4 + 0.3 * z + 0.5 * x) * (1.0 + 0.5 * std::sin(5.1 * i))));
        s.w1.push_back(x + 0.4 * std::sin(3.9 * i));
        s.w2.push_back(x + 0.4 * std::sin(3.9 * i + 1.0));
        s.w3.push_back(i % 3 == 0 ? x + 0.4 * std::sin(3.9 * i + 2.0) : khost::DEFAULT_MISSING);
    }
    return s;
}

const Column ones(10, 1.0), zeros(10, 0.0), clusters = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};

class RoutineAllocations : public KestraTest {
protected:
    // The host's data and matrices for routine r, afresh (the routines
    // write into the matrices).
    void put(int routine, int design = 0)
    {
        const Sample s = sample();
        host.matrices = {{"b", khost::Matrix(1, 3)}, {"V", khost::Matrix(3, 3)}};
        switch (routine) {
        case ROUTINE_GLM:
            host.variables = {s.y, s.z, s.x, ones, clusters, zeros, ones, ones};
            break;
        case ROUTINE_RCAL:
        case ROUTINE_SIMEX:
            host.variables = {s.y, s.z, s.w1, s.w2, s.w3};
            for (const char *name : {"suu", "sxx", "sxz", "szz"}) host.matrices[name] = khost::Matrix(1, 1);
            host.matrices["w"] = khost::Matrix(1, 2);
            host.matrices["w"].at(0, 1) = 3.0;
            host.matrices["lambda"] = khost::Matrix(1, 3);
            host.matrices["lambda"].at(0, 1) = 1.0;
            host.matrices["lambda"].at(0, 2) = 2.0;
            /* rcal from a calibration model: every row but each fourth a
             * validation row with x measured, or an external model */
            host.matrices["cal"] = khost::Matrix(1, 3);
            host.matrices["calv"] = khost::Matrix(3, 3);
            if (design == DESIGN_VALIDATION) {
                Column v;
                for (int i = 1; i <= 10; i++) v.push_back(i % 4 == 0 ? 0.0 : 1.0);
                host.variables.push_back(v);
                host.variables.push_back(s.x);
            }
            if (design == DESIGN_EXTERNAL)
                for (int l = 0; l < 3; l++) {
                    host.matrices["cal"].at(0, l) = l == 1 ? 0.9 : 0.05;
                    host.matrices["calv"].at(l, l) = 0.01;
                }
            break;
        case ROUTINE_MCSIMEX: {
            // a category of two from the sign of x; every second row
            // validated, its true category the observed one but at row 4
            Column code, truth, validated;
            for (size_t i = 0; i < s.x.size(); i++) {
                code.push_back(s.x[i] > 0.0 ? 2.0 : 1.0);
                truth.push_back(i == 3 ? 3.0 - code.back() : code.back());
                validated.push_back(i % 2 == 1 ? 1.0 : 0.0);
            }
            host.variables = {s.y, s.z, code, ones, validated, truth};
            host.matrices["lambda"] = khost::Matrix(1, 3);
            host.matrices["lambda"].at(0, 1) = 1.0;
            host.matrices["lambda"].at(0, 2) = 2.0;
            host.matrices["lbeta"] = khost::Matrix(3, 3);
            host.matrices["K"] = khost::Matrix(1, 1);
            host.matrices["K"].at(0, 0) = 2.0;
            host.matrices["P"] = khost::Matrix(2, 2);
            host.matrices["P"].at(0, 0) = host.matrices["P"].at(1, 1) = 0.9;
            host.matrices["P"].at(0, 1) = host.matrices["P"].at(1, 0) = 0.1;
            break;
        }
        default:
            host.variables = {s.y, s.z, s.x, s.t, ones, clusters, zeros, ones, ones};
        }
    }
    // The arguments: Poisson with the log link, three bootstrap
    // replications, seed 7, intercept, one covariate of each kind; Suu
    // estimated from the replicates; SIMEX with three fits a level and the
    // extrapolant given (the quadratic unless told); rcal's calibration
    // models and MC-SIMEX with the design flags given (2: Pi from the
    // validation rows).
    static std::vector<std::string> args(int routine, const std::string &covType, int method, int design = 0)
    {
        std::vector<std::string> a = {std::to_string(routine), "0", "3", "0", "2", "0", "1e-10", "50",
                                      "0", covType, "3", "0", "7"};
        const std::vector<std::vector<std::string>> rest = {
            {"3", "10", "b", "V", ".", "1"},
            {"3", "10", "b", "V", ".", "1", "suu", "1", "0", "sxx", "sxz", "szz", "1", "20", "w"},
            {"3", "10", "b", "V", ".", "1", "suu", "1", "0", std::to_string(method), "3", "lambda", "1e-10",
             "50", "1", "20", "w"},
            {"1", "1", "1", "10", "b", "V", ".", "1"},
            {"3", "10", "b", "V", ".", "1", "0", std::to_string(method), "3", "lambda", "1e-10", "50", "lbeta",
             "0", std::to_string(design), "1", "K", "P"}};
        a.insert(a.end(), rest[static_cast<size_t>(routine)].begin(), rest[static_cast<size_t>(routine)].end());
        if (routine == ROUTINE_RCAL && design != 0) a.insert(a.end(), {"1e-10", std::to_string(design), "cal", "calv"});
        return a;
    }
};

TEST_F(RoutineAllocations, EachFailedAllocationOfEveryCovarianceEndsWithNineteen)
{
    struct Case {
        int routine;
        const char *covType;
        int method; /* SIMEX's extrapolant */
        int design = 0; /* the design flags (rcal's calibration models, MC-SIMEX's validation) */
    };
    const int G = ROUTINE_GLM, R = ROUTINE_RCAL, S = ROUTINE_SIMEX, I = ROUTINE_IVREG;
    const int Q = SIMEX_QUADRATIC;
    const Case cases[] = {{G, "0", Q}, {G, "1", Q}, {G, "2", Q}, {G, "5", Q}, {G, "6", Q}, {G, "7", Q},
                          {R, "0", Q}, {R, "1", Q}, {R, "2", Q}, {R, "8", Q}, {R, "9", Q},
                          {R, "1", Q, DESIGN_VALIDATION}, {R, "9", Q, DESIGN_VALIDATION},
                          {R, "1", Q, DESIGN_EXTERNAL}, {R, "8", Q, DESIGN_EXTERNAL},
                          {S, "0", Q}, {S, "1", Q}, {S, "0", SIMEX_RATIONAL_EACH},
                          {I, "0", Q}, {I, "1", Q}, {I, "3", Q}, {I, "4", Q},
                          {ROUTINE_MCSIMEX, "0", Q}, {ROUTINE_MCSIMEX, "1", Q}, {ROUTINE_MCSIMEX, "10", Q},
                          {ROUTINE_MCSIMEX, "1", Q, DESIGN_VALIDATION}};
    for (const Case &c : cases) {
        const std::string what = "routine " + std::to_string(c.routine) + " covType " + c.covType +
                                 " method " + std::to_string(c.method) + " design " + std::to_string(c.design);
        const auto command = [&] {
            put(c.routine, c.design);
            return host.run(args(c.routine, c.covType, c.method, c.design));
        };
        // a run without failures: every tracked block is two platform
        // allocations (its node, then the block)
        const int first = memid;
        const khost::CommandResult clean = command();
        ASSERT_EQ(clean.status, "0") << what << ": " << clean.display();
        const int allocations = 2 * (memid - first);
        EXPECT_EQ(failEachAllocation(command, what), allocations) << what;
    }
}

} // namespace
