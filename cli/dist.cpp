/* dist.cpp -- the standard normal distribution of the command (dist.h):
 * both tails through erfc, and the quantile by a rational first guess and
 * Newton's method on the lower tail.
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

} // namespace kcli
