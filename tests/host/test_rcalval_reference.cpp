// Routine 1 with a calibration model (a validation subsample, or an
// external model) against values computed in R: every case in
// tests/reference/rcalval (written by tools/rcalval_reference.R) is run
// through the shipped plug-in for covariance codes 2, 8 and 9, and the
// estimates, locals and covariances are compared with R's (the estimates of
// the linear cases with mecor's too).  Then the data the design refuses,
// and the bootstrap within the validation and main rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "reference.h"

namespace {

using nlohmann::json;

/* Estimates and the sandwich against R: a relative 1e-7 of each element's
 * scale, as routine 1's other references. */
constexpr double REL_TOL = 1e-7;
/* Code 2 is the inverse information of the last IRLS update. */
constexpr double LAST_UPDATE_TOL = 1e-6;
/* The calibration model involves no iteration: only rounding. */
constexpr double MOMENT_TOL = 1e-10;
/* Locals are written with "%f". */
constexpr double LOCAL_ABS_TOL = 1.5e-6;

enum { ARG_DEBUG = 1, ARG_COVTYPE = 9, ARG_BREP = 10, ARG_DESIGN = 29 };

const char *const CASES = "rcalval";

double local(const khost::CommandResult &r, const std::string &name)
{
    return r.locals.count(name) ? std::strtod(r.locals.at(name).c_str(), nullptr) : NAN;
}

class RcalvalReference : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        ref = referenceCase(CASES, GetParam());
        plugin = std::make_unique<khost::Plugin>(KESTRA_PLUGIN);
        host.attach(plugin->api());
    }

    khost::CommandResult run(int covType)
    {
        rcalHostState(ref, host.variables, host.matrices);
        std::vector<std::string> args = ref["args"].get<std::vector<std::string>>();
        args[ARG_COVTYPE] = std::to_string(covType);
        return host.run(args);
    }

    json ref;
    khost::Host host;
    std::unique_ptr<khost::Plugin> plugin;
};

