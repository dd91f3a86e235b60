/* func.cpp -- link functions, variance functions, the deviance and the
 * Pearson dispersion of a GLM.
 *
 * Links are written on the proportion scale mu / k, k being the binomial
 * denominator of the observation (1 for every family but the binomial), so
 * that the usual forms come out when k = 1.  Every operation works element
 * by element over the observations of a Data record; the block functions
 * that the passes call are built in a version per processor kind
 * (KERNEL_CLONES).
 */
#include <cmath>

#include "zel.h"

static const double NO_BOUND = -1.0;      /* muMin / muMax: that side is open */
static const double MU_TOLERANCE = 0.0001; /* distance kept from the bounds */
static const double POWER_LOG = 0.0;      /* power b that means the log link */
static const double POWER_INVSQUARE = -2.0; /* power b with its own closed form */

/* The power links single out two exact values of b; the branch is chosen
 * once per call, never per element. */
enum PowerForm { POWER_FORM_LOG, POWER_FORM_INVSQUARE, POWER_FORM_GENERAL };

static PowerForm powerForm(double b)
{
    if (b == POWER_LOG) return POWER_FORM_LOG;
    if (b == POWER_INVSQUARE) return POWER_FORM_INVSQUARE;
    return POWER_FORM_GENERAL;
}

/* ------------------------------------------------------------------------ */
/* Bounds */

/* Sets the bounds of fitted means for the model's family: Bernoulli
 * (0, 1), binomial (0, k) through its denominators, the positive families
 * from 0, the Gaussian unbounded; an unknown family keeps what the record
 * holds.  The tolerance is always 0.0001. */
void invLinkBounds(ZelModel *model)
{
    switch (model->family) {
    case FAMILY_GAUSSIAN:
        model->muMin = NO_BOUND;
        model->muMax = NO_BOUND;
        break;
    case FAMILY_BERNOULLI:
        model->muMin = 0.0;
        model->muMax = 1.0;
        break;
    case FAMILY_BINOMIAL:
        model->muMin = 0.0;
        model->muMax = 0.0; /* bounded by each observation's k instead */
        break;
    case FAMILY_POISSON:
    case FAMILY_GAMMA:
    case FAMILY_IGAUSSIAN:
    case FAMILY_NBINOMIAL:
    case FAMILY_POWER:
        model->muMin = 0.0;
        model->muMax = NO_BOUND;
        break;
    default:
        break;
    }
    model->muTol = MU_TOLERANCE;
    note(MSG_TRACE, "Inverse Link Bounds: min=%.0f  max=%.0f  tolerance=%.6f", model->muMin,
         model->muMax, model->muTol);
}

/* muBoundsBlock -- moves the len fitted means mu[0..len-1] (denominators
 * k) that reach within muTol of a bound back to that distance.  Every
 * assignment counts, also one that leaves the value as it was.  Returns the
 * number of adjusted elements. */
KERNEL_CLONES
int muBoundsBlock(const ZelModel *model, int len, const double *k, double *mu)
{
    const double t = model->muTol;
    int adjusted = 0;
    /* selects rather than branches, so that the loops are vector code */
    if (model->family == FAMILY_BINOMIAL) {
        for (int i = 0; i < len; i++) {
            const bool low = mu[i] <= t;
            const bool high = !low && mu[i] >= k[i] - t;
            mu[i] = low ? t : high ? k[i] - t : mu[i];
            adjusted += low + high;
        }
        return adjusted;
    }
    const bool lowBound = model->muMin != NO_BOUND;
    const bool highBound = model->muMax != NO_BOUND;
    const double low = model->muMin + t;
    const double high = model->muMax - t;
    for (int i = 0; i < len; i++) {
        const bool below = lowBound && mu[i] <= low;
        const bool above = !below && highBound && mu[i] >= high;
        mu[i] = below ? low : above ? high : mu[i];
        adjusted += below + above;
    }
    return adjusted;
}

int checkMuBounds(const Data *data, const ZelModel *model, double *mu)
{
    if (data->nobs < 1) return 0;
    return muBoundsBlock(model, data->nobs, &data->k[1], &mu[1]);
}

/* ------------------------------------------------------------------------ */
/* Links */

static double logit(double mu, double k)
{
    return log(mu / (k - mu));
}

