// The command's standard normal distribution (cli/dist.cpp) against R's
// pnorm and qnorm, and the identities that tie its functions together.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dist.h"
#include "process.h"
#include "support.h"

namespace {

using namespace kcli;

const double SQRT_2PI = 2.50662827463100050242;

struct NormalCase {
    std::string function; /* P, Q or Pinv */
    double x, value;
};

// tests/reference/cli/normal.csv, written by tools/cli_normal_reference.R.
std::vector<NormalCase> normalReference()
{
    std::vector<NormalCase> cases;
    std::istringstream lines(readFile(sourcePath("tests/reference/cli/normal.csv")));
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = csvFields(line);
        if (fields.size() != 3 || line[0] == '#' || fields[0] == "function") continue;
        cases.push_back({fields[0], std::stod(fields[1]), std::stod(fields[2])});
    }
    return cases;
}

double relativeError(double got, double want)
{
    return want == 0.0 ? std::fabs(got) : std::fabs(got - want) / std::fabs(want);
}

TEST(NormalDistribution, AgreesWithRsPnormAndQnorm)
{
    const std::vector<NormalCase> cases = normalReference();
    ASSERT_GE(cases.size(), 60u) << "tests/reference/cli/normal.csv missing or short";
    for (const NormalCase &c : cases) {
        SCOPED_TRACE(c.function + "(" + exactText(c.x) + ")");
        if (c.function == "Pinv") {
            // Near 1 the doubles are 1.1e-16 apart, which moves the quantile by
            // that over the density: the spacing of p, not the method, bounds
            // the agreement there.
            const double density = std::exp(-c.value * c.value / 2.0) / SQRT_2PI;
            const double spacing = c.x > 0.5 ? DBL_EPSILON / density / std::fabs(c.value) : 0.0;
            EXPECT_LE(relativeError(distNormalPinv(c.x), c.value), 4e-16 + spacing);
            continue;
        }
        // erfc's argument z / sqrt 2 is rounded, and in the tails the tail
        // moves by z^2 times the relative change of z.
        const double tolerance = 4e-16 * std::fmax(1.0, c.x * c.x);
        const double got = c.function == "P" ? distNormalP(c.x) : distNormalQ(c.x);
        EXPECT_LE(relativeError(got, c.value), tolerance);
    }
}

TEST(NormalDistribution, TailsAddUpToOneAndMirrorEachOther)
{
    for (double z = -38.385; z < 38.0; z += 0.0731) {
        SCOPED_TRACE(z);
        EXPECT_NEAR(distNormalP(z) + distNormalQ(z), 1.0, DBL_EPSILON);
        EXPECT_EQ(distNormalP(-z), distNormalQ(z));
    }
    EXPECT_EQ(distNormalP(0.0), 0.5);
    EXPECT_EQ(distNormalP(-INFINITY), 0.0);
    EXPECT_EQ(distNormalQ(-INFINITY), 1.0);
    EXPECT_EQ(distNormalPinv(0.0), -INFINITY);
    EXPECT_EQ(distNormalPinv(1.0), INFINITY);
    EXPECT_TRUE(std::isnan(distNormalPinv(1.5)));
    EXPECT_TRUE(std::isnan(distNormalP(NAN)));
}

} // namespace

namespace {

// Student's t beside the normal: tails and quantiles against R's pt and qt
// (tools/cli_post_reference.R), fractional df included, and the quantile
// as the tail's inverse.
TEST(TDistribution, AgreesWithRsPtAndQt)
{
    const nlohmann::json all =
        nlohmann::json::parse(readFile(sourcePath("tests/reference/cli/post.json")))["dist"];
    ASSERT_FALSE(all["t"].empty());
    for (const nlohmann::json &c : all["t"]) {
        const double x = c["x"], df = c["df"], want = c["q"];
        EXPECT_LE(relativeError(kcli::distTQ(x, df), want), 1e-13) << x << " " << df;
    }
    for (const nlohmann::json &c : all["tinv"]) {
        const double p = c["p"], df = c["df"], want = c["x"];
        const double got = kcli::distTPinv(p, df);
        EXPECT_LE(relativeError(got, want), 1e-12) << p << " " << df;
        EXPECT_LE(relativeError(kcli::distTQ(got, df), 1.0 - p), 1e-12) << p << " " << df;
    }
}

} // namespace
