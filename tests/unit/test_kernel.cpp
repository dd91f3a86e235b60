// The array kernels of exp, log, log(num/den) and bd0 against long double:
// within about one unit in the last place over their whole ranges, exact at
// the special values, and bd0 accurate where its direct form cancels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "testing.h"
#include "zel.h"

namespace {

// |got - want| in units in the last place of want (as a double).
double ulpError(double got, long double want)
{
    const double w = static_cast<double>(want);
    if (got == w) return 0.0;
    if (!std::isfinite(w)) return std::numeric_limits<double>::infinity();
    const double ulp = std::nextafter(std::fabs(w), HUGE_VAL) - std::fabs(w);
    return static_cast<double>(std::fabs(static_cast<long double>(got) - want) / ulp);
}

// A reproducible spread of doubles: a 64-bit LCG's high bits.
struct Spread {
    uint64_t state = 0x2385u;
    double uniform(double lo, double hi)
    {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return lo + (hi - lo) * static_cast<double>(state >> 11) * 0x1p-53;
    }
    double anyPositive() // every finite positive double, subnormals included
    {
        state = state * 6364136223846793005u + 1442695040888963407u;
        uint64_t bits = (state >> 1) % 0x7ff0000000000000u;
        if (bits == 0) bits = 1;
        double x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }
};

const int COUNT = 200003; // not a multiple of the lanes: the tail is checked too

TEST(Kernels, ExpAndLogAreWithinAUnitInTheLastPlace)
{
    Spread s;
    std::vector<double> x(COUNT), out(COUNT);
    const struct {
        const char *name;
        bool isExp;
        double lo, hi; // lo > hi: any positive double
    } ranges[] = {
        {"exp, whole range", true, -745.1, 709.7},
        {"exp, near 0", true, -1.0, 1.0},
        {"log, near 1", false, 0.5, 2.0},
        {"log, every positive double", false, 1.0, 0.0},
    };
    for (const auto &r : ranges) {
        SCOPED_TRACE(r.name);
        for (double &v : x) v = r.lo < r.hi ? s.uniform(r.lo, r.hi) : s.anyPositive();
        if (r.isExp)
            kernelExp(COUNT, x.data(), out.data());
        else
            kernelLog(COUNT, x.data(), out.data());
        double worst = 0.0;
        for (size_t i = 0; i < x.size(); i++) {
            const long double want = r.isExp ? expl(static_cast<long double>(x[i]))
                                             : logl(static_cast<long double>(x[i]));
            // results below the normal range are judged by their absolute error
            const double e = std::fabs(static_cast<double>(want)) < 0x1p-1022
                                 ? std::fabs(out[i] - static_cast<double>(want)) / 0x1p-1074
                                 : ulpError(out[i], want);
            worst = std::max(worst, e);
        }
        EXPECT_LE(worst, 1.0);
    }
}

TEST(Kernels, SpecialValues)
{
    const double inf = HUGE_VAL, nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> x = {0.0, -0.0, 1.0, inf, -inf, nan, 710.0, -746.0, -1.0, 0x1p-1074};
    std::vector<double> e(x.size()), l(x.size());
    kernelExp(static_cast<int>(x.size()), x.data(), e.data());
    kernelLog(static_cast<int>(x.size()), x.data(), l.data());
    const double wantExp[] = {1.0, 1.0, std::exp(1.0), inf, 0.0, nan, inf, 0.0, std::exp(-1.0), 1.0};
    const double wantLog[] = {-inf, -inf, 0.0, inf, nan, nan, std::log(710.0), nan, nan, std::log(0x1p-1074)};
    for (size_t i = 0; i < x.size(); i++) {
        SCOPED_TRACE(x[i]);
        if (std::isnan(wantExp[i]))
            EXPECT_TRUE(std::isnan(e[i]));
        else
            EXPECT_LE(ulpError(e[i], wantExp[i]), 1.0);
        if (std::isnan(wantLog[i]))
            EXPECT_TRUE(std::isnan(l[i]));
        else
            EXPECT_LE(ulpError(l[i], wantLog[i]), 1.0);
    }
}

// The deviance terms of counts near their means: log(y/mu) and
// bd0(y, mu) = y log(y/mu) - (y - mu) where y/mu rounds, at counts from 10
// to 1e13.  The direct bd0 loses most of its digits there.
TEST(Kernels, LogRatioAndBd0KeepTheirDigitsNearEquality)
{
    Spread s;
    const int n = 4099;
    std::vector<double> y(n), mu(n), ratio(n), bd0(n);
    for (double scale : {10.0, 1e5, 5e11, 1e13}) {
        SCOPED_TRACE(scale);
        for (size_t i = 0; i < mu.size(); i++) {
            mu[i] = scale * s.uniform(0.5, 2.0);
            y[i] = std::max(0.0, std::round(mu[i] + std::sqrt(mu[i]) * s.uniform(-3.0, 3.0)));
        }
        kernelLogRatio(n, y.data(), mu.data(), ratio.data());
        kernelBd0(n, y.data(), mu.data(), bd0.data());
        double worstRatio = 0.0, worstBd0 = 0.0;
        for (size_t i = 0; i < y.size(); i++) {
            const long double Y = y[i], M = mu[i];
            const long double l = log1pl((Y - M) / M); // Y - M is exact
            // bd0 in long double: near equality by its series, which does
            // not cancel, elsewhere directly
            const long double v = (Y - M) / (Y + M);
            long double series = 0.0L;
            for (int j = 30; j >= 1; j--) series = v * v * (1.0L / (2 * j + 1) + series);
            const long double want = Y == 0.0L            ? M
                                     : std::fabs(v) < 0.1L ? (Y - M) * v + 2.0L * Y * v * series
                                                          : Y * l - (Y - M);
            if (l != 0.0L) worstRatio = std::max(worstRatio, ulpError(ratio[i], l));
            if (want != 0.0L) worstBd0 = std::max(worstBd0, ulpError(bd0[i], want));
        }
        EXPECT_LE(worstRatio, 4.0);
        EXPECT_LE(worstBd0, 16.0); // the direct form just outside the series band cancels a little
    }
    // away from equality, and at a count of 0
    const double Y[] = {0.0, 1.0, 50.0, 3.0};
    const double M[] = {2.5, 40.0, 0.2, 3.0};
    double out[4];
    kernelBd0(4, Y, M, out);
    for (int i = 0; i < 4; i++) {
        const long double want = Y[i] == 0.0 ? static_cast<long double>(M[i])
                                             : Y[i] * logl(static_cast<long double>(Y[i]) / M[i]) - (Y[i] - M[i]);
        if (want == 0.0L)
            EXPECT_EQ(out[i], 0.0);
        else
            EXPECT_LE(ulpError(out[i], want), 8.0) << Y[i] << " " << M[i];
    }
}

// The first pass's check of the constant columns counts by bits: -0 is not
// +0, a NaN is never the value; every length checks the tail as well.
TEST(Kernels, CountDifferingComparesBits)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double value, odd;
    } cases[] = {{1.0, 1.0 + 0x1p-52}, {0.0, -0.0}, {1.0, nan}, {0.0, 0x1p-1074}, {-0.0, 0.0}};
    for (const auto &c : cases)
        for (int level : {0, 3, 4}) {
            kernelForceLevel(level);
            for (int len : {0, 1, 7, 8, 9, 33}) {
                SCOPED_TRACE(std::to_string(c.value) + " level " + std::to_string(level) + " len " +
                             std::to_string(len));
                std::vector<double> x(static_cast<size_t>(len), c.value);
                for (size_t t = 2; t < x.size(); t += 3) x[t] = c.odd; // every third from the third
                double count = -1.0;
                kernelCountDiffering(len, x.data(), c.value, &count);
                EXPECT_EQ(count, len >= 3 ? (len - 3) / 3 + 1 : 0);
            }
        }
    kernelForceLevel(-1);
}

