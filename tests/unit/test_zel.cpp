// The IRLS fit and the covariance estimators on small data sets built in
// the test, and routine 0 through the in-process host.
#include <cmath>
#include <cstring>
#include <vector>

#include "fixture.h"
#include "routines.h"

namespace {

using Column = std::vector<double>;

class Fit : public KestraTest {
protected:
    // Builds the records over y and the covariate columns (intercept on).
    void build(const Column &y, const std::vector<Column> &z, int family, int link, int iter = 50,
               double eps = 1e-12, int scale = 0, int intercept = 1)
    {
        const int n = static_cast<int>(y.size());
        const int pz = static_cast<int>(z.size());
        const int p = pz + (intercept == 1 ? 1 : 0);
        initZel0(&data, family, n, p, intercept, pz, 0);
        for (int i = 1; i <= n; i++) {
            data.y[i] = y[static_cast<size_t>(i - 1)];
            data.weight[i] = data.rweight[i] = data.k[i] = 1.0;
            data.clusters[i] = i;
            for (int j = 1; j <= pz; j++) data.Z[i][j] = z[static_cast<size_t>(j - 1)][static_cast<size_t>(i - 1)];
        }
        double *start = dvector(p);
        initZel(&data, &model, 0, family, link, 0.0, 0.0, eps, iter, 1, start, 2, 0, 0.0, "", scale);
        makew(&data, &model, nullptr);
    }
    void TearDown() override
    {
        if (data.y != nullptr) {
            freeZel(&model);
            freeData(&data);
        }
        KestraTest::TearDown();
    }
    // Refits on the same records: a fresh design (scaling changed it).
    void refit()
    {
        makew(&data, &model, nullptr);
        zel(&data, &model);
    }

    Data data{};
    ZelModel model{};
};

const Column ys = {1.2, 2.9, 2.1, 4.4, 3.8, 6.1, 5.2, 7.9};
const Column xs = {0.31, 1.12, 1.47, 2.05, 2.38, 3.21, 3.64, 4.52};
const Column counts = {0, 2, 1, 3, 5, 4, 8, 7};

TEST_F(Fit, GaussianConvergesInTheThirdIterationWithTheFirstUpdatesEstimate)
{
    build(ys, {xs}, 0, 0);
    zel(&data, &model);
    EXPECT_EQ(model.status, 0);
    EXPECT_EQ(model.niter, 3);
    // least squares in closed form
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < xs.size(); i++) {
        sx += xs[i];
        sy += ys[i];
        sxx += xs[i] * xs[i];
        sxy += xs[i] * ys[i];
    }
    const double n = static_cast<double>(xs.size());
    const double slope = (sxy - sx * sy / n) / (sxx - sx * sx / n);
    EXPECT_NEAR(model.beta[2], slope, 1e-12);
    EXPECT_NEAR(model.beta[1], (sy - slope * sx) / n, 1e-12);
}

TEST_F(Fit, ADevianceChangeOfExactlyEpsIsNotConvergence)
{
    build(ys, {xs}, 0, 0, 1);
    model.abortOnError = 0;
    zel(&data, &model);
    const double d1 = model.dev;
    model.iter = 2;
    zel(&data, &model);
    const double change = fabs(model.dev - d1);

    model.iter = 50;
    model.eps = change;
    zel(&data, &model);
    EXPECT_EQ(model.niter, 3);
    model.eps = nextafter(change, INFINITY);
    zel(&data, &model);
    EXPECT_EQ(model.niter, 2);
}

TEST_F(Fit, OneIterationCannotConverge)
{
    messageLevel = 1;
    build(counts, {xs}, 3, 2, 1);
    EXPECT_EQ(raised([&] { zel(&data, &model); }), ZEL_ERR_NO_CONVERGENCE);
    EXPECT_EQ(shown(), "Error: Failed to converge in ZEL after 1 iterations.\n");
    model.abortOnError = 0;
    zel(&data, &model);
    EXPECT_EQ(model.status, ZEL_ERR_NO_CONVERGENCE);
    EXPECT_EQ(model.niter, 1);
    model.iter = 0; // no iteration: the starting values stand
    model.start[1] = 0.25;
    model.start[2] = -0.5;
    zel(&data, &model);
    EXPECT_EQ(model.niter, 0);
    EXPECT_EQ(model.beta[2], -0.5);
}

