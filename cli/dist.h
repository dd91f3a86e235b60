/* dist.h -- the standard normal distribution of the command's intervals
 * and p-values, at the precision of the C library's erfc: Phi, its upper
 * tail and its quantile.  The plug-in's own cdf_Z (src/dist.cpp), which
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

} // namespace kcli

#endif