/* fwdLinkBlock -- eta = g(mu) over len elements (denominators k).  The
 * probit link has no closed inverse of cdf_Z here; its forward transform,
 * used only for starting values, is the logit. */
void fwdLinkBlock(const ZelModel *model, int len, const double *k, const double *mu, double *eta)
{
    const double b = model->lnkarg;
    switch (model->link) {
    case LINK_IDENTITY:
        for (int i = 0; i < len; i++) eta[i] = mu[i] / k[i];
        break;
    case LINK_LOGIT:
    case LINK_PROBIT:
        /* the logarithms of the whole block at once (kernelLog) */
        for (int i = 0; i < len; i++) eta[i] = mu[i] / (k[i] - mu[i]);
        kernelLog(len, eta, eta);
        break;
    case LINK_LOG:
        for (int i = 0; i < len; i++) eta[i] = mu[i] / k[i];
        kernelLog(len, eta, eta);
        break;
    case LINK_NBINOMIAL:
        for (int i = 0; i < len; i++) eta[i] = log(mu[i] / (1.0 / b + mu[i]));
        break;
    case LINK_LOGC:
        for (int i = 0; i < len; i++) eta[i] = log(1.0 - mu[i] / k[i]);
        break;
    case LINK_LOGLOG:
        for (int i = 0; i < len; i++) eta[i] = -log(-log(mu[i] / k[i]));
        break;
    case LINK_CLOGLOG:
        for (int i = 0; i < len; i++) eta[i] = log(-log(1.0 - mu[i] / k[i]));
        break;
    case LINK_RECIPROCAL:
        for (int i = 0; i < len; i++) eta[i] = k[i] / mu[i];
        break;
    case LINK_POWER:
        switch (powerForm(b)) {
        case POWER_FORM_LOG:
            for (int i = 0; i < len; i++) eta[i] = log(mu[i] / k[i]);
            break;
        case POWER_FORM_INVSQUARE:
            for (int i = 0; i < len; i++) eta[i] = k[i] * k[i] / (mu[i] * mu[i]);
            break;
        case POWER_FORM_GENERAL:
            for (int i = 0; i < len; i++) eta[i] = pow(mu[i] / k[i], b);
            break;
        }
        break;
    case LINK_OPOWER:
        if (b == POWER_LOG)
            for (int i = 0; i < len; i++) eta[i] = logit(mu[i], k[i]);
        else
            for (int i = 0; i < len; i++) eta[i] = (pow(mu[i] / (k[i] - mu[i]), b) - 1.0) / b;
        break;
    default:
        break;
    }
}

void fwdLink(const Data *data, const ZelModel *model, const double *mu, double *eta)
{
    if (data->nobs < 1) return;
    fwdLinkBlock(model, data->nobs, &data->k[1], &mu[1], &eta[1]);
}

/* invLinkBlock -- mu = g^-1(eta) over len elements (denominators k),
 * without the bounds; mu must not be eta or k (it holds the exponentials
 * on the way).  An unknown link writes nothing. */
