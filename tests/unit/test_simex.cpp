// SIMEX: the extrapolants, the simulation loop with its failure accounting
// and exit step, the bootstrap callback, and routine 2 in-process.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "rand.h"
#include "routines.h"
#include "simex.h"

namespace {

using Table = std::vector<std::vector<double>>;

// --- extrapolants -----------------------------------------------------------

// A SIMEX record holding only what the extrapolants read: the grid, the
// level estimates (one column per parameter) and the scratch matrices.
class Extrapolant : public KestraTest {
protected:
    void build(const std::vector<double> &grid, const Table &columns, int method = SIMEX_QUADRATIC,
               int nlreps = 50)
    {
        const int nl = static_cast<int>(grid.size());
        const int p = static_cast<int>(columns.size());
        data = Data{};
        data.p = p;
        model = ZelModel{};
        model.beta = dvector(p);
        for (int j = 1; j <= p; j++) model.beta[j] = 99.0;
        sim = SimexModel{};
        sim.nlambda = nl;
        sim.lambda = dvector(nl);
        sim.lbeta = dmatrix(nl, p);
        for (int k = 1; k <= nl; k++) {
            sim.lambda[k] = grid[static_cast<size_t>(k - 1)];
            for (int j = 1; j <= p; j++)
                sim.lbeta[k][j] = columns[static_cast<size_t>(j - 1)][static_cast<size_t>(k - 1)];
        }
        sim.xdesign = dmatrix(nl, 4);
        sim.xcross = dmatrix(4, 4);
        sim.method = method;
        sim.nleps = 1e-12;
        sim.nlreps = nlreps;
    }
    double beta(int j) const { return model.beta[j]; }