TEST_P(RcalvalReference, EstimatesAndCovarianceCodesMatchR)
{
    const Rows cov2 = toRows(ref["cov"]["2"]);
    auto se = [&](size_t, size_t j) { return std::sqrt(cov2[j][j]); };
    const struct {
        int covType;
        const char *key;
        double tol;
    } codes[] = {{2, "2", LAST_UPDATE_TOL}, {8, "8", REL_TOL}, {9, "9", REL_TOL}};
    for (const auto &c : codes) {
        SCOPED_TRACE(c.key);
        const khost::CommandResult r = run(c.covType);
        ASSERT_EQ(r.status, "0") << r.display();
        const Rows beta = hostRows(host.matrices["b"]);
        EXPECT_TRUE(rowsClose(beta, {ref["beta"].get<std::vector<double>>()}, REL_TOL, se)) << "beta";
        if (ref.contains("mecor_beta")) {
            EXPECT_TRUE(rowsClose(beta, {ref["mecor_beta"].get<std::vector<double>>()}, REL_TOL, se))
                << "mecor";
        }
        EXPECT_NEAR(local(r, "_dev"), ref["deviance"].get<double>(), LOCAL_ABS_TOL);
        EXPECT_NEAR(local(r, "_disp"), ref["dispersion"].get<double>(), LOCAL_ABS_TOL);
        EXPECT_EQ(local(r, "_nval"), ref["nval"].get<double>());
        EXPECT_TRUE(covarianceClose(hostRows(host.matrices["V"]), toRows(ref["cov"][c.key]), c.tol));
        if (ref.contains("gamma_cov_lm")) {
            /* the fitted calibration model and its least-squares covariance */
            EXPECT_TRUE(rowsClose(hostRows(host.matrices["cal"]), toRows(ref["gamma"]), MOMENT_TOL,
                                  [](size_t, size_t) { return 1.0; }));
            EXPECT_TRUE(
                covarianceClose(hostRows(host.matrices["calv"]), toRows(ref["gamma_cov_lm"]), MOMENT_TOL));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RcalvalReference, ::testing::ValuesIn(referenceCaseNames(CASES)),
                         [](const ::testing::TestParamInfo<std::string> &c) { return c.param; });

// --- what the designs refuse ----------------------------------------------

/* The validation case's host variables: y, z, two replicate variables, the
 * indicator, the true x. */
constexpr size_t VAR_INDICATOR = 4, VAR_TRUE = 5;

struct Refusal {
    const char *name;
    void (*edit)(std::vector<std::vector<double>> &variables, std::vector<std::string> &args,
                 std::map<std::string, khost::Matrix> &matrices);
    const char *status;
    const char *message; /* a part of the display */
};

const Refusal REFUSALS[] = {
    {"indicator on no row",
     [](auto &v, auto &, auto &) {
         for (double &x : v[VAR_INDICATOR]) x = 0.0;
     },
     "37", "marks no observation"},
    {"indicator on every row",
     [](auto &v, auto &, auto &) {
         for (double &x : v[VAR_INDICATOR]) x = 1.0;
         for (double &x : v[VAR_TRUE]) x = 0.5;
     },
     "37", "marks every observation"},
    {"indicator 2", [](auto &v, auto &, auto &) { v[VAR_INDICATOR][6] = 2.0; }, "37",
     "is neither 0 nor 1 at observation 7"},
    {"indicator missing", [](auto &v, auto &, auto &) { v[VAR_INDICATOR][2] = khost::DEFAULT_MISSING; }, "37",
     "is missing at observation 3"},
    {"true x missing on a validation row",
     [](auto &v, auto &, auto &) {
         for (size_t i = 0; i < v[VAR_INDICATOR].size(); i++)
             if (v[VAR_INDICATOR][i] == 1.0) {
                 v[VAR_TRUE][i] = khost::DEFAULT_MISSING;
                 return;
             }
     },
     "37", "true value of error-prone covariate 1 is missing"},
    {"too few validation rows for the calibration model",
     [](auto &v, auto &, auto &) {
         int kept = 0;
         for (double &x : v[VAR_INDICATOR])
             if (x == 1.0 && ++kept > 2) x = 0.0;
     },
     "7", "Singular calibration model"},
    {"both designs", [](auto &, auto &a, auto &) { a[ARG_DESIGN] = "6"; }, "33", "design=6"},
    {"calibrate-all alone", [](auto &, auto &a, auto &) { a[ARG_DESIGN] = "32"; }, "33", "design=32"},
    {"with the design variables", [](auto &, auto &a, auto &) { a[ARG_DESIGN] = "3"; }, "33", "design=3"},
    {"without the model's matrices", [](auto &, auto &a, auto &) { a.resize(ARG_DESIGN + 1); }, "102", ""},
    {"external with an unsymmetric covariance",
     [](auto &, auto &a, auto &m) {
         a[ARG_DESIGN] = "4";
         m["cal"] = khost::Matrix(1, 3);
         m["calv"] = khost::Matrix(3, 3);
         for (int r = 0; r < 3; r++) m["calv"].at(r, r) = 0.01;
         m["calv"].at(0, 1) = 0.005;
     },
     "37", "is not symmetric"},
};

TEST(RcalvalRefusals, BadDataAndDesignsEndWithTheirCodes)
{
    const json ref = referenceCase(CASES, "gaussian_keep_px1_pz1");
    khost::Plugin plugin(KESTRA_PLUGIN);
    khost::Host host;
    host.attach(plugin.api());
    for (const Refusal &c : REFUSALS) {
        SCOPED_TRACE(c.name);
        rcalHostState(ref, host.variables, host.matrices);
        std::vector<std::string> args = ref["args"].get<std::vector<std::string>>();
        args[ARG_DEBUG] = "1"; /* the error messages */
        c.edit(host.variables, args, host.matrices);
        const khost::CommandResult r = host.run(args);
        EXPECT_EQ(r.status, c.status) << r.display();
        EXPECT_NE(r.display().find(c.message), std::string::npos) << r.display();
        EXPECT_EQ(r.locals.count("_disp"), 0u) << "nothing is stored after a refusal";
    }
}

// --- the bootstrap ----------------------------------------------------------

/* The bootstrap's spread against the sandwich: B = 400 resamples of a
 * validation design of 120 rows; the standard errors agree to within what
 * 400 replications and a small sample allow. */
constexpr int BOOT_REPS = 400;
constexpr double BOOT_SE_RATIO = 0.2;

TEST(RcalvalBootstrap, ResamplesWithinTheStrataAndAgreesWithTheSandwich)
{
    const json ref = referenceCase(CASES, "gaussian_keep_px1_pz1");
    khost::Plugin plugin(KESTRA_PLUGIN);
    khost::Host host;
    host.attach(plugin.api());
    rcalHostState(ref, host.variables, host.matrices);
    std::vector<std::string> args = ref["args"].get<std::vector<std::string>>();
    args[ARG_COVTYPE] = "1";
    args[ARG_BREP] = std::to_string(BOOT_REPS);
    const khost::CommandResult r = host.run(args);
    ASSERT_EQ(r.status, "0") << r.display();
    EXPECT_EQ(r.locals.at("_bfailed"), "0");
    const Rows V = hostRows(host.matrices["V"]);
    const Rows S = toRows(ref["cov"]["9"]);
    for (size_t j = 0; j < V.size(); j++)
        EXPECT_NEAR(std::sqrt(V[j][j]) / std::sqrt(S[j][j]), 1.0, BOOT_SE_RATIO) << "coefficient " << j;

    // the same resamples for any number of threads
    setenv("KESTRA_THREADS", "3", 1);
    rcalHostState(ref, host.variables, host.matrices);
    host.run(args);
    unsetenv("KESTRA_THREADS");
    EXPECT_EQ(hostRows(host.matrices["V"]), V);
}

} // namespace
