// Regression calibration: the sandwich components on hand-made records, the
// estimator, and routine 1 through the in-process host (its identities with
// routine 0, what it stores, what it refuses, polling, the run-time
// estimate, failed allocations and a level-6 transcript).
#include <cmath>
#include <string>
#include <vector>

#include "fixture.h"
#include "ivar.h"
#include "rand.h"
#include "rcal.h"
#include "routines.h"
#include "testing.h"

namespace {

using Column = std::vector<double>;
const double M = khost::DEFAULT_MISSING;

// Positions of routine 1's arguments (0-based, "routine" first).
enum {
    A_DEBUG = 1, A_FAMILY = 2, A_LINK = 4, A_SCALE = 8, A_COVTYPE = 9, A_BREP = 10, A_NVARS = 13,
    A_NOBS = 14, A_BOOTFILE = 17, A_INTERCEPT = 18, A_UUTYPE = 20, A_UUIGNORE = 21, A_PX = 25,
    A_NW = 26
};

// A data set for routine 1: response, error-free covariates and the
// replicate variables of each error-prone covariate (reps[j] variables for
// covariate j), in host order.
struct RcalData {
    Column y;
    std::vector<Column> z;
    std::vector<std::vector<Column>> w; // w[j][r]: replicate variable r of covariate j
    int n() const { return static_cast<int>(y.size()); }
    int px() const { return static_cast<int>(w.size()); }
    int pz() const { return static_cast<int>(z.size()); }
    int p() const { return 1 + px() + pz(); }
    // Wbar of covariate j (0-based) at observation i (0-based).
    double wbar(size_t j, size_t i) const
    {
        double s = 0.0;
        int k = 0;
        for (const Column &v : w[j])
            if (v[i] != M) {
                s += v[i];
                k++;
            }
        return s / k;
    }
};

// Eight observations, counts 3, 2, 2, 2, 3, 2, 2, 2 (3 occurs first), a
// Poisson response.
RcalData smallData()
{
    RcalData d;
    d.y = {0, 2, 1, 3, 5, 4, 8, 7};
    d.z = {{0.31, 1.12, 1.47, 2.05, 2.38, 3.21, 3.64, 4.52}};
    d.w = {{{1.31, 0.42, M, 0.77, 2.24, M, 1.38, 2.51},
            {1.05, M, 1.71, 1.02, 1.93, 0.49, 1.66, M},
            {1.22, 0.61, 1.93, M, 2.08, 0.74, M, 2.29}}};
    return d;
}

// n observations of a Gaussian response in z and x, two or three replicates
// of x, made from trigonometric sequences so they need no generator.
RcalData generatedData(int n)
{
    RcalData d;
    d.z.assign(1, Column());
    d.w.assign(1, std::vector<Column>(3));
    for (int i = 1; i <= n; i++) {
        const double z = std::sin(1.7 * i);
        const double x = 0.5 * z + std::cos(2.3 * i);
        d.y.push_back(1.0 + 0.4 * z + 0.8 * x + 0.3 * std::sin(5.1 * i));
        d.z[0].push_back(z);
        for (int r = 0; r < 3; r++) {
            const bool present = r < 2 || i % 3 == 0;
            d.w[0][static_cast<size_t>(r)].push_back(present ? x + 0.4 * std::sin(3.9 * i + r) : M);
        }
    }
    return d;
}

class RcalRoutine : public KestraTest {
public:
    // Puts d into target with matrices b, V, suu (the user's Suu s on its
    // diagonal), sxx, sxz, szz and w.
    static void put(khost::Host &target, const RcalData &d, double s = 0.0)
    {
        target.variables = {d.y};
        for (const Column &z : d.z) target.variables.push_back(z);
        khost::Matrix w(1, d.px() + 1);
        for (int j = 0; j < d.px(); j++) {
            for (const Column &v : d.w[static_cast<size_t>(j)]) target.variables.push_back(v);
            w.at(0, j + 1) = static_cast<double>(d.w[static_cast<size_t>(j)].size());
        }
        target.matrices["w"] = w;
        target.matrices["b"] = khost::Matrix(1, d.p());
        target.matrices["V"] = khost::Matrix(d.p(), d.p());
        khost::Matrix suu(d.px(), d.px());
        for (int j = 0; j < d.px(); j++) suu.at(j, j) = s;
        target.matrices["suu"] = suu;
        target.matrices["sxx"] = khost::Matrix(d.px(), d.px());
        target.matrices["sxz"] = khost::Matrix(d.px(), d.pz());
        target.matrices["szz"] = khost::Matrix(d.pz(), d.pz());
    }