    Data data{};
    ZelModel model{};
    SimexModel sim{};
};

const std::vector<double> FIVE_LEVELS = {0.0, 0.5, 1.0, 1.5, 2.0};

// y = a + b / (c + lambda) over a grid
std::vector<double> rational(double a, double b, double c, const std::vector<double> &grid)
{
    std::vector<double> y;
    for (double l : grid) y.push_back(a + b / (c + l));
    return y;
}

TEST_F(Extrapolant, PolynomialsThroughTheWorkedExamples)
{
    // parameter 1: 1, 0.5, 0.25 -> q(x) = 1 - 0.625x + 0.125x^2; parameter 2: a line
    build({0.0, 1.0, 2.0}, {{1.0, 0.5, 0.25}, {2.385, 1.885, 1.385}});
    simex_quadratic(&data, &model, &sim);
    EXPECT_DOUBLE_EQ(beta(1), 1.75);
    EXPECT_NEAR(beta(2), 2.885, 1e-14);
    EXPECT_NEAR(sim.xcross[3][4], 0.0, 1e-14); // the line's quadratic coefficient
    simex_linear(&data, &model, &sim);
    EXPECT_DOUBLE_EQ(beta(1), 4.0 / 3.0);
    EXPECT_NEAR(beta(2), 2.885, 1e-14);

    // exactly linear on five levels: both give the line's value at -1
    build(FIVE_LEVELS, {{-0.75, -0.375, 0.0, 0.375, 0.75}});
    simex_linear(&data, &model, &sim);
    EXPECT_NEAR(beta(1), -1.5, 1e-14);
    simex_quadratic(&data, &model, &sim);
    EXPECT_NEAR(beta(1), -1.5, 1e-14);
    EXPECT_EQ(model.status, 0);
}

TEST_F(Extrapolant, RationalRecoversAnExactRationalFunction)
{
    build(FIVE_LEVELS, {rational(1.0, 2.0, 3.0, FIVE_LEVELS), rational(-0.5, 1.5, 2.385, FIVE_LEVELS)},
          SIMEX_RATIONAL);
    simex_nonlinear(&data, &model, &sim);
    EXPECT_EQ(model.status, 0);
    EXPECT_EQ(sim.method, SIMEX_RATIONAL);
    EXPECT_NEAR(beta(1), 2.0, 1e-10);
    EXPECT_NEAR(beta(2), -0.5 + 1.5 / 1.385, 1e-10);
    EXPECT_EQ(shown(), "");
}

TEST_F(Extrapolant, TooFewLevelsWarnForEveryParameterThenErrorTwelve)
{
    messageLevel = 2;
    struct Case {
        std::vector<double> grid;
        void (*extrapolate)(Data *, ZelModel *, SimexModel *);
        const char *name;
    };
    const Case cases[] = {
        {{1.0}, simex_linear, "Linear"},
        {{1.0}, simex_quadratic, "Quadratic"},
        {{0.5, 2.0}, simex_quadratic, "Quadratic"},
        {{2.0, 2.0, 2.0}, simex_quadratic, "Quadratic"}, // three levels, one distinct
    };
    for (const Case &c : cases) {
        Table columns(2, std::vector<double>(c.grid.size(), 0.5));
        build(c.grid, columns);
        clearShown();
        EXPECT_EQ(raised([&] { c.extrapolate(&data, &model, &sim); }), ZEL_ERR_EXTRAPOLANT);
        const std::string n = c.name;
        EXPECT_EQ(shown(), "Warning: SIMEX/" + n + " estimation failed for parameter 1\n" +
                               "Warning: SIMEX/" + n + " estimation failed for parameter 2\n" +
                               "Error: SIMEX/" + n + " failed. Unable to estimate all parameters.\n")
            << c.grid.size() << " levels";
        EXPECT_EQ(beta(1), 0.0);
        EXPECT_EQ(beta(2), 0.0);
    }
    // two distinct levels are enough for the line
    build({0.5, 2.0}, {{1.0, 0.25}});
    simex_linear(&data, &model, &sim);
    EXPECT_DOUBLE_EQ(beta(1), 1.75);
}

TEST_F(Extrapolant, RationalFallsBackToTheQuadratic)
{
    messageLevel = 2;
    const std::vector<double> grid = {0.0, 1.0, 2.0};
    const Table columns = {{1.0, 0.5, 0.25}, rational(1.0, 2.0, 3.0, grid)};
    struct Case {
        std::vector<double> grid;
        int nlreps;
        const char *why;
    };
    const Case cases[] = {
        {grid, 0, "no iteration allowed"},
        {{1.0, 2.0, 3.0}, 50, "largest level three times the smallest: no start"},
    };
    for (const Case &c : cases) {
        build(c.grid, columns, SIMEX_RATIONAL, c.nlreps);
        clearShown();
        simex_nonlinear(&data, &model, &sim);
        EXPECT_EQ(shown(), "Warning: SIMEX/Rational failed. Switching to quadratic extrapolant.\n") << c.why;
        EXPECT_EQ(sim.method, SIMEX_QUADRATIC) << c.why;
        EXPECT_EQ(model.status, 0) << c.why;
        const double fallback1 = beta(1), fallback2 = beta(2);
        simex_quadratic(&data, &model, &sim);
        EXPECT_EQ(fallback1, beta(1)) << c.why;
        EXPECT_EQ(fallback2, beta(2)) << c.why;
    }
}

TEST_F(Extrapolant, InsideABootstrapFailuresReturnTheirStatusSilently)
{
    messageLevel = 2;
    // polynomial: status 12 at the first failing parameter, the later ones untouched
    build({1.0}, {{0.5}, {0.5}});
    model.bootstrapping = 1;
    simex_linear(&data, &model, &sim);
    EXPECT_EQ(model.status, ZEL_ERR_EXTRAPOLANT);
    EXPECT_EQ(beta(1), 0.0);
    EXPECT_EQ(beta(2), 99.0);

    // rational: status 13 and no fallback
    build({0.0, 1.0, 2.0}, {{1.0, 0.5, 0.25}}, SIMEX_RATIONAL, 0);
    model.bootstrapping = 1;
    simex_nonlinear(&data, &model, &sim);
    EXPECT_EQ(model.status, ZEL_ERR_RATIONAL);
    EXPECT_EQ(sim.method, SIMEX_RATIONAL);
    EXPECT_EQ(beta(1), 0.0);

    // a singular parabola still falls back, and the quadratic then fails with 12
    build({0.5, 2.0}, {{1.0, 0.25}}, SIMEX_RATIONAL);
    model.bootstrapping = 1;
    simex_nonlinear(&data, &model, &sim);
    EXPECT_EQ(model.status, ZEL_ERR_EXTRAPOLANT);
    EXPECT_EQ(sim.method, SIMEX_QUADRATIC);
    EXPECT_EQ(shown(), "Warning: SIMEX/Rational failed. Switching to quadratic extrapolant.\n");
}

// rational-each: the rational fit where it converges, the parabola for each
// parameter where not (a straight line gives the rational start no finite
// pole), where the plain rational sends every parameter to the parabola.
TEST_F(Extrapolant, RationalEachFallsBackParameterByParameter)
{
    messageLevel = 3;
    std::vector<double> line;
    for (double l : FIVE_LEVELS) line.push_back(1.0 + 0.5 * l);
    const Table columns = {rational(1.0, 2.0, 3.0, FIVE_LEVELS), line, rational(-0.5, 1.25, 2.5, FIVE_LEVELS)};

    build(FIVE_LEVELS, columns, SIMEX_RATIONAL_EACH);
    sim.forms = ivector(3);
    simex_nonlinear_each(&data, &model, &sim);
    EXPECT_EQ(model.status, ZEL_OK);
    EXPECT_EQ(sim.method, SIMEX_RATIONAL_EACH);
    EXPECT_NEAR(beta(1), 2.0, 1e-10);
    EXPECT_NEAR(beta(2), 0.5, 1e-12);
    EXPECT_NEAR(beta(3), -0.5 + 1.25 / 1.5, 1e-10);
    EXPECT_EQ(sim.forms[1], SIMEX_RATIONAL);
    EXPECT_EQ(sim.forms[2], SIMEX_QUADRATIC);
    EXPECT_EQ(sim.forms[3], SIMEX_RATIONAL);
    EXPECT_EQ(shown(), "SIMEX/Rational failed for parameter 2; it takes the quadratic extrapolant.\n");
    const double each1 = beta(1);

    // the plain rational: the one failure sends every parameter to the parabola
    build(FIVE_LEVELS, columns, SIMEX_RATIONAL);
    simex_nonlinear(&data, &model, &sim);
    EXPECT_EQ(sim.method, SIMEX_QUADRATIC);
    EXPECT_GT(fabs(beta(1) - each1), 0.05);

    // inside a bootstrap the fallback is silent and fails nothing; a
    // singular parabola ends the call with 12
    clearShown();
    build(FIVE_LEVELS, columns, SIMEX_RATIONAL_EACH);
    sim.forms = ivector(3);
    sim.forms[2] = -1;
    model.bootstrapping = 1;
    simex_nonlinear_each(&data, &model, &sim);
    EXPECT_EQ(model.status, ZEL_OK);
    EXPECT_NEAR(beta(2), 0.5, 1e-12);
    EXPECT_EQ(sim.forms[2], -1); // the full sample's forms stay
    EXPECT_EQ(shown(), "");
    build({0.5, 2.0}, {{1.0, 0.25}, {1.0, 0.5}}, SIMEX_RATIONAL_EACH);
    model.bootstrapping = 1;
    simex_nonlinear_each(&data, &model, &sim);
    EXPECT_EQ(model.status, ZEL_ERR_EXTRAPOLANT);
    EXPECT_EQ(beta(2), 99.0);

    // outside one, every singular parameter is warned, then error 12
    messageLevel = 2;
    build({0.5, 2.0}, {{1.0, 0.25}, {1.0, 0.5}}, SIMEX_RATIONAL_EACH);
    EXPECT_EQ(raised([&] { simex_nonlinear_each(&data, &model, &sim); }), ZEL_ERR_EXTRAPOLANT);
    EXPECT_EQ(shown(), "Warning: SIMEX/Quadratic estimation failed for parameter 1\n"
                       "Warning: SIMEX/Quadratic estimation failed for parameter 2\n"
                       "Error: SIMEX/Rational-each failed. Unable to estimate all parameters.\n");
}

// The one-parameter curves the extrapolants are made of: each form's curve
// at -1 is, to the bit, what its extrapolant reports.
TEST_F(Extrapolant, EachCurveAtMinusOneIsTheExtrapolantsEstimate)
{
    const Table columns = {rational(1.0, 2.0, 3.0, FIVE_LEVELS), {0.9, 0.7, 0.62, 0.51, 0.47}};
    struct Case {
        int form;
        void (*extrapolate)(Data *, ZelModel *, SimexModel *);
    };
    const Case cases[] = {{SIMEX_LINEAR, simex_linear},
                          {SIMEX_QUADRATIC, simex_quadratic},
                          {SIMEX_RATIONAL, simex_nonlinear}};
    for (const Case &c : cases) {
        build(FIVE_LEVELS, columns, c.form);
        c.extrapolate(&data, &model, &sim);
        ASSERT_EQ(sim.method, c.form);
        for (int j = 1; j <= 2; j++) {
            SimexCurve curve{};
            ASSERT_EQ(simexCurveFit(c.form, j, sim.nlambda, sim.lambda, sim.lbeta, sim.nleps, sim.nlreps,
                                    sim.xdesign, sim.xcross, &curve),
                      SIMEX_CURVE_DONE);
            EXPECT_EQ(curve.form, c.form);
            EXPECT_EQ(simexCurveAt(&curve, -1.0), beta(j)) << c.form << " " << j;
        }
    }
    // a pole of the rational form has no value
    const SimexCurve pole{SIMEX_RATIONAL, 1.0, 2.0, 3.0};
    EXPECT_TRUE(std::isnan(simexCurveAt(&pole, -3.0)));
}

// tests/reference/simex/extrapolants.csv (tools/simex_reference.R): level
// estimates of several parameters over one grid and R's extrapolations.
TEST_F(Extrapolant, AgreeWithRsFits)
{
    std::ifstream in(std::string(KESTRA_TESTS_DIR) + "/reference/simex/extrapolants.csv");
    ASSERT_TRUE(in.good());
    std::string line;
    std::getline(in, line); // header: name, the levels, then linear, quadratic, rational
    std::vector<double> grid;
    {
        std::istringstream header(line);
        std::string field;
        std::getline(header, field, ',');
        while (std::getline(header, field, ',') && field.rfind("lambda=", 0) == 0)
            grid.push_back(std::stod(field.substr(7)));
    }
    ASSERT_EQ(grid.size(), 5u);
    Table columns, expected;
    std::vector<std::string> names;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream row(line);
        std::string field;
        std::getline(row, field, ',');
        names.push_back(field);
        std::vector<double> values;
        while (std::getline(row, field, ',')) values.push_back(std::stod(field));
        ASSERT_EQ(values.size(), grid.size() + 3) << names.back();
        columns.emplace_back(values.begin(), values.begin() + 5);
        expected.emplace_back(values.begin() + 5, values.end());
    }
    ASSERT_GE(columns.size(), 3u);

    build(grid, columns, SIMEX_LINEAR);
    void (*extrapolants[])(Data *, ZelModel *, SimexModel *) = {simex_linear, simex_quadratic,
                                                                simex_nonlinear};
    for (int e = 0; e < 3; e++) {
        sim.method = e == 2 ? SIMEX_RATIONAL : SIMEX_LINEAR;
        extrapolants[e](&data, &model, &sim);
        ASSERT_EQ(model.status, 0);
        for (size_t j = 0; j < columns.size(); j++) {
            const double want = expected[j][static_cast<size_t>(e)];
            EXPECT_NEAR(beta(static_cast<int>(j) + 1), want, 1e-9 * (fabs(want) + 1.0))
                << names[j] << ", extrapolant " << e;
        }
    }
    EXPECT_EQ(sim.method, SIMEX_RATIONAL); // every rational fit converged
}

// --- the jackknife variance ---------------------------------------------------