KERNEL_CLONES
void invLinkBlock(const ZelModel *model, int len, const double *k, const double *eta, double *mu)
{
    const double b = model->lnkarg;
    switch (model->link) {
    case LINK_IDENTITY:
        for (int i = 0; i < len; i++) mu[i] = k[i] * eta[i];
        break;
    case LINK_LOGIT:
        kernelExp(len, eta, mu);
        for (int i = 0; i < len; i++) mu[i] = k[i] * mu[i] / (mu[i] + 1.0);
        break;
    case LINK_LOG:
        kernelExp(len, eta, mu);
        for (int i = 0; i < len; i++) mu[i] = k[i] * mu[i];
        break;
    case LINK_NBINOMIAL:
        kernelExp(len, eta, mu);
        for (int i = 0; i < len; i++) mu[i] = mu[i] / (b * (1.0 - mu[i]));
        break;
    case LINK_LOGC:
        kernelExp(len, eta, mu);
        for (int i = 0; i < len; i++) mu[i] = k[i] * (1.0 - mu[i]);
        break;
    case LINK_LOGLOG:
        for (int i = 0; i < len; i++) mu[i] = -eta[i];
        kernelExp(len, mu, mu);
        for (int i = 0; i < len; i++) mu[i] = -mu[i];
        kernelExp(len, mu, mu);
        for (int i = 0; i < len; i++) mu[i] = k[i] * mu[i];
        break;
    case LINK_CLOGLOG:
        kernelExp(len, eta, mu);
        for (int i = 0; i < len; i++) mu[i] = -mu[i];
        kernelExp(len, mu, mu);
        for (int i = 0; i < len; i++) mu[i] = k[i] * (1.0 - mu[i]);
        break;
    case LINK_PROBIT:
        for (int i = 0; i < len; i++) mu[i] = k[i] * cdf_Z(eta[i]);
        break;
    case LINK_RECIPROCAL:
        for (int i = 0; i < len; i++) mu[i] = k[i] / eta[i];
        break;
    case LINK_POWER:
        switch (powerForm(b)) {
        case POWER_FORM_LOG:
            kernelExp(len, eta, mu);
            for (int i = 0; i < len; i++) mu[i] = k[i] * mu[i];
            break;
        case POWER_FORM_INVSQUARE:
            for (int i = 0; i < len; i++) mu[i] = k[i] / sqrt(eta[i]);
            break;
        case POWER_FORM_GENERAL:
            for (int i = 0; i < len; i++) mu[i] = k[i] * pow(eta[i], 1.0 / b);
            break;
        }
        break;
    case LINK_OPOWER:
        if (b == POWER_LOG) {
            kernelExp(len, eta, mu);
            for (int i = 0; i < len; i++) mu[i] = k[i] * mu[i] / (1.0 + mu[i]);
        } else {
            for (int i = 0; i < len; i++) {
                const double u = pow(1.0 + b * eta[i], 1.0 / b);
                mu[i] = k[i] * u / (u + 1.0);
            }
        }
        break;
    default:
        break;
    }
}

void noteMuBounds(int adjusted)
{
    if (adjusted > 0) note(MSG_TRACE, "Number of boundery adjustments to inverse link: %d", adjusted);
}

/* mu = g^-1(eta), then kept inside the family's bounds (a level-6 note
 * counts the adjustments).  An unknown link writes nothing, but the bounds
 * still apply to what mu holds. */
void invLink(const Data *data, const ZelModel *model, const double *eta, double *mu)
{
    if (data->nobs < 1) return;
    invLinkBlock(model, data->nobs, &data->k[1], &eta[1], &mu[1]);
    noteMuBounds(checkMuBounds(data, model, mu));
}

/* linkDerivativesBlock -- first derivative d1 = dmu/deta of the inverse
 * link over len elements, written in terms of mu wherever the link allows;
 * with d2mu also the second derivative d2 = d(d1)/deta.  Both are computed
 * by one switch so that they cannot drift apart. */
