// The calibration estimator against the closed formula evaluated in R: for
// every case in tests/reference/rcal (tools/rcal_reference.R) the replicate
// means, Suu, nu, the moments and E[X | Wbar, Z] of rcal, computed
// in-process from the case's host data, are compared with R's.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "rcal.h"
#include "reference.h"

namespace {

using nlohmann::json;

/* No iteration is involved: only rounding separates the two. */
constexpr double TOL = 1e-12;

// Used both to list the case names and to load each case, so every name the suite is instantiated
// with is looked up in the same set.
const char *const CASES = "rcal";

class RcalClosedFormula : public KestraTest, public ::testing::WithParamInterface<std::string> {
protected:
    // Turns one reference case into host data before the test body runs. The sizes come from the
    // JSON itself: n is the number of entries in k, so the per-row arrays compared later need at
    // least n rows.
    void SetUp() override
    {
        KestraTest::SetUp();
        ref = referenceCase(CASES, GetParam());
        px = ref["px"].get<int>();
        pz = ref["pz"].get<int>();
        n = static_cast<int>(ref["k"].size());
        // The outer array runs over variables and the inner one over observations, and the order
        // is kept. A JSON null stands for a missing value and must be mapped here, because
        // get<double>() throws on null.
        for (const json &column : ref["variables"]) {
            std::vector<double> v;
            for (const json &x : column) v.push_back(x.is_null() ? khost::DEFAULT_MISSING : x.get<double>());
            host.variables.push_back(v);
        }
        // w has one element more than px, hence the inclusive bound in its loop; with px = 2 it is
        // 1 x 3.
        khost::Matrix w(1, px + 1), suu(px, px);
        for (int j = 0; j <= px; j++) w.at(0, j) = ref["w"][static_cast<size_t>(j)].get<double>();
        for (int a = 0; a < px; a++)
            for (int b = 0; b < px; b++)
                suu.at(a, b) = ref["suu_in"][static_cast<size_t>(a)][static_cast<size_t>(b)].get<double>();
        host.matrices["w"] = w;
        host.matrices["suu"] = suu;
    }

    /* |a - b| within TOL of max(|b|, 1) over the rows x cols elements. */
    void expectMatrix(double **a, const json &b, int rows, int cols, const char *what)
    {
        // The estimator's arrays count from 1 and the JSON from 0, so a[1][1] is compared with
        // b[0][0].
        for (int r = 1; r <= rows; r++)
            for (int c = 1; c <= cols; c++) {
                const double e = b[static_cast<size_t>(r - 1)][static_cast<size_t>(c - 1)].get<double>();
                // An expected 200 allows a difference of 2e-10, while an expected 0.001 still
                // allows 1e-12.
                EXPECT_NEAR(a[r][c], e, TOL * std::max(std::fabs(e), 1.0)) << what << "[" << r << "][" << c << "]";
            }
    }
    void expectVector(const double *a, const json &b, int count, const char *what)
    {
        for (int r = 1; r <= count; r++) {
            const double e = b[static_cast<size_t>(r - 1)].get<double>();
            EXPECT_NEAR(a[r], e, TOL * std::max(std::fabs(e), 1.0)) << what << "[" << r << "]";
        }
    }

    json ref;
    int px = 0, pz = 0, n = 0;
};

TEST_P(RcalClosedFormula, CalibratedCovariatesAndMomentsMatchR)
{
    // The arguments are stored as strings at zero-based positions; text that is not a number makes
    // stoi throw and fails the test.
    const int uutype = std::stoi(ref["args"][20].get<std::string>());
    const int family = std::stoi(ref["args"][2].get<std::string>());
    Data data{};
    ZelModel model{};
    RcalModel cal{};
    double **hostSuu = nullptr;
    initStataSuu("suu", px, uutype, &hostSuu);
    initRcal(&data, &cal, family, n, 1, 1 + px + pz, 1, pz, px, uutype, 0, hostSuu);
    initStataZELData(&data, family);
    initStataWData(&data, "w");
    for (int i = 1; i <= n; i++) EXPECT_EQ(data.nrep[i][1], ref["k"][static_cast<size_t>(i - 1)].get<int>()) << i;
    // A nonzero return ends the test here, since the comparisons below read what this call leaves
    // in data and cal.
    ASSERT_EQ(rcal(&data, &model, &cal), 0);
    expectMatrix(data.X, ref["wbar"], n, px, "wbar");
    expectMatrix(cal.Suu, ref["suu"], px, px, "Suu");
    // The bound is purely relative, without the floor of 1 used by the helpers, so the reference
    // nu has to be positive.
    EXPECT_NEAR(cal.nu, ref["nu"].get<double>(), TOL * ref["nu"].get<double>());
    expectVector(cal.zm, ref["zm"], pz, "zm");
    expectVector(cal.wm, ref["wm"], px, "wm");
    expectMatrix(cal.szz, ref["szz"], pz, pz, "szz");
    expectMatrix(cal.sxz, ref["sxz"], px, pz, "sxz");
    expectMatrix(cal.sxx, ref["sxx"], px, px, "sxx");
    expectMatrix(cal.EX, ref["ex"], n, px, "EX");
}

// The case name becomes the test name suffix, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RcalClosedFormula, ::testing::ValuesIn(referenceCaseNames(CASES)),
                         [](const ::testing::TestParamInfo<std::string> &c) { return c.param; });

} // namespace