    // The 28 arguments for d: family 3 (Poisson, log link) unless changed,
    // Suu estimated, the Suu term kept.
    static std::vector<std::string> args(const RcalData &d, const std::string &debug,
                                         const std::string &covType)
    {
        return {"1", debug, "3", "0", "2", "0", "1e-12", "100", "0", covType, "20", "0", "2385",
                std::to_string(d.p()), std::to_string(d.n()), "b", "V", ".", "1", "suu", "1", "0",
                "sxx", "sxz", "szz", std::to_string(d.px()), "1", "w"};
    }

protected:
    void put(const RcalData &d, double s = 0.0) { put(host, d, s); }
    std::vector<double> row(const std::string &name, int r)
    {
        const khost::Matrix &m = host.matrices[name];
        std::vector<double> v;
        for (int c = 0; c < m.cols; c++) v.push_back(m.at(r, c));
        return v;
    }
    khost::Matrix V() { return host.matrices["V"]; }
};

// Largest |a - b| relative to the largest |b|.
double relativeDifference(const khost::Matrix &a, const khost::Matrix &b)
{
    double worst = 0.0, scale = 0.0;
    for (size_t e = 0; e < b.values.size(); e++) {
        worst = std::max(worst, std::fabs(a.values[e] - b.values[e]));
        scale = std::max(scale, std::fabs(b.values[e]));
    }
    return worst / scale;
}

// --- the components ------------------------------------------------------

class RcalParts : public KestraTest {
protected:
    // Records for n observations with px, pz covariates, every observation
    // with k replicates; sxx, sxz, szz, Suu, nu and alpha set from simple
    // patterns.
    void build(int n, int px, int pz, int k, double suu)
    {
        p = 1 + px + pz;
        initRcal(&data, &cal, 0, n, 1, p, 1, pz, px, 0, 0, dmatrix(px, px));
        for (int i = 1; i <= n; i++)
            for (int j = 1; j <= px; j++) data.nrep[i][j] = k;
        for (int a = 1; a <= px; a++) {
            for (int b = 1; b <= px; b++) {
                cal.sxx[a][b] = a == b ? 1.5 + a : 0.25;
                cal.Suu[a][b] = a == b ? suu : 0.1 * suu;
            }
            for (int b = 1; b <= pz; b++) cal.sxz[a][b] = 0.3 * a - 0.2 * b;
        }
        for (int a = 1; a <= pz; a++)
            for (int b = 1; b <= pz; b++) cal.szz[a][b] = a == b ? 2.0 + a : 0.4;
        cal.nu = 2.385 * n;
        cal.alpha = (n - 1) / cal.nu;
        dnmatrix(5, p, p, &D, &S, &DaS, &A, &T);
    }
    Data data{};
    RcalModel cal{};
    ZelModel model{};
    int p = 0;
    double **D = nullptr, **S = nullptr, **DaS = nullptr, **A = nullptr, **T = nullptr;
};

TEST_F(RcalParts, FlipMovesTheErrorFreeBlockAheadOfTheErrorProneOne)
{
    double **F = dmatrix(4, 4);
    double **W = dmatrix(4, 4);
    for (int r = 1; r <= 4; r++)
        for (int c = 1; c <= 4; c++) F[r][c] = 10 * r + c;
    rcalMatrixFlip(F, W, 4, 1, 2); // px = 1, pz = 2
    const double expected[4][4] = {{11, 13, 14, 12}, {31, 33, 34, 32}, {41, 43, 44, 42}, {21, 23, 24, 22}};
    for (int r = 1; r <= 4; r++)
        for (int c = 1; c <= 4; c++) EXPECT_EQ(F[r][c], expected[r - 1][c - 1]) << r << "," << c;
}

TEST_F(RcalParts, TheMomentMatrixBordersTheCalibrationMatrixWithTheIntercept)
{
    build(9, 1, 2, 2, 0.6);
    rcalVar_DS(D, S, DaS, &data, &cal);
    EXPECT_EQ(D[1][1], 1.0);
    for (int r = 2; r <= p; r++) EXPECT_EQ(D[1][r] + D[r][1] + S[1][r] + S[r][1], 0.0);
    EXPECT_DOUBLE_EQ(D[2][2], cal.sxx[1][1] + cal.alpha * cal.Suu[1][1]);
    EXPECT_DOUBLE_EQ(DaS[2][2], cal.sxx[1][1]);
    EXPECT_EQ(D[2][4], cal.sxz[1][2]);
    EXPECT_EQ(D[4][2], cal.sxz[1][2]);
    EXPECT_EQ(D[3][4], cal.szz[1][2]);
    EXPECT_EQ(S[2][2], cal.Suu[1][1]);
    EXPECT_EQ(S[3][3], 0.0);
    // C_k is the inverse of D - (alpha - 1/k) S: the X block is sxx + Suu/k
    double **C = dmatrix(p, p);
    rcalVar_Ci(1, C, D, S, &data, &model, &cal);
    matrix_AB(A, C, p, p, D, p);
    // C (D - (alpha - 1/2) S) = I, so C D = I + (alpha - 1/2) C S
    for (int r = 1; r <= p; r++)
        for (int c = 1; c <= p; c++) {
            double cs = 0.0;
            for (int l = 1; l <= p; l++) cs += C[r][l] * S[l][c];
            EXPECT_NEAR(A[r][c], (r == c ? 1.0 : 0.0) + (cal.alpha - 0.5) * cs, 1e-14) << r << "," << c;
        }
}

TEST_F(RcalParts, SuuTermIsLeftAloneWhenIgnoredAndZeroWithoutReplication)
{
    build(4, 1, 1, 2, 0.5);
    data.W = dmatrix(4, 2);
    for (int i = 1; i <= 4; i++) {
        data.W[i][1] = i;
        data.W[i][2] = i + 1.0;
        data.X[i][1] = i + 0.5;
    }
    double **Psi2 = dmatrix(p, p);
    double **work = dmatrix(p, p);
    double *d = dvector(p);
    for (int r = 1; r <= p; r++)
        for (int c = 1; c <= p; c++) Psi2[r][c] = 9.0;
    cal.uuignore = 1;
    rcalVar_Psi2(1, Psi2, 1.0, work, d, &data, &cal);
    EXPECT_EQ(Psi2[2][2], 9.0);
    cal.uuignore = 0;
    rcalVar_Psi2(1, Psi2, 0.0, work, d, &data, &cal);
    for (int r = 1; r <= p; r++)
        for (int c = 1; c <= p; c++) EXPECT_EQ(Psi2[r][c], 0.0);
    // deviations -0.5 and 0.5: (0.5 - (2 - 1) x 0.5) / x = 0
    rcalVar_Psi2(1, Psi2, 0.8, work, d, &data, &cal);
    EXPECT_EQ(Psi2[2][2], 0.0);
    cal.Suu[1][1] = 0.1;
    rcalVar_Psi2(1, Psi2, 0.8, work, d, &data, &cal);
    EXPECT_DOUBLE_EQ(Psi2[2][2], (0.5 - 0.1) / 0.8);
}

// --- the estimator -------------------------------------------------------

class RcalEstimator : public RcalRoutine {
protected:
    // The records of routine 1 loaded from the host as the routine loads
    // them (Poisson, log link).
    void load(const RcalData &d, int uutype, double s = 0.0)
    {
        put(d, s);
        double **hostSuu = nullptr;
        initStataSuu("suu", d.px(), uutype, &hostSuu);
        initRcal(&data, &cal, 3, d.n(), 1, d.p(), 1, d.pz(), d.px(), uutype, 0, hostSuu);
        initStataZELData(&data, 3);
        initStataWData(&data, "w");
        initZel(&data, &model, 0, 3, 2, 0.0, 0.0, 1e-12, 100, 1, dvector(d.p()), 9, 0, 0.0, "", 0);
    }
    Data data{};
    ZelModel model{};
    RcalModel cal{};
};

TEST_F(RcalEstimator, OneCalibrationMatrixPerCountInTheOrderTheCountsFirstOccur)
{
    load(smallData(), 1);
    messageLevel = 6;
    EXPECT_EQ(rcal(&data, &model, &cal), 0);
    const std::string text = shown();
    const size_t three = text.find("s4 for k=3\n");
    const size_t two = text.find("s4 for k=2\n");
    ASSERT_NE(three, std::string::npos);
    ASSERT_NE(two, std::string::npos);
    EXPECT_LT(three, two);
    EXPECT_EQ(text.find("s4 for k=", two + 1), std::string::npos);
    // K1 = 2 x 3 + 6 x 2 = 18, K2 = 2 x 9 + 6 x 4 = 42
    EXPECT_DOUBLE_EQ(cal.nu, 18.0 - 42.0 / 18.0);
    EXPECT_NE(text.find("sum k = 18.000000, sum k^2 = 42.000000, nu = 15.666667, kmax=3\n"),
              std::string::npos);
}

TEST_F(RcalEstimator, WithoutMeasurementErrorTheCalibratedCovariateIsTheReplicateMean)
{
    load(smallData(), 0, 0.0);
    EXPECT_EQ(rcal(&data, &model, &cal), 0);
    for (int i = 1; i <= data.nobs; i++) EXPECT_NEAR(cal.EX[i][1], data.X[i][1], 1e-14) << i;
}

TEST_F(RcalEstimator, EqualCountsGiveOneMatrixAndNuOfKTimesNMinusOne)
{
    RcalData d = generatedData(30);
    d.w[0].pop_back(); // two replicates everywhere
    load(d, 1);
    messageLevel = 6;
    rcal(&data, &model, &cal);
    EXPECT_DOUBLE_EQ(cal.nu, 2.0 * 29);
    const std::string text = shown();
    EXPECT_NE(text.find("s4 for k=2\n"), std::string::npos);
    EXPECT_EQ(text.find("s4 for k=", text.find("s4 for k=2\n") + 1), std::string::npos);
}

// Replicates spread widely around means that hardly vary: the estimated
// Suu exceeds what the variance of the means can hold.
RcalData noisyReplicates()
{
    RcalData d = smallData();
    d.w[0] = {{2.31, -0.28, 2.47, -0.05, 2.38, -0.21, 2.64, 0.12},
              {-0.31, 2.30, -0.45, 2.07, -0.36, 2.25, -0.60, 1.90}};
    return d;
}

// Each failure raises its error outside a bootstrap and is recorded,
// silently, inside one.
TEST_F(RcalEstimator, FailuresAreRaisedOrRecorded)
{
    struct Case {
        const char *what;
        RcalData d;
        int uutype;
        int code;
        int statusRaised; // the status left when it is raised
        const char *message; // nullptr: the text is in a golden transcript
        double suu = 0.3;    // the user's Suu (uutype 0)
    };
    RcalData single = smallData();
    single.w[0] = {{1.31, 0.42, 1.71, 0.77, 2.24, 0.49, 1.38, 2.51}}; // one replicate each
    RcalData one = smallData();
    one.y.resize(1);
    one.z[0].resize(1);
    for (Column &v : one.w[0]) v.resize(1);
    RcalData constant = smallData();
    constant.z[0].assign(8, 2.385); // szz = 0
    const Case cases[] = {
        {"no replication", single, 1, 17, 0, "Error: No replications in measurement error data. Specify suu.\n"},
        {"one observation", one, 0, 7, 7,
         "Error: Regression calibration needs at least two observations (nu = 0.000000).\n"},
        {"singular calibration", constant, 1, 7, 7, "Error: Singular matrix in RCAL.\n"},
        {"negative user Suu", smallData(), 0, 34, 34, nullptr, -0.3},
        // var(Wbar) is about 0.46 and (n - 1) / nu = 0.45
        {"user Suu too large", smallData(), 0, 35, 35, nullptr, 2.385},
        {"estimated Suu too large", noisyReplicates(), 1, 35, 35, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        load(c.d, c.uutype, c.suu);
        messageLevel = 1;
        clearShown();
        EXPECT_EQ(raised([&] { rcal(&data, &model, &cal); }), c.code);
        EXPECT_EQ(model.status, c.statusRaised);
        if (c.message != nullptr) EXPECT_EQ(shown(), c.message);
        else EXPECT_EQ(shown().rfind("Error: ", 0), 0u) << shown();
        clearShown();
        model.status = 0;
        model.bootstrapping = 1;
        const int held = memcount;
        EXPECT_NE(rcal(&data, &model, &cal), 0);
        EXPECT_EQ(model.status, c.code);
        EXPECT_EQ(shown(), "");
        EXPECT_EQ(memcount, held); // the work arrays and tables are released
        messageLevel = 0;
        freeAllMemory();
    }
}

// Callbacks that are not rcalBoot, zelBoot and ivarBoot themselves, so that
// the bootstrap takes the serial loop with them.
void serialRcalBoot(Data *copy, ZelModel *model, void *extra)
{
    rcalBoot(copy, model, extra);
}

void serialZelBoot(Data *copy, ZelModel *model, void *extra)
{
    zelBoot(copy, model, extra);
}

void serialIvarBoot(Data *copy, ZelModel *model, void *extra)
{
    ivarBoot(copy, model, extra);
}

// The routine whose bootstrap a case runs.
enum BootRoutine { BOOT_RCAL, BOOT_GLM, BOOT_IVAR };

// Everything a bootstrap leaves that its loop decides.
struct BootRun {
    std::vector<double> replicates; // bootBeta, row by row
    std::vector<double> cov;
    int failed = 0, nfits = 0, iterMin = 0, iterMax = 0;
    double iterMean = 0.0;
    std::string shown;
    RandState after{};
};

// The bootstraps of routines 1, 0 and 3 run on the workers, drawing each
// resample where the one before left the stream; the serial loop draws
// them one after the other on the calling thread.  Both must give the same
// replicates bit for bit, the same failures in the same places and the
// stream in the same state: on a plain sample, and on samples where some
// resamples cannot be calibrated (no pair of replicates to estimate Suu
// from, status 17; a user's Suu too large for their replicate means, 35;
// an error-free covariate that is constant, a singular calibration matrix,
// 7) or fitted (the GLM of y on z and the first replicate, and the IV fit
// with the second replicate instrumenting the first: with that constant
// covariate X'WX is singular, status 3, and so is the first stage, 8).
TEST_F(RcalEstimator, BootstrapOnTheWorkersIsTheSerialLoop)
{
    const int n = 40;
    const int B = 20;
    struct Case {
        const char *what;
        RcalData d;
        int uutype;
        double suu;
        const char *reason; // the failure some resamples must show ("": none)
        BootRoutine routine = BOOT_RCAL;
    };
    RcalData fewPairs = generatedData(n);
    RcalData rareZ = generatedData(n);
    for (int i = 0; i < n; i++) {
        if (i >= 2) fewPairs.w[0][1][static_cast<size_t>(i)] = M;
        fewPairs.w[0][2][static_cast<size_t>(i)] = M;
        rareZ.z[0][static_cast<size_t>(i)] = i < 2 ? 1.0 : 0.0;
    }
    const Case cases[] = {
        {"plain", generatedData(n), 1, 0.0, ""},
        {"few pairs", fewPairs, 1, 0.0, "(no ME replications)"},
        {"large user Suu", generatedData(n), 0, 1.1, "(Suu too large for the replicate means)"},
        {"rare error-free covariate", rareZ, 1, 0.0, "(unknown/internal)"},
        {"GLM, plain", generatedData(n), 0, 0.0, "", BOOT_GLM},
        {"GLM, rare covariate", rareZ, 0, 0.0, "(zel singular matrix)", BOOT_GLM},
        {"IV, plain", generatedData(n), 0, 0.0, "", BOOT_IVAR},
        {"IV, rare covariate", rareZ, 0, 0.0, "(ivar singular matrix)", BOOT_IVAR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BootRun runs[2];
        const BootFit fitsOf[][2] = {{rcalBoot, serialRcalBoot}, {zelBoot, serialZelBoot}, {ivarBoot, serialIvarBoot}};
        const BootFit *fits = fitsOf[c.routine];
        // routine 0: y on z and the first replicate; routine 3: the first
        // replicate instrumented by the second (both always present)
        const Column &z = c.d.z[0], &x = c.d.w[0][0], &t = c.d.w[0][1];
        const int p = c.routine == BOOT_RCAL ? c.d.p() : 3;
        for (int f = 0; f < 2; f++) {
            IvarModel iv{};
            void *extra = nullptr;
            if (c.routine == BOOT_RCAL) {
                put(c.d, c.suu);
                double **hostSuu = nullptr;
                initStataSuu("suu", c.d.px(), c.uutype, &hostSuu);
                initRcal(&data, &cal, 0, n, 1, c.d.p(), 1, c.d.pz(), c.d.px(), c.uutype, 0, hostSuu);
                initStataZELData(&data, 0);
                initStataWData(&data, "w");
                extra = &cal;
            } else {
                if (c.routine == BOOT_GLM) initZel0(&data, 0, n, p, 1, 2, 0);
                else initIvar(&data, &iv, 0, n, p, 1, 1, 1, 1);
                for (int i = 1; i <= n; i++) {
                    const size_t at = static_cast<size_t>(i - 1);
                    data.y[i] = c.d.y[at];
                    data.offset[i] = 0.0;
                    data.weight[i] = data.rweight[i] = data.k[i] = 1.0;
                    data.clusters[i] = i;
                    data.Z[i][1] = z[at];
                    if (c.routine == BOOT_GLM) {
                        data.Z[i][2] = x[at];
                    } else {
                        data.X[i][1] = x[at];
                        data.T[i][1] = t[at];
                    }
                }
                if (c.routine == BOOT_IVAR) extra = &iv;
            }
            initZel(&data, &model, 0, 0, 0, 0.0, 0.0, 1e-12, 100, 1, dvector(p), 1, B, 0.1, "", 0);
            sunif(2385);
            double **fitted = nullptr; // the design's error-prone columns
            if (c.routine == BOOT_RCAL) {
                rcal(&data, &model, &cal);
                fitted = cal.EX;
            } else if (c.routine == BOOT_IVAR) {
                ivar(&data, &model, &iv);
                fitted = iv.EX;
            }
            makew(&data, &model, fitted);
            zel(&data, &model);
            ASSERT_EQ(model.status, 0) << "the full-sample fit";
            messageLevel = 5;
            clearShown();
            bootstrap(&data, &model, extra, fits[f]);
            messageLevel = 0;
            BootRun &r = runs[f];
            for (int h = 1; h <= B; h++)
                r.replicates.insert(r.replicates.end(), model.bootBeta[h] + 1, model.bootBeta[h] + 1 + p);
            for (int j = 1; j <= p; j++) r.cov.insert(r.cov.end(), model.cov[j] + 1, model.cov[j] + 1 + p);
            r.failed = model.bootFailed;
            r.nfits = model.nfits;
            r.iterMin = model.iterMin;
            r.iterMax = model.iterMax;
            r.iterMean = model.iterMean;
            r.shown = shown();
            randSave(&r.after);
            freeAllMemory();
        }
        EXPECT_EQ(runs[0].replicates, runs[1].replicates);
        EXPECT_EQ(runs[0].cov, runs[1].cov);
        EXPECT_EQ(runs[0].failed, runs[1].failed);
        EXPECT_EQ(runs[0].nfits, runs[1].nfits);
        EXPECT_EQ(runs[0].iterMin, runs[1].iterMin);
        EXPECT_EQ(runs[0].iterMax, runs[1].iterMax);
        EXPECT_EQ(runs[0].iterMean, runs[1].iterMean);
        EXPECT_EQ(runs[0].shown, runs[1].shown);
        EXPECT_EQ(std::vector<uint32_t>(runs[0].after.table, runs[0].after.table + RAND_TABLE_SIZE),
                  std::vector<uint32_t>(runs[1].after.table, runs[1].after.table + RAND_TABLE_SIZE));
        EXPECT_EQ(runs[0].after.index1, runs[1].after.index1);
        EXPECT_EQ(runs[0].after.index2, runs[1].after.index2);
        if (*c.reason != '\0') {
            EXPECT_NE(runs[0].shown.find(std::string("failed ") + c.reason + "; discarding."), std::string::npos)
                << runs[0].shown;
        } else {
            EXPECT_EQ(runs[0].failed, 0) << runs[0].shown;
        }
    }
}

// --- routine 1 -----------------------------------------------------------

// Routine 0's arguments and data for the same observations with Wbar as the
// covariate: y, z, Wbar, weight 1, clusters 1..n, offset 0, k 1, rweight 1.
std::vector<std::string> glmArgs(const RcalData &d, const std::string &covType)
{
    return {"0", "0", "3", "0", "2", "0", "1e-12", "100", "0", covType, "0", "0", "2385",
            std::to_string(d.p()), std::to_string(d.n()), "b", "V", ".", "1"};
}

TEST_F(RcalRoutine, WithoutMeasurementErrorTheSandwichIsTheGlmsOwn)
{
    const RcalData d = smallData();
    auto rcalRun = [&](const std::string &covType) {
        put(d, 0.0);
        std::vector<std::string> a = args(d, "0", covType);
        a[A_UUTYPE] = "0";
        a[A_UUIGNORE] = "1";
        const auto r = host.run(a);
        EXPECT_EQ(r.status, "0") << r.display();
        return std::make_pair(V(), r);
    };
    const auto [rcal9, r9] = rcalRun("9");
    const auto [rcal8, r8] = rcalRun("8");

    const size_t n = static_cast<size_t>(d.n());
    host.variables = {d.y, d.z[0], Column(n), Column(n, 1.0), Column(n), Column(n, 0.0),
                      Column(n, 1.0), Column(n, 1.0)};
    for (size_t i = 0; i < n; i++) {
        host.variables[2][i] = d.wbar(0, i);
        host.variables[4][i] = static_cast<double>(i + 1);
    }
    auto glmRun = [&](const std::string &covType) {
        host.matrices["V"] = khost::Matrix(d.p(), d.p());
        const auto r = host.run(glmArgs(d, covType));
        EXPECT_EQ(r.status, "0") << r.display();
        return V();
    };
    const khost::Matrix glm7 = glmRun("7");
    const khost::Matrix glm2 = glmRun("2");

    // code 9: (sum g Q Q')^-1 (sum s s') (sum g Q Q')^-1 with Q_i = (1, z_i, Wbar_i)
    EXPECT_LT(relativeDifference(rcal9, glm7), 1e-10);
    // code 8: B2 = disp A0, so cov = disp A0^-1 / n = disp x the inverse information
    const double disp = std::stod(r8.locals.at("_disp"));
    const double ratio = rcal8.at(0, 0) / glm2.at(0, 0);
    EXPECT_NEAR(ratio, disp, 1e-6);
    khost::Matrix scaled = glm2;
    for (double &v : scaled.values) v *= ratio;
    EXPECT_LT(relativeDifference(rcal8, scaled), 1e-10);
    EXPECT_EQ(r9.locals.at("_disp"), r8.locals.at("_disp"));
}

TEST_F(RcalRoutine, SandwichWithoutAnInterceptIsRefusedBeforeAnythingIsDone)
{
    const RcalData d = smallData();
    for (const char *covType : {"8", "9"}) {
        put(d);
        std::vector<std::string> a = args(d, "1", covType);
        a[A_INTERCEPT] = "0";
        a[A_NVARS] = std::to_string(d.p() - 1);
        const auto r = host.run(a);
        EXPECT_EQ(r.status, "28");
        EXPECT_EQ(r.display(), "Error: Unsupported or invalid covariance option.\n");
        EXPECT_EQ(r.locals.size(), 1u); // "_status" only
        EXPECT_EQ(host.matrices["b"].at(0, 0), 0.0);
        EXPECT_EQ(host.matrices["sxx"].at(0, 0), 0.0);
    }
    // without error-prone covariates there is nothing to calibrate
    put(d);
    std::vector<std::string> a = args(d, "1", "2");
    a[A_PX] = "0";
    const auto r = host.run(a);
    EXPECT_EQ(r.status, "1234");
    EXPECT_EQ(r.display(), "Error: To few predictor variables.\n");
}

TEST_F(RcalRoutine, WhatIsStoredFollowsTheCovariateCounts)
{
    // pz = 0: sxz and szz are not written
    RcalData d = smallData();
    d.z.clear();
    put(d);
    host.matrices["sxz"] = khost::Matrix(1, 1, 7.0);
    host.matrices["szz"] = khost::Matrix(1, 1, 7.0);
    auto r = host.run(args(d, "1", "9"));
    EXPECT_EQ(r.status, "0") << r.display();
    EXPECT_EQ(host.matrices["sxz"].at(0, 0), 7.0);
    EXPECT_EQ(host.matrices["szz"].at(0, 0), 7.0);
    EXPECT_GT(host.matrices["V"].at(1, 1), 0.0);

    // px = 2, pz = 1: sxz is two rows of one column; "uutype" 1 leaves the
    // host's Suu unread and writes the estimate over it
    d = smallData();
    d.w.push_back({{0.9, 1.3, M, 0.4, 1.2, M, 0.7, 1.6},
                   {0.6, M, 1.1, 0.5, 1.4, 1.9, 0.8, M},
                   {1.1, 1.5, 1.2, M, 0.9, 2.1, M, 1.4}});
    put(d);
    host.matrices["suu"].at(0, 1) = 50.0;
    r = host.run(args(d, "1", "9"));
    EXPECT_EQ(r.status, "0") << r.display();
    const khost::Matrix &suu = host.matrices["suu"];
    EXPECT_EQ(suu.at(0, 1), suu.at(1, 0));
    EXPECT_LT(suu.at(0, 1), 1.0);
    EXPECT_GT(suu.at(0, 0), 0.0);
    const khost::Matrix &sxz = host.matrices["sxz"];
    EXPECT_EQ(sxz.rows, 2);
    EXPECT_EQ(sxz.cols, 1);
    EXPECT_NE(sxz.at(0, 0), sxz.at(1, 0));
    EXPECT_NE(sxz.at(1, 0), 0.0);
    EXPECT_EQ(row("b", 0).size(), 4u);
}

// Every host call that stores a result, in order, by name.
std::vector<std::string> stored;
HostStoreMatrixFn hostStore = nullptr;
HostSetLocalFn hostLocal = nullptr;
int recordStore(const char *name, int zero, const double *block, int stride, int firstRow,
                int lastRow, int firstCol, int lastCol)
{
    stored.push_back(name);
    return hostStore(name, zero, block, stride, firstRow, lastRow, firstCol, lastCol);
}
int recordLocal(const char *name, const char *value)
{
    stored.push_back(name);
    return hostLocal(name, value);
}

TEST_F(RcalRoutine, MatricesAreStoredBeforeTheLocalsAndTheCovarianceLast)
{
    const RcalData d = smallData();
    put(d);
    HostServices *table = host.table();
    hostStore = table->hostStoreMatrix;
    hostLocal = table->hostSetLocal;
    table->hostStoreMatrix = recordStore;
    table->hostSetLocal = recordLocal;
    stored.clear();
    const auto r = host.run(args(d, "0", "2"));
    table->hostStoreMatrix = hostStore;
    table->hostSetLocal = hostLocal;
    EXPECT_EQ(r.status, "0") << r.display();
    // each double result beside its full-precision copy
    const std::vector<std::string> order = {"b",         "suu",   "sxx",       "sxz", "szz",
                                            "_disp",     "_disp_full", "_iter", "_dev",
                                            "_dev_full", "_nu",   "_nu_full",  "V",   "_status"};
    EXPECT_EQ(stored, order);
}

TEST_F(RcalRoutine, EndsEndToEndForEveryCovarianceCode)
{
    const RcalData d = smallData();
    std::vector<double> beta;
    for (const char *covType : {"0", "2", "8", "9", "1"}) {
        SCOPED_TRACE(covType);
        put(d);
        const auto r = host.run(args(d, "0", covType));
        EXPECT_EQ(r.status, "0") << r.display();
        if (beta.empty()) beta = row("b", 0);
        EXPECT_EQ(row("b", 0), beta); // the full-sample estimates, stored first
        const khost::Matrix v = V();
        for (int i = 0; i < d.p(); i++) {
            EXPECT_GT(v.at(i, i), 0.0) << i;
            for (int j = 0; j < d.p(); j++) EXPECT_EQ(v.at(i, j), v.at(j, i));
        }
    }
}

TEST_F(RcalRoutine, BootstrapRedrawsResamplesWithoutReplication)
{
    // only observation 1 has two replicates: a resample without it cannot
    // estimate Suu and is drawn again
    RcalData d = smallData();
    d.w[0] = {{1.31, 0.42, 1.71, 0.77, 2.24, 0.49, 1.38, 2.51}, {1.05, M, M, M, M, M, M, M}};
    put(d);
    const auto r = host.run(args(d, "3", "1"));
    EXPECT_EQ(r.status, "0") << r.display();
    EXPECT_NE(r.display().find("failed (no ME replications); discarding."), std::string::npos);
    EXPECT_NE(r.display().find("Warning: Discarded "), std::string::npos);
    EXPECT_GT(V().at(2, 2), 0.0);
}

// Two error-prone covariates with two replicates each and one error-free
// covariate, twelve observations.
RcalData twoCovariates()
{
    RcalData d = generatedData(12);
    d.w[0].pop_back();
    std::vector<Column> second(2);
    for (int i = 1; i <= 12; i++) {
        const double x = 0.8 * std::cos(1.3 * i) - 0.3 * d.z[0][static_cast<size_t>(i - 1)];
        for (int r = 0; r < 2; r++) second[static_cast<size_t>(r)].push_back(x + 0.3 * std::cos(4.7 * i + 2 * r));
    }
    d.w.push_back(second);
    return d;
}

// A user's Suu must be positive semi-definite, singular ones included (a
// covariate measured without error, errors that move together); the test
// looks at the eigenvalues, not at the diagonal.  Refused: error 34 before
// anything is stored.
TEST_F(RcalRoutine, UserSuuMustBePositiveSemiDefinite)
{
    struct Case {
        const char *what;
        double a, b, c; // Suu = [a b; b c]
        const char *status;
    };
    const Case cases[] = {
        {"positive definite", 0.02, 0.005, 0.03, "0"},
        {"second covariate without error", 0.02, 0.0, 0.0, "0"},
        {"errors that move together", 0.02, 0.02, 0.02, "0"},
        {"positive diagonal, negative determinant", 0.02, 0.03, 0.02, "34"},
        {"one negative variance", 0.02, 0.0, -0.0002, "34"},
    };
    const RcalData d = twoCovariates();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put(d);
        khost::Matrix &suu = host.matrices["suu"];
        suu.at(0, 0) = c.a;
        suu.at(0, 1) = suu.at(1, 0) = c.b;
        suu.at(1, 1) = c.c;
        std::vector<std::string> a = args(d, "1", "9");
        a[A_FAMILY] = "0";
        a[A_LINK] = "0";
        a[A_UUTYPE] = "0";
        const auto r = host.run(a);
        EXPECT_EQ(r.status, c.status) << r.display();
        if (std::string(c.status) == "34") {
            EXPECT_EQ(r.locals.size(), 1u); // "_status" only
            EXPECT_EQ(host.matrices["b"].at(0, 0), 0.0);
            EXPECT_EQ(host.matrices["sxx"].at(0, 0), 0.0);
        } else {
            EXPECT_GT(V().at(3, 3), 0.0);
        }
    }
}

// The refusals of an impossible Suu and the note of a zero one, as shown:
// a negative Suu (error 34), one larger than the replicate means' variance
// allows (error 35, sxx negative), Suu = 0 at level 3, which runs (no
// correction: EX is Wbar), and replicates that are all alike, which leave
// no sxx whatever Suu is (error 35, blaming the data, not Suu).
TEST_F(RcalRoutine, ImpossibleSuuIsRefusedAndAZeroOneNoted)
{
    std::string shownText;
    struct Case {
        double suu;
        const char *debug, *status;
        bool constant;
    };
    for (const Case c : {Case{-1.0, "1", "34", false}, Case{100.0, "1", "35", false}, Case{0.0, "3", "0", false},
                         Case{0.0, "1", "35", true}}) {
        SCOPED_TRACE(c.suu);
        RcalData d = smallData();
        if (c.constant)
            for (Column &replicate : d.w[0])
                for (double &value : replicate)
                    if (value != M) value = 1.5;
        put(d, c.suu);
        std::vector<std::string> a = args(d, c.debug, "2");
        a[A_UUTYPE] = "0";
        const auto r = host.run(a);
        EXPECT_EQ(r.status, c.status);
        if (std::string(c.status) != "0") {
            EXPECT_EQ(r.locals.size(), 1u);
            EXPECT_EQ(host.matrices["b"].at(0, 0), 0.0);
        }
        shownText += r.display();
    }
    expectGolden("rcal_suu_refusals", shownText);
}

// Suu near what the full sample's replicate means allow (sxx about a
// fifth of their variance): resamples whose means vary less leave sxx
// negative; they are discarded and drawn again, and the bootstrap ends
// normally.
TEST_F(RcalRoutine, BootstrapRedrawsResamplesWhoseSxxIsNotPositive)
{
    const RcalData d = smallData();
    put(d, 0.8);
    std::vector<std::string> a = args(d, "3", "1");
    a[A_UUTYPE] = "0";
    const auto r = host.run(a);
    EXPECT_EQ(r.status, "0") << r.display();
    EXPECT_NE(r.display().find("failed (Suu too large for the replicate means); discarding."),
              std::string::npos)
        << r.display();
    EXPECT_NE(r.display().find("Warning: Discarded "), std::string::npos);
    EXPECT_GT(V().at(2, 2), 0.0);
}

TEST_F(RcalRoutine, SandwichPollsEveryHundredObservationsOfEachPassAndStopsAtABreak)
{
    // two passes over the observations: n = 250 polls at 100 and 200 in
    // each, n = 199 at 100 only
    long fitPolls = 0;
    std::vector<std::string> a;
    RcalData d;
    for (const int n : {199, 250}) {
        d = generatedData(n);
        put(d);
        a = args(d, "1", "9");
        a[A_FAMILY] = "0";
        a[A_LINK] = "0";
        const auto r = host.run(a);
        ASSERT_EQ(r.status, "0") << r.display();
        fitPolls = std::stol(r.locals.at("_iter")); // one per IRLS iteration
        EXPECT_EQ(r.polls, fitPolls + 2 * (n / 100)) << n;
    }

    // a break at the third poll of the sandwich: the first of the second pass
    put(d);
    const auto r = host.run(a, fitPolls + 3);
    EXPECT_EQ(r.status, "29");
    EXPECT_EQ(r.display(), "Error: User Break.\n");
    EXPECT_EQ(r.polls, fitPolls + 3);
    EXPECT_EQ(memcount, 0);
}

double clockMs = 0.0;
int clockReads = 0;
double steppingClock()
{
    clockReads++;
    clockMs += 1000.0;
    return clockMs;
}

TEST_F(RcalRoutine, RunTimeIsEstimatedOnceAfterFiveSeconds)
{
    // the clock read at observation 1 and every 100th after it, one second
    // passing at each read: after five seconds 500 of n are done
    struct Case {
        int n;
        const char *shown; // nullptr: no estimate
    };
    for (const Case c :
         {Case{5000, "Estimated time to calculate rcal variance is 50 seconds.\n\n"}, Case{2500, nullptr}}) {
        SCOPED_TRACE(c.n);
        const RcalData d = generatedData(c.n);
        put(d);
        std::vector<std::string> a = args(d, "2", "9");
        a[A_FAMILY] = "0";
        a[A_LINK] = "0";
        clockMs = 0.0;
        clockReads = 0;
        setClockSource(steppingClock);
        const auto r = host.run(a);
        setClockSource(nullptr);
        EXPECT_EQ(r.status, "0");
        EXPECT_EQ(clockReads, 6); // observations 1, 101, ..., 501, then never again
        if (c.shown != nullptr) EXPECT_EQ(r.display(), c.shown);
        else EXPECT_EQ(r.display(), "");
    }
}

TEST_F(RcalRoutine, TraceOfTheCalibrationSandwichAtLevelSix)
{
    const RcalData d = smallData();
    put(d);
    const auto r = host.run(args(d, "6", "9"));
    EXPECT_EQ(r.status, "0");
    expectGolden("rcal_trace_level6", r.display());
}

} // namespace

std::vector<std::string> prepareRcalRoutine(khost::Host &host, const std::string &covType)
{
    const RcalData d = smallData();
    RcalRoutine::put(host, d);
    return RcalRoutine::args(d, "1", covType);
}