// Levels whose variances meanCov - S are known curves: the estimates of
// level k are a fixed pattern times s_k (so S_k = s_k^2 S0) and meanCov
// adds S_k to the curve's value.  One table of forms and curves.
class Jackknife : public KestraTest {
protected:
    // curve(element, lambda) gives the variance (lower triangle, p = 2:
    // elements 11, 21, 22); a level with lambda 0 simulates nothing.
    SimexJackknifeFit run(int form, const std::vector<double> &grid,
                          double (*curve)(int row, int col, double lambda))
    {
        const int p = 2, reps = 4, nl = static_cast<int>(grid.size());
        const double pattern[2][4] = {{1.0, 2.385, -0.5, 0.75}, {0.3, -1.2, 2.0, 0.41}};
        lambda = dvector(nl);
        meanCov.assign(static_cast<size_t>(nl) + 1, nullptr);
        estimates.assign(static_cast<size_t>(nl) + 1, nullptr);
        counts.assign(static_cast<size_t>(nl) + 1, 0);
        for (int k = 1; k <= nl; k++) {
            const double l = grid[static_cast<size_t>(k - 1)];
            lambda[k] = l;
            const double s = 1.0 + l;
            double **m = dmatrix(p, p);
            double **e = dmatrix(p, reps);
            double mean[2] = {0.0, 0.0};
            for (int j = 0; j < p; j++)
                for (int r = 0; r < reps; r++) {
                    e[j + 1][r + 1] = pattern[j][r] * s;
                    mean[j] += pattern[j][r] / reps;
                }
            for (int j = 1; j <= p; j++)
                for (int c = 1; c <= p; c++) {
                    double cross = 0.0;
                    for (int r = 0; r < reps; r++)
                        cross += (pattern[j - 1][r] - mean[j - 1]) * (pattern[c - 1][r] - mean[c - 1]);
                    const double S = l == 0.0 ? 0.0 : s * s * cross / (reps - 1);
                    m[j][c] = curve(j > c ? j : c, j > c ? c : j, l) + S;
                }
            meanCov[static_cast<size_t>(k)] = m;
            estimates[static_cast<size_t>(k)] = e;
            counts[static_cast<size_t>(k)] = l == 0.0 ? 0 : reps;
        }
        simexJackknifeWorkInit(&work, nl, p);
        V = dmatrix(p, p);
        return simexJackknife(form, p, nl, lambda, meanCov.data(), estimates.data(), counts.data(),
                              1e-12, 50, &work, V);
    }
    double *lambda = nullptr;
    std::vector<double **> meanCov, estimates;
    std::vector<int> counts;
    SimexJackknifeWork work{};
    double **V = nullptr;
};

double quadraticCurve(int row, int col, double l)
{
    const double c[3][3] = {{2.0, 0.5, 0.25}, {0.4, -0.1, 0.05}, {3.0, 1.0, -0.125}};
    const int e = row == 1 ? 0 : (col == 1 ? 1 : 2);
    return c[e][0] + c[e][1] * l + c[e][2] * l * l;
}
double linearCurve(int row, int col, double l)
{
    return quadraticCurve(row, col, 0.0) + (row + col) * 0.3 * l;
}
double rationalCurve(int row, int col, double l)
{
    return row == col ? 1.0 + row + (0.5 + 0.25 * col) / (2.5 + row + l) : 0.3 + 0.5 / (3.0 + l);
}
// element 21 constant: its rational fit has nothing to settle on
double rationalExceptOne(int row, int col, double l)
{
    return row == 2 && col == 1 ? 0.2 : rationalCurve(row, col, l);
}
// variances 1 and 1 with covariance 3 at -1: not positive definite
double indefiniteCurve(int row, int col, double l)
{
    return row == col ? 1.0 + l : 3.0 - l;
}

TEST_F(Jackknife, EachFormTakesTheLevelsVariancesToMinusOne)
{
    const std::vector<double> grid = {0.0, 0.5, 1.0, 1.5, 2.0};
    struct Case {
        int form;
        double (*curve)(int, int, double);
        int form_taken, quadratic, definite;
        double (*expected)(int, int, double);
    };
    const Case cases[] = {
        {SIMEX_QUADRATIC, quadraticCurve, SIMEX_QUADRATIC, 0, 1, quadraticCurve},
        {SIMEX_LINEAR, linearCurve, SIMEX_LINEAR, 0, 1, linearCurve},
        {SIMEX_RATIONAL, rationalCurve, SIMEX_RATIONAL, 0, 1, rationalCurve},
        {SIMEX_RATIONAL_EACH, rationalCurve, SIMEX_RATIONAL_EACH, 0, 1, rationalCurve},
        // one element fails: every element quadratic, or that one alone
        {SIMEX_RATIONAL, rationalExceptOne, SIMEX_QUADRATIC, 3, 1, nullptr},
        {SIMEX_RATIONAL_EACH, rationalExceptOne, SIMEX_RATIONAL_EACH, 1, 1, rationalExceptOne},
        {SIMEX_QUADRATIC, indefiniteCurve, SIMEX_QUADRATIC, 0, 0, indefiniteCurve},
    };
    for (const Case &c : cases) {
        const SimexJackknifeFit fit = run(c.form, grid, c.curve);
        SCOPED_TRACE(c.form);
        EXPECT_EQ(fit.status, SIMEX_CURVE_DONE);
        EXPECT_EQ(fit.form, c.form_taken);
        EXPECT_EQ(fit.quadratic, c.quadratic);
        EXPECT_EQ(fit.definite, c.definite);
        EXPECT_EQ(V[1][2], V[2][1]);
        if (c.expected == nullptr) continue;
        for (int j = 1; j <= 2; j++)
            for (int l = 1; l <= j; l++) EXPECT_NEAR(V[j][l], c.expected(j, l, -1.0), 1e-9) << j << l;
    }
    // every element quadratic: as a quadratic fit of the curves' levels
    const SimexJackknifeFit fallback = run(SIMEX_QUADRATIC, grid, rationalExceptOne);
    double **quadratic = dmatrix(2, 2);
    dmatrixCopy(quadratic, V, 2, 2);
    run(SIMEX_RATIONAL, grid, rationalExceptOne);
    EXPECT_EQ(fallback.quadratic, 0);
    for (int j = 1; j <= 2; j++)
        for (int l = 1; l <= 2; l++) EXPECT_EQ(V[j][l], quadratic[j][l]);
}

TEST_F(Jackknife, TooFewLevelsLeaveTheElementsZero)
{
    const SimexJackknifeFit fit = run(SIMEX_QUADRATIC, {0.0, 1.0}, quadraticCurve);
    EXPECT_EQ(fit.status, SIMEX_CURVE_SINGULAR);
    EXPECT_EQ(fit.definite, 0);
    EXPECT_EQ(V[1][1], 0.0);
    EXPECT_EQ(V[2][1], 0.0);
}

TEST(SimexSort, AscendingWithNotANumberLast)
{
    double v[] = {2.385, -1.0, NAN, 0.5, -1.0, -0.0};
    qsort(v, 6, sizeof v[0], qsortDouble);
    EXPECT_EQ(v[0], -1.0);
    EXPECT_EQ(v[1], -1.0);
    EXPECT_EQ(v[2], 0.0);
    EXPECT_EQ(v[3], 0.5);
    EXPECT_EQ(v[4], 2.385);
    EXPECT_TRUE(std::isnan(v[5]));
    const double a = 1.0, b = 2.0;
    EXPECT_EQ(qsortDouble(&a, &b), -1);
    EXPECT_EQ(qsortDouble(&b, &a), 1);
    EXPECT_EQ(qsortDouble(&a, &a), 0);
}

// --- the estimator ------------------------------------------------------------

// Twelve Poisson counts, an error-free z and two replicates of the
// error-prone x (variables 3 and 4).
const std::vector<double> Y = {0, 0, 1, 3, 1, 4, 1, 1, 0, 0, 0, 2};
const std::vector<double> Z = {1.306, -0.903, -1.693, -1.617, -2.013, 0.011,
                               -0.082, 0.778, -0.458, -1.548, 0.636, 1.075};
