// The standard normal density and distribution function, against R.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "stata.h"

namespace {

struct NormalReference {
    double z, pnorm, dnorm;
};

// tests/reference/normal.csv, written by tools/normal_reference.R.
std::vector<NormalReference> readNormalReference()
{
    const std::string path = std::string(KESTRA_TESTS_DIR) + "/reference/normal.csv";
    std::vector<NormalReference> rows;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return rows;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        NormalReference r;
        if (sscanf(line, "%lf,%lf,%lf", &r.z, &r.pnorm, &r.dnorm) == 3) rows.push_back(r);
    }
    fclose(f);
    return rows;
}

double relativeError(double got, double want)
{
    return std::fabs(got - want) / std::fabs(want);
}

TEST(NormalDistribution, AgreesWithR)
{
    const std::vector<NormalReference> rows = readNormalReference();
    ASSERT_GE(rows.size(), 30u) << "tests/reference/normal.csv missing or short";
    for (const NormalReference &r : rows) {
        // About 2e-14 within |z| <= 10; further out the error of exp(-z^2/2)
        // dominates, and it grows with z^2.
        const double cdfTolerance = std::fabs(r.z) <= 10 ? 2e-14 : 1e-13;
        EXPECT_LE(relativeError(cdf_Z(r.z), r.pnorm), cdfTolerance) << "z = " << r.z;
        const double pdfTolerance = 4e-16 * std::fmax(1.0, 0.5 * r.z * r.z);
        EXPECT_LE(relativeError(pdf_Z(r.z), r.dnorm), pdfTolerance) << "z = " << r.z;
    }
}

TEST(NormalDistribution, DeepLowerTailWithin1e14OfR)
{
    // R's pnorm(c(-8, -5)), also in tests/reference/normal.csv.
    EXPECT_LE(relativeError(cdf_Z(-8.0), 6.2209605742717849e-16), 1e-14);
    EXPECT_LE(relativeError(cdf_Z(-5.0), 2.8665157187919391e-07), 1e-14);
}

TEST(NormalDistribution, ExactValuesAndEarlyExits)
{
    EXPECT_EQ(cdf_Z(0.0), 0.5);
    EXPECT_EQ(cdf_Z(-0.0), 0.5);
    EXPECT_EQ(cdf_Z(10.0), 1.0); // phi(10)/10 no longer changes 1
    EXPECT_EQ(cdf_Z(40.0), 1.0);
    EXPECT_EQ(cdf_Z(-40.0), 0.0); // the density underflows
    EXPECT_EQ(pdf_Z(0.0), 0.39894228040143265);
    EXPECT_EQ(pdf_Z(2.385), pdf_Z(-2.385));
    EXPECT_GT(cdf_Z(-37.5), 0.0);
    EXPECT_LT(cdf_Z(8.2), 1.0);
}

TEST(NormalDistribution, MethodsMeetAtTheBreakpoints)
{
    // Each breakpoint is compared with the nearest double on the other side,
    // where the other method takes over: the two must agree to rounding.
    const double breakpoints[] = {-2.32, 3.5};
    for (double b : breakpoints) {
        const double outside = std::nextafter(b, b < 0 ? -HUGE_VAL : HUGE_VAL);
        EXPECT_LE(relativeError(cdf_Z(outside), cdf_Z(b)), 2e-14) << "breakpoint " << b;
    }
    // The breakpoints are not symmetric: at 2.32 and -3.5 the same method
    // serves both sides.
    EXPECT_LE(relativeError(cdf_Z(-2.33), 0.0099030755591642487), 2e-14);
    EXPECT_LE(relativeError(cdf_Z(3.6), 0.99984089140984245), 1e-15);
}

TEST(NormalDistribution, Symmetric)
{
    for (double z = 0.0137; z < 12.0; z += 0.0731)
        EXPECT_NEAR(cdf_Z(z) + cdf_Z(-z), 1.0, 1e-15) << "z = " << z;
}

using NormalSelfCheck = KestraTest;

TEST_F(NormalSelfCheck, PassesAndSaysSo)
{
    EXPECT_EQ(raised([] { testZ(); }), -1);
    EXPECT_EQ(shown(), "cdf_Z() is OK!\npdf_Z() is OK!\n");
}

} // namespace
