// Replicate measurements, their means and the measurement-error covariance.
#include <cmath>
#include <limits>

#include "fixture.h"

namespace {

const double M = khost::DEFAULT_MISSING;

class Replicates : public KestraTest {
protected:
    // n observations of px error-prone covariates, no error-free ones:
    // variable 1 is y, the replicates start at variable 2.
    void load(const std::vector<std::vector<double>> &replicateVariables, std::vector<double> counts)
    {
        const int n = static_cast<int>(replicateVariables[0].size());
        const int px = static_cast<int>(counts.size());
        host.variables = {std::vector<double>(static_cast<size_t>(n), 1.0)};
        for (const auto &v : replicateVariables) host.variables.push_back(v);
        khost::Matrix w(1, px + 1);
        for (int j = 1; j <= px; j++) w.at(0, j) = counts[static_cast<size_t>(j - 1)];
        host.matrices["w"] = w;
        initData(&data, KIND_SIMEX, 0, n, 1, px + 1, 1, 0, px, 0);
        data.nrep = imatrix(n, px);
        data.X = dmatrix(n, px);
        initStataWData(&data, "w");
    }
    void TearDown() override
    {
        freeData(&data);
        KestraTest::TearDown();
    }
    Data data{};
};

TEST_F(Replicates, MissingValuesAreSkippedButStillAdvanceTheVariables)
{
    load({{1.0}, {M}, {3.0}, {4.0}, {5.0}, {M}}, {3, 3});
    EXPECT_EQ(data.wcols, 6);
    EXPECT_EQ(data.nrep[1][1], 2);
    EXPECT_EQ(data.nrep[1][2], 2);
    const double row[] = {1.0, 3.0, 4.0, 5.0, 0.0, 0.0};
    for (int c = 1; c <= 6; c++) EXPECT_EQ(data.W[1][c], row[c - 1]) << c;
    calcWbar(&data);
    EXPECT_EQ(data.X[1][1], 2.0);
    EXPECT_EQ(data.X[1][2], 4.5);
}

TEST_F(Replicates, UnequalCountsNameTheObservation)
{
    messageLevel = 1;
    EXPECT_EQ(raised([&] {
                  load({{1.0, 1.5}, {2.0, M}, {3.0, 3.5}, {4.0, 4.5}, {5.0, 5.5}, {6.0, 6.5}}, {3, 3});
              }),
              ZEL_ERR_REPLICATES);
    EXPECT_EQ(shown(), "Error: Number of replications for observation 2 are not the same.\n");
}

TEST_F(Replicates, FractionalCountsReadWholeVariablesAndNoReplicateIsRefused)
{
    load({{1.0, 2.0}, {3.0, 4.0}, {9.0, 9.0}}, {2.7});
    EXPECT_EQ(data.wcols, 2);
    EXPECT_EQ(data.nrep[2][1], 2);
    EXPECT_EQ(data.W[2][2], 4.0);
    freeData(&data);

    messageLevel = 1;
    clearShown();
    EXPECT_EQ(raised([&] { load({{1.0, 2.0}}, {0.5}); }), ZEL_ERR_REPLICATES);
    EXPECT_EQ(shown(), "Error: Observation 1 has no replicate measurements.\n");
    freeData(&data);

    clearShown();
    EXPECT_EQ(raised([&] { load({{1.0, M}, {1.5, M}}, {2}); }), ZEL_ERR_REPLICATES);
    EXPECT_EQ(shown(), "Error: Observation 2 has no replicate measurements.\n");
}

TEST_F(Replicates, CountsThatNameNoVariablesAreRefused)
{
    messageLevel = 1;
    for (double count : {M, std::numeric_limits<double>::infinity(), std::nan(""), 3e9}) {
        clearShown();
        EXPECT_EQ(raised([&] { load({{1.0}, {2.0}}, {count}); }), ZEL_ERR_REPLICATES) << count;
        EXPECT_EQ(shown().rfind("Error: Replicate count ", 0), 0u) << shown();
        freeData(&data);
    }
    clearShown();
    EXPECT_EQ(raised([&] { load({{1.0}, {2.0}}, {2e9, 2e9}); }), ZEL_ERR_REPLICATES);
    EXPECT_EQ(shown(), "Error: Replicate counts in 'w' name more variables than a data set holds.\n");
}

TEST_F(Replicates, PooledCovarianceOfTheReplicates)
{
    load({{1.0, 2.0}, {3.0, 4.0}, {M, 6.0}}, {3});
    calcWbar(&data);
    EXPECT_EQ(data.X[1][1], 2.0);
    EXPECT_EQ(data.X[2][1], 4.0);
    ZelModel model{};
    double **Suu = dmatrix(1, 1);
    double *work = dvector(1);
    EXPECT_EQ(calcSuu(&data, &model, Suu, work), 0);
    EXPECT_DOUBLE_EQ(Suu[1][1], 10.0 / 3.0);
}

TEST_F(Replicates, TwoCovariatesPoolTheirCrossProducts)
{
    load({{1.0, 2.0}, {3.0, 6.0}, {2.0, 1.0}, {5.0, 2.0}}, {2, 2});
    calcWbar(&data);
    ZelModel model{};
    double **Suu = dmatrix(2, 2);
    double *work = dvector(2);
    calcSuu(&data, &model, Suu, work);
    // deviations: obs 1 (-1, -1.5), (1, 1.5); obs 2 (-2, -0.5), (2, 0.5); total 2
    EXPECT_DOUBLE_EQ(Suu[1][1], (1 + 1 + 4 + 4) / 2.0);
    EXPECT_DOUBLE_EQ(Suu[2][2], (2.25 + 2.25 + 0.25 + 0.25) / 2.0);
    EXPECT_DOUBLE_EQ(Suu[1][2], (1.5 + 1.5 + 1 + 1) / 2.0);
    EXPECT_EQ(Suu[2][1], Suu[1][2]);
}

TEST_F(Replicates, NothingToEstimateFromIsErrorSeventeenOutsideABootstrap)
{
    messageLevel = 1;
    load({{1.0, 2.0}, {M, M}}, {2});
    calcWbar(&data);
    ZelModel model{};
    double **Suu = dmatrix(1, 1);
    double *work = dvector(1);
    EXPECT_EQ(raised([&] { calcSuu(&data, &model, Suu, work); }), ZEL_ERR_NO_REPLICATES);
    EXPECT_EQ(shown(), "Error: No replications in measurement error data. Specify suu.\n");
    clearShown();
    model.bootstrapping = 1;
    EXPECT_EQ(calcSuu(&data, &model, Suu, work), 1);
    EXPECT_EQ(shown(), "");
}

TEST_F(Replicates, HostErrorsCarryTheirCode)
{
    messageLevel = 1;
    host.variables = {{1.0}, {2.0}};
    initData(&data, KIND_RCAL, 0, 1, 1, 2, 1, 0, 1, 0);
    data.nrep = imatrix(1, 1);
    EXPECT_EQ(raised([&] { initStataWData(&data, "nope"); }), 111);
    double **Suu = nullptr;
    EXPECT_EQ(raised([&] { initStataSuu("nosuu", 2, 0, &Suu); }), 111);
    EXPECT_EQ(shown(), "Error: Cannot load Stata W in 'nope'\nError: Cannot load Stata Suu in 'nosuu'\n");
}

TEST_F(Replicates, SuuIsReadTransposedAndOnlyWhenGiven)
{
    khost::Matrix s(2, 2);
    s.at(0, 0) = 1.5;
    s.at(0, 1) = 0.25;
    s.at(1, 0) = 0.75;
    s.at(1, 1) = 2.0;
    host.matrices["suu"] = s;
    double **Suu = nullptr;
    initStataSuu("suu", 2, 1, &Suu);
    EXPECT_EQ(Suu, nullptr);
    initStataSuu("suu", 2, 0, &Suu);
    ASSERT_NE(Suu, nullptr);
    EXPECT_EQ(Suu[1][2], 0.75);
    EXPECT_EQ(Suu[2][1], 0.25);
    dmatrixFree(Suu);
    data.nrep = nullptr; // nothing built in this test
}

} // namespace