const std::vector<double> W1 = {0.005, -0.474, -0.872, 1.747, -1.321, 1.209,
                                0.4,   -0.061, 0.379,  -1.915, -0.242, -0.969};
const std::vector<double> W2 = {-0.318, 0.202, -0.229, 2.97,  -1.259, 1.887,
                                -1.105, 0.508, -0.665, -2.037, -0.295, -0.02};
// a second error-prone covariate, for px = 2
const std::vector<double> V1 = {1.12, -0.35, 0.64, 2.01, -0.88, 0.47, 1.93, -1.26, 0.05, 0.71, -0.44, 1.38};
const std::vector<double> V2 = {0.87, -0.12, 0.95, 1.62, -1.31, 0.23, 1.55, -0.94, 0.41, 0.36, -0.71, 1.09};

struct SimexCase {
    std::vector<double> grid = {0.0, 1.0, 2.0};
    int reps = 3;
    int mean = SIMEX_SUMMARY_MEAN;
    int method = SIMEX_QUADRATIC;
    int covType = 0;
    int uutype = 1;
    Table suu;       // the host's Suu when uutype is 0
    int px = 1;
    int family = 3;  // Poisson
    int link = 2;    // log
    int iter = 50;
    int scale = 0;
    std::vector<double> y = Y;
};

class Estimator : public KestraTest {
protected:
    // Builds the three records as routine 2 does, from the host's data.
    void build(const SimexCase &s)
    {
        const int n = static_cast<int>(s.y.size());
        const int p = 2 + s.px;
        host.variables = {s.y, Z, W1, W2};
        if (s.px == 2) {
            host.variables.push_back(V1);
            host.variables.push_back(V2);
        }
        khost::Matrix w(1, s.px + 1);
        for (int l = 1; l <= s.px; l++) w.at(0, l) = 2;
        host.matrices["w"] = w;
        double **Suu = nullptr;
        if (s.uutype == 0) {
            khost::Matrix m(s.px, s.px);
            for (int a = 0; a < s.px; a++)
                for (int b = 0; b < s.px; b++)
                    m.at(a, b) = s.suu[static_cast<size_t>(a)][static_cast<size_t>(b)];
            host.matrices["suu"] = m;
            initStataSuu("suu", s.px, 0, &Suu);
        }
        const int nl = static_cast<int>(s.grid.size());
        double *lambda = dvector(nl);
        for (int k = 1; k <= nl; k++) lambda[k] = s.grid[static_cast<size_t>(k - 1)];
        initSimex(&data, &sim, s.family, s.covType, n, 0, p, 1, 1, s.px, s.uutype, Suu, s.mean,
                  s.method, s.reps, lambda, nl, 1e-10, 50);
        initStataZELData(&data, s.family);
        initStataWData(&data, "w");
        double *start = dvector(p);
        for (int j = 1; j <= p; j++) start[j] = START[j - 1];
        initZel(&data, &model, 0, s.family, s.link, 0.0, 0.0, 1e-10, s.iter, 1, start, s.covType,
                s.covType == COV_BOOTSTRAP ? 5 : 0, 0.0, nullptr, s.scale);
        makew(&data, &model, nullptr);
    }
    // Builds and runs simex from a freshly seeded stream; returns lbeta.
    Table run(const SimexCase &s, int seed = 2385)
    {
        build(s);
        sunif(seed);
        simex(&data, &model, &sim);
        return lbeta();
    }
    Table lbeta() const
    {
        Table rows;
        for (int k = 1; k <= sim.nlambda; k++) rows.emplace_back(&sim.lbeta[k][1], &sim.lbeta[k][1] + data.p);
        return rows;
    }
    std::vector<double> vec(const double *v) const { return std::vector<double>(&v[1], &v[1] + data.p); }
    static constexpr double START[4] = {0.25, -0.5, 0.75, 0.125};
    Data data{};
    ZelModel model{};
    SimexModel sim{};
};

TEST_F(Estimator, NaiveEstimateIsTheFitOnTheReplicateMeansAndTheExitStepRestores)
{
    for (int scale : {0, 1}) {
        SimexCase s;
        s.scale = scale;
        s.grid = {1.0, 0.0, 2.0};
        const Table rows = run(s);
        EXPECT_EQ(model.status, 0);
        EXPECT_EQ(rows[1], vec(sim.naive)) << "the level-0 row is the naive estimate";
        // exit step: the caller's start and flags are back
        EXPECT_EQ(model.abortOnError, 1);
        EXPECT_EQ(model.scaleZ, 1);
        EXPECT_EQ(model.haveStart, 1);
        EXPECT_EQ(vec(model.start), std::vector<double>(START, START + 3));
        EXPECT_EQ(model.nfits, 1 + 2 * 3);

        // the same records refitted as a plain GLM on Wbar, whatever simex left in the design
        const std::vector<double> naive = vec(sim.naive);
        makew(&data, &model, data.X);
        zel(&data, &model);
        EXPECT_EQ(vec(model.beta), naive) << "scale " << scale;
        EXPECT_DOUBLE_EQ(data.X[4][1], (1.747 + 2.97) / 2);
    }
    // and R's fit on the same means (glm(y ~ z + wbar, poisson)) to 1e-6
    EXPECT_NEAR(sim.naive[1], -0.1052062, 1e-6);
    EXPECT_NEAR(sim.naive[2], 0.0754920, 1e-6);
    EXPECT_NEAR(sim.naive[3], 0.6461323, 1e-6);
}

TEST_F(Estimator, ALevelZeroDrawsNothingAndASeedRepeatsTheRun)
{
    SimexCase s;
    s.method = SIMEX_LINEAR;
    s.grid = {1.0, 2.0};
    const Table without = run(s);
    s.grid = {0.0, 1.0, 2.0};
    const Table with = run(s);
    EXPECT_EQ(with[1], without[0]);
    EXPECT_EQ(with[2], without[1]);
    const std::vector<double> beta = vec(model.beta);
    EXPECT_EQ(run(s), with);
    EXPECT_EQ(vec(model.beta), beta);
    EXPECT_NE(run(s, 2386), with);
}

TEST_F(Estimator, MedianAndMeanSummariesOfTheSameFits)
{
    // With one nonzero level the last level's fits stay in repbeta, sorted.
    for (int reps : {1, 3, 4}) {
        SimexCase s;
        s.grid = {0.0, 1.5};
        s.method = SIMEX_LINEAR;
        s.reps = reps;
        s.mean = 1;
        const Table median = run(s);
        for (int l = 1; l <= 3; l++) {
            const double *fits = sim.repbeta[l];
            for (int i = 2; i <= reps; i++) EXPECT_LE(fits[i - 1], fits[i]);
            const double middle = reps == 4 ? 0.5 * (fits[2] + fits[3]) : fits[(reps + 1) / 2];
            EXPECT_EQ(median[1][static_cast<size_t>(l - 1)], middle) << "reps " << reps;
        }
        double sums[4] = {0, 0, 0, 0};
        for (int l = 1; l <= 3; l++)
            for (int i = 1; i <= reps; i++) sums[l] += sim.repbeta[l][i];

        s.mean = SIMEX_SUMMARY_MEAN;
        const Table mean = run(s);
        EXPECT_EQ(sim.repbeta, nullptr);
        for (int l = 1; l <= 3; l++)
            EXPECT_NEAR(mean[1][static_cast<size_t>(l - 1)], sums[l] / reps, 1e-14) << "reps " << reps;
    }
    // any "mean" but 0 takes the median, with its matrix
    SimexCase s;
    s.mean = 2;
    s.reps = 4;
    s.grid = {0.0, 1.5};
    s.method = SIMEX_LINEAR;
    const Table other = run(s);
    ASSERT_NE(sim.repbeta, nullptr);
    EXPECT_EQ(other[1][0], 0.5 * (sim.repbeta[1][2] + sim.repbeta[1][3]));
}

