// Instrumental variables: the first stage, the two covariances and routine 3
// on small data sets built in the test, in-process.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "ivar.h"
#include "pass.h"
#include "routines.h"

namespace {

using Column = std::vector<double>;

const Column zs = {0.31, 1.12, -0.47, 2.05, 0.38, 1.21, -0.64, 1.52, 0.87, 2.44};
const Column ts = {1.7, -0.3, 0.9, 2.2, -1.1, 0.45, 1.35, -0.8, 0.15, 1.95};
const Column xs = {2.104, 0.694, 0.335, 3.243, -0.552, 1.304, 1.08, -0.434, 0.751, 2.774};
const Column ys = {-0.055, 1.103, 0.325, -0.326, 1.873, 1.029, -0.88, 2.434, 0.938, 0.745};
const Column counts = {3, 3, 1, 4, 0, 2, 1, 3, 2, 4};
const Column weights = {1.3, 0.6, 1.85, 0.95, 1.1, 0.7, 1.6, 1.25, 0.8, 1.45};
const Column rweights = {1, 2, 1, 3, 1, 1, 2, 1, 3, 1};

double at(const Column &c, int i) { return c[static_cast<size_t>(i - 1)]; }

Column scaled(const Column &c, double s)
{
    Column out = c;
    for (double &v : out) v *= s;
    return out;
}

// --- the estimator in-process ---------------------------------------------

class Iv : public KestraTest {
protected:
    // Builds the three records over y, Z, X, T (one column each, or none
    // for an empty Z), weights and rweights 1 unless given, every
    // observation its own cluster.
    void build(const Column &y, const std::vector<Column> &z, const Column &x, const Column &t,
               int family = 0, int link = 0, int intercept = 1, const Column &w = {},
               const Column &rw = {})
    {
        const int n = static_cast<int>(y.size());
        const int pz = static_cast<int>(z.size());
        const int p = pz + 1 + (intercept == 1 ? 1 : 0);
        initIvar(&data, &iv, family, n, p, intercept, pz, 1, 1);
        for (int i = 1; i <= n; i++) {
            data.y[i] = at(y, i);
            data.weight[i] = w.empty() ? 1.0 : at(w, i);
            data.rweight[i] = rw.empty() ? 1.0 : at(rw, i);
            data.k[i] = 1.0;
            data.clusters[i] = i;
            for (int j = 1; j <= pz; j++) data.Z[i][j] = at(z[static_cast<size_t>(j - 1)], i);
            data.X[i][1] = at(x, i);
            data.T[i][1] = at(t, i);
        }
        double *start = dvector(p);
        initZel(&data, &model, 0, family, link, 0.0, 0.0, 1e-12, 50, 1, start, 3, 0, 0.0, "", 0);
        built = true;
    }
    // The first stage and the second-stage fit, as the routine runs them.
    void fit()
    {
        ivar(&data, &model, &iv);
        makew(&data, &model, iv.EX);
        zel(&data, &model);
        zelVariance(&data, &model, iv.EX);
    }
    std::vector<double> covariance() const
    {
        std::vector<double> v;
        for (int i = 1; i <= data.p; i++)
            for (int j = 1; j <= data.p; j++) v.push_back(model.cov[i][j]);
        return v;
    }
    // Releases the records, so that the next case can build its own.
    void release()
    {
        if (!built) return;
        freeIvar(&iv);
        freeZel(&model);
        freeData(&data);
        built = false;
    }
    void TearDown() override
    {
        release();
        KestraTest::TearDown();
    }

