/* diagnostics.cpp -- the first stage of ivreg and its tests, and the
 * reliabilities behind rcal and simex (diagnostics.h).  Regressions run in
 * the plug-in; this file only forms Wald statistics and tail probabilities
 * from its estimates and covariances.
 */
#include "diagnostics.h"
#include "dist.h"

#include <cmath>
#include <map>

#include "fit.h"
#include "formula.h"
#include "layout.h"
#include "model.h"
#include "report.h"
#include "result.h"
#include "sample.h"

namespace kcli {

// Turns regressions run by fitGlm into test statistics and reliabilities, and writes them into
// result->diagnostics, with warnings into result->remarks. For ivreg, each endogenous covariate is
// regressed on the instruments; the residuals of those fits then join the second stage as extra
// covariates for the Wu-Hausman test, and the residuals of the main estimates are regressed on the
// instruments for the Sargan test. The tests on coefficients go through one Cholesky-based Wald
// helper. The reliability part runs no regression: it combines variances with the replicate
// counts. Both entry points read the main fit's results, so these must be in result before the
// call.
const double DIAGNOSTICS_LOW_RELIABILITY = 0.2;

namespace {

/* An instrument F below this is the usual mark of weak instruments
 * (Staiger and Stock 1997). */
const double WEAK_INSTRUMENT_F = 10.0;

/* Says that a diagnostic is missing, and why, among the run's warnings. */
void missing(Result *result, const std::string &what, const std::string &why)
{
    result->remarks.warnings.push_back(what + " is not shown: " + why);
}

/* A test whose statistic cannot be formed, and the warning that says so. */
DiagnosticTest missingTest(Result *result, const std::string &what, const std::string &why);

/* W = b_S' V_SS^-1 b_S over the indices S, by Cholesky; false when V_SS is
 * not positive definite. */
bool wald(const std::vector<double> &beta, const Rows &V, const std::vector<size_t> &indices, double scale,
          double *statistic)
{
    // The factor L of scale * V_SS is built row by row, so each entry needs just the rows and
    // columns already done. The caller's scale turns V into the covariance wanted: a dispersion, a
    // small-sample factor or 1.
    const size_t q = indices.size();
    Rows L(q, std::vector<double>(q, 0.0));
    for (size_t a = 0; a < q; ++a) {
        for (size_t c = 0; c <= a; ++c) {
            double sum = scale * V[indices[a]][indices[c]];
            for (size_t m = 0; m < c; ++m) sum -= L[a][m] * L[c][m];
            if (a == c) {
                // Written as a negated comparison so that a NaN pivot is refused along with a zero
                // or negative one, before the square root and the divisions by it.
                if (!(sum > 0.0)) return false;
                L[a][a] = std::sqrt(sum);
            } else {
                L[a][c] = sum / L[c][c];
            }
        }
    }
    /* W = |L^-1 b|^2 */
    std::vector<double> w(q);
    // Forward substitution solves L w = b, so no inverse is formed. With V_SS = diag(4, 9), scale
    // 1 and b = (2, 6), L is diag(2, 3), w is (1, 2) and W is 5.
    double total = 0.0;
    for (size_t a = 0; a < q; ++a) {
        double sum = beta[indices[a]];
        for (size_t m = 0; m < a; ++m) sum -= L[a][m] * w[m];
        w[a] = sum / L[a][a];
        total += w[a] * w[a];
    }
    *statistic = total;
    // The pivots vouch for the covariance but not for beta: a NaN or infinite coefficient, or an
    // overflow, shows up here. *statistic has been written by then, so callers must go by the
    // return value.
    return std::isfinite(total);
}

// Divides the Wald statistic by the number of tested coefficients: W = 24 with q = 2 gives F = 12.
// Without residual degrees of freedom (df2 not above 0, or NaN) the test is marked undefined,
// though its numbers are still filled in.
DiagnosticTest fTest(double W, double q, double df2)
{
    DiagnosticTest test;
    test.defined = df2 > 0.0;
    test.statistic = W / q;
    test.df1 = q;
    test.df2 = df2;
    test.p = distFQ(test.statistic, q, df2);
    return test;
}

// Takes W as it is, undivided, and leaves df2 at its default 0, which marks the statistic as
// chi-squared rather than F.
DiagnosticTest chiTest(double W, double df)
{
    DiagnosticTest test;
    test.defined = true;
    test.statistic = W;
    test.df1 = df;
    test.p = distChiSquareQ(W, df);
    return test;
}

// Leaves defined false and the numbers at 0, and adds no warning. It suits a test that does not
// apply, or whose cause has been warned about already.
DiagnosticTest undefinedTest(const std::string &note)
{
    DiagnosticTest test;
    test.note = note;
    return test;
}

DiagnosticTest missingTest(Result *result, const std::string &what, const std::string &why)
{
    missing(result, what, why);
    return undefinedTest(why);
}

const char NOT_POSITIVE[] = "the covariance of the tested coefficients is not positive definite";

// Consecutive positions in a coefficient vector: range(3, 2) gives 3 and 4. A count of 0 gives an
// empty list.
std::vector<size_t> range(size_t first, size_t count)
{
    std::vector<size_t> indices;
    for (size_t j = 0; j < count; ++j) indices.push_back(first + j);
    return indices;
}

/* The Gaussian identity model with the request's intercept. */
Plan gaussianPlan(const Plan &plan)
{
    // Starts from a copy, so settings other than the routine, family and link, the intercept among
    // them, carry over; callers change the intercept afterwards where they need to.
    Plan gaussian = plan;
    gaussian.routine = ROUTINE_GLM;
    gaussian.family = modelFamily("gaussian");
    gaussian.link = modelLink("", gaussian.family);
    return gaussian;
}

/* A sample for a Gaussian regression of response on columns: the weights
 * of sample, no offset. */
Sample regressionSample(const Sample &sample, const Column &response, const std::vector<Column> &columns)
{
    // Copying the whole sample keeps the weights and the other per-observation data. Emptying x
    // and t leaves a plain regression on z, and the zero offset keeps the main model's offset out
    // of it.
    Sample regression = sample;
    regression.y = response;
    regression.z = columns;
    regression.x.clear();
    regression.t.clear();
    regression.offset.assign(sample.n(), 0.0);
    return regression;
}

/* The weighted residual sum of squares of a Gaussian regression of
 * regression.y on nothing: on the constant, or on zero without one. */
double emptyDeviance(const Plan &gaussian, const Sample &regression)
{
    if (gaussian.intercept) return formulaConstantDeviance(gaussian, regression);
    return formulaFitted(gaussian, regression, Column(regression.n(), 0.0), 0).deviance;
}

/* The width of a number in a remark. */
const int REMARK_WIDTH = 9;

std::string number(double value)
{
    return reportNumber(value, REMARK_WIDTH);
}

} // namespace


void diagnosticsIvreg(const Plan &plan, const RunSettings &settings, const Sample &sample, FitPlugin &plugin,
                      Result *result)
{
    Diagnostics &out = result->diagnostics;
    /* the plug-in's first stage has the constant whatever the second
     * stage's intercept; without one in the second stage the constant is
     * one more excluded instrument */
    Plan gaussian = gaussianPlan(plan);
    gaussian.intercept = true;
    Plan reducedPlan = gaussian;
    reducedPlan.intercept = plan.intercept;
    const size_t pz = sample.z.size(), px = sample.x.size(), pt = sample.t.size();
    // The position of the first covariate in the plug-in's coefficients, where the constant, if
    // there is one, comes first.
    const size_t first = plan.intercept ? 1 : 0;
    // Must agree with the length of the index list excluded built below. Two instruments in T
    // count as 2 with an intercept in the second stage and as 3 without one.
    const size_t excludedCount = pt + (plan.intercept ? 0 : 1);
    const double N = result->model.nobs;
    out.gaussianIdentity = plan.family.code == FAMILY_GAUSSIAN && plan.link.code == LINK_IDENTITY;

    // Z before T: the coefficient positions and the names below rely on this order.
    std::vector<Column> instruments = sample.z;
    instruments.insert(instruments.end(), sample.t.begin(), sample.t.end());
    std::vector<Column> residuals;
    bool allResiduals = true;
    for (size_t j = 0; j < px; ++j) {
        FirstStage stage;
        stage.endogenous = sample.xNames[j];
        Sample regression = regressionSample(sample, sample.x[j], instruments);
        FitEstimates full = fitGlm(gaussian, settings, regression, COV_IRLS, plugin);
        // A failed first stage is still stored, with ok false, so that firstStages keeps one entry
        // per endogenous covariate in the order of sample.x. Its residuals are lacking, which
        // rules out the Wu-Hausman test later.
        if (!full.ok) {
            missing(result, "the first stage of " + stage.endogenous, full.failure);
            allResiduals = false;
            out.firstStages.push_back(stage);
            continue;
        }
        const size_t k = full.beta.size();
        /* the regression on the instruments that are in the second stage */
        double restricted = 0.0;
        if (pz > 0) {
            Sample without = regressionSample(sample, sample.x[j], sample.z);
            FitEstimates reduced = fitGlm(reducedPlan, settings, without, COV_IRLS, plugin);
            // NaN carries through to partialR2 alone; the coefficients and F tests of this stage
            // come from the full regression and are still computed.
            restricted = reduced.ok ? reduced.deviance : NAN;
            if (!reduced.ok)
                missing(result, "the partial R2 of the instruments for " + stage.endogenous,
                        "the regression on the included instruments failed: " + reduced.failure);
        } else {
            restricted = emptyDeviance(reducedPlan, regression);
        }
        // The share of the restricted regression's residual sum of squares that the excluded
        // instruments remove: 60 against 80 gives 0.25.
        stage.partialR2 = 1.0 - full.deviance / restricted;
        for (size_t c = 0; c < pz; ++c) stage.names.push_back(sample.zNames[c]);
        for (size_t c = 0; c < pt; ++c) stage.names.push_back(sample.tNames[c]);
        // Starts at 1 because the constant is coefficient 0 here; it is appended after the loop so
        // that beta and se line up with names, which end in _cons.
        for (size_t c = 1; c < k; ++c) {
            stage.beta.push_back(full.beta[c]);
            // V comes without the dispersion for this covariance, so it is multiplied in here,
            // just as it is passed as the scale to wald below.
            stage.se.push_back(std::sqrt(full.dispersion * full.V[c][c]));
        }
        stage.names.push_back("_cons");
        stage.beta.push_back(full.beta[0]);
        stage.se.push_back(std::sqrt(full.dispersion * full.V[0][0]));
        // T's coefficients follow the constant and Z. With two columns in Z and three in T they
        // are 3, 4 and 5; without a second-stage intercept 0 is put in front, and four
        // coefficients are tested.
        std::vector<size_t> excluded = range(1 + pz, pt);
        if (!plan.intercept) excluded.insert(excluded.begin(), 0);
        const double q = static_cast<double>(excludedCount);
        const double df2 = N - static_cast<double>(k);
        double W = 0.0;
        const std::string instrumentsOf = "the instruments' F test for " + stage.endogenous;
        stage.f = wald(full.beta, full.V, excluded, full.dispersion, &W) ? fTest(W, q, df2)
                                                                         : missingTest(result, instrumentsOf, NOT_POSITIVE);
        // The bootstrap gets no robust F here, although the Wu-Hausman test below treats it like a
        // sandwich. The regression is the same; it is fitted again for its other covariance, which
        // takes the small-sample factor in place of the dispersion.
        if (plan.vce.code == COV_SANDWICH) {
            const std::string robustOf = "the instruments' robust Wald F for " + stage.endogenous;
            FitEstimates robust = fitGlm(gaussian, settings, regression, COV_SANDWICH_OIM, plugin);
            if (!robust.ok)
                stage.robustF = missingTest(result, robustOf, robust.failure);
            else if (wald(robust.beta, robust.V, excluded,
                          resultSandwichFactor(plan, *result, static_cast<double>(k)), &W))
                stage.robustF = fTest(W, q, df2);
            else
                stage.robustF = missingTest(result, robustOf, NOT_POSITIVE);
        }
        stage.ok = true;
        // The check of defined is needed because an undefined test can hold a statistic of 0,
        // which would pass for a weak instrument. The classical F decides, even when a robust one
        // was computed.
        if (stage.f.defined && stage.f.statistic < WEAK_INSTRUMENT_F)
            result->remarks.warnings.push_back(
                "the instruments' first-stage F for " + stage.endogenous + " is " +
                number(stage.f.statistic) + ", below " + number(WEAK_INSTRUMENT_F) +
                ": the instruments may be weak, and the estimates biased towards the naive fit");
        Column v(sample.n());
        // With the identity link and a zero offset, eta is the fitted mean, so this is the part of
        // x_j that the instruments do not explain.
        for (size_t i = 0; i < sample.n(); ++i) v[i] = sample.x[j][i] - full.eta[i];
        residuals.push_back(v);
        out.firstStages.push_back(stage);
    }

    /* Wu-Hausman: the control function's coefficients in the second stage */
    if (!allResiduals) {
        out.wuHausman = undefinedTest("a first-stage fit failed");
    } else {
        // The columns become Z, X, residuals, and this order fixes the tested positions. The
        // response, weights and offset stay those of the main fit, and with x and t empty it is
        // fitted as an ordinary GLM.
        Sample augmented = sample;
        augmented.z.insert(augmented.z.end(), sample.x.begin(), sample.x.end());
        augmented.z.insert(augmented.z.end(), residuals.begin(), residuals.end());
        augmented.x.clear();
        augmented.t.clear();
        Plan second = plan;
        second.routine = ROUTINE_GLM;
        const bool sandwich = plan.vce.code == COV_SANDWICH || plan.vce.code == COV_BOOTSTRAP;
        out.wuHausmanSandwich = sandwich;
        FitEstimates fit = fitGlm(second, settings, augmented, sandwich ? COV_SANDWICH_EIM : COV_EIM, plugin);
        // A sandwich takes the small-sample factor for this fit's own number of coefficients,
        // which exceeds the main fit's by px. A model-based covariance takes the estimated
        // dispersion, or 1 when the family's scale is fixed.
        const double scale = sandwich ? resultSandwichFactor(plan, *result, static_cast<double>(fit.beta.size()))
                             : modelFreeScale(plan.family) ? fit.dispersion
                                                           : 1.0;
        double W = 0.0;
        // The order matters: wald needs a successful fit, and W holds the statistic only once wald
        // has returned true. With an intercept, two columns in Z and one in X, the tested
        // coefficient is number 4, counted from 0.
        if (!fit.ok)
            out.wuHausman = missingTest(result, "the Wu-Hausman test",
                                        "the second stage with the first-stage residuals failed: " + fit.failure);
        else if (!wald(fit.beta, fit.V, range(first + pz + px, px), scale, &W))
            out.wuHausman = missingTest(result, "the Wu-Hausman test", NOT_POSITIVE);
        else if (out.gaussianIdentity)
            out.wuHausman = fTest(W, static_cast<double>(px), N - static_cast<double>(fit.beta.size()));
        else
            out.wuHausman = chiTest(W, static_cast<double>(px));
    }

    /* Sargan: the residuals at the estimates with the observed covariates */
    if (excludedCount <= px) {
        // Without surplus instruments there is nothing to test and the chi-squared degrees of
        // freedom would not be positive. This is no failure, so no warning is added; returning is
        // fine because Sargan is the last test.
        out.sargan = undefinedTest("exactly identified: as many instruments as endogenous covariates");
        return;
    }
    // For example, a table of 0.5, 2 and _cons 1 becomes 1, 0.5, 2. Without an intercept the order
    // is unchanged.
    std::vector<double> beta(result->estimates.beta.size());
    /* the table's order (covariates, _cons) into the plug-in's */
    for (size_t j = 0; j + first < beta.size(); ++j) beta[first + j] = result->estimates.beta[j];
    if (plan.intercept) beta[0] = result->estimates.beta.back();
    // The columns must stand as Z then X to match the coefficients in beta. X is taken as
    // observed, not as fitted by the first stage.
    std::vector<Column> observed = sample.z;
    observed.insert(observed.end(), sample.x.begin(), sample.x.end());
    const Column eta = formulaPredictor(plan, sample, observed, beta);
    Column residual(sample.n());
    if (out.gaussianIdentity) {
        for (size_t i = 0; i < sample.n(); ++i) residual[i] = sample.y[i] - eta[i];
    } else {
        Fitted fitted = formulaFitted(plan, sample, eta, beta.size());
        for (size_t i = 0; i < sample.n(); ++i) residual[i] = (sample.y[i] - fitted.mu[i]) / std::sqrt(fitted.var[i]);
    }
    // The auxiliary regression has the constant, and emptyDeviance with the same plan gives the
    // sum of squares about that constant, so their ratio yields an ordinary R2. Residuals that do
    // not vary are refused below, before the division.
    Sample auxiliary = regressionSample(sample, residual, instruments);
    FitEstimates aux = fitGlm(gaussian, settings, auxiliary, COV_IRLS, plugin);
    const double total = emptyDeviance(gaussian, auxiliary);
    if (!aux.ok)
        out.sargan = missingTest(result, "the test of over-identification",
                                 "the regression of the residuals on the instruments failed: " + aux.failure);
    else if (!(total > 0.0))
        out.sargan = missingTest(result, "the test of over-identification", "the residuals do not vary");
    else
        out.sargan = chiTest(N * (1.0 - aux.deviance / total), static_cast<double>(excludedCount - px));
}

void diagnosticsReliability(const Sample &sample, Result *result)
{
    Diagnostics &out = result->diagnostics;
    const size_t px = sample.xNames.size();
    std::map<int, size_t> counts;
    // Maps each replicate count to its number of observations; being an ordered map, it lists the
    // counts in ascending order in the result.
    for (int k : sample.count) ++counts[k];
    /* rcal's own sxx, or the calibration's moment estimate with the Suu
     * the plug-in used */
    const bool calibrated = result->model.routine == ROUTINE_RCAL && result->moments.sxx.size() == px;
    // An sxx of the wrong size is not used, since the loop below reads a diagonal element for each
    // covariate. It is then replaced by the moment estimate.
    Rows sxx = result->moments.sxx;
    double nu = result->moments.nu;
    if (!calibrated) {
        // When no Suu of the right size is at hand, a matrix of NaN with that shape stands in, so
        // that the lack shows as NaN instead of as an error variance of 0.
        const Rows suu =
            result->moments.suu.size() == px ? result->moments.suu : Rows(px, std::vector<double>(px, NAN));
        formulaSxx(sample, suu, &sxx, &nu);
    }
    out.nu = result->model.routine == ROUTINE_RCAL ? result->moments.nu : nu;
    for (size_t j = 0; j < px; ++j) {
        Reliability rel;
        rel.name = sample.xNames[j];
        rel.suu = result->moments.suu.size() > j ? result->moments.suu[j][j] : NAN;
        rel.sxx = sxx[j][j];
        double weighted = 0.0, observations = 0.0;
        for (const auto &entry : counts) {
            ReliabilityCount count;
            count.replicates = entry.first;
            count.observations = entry.second;
            // With sxx 3 and suu 2, one replicate gives 3 / 5 = 0.6 and two give 3 / 4 = 0.75.
            count.reliability = rel.sxx / (rel.sxx + rel.suu / entry.first);
            weighted += count.reliability * static_cast<double>(entry.second);
            observations += static_cast<double>(entry.second);
            rel.counts.push_back(count);
        }
        // Weighted by observations: 50 at 0.6 and 100 at 0.75 average to 105 / 150 = 0.7.
        rel.mean = weighted / observations;
        // The negation catches a NaN as well as a zero or negative variance. It is tested first
        // because the ratio is no meaningful reliability then, so at most one warning is given per
        // covariate.
        if (!(rel.sxx > 0.0))
            result->remarks.warnings.push_back(
                "the measurement-error variance of " + rel.name + " (" + number(rel.suu) +
                ") is larger than the variance of its replicate means allows: the "
                "covariance of the true values is not positive, and the correction "
                "cannot be trusted");
        else if (rel.mean < DIAGNOSTICS_LOW_RELIABILITY)
            result->remarks.warnings.push_back(
                "the reliability of " + rel.name + " is " + number(rel.mean) + ", below " +
                number(DIAGNOSTICS_LOW_RELIABILITY) +
                ": the error dominates the replicate means, and the correction "
                "is large and unstable");
        // Stored whether or not a warning was given, so the entries keep the order of
        // sample.xNames.
        out.reliability.push_back(rel);
    }
}

} // namespace kcli