TEST_F(Estimator, TwoCovariatesDrawCorrelatedErrorThroughTheFactor)
{
    SimexCase s;
    s.px = 2;
    s.uutype = 0;
    s.suu = {{0.36, 0.12}, {0.12, 0.25}};
    run(s);
    EXPECT_EQ(model.status, 0);
    // V lower triangular with V V' = Suu
    EXPECT_EQ(sim.V[1][2], 0.0);
    EXPECT_NEAR(sim.V[1][1] * sim.V[1][1], 0.36, 1e-15);
    EXPECT_NEAR(sim.V[2][1] * sim.V[1][1], 0.12, 1e-15);
    EXPECT_NEAR(sim.V[2][1] * sim.V[2][1] + sim.V[2][2] * sim.V[2][2], 0.25, 1e-15);
    EXPECT_NE(sim.lbeta[2][4], sim.lbeta[1][4]);

    // a Suu that is singular, or indefinite (no real factor): error 9, or
    // status 9 inside a bootstrap
    messageLevel = 1;
    for (const Table &suu : {Table{{0.36, 0.3}, {0.3, 0.25}}, Table{{0.36, 0.5}, {0.5, 0.25}}}) {
        s.suu = suu;
        build(s);
        clearShown();
        EXPECT_EQ(raised([&] { simex(&data, &model, &sim); }), ZEL_ERR_SIMEX_SINGULAR);
        EXPECT_EQ(shown(), "Error: Singular matrix in SIMEX.\n");
        build(s);
        clearShown();
        model.bootstrapping = 1;
        simex(&data, &model, &sim);
        EXPECT_EQ(model.status, ZEL_ERR_SIMEX_SINGULAR);
        EXPECT_EQ(model.abortOnError, 1);
        EXPECT_EQ(shown(), "");
    }
}

// Error so large (Suu 1e308 at levels of 100 and more) that every simulated
// fit overflows and fails, while the naive fit on Wbar is fine.
SimexCase failingFits()
{
    SimexCase s;
    s.family = 0; // Gaussian, identity
    s.link = 0;
    s.uutype = 0;
    s.suu = {{1e308}};
    s.grid = {100.0, 200.0, 300.0};
    s.reps = 10;
    return s;
}

TEST_F(Estimator, TheThirtyFirstFailedFitIsErrorTen)
{
    messageLevel = 3;
    build(failingFits());
    sunif(1);
    EXPECT_EQ(raised([&] { simex(&data, &model, &sim); }), ZEL_ERR_SIMEX_FAILED);
    EXPECT_EQ(sim.nfail, 31);
    std::string expected;
    for (int i = 0; i < 31; i++)
        expected += "SIMEX replication # 1 for lambda=100.000000 failed (did not converge); discarding.\n";
    EXPECT_EQ(shown(), expected + "Error: 31 failed SIMEX replications. SIMEX failed.\n");

    // inside a bootstrap: status 10 without a word, and the exit step
    build(failingFits());
    clearShown();
    model.bootstrapping = 1;
    model.nfits = 4;
    simex(&data, &model, &sim);
    EXPECT_EQ(model.status, ZEL_ERR_SIMEX_FAILED);
    EXPECT_EQ(model.nfits, 5); // counts run on: the naive fit added one
    EXPECT_EQ(model.abortOnError, 1);
    EXPECT_EQ(model.scaleZ, 1);
    EXPECT_EQ(vec(model.start), std::vector<double>(START, START + 3));
    EXPECT_EQ(shown(), "");
}

TEST_F(Estimator, FailuresBeforeTheLevelsCarryTheirCodes)
{
    messageLevel = 1;
    // the naive fit cannot converge in one iteration
    SimexCase s;
    s.iter = 1;
    build(s);
    EXPECT_EQ(raised([&] { simex(&data, &model, &sim); }), ZEL_ERR_NO_CONVERGENCE);
    EXPECT_EQ(shown(), "Error: Initial SIMEX for lambda=0.0 failed (ZEL error=4).\n");
    build(s);
    model.bootstrapping = 1;
    simex(&data, &model, &sim);
    EXPECT_EQ(model.status, ZEL_ERR_NO_CONVERGENCE);
    EXPECT_EQ(model.abortOnError, 1);

    // Suu to be estimated, but the resample holds no second replicate
    build(SimexCase{});
    for (int i = 1; i <= data.nobs; i++) data.nrep[i][1] = 1;
    model.bootstrapping = 1;
    clearShown();
    simex(&data, &model, &sim);
    EXPECT_EQ(model.status, ZEL_ERR_NO_REPLICATES);
    EXPECT_EQ(shown(), "");
}

TEST_F(Estimator, BootstrapCallbackRefitsTheResampleAndCountsItsDiscards)
{
    SimexCase s;
    s.covType = COV_BOOTSTRAP;
    run(s);
    const std::vector<double> full = vec(model.beta);
    const Table fullLevels = lbeta();
    // one resample drawn by hand: observation i of the copy is observation 13 - i
    Data copy = data;
    copy.y = dvector(12);
    copy.Z = dmatrix(12, 1);
    copy.nrep = imatrix(12, 1);
    copy.W = dmatrix(12, data.wcols);
    for (int i = 1; i <= 12; i++) {
        copy.y[i] = data.y[13 - i];
        copy.Z[i][1] = data.Z[13 - i][1];
        copy.nrep[i][1] = data.nrep[13 - i][1];
        for (int c = 1; c <= data.wcols; c++) copy.W[i][c] = data.W[13 - i][c];
    }
    model.bootstrapping = 1;
    model.abortOnError = 0;
    simexBoot(&copy, &model, &sim);
    EXPECT_EQ(model.status, 0);
    // the same observations in another order: the same naive fit
    for (int j = 1; j <= 3; j++) EXPECT_NEAR(sim.naive[j], fullLevels[0][static_cast<size_t>(j - 1)], 1e-12);
    EXPECT_NE(vec(model.beta), full);
    EXPECT_EQ(model.glmDiscarded, 0);
}

// A cluster bootstrap of SIMEX runs its replications on the calling
// thread, where a resample larger than the full sample makes the copy, the
// GLM record and SIMEX's per-observation arrays again: each replication
// must be the SIMEX of the drawn clusters' rows built by hand, drawn from
// the same stream (G uniforms for the clusters, then the deviates), to the
// bit, and nothing may be left held.
TEST_F(Estimator, ClusterBootstrapReplicationsAreTheSimexOfTheDrawnClusters)
{
    // runs of 6, 2, 2, 1 and 1 observations: drawing the first twice
    // outgrows the 12 rows
    const int RUNS[] = {1, 1, 1, 1, 1, 1, 2, 2, 3, 3, 4, 5};
    const int FIRST[] = {1, 7, 9, 11, 12};
    const int SIZE[] = {6, 2, 2, 1, 1};
    const int G = 5;
    SimexCase s;
    s.covType = COV_BOOTSTRAP;
    run(s);
    for (int i = 1; i <= 12; i++) data.clusters[i] = RUNS[i - 1];
    model.bootClusters = 1;
    RandState before;
    randSave(&before);
    const int held = memcount;
    messageLevel = 1;
    bootstrap(&data, &model, &sim, simexBoot);
    ASSERT_EQ(model.status, 0);
    EXPECT_EQ(memcount, held);

    randRestore(&before);
    model.bootstrapping = 1;
    model.abortOnError = 0;
    bool outgrown = false;
    for (int h = 1; h <= model.brep;) {
        int drawn[G + 1];
        int rows = 0;
        for (int g = 1; g <= G; g++) {
            drawn[g] = static_cast<int>(std::floor(xunif() * 0x1p-31 * G)) + 1;
            rows += SIZE[drawn[g] - 1];
        }
        outgrown = outgrown || rows > 12;
        Data copy = data;
        copy.nobs = rows;
        copy.y = dvector(rows);
        copy.Z = dmatrix(rows, 1);
        copy.X = dmatrix(rows, 1);
        copy.nrep = imatrix(rows, 1);
        copy.W = dmatrix(rows, data.wcols);
        dnvector(4, rows, &copy.offset, &copy.weight, &copy.rweight, &copy.k);
        copy.clusters = ivector(rows);
        int i = 0;
        for (int g = 1; g <= G; g++)
            for (int j = FIRST[drawn[g] - 1]; j < FIRST[drawn[g] - 1] + SIZE[drawn[g] - 1]; j++) {
                i++;
                copy.y[i] = data.y[j];
                copy.Z[i][1] = data.Z[j][1];
                copy.nrep[i][1] = data.nrep[j][1];
                for (int c = 1; c <= data.wcols; c++) copy.W[i][c] = data.W[j][c];
                copy.offset[i] = data.offset[j];
                copy.weight[i] = data.weight[j];
                copy.rweight[i] = data.rweight[j];
                copy.k[i] = data.k[j];
                copy.clusters[i] = g;
            }
        model.scaleZ = 1;
        simexBoot(&copy, &model, &sim);
        if (model.status == 0) {
            SCOPED_TRACE(h);
            EXPECT_EQ(vec(model.beta), std::vector<double>(&model.bootBeta[h][1], &model.bootBeta[h][1] + data.p));
            h++;
        }
        dnvectorFree(5, copy.y, copy.offset, copy.weight, copy.rweight, copy.k);
        dnmatrixFree(3, copy.Z, copy.X, copy.W);
        imatrixFree(copy.nrep);
        ivectorFree(copy.clusters);
    }
    EXPECT_TRUE(outgrown) << "no replication drew more rows than the full sample";
}