    Data data{};
    ZelModel model{};
    IvarModel iv{};
    bool built = false;
};

// X on (1, T) with weights: the weighted least-squares line, its residual
// variance over n and its coefficient covariance regvar (F'WF)^-1; the
// constant and the blocks are the same with and without an intercept in the
// second stage.
TEST_F(Iv, FirstStageIsTheWeightedLineOnTheConstantAndTheInstrument)
{
    double sw = 0, st = 0, sx = 0, stt = 0, stx = 0;
    for (int i = 1; i <= 10; i++) {
        const double w = at(weights, i) * at(rweights, i);
        sw += w;
        st += w * at(ts, i);
        sx += w * at(xs, i);
        stt += w * at(ts, i) * at(ts, i);
        stx += w * at(ts, i) * at(xs, i);
    }
    const double slope = (stx - st * sx / sw) / (stt - st * st / sw);
    const double intercept = (sx - slope * st) / sw;
    double rss = 0;
    for (int i = 1; i <= 10; i++) {
        const double e = at(xs, i) - intercept - slope * at(ts, i);
        rss += at(weights, i) * at(rweights, i) * e * e;
    }
    const double regvar = rss / 10;
    const double det = sw * stt - st * st;

    for (int withIntercept : {1, 0}) {
        SCOPED_TRACE(withIntercept);
        build(ys, {}, xs, ts, 0, 0, withIntercept, weights, rweights);
        ivar(&data, &model, &iv);
        EXPECT_EQ(model.status, 0);
        ASSERT_EQ(iv.ncoef, 2);
        EXPECT_NEAR(iv.theta[1], intercept, 1e-12);
        EXPECT_NEAR(iv.theta[2], slope, 1e-12);
        EXPECT_NEAR(iv.regvar[1], regvar, 1e-12);
        EXPECT_NEAR(iv.V2[1][1], regvar * stt / det, 1e-12);
        EXPECT_NEAR(iv.V2[1][2], -regvar * st / det, 1e-12);
        EXPECT_NEAR(iv.V2[2][2], regvar * sw / det, 1e-12);
        for (int i = 1; i <= 10; i++) EXPECT_NEAR(iv.EX[i][1], intercept + slope * at(ts, i), 1e-12);
        release();
    }
}

// An instrument that copies a Z column: error 8 outside a bootstrap; status
// 8 and no error inside one.  Inside a bootstrap a sound first stage
// rewrites E[X] only, never theta, regvar or V2.
TEST_F(Iv, SingularFirstStageIsAnErrorOnlyOutsideABootstrap)
{
    build(ys, {zs}, xs, zs);
    EXPECT_EQ(raised([&] { ivar(&data, &model, &iv); }), 8);
    EXPECT_EQ(model.status, 8);
    EXPECT_EQ(shown(), "");
    messageLevel = 1;
    raised([&] { ivar(&data, &model, &iv); });
    EXPECT_EQ(shown(), "Error: singular matrix in IVAR.\n");

    model.bootstrapping = 1;
    EXPECT_EQ(raised([&] { ivar(&data, &model, &iv); }), -1);
    EXPECT_EQ(model.status, 8);

    for (int i = 1; i <= 10; i++) data.T[i][1] = at(ts, i);
    ivar(&data, &model, &iv);
    EXPECT_EQ(model.status, 0);
    EXPECT_NE(iv.EX[1][1], 0.0);
    for (int j = 1; j <= iv.ntheta; j++) EXPECT_EQ(iv.theta[j], 0.0);
    EXPECT_EQ(iv.regvar[1], 0.0);
    EXPECT_EQ(iv.V2[1][1], 0.0);
}

// Both covariances are in the units of the estimates: y in units cy and X in
// units cx give cov[a][b] cy^2 / (s_a s_b), s = cx for the coefficient of X
// and 1 otherwise (the Murphy-Topel terms need the scales of both stages).
TEST_F(Iv, CovariancesFollowTheUnitsOfYAndX)
{
    struct Case {
        int family, link;
        double cy, cx;
    };
    const Case cases[] = {{0, 0, 2.5, 1.0}, {0, 0, 1.0, 3.0}, {0, 0, 0.4, 7.0}, {3, 2, 1.0, 3.0}};
    for (const Case &c : cases) {
        for (int covType : {3, 4}) {
            SCOPED_TRACE("family " + std::to_string(c.family) + " cy " + std::to_string(c.cy) +
                         " cx " + std::to_string(c.cx) + " covType " + std::to_string(covType));
            const Column &y = c.family == 0 ? ys : counts;
            auto run = [&](double cy, double cx) {
                build(scaled(y, cy), {zs}, scaled(xs, cx), ts, c.family, c.link);
                fit();
                if (covType == 3) ivarVarSW(&data, &model, &iv);
                else ivarVarMT(&data, &model, &iv);
                std::vector<double> v = covariance();
                release();
                return v;
            };
            const auto base = run(1.0, 1.0);
            const auto units = run(c.cy, c.cx);
            const int p = 3;
            for (int a = 0; a < p; a++)
                for (int b = 0; b < p; b++) {
                    const double sa = a == p - 1 ? c.cx : 1.0, sb = b == p - 1 ? c.cx : 1.0;
                    const double expected = base[static_cast<size_t>(a * p + b)] * c.cy * c.cy / (sa * sb);
                    EXPECT_NEAR(units[static_cast<size_t>(a * p + b)], expected, 1e-9 * std::fabs(expected))
                        << a << "," << b;
                }
        }
    }
}

// --- the blocked passes on the workers -------------------------------------

class IvarThreads : public Iv {};

// The first stage and both covariances over enough observations for the
// workers, with weights and frequency weights: E[X], theta, Vs and Vmt are
// the same bits on 1, 3 and 8 threads, with every observation its own
// cluster and with runs of equal cluster numbers that cross block and task
// bounds (short runs, and runs longer than a task).
TEST_F(IvarThreads, FirstStageAndCovariancesGiveTheSameBitsOnAnyNumberOfThreads)
{
    const int n = PASS_THREAD_MIN_OBSERVATIONS + PASS_TASK / 2 + 37;
    Column y, z, x, t, w, rw;
    for (int i = 1; i <= n; i++) {
        const double zi = std::sin(0.7 * i), ti = std::cos(1.3 * i);
        const double xi = 0.5 * zi + 0.8 * ti + 0.3 * std::sin(2.9 * i);
        z.push_back(zi);
        t.push_back(ti);
        x.push_back(xi);
        y.push_back(1.0 + 0.4 * zi + 0.8 * xi + 0.5 * std::sin(5.1 * i));
        w.push_back(1.0 + 0.5 * std::sin(1.9 * i));
        rw.push_back(1 + i % 3);
    }
    const int runs[] = {1, 7, PASS_TASK + PASS_BLOCK + 3};
    for (int run : runs) {
        SCOPED_TRACE("clusters of " + std::to_string(run));
        std::vector<double> first;
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            threadSetCount(threads);
            build(y, {z}, x, t, 0, 0, 1, w, rw);
            for (int i = 1; i <= n; i++) data.clusters[i] = 1 + (i - 1) / run;
            fit();
            ivarVarSW(&data, &model, &iv);
            std::vector<double> bits;
            for (int i = 1; i <= n; i++) bits.push_back(iv.EX[i][1]);
            for (int j = 1; j <= iv.ntheta; j++) bits.push_back(iv.theta[j]);
            const int h = data.p + iv.ntheta;
            for (int a = 1; a <= h; a++)
                for (int b = 1; b <= h; b++) bits.push_back(iv.Vs[a][b]);
            ivarVarMT(&data, &model, &iv);
            for (int a = 1; a <= data.p; a++)
                for (int b = 1; b <= data.p; b++) bits.push_back(iv.Vmt[a][b]);
            release();
            threadSetCount(0);
            if (first.empty()) first = bits;
            ASSERT_EQ(bits.size(), first.size());
            EXPECT_EQ(std::memcmp(bits.data(), first.data(), bits.size() * sizeof(double)), 0);
        }
    }
}

