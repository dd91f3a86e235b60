// Routine 0 against fits made in R: every case in tests/reference/glm (written
// by tools/glm_reference.R) is run through the shipped plug-in once per
// covariance code, and the estimates, covariance, deviance and dispersion are
// compared with R's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "reference.h"
#include "reference_fit.h"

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

constexpr size_t ARG_COVTYPE = 9; /* position 10 of the 19 arguments, 0-based */
constexpr int ITER_LIMIT = 100;

const char *const CASES = "glm";

class GlmReference : public ReferenceFit {
protected:
    GlmReference() : ReferenceFit(CASES, ARG_COVTYPE) {}

    /* The status and the estimates and locals, which do not depend on the
     * covariance code. */
    void expectFitMatchesR(const Fit &fit)
    {
        ASSERT_EQ(fit.result.status, "0") << fit.result.display();
        const std::vector<double> se = standardErrors(toRows(ref["cov"]["2"]));
        EXPECT_TRUE(vectorClose(fit.beta, ref["beta"].get<std::vector<double>>(), REL_TOL, se)) << "beta";
        const std::map<std::string, std::string> &locals = fit.result.locals;
        ASSERT_TRUE(locals.count("_dev") && locals.count("_disp") && locals.count("_iter"));
        EXPECT_TRUE(localClose(locals.at("_dev"), ref["deviance"].get<double>(), LOCAL_ABS_TOL, LOCAL_REL_TOL))
            << "_dev";
        EXPECT_TRUE(localClose(locals.at("_disp"), ref["dispersion"].get<double>(), LOCAL_ABS_TOL, LOCAL_REL_TOL))
            << "_disp";
        int iter = std::atoi(locals.at("_iter").c_str());
        EXPECT_GE(iter, 2);
        EXPECT_LE(iter, ITER_LIMIT);
    }

};

TEST_P(GlmReference, CovarianceCodesMatchR)
{
    for (const auto &[code, expected] : ref["cov"].items()) {
        SCOPED_TRACE("covType " + code);
        Fit fit = run(code);
        expectFitMatchesR(fit);
        EXPECT_TRUE(covarianceClose(fit.cov, toRows(expected), REL_TOL));
    }
}

// Code 0 is the last IRLS inverse, on the standardized design when scaling is
// on; R has no counterpart, so only its form is checked.
TEST_P(GlmReference, LastIrlsInverseIsSymmetricAndFinite)
{
    Fit fit = run("0");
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

INSTANTIATE_TEST_SUITE_P(Cases, GlmReference, ::testing::ValuesIn(referenceCaseNames(CASES)),
                         [](const ::testing::TestParamInfo<std::string> &c) { return c.param; });

} // namespace