TEST_F(Estimator, DiscardedFitsAreRedrawnAndCounted)
{
    // Suu 1e308 at level 0.2: a fit fails when its simulated error overflows,
    // which with this seed happens now and then
    SimexCase s = failingFits();
    s.grid = {0.0, 0.2};
    s.method = SIMEX_LINEAR;
    messageLevel = 3;
    run(s, 1);
    EXPECT_EQ(model.status, 0);
    const int discarded = sim.nfail;
    ASSERT_GT(discarded, 0);
    ASSERT_LE(discarded, 20);
    const std::string text = shown();
    size_t notes = 0;
    for (size_t at = text.find("failed (did not converge); discarding."); at != std::string::npos;
         at = text.find("failed (did not converge); discarding.", at + 1))
        notes++;
    EXPECT_EQ(notes, static_cast<size_t>(discarded));
    EXPECT_NE(text.find("Discarded " + std::to_string(discarded) + " GLM calls in SIMEX.\n"),
              std::string::npos);
    EXPECT_EQ(model.nfits, 1 + 10); // only the fits kept are counted
    EXPECT_DOUBLE_EQ(model.iterMean, 3.0); // every Gaussian fit stops in its third iteration

    // inside a bootstrap the same draws are discarded silently and added up
    build(s);
    clearShown();
    sunif(1);
    model.bootstrapping = 1;
    model.glmDiscarded = 3;
    model.glmDiscardedReps = 1;
    simexBoot(&data, &model, &sim);
    EXPECT_EQ(model.status, 0);
    EXPECT_EQ(model.glmDiscarded, 3 + discarded);
    EXPECT_EQ(model.glmDiscardedReps, 2);
    EXPECT_EQ(shown(), "");
}

// --- routine 2 in-process ---------------------------------------------------

struct Args {
    std::string debug = "0", family = "3", link = "2", iter = "50", scale = "0", covType = "0";
    std::string brep = "5", seed = "7", bootfile = ".", uutype = "1", mean = "0";
    std::string method = std::to_string(SIMEX_QUADRATIC);
    std::string reps = "3", lambdaname = "L", nlreps = "50", px = "1";
    std::string design; // "": no lbetaname, btol or design argument
    std::vector<std::string> list() const
    {
        std::vector<std::string> args = {
            std::to_string(ROUTINE_SIMEX), debug, family, "0", link, "0", "1e-10", iter, scale, covType,
            brep,   "0",   seed,   "3",      "12",       "b",   "V",     bootfile, "1", "S",
            uutype, mean,  method, reps,     lambdaname, "1e-10", nlreps, px,   "0",   "w"};
        if (!design.empty())
            for (const std::string &more : {lambdaname, std::string("0"), design}) args.push_back(more);
        return args;
    }
};

// Element by element, NaN equal to NaN.
bool sameValues(const khost::Matrix &a, const khost::Matrix &b)
{
    if (a.rows != b.rows || a.cols != b.cols) return false;
    for (size_t i = 0; i < a.values.size(); i++)
        if (!(a.values[i] == b.values[i] || (std::isnan(a.values[i]) && std::isnan(b.values[i]))))
            return false;
    return true;
}

// A run of args refused with status and message (its whole display),
// leaving every host matrix as it was and no block held.
void expectRefused(khost::Host &host, const std::vector<std::string> &args, int status, const char *message)
{
    const auto before = host.matrices;
    const auto r = host.run(args);
    EXPECT_EQ(r.status, std::to_string(status)) << message;
    EXPECT_EQ(r.display(), message);
    for (const auto &m : before) EXPECT_TRUE(sameValues(host.matrices[m.first], m.second)) << message;
    EXPECT_EQ(memcount, 0);
}

class Routine2 : public KestraTest {
public:
    // Y on Z and the replicates W1 and W2, the grid 0, 1, 2 in L, b and V
    // for three coefficients, S for Suu; routine 2's arguments at level 1
    // with covType.
    static std::vector<std::string> prepare(khost::Host &target, const std::string &covType)
    {
        target.variables = {Y, Z, W1, W2};
        target.matrices["b"] = khost::Matrix(1, 3);
        target.matrices["V"] = khost::Matrix(3, 3);
        target.matrices["S"] = khost::Matrix(1, 1);
        target.matrices["L"] = khost::Matrix(1, 3);
        const double grid[] = {0.0, 1.0, 2.0};
        for (int k = 0; k < 3; k++) target.matrices["L"].at(0, k) = grid[k];
        target.matrices["w"] = khost::Matrix(1, 2);
        target.matrices["w"].at(0, 1) = 2;
        Args a;
        a.covType = covType;
        a.debug = "1";
        return a.list();
    }

protected:
    void SetUp() override
    {
        KestraTest::SetUp();
        prepare(host, "0");
        original = host.matrices;
    }
    std::map<std::string, khost::Matrix> original;
};

TEST_F(Routine2, StoresEstimatesSuuLevelsAndLocalsThenTheLastFitsCovariance)
{
    const auto r = host.run(Args{}.list());
    EXPECT_EQ(r.status, "0") << r.display();
    const khost::Matrix &L = host.matrices["L"];
    ASSERT_EQ(L.rows, 3);
    ASSERT_EQ(L.cols, 3);
    EXPECT_NEAR(L.at(0, 2), 0.6461323, 1e-6); // the naive estimate first
    EXPECT_NE(L.at(1, 2), L.at(0, 2));
    // Suu from two replicates each: the mean of (w1 - w2)^2 / 2
    double suu = 0.0;
    for (size_t i = 0; i < 12; i++) suu += (W1[i] - W2[i]) * (W1[i] - W2[i]) / 2.0;
    EXPECT_NEAR(host.matrices["S"].at(0, 0), suu / 12, 1e-15);
    EXPECT_NE(host.matrices["b"].at(0, 2), 0.0);
    EXPECT_EQ(r.locals.at("_disp"), "0.000000");
    EXPECT_EQ(r.locals.at("_dev"), "0.000000");
    EXPECT_EQ(r.locals.at("_method"), std::to_string(SIMEX_QUADRATIC));
    EXPECT_EQ(r.locals.count("_forms"), 0u);
    EXPECT_GT(std::stoi(r.locals.at("_iter")), 1);
    const khost::Matrix &V = host.matrices["V"];
    for (int a = 0; a < 3; a++) {
        EXPECT_GT(V.at(a, a), 0.0);
        for (int b = 0; b < 3; b++) EXPECT_EQ(V.at(a, b), V.at(b, a));
    }
    EXPECT_EQ(r.display(), "");
}