// --- routine 3 in-process -------------------------------------------------

class Routine3 : public KestraTest {
public:
    // y on zs and xs instrumented by ts, every observation its own cluster
    // (variable 5), b and V for three coefficients; routine 3's arguments
    // at level 1 with covType.
    static std::vector<std::string> prepare(khost::Host &target, const std::string &covType)
    {
        target.variables = layout({zs}, {xs}, {ts});
        target.matrices["b"] = khost::Matrix(1, 3);
        target.matrices["V"] = khost::Matrix(3, 3);
        return args("1", covType);
    }

protected:
    void SetUp() override
    {
        KestraTest::SetUp();
        prepare(host, "0");
    }
    static std::vector<std::string> args(const std::string &debug, const std::string &covType,
                                         const std::string &px = "1", const std::string &pt = "1",
                                         const std::string &brep = "20", const std::string &pz = "1")
    {
        return {"3", debug, "0", "0", "0", "0", "1e-12", "50", "0", covType, brep, "0", "2385",
                px, pz, pt, "10", "b", "V", ".", "1"};
    }
    // The data set: y, the columns of Z, X and T, then weight 1, every
    // observation its own cluster, offset 0, denominator 1, rweight 1.
    static std::vector<Column> layout(const std::vector<Column> &z, const std::vector<Column> &x,
                                      const std::vector<Column> &t, const Column &y = ys)
    {
        const size_t n = y.size();
        std::vector<Column> v = {y};
        for (const auto *part : {&z, &x, &t}) v.insert(v.end(), part->begin(), part->end());
        Column own;
        for (size_t i = 1; i <= n; i++) own.push_back(static_cast<double>(i));
        v.insert(v.end(), {Column(n, 1.0), own, Column(n, 0.0), Column(n, 1.0), Column(n, 1.0)});
        return v;
    }
    static double local(const khost::CommandResult &r, const std::string &name)
    {
        return std::strtod(r.locals.at(name).c_str(), nullptr);
    }
};