KERNEL_CLONES
void linkDerivativesBlock(const ZelModel *model, int len, const double *k, double *dmu,
                          double *d2mu, const double *mu, const double *eta)
{
    const double b = model->lnkarg;
    const bool second = d2mu != nullptr;
    switch (model->link) {
    case LINK_IDENTITY:
        for (int i = 0; i < len; i++) {
            dmu[i] = k[i];
            if (second) d2mu[i] = 0.0;
        }
        break;
    case LINK_LOGIT:
        for (int i = 0; i < len; i++) {
            dmu[i] = mu[i] * (1.0 - mu[i] / k[i]);
            if (second) d2mu[i] = dmu[i] * (1.0 - 2.0 * mu[i] / k[i]);
        }
        break;
    case LINK_LOG:
        for (int i = 0; i < len; i++) {
            dmu[i] = mu[i];
            if (second) d2mu[i] = mu[i];
        }
        break;
    case LINK_NBINOMIAL:
        for (int i = 0; i < len; i++) {
            dmu[i] = mu[i] * (1.0 + b * mu[i]);
            if (second) d2mu[i] = dmu[i] * (1.0 + 2.0 * b * mu[i]);
        }
        break;
    case LINK_LOGC:
        for (int i = 0; i < len; i++) {
            dmu[i] = mu[i] - k[i];
            if (second) d2mu[i] = mu[i] - k[i];
        }
        break;
    case LINK_LOGLOG:
        /* dmu holds l = log(mu/k) until each element's turn */
        for (int i = 0; i < len; i++) dmu[i] = mu[i] / k[i];
        kernelLog(len, dmu, dmu);
        for (int i = 0; i < len; i++) {
            const double l = dmu[i];
            dmu[i] = -mu[i] * l;
            if (second) d2mu[i] = -dmu[i] * (l + 1.0);
        }
        break;
    case LINK_CLOGLOG:
        for (int i = 0; i < len; i++) dmu[i] = 1.0 - mu[i] / k[i];
        kernelLog(len, dmu, dmu);
        for (int i = 0; i < len; i++) {
            const double l = dmu[i];
            dmu[i] = (mu[i] - k[i]) * l;
            if (second) d2mu[i] = dmu[i] * (l + 1.0);
        }
        break;
    case LINK_PROBIT:
        for (int i = 0; i < len; i++) {
            dmu[i] = k[i] * pdf_Z(eta[i]);
            if (second) d2mu[i] = -eta[i] * dmu[i];
        }
        break;
    case LINK_RECIPROCAL:
        for (int i = 0; i < len; i++) {
            dmu[i] = -mu[i] * mu[i] / k[i];
            if (second) d2mu[i] = -2.0 * mu[i] * dmu[i] / k[i];
        }
        break;
    case LINK_POWER:
        switch (powerForm(b)) {
        case POWER_FORM_LOG:
            for (int i = 0; i < len; i++) {
                dmu[i] = mu[i];
                if (second) d2mu[i] = mu[i];
            }
            break;
        case POWER_FORM_INVSQUARE:
            for (int i = 0; i < len; i++) {
                dmu[i] = -mu[i] * mu[i] * mu[i] / (2.0 * k[i] * k[i]);
                if (second) d2mu[i] = 3.0 * dmu[i] * dmu[i] / mu[i];
            }
            break;
        case POWER_FORM_GENERAL:
            /* mu = k eta^(1/b): d1 = (k/b) eta^(1/b - 1), d2 = d1 (1/b - 1) / eta */
            for (int i = 0; i < len; i++) {
                dmu[i] = pow(mu[i], 1.0 - b) * pow(k[i], b) / b;
                if (second) d2mu[i] = dmu[i] * (1.0 / b - 1.0) * pow(k[i] / mu[i], b);
            }
            break;
        }
        break;
    case LINK_OPOWER:
        if (b == POWER_LOG) {
            for (int i = 0; i < len; i++) {
                dmu[i] = mu[i] * (1.0 - mu[i] / k[i]);
                if (second) d2mu[i] = dmu[i] * (1.0 - 2.0 * mu[i] / k[i]);
            }
        } else {
            /* d(log d1)/dmu = (1 - b)/mu - (1 + b)/(k - mu), so d2 = d1^2 times it */
            for (int i = 0; i < len; i++) {
                const double r = mu[i] / k[i];
                dmu[i] = k[i] * pow(r, 1.0 - b) * pow(1.0 - r, 1.0 + b);
                if (second)
                    d2mu[i] = dmu[i] * dmu[i] * ((1.0 - b) / mu[i] - (1.0 + b) / (k[i] - mu[i]));
            }
        }
        break;
    default:
        break;
    }
}

void dInvLink(const Data *data, const ZelModel *model, double *dmu, const double *mu,
              const double *eta)
{
    if (data->nobs < 1) return;
    linkDerivativesBlock(model, data->nobs, &data->k[1], &dmu[1], nullptr, &mu[1], &eta[1]);
}

void d2InvLink(const Data *data, const ZelModel *model, double *dmu, double *d2mu,
               const double *mu, const double *eta)
{
    if (data->nobs < 1) return;
    linkDerivativesBlock(model, data->nobs, &data->k[1], &dmu[1], &d2mu[1], &mu[1], &eta[1]);
}

/* ------------------------------------------------------------------------ */
/* Variance functions */

/* varianceBlock -- V[i] = V(mu[i]) over len elements for the model's
 * family (a = famarg; binomial by each element's k).  An unknown family
 * writes nothing. */
