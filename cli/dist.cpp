/* dist.cpp -- the distributions of the command (dist.h): the standard
 * normal's tails through erfc and its quantile by a rational first guess and
 * Newton's method; the upper tails of chi2, F and t through the incomplete
 * gamma and beta functions, and t's quantile by Newton's method on them.
 */
#include "dist.h"

#include <cmath>

namespace kcli {

namespace {

const double SQRT_HALF = 0.70710678118654752440; /* 1 / sqrt 2 */
const double SQRT_2PI = 2.50662827463100050242;  /* sqrt(2 pi) */

/* Acklam's approximation: the central rational function on p - 1/2 within
 * [ACKLAM_LOW, 1 - ACKLAM_LOW], the tail one on sqrt(-2 log p) beyond. */
const double ACKLAM_LOW = 0.02425;
const double ACKLAM_A[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                           1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
const double ACKLAM_B[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                           6.680131188771972e+01, -1.328068155288572e+01};
const double ACKLAM_C[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                           -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
const double ACKLAM_D[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                           3.754408661907416e+00};

/* Newton steps after the first guess: each squares the relative error. */
const int NEWTON_STEPS = 2;

/* Series and continued fractions of the incomplete gamma and beta
 * functions stop at this relative change or after this many terms. */
const double TAIL_EPS = 1e-15;
const int TAIL_TERMS = 1000;
const double TAIL_TINY = 1e-300;

/* t's quantile: Newton's method stops at this relative step or after this
 * many steps. */
const double T_QUANTILE_EPS = 1e-15;
const int T_QUANTILE_STEPS = 100;

/* The lower regularized incomplete gamma P(a, x) by its series (x < a + 1)
 * and the upper Q(a, x) by its continued fraction (Numerical Recipes 6.2). */
double gammaSeriesP(double a, double x)
{
    double term = 1.0 / a, sum = term;
    for (int n = 1; n < TAIL_TERMS; ++n) {
        term *= x / (a + n);
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * TAIL_EPS) break;
    }
    return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

double gammaFractionQ(double a, double x)
{
    double b = x + 1.0 - a, c = 1.0 / TAIL_TINY, d = 1.0 / b, h = d;
    for (int i = 1; i < TAIL_TERMS; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < TAIL_TINY) d = TAIL_TINY;
        c = b + an / c;
        if (std::fabs(c) < TAIL_TINY) c = TAIL_TINY;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < TAIL_EPS) break;
    }
    return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

/* The continued fraction of the incomplete beta function (Numerical
 * Recipes 6.4, Lentz's method). */
double betaFraction(double a, double b, double x)
{
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0, d = 1.0 - qab * x / qap;
    if (std::fabs(d) < TAIL_TINY) d = TAIL_TINY;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m < TAIL_TERMS; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < TAIL_TINY) d = TAIL_TINY;
        c = 1.0 + aa / c;
        if (std::fabs(c) < TAIL_TINY) c = TAIL_TINY;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < TAIL_TINY) d = TAIL_TINY;
        c = 1.0 + aa / c;
        if (std::fabs(c) < TAIL_TINY) c = TAIL_TINY;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) < TAIL_EPS) break;
    }
    return h;
}

/* The regularized incomplete beta I_x(a, b). */
double incompleteBeta(double a, double b, double x)
{
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) +
                                  b * std::log1p(-x));
    if (x < (a + 1.0) / (a + b + 2.0)) return front * betaFraction(a, b, x) / a;
    return 1.0 - front * betaFraction(b, a, 1.0 - x) / b;
}


} // namespace

double distNormalP(double z)
{
    return 0.5 * std::erfc(-z * SQRT_HALF);
}

double distNormalQ(double z)
{
    return 0.5 * std::erfc(z * SQRT_HALF);
}

double distNormalPinv(double p)
{
    if (!(p > 0.0 && p < 1.0)) return p == 0.0 ? -INFINITY : p == 1.0 ? INFINITY : NAN;
    const double *a = ACKLAM_A, *b = ACKLAM_B, *c = ACKLAM_C, *d = ACKLAM_D;
    double x = 0.0;
    if (p < ACKLAM_LOW || p > 1.0 - ACKLAM_LOW) {
        const double r = std::sqrt(-2.0 * std::log(p < ACKLAM_LOW ? p : 1.0 - p));
        x = (((((c[0] * r + c[1]) * r + c[2]) * r + c[3]) * r + c[4]) * r + c[5]) /
            ((((d[0] * r + d[1]) * r + d[2]) * r + d[3]) * r + 1.0);
        if (p > 1.0 - ACKLAM_LOW) x = -x;
    } else {
        const double u = p - 0.5, r = u * u;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * u /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    for (int step = 0; step < NEWTON_STEPS; ++step) {
        const double e = distNormalP(x) - p;
        x -= e * SQRT_2PI * std::exp(x * x / 2.0);
    }
    return x;
}

double distChiSquareQ(double x, double df)
{
    if (!(x > 0.0)) return 1.0;
    const double a = df / 2.0, half = x / 2.0;
    if (half < a + 1.0) return 1.0 - gammaSeriesP(a, half);
    return gammaFractionQ(a, half);
}

double distFQ(double x, double df1, double df2)
{
    if (!(x > 0.0)) return 1.0;
    return incompleteBeta(df2 / 2.0, df1 / 2.0, df2 / (df2 + df1 * x));
}

double distTQ(double t, double df)
{
    if (std::isnan(t)) return NAN;
    const double half = 0.5 * incompleteBeta(df / 2.0, 0.5, df / (df + t * t));
    return t > 0.0 ? half : 1.0 - half;
}

double distTPinv(double p, double df)
{
    if (!(p > 0.0 && p < 1.0)) return p == 0.0 ? -INFINITY : p == 1.0 ? INFINITY : NAN;
    if (p == 0.5) return 0.0;
    /* by symmetry the upper half; Newton's method on the tail from the
     * normal quantile, which lies nearer 0 than t's, is monotone there */
    const bool upper = p > 0.5;
    const double tail = upper ? 1.0 - p : p;
    const double logDensityFront =
        std::lgamma((df + 1.0) / 2.0) - std::lgamma(df / 2.0) - 0.5 * std::log(df * M_PI);
    double t = -distNormalPinv(tail);
    for (int step = 0; step < T_QUANTILE_STEPS; ++step) {
        const double density = std::exp(logDensityFront - (df + 1.0) / 2.0 * std::log1p(t * t / df));
        const double move = (distTQ(t, df) - tail) / density;
        t += move;
        if (!(std::fabs(move) > T_QUANTILE_EPS * std::fabs(t))) break;
    }
    return upper ? t : -t;
}

} // namespace kcli