// As many instruments as error-prone covariates is enough; one fewer is
// error 1234 once the data are loaded, before anything is stored.
TEST_F(Routine3, AtLeastAsManyInstrumentsAsErrorProneCovariates)
{
    struct Case {
        const char *px, *pt, *status;
        std::vector<Column> x, t;
    };
    const Column x2 = scaled(ts, -0.5);
    const Case cases[] = {{"2", "2", "0", {xs, x2}, {ts, weights}},
                          {"2", "1", "1234", {xs, x2}, {ts}},
                          {"1", "1", "0", {xs}, {ts}},
                          {"1", "0", "1234", {xs}, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("px ") + c.px + " pt " + c.pt);
        host.variables = layout({zs}, c.x, c.t);
        host.matrices["b"] = khost::Matrix(1, 4);
        host.matrices["V"] = khost::Matrix(4, 4);
        const auto r = host.run(args("1", "0", c.px, c.pt));
        EXPECT_EQ(r.status, c.status) << r.display();
        if (std::string(c.status) == "1234") {
            EXPECT_EQ(r.display(), "Error: To few predictor variables.\n");
            EXPECT_EQ(r.locals.count("_disp"), 0u);
            EXPECT_EQ(host.matrices["b"].at(0, 0), 0.0);
        }
    }
}

// "_mtdisp" comes with code 4 only, and is the residual variance at the
// observed X: sum (y - b1 - b2 z - b3 x)^2 / (n - p), not the one at E[X].
TEST_F(Routine3, MurphyTopelReportsTheResidualVarianceAtTheObservedX)
{
    auto r = host.run(args("0", "3"));
    ASSERT_EQ(r.status, "0");
    EXPECT_EQ(r.locals.count("_mtdisp"), 0u);

    r = host.run(args("0", "4"));
    ASSERT_EQ(r.status, "0") << r.display();
    ASSERT_EQ(r.locals.count("_mtdisp"), 1u);
    const khost::Matrix &b = host.matrices["b"];
    double rss = 0;
    for (int i = 1; i <= 10; i++) {
        const double e = at(ys, i) - b.at(0, 0) - b.at(0, 1) * at(zs, i) - b.at(0, 2) * at(xs, i);
        rss += e * e;
    }
    EXPECT_NEAR(local(r, "_mtdisp"), rss / 7, 1e-6);
    EXPECT_GT(std::fabs(local(r, "_mtdisp") - local(r, "_disp")), 0.01);
}

// An instrument that copies a Z column ends the routine with error 8.
TEST_F(Routine3, MurphyTopelWithAnExactFirstStageIsTheSecondStagesOwnCovariance)
{
    // X a copy of the instrument: E[X] = X and regvar = 0.  The two-step
    // covariance is then V1 = disp x the inverse observed information,
    // which routine 0 gives for the same fit on X (code 5, times "_disp").
    host.variables = layout({zs}, {ts}, {ts});
    const auto iv = host.run(args("0", "4"));
    ASSERT_EQ(iv.status, "0");
    const khost::Matrix vmt = host.matrices["V"];

    host.variables = layout({zs, ts}, {}, {});
    host.matrices["V"] = khost::Matrix(3, 3);
    const auto glm = host.run({"0", "0", "0", "0", "0", "0", "1e-12", "50", "0", "5", "20", "0",
                               "2385", "3", "10", "b", "V", ".", "1"});
    ASSERT_EQ(glm.status, "0");
    const double disp = local(glm, "_disp");
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            ASSERT_TRUE(std::isfinite(vmt.at(i, j))) << i << "," << j;
            EXPECT_NEAR(vmt.at(i, j), disp * host.matrices["V"].at(i, j),
                        1e-5 * fabs(disp * host.matrices["V"].at(i, i)))
                << i << "," << j;
        }
}