KERNEL_CLONES
void varianceBlock(const ZelModel *model, int len, const double *k, const double *mu, double *V)
{
    const double a = model->famarg;
    switch (model->family) {
    case FAMILY_GAUSSIAN:
        for (int i = 0; i < len; i++) V[i] = 1.0;
        break;
    case FAMILY_BERNOULLI:
        for (int i = 0; i < len; i++) V[i] = mu[i] * (1.0 - mu[i]);
        break;
    case FAMILY_BINOMIAL:
        for (int i = 0; i < len; i++) V[i] = mu[i] * (1.0 - mu[i] / k[i]);
        break;
    case FAMILY_POISSON:
        for (int i = 0; i < len; i++) V[i] = mu[i];
        break;
    case FAMILY_GAMMA:
        for (int i = 0; i < len; i++) V[i] = mu[i] * mu[i];
        break;
    case FAMILY_IGAUSSIAN:
        for (int i = 0; i < len; i++) V[i] = mu[i] * mu[i] * mu[i];
        break;
    case FAMILY_NBINOMIAL:
        for (int i = 0; i < len; i++) V[i] = mu[i] + a * mu[i] * mu[i];
        break;
    case FAMILY_POWER:
        for (int i = 0; i < len; i++) V[i] = pow(mu[i], a);
        break;
    default:
        break;
    }
}

void variance(const Data *data, const ZelModel *model, const double *mu, double *V)
{
    if (data->nobs < 1) return;
    varianceBlock(model, data->nobs, &data->k[1], &mu[1], &V[1]);
}

/* dVarianceBlock -- dV[i] = V'(mu[i]) over len elements; an unknown family
 * writes nothing. */
KERNEL_CLONES
void dVarianceBlock(const ZelModel *model, int len, const double *k, const double *mu, double *dV)
{
    const double a = model->famarg;
    switch (model->family) {
    case FAMILY_GAUSSIAN:
        for (int i = 0; i < len; i++) dV[i] = 0.0;
        break;
    case FAMILY_BERNOULLI:
        for (int i = 0; i < len; i++) dV[i] = 1.0 - 2.0 * mu[i];
        break;
    case FAMILY_BINOMIAL:
        for (int i = 0; i < len; i++) dV[i] = 1.0 - 2.0 * mu[i] / k[i];
        break;
    case FAMILY_POISSON:
        for (int i = 0; i < len; i++) dV[i] = 1.0;
        break;
    case FAMILY_GAMMA:
        for (int i = 0; i < len; i++) dV[i] = 2.0 * mu[i];
        break;
    case FAMILY_IGAUSSIAN:
        for (int i = 0; i < len; i++) dV[i] = 3.0 * mu[i] * mu[i];
        break;
    case FAMILY_NBINOMIAL:
        for (int i = 0; i < len; i++) dV[i] = 1.0 + 2.0 * a * mu[i];
        break;
    case FAMILY_POWER:
        for (int i = 0; i < len; i++) dV[i] = a * pow(mu[i], a - 1.0);
        break;
    default:
        break;
    }
}

void dVariance(const Data *data, const ZelModel *model, const double *mu, double *dV)
{
    if (data->nobs < 1) return;
    dVarianceBlock(model, data->nobs, &data->k[1], &mu[1], &dV[1]);
}

/* ------------------------------------------------------------------------ */
/* Deviance and Pearson dispersion */

/* Unit deviance d(y, mu) of the families whose deviance has no logarithm;
 * a is famarg.  Inlined into devianceBlock with a constant family, so that
 * the switch is resolved once per block rather than once per observation. */
static inline __attribute__((always_inline)) double plainUnitDeviance(int family, double y,
                                                                      double mu, double a)
{
    switch (family) {
    case FAMILY_GAUSSIAN:
        return (y - mu) * (y - mu);
    case FAMILY_IGAUSSIAN:
        return (y - mu) * (y - mu) / (y * mu * mu);
    case FAMILY_POWER:
        /* y * y^(1-a) is written y^(2-a), whose limit at y = 0 is 0 */
        return 2.0 * (pow(y, 2.0 - a) - y * pow(mu, 1.0 - a)) / (1.0 - a) -
               2.0 * (pow(y, 2.0 - a) - pow(mu, 2.0 - a)) / (2.0 - a);
    default:
        return 0.0;
    }
}

static inline __attribute__((always_inline)) double plainDeviance(int family, int len,
                                                                  const DevianceTerms *t)
{
    double D = 0.0;
    for (int i = 0; i < len; i++)
        D += t->weight[i] * t->rweight[i] * plainUnitDeviance(family, t->y[i], t->mu[i], t->famarg);
    return D;
}

/* Observations whose logarithms are taken together by one kernel call (a
 * multiple of the lanes). */
enum { DEVIANCE_CHUNK = 64 };

/* The sums with logarithms keep partial sums side by side, element i of a
 * block going to lane i mod DEVIANCE_LANES, combined at the block's end:
 * four additions in flight rather than one chain of them. */
