/* dist.h -- the distributions of the command's intervals, tests and
 * p-values: the standard normal at the precision of the C library's erfc
 * (Phi, its upper tail and its quantile), and the upper tails of chi2, F
 * and t with t's quantile, for the tests of kestra test and the t
 * intervals of --small.  The plug-in's own cdf_Z (src/dist.cpp), which
 * serves the probit link, is good to about 2e-14 relative; the command's
 * intervals, shown to 17 digits, take these instead.
 */
#ifndef KESTRA_CLI_DIST_H
#define KESTRA_CLI_DIST_H

namespace kcli {

/* P(Z <= z) = erfc(-z / sqrt 2) / 2.  0 and 1 at -inf and +inf, NaN for
 * NaN. */
double distNormalP(double z);

/* P(Z > z) = erfc(z / sqrt 2) / 2, without the cancellation of 1 - P in
 * the upper tail: distNormalQ(z) = distNormalP(-z). */
double distNormalQ(double z);

/* The z with distNormalP(z) = p for p in (0, 1): Acklam's rational
 * approximation (relative error 1.15e-9) refined by two Newton steps on
 * distNormalP.  -inf at 0, +inf at 1, NaN outside [0, 1].  Near 1 the
 * result is as close as the spacing of the doubles near p allows (an
 * error in p of half its last bit moves z by that over the density). */
double distNormalPinv(double p);

/* Upper tails: of chi2(df) at x and of F(df1, df2) at x (1 for x <= 0),
 * by the regularized incomplete gamma and beta functions (Numerical Recipes
 * 6.2 and 6.4), to about 1e-14 relative. */
double distChiSquareQ(double x, double df);
double distFQ(double x, double df1, double df2);

/* P(T > t) for Student's t with df degrees of freedom (df > 0, not
 * necessarily whole): I_{df/(df+t^2)}(df/2, 1/2) / 2 for t >= 0. */
double distTQ(double t, double df);

/* The t with P(T <= t) = p for p in (0, 1): Newton's method on distTQ from
 * the normal quantile.  -inf at 0, +inf at 1, NaN outside [0, 1]. */
double distTPinv(double p, double df);

} // namespace kcli

#endif