TEST_F(Routine3, InstrumentThatCopiesAZColumnIsError8)
{
    host.variables[3] = zs;
    const auto r = host.run(args("1", "0"));
    EXPECT_EQ(r.status, "8");
    EXPECT_EQ(r.display(), "Error: singular matrix in IVAR.\n");
}

// With intercept, px = 1 and pz = 2 there are four parameters, read from
// columns 0..3 of the starting-value matrix.
TEST_F(Routine3, StartingValuesCoverEveryParameter)
{
    Column t = scaled(xs, -0.6);
    t[0] += 1.0;
    host.variables = layout({zs, scaled(ts, 0.3)}, {xs}, {t});
    host.matrices["b"] = khost::Matrix(1, 3);
    auto r = host.run(args("1", "0", "1", "1", "20", "2"));
    EXPECT_EQ(r.status, "503");
    EXPECT_EQ(r.display(), "Error: Cannot load Stata beta in 'b'\n");
    host.matrices["b"] = khost::Matrix(1, 4);
    host.matrices["V"] = khost::Matrix(4, 4);
    r = host.run(args("0", "0", "1", "1", "20", "2"));
    EXPECT_EQ(r.status, "0") << r.display();
    EXPECT_NE(host.matrices["V"].at(3, 3), 0.0);
}

// With a first stage that fits X exactly, every resample's E[X] is its own
// X; the bootstrap then draws and fits exactly what routine 0's bootstrap
// does with X as a covariate, if and only if each resample refits the first
// stage.
TEST_F(Routine3, BootstrapResamplesRefitTheFirstStage)
{
    Column exact;
    for (int i = 1; i <= 10; i++) exact.push_back(0.7 + 0.2 * at(zs, i) + 1.3 * at(ts, i));

    host.variables = layout({zs}, {exact}, {ts});
    const auto iv = host.run(args("0", "1", "1", "1", "30"));
    ASSERT_EQ(iv.status, "0") << iv.display();
    const khost::Matrix ivCov = host.matrices["V"];

    host.variables = layout({zs, exact}, {}, {}); // routine 0: y, the covariates, the rest
    const auto glm = host.run({"0", "0", "0", "0", "0", "0", "1e-12", "50", "0", "1", "30", "0",
                               "2385", "3", "10", "b", "V", ".", "1"});
    ASSERT_EQ(glm.status, "0") << glm.display();
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_NEAR(ivCov.at(i, j), host.matrices["V"].at(i, j),
                        1e-9 * std::sqrt(ivCov.at(i, i) * ivCov.at(j, j)))
                << i << "," << j;
}

// An instrument with a single nonzero value is constant in the resamples
// that miss it: their first stage is singular, recorded as status 8, and the
// replication is drawn again.
TEST_F(Routine3, SingularFirstStageInAResampleIsDiscarded)
{
    Column rare(10, 0.0);
    rare[6] = 1.0;
    host.variables = layout({}, {xs}, {rare});
    host.matrices["b"] = khost::Matrix(1, 2);
    host.matrices["V"] = khost::Matrix(2, 2);
    const auto r = host.run(args("3", "1", "1", "1", "20", "0"));
    ASSERT_EQ(r.status, "0") << r.display();
    EXPECT_NE(r.display().find("failed (ivar singular matrix); discarding."), std::string::npos);
    EXPECT_NE(r.display().find("Warning: Discarded "), std::string::npos);
    EXPECT_GT(host.matrices["V"].at(1, 1), 0.0);
}

// The level-6 traces and dumps of both covariances, with their labels.
TEST_F(Routine3, TracesOfTheCovariances)
{
    const Column y5(ys.begin(), ys.begin() + 5), z5(zs.begin(), zs.begin() + 5),
        x5(xs.begin(), xs.begin() + 5), t5(ts.begin(), ts.begin() + 5);
    host.variables = layout({z5}, {x5}, {t5}, y5);
    host.variables[5] = {1, 1, 2, 3, 3}; // clusters
    std::vector<std::string> a = args("6", "3");
    a[16] = "5";
    auto r = host.run(a);
    ASSERT_EQ(r.status, "0");
    expectGolden("ivar_sandwich_level6", r.display());
    a[9] = "4";
    r = host.run(a);
    ASSERT_EQ(r.status, "0");
    expectGolden("ivar_murphy_topel_level6", r.display());
}

} // namespace

std::vector<std::string> prepareIvarRoutine(khost::Host &host, const std::string &covType)
{
    return Routine3::prepare(host, covType);
}
