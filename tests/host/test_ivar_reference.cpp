// Routine 3 against values computed in R: every case in tests/reference/ivar
// (written by tools/ivar_reference.R) is run through the shipped plug-in
// once per recorded covariance code, and the estimates, covariance,
// deviance, dispersion and "_mtdisp" are compared with R's.  One case is
// also run end to end through kestra-host for codes 0, 1, 3 and 4.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"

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

std::string referenceDir() { return std::string(KESTRA_TESTS_DIR) + "/reference/ivar"; }

std::vector<std::string> caseNames()
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(referenceDir()))
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

json loadCase(const std::string &name)
{
    std::ifstream in(referenceDir() + "/" + name + ".json");
    if (!in) throw std::runtime_error("cannot open reference case " + name);
    return json::parse(in);
}

using Matrix = std::vector<std::vector<double>>;

Matrix toMatrix(const json &rows)
{
    Matrix m;
    for (const json &row : rows) m.push_back(row.get<std::vector<double>>());
    return m;
}

::testing::AssertionResult vectorClose(const std::vector<double> &a, const std::vector<double> &b,
                                       const std::vector<double> &scale)
{
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    double worst = 0.0;
    size_t at = 0;
    for (size_t j = 0; j < b.size(); j++) {
        double ratio = std::fabs(a[j] - b[j]) / std::max(std::fabs(b[j]), scale[j]);
        if (!(ratio <= worst)) { worst = ratio; at = j; }
    }
    if (worst <= REL_TOL) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "element " << at << ": " << a[at] << " vs R's " << b[at]
                                         << " (relative " << worst << ")";
}

::testing::AssertionResult matrixClose(const Matrix &a, const Matrix &b)
{
    const size_t p = b.size();
    if (a.size() != p) return ::testing::AssertionFailure() << "sizes differ";
    double worst = 0.0;
    size_t wi = 0, wj = 0;
    for (size_t i = 0; i < p; i++)
        for (size_t j = 0; j < p; j++) {
            double s = std::sqrt(std::fabs(b[i][i] * b[j][j]));
            double ratio = std::fabs(a[i][j] - b[i][j]) / std::max(std::fabs(b[i][j]), s);
            if (!(ratio <= worst)) { worst = ratio; wi = i; wj = j; }
        }
    if (worst <= REL_TOL) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "element [" << wi << "][" << wj << "]: " << a[wi][wj]
                                         << " vs R's " << b[wi][wj] << " (relative " << worst << ")";
}

::testing::AssertionResult localClose(const std::string &text, double expected)
{
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0')
        return ::testing::AssertionFailure() << "not a number: \"" << text << "\"";
    double tol = LOCAL_ABS_TOL + LOCAL_REL_TOL * std::fabs(expected);
    if (std::fabs(value - expected) <= tol) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text << " vs R's " << expected;
}

std::vector<double> standardErrors(const Matrix &cov)
{
    std::vector<double> se;
    for (size_t j = 0; j < cov.size(); j++) se.push_back(std::sqrt(cov[j][j]));
    return se;
}

/* What one run of routine 3 left in the host. */
struct Fit {
    khost::CommandResult result;
    std::vector<double> beta;
    Matrix cov;
};

class IvarReference : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        ref = loadCase(GetParam());
        p = ref["p"].get<int>();
        for (const json &column : ref["variables"])
            host.variables.push_back(column.get<std::vector<double>>());
        plugin = std::make_unique<khost::Plugin>(KESTRA_PLUGIN);
        host.attach(plugin->api());
    }

    Fit run(const std::string &covType)
    {
        std::vector<std::string> args = ref["args"].get<std::vector<std::string>>();
        args[ARG_COVTYPE] = covType;
        host.matrices[BETA_NAME] = khost::Matrix(1, p, 0.0); /* starting values */
        host.matrices[VCE_NAME] = khost::Matrix(p, p, 0.0);
        Fit fit;
        fit.result = host.run(args);
        const khost::Matrix &b = host.matrices[BETA_NAME];
        const khost::Matrix &v = host.matrices[VCE_NAME];
        for (int j = 0; j < p; j++) fit.beta.push_back(b.at(0, j));
        fit.cov.assign(static_cast<size_t>(p), std::vector<double>(static_cast<size_t>(p)));
        for (int i = 0; i < p; i++)
            for (int j = 0; j < p; j++)
                fit.cov[static_cast<size_t>(i)][static_cast<size_t>(j)] = v.at(i, j);
        return fit;
    }

    json ref;
    int p = 0;
    khost::Host host;
    std::unique_ptr<khost::Plugin> plugin;
};

