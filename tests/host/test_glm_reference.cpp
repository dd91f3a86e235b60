// Routine 0 against fits made in R: every case in tests/reference/glm (written
// by tools/glm_reference.R) is run through the shipped plug-in once per
// covariance code, and the estimates, covariance, deviance and dispersion are
// compared with R's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"

namespace {

using nlohmann::json;

/* Estimates and covariances must agree with R to this relative tolerance:
 * |a - b| <= REL_TOL * max(|b|, s), with s = sqrt(cov2[j][j]) for estimate j
 * and s = sqrt(|V[i][i] V[j][j]|) for covariance element (i, j), so that
 * elements near zero are judged on the scale of their row and column. */
constexpr double REL_TOL = 1e-7;

/* "_dev" and "_disp" are written with "%f" (six decimals). */
constexpr double LOCAL_ABS_TOL = 1.5e-6;
constexpr double LOCAL_REL_TOL = 1e-9;

constexpr int ARG_COVTYPE = 9; /* position 10 of the 19 arguments, 0-based */
constexpr int ITER_LIMIT = 100;

const char *const BETA_NAME = "b";
const char *const VCE_NAME = "V";

std::string referenceDir() { return std::string(KESTRA_TESTS_DIR) + "/reference/glm"; }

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

/* The worst element of a against b under the combined tolerance, or success. */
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

/* What one run of routine 0 left in the host. */
struct Fit {
    khost::CommandResult result;
    std::vector<double> beta;
    Matrix cov;
};

class GlmReference : public ::testing::TestWithParam<std::string> {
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

    Fit run(int covType)
    {
        std::vector<std::string> args = ref["args"].get<std::vector<std::string>>();
        args[ARG_COVTYPE] = std::to_string(covType);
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

    /* The status and the estimates and locals, which do not depend on the
     * covariance code. */
    void expectFitMatchesR(const Fit &fit)
    {
        ASSERT_EQ(fit.result.status, "0") << fit.result.display();
        const Matrix cov2 = toMatrix(ref["cov"]["2"]);
        std::vector<double> se;
        for (int j = 0; j < p; j++)
            se.push_back(std::sqrt(cov2[static_cast<size_t>(j)][static_cast<size_t>(j)]));
        EXPECT_TRUE(vectorClose(fit.beta, ref["beta"].get<std::vector<double>>(), se)) << "beta";
        const std::map<std::string, std::string> &locals = fit.result.locals;
        ASSERT_TRUE(locals.count("_dev") && locals.count("_disp") && locals.count("_iter"));
        EXPECT_TRUE(localClose(locals.at("_dev"), ref["deviance"].get<double>())) << "_dev";
        EXPECT_TRUE(localClose(locals.at("_disp"), ref["dispersion"].get<double>())) << "_disp";
        int iter = std::atoi(locals.at("_iter").c_str());
        EXPECT_GE(iter, 2);
        EXPECT_LE(iter, ITER_LIMIT);
    }

    json ref;
    int p = 0;
    khost::Host host;
    std::unique_ptr<khost::Plugin> plugin;
};

TEST_P(GlmReference, CovarianceCodesMatchR)
{
    for (const auto &[code, expected] : ref["cov"].items()) {
        SCOPED_TRACE("covType " + code);
        Fit fit = run(std::stoi(code));
        expectFitMatchesR(fit);
        EXPECT_TRUE(matrixClose(fit.cov, toMatrix(expected)));
    }
}

// Code 0 is the last IRLS inverse, on the standardized design when scaling is
// on; R has no counterpart, so only its form is checked.
TEST_P(GlmReference, LastIrlsInverseIsSymmetricAndFinite)
{
    Fit fit = run(0);
    expectFitMatchesR(fit);
    for (int i = 0; i < p; i++) {
        const size_t si = static_cast<size_t>(i);
        EXPECT_GT(fit.cov[si][si], 0.0) << "diagonal " << i;
        for (int j = 0; j < p; j++) {
            const size_t sj = static_cast<size_t>(j);
            EXPECT_TRUE(std::isfinite(fit.cov[si][sj])) << i << "," << j;
            EXPECT_EQ(fit.cov[si][sj], fit.cov[sj][si]) << i << "," << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GlmReference, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string> &c) { return c.param; });

} // namespace
