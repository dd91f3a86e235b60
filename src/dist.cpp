/* dist.cpp -- the standard normal density and distribution function, used by
 * the probit link: a power series near the centre, a continued fraction in
 * the tails, and a self-check of both.
 */
#include <cmath>

#include "stata.h"
#include "zel.h"

/* 1/sqrt(2 pi) as a double. */
static const double INV_SQRT_2PI = 0.39894228040143265;

/* Below zero the series is used for |z| up to this, the continued fraction
 * beyond it. */
static const double SERIES_LIMIT_LOWER = 2.32;
/* Above zero likewise; the upper tail is taken as 1 - Q, which loses
 * relative accuracy sooner, so the series reaches further. */
static const double SERIES_LIMIT_UPPER = 3.5;

/* Most terms of the series, and most steps of the continued fraction. */
static const int MAX_STEPS = 100;

/* When the continued-fraction denominator passes this, numerators and
 * denominators are scaled down by it to stay clear of overflow. */
static const double RESCALE_LIMIT = 1e30;

/* The self-check rounds to 10 decimals: floor(x * 10^10 + 0.5) / 10^10. */
static const int CHECK_DECIMALS = 10;
/* Its grids: Phi over -7, -6.99, ..., just below 7 (1401 points, adding up
 * to 700.5 by symmetry) and phi over -7, -6.9, ..., 7 (141 points, adding up
 * to 1/0.1 = 10). */
static const double CHECK_FROM = -7.0;
static const double CHECK_TO = 7.0;
static const double CDF_STEP = 0.01;
static const double CDF_SUM = 700.5;
static const double PDF_STEP = 0.1;
static const double PDF_SUM = 10.0;

/* pdf_Z -- the standard normal density phi(x) = exp(-x^2/2) / sqrt(2 pi). */
double pdf_Z(double x)
{
    return std::exp(-0.5 * x * x) * INV_SQRT_2PI;
}

/* Phi(x) - 1/2 = phi(x) * sum_k x^(2k+1) / (1 * 3 * ... * (2k+1)) for
 * x = |z| >= 0, with a = x^2 and p = phi(x); summed until a term no longer
 * changes the sum.  Returns 1/2 + S for z > 0 and 1/2 - S for z < 0. */
static double cdfSeries(double z, double x, double a, double p)
{
    double s = x * p;
    double t = x * p;
    double h = 3.0;
    if (t != 0.0) {
        for (int k = 0; k < MAX_STEPS; k++) {
            t = t * a / h;
            h += 2.0;
            const double next = s + t;
            if (next == s) break;
            s = next;
        }
    }
    return z > 0.0 ? 0.5 + s : 0.5 - s;
}

/* The upper tail Q(x) = 1 - Phi(x) by the continued fraction evaluated with
 * the three-term recurrence N_n = b_n N_{n-1} + c_n N_{n-2} (D likewise),
 * b_n = a + 3 + 4n, c_n = -2n(2n + 1), from N_-1/D_-1 = p/x and
 * N_0/D_0 = p(a + 2) / (x(a + 3)).  The value judged is Phi(z) itself:
 * N/D for z < 0, 1 - N/D for z > 0; it stops when a step leaves the value
 * unchanged or brings back the one before (a two-cycle in the last bit). */
static double cdfFraction(double z, double x, double a, double p)
{
    const bool lower = z < 0.0;
    double n1 = p;             /* N_{n-2} */
    double d1 = x;             /* D_{n-2} */
    double n0 = p * (a + 2.0); /* N_{n-1} */
    double d0 = x * (a + 3.0); /* D_{n-1} */
    double e = lower ? n1 / d1 : 1.0 - n1 / d1;
    double r = lower ? n0 / d0 : 1.0 - n0 / d0;
    if (e == r) return r;

    double b = a + 3.0;
    double c = 0.0;
    double dc = -6.0;
    double rn = r;
    for (int k = 1; k <= MAX_STEPS; k++) {
        b += 4.0;
        c += dc;
        dc -= 8.0;
        const double nn = b * n0 + c * n1;
        const double dn = b * d0 + c * d1;
        n1 = n0;
        d1 = d0;
        n0 = nn;
        d0 = dn;
        if (d0 > RESCALE_LIMIT) {
            n0 /= RESCALE_LIMIT;
            d0 /= RESCALE_LIMIT;
            n1 /= RESCALE_LIMIT;
            d1 /= RESCALE_LIMIT;
        }
        rn = lower ? n0 / d0 : 1.0 - n0 / d0;
        if (rn == r || rn == e) return rn;
        e = r;
        r = rn;
    }
    return rn;
}

/* cdf_Z -- the standard normal distribution function Phi(z), to about
 * 2e-14 relative for |z| <= 10.  Exactly 0.5 at 0, exactly 1 once the
 * first tail estimate phi(z)/z no longer changes 1, exactly 0 once it
 * underflows. */
double cdf_Z(double z)
{
    if (z == 0.0) return 0.5;
    const double x = std::fabs(z);
    const double a = x * x;
    const double p = pdf_Z(x);
    const double q = p / x;
    if (z > 0.0) {
        if (1.0 - q == 1.0) return 1.0;
        return x <= SERIES_LIMIT_UPPER ? cdfSeries(z, x, a, p) : cdfFraction(z, x, a, p);
    }
    if (q == 0.0) return 0.0;
    return x <= SERIES_LIMIT_LOWER ? cdfSeries(z, x, a, p) : cdfFraction(z, x, a, p);
}

/* x rounded to CHECK_DECIMALS decimals. */
static double roundDecimals(double x)
{
    const double scale = std::pow(10.0, CHECK_DECIMALS);
    return std::floor(x * scale + 0.5) / scale;
}

/* Sum over the grid from, from + step, ... (the point advanced by adding
 * step in double precision) while it is <= to, of f rounded to 10 decimals;
 * the sum rounded the same way. */
static double gridSum(double (*f)(double), double from, double to, double step)
{
    double sum = 0.0;
    for (double u = from; u <= to; u += step) sum += roundDecimals(f(u));
    return roundDecimals(sum);
}

/* testZ -- self-check of cdf_Z and then pdf_Z against their grid sums;
 * displays "cdf_Z() is OK!" and "pdf_Z() is OK!", or raises error 27 at the
 * first that fails. */
void testZ(void)
{
    if (gridSum(cdf_Z, CHECK_FROM, CHECK_TO, CDF_STEP) != CDF_SUM) {
        error(ZEL_ERR_SELF_CHECK, "cdf_Z failed internal consistency check.");
    }
    printx("cdf_Z() is OK!\n");
    if (gridSum(pdf_Z, CHECK_FROM, CHECK_TO, PDF_STEP) != PDF_SUM) {
        error(ZEL_ERR_SELF_CHECK, "pdf_Z failed internal consistency check.");
    }
    printx("pdf_Z() is OK!\n");
}