TEST_F(Fit, StartingMeansComeFromTheData)
{
    // iteration 1 leaves its starting means in mu (kept there for the
    // trace, which lists them)
    messageLevel = MSG_TRACE;
    build({0, 2}, {}, 3, 2, 1);
    model.abortOnError = 0;
    zel(&data, &model);
    EXPECT_DOUBLE_EQ(model.mu[1], 0.5);
    EXPECT_DOUBLE_EQ(model.mu[2], 1.5);
    freeZel(&model);
    freeData(&data);

    build({0, 1}, {}, 2, 1, 1);
    model.abortOnError = 0;
    data.k[2] = 3.0;
    zel(&data, &model);
    EXPECT_DOUBLE_EQ(model.mu[1], 0.25);
    EXPECT_DOUBLE_EQ(model.mu[2], 3.0 * 1.5 / 4.0);
}

TEST_F(Fit, NonFiniteDevianceIsNotConvergence)
{
    Column y = ys;
    y[3] = 0.0; // log(0) in the gamma deviance
    messageLevel = 1;
    build(y, {xs}, 4, 2);
    EXPECT_EQ(raised([&] { zel(&data, &model); }), ZEL_ERR_NO_CONVERGENCE);
    model.abortOnError = 0;
    zel(&data, &model);
    EXPECT_EQ(model.status, ZEL_ERR_NO_CONVERGENCE);
    EXPECT_EQ(model.niter, 1);
}

TEST_F(Fit, SingularUpdateIsRecordedOrRaised)
{
    messageLevel = 1;
    build(counts, {xs, xs}, 3, 2);
    EXPECT_EQ(raised([&] { zel(&data, &model); }), ZEL_ERR_SINGULAR);
    EXPECT_EQ(shown(), "Error: Singular matrix in ZEL.\n");
    model.abortOnError = 0;
    model.niter = 17;
    model.start[2] = 0.125;
    zel(&data, &model);
    EXPECT_EQ(model.status, ZEL_ERR_SINGULAR);
    EXPECT_EQ(model.niter, 17); // not changed after a singular matrix
    EXPECT_EQ(model.beta[2], 0.125); // the starting values
}

TEST_F(Fit, MissingStartingValuesAreErrorSix)
{
    build(counts, {xs}, 3, 2);
    model.haveStart = 0;
    model.abortOnError = 0;
    EXPECT_EQ(raised([&] { zel(&data, &model); }), ZEL_ERR_NO_START);
}

TEST_F(Fit, ScalingGivesTheSameEstimatesAndRoundTripsTheStart)
{
    const Column big = {215, 1830, 990, 2710, 1460, 3380, 2240, 4010};
    build(counts, {xs, big}, 3, 2);
    zel(&data, &model);
    const std::vector<double> plain(model.beta + 1, model.beta + 4);
    double **plainCov = dmatrix(3, 3);
    dmatrixCopy(plainCov, model.cov, 3, 3);
    freeZel(&model);
    freeData(&data);

    build(counts, {xs, big}, 3, 2, 50, 1e-12, 1);
    ASSERT_EQ(model.scale, 1);
    zel(&data, &model);
    for (int j = 1; j <= 3; j++) EXPECT_NEAR(model.beta[j], plain[static_cast<size_t>(j - 1)], 1e-9 * (1 + fabs(plain[static_cast<size_t>(j - 1)])));
    // the last IRLS inverse is on the standardized design until carried back
    zelUnscaleEIM(&data, &model);
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 3; j++) EXPECT_NEAR(model.cov[i][j], plainCov[i][j], 1e-8 * fabs(plainCov[i][i]));

    // no update: what went in comes out
    model.iter = 0;
    model.abortOnError = 0;
    model.start[1] = 0.7;
    model.start[2] = -0.3;
    model.start[3] = 0.0021;
    refit();
    EXPECT_NEAR(model.beta[1], 0.7, 1e-14);
    EXPECT_NEAR(model.beta[2], -0.3, 1e-14);
    EXPECT_NEAR(model.beta[3], 0.0021, 1e-16);
}

// --- covariances ---------------------------------------------------------