TEST_P(IvarReference, EstimatesLocalsAndCovariancesMatchR)
{
    const std::vector<double> se = standardErrors(toMatrix(ref["cov"][SANDWICH]));
    for (const auto &[code, expected] : ref["cov"].items()) {
        SCOPED_TRACE("covType " + code);
        Fit fit = run(code);
        ASSERT_EQ(fit.result.status, "0") << fit.result.display();
        EXPECT_TRUE(vectorClose(fit.beta, ref["beta"].get<std::vector<double>>(), se)) << "beta";
        const auto &locals = fit.result.locals;
        ASSERT_TRUE(locals.count("_dev") && locals.count("_disp") && locals.count("_iter"));
        EXPECT_TRUE(localClose(locals.at("_dev"), ref["deviance"].get<double>())) << "_dev";
        EXPECT_TRUE(localClose(locals.at("_disp"), ref["dispersion"].get<double>())) << "_disp";
        const int iter = std::atoi(locals.at("_iter").c_str());
        EXPECT_GE(iter, 2);
        EXPECT_LE(iter, ITER_LIMIT);
        if (code == "4") {
            ASSERT_EQ(locals.count("_mtdisp"), 1u);
            EXPECT_TRUE(localClose(locals.at("_mtdisp"), ref["mtdisp"].get<double>())) << "_mtdisp";
        }
        EXPECT_TRUE(matrixClose(fit.cov, toMatrix(expected)));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IvarReference, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string> &c) { return c.param; });

// --- kestra-host ------------------------------------------------------------

std::string quoted(const std::string &s) { return "'" + s + "'"; }

/* Runs kestra-host on a session file and returns its output, parsed. */
json runKestraHost(const std::string &sessionPath)
{
    const std::string command = quoted(KESTRA_HOST_EXE) + " --plugin " + quoted(KESTRA_PLUGIN) +
                                " " + quoted(sessionPath);
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start kestra-host");
    std::string out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    const int rc = pclose(pipe);
    if (rc != 0) throw std::runtime_error("kestra-host ended with " + std::to_string(rc));
    return json::parse(out);
}

TEST(IvarHost, RunsEndToEndThroughKestraHostForCodes0134)
{
    const json ref = loadCase("gaussian_exact");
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
    const std::string path = ::testing::TempDir() + "kestra_ivar_session.json";
    std::ofstream(path) << session.dump();
    const json out = runKestraHost(path);
    std::remove(path.c_str());

    const json &commands = out["commands"];
    ASSERT_EQ(commands.size(), codes.size());
    const Matrix sandwich = toMatrix(ref["cov"][SANDWICH]);
    for (size_t c = 0; c < codes.size(); c++) {
        SCOPED_TRACE("covType " + codes[c]);
        const json &cmd = commands[c];
        ASSERT_EQ(cmd["status"], "0") << cmd["display"];
        EXPECT_EQ(cmd["display"], "");
        EXPECT_TRUE(vectorClose(cmd["matrices"][BETA_NAME][0].get<std::vector<double>>(),
                                ref["beta"].get<std::vector<double>>(), standardErrors(sandwich)));
        const Matrix V = toMatrix(cmd["matrices"][VCE_NAME]);
        for (size_t i = 0; i < p; i++) {
            EXPECT_GT(V[i][i], 0.0);
            for (size_t j = 0; j < p; j++) EXPECT_EQ(V[i][j], V[j][i]);
        }
        EXPECT_EQ(cmd["locals"].contains("_mtdisp"), codes[c] == "4");
        if (ref["cov"].contains(codes[c])) {
            EXPECT_TRUE(matrixClose(V, toMatrix(ref["cov"][codes[c]])));
        }
    }
    // the bootstrap's standard errors are of the order of the sandwich's
    const Matrix boot = toMatrix(commands[1]["matrices"][VCE_NAME]);
    for (size_t j = 0; j < p; j++) {
        EXPECT_GT(boot[j][j], sandwich[j][j] / 4) << j;
        EXPECT_LT(boot[j][j], sandwich[j][j] * 4) << j;
    }
}

} // namespace