enum { DEVIANCE_LANES = 4 };

/* The families whose unit deviance holds logarithms (k the binomial
 * denominator, a is famarg; the tests on y are exact), in terms of
 * bd0(x, m) = x log(x/m) - (x - m) for the counts and of logarithms l1 =
 * log(N1/D1), l2 = log(N2/D2) for the others:
 *   Bernoulli  -2 l1,                          N1 = 1 - mu (y = 0), mu
 *   binomial   2 (bd0(x1, mu) + bd0(x2, k - mu)), x1 = y, x2 = k - y
 *              (x1 = k, x2 = 0 where y >= k)
 *   Poisson    2 bd0(y, mu)
 *   gamma      -2 (l1 - (y - mu)/mu),          l1 = log(y/mu)
 *   nbinomial  2/a l1 (y = 0),                 N1 = 1 + a mu,
 *              2 y l1 - 2/a (1 + a y) l2,      l1 = log(y/mu),
 *                                              l2 = log((1 + a y)/(1 + a mu))
 * For the counts these are the usual y log(y/mu) - (y - mu) forms summed
 * without their cancellation near y = mu (kernelBd0); the logarithms are
 * taken without the rounding of their quotients (kernelLogRatio). */
struct LogArguments {
    double *N1, *D1, *N2, *D2;
};

/* The arguments of observations 0..m-1 of a chunk, one loop per family. */
static inline __attribute__((always_inline)) void logArguments(int family, int m, const double *y,
                                                               const double *mu, const double *k,
                                                               double a, const LogArguments &A)
{
    switch (family) {
    case FAMILY_BINOMIAL:
        for (int i = 0; i < m; i++) {
            A.N1[i] = y[i] >= k[i] ? k[i] : y[i];
            A.N2[i] = y[i] >= k[i] ? 0.0 : k[i] - y[i];
            A.D2[i] = k[i] - mu[i];
        }
        break;
    case FAMILY_NBINOMIAL:
        for (int i = 0; i < m; i++) {
            const bool zero = y[i] == 0.0;
            A.N1[i] = zero ? 1.0 + a * mu[i] : y[i];
            A.D1[i] = zero ? 1.0 : mu[i];
            A.N2[i] = zero ? 1.0 : 1.0 + a * y[i];
            A.D2[i] = zero ? 1.0 : 1.0 + a * mu[i];
        }
        break;
    default: /* Bernoulli, Poisson and gamma: y and mu themselves */
        break;
    }
}

static inline __attribute__((always_inline)) double logUnitDeviance(int family, double y, double mu,
                                                                    double a, double r1, double r2)
{
    switch (family) {
    case FAMILY_BERNOULLI:
        return -2.0 * r1;
    case FAMILY_BINOMIAL:
        return 2.0 * (r1 + r2);
    case FAMILY_POISSON:
        return 2.0 * r1;
    case FAMILY_GAMMA:
        return -2.0 * (r1 - (y - mu) / mu);
    case FAMILY_NBINOMIAL:
        if (y == 0.0) return 2.0 / a * r1;
        return 2.0 * y * r1 - 2.0 / a * (1.0 + a * y) * r2;
    default:
        return 0.0;
    }
}

/* The sum for one family with logarithms: the arguments of a chunk, their
 * logarithms (or bd0 terms) in one kernel call each, then the terms added
 * into the lanes. */