TEST_F(Fit, ObservedEqualsExpectedInformationForACanonicalLink)
{
    build(counts, {xs}, 3, 2);
    zel(&data, &model);
    zelVariance(&data, &model, data.X);
    // neither information allocates: no block in a level-10 trace or the peak
    int blocks = memid;
    zelHessianEIM(&data, &model, data.X);
    EXPECT_EQ(memid, blocks);
    double **eim = dmatrix(2, 2);
    dmatrixCopy(eim, model.cov, 2, 2);
    blocks = memid;
    zelHessianOIM(&data, &model, data.X);
    EXPECT_EQ(memid, blocks);
    for (int i = 1; i <= 2; i++)
        for (int j = 1; j <= 2; j++) EXPECT_NEAR(model.cov[i][j], eim[i][j], 1e-9 * eim[1][1]);
}

// That clusters are runs is checked for routines 0 and 3 together in
// test_routine_tables.cpp; here the meat over runs of two, by hand.
TEST_F(Fit, SandwichOverPairsSumsTheScoresOfEachPair)
{
    build(counts, {xs}, 3, 2);
    zel(&data, &model);
    zelVariance(&data, &model, data.X);
    const int clusters[] = {1, 1, 2, 2, 3, 3, 4, 4};
    for (int i = 1; i <= data.nobs; i++) data.clusters[i] = clusters[i - 1];
    zelHessianEIM(&data, &model, data.X);
    zelSandwich(&data, &model, data.X);
    const std::vector<double> pairs = {model.cov[1][1], model.cov[1][2], model.cov[2][2]};

    // B = sum over pairs of u u', u the summed scores
    zelHessianEIM(&data, &model, data.X);
    double B[3][3] = {};
    for (int c = 0; c < 4; c++) {
        double u[3] = {};
        for (int i = 2 * c + 1; i <= 2 * c + 2; i++) {
            const double mu = exp(model.beta[1] + model.beta[2] * data.Z[i][1]);
            const double s = (data.y[i] - mu) / mu * mu; // (y - mu)/V x dmu/deta
            u[1] += s;
            u[2] += s * data.Z[i][1];
        }
        for (int a = 1; a <= 2; a++)
            for (int b = 1; b <= 2; b++) B[a][b] += u[a] * u[b];
    }
    double **A = model.cov;
    double V[3][3] = {};
    for (int a = 1; a <= 2; a++)
        for (int b = 1; b <= 2; b++)
            for (int c = 1; c <= 2; c++)
                for (int d = 1; d <= 2; d++) V[a][b] += A[a][c] * B[c][d] * A[b][d];
    EXPECT_NEAR(pairs[0], V[1][1], 1e-12 * V[1][1]);
    EXPECT_NEAR(pairs[1], V[1][2], 1e-12 * V[1][1]);
    EXPECT_NEAR(pairs[2], V[2][2], 1e-12 * V[2][2]);
}

TEST_F(Fit, NegativeDispersionWarnsAndZeroDoesNot)
{
    messageLevel = 2;
    build({1.0, 2.0, 3.0}, {{1.0, 2.0, 3.0}}, 0, 0);
    zel(&data, &model);
    zelVariance(&data, &model, data.X); // a perfect fit: dispersion exactly 0
    EXPECT_EQ(model.disp, 0.0);
    EXPECT_EQ(shown(), "");
    data.rweight[1] = data.rweight[2] = data.rweight[3] = 0.5; // 1.5 - 2 degrees of freedom
    data.y[2] = 2.5;
    zelVariance(&data, &model, data.X);
    EXPECT_LT(model.disp, 0.0);
    EXPECT_EQ(shown(), "Warning: Negative model variance. Possibly an invalid model.\n");
}