// Every kernel in every version the machine can run (the baseline, then
// x86-64-v3 and v4 where it has them) gives the same bits: the element
// functions at their different widths, the sums in their register pairs.
TEST(Kernels, EveryProcessorVersionGivesTheSameBits)
{
    Spread s;
    const int n = 203; // tails of every width
    const int p = 5;
    std::vector<std::vector<double>> rows(8, std::vector<double>(n));
    for (auto &row : rows)
        for (double &v : row) v = s.uniform(-3.0, 3.0);
    std::vector<double> y(n), mu(n), k(n, 1.0), w(n), offset(n);
    for (size_t i = 0; i < mu.size(); i++) {
        mu[i] = s.uniform(0.01, 0.99);
        y[i] = s.uniform(0.0, 1.0) < mu[i] ? 1.0 : 0.0;
        w[i] = s.uniform(0.1, 2.0);
        offset[i] = s.uniform(-0.5, 0.5);
    }
    std::vector<double> counts(n), means(n);
    for (size_t i = 0; i < means.size(); i++) {
        means[i] = 1e6 * s.uniform(0.5, 2.0);
        counts[i] = std::round(means[i] + s.uniform(-3000.0, 3000.0));
    }
    // everything the kernels compute, as one vector of bits
    auto everything = [&] {
        std::vector<double> out;
        auto add = [&](const std::vector<double> &v) { out.insert(out.end(), v.begin(), v.end()); };
        std::vector<double> r(n);
        kernelExp(n, rows[0].data(), r.data());
        add(r);
        kernelLog(n, w.data(), r.data());
        add(r);
        kernelLogBernoulli(n, y.data(), mu.data(), r.data());
        add(r);
        kernelLogRatio(n, counts.data(), means.data(), r.data());
        add(r);
        kernelBd0(n, counts.data(), means.data(), r.data());
        add(r);
        std::vector<const double *> a(8), b(8);
        for (size_t j = 0; j < a.size(); j++) a[j] = b[j] = rows[j].data();
        std::vector<const double *> m(8, w.data());
        m[5] = k.data(); // a row taken as it is
        std::vector<double> tiles(8 * 8, 0.0);
        kernelCrossTiles(8, a.data(), m.data(), 8, b.data(), nullptr, n, tiles.data(), 8);
        add(tiles);
        // a row of ones first in both operands: left unmultiplied, the
        // same bits as multiplied
        a[0] = b[0] = k.data();
        std::vector<double> multiplied(8 * 8, 0.0), ones(8 * 8, 0.0);
        kernelCrossTiles(8, a.data(), m.data(), 8, b.data(), nullptr, n, multiplied.data(), 8);
        kernelCrossTiles(8, a.data(), m.data(), 8, b.data(), k.data(), n, ones.data(), 8);
        EXPECT_EQ(std::memcmp(multiplied.data(), ones.data(), ones.size() * sizeof(double)), 0);
        add(ones);
        a[0] = b[0] = rows[0].data();
        const double beta[] = {0.3, -1.2, 2.385, 0.7, -0.01};
        kernelPredictor(p, a.data(), beta, 0.25, offset.data(), n, r.data());
        add(r);
        std::vector<double> W(n), Wz(n);
        const KernelWeightTerms terms{w.data(), k.data(), mu.data(), w.data(), rows[1].data(),
                                      offset.data(), y.data(), mu.data()};
        kernelWorkingWeights(n, &terms, W.data(), Wz.data());
        add(W);
        add(Wz);
        std::vector<double> u(p, 0.0);
        kernelRowSums(p, a.data(), w.data(), 3, n - 2, u.data());
        add(u);
        return out;
    };
    kernelForceLevel(0);
    const std::vector<double> baseline = everything();
    for (int level : {3, 4}) {
        SCOPED_TRACE(level);
        kernelForceLevel(level);
        const std::vector<double> version = everything();
        ASSERT_EQ(version.size(), baseline.size());
        EXPECT_EQ(std::memcmp(version.data(), baseline.data(), baseline.size() * sizeof(double)), 0);
    }
    kernelForceLevel(-1);
}

} // namespace