static inline __attribute__((always_inline)) double logDeviance(int family, int len,
                                                                const DevianceTerms *t)
{
    double D[DEVIANCE_LANES] = {};
    double N1[DEVIANCE_CHUNK], D1[DEVIANCE_CHUNK], N2[DEVIANCE_CHUNK], D2[DEVIANCE_CHUNK];
    const LogArguments A{N1, D1, N2, D2};
    for (int c = 0; c < len; c += DEVIANCE_CHUNK) {
        const int m = len - c < DEVIANCE_CHUNK ? len - c : DEVIANCE_CHUNK;
        const double *y = t->y + c;
        const double *mu = t->mu + c;
        const double *k = t->k + c;
        logArguments(family, m, y, mu, k, t->famarg, A);
        switch (family) {
        case FAMILY_BERNOULLI:
            kernelLogBernoulli(m, y, mu, N1);
            break;
        case FAMILY_BINOMIAL:
            kernelBd0(m, N1, mu, N1);
            kernelBd0(m, N2, D2, N2);
            break;
        case FAMILY_POISSON:
            kernelBd0(m, y, mu, N1);
            break;
        case FAMILY_GAMMA:
            kernelLogRatio(m, y, mu, N1);
            break;
        case FAMILY_NBINOMIAL:
            kernelLogRatio(m, N1, D1, N1);
            kernelLogRatio(m, N2, D2, N2);
            break;
        default:
            break;
        }
        const double *weight = t->weight + c;
        const double *rweight = t->rweight + c;
        const bool second = family == FAMILY_BINOMIAL || family == FAMILY_NBINOMIAL;
        for (int i = 0; i < m; i += DEVIANCE_LANES)
            for (int r = 0; r < DEVIANCE_LANES && i + r < m; r++)
                D[r] += weight[i + r] * rweight[i + r] *
                        logUnitDeviance(family, y[i + r], mu[i + r], t->famarg, N1[i + r],
                                        second ? N2[i + r] : 0.0);
    }
    return (D[0] + D[1]) + (D[2] + D[3]);
}

/* devianceBlock -- sum of weight x rweight x d(y, mu) over the len
 * elements of t: in order from 0 for the families without logarithms, in
 * DEVIANCE_LANES partial sums for the others. */
KERNEL_CLONES
double devianceBlock(int family, int len, const DevianceTerms *t)
{
    switch (family) {
    case FAMILY_GAUSSIAN: return plainDeviance(FAMILY_GAUSSIAN, len, t);
    case FAMILY_BERNOULLI: return logDeviance(FAMILY_BERNOULLI, len, t);
    case FAMILY_BINOMIAL: return logDeviance(FAMILY_BINOMIAL, len, t);
    case FAMILY_POISSON: return logDeviance(FAMILY_POISSON, len, t);
    case FAMILY_GAMMA: return logDeviance(FAMILY_GAMMA, len, t);
    case FAMILY_IGAUSSIAN: return plainDeviance(FAMILY_IGAUSSIAN, len, t);
    case FAMILY_NBINOMIAL: return logDeviance(FAMILY_NBINOMIAL, len, t);
    case FAMILY_POWER: return plainDeviance(FAMILY_POWER, len, t);
    default: return 0.0;
    }
}

/* The terms of observations first.. of data and model, for the block
 * functions. */
DevianceTerms devianceTerms(const Data *data, const ZelModel *model, int first, const double *mu)
{
    DevianceTerms t;
    t.y = &data->y[first];
    t.weight = &data->weight[first];
    t.rweight = &data->rweight[first];
    t.k = &data->k[first];
    t.mu = &mu[first];
    t.famarg = model->famarg;
    return t;
}

/* D = sum of weight x rweight x d(y, mu) over the observations, mu being the
 * model's fitted means, in order. */
double getDeviance(const Data *data, const ZelModel *model)
{
    if (data->nobs < 1) return 0.0;
    const DevianceTerms t = devianceTerms(data, model, 1, model->mu);
    return devianceBlock(model->family, data->nobs, &t);
}

/* pearsonBlock -- the sum of weight x rweight x (y - mu)^2 / V over the len
 * elements of t (V in var), in order from 0. */
KERNEL_CLONES
double pearsonBlock(int len, const DevianceTerms *t, const double *var)
{
    double X2 = 0.0;
    for (int i = 0; i < len; i++) {
        const double r = t->y[i] - t->mu[i];
        X2 += t->weight[i] * t->rweight[i] * r * r / var[i];
    }
    return X2;
}

/* X^2 / (sum of rweight - p), with X^2 = sum of weight x rweight x
 * (y - mu)^2 / V over the observations (mu and var of the model). */
double getPearson(const Data *data, const ZelModel *model)
{
    double X2 = 0.0;
    double R = 0.0;
    for (int i = 1; i <= data->nobs; i++) {
        const double r = data->y[i] - model->mu[i];
        X2 += data->weight[i] * data->rweight[i] * r * r / model->var[i];
        R += data->rweight[i];
    }
    return X2 / (R - data->p);
}

int familyEstimatesDispersion(int family)
{
    return family == FAMILY_GAUSSIAN || family == FAMILY_GAMMA || family == FAMILY_IGAUSSIAN ||
           family == FAMILY_POWER;
}
