// Routine 3 against values computed in R: every case in tests/reference/ivar
// (written by tools/ivar_reference.R) is run through the shipped plug-in
// once per recorded covariance code, and the estimates, covariance,
// deviance, dispersion and "_mtdisp" are compared with R's.  One case is
// also run end to end through kestra-host for codes 0, 1, 3 and 4.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "process.h"
#include "reference.h"
#include "reference_fit.h"

namespace {

using nlohmann::json;

/* Estimates and covariances must agree with R to this relative tolerance:
 * |a - b| <= REL_TOL * max(|b|, s), with s = sqrt(cov[j][j]) of R's code-3
 * covariance for estimate j and s = sqrt(|V[i][i] V[j][j]|) for covariance
 * element (i, j). */
constexpr double REL_TOL = 1e-7;

/* The locals are written with "%f" (six decimals). */
constexpr double LOCAL_ABS_TOL = 1.5e-6;
constexpr double LOCAL_REL_TOL = 1e-9;

constexpr size_t ARG_COVTYPE = 9; /* position 10 of the 21 arguments, 0-based */
constexpr size_t ARG_BREP = 10;
constexpr int ITER_LIMIT = 100;
constexpr int BOOT_REPLICATIONS = 40;

const char *const BETA_NAME = "b";
const char *const VCE_NAME = "V";
const char *const SANDWICH = "3";

const char *const CASES = "ivar";

class IvarReference : public ReferenceFit {
protected:
    IvarReference() : ReferenceFit(CASES, ARG_COVTYPE) {}
};

TEST_P(IvarReference, EstimatesLocalsAndCovariancesMatchR)
{
    const std::vector<double> se = standardErrors(toRows(ref["cov"][SANDWICH]));
    for (const auto &[code, expected] : ref["cov"].items()) {
        SCOPED_TRACE("covType " + code);
        Fit fit = run(code);
        ASSERT_EQ(fit.result.status, "0") << fit.result.display();
        EXPECT_TRUE(vectorClose(fit.beta, ref["beta"].get<std::vector<double>>(), REL_TOL, se)) << "beta";
        const auto &locals = fit.result.locals;
        ASSERT_TRUE(locals.count("_dev") && locals.count("_disp") && locals.count("_iter"));
        EXPECT_TRUE(localClose(locals.at("_dev"), ref["deviance"].get<double>(), LOCAL_ABS_TOL, LOCAL_REL_TOL))
            << "_dev";
        EXPECT_TRUE(localClose(locals.at("_disp"), ref["dispersion"].get<double>(), LOCAL_ABS_TOL, LOCAL_REL_TOL))
            << "_disp";
        const int iter = std::atoi(locals.at("_iter").c_str());
        EXPECT_GE(iter, 2);
        EXPECT_LE(iter, ITER_LIMIT);
        if (code == "4") {
            ASSERT_EQ(locals.count("_mtdisp"), 1u);
            EXPECT_TRUE(localClose(locals.at("_mtdisp"), ref["mtdisp"].get<double>(), LOCAL_ABS_TOL, LOCAL_REL_TOL))
                << "_mtdisp";
        }
        EXPECT_TRUE(covarianceClose(fit.cov, toRows(expected), REL_TOL));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IvarReference, ::testing::ValuesIn(referenceCaseNames(CASES)),
                         [](const ::testing::TestParamInfo<std::string> &c) { return c.param; });

// --- kestra-host ------------------------------------------------------------

TEST(IvarHost, RunsEndToEndThroughKestraHostForCodes0134)
{
    const json ref = referenceCase(CASES, "gaussian_exact");
    const size_t p = ref["p"].get<size_t>();
    const std::vector<std::string> codes = {"0", "1", "3", "4"};
    json session;
    session["data"]["columns"] = ref["variables"];
    session["matrices"][BETA_NAME] = json::array({std::vector<double>(p, 0.0)});
    session["matrices"][VCE_NAME] = std::vector<std::vector<double>>(p, std::vector<double>(p, 0.0));
    for (const std::string &code : codes) {
        std::vector<std::string> args = ref["args"].get<std::vector<std::string>>();
        args[ARG_COVTYPE] = code;
        args[ARG_BREP] = std::to_string(BOOT_REPLICATIONS);
        session["commands"].push_back({{"args", args}});
    }
    const TempDir dir("kestra-ivar");
    const std::string path = dir.write("session.json", session.dump());
    const Outcome run = runProgram(KESTRA_HOST_EXE, {"--plugin", KESTRA_PLUGIN, path});
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = json::parse(run.out);

    const json &commands = out["commands"];
    ASSERT_EQ(commands.size(), codes.size());
    const Rows sandwich = toRows(ref["cov"][SANDWICH]);
    for (size_t c = 0; c < codes.size(); c++) {
        SCOPED_TRACE("covType " + codes[c]);
        const json &cmd = commands[c];
        ASSERT_EQ(cmd["status"], "0") << cmd["display"];
        EXPECT_EQ(cmd["display"], "");
        EXPECT_TRUE(vectorClose(cmd["matrices"][BETA_NAME][0].get<std::vector<double>>(),
                                ref["beta"].get<std::vector<double>>(), REL_TOL, standardErrors(sandwich)));
        const Rows V = toRows(cmd["matrices"][VCE_NAME]);
        for (size_t i = 0; i < p; i++) {
            EXPECT_GT(V[i][i], 0.0);
            for (size_t j = 0; j < p; j++) EXPECT_EQ(V[i][j], V[j][i]);
        }
        EXPECT_EQ(cmd["locals"].contains("_mtdisp"), codes[c] == "4");
        if (ref["cov"].contains(codes[c])) {
            EXPECT_TRUE(covarianceClose(V, toRows(ref["cov"][codes[c]]), REL_TOL));
        }
    }
    // the bootstrap's standard errors are of the order of the sandwich's
    const Rows boot = toRows(commands[1]["matrices"][VCE_NAME]);
    for (size_t j = 0; j < p; j++) {
        EXPECT_GT(boot[j][j], sandwich[j][j] / 4) << j;
        EXPECT_LT(boot[j][j], sandwich[j][j] * 4) << j;
    }
}

} // namespace