// A fit whose converged pass kept eta, mu and var hands them to zelVariance,
// which then makes no pass: the same bits as its own pass, and taken once.
TEST_F(Fit, VarianceTakesTheConvergedPassesValuesToTheBit)
{
    const struct {
        const char *name;
        int family, link;
    } cases[] = {{"logistic", 1, 1}, {"Poisson", 3, 2}, {"gamma, log link", 4, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Column y, x1, x2;
        for (int i = 0; i < 500; i++) {
            const double a = std::sin(1.37 * i + 0.2), b = std::cos(0.71 * i);
            x1.push_back(a);
            x2.push_back(b);
            const double eta = 0.3 + 0.8 * a - 0.5 * b;
            const double u = 0.5 + 0.5 * std::sin(5.3 * i + 1.1);
            y.push_back(c.family == 1   ? (u < 1.0 / (1.0 + std::exp(-eta)) ? 1.0 : 0.0)
                        : c.family == 3 ? std::floor(std::exp(eta) * 2.0 * u + 0.5)
                                        : std::exp(eta) * (0.2 + 1.6 * u));
        }
        build(y, {x1, x2}, c.family, c.link);
        zel(&data, &model);
        ASSERT_EQ(model.status, 0);
        EXPECT_EQ(model.finalAtHand, 1);
        zelVariance(&data, &model, data.X);
        EXPECT_EQ(model.finalAtHand, 0); // taken once
        const int n = data.nobs;
        const Column eta(&model.eta[1], &model.eta[1] + n), mu(&model.mu[1], &model.mu[1] + n),
            var(&model.var[1], &model.var[1] + n);
        const double disp = model.disp, dev = model.dev;
        zelVariance(&data, &model, data.X); // its own pass
        EXPECT_EQ(std::memcmp(eta.data(), &model.eta[1], eta.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(mu.data(), &model.mu[1], mu.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(var.data(), &model.var[1], var.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&disp, &model.disp, sizeof disp), 0);
        EXPECT_EQ(std::memcmp(&dev, &model.dev, sizeof dev), 0);
        freeZel(&model);
        freeData(&data);
        data = Data{};
    }
}

// --- routine 0 in-process -------------------------------------------------

class Routine : public KestraTest {
public:
    // Poisson counts on xs, clusters in pairs (variable 3), b and V for two
    // coefficients; routine 0's arguments at level 1 with covType.
    static std::vector<std::string> prepare(khost::Host &target, const std::string &covType)
    {
        target.variables = {counts, xs, Column(8, 1.0), {1, 1, 2, 2, 3, 3, 4, 4}, Column(8, 0.0),
                            Column(8, 1.0), Column(8, 1.0)};
        target.matrices["b"] = khost::Matrix(1, 2);
        target.matrices["V"] = khost::Matrix(2, 2);
        return args("1", covType);
    }

protected:
    void SetUp() override
    {
        KestraTest::SetUp();
        prepare(host, "0");
    }
    static std::vector<std::string> args(const std::string &debug, const std::string &covType,
                                         const std::string &betaname = "b")
    {
        return {"0", debug, "3", "0", "2", "0", "1e-10", "50", "0", covType, "20", "0", "7",
                "2", "8", betaname, "V", ".", "1"};
    }
};

// A fit stopped by the iteration limit hands back its last iterate: the
// estimates, the summary locals and the covariance at them, then status 4
// with the message; a bootstrap has no estimate to resample around and
// hands back nothing.
TEST_F(Routine, AnUnconvergedFitHandsBackItsLastIterateWithStatusFour)
{
    for (const char *covType : {"0", "2", "5", "6"}) {
        host.matrices["b"] = khost::Matrix(1, 2);
        host.matrices["V"] = khost::Matrix(2, 2);
        auto a = args("1", covType);
        a[7] = "2"; // iter
        const auto r = host.run(a);
        EXPECT_EQ(r.status, "4") << covType;
        // the run goes on to its end, which closes the display's line
        EXPECT_EQ(r.display(), "Error: Failed to converge in ZEL after 2 iterations.\n\n") << covType;
        EXPECT_NE(host.matrices["b"].at(0, 1), 0.0) << covType;
        EXPECT_GT(host.matrices["V"].at(1, 1), 0.0) << covType;
        EXPECT_EQ(r.locals.at("_iter"), "2") << covType;
        EXPECT_EQ(r.locals.count("_dev_full"), 1u) << covType;
    }
    host.matrices["b"] = khost::Matrix(1, 2);
    auto a = args("1", "1");
    a[7] = "2";
    const auto r = host.run(a);
    EXPECT_EQ(r.status, "4");
    EXPECT_EQ(host.matrices["b"].at(0, 1), 0.0);
    EXPECT_EQ(r.locals.size(), 1u); // "_status" alone
}

// Each double result also arrives at full precision: "%.17g" reads back
// as the very double, where "%f" keeps six decimals.
TEST_F(Routine, DoubleResultsArriveAtFullPrecisionToo)
{
    const auto r = host.run(args("1", "0"));
    ASSERT_EQ(r.status, "0") << r.display();
    const double dev = std::stod(r.locals.at("_dev_full"));
    char sixDecimals[64];
    snprintf(sixDecimals, sizeof sixDecimals, "%f", dev);
    EXPECT_EQ(r.locals.at("_dev"), sixDecimals);
    char exact[64];
    snprintf(exact, sizeof exact, "%.17g", dev);
    EXPECT_EQ(r.locals.at("_dev_full"), exact);
    EXPECT_NE(std::stod(r.locals.at("_dev")), dev);
    EXPECT_EQ(r.locals.count("_disp_full"), 1u);
}

TEST_F(Routine, StartingValuesThatCannotBeReadEndWithTheHostsCode)
{
    const auto r = host.run(args("1", "2", "nope"));
    EXPECT_EQ(r.status, "111");
    EXPECT_EQ(r.display(), "Error: Cannot load Stata beta in 'nope'\n");
}

TEST_F(Routine, NoParametersFitsTheOffsetAloneAndStoresNoElements)
{
    // nvars 1 without an intercept: p = 0, eta = offset = 0, mu = 1
    host.variables.erase(host.variables.begin() + 1);
    host.matrices["V"].at(0, 0) = 99.0;
    double dev = 0.0;
    for (double y : counts) dev += y == 0.0 ? 2.0 : 2.0 * (y * log(y) - (y - 1.0));
    for (const char *covType : {"0", "2", "6"}) {
        auto a = args("1", covType);
        a[13] = "1";
        a[18] = "0";
        const auto r = host.run(a);
        EXPECT_EQ(r.status, "0") << covType << r.display();
        EXPECT_EQ(r.locals.at("_iter"), "3"); // iteration 1 starts from the data
        EXPECT_NEAR(std::stod(r.locals.at("_dev")), dev, 1e-6);
        EXPECT_EQ(host.matrices["V"].at(0, 0), 99.0);
        EXPECT_EQ(host.matrices["b"].at(0, 0), 0.0);
    }
}

TEST_F(Routine, BootstrapWritesItsReplicatesAndRefusesAnUnwritableFile)
{
    const std::string path = ::testing::TempDir() + "kestra_glm_boot.txt";
    std::vector<std::string> a = args("3", "1");
    a[17] = "@" + path; // the first character is dropped
    auto r = host.run(a);
    EXPECT_EQ(r.status, "0") << r.display();
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int lines = 0;
    double slope, intercept;
    int iterations;
    while (fscanf(f, "%lf, %lf, %d\n", &slope, &intercept, &iterations) == 3) {
        lines++;
        EXPECT_GT(iterations, 1);
    }
    fclose(f);
    remove(path.c_str());
    EXPECT_EQ(lines, 20);
    EXPECT_NE(r.display().find("Writing bootstrap parameters to file '" + path + "'."), std::string::npos);

    a[17] = "@/no/such/folder/boot.txt";
    host.matrices["b"].at(0, 1) = 0.0;
    r = host.run(a);
    EXPECT_EQ(r.status, "2");
    EXPECT_NE(host.matrices["b"].at(0, 1), 0.0); // the estimates were stored first
    EXPECT_NE(r.display().find("Error: Bootstrap parameter file '/no/such/folder/boot.txt' open failure."),
              std::string::npos);
}

TEST_F(Routine, TraceOfAFitAndItsSandwichAtLevelSix)
{
    const auto r = host.run(args("6", "6"));
    EXPECT_EQ(r.status, "0");
    expectGolden("glm_trace_level6", r.display());
}

TEST_F(Routine, NoObservationsIsASingularFitAndNoParametersNoBootstrap)
{
    std::vector<std::string> a = args("1", "2");
    a[14] = "0"; // nobs
    auto r = host.run(a);
    EXPECT_EQ(r.status, "3");
    EXPECT_EQ(r.display(), "Error: Singular matrix in ZEL.\n");
    a[8] = "1"; // scaling: the design has no rows to standardize
    EXPECT_EQ(host.run(a).status, "3");

    a = args("1", "1");
    a[13] = "1"; // nvars 1 without an intercept: no parameter to resample
    a[18] = "0";
    r = host.run(a);
    EXPECT_EQ(r.status, "28");
    EXPECT_EQ(memcount, 0);
}

} // namespace

std::vector<std::string> prepareGlmRoutine(khost::Host &host, const std::string &covType)
{
    return Routine::prepare(host, covType);
}