// A matrix of its own for the level estimates: the grid stays one row of
// levels, and more coefficients than levels fit (a host that keeps the
// matrices' sizes, as a real one does, could not take them in the grid's
// matrix).  With no such argument they still go into the grid's matrix.
TEST_F(Routine2, LevelEstimatesGoToTheirOwnMatrixWhenOneIsNamed)
{
    const khost::Matrix grid = host.matrices["L"];
    host.matrices["LB"] = khost::Matrix(3, 3);
    std::vector<std::string> args = Args{}.list();
    args.push_back("LB");
    const auto r = host.run(args);
    EXPECT_EQ(r.status, "0") << r.display();
    EXPECT_TRUE(sameValues(host.matrices["L"], grid));
    const khost::Matrix &LB = host.matrices["LB"];
    ASSERT_EQ(LB.rows, 3);
    ASSERT_EQ(LB.cols, 3);
    EXPECT_NEAR(LB.at(0, 2), 0.6461323, 1e-6); // the naive estimate first

    host.matrices = original;
    ASSERT_EQ(host.run(Args{}.list()).status, "0");
    for (int k = 0; k < 3; k++)
        for (int j = 0; j < 3; j++) EXPECT_EQ(host.matrices["L"].at(k, j), LB.at(k, j));
}

// The design variables after the replicates (weight, cluster, offset,
// rweight) and each row's error variance after them.
std::vector<std::vector<double>> designVariables(double variance)
{
    const std::vector<double> ones(12, 1.0), zeros(12, 0.0), numbers = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    return {Y, Z, W1, W2, ones, numbers, zeros, ones, std::vector<double>(12, variance)};
}

// Design 1 with unit weights and no offset is the plain layout, to the
// bit; design 9 with every row's variance Suu / 2 (two replicates each)
// draws the same errors as the common Suu, to rounding.
TEST_F(Routine2, UnitDesignVariablesAndEqualVariancesAreThePlainSimex)
{
    ASSERT_EQ(host.run(Args{}.list()).status, "0");
    const khost::Matrix plain = host.matrices["b"], plainLevels = host.matrices["L"];
    const double suu = host.matrices["S"].at(0, 0);

    host.matrices = original;
    host.variables = designVariables(suu / 2);
    Args a;
    a.design = "1";
    ASSERT_EQ(host.run(a.list()).status, "0");
    EXPECT_TRUE(sameValues(host.matrices["b"], plain));
    EXPECT_TRUE(sameValues(host.matrices["L"], plainLevels));

    host.matrices = original;
    a.design = "9";
    const auto r = host.run(a.list());
    ASSERT_EQ(r.status, "0") << r.display();
    for (int j = 0; j < 3; j++) EXPECT_NEAR(host.matrices["b"].at(0, j), plain.at(0, j), 1e-12) << j;
    EXPECT_NEAR(host.matrices["S"].at(0, 0), suu / 2, 1e-15); // the rows' mean variance
}

// Weights, offsets and variances the fits cannot take, an unoffered flag
// and a jackknife without a sample covariance: refused with the row and
// variable named, nothing stored.
TEST_F(Routine2, DesignValuesAndJackknifeSettingsAreRefused)
{
    const double missing = khost::DEFAULT_MISSING;
    struct Case {
        std::function<void(std::vector<std::vector<double>> &, Args &)> change;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {[](std::vector<std::vector<double>> &v, Args &) { v[4][2] = -0.5; }, 33,
         "Error: Invalid weight=-0.5 at observation 3: a weight cannot be negative.\n"},
        {[&](std::vector<std::vector<double>> &v, Args &) { v[4][3] = missing; }, 33,
         "Error: Invalid weight at observation 4: it is missing.\n"},
        {[](std::vector<std::vector<double>> &v, Args &) { v[7][10] = -2.0; }, 33,
         "Error: Invalid rweight=-2 at observation 11: a weight cannot be negative.\n"},
        {[&](std::vector<std::vector<double>> &v, Args &) { v[6][0] = missing; }, 33,
         "Error: Invalid offset at observation 1: it is missing.\n"},
        {[](std::vector<std::vector<double>> &v, Args &a) { v[8][5] = -0.1, a.design = "9"; }, 33,
         "Error: Invalid error variance -0.1 of covariate 1 at observation 6: a variance cannot be "
         "negative.\n"},
        {[&](std::vector<std::vector<double>> &v, Args &a) { v[8][11] = missing, a.design = "9"; }, 33,
         "Error: Invalid error variance of covariate 1 at observation 12: it is missing.\n"},
        {[](std::vector<std::vector<double>> &, Args &a) { a.design = "2"; }, 33,
         "Error: Invalid argument design=2: this routine takes only the flags of 25.\n"},
        {[](std::vector<std::vector<double>> &, Args &a) { a.design = "8", a.covType = "1"; }, 33,
         "Error: Invalid argument design=8: the bootstrap does not resample per-observation error "
         "variances.\n"},
        {[](std::vector<std::vector<double>> &, Args &a) { a.covType = "10", a.reps = "1"; }, 11,
         "Error: The jackknife variance needs at least two fits per level (reps=1).\n"},
        {[](std::vector<std::vector<double>> &, Args &a) { a.covType = "10", a.mean = "1"; }, 11,
         "Error: The jackknife variance goes with the mean summary of the levels (mean=0).\n"},
    };
    for (const Case &c : cases) {
        host.matrices = original;
        std::vector<std::vector<double>> variables = designVariables(0.1);
        Args a;
        a.debug = "1";
        a.design = "1";
        c.change(variables, a);
        host.variables = variables;
        expectRefused(host, a.list(), c.status, c.message);
    }
}

// The jackknife's variance goes to V, with its extrapolant and whether it
// is positive definite in the locals.
TEST_F(Routine2, JackknifeStoresTheVarianceAndItsLocals)
{
    Args a;
    a.covType = "10";
    a.reps = "20";
    const auto r = host.run(a.list());
    ASSERT_EQ(r.status, "0") << r.display();
    EXPECT_EQ(r.locals.at("_jkmethod"), std::to_string(SIMEX_QUADRATIC));
    EXPECT_EQ(r.locals.at("_jkdefinite"), "1");
    const khost::Matrix &V = host.matrices["V"];
    for (int i = 0; i < 3; i++) {
        EXPECT_GT(V.at(i, i), 0.0);
        for (int j = 0; j < 3; j++) EXPECT_EQ(V.at(i, j), V.at(j, i));
    }

    // two fits per level of twelve observations: this stream's variance
    // comes out indefinite, and is warned about and stored as it is
    host.matrices = original;
    a.reps = "2";
    a.seed = "3";
    a.debug = "2";
    const auto bad = host.run(a.list());
    ASSERT_EQ(bad.status, "0") << bad.display();
    EXPECT_EQ(bad.locals.at("_jkdefinite"), "0");
    EXPECT_EQ(bad.display(), "Warning: The SIMEX jackknife variance is not positive definite; it is stored as "
                             "extrapolated.\n\n");
    EXPECT_FALSE(sameValues(host.matrices["V"], original["V"]));
}

// The host's matrix-information service reports no status: whatever it
// returns, the grid is read from the sizes it filled in.
int junkMatrixInfo(const char *name, int *info)
{
    info[2] = 1;
    info[3] = 3;
    return std::string(name) == "L" ? -17 : 0;
}

TEST_F(Routine2, TheMatrixInformationReturnIsNotTested)
{
    HostServices *table = host.table();
    const HostMatrixInfoFn info = table->hostMatrixInfo;
    table->hostMatrixInfo = junkMatrixInfo;
    const auto r = host.run(Args{}.list());
    table->hostMatrixInfo = info;
    EXPECT_EQ(r.status, "0") << r.display();
    EXPECT_NEAR(host.matrices["L"].at(0, 2), 0.6461323, 1e-6);
}

