// Links, variance functions, deviance and Pearson dispersion: properties
// every link and family must have, looped over all of them, and the few
// exact values that pin the forms down.
#include <cmath>

#include "fixture.h"

namespace {

struct LinkCase {
    int code;
    double b;      // lnkarg
    double k;      // binomial denominator
    double mu;     // a mean inside the link's range
    bool roundTrip; // the forward transform inverts the inverse link
};

// Every link code, the power links at their special and general powers.
const LinkCase linkCases[] = {
    {0, 0.0, 1.0, 2.385, true},   {1, 0.0, 1.0, 0.3721, true},  {1, 0.0, 5.0, 1.862, true},
    {2, 0.0, 1.0, 2.385, true},   {3, 0.7, 1.0, 2.385, true},   {4, 0.0, 1.0, 0.3721, true},
    {4, 0.0, 5.0, 1.862, true},   {5, 0.0, 1.0, 0.3721, true},  {6, 0.0, 1.0, 0.3721, true},
    {6, 0.0, 5.0, 1.862, true},   {7, 0.0, 1.0, 0.3721, false}, {7, 0.0, 5.0, 1.862, false},
    {8, 0.0, 1.0, 2.385, true},   {9, 0.0, 1.0, 2.385, true},   {9, -2.0, 1.0, 2.385, true},
    {9, 2.0, 5.0, 1.5, true},     {9, 0.37, 1.0, 2.385, true},  {10, 0.0, 1.0, 0.3721, true},
    {10, 0.5, 1.0, 0.3, true},    {10, -0.8, 5.0, 1.862, true},
};

class Links : public KestraTest {
protected:
    void SetUp() override
    {
        KestraTest::SetUp();
        initZel0(&data, 0, 1, 1, 1, 0, 0);
        model = ZelModel{};
        data.k[1] = 1.0;
        model.family = 0; // unbounded: the links alone
        model.muMin = model.muMax = -1.0;
        model.muTol = 0.0001;
    }
    void TearDown() override
    {
        freeData(&data);
        KestraTest::TearDown();
    }
    void use(const LinkCase &c)
    {
        model.link = c.code;
        model.lnkarg = c.b;
        data.k[1] = c.k;
    }
    double inverseAt(double eta)
    {
        double e[2] = {0, eta}, m[2] = {0, 0};
        invLink(&data, &model, e, m);
        return m[1];
    }
    Data data{};
    ZelModel model{};
};

TEST_F(Links, RoundTripAndDerivativesAgreeWithNumericalOnes)
{
    for (const LinkCase &c : linkCases) {
        use(c);
        double mu[2] = {0, c.mu}, eta[2] = {0, 0};
        fwdLink(&data, &model, mu, eta);
        double back = inverseAt(eta[1]);
        if (c.roundTrip) {
            EXPECT_NEAR(back, c.mu, 1e-12 * c.k) << "link " << c.code << " b " << c.b;
        }

        // derivatives at a consistent pair (mu = g^-1(eta))
        mu[1] = back;
        double d1[2], d2[2], d1only[2];
        d2InvLink(&data, &model, d1, d2, mu, eta);
        dInvLink(&data, &model, d1only, mu, eta);
        EXPECT_EQ(d1[1], d1only[1]);
        const double h = 1e-5 * (1.0 + fabs(eta[1]));
        const double numeric1 = (inverseAt(eta[1] + h) - inverseAt(eta[1] - h)) / (2 * h);
        const double numeric2 = (inverseAt(eta[1] + h) - 2 * back + inverseAt(eta[1] - h)) / (h * h);
        EXPECT_NEAR(d1[1], numeric1, 1e-7 * (1 + fabs(numeric1))) << "link " << c.code << " b " << c.b;
        EXPECT_NEAR(d2[1], numeric2, 1e-4 * (1 + fabs(numeric2))) << "link " << c.code << " b " << c.b;
    }
}

TEST_F(Links, SpecialPowersEqualTheirNamedLinks)
{
    const struct {
        int power, named;
        double mu;
    } pairs[] = {{9, 2, 2.385}, {10, 1, 0.3721}};
    for (const auto &pr : pairs) {
        double mu[2] = {0, pr.mu}, a[6][2], b[6][2];
        double etaA[2], etaB[2];
        model.lnkarg = 0.0;
        model.link = pr.power;
        fwdLink(&data, &model, mu, etaA);
        d2InvLink(&data, &model, a[0], a[1], mu, etaA);
        model.link = pr.named;
        fwdLink(&data, &model, mu, etaB);
        d2InvLink(&data, &model, b[0], b[1], mu, etaB);
        EXPECT_EQ(etaA[1], etaB[1]);
        EXPECT_EQ(a[0][1], b[0][1]);
        EXPECT_EQ(a[1][1], b[1][1]);
    }
}

TEST_F(Links, InverseSquareAndProbitForms)
{
    use({9, -2.0, 1.0, 2.0, true});
    double mu[2] = {0, 2.0}, eta[2];
    fwdLink(&data, &model, mu, eta);
    EXPECT_DOUBLE_EQ(eta[1], 0.25); // k^2 / mu^2
    EXPECT_DOUBLE_EQ(inverseAt(0.25), 2.0); // k / sqrt(eta)

    use({7, 0.0, 5.0, 1.0, false});
    EXPECT_DOUBLE_EQ(inverseAt(0.3), 5.0 * cdf_Z(0.3));
    fwdLink(&data, &model, mu, eta);
    EXPECT_DOUBLE_EQ(eta[1], log(2.0 / 3.0)); // the logit, for starting values only
}

TEST_F(Links, UnknownLinkWritesNothing)
{
    model.link = 11;
    double mu[2] = {0, 2.5}, eta[2] = {0, 7.0}, d1[2] = {0, 3.0}, d2[2] = {0, 4.0};
    fwdLink(&data, &model, mu, eta);
    invLink(&data, &model, eta, mu);
    d2InvLink(&data, &model, d1, d2, mu, eta);
    EXPECT_EQ(eta[1], 7.0);
    EXPECT_EQ(mu[1], 2.5);
    EXPECT_EQ(d1[1], 3.0);
    EXPECT_EQ(d2[1], 4.0);
}

TEST_F(Links, BoundsCountEveryAssignment)
{
    struct Case {
        int family;
        double k, mu, bounded;
        int count;
    };
    const Case cases[] = {
        {1, 1, 1.0, 0.9999, 1},      {1, 1, 1.00005, 0.9999, 1},  {1, 1, 0.0, 0.0001, 1},
        {1, 1, 0.0001, 0.0001, 1},   {1, 1, 0.5, 0.5, 0},         {2, 5, 4.99995, 4.9999, 1},
        {2, 5, -3.0, 0.0001, 1},     {2, 5, 2.5, 2.5, 0},         {3, 1, -1.0, 0.0001, 1},
        {3, 1, 1e9, 1e9, 0},         {0, 1, -1e9, -1e9, 0},
    };
    for (const Case &c : cases) {
        model.family = c.family;
        invLinkBounds(&model);
        data.k[1] = c.k;
        double mu[2] = {0, c.mu};
        EXPECT_EQ(checkMuBounds(&data, &model, mu), c.count) << c.family << " " << c.mu;
        EXPECT_DOUBLE_EQ(mu[1], c.bounded) << c.family << " " << c.mu;
    }
}

TEST_F(Links, BoundsNotesAtLevelSix)
{
    messageLevel = 6;
    model.family = 1;
    invLinkBounds(&model);
    model.link = 0;
    inverseAt(1.0);
    model.family = 0;
    invLinkBounds(&model);
    inverseAt(5.0);
    EXPECT_EQ(shown(), "Inverse Link Bounds: min=0  max=1  tolerance=0.000100\n"
                       "Number of boundery adjustments to inverse link: 1\n"
                       "Inverse Link Bounds: min=-1  max=-1  tolerance=0.000100\n");
}

// --- families ------------------------------------------------------------

class Families : public KestraTest {
protected:
    void build(int n)
    {
        initZel0(&data, 2, n, 2, 1, 1, 0);
        model = ZelModel{};
        model.mu = dvector(n);
        model.var = dvector(n);
        for (int i = 1; i <= n; i++) data.weight[i] = data.rweight[i] = data.k[i] = 1.0;
    }
    void TearDown() override
    {
        dvectorFree(model.mu);
        dvectorFree(model.var);
        freeData(&data);
        KestraTest::TearDown();
    }
    double unit(int family, double a, double y, double mu, double k = 1.0)
    {
        model.family = family;
        model.famarg = a;
        data.y[1] = y;
        model.mu[1] = mu;
        data.k[1] = k;
        return getDeviance(&data, &model);
    }
    Data data{};
    ZelModel model{};
};

TEST_F(Families, VarianceDerivativeAgreesWithNumericalOne)
{
    build(1);
    const struct {
        int family;
        double a, mu, k;
    } cases[] = {{0, 0, 2.385, 1}, {1, 0, 0.3721, 1}, {2, 0, 1.862, 5}, {3, 0, 2.385, 1},
                 {4, 0, 2.385, 1}, {5, 0, 2.385, 1}, {6, 0.7, 2.385, 1}, {7, 1.6, 2.385, 1}};
    for (const auto &c : cases) {
        model.family = c.family;
        model.famarg = c.a;
        data.k[1] = c.k;
        const double h = 1e-6;
        double mu[2] = {0, c.mu}, up[2] = {0, c.mu + h}, down[2] = {0, c.mu - h};
        double V[2], Vu[2], Vd[2], dV[2];
        variance(&data, &model, mu, V);
        variance(&data, &model, up, Vu);
        variance(&data, &model, down, Vd);
        dVariance(&data, &model, mu, dV);
        EXPECT_NEAR(dV[1], (Vu[1] - Vd[1]) / (2 * h), 1e-6 * (1 + fabs(dV[1]))) << "family " << c.family;
    }
}

TEST_F(Families, UnitDeviances)
{
    build(1);
    struct Case {
        int family;
        double a, y, mu, k, d;
    };
    const Case cases[] = {
        {0, 0, 3.5, 2.25, 1, 1.5625},
        {1, 0, 0, 0.3, 1, -2 * log(0.7)},
        {1, 0, 1, 0.3, 1, -2 * log(0.3)},
        {1, 0, 0.4, 0.3, 1, -2 * log(0.3)},  // any non-zero y counts as 1
        {2, 0, 10, 6.5, 10, 20 * log(10 / 6.5)},
        {2, 0, 0, 6.5, 10, 20 * log(10 / 3.5)},
        {2, 3, 4, 6.5, 10, 8 * log(4 / 6.5) + 12 * log(6 / 3.5)}, // trials k, not famarg
        {3, 0, 0, 2.25, 1, 4.5},
        {3, 0, 2.25, 2.25, 1, 0},
        {4, 0, 3, 2, 1, -2 * (log(1.5) - 0.5)},
        {5, 0, 3, 2, 1, 1.0 / 12},
        // negative binomial in its textbook form (positive)
        {6, 0.5, 0, 2, 1, 4 * log(2.0)},
        {6, 0.5, 3, 2, 1, 6 * log(1.5) - 4 * 2.5 * log(2.5 / 2)},
        // power variance: at y = 0 the limit 2 mu^(2-a)/(2-a)
        {7, 1.5, 0, 2, 1, 2 * pow(2.0, 0.5) / 0.5},
        {7, 1.5, 3, 2, 1, 2 * 3 * (pow(3.0, -0.5) - pow(2.0, -0.5)) / -0.5 - 2 * (pow(3.0, 0.5) - pow(2.0, 0.5)) / 0.5},
        {8, 0, 3, 2, 1, 0}, // unknown family
    };
    for (const Case &c : cases)
        EXPECT_NEAR(unit(c.family, c.a, c.y, c.mu, c.k), c.d, 1e-13 * (1 + fabs(c.d)))
            << "family " << c.family << " y " << c.y;
    EXPECT_GT(unit(6, 0.5, 3, 2), 0.0);
    EXPECT_FALSE(std::isfinite(unit(7, 1.0, 3, 2)));
    EXPECT_FALSE(std::isfinite(unit(7, 2.0, 3, 2)));
}

TEST_F(Families, DevianceAndPearsonWeighting)
{
    build(4);
    const double y[] = {0, 1.5, 2.25, 0.5, 3.0}, mu[] = {0, 1.0, 2.0, 1.0, 2.5};
    model.family = 0;
    for (int i = 1; i <= 4; i++) {
        data.y[i] = y[i];
        model.mu[i] = mu[i];
        model.var[i] = 1.0;
    }
    const double rss = 0.25 + 0.0625 + 0.25 + 0.25;
    EXPECT_DOUBLE_EQ(getDeviance(&data, &model), rss);
    EXPECT_DOUBLE_EQ(getPearson(&data, &model), rss / (4 - 2));
    for (int i = 1; i <= 4; i++) data.rweight[i] = 2.0;
    EXPECT_DOUBLE_EQ(getDeviance(&data, &model), 2 * rss);
    EXPECT_DOUBLE_EQ(getPearson(&data, &model), 2 * rss / (8 - 2));
    data.rweight[1] = 1.0;
    data.weight[2] = 3.0; // weight enters the sum, not the degrees of freedom
    EXPECT_DOUBLE_EQ(getPearson(&data, &model), (0.25 + 6 * 0.0625 + 2 * 0.25 + 2 * 0.25) / (7 - 2));
}

} // namespace
