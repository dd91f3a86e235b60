// Routine 1 against values computed in R: every case in tests/reference/rcal
// (written by tools/rcal_reference.R) and in tests/reference/rcal_design
// (weights, frequency weights, offsets and clusters, passed with the design
// flag; tools/rcal_design_reference.R) is run through the shipped plug-in for
// covariance codes 2, 8 and 9 (the last two with and without the Suu term),
// and the estimates, calibration moments, locals and covariances are
// compared with R's.  One case also runs through kestra-host as a program,
// for every covariance code of the routine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "process.h"
#include "reference.h"

namespace {

using nlohmann::json;

/* Estimates and covariances against R: |a - b| <= tol * max(|b|, s), s the
 * scale of the element (a standard error for an estimate, sqrt(|V_ii V_jj|)
 * for a covariance element), as for routine 0. */
constexpr double REL_TOL = 1e-7;
/* Code 2 is the inverse information of the last IRLS update, one update
 * before the estimates R's information is taken at. */
constexpr double LAST_UPDATE_TOL = 1e-6;
/* The moments involve no iteration: only rounding separates them. */
constexpr double MOMENT_TOL = 1e-12;
/* Locals are written with "%f". */
constexpr double LOCAL_ABS_TOL = 1.5e-6;

enum { ARG_COVTYPE = 9, ARG_BREP = 10, ARG_UUIGNORE = 21 };

const char *const CASES = "rcal";
const char *const DESIGN_CASES = "rcal_design";
/* A parameter "design_NAME" is case NAME of DESIGN_CASES. */
const char DESIGN_PREFIX[] = "design_";

/* The cases of both folders, those with a design prefixed. */
std::vector<std::string> allCases()
{
    std::vector<std::string> names = referenceCaseNames(CASES);
    for (const std::string &name : referenceCaseNames(DESIGN_CASES)) names.push_back(DESIGN_PREFIX + name);
    return names;
}

::testing::AssertionResult localClose(const std::map<std::string, std::string> &locals, const std::string &name,
                                      double expected)
{
    if (!locals.count(name)) return ::testing::AssertionFailure() << name << " not set";
    const double value = std::strtod(locals.at(name).c_str(), nullptr);
    if (std::fabs(value - expected) <= LOCAL_ABS_TOL + 1e-9 * std::fabs(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << " " << locals.at(name) << " vs R's " << expected;
}

class RcalReference : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        const std::string &name = GetParam();
        const size_t prefix = sizeof DESIGN_PREFIX - 1;
        ref = name.rfind(DESIGN_PREFIX, 0) == 0 ? referenceCase(DESIGN_CASES, name.substr(prefix))
                                                : referenceCase(CASES, name);
        px = ref["px"].get<int>();
        pz = ref["pz"].get<int>();
        plugin = std::make_unique<khost::Plugin>(KESTRA_PLUGIN);
        host.attach(plugin->api());
    }

    khost::CommandResult run(int covType, int uuignore)
    {
        rcalHostState(ref, host.variables, host.matrices);
        std::vector<std::string> args = ref["args"].get<std::vector<std::string>>();
        args[ARG_COVTYPE] = std::to_string(covType);
        args[ARG_UUIGNORE] = std::to_string(uuignore);
        return host.run(args);
    }

    /* What does not depend on the covariance code: estimates, Suu, the
     * moments and the locals. */
    void expectCalibrationMatchesR(const khost::CommandResult &r)
    {
        ASSERT_EQ(r.status, "0") << r.display();
        const Rows cov2 = toRows(ref["cov"]["2"]);
        const Rows beta = {ref["beta"].get<std::vector<double>>()};
        EXPECT_TRUE(rowsClose(hostRows(host.matrices["b"]), beta, REL_TOL,
                              [&](size_t, size_t j) { return std::sqrt(cov2[j][j]); }))
            << "beta";
        auto moment = [&](const char *name, const char *key) {
            const Rows expected = toRows(ref[key]);
            if (expected.empty()) return;
            EXPECT_TRUE(rowsClose(hostRows(host.matrices[name]), expected, MOMENT_TOL,
                                  [](size_t, size_t) { return 0.0; }))
                << name;
        };
        moment("suu", "suu");
        moment("sxx", "sxx");
        moment("sxz", "sxz");
        moment("szz", "szz");
        EXPECT_TRUE(localClose(r.locals, "_nu", ref["nu"].get<double>()));
        EXPECT_TRUE(localClose(r.locals, "_dev", ref["deviance"].get<double>()));
        EXPECT_TRUE(localClose(r.locals, "_disp", ref["dispersion"].get<double>()));
    }

    json ref;
    int px = 0, pz = 0;
    khost::Host host;
    std::unique_ptr<khost::Plugin> plugin;
};

TEST_P(RcalReference, CovarianceCodesMatchR)
{
    struct Code {
        int covType, uuignore;
        const char *key;
        double tol;
    };
    const Code codes[] = {{2, 0, "2", LAST_UPDATE_TOL}, {8, 0, "8", REL_TOL}, {9, 0, "9", REL_TOL},
                          {8, 1, "8_uuignore", REL_TOL}, {9, 1, "9_uuignore", REL_TOL}};
    for (const Code &c : codes) {
        SCOPED_TRACE(c.key);
        const khost::CommandResult r = run(c.covType, c.uuignore);
        expectCalibrationMatchesR(r);
        EXPECT_TRUE(covarianceClose(hostRows(host.matrices["V"]), toRows(ref["cov"][c.key]), c.tol));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RcalReference, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<std::string> &c) { return c.param; });

// --- through kestra-host ---------------------------------------------------

TEST(RcalHost, EveryCovarianceCodeRunsThroughKestraHost)
{
    const json ref = referenceCase(CASES, "gaussian_px1_pz1");
    std::vector<std::vector<double>> variables;
    std::map<std::string, khost::Matrix> matrices;
    rcalHostState(ref, variables, matrices);
    json session;
    session["data"]["columns"] = variables;
    for (const auto &[name, m] : matrices) session["matrices"][name] = hostRows(m);
    const char *codes[] = {"0", "1", "2", "8", "9"};
    for (const char *code : codes) {
        std::vector<std::string> args = ref["args"].get<std::vector<std::string>>();
        args[ARG_COVTYPE] = code;
        args[ARG_BREP] = "25";
        session["commands"].push_back({{"args", args}});
    }
    const TempDir dir("kestra-rcal");
    const std::string path = dir.write("rcal.json", session.dump());

    const Outcome run = runProgram(KESTRA_HOST_EXE, {"--plugin", KESTRA_PLUGIN, path});
    ASSERT_EQ(run.status, 0) << run.err;
    const json result = json::parse(run.out);
    ASSERT_EQ(result["commands"].size(), 5u);
    for (size_t c = 0; c < 5; c++) {
        const json &command = result["commands"][c];
        SCOPED_TRACE(codes[c]);
        EXPECT_EQ(command["status"], "0") << command["display"];
        EXPECT_EQ(command["matrices"]["b"], result["commands"][0]["matrices"]["b"]);
        EXPECT_EQ(command["locals"]["_nu"], "141.500000");
        const Rows V = toRows(command["matrices"]["V"]);
        for (size_t i = 0; i < V.size(); i++) {
            EXPECT_GT(V[i][i], 0.0);
            for (size_t j = 0; j < V.size(); j++) EXPECT_EQ(V[i][j], V[j][i]);
        }
    }
    // the sandwich as R computes it
    EXPECT_TRUE(covarianceClose(toRows(result["commands"][4]["matrices"]["V"]), toRows(ref["cov"]["9"]), REL_TOL));
}

} // namespace