// What the plug-in hands to the host, in order: "matrix NAME" for each
// store and "local NAME" for each local, recorded on the way through.
std::vector<std::string> *handedOver = nullptr;
HostStoreMatrixFn hostStore = nullptr;
HostSetLocalFn hostLocal = nullptr;

int recordStore(const char *name, int zero, const double *block, int stride, int firstRow,
                int lastRow, int firstCol, int lastCol)
{
    handedOver->push_back(std::string("matrix ") + name);
    return hostStore(name, zero, block, stride, firstRow, lastRow, firstCol, lastCol);
}

int recordLocal(const char *name, const char *value)
{
    handedOver->push_back(std::string("local ") + name);
    return hostLocal(name, value);
}

TEST_F(Routine2, StoresTheThreeMatricesBeforeTheFourLocalsThenTheCovariance)
{
    std::vector<std::string> order;
    handedOver = &order;
    HostServices *table = host.table();
    hostStore = table->hostStoreMatrix;
    hostLocal = table->hostSetLocal;
    table->hostStoreMatrix = recordStore;
    table->hostSetLocal = recordLocal;
    const auto r = host.run(Args{}.list());
    table->hostStoreMatrix = hostStore;
    table->hostSetLocal = hostLocal;
    handedOver = nullptr;
    EXPECT_EQ(r.status, "0");
    // each double result beside its full-precision copy
    const std::vector<std::string> expected = {
        "matrix b",        "matrix S",      "matrix L",        "local _disp",   "local _disp_full",
        "local _iter",     "local _dev",    "local _dev_full", "local _method", "matrix V",
        "local _status"};
    EXPECT_EQ(order, expected);
}

TEST_F(Routine2, EveryExtrapolantWithAndWithoutTheBootstrap)
{
    // same seed: the same simulation, so the same levels whatever comes after
    std::vector<std::vector<double>> levels;
    for (int method : {SIMEX_QUADRATIC, SIMEX_RATIONAL, SIMEX_LINEAR, SIMEX_RATIONAL_EACH}) {
        for (const char *covType : {"0", "1"}) {
            host.matrices = original;
            Args a;
            a.method = std::to_string(method);
            a.covType = covType;
            a.reps = "4";
            const auto r = host.run(a.list());
            EXPECT_EQ(r.status, "0") << method << "/" << covType << ": " << r.display();
            levels.push_back(host.matrices["L"].values);
            EXPECT_EQ(levels.back(), levels.front());
            EXPECT_TRUE(std::isfinite(host.matrices["b"].at(0, 2)));
            EXPECT_EQ(r.locals.at("_method"), a.method);
            // the form of each of the three parameters, rational or quadratic
            if (method == SIMEX_RATIONAL_EACH)
                EXPECT_TRUE(std::regex_match(r.locals.at("_forms"), std::regex("[01] [01] [01]")))
                    << r.locals.at("_forms");
            else
                EXPECT_EQ(r.locals.count("_forms"), 0u);
        }
    }
    // a user Suu is stored back as it was loaded
    host.matrices = original;
    host.matrices["S"].at(0, 0) = 0.2385;
    Args a;
    a.uutype = "0";
    EXPECT_EQ(host.run(a.list()).status, "0");
    EXPECT_EQ(host.matrices["S"].at(0, 0), 0.2385);
}

TEST_F(Routine2, RationalFallbackReportsMethodZero)
{
    Args a;
    a.method = std::to_string(SIMEX_RATIONAL);
    a.nlreps = "0";
    a.debug = "2";
    const auto r = host.run(a.list());
    EXPECT_EQ(r.status, "0");
    EXPECT_EQ(r.locals.at("_method"), std::to_string(SIMEX_QUADRATIC));
    EXPECT_EQ(r.display(), "Warning: SIMEX/Rational failed. Switching to quadratic extrapolant.\n\n");
}

TEST_F(Routine2, BadGridsAndSettingsAreRefusedBeforeAnyFit)
{
    struct Case {
        std::function<void(khost::Host &, Args &)> change;
        int status;
        const char *message;
    };
    const Case cases[] = {
        {[](khost::Host &h, Args &) { h.matrices["L"].at(0, 1) = -0.5; }, 11,
         "Error: SIMEX level lambda[2]=-0.500000 is not a nonnegative number.\n"},
        {[](khost::Host &h, Args &) { h.matrices["L"].at(0, 2) = NAN; }, 11,
         "Error: SIMEX level lambda[3]=nan is not a nonnegative number.\n"},
        {[](khost::Host &h, Args &) { h.matrices["L"] = khost::Matrix(1, 0); }, 11,
         "Error: No SIMEX levels in 'L'.\n"},
        {[](khost::Host &, Args &a) { a.lambdaname = "nope"; }, 111,
         "Error: Cannot load Stata lambda in 'nope'\n"},
        {[](khost::Host &, Args &a) { a.reps = "0"; }, 11,
         "Error: SIMEX needs at least one fit per level (reps=0).\n"},
        {[](khost::Host &, Args &a) { a.px = "0"; }, 11,
         "Error: SIMEX needs at least one error-prone covariate (px=0).\n"},
        {[](khost::Host &h, Args &) { h.matrices["b"] = khost::Matrix(1, 2); }, 503,
         "Error: Cannot load Stata beta in 'b'\n"},
        {[](khost::Host &h, Args &) { h.variables[2][4] = h.variables[3][4] = khost::DEFAULT_MISSING; },
         26, "Error: Observation 5 has no replicate measurements.\n"},
    };
    for (const Case &c : cases) {
        host.matrices = original;
        host.variables = {Y, Z, W1, W2};
        Args a;
        a.debug = "1";
        c.change(host, a);
        expectRefused(host, a.list(), c.status, c.message);
    }
}

TEST_F(Routine2, MissingReplicatesAndASecondGridRow)
{
    // only row 0 of the grid is read; a missing second replicate leaves a
    // single one (that observation then adds nothing to Suu)
    host.matrices["L"] = khost::Matrix(2, 2);
    host.matrices["L"].at(0, 1) = 1.0;
    host.matrices["L"].at(1, 0) = 7.0;
    host.matrices["L"].at(1, 1) = -3.0;
    host.variables[3][0] = khost::DEFAULT_MISSING;
    Args a;
    a.method = std::to_string(SIMEX_LINEAR);
    const auto r = host.run(a.list());
    EXPECT_EQ(r.status, "0") << r.display();
    EXPECT_EQ(host.matrices["L"].rows, 2);
    EXPECT_EQ(host.matrices["L"].cols, 3);
    double suu = 0.0;
    for (size_t i = 1; i < 12; i++) suu += (W1[i] - W2[i]) * (W1[i] - W2[i]) / 2.0;
    EXPECT_NEAR(host.matrices["S"].at(0, 0), suu / 11, 1e-15);
}

TEST_F(Routine2, BootstrapWritesItsReplicatesAndOneCharacterMeansNoFile)
{
    const std::string path = ::testing::TempDir() + "kestra_simex_boot.txt";
    remove(path.c_str());
    Args a;
    a.covType = "1";
    a.bootfile = "@" + path;
    a.debug = "3";
    auto r = host.run(a.list());
    EXPECT_EQ(r.status, "0") << r.display();
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines++;
    EXPECT_EQ(lines, 5);
    remove(path.c_str());
    EXPECT_NE(r.display().find("Writing bootstrap parameters to file"), std::string::npos);

    a.bootfile = "@";
    host.matrices = original; // the grid matrix now holds the level estimates
    r = host.run(a.list());
    EXPECT_EQ(r.status, "0");
    EXPECT_EQ(r.display().find("Writing bootstrap"), std::string::npos);
}

TEST_F(Routine2, TraceAtLevelFive)
{
    Args a;
    a.debug = "5";
    a.reps = "2";
    const auto r = host.run(a.list());
    EXPECT_EQ(r.status, "0");
    expectGolden("simex_trace_level5", r.display());
}

} // namespace

std::vector<std::string> prepareSimexRoutine(khost::Host &host, const std::string &covType)
{
    return Routine2::prepare(host, covType);
}
