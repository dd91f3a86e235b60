/* result.cpp -- from what a routine left in the host to the command's
 * result: the plug-in's order (intercept, error-free, error-prone) turned
 * into the table's, model-based covariances scaled by the dispersion for
 * the families with a free scale, and the routine's own matrices.
 *
 * The plug-in reports "_dev" and "_disp" with six decimals only, so both
 * are computed again at the estimates by the plug-in's own functions
 * (formula.h).
 */
#include "result.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <algorithm>
#include <new>
#include <sstream>

#include "dist.h"
#include "formula.h"
#include "layout.h"
#include "export.h"
#include "output.h"
#include "zel.h"

namespace kcli {

namespace {

/* The lines of a text, each without its line end (a last line without
 * one counts). */
std::vector<std::string> textLines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/* "_disp" is written with "%f": six decimals. */
const double LOCAL_ROUNDING = 5e-7;
const double AGREEMENT_SLACK = 1e-9; /* relative, for the larger dispersions */
/* The deviance sums differences of large numbers (y log(y / mu) - (y - mu)
 * for counts of 10^11): summed in another order it moves by this much. */
const double DEVIANCE_SLACK = 1e-5;

const char CONSTANT_NAME[] = "_cons";

/* What follows each estimate on a line of the bootstrap replicate file. */
const char REPLICATE_SEPARATOR[] = ", ";

/* A line of the bootstrap replicate file the plug-in writes: the p
 * estimates in its order 2, ..., p, 1, each as "%.15g" followed by
 * REPLICATE_SEPARATOR, then the replication's iteration count.  *row gets
 * the estimates in the plug-in's order 1, ..., p and *count the text after
 * them.  False when the line does not start with p such numbers. */
bool replicateLine(const std::string &line, int p, std::vector<double> *row, std::string *count)
{
    const size_t n = static_cast<size_t>(p);
    row->assign(n, 0.0);
    size_t start = 0;
    for (size_t field = 0; field < n; ++field) {
        const size_t end = line.find(REPLICATE_SEPARATOR, start);
        if (end == std::string::npos) return false;
        const std::string value = line.substr(start, end - start);
        char *stop = nullptr;
        (*row)[(field + 1) % n] = strtod(value.c_str(), &stop);
        if (stop == value.c_str() || *stop != '\0') return false;
        start = end + strlen(REPLICATE_SEPARATOR);
    }
    *count = line.substr(start);
    return true;
}

/* Estimate j (in the plug-in's order) of a conditioned run on the scale of
 * the sample.  The shift is 0 without an intercept, so adding it to
 * estimate 0 is right either way. */
double unconditioned(const Conditioning &conditioning, size_t j, double value)
{
    if (!conditioning.applied) return value;
    return value / conditioning.scale[j] + (j == 0 ? conditioning.shift : 0.0);
}

/* The scale of coefficient j (in the plug-in's order) of a conditioned run. */
double scaleOf(const Conditioning &conditioning, size_t j)
{
    return conditioning.applied ? conditioning.scale[j] : 1.0;
}

double localNumber(const RunOutcome &outcome, const char *name, bool *present)
{
    auto found = outcome.locals.find(name);
    *present = found != outcome.locals.end();
    return *present ? strtod(found->second.c_str(), nullptr) : 0.0;
}

Rows matrixRows(const khost::Matrix &matrix, int rows, int cols)
{
    Rows result(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) result[static_cast<size_t>(r)].push_back(matrix.at(r, c));
    return result;
}

/* Position in the plug-in's order of coefficient j of the table. */
size_t pluginIndex(size_t j, size_t p, bool intercept)
{
    if (!intercept) return j;
    return j + 1 < p ? j + 1 : 0;
}

std::vector<std::string> tableNames(const Sample &sample, bool intercept)
{
    std::vector<std::string> names = sample.zNames;
    names.insert(names.end(), sample.xNames.begin(), sample.xNames.end());
    if (intercept) names.push_back(CONSTANT_NAME);
    return names;
}

/* The table's rows: the error-free terms', then one per error-prone
 * covariate and the constant. */
std::vector<TableEntry> tableRows(const Sample &sample, bool intercept)
{
    std::vector<TableEntry> rows = sample.zTable;
    std::vector<std::string> more = sample.xNames;
    if (intercept) more.push_back(CONSTANT_NAME);
    for (const std::string &name : more) {
        TableEntry entry;
        entry.name = entry.label = name;
        rows.push_back(entry);
    }
    return rows;
}

/* The deviance and dispersion at full precision: the plug-in's functions
 * at its estimates, on the design its GLM was fitted on.  "_dev" and
 * "_disp" carry six decimals only; each recomputed value is used when it
 * agrees with them to that rounding, which also checks that the design
 * is the one fitted.  *design points at that design's columns: the
 * sample's own for a GLM, else *columns, where formulaDesign builds it. */
bool settleStatistics(const Plan &plan, const Sample &sample, const RunOutcome &outcome,
                      const std::vector<double> &pluginBeta, Result &result, std::vector<Column> *columns,
                      const std::vector<Column> **design, Fitted *at)
{
    bool haveDisp = false, haveDev = false;
    const double disp = localNumber(outcome, "_disp", &haveDisp);
    const double dev = localNumber(outcome, "_dev", &haveDev);
    result.fit.haveDispersion = haveDisp;
    result.fit.dispersion = disp;
    result.fit.haveDeviance = haveDev;
    result.fit.deviance = dev;
    if (!haveDisp || !haveDev) return false;
    errno = 0;
    /* a GLM's design is the sample's own columns, read where they are */
    *design = plan.routine == ROUTINE_GLM ? &sample.z : columns;
    if (plan.routine != ROUTINE_GLM && !formulaDesign(plan, sample, columns)) {
        /* formulaDesign passes on no status: the plug-in's code refuses
         * the sample its own run has just fitted only when an allocation
         * fails, which leaves ENOMEM */
        if (errno == ENOMEM) throw std::bad_alloc();
        return false;
    }
    *at = formulaFitted(plan, sample, formulaPredictor(plan, sample, **design, pluginBeta), pluginBeta.size());
    const Fitted &fitted = *at;
    const auto agrees = [](double recomputed, double reported, double slack) {
        const double tolerance = LOCAL_ROUNDING + slack * std::fabs(reported);
        return std::isfinite(recomputed) && std::fabs(recomputed - reported) <= tolerance * 2.0;
    };
    if (!agrees(fitted.dispersion, disp, AGREEMENT_SLACK) || !agrees(fitted.deviance, dev, DEVIANCE_SLACK)) {
        result.remarks.warnings.push_back(
            "the deviance and dispersion recomputed from the estimates (" + std::to_string(fitted.deviance) +
            ", " + std::to_string(fitted.dispersion) + ") differ from the plug-in's (" + std::to_string(dev) +
            ", " + std::to_string(disp) + "); the plug-in's are used");
        return false;
    }
    result.fit.dispersion = fitted.dispersion;
    result.fit.deviance = fitted.deviance;
    return true;
}

/* The sample quantile of sorted values at probability q, interpolated
 * between order statistics as R's quantile (type 7) does. */
double quantileOf(const std::vector<double> &sorted, double q)
{
    const double h = (static_cast<double>(sorted.size()) - 1.0) * q;
    const size_t below = static_cast<size_t>(std::floor(h));
    const size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (h - static_cast<double>(below)) * (sorted[above] - sorted[below]);
}

/* The sandwich's small-sample factor, resultSandwichFactor with the
 * result's coefficients.  rcal's calibration sandwich, clustered or not,
 * is reported as the plug-in computes it, without one. */
void adjustSandwich(const Plan &plan, Result &result)
{
    if (!plan.vce.clustered || !result.estimates.haveSe || plan.routine == ROUTINE_RCAL) return;
    const double factor = resultSandwichFactor(plan, result, static_cast<double>(result.model.names.size()));
    result.estimates.adjusted = true;
    result.estimates.adjustment = planAdjustmentName(plan.adjust);
    result.estimates.adjustmentFactor = factor;
    for (std::vector<double> &row : result.estimates.cov)
        for (double &value : row) value *= factor;
    for (size_t j = 0; j < result.estimates.se.size(); ++j)
        result.estimates.se[j] = std::sqrt(result.estimates.cov[j][j]);
}

/* exp(b) of every estimate with --eform, --or or --irr; with standard
 * errors also exp(b) se and the interval's ends exponentiated (a simex
 * without a covariance has exp(b) alone). */
void exponentiated(const Plan &plan, Result &result)
{
    if (plan.eform.empty()) return;
    result.intervals.eform = plan.eform;
    for (size_t j = 0; j < result.estimates.beta.size(); ++j) {
        const double e = std::exp(result.estimates.beta[j]);
        result.intervals.eb.push_back(e);
        if (!result.estimates.haveSe) continue;
        result.intervals.ese.push_back(e * result.estimates.se[j]);
        result.intervals.elower.push_back(std::exp(result.intervals.lower[j]));
        result.intervals.eupper.push_back(std::exp(result.intervals.upper[j]));
    }
}

/* The intervals at the plan's level: b -/+ z se, or the percentiles of the
 * replications (bc: at Phi(2 z0 + z_a), z0 = Phi^-1 of the share of
 * replications below b); then exponentiated. */
void intervals(const Plan &plan, const ResultInputs &inputs, Result &result)
{
    const size_t p = result.estimates.beta.size();
    const double alpha = 1.0 - plan.level / 100.0;
    const double df = plan.df > 0.0 ? plan.df : plan.small ? result.fit.dfResidual : 0.0;
    result.intervals.df = df;
    const double z = distNormalPinv(1.0 - alpha / 2.0);
    const double q = df > 0.0 ? distTPinv(1.0 - alpha / 2.0, df) : z;
    if (!result.estimates.haveSe) {
        exponentiated(plan, result);
        return;
    }
    result.intervals.lower.assign(p, NAN);
    result.intervals.upper.assign(p, NAN);
    for (size_t j = 0; j < p; ++j) {
        const double statistic = result.estimates.beta[j] / result.estimates.se[j];
        result.intervals.statistic.push_back(statistic);
        result.intervals.p.push_back(2.0 * (df > 0.0 ? distTQ(std::fabs(statistic), df)
                                                     : distNormalQ(std::fabs(statistic))));
    }
    for (size_t j = 0; j < p; ++j) {
        const size_t at = pluginIndex(j, p, plan.intercept);
        if (plan.ci == INTERVAL_NORMAL || inputs.replications.empty()) {
            result.intervals.lower[j] = result.estimates.beta[j] - q * result.estimates.se[j];
            result.intervals.upper[j] = result.estimates.beta[j] + q * result.estimates.se[j];
            continue;
        }
        std::vector<double> values;
        for (const std::vector<double> &row : inputs.replications) values.push_back(row[at]);
        std::sort(values.begin(), values.end());
        double low = alpha / 2.0, high = 1.0 - alpha / 2.0;
        if (plan.ci == INTERVAL_BC) {
            const double below = static_cast<double>(
                std::lower_bound(values.begin(), values.end(), result.estimates.beta[j]) - values.begin());
            const double z0 = distNormalPinv(below / static_cast<double>(values.size()));
            low = distNormalP(2.0 * z0 - z);
            high = distNormalP(2.0 * z0 + z);
        }
        result.intervals.lower[j] = quantileOf(values, low);
        result.intervals.upper[j] = quantileOf(values, high);
    }
    exponentiated(plan, result);
}

/* The per-observation fit for --predict: eta and mu at the estimates, the
 * standard error of mu by the delta method, |d mu / d eta| sqrt(x' V x),
 * and the Pearson and deviance residuals (y - mu) sqrt(w / V) and
 * sign(y - mu) sqrt(w d(y, mu)). */
void predictions(const Plan &plan, const Sample &sample, const std::vector<Column> &columns,
                 const Conditioning &conditioning, const Fitted &fitted, Result &result)
{
    const size_t n = sample.n(), p = result.model.names.size();
    result.predictions.present = true;
    result.predictions.eta = fitted.eta;
    result.predictions.mu = fitted.mu;
    result.predictions.y = sample.y;
    const Column unit = formulaUnitDeviances(plan, sample, fitted.mu);
    result.predictions.seMu.assign(n, NAN);
    result.predictions.pearsonResidual.resize(n);
    result.predictions.devianceResidual.resize(n);
    /* every row on its own: the blocks' threads change no bit */
    std::vector<double> rows(formulaBlockCount(n) * p); /* x of each block's row; the tasks allocate nothing */
    std::vector<double> cov; /* the covariance in one array, row by row */
    for (const std::vector<double> &row : result.estimates.cov) cov.insert(cov.end(), row.begin(), row.end());
    formulaEachBlock(n, [&](size_t block, size_t from, size_t to) {
        double *x = rows.data() + block * p;
        for (size_t i = from; i < to; ++i) {
            const double r = sample.y[i] - fitted.mu[i];
            result.predictions.pearsonResidual[i] = r * std::sqrt(sample.weight[i] / fitted.var[i]);
            result.predictions.devianceResidual[i] = (r < 0.0 ? -1.0 : 1.0) * std::sqrt(std::max(unit[i], 0.0));
            if (!result.estimates.haveSe) continue;
            for (size_t j = 0; j < p; ++j) {
                const size_t at = pluginIndex(j, p, plan.intercept);
                const bool constant = plan.intercept && at == 0;
                x[j] = constant ? 1.0 : columns[at - (plan.intercept ? 1 : 0)][i] * scaleOf(conditioning, at);
            }
            double v = 0.0;
            for (size_t a = 0; a < p; ++a)
                for (size_t c = 0; c < p; ++c) v += x[a] * cov[a * p + c] * x[c];
            result.predictions.seMu[i] = std::fabs(fitted.dmu[i]) * std::sqrt(std::max(v, 0.0));
        }
    });
}

/* sxz and szz of a conditioned run on the scale of the sample: each
 * error-free column was divided by its scale. */
void unconditionMoments(const Plan &plan, const Conditioning &conditioning, Result &result)
{
    const size_t first = plan.intercept ? 1 : 0;
    for (Rows *moments : {&result.moments.sxz, &result.moments.szz})
        for (std::vector<double> &row : *moments)
            for (size_t b = 0; b < row.size(); ++b) row[b] *= scaleOf(conditioning, first + b);
    for (size_t a = 0; a < result.moments.szz.size(); ++a)
        for (double &value : result.moments.szz[a]) value *= scaleOf(conditioning, first + a);
    for (size_t b = 0; b < result.moments.zm.size(); ++b) result.moments.zm[b] *= scaleOf(conditioning, first + b);
}

/* The forms of the plug-in's extrapolants, one per coefficient in its
 * order: those "_forms" lists after rational-each, else all the one of
 * method. */
std::vector<int> extrapolantForms(const RunOutcome &outcome, int method, size_t p)
{
    std::vector<int> forms(p, method == SIMEX_LINEAR || method == SIMEX_RATIONAL ? method : SIMEX_QUADRATIC);
    auto listed = outcome.locals.find("_forms");
    if (method != SIMEX_RATIONAL_EACH || listed == outcome.locals.end()) return forms;
    std::istringstream codes(listed->second);
    for (int &form : forms) codes >> form;
    return forms;
}

/* A curve of the plug-in's scale on the sample's, as unconditioned takes
 * its value: a + shift, and every coefficient but the rational's pole
 * divided by the scale. */
FormulaCurve unconditionedCurve(const Conditioning &conditioning, size_t j, FormulaCurve curve)
{
    if (!conditioning.applied) return curve;
    const double scale = conditioning.scale[j];
    curve.a = curve.a / scale + (j == 0 ? conditioning.shift : 0.0);
    curve.b /= scale;
    if (curve.form != SIMEX_RATIONAL) curve.c /= scale;
    return curve;
}

/* Each coefficient's extrapolant, fitted again by the plug-in's own code to
 * the plug-in's level estimates (so the curve is the one the estimate came
 * from), and the remarks on rational fits that failed: under rational the
 * coefficients whose failure sent every estimate to the quadratic, under
 * rational-each those that took it alone. */
void simexCurves(const Plan &plan, const RunOutcome &outcome, const khost::Matrix &levels, int method,
                 const Conditioning &conditioning, Result &result)
{
    const size_t p = result.model.names.size();
    const std::vector<int> forms = extrapolantForms(outcome, method, p);
    std::vector<std::string> failed;
    for (size_t j = 0; j < p; ++j) {
        const size_t at = pluginIndex(j, p, plan.intercept);
        std::vector<double> values;
        for (size_t k = 0; k < plan.lambda.size(); ++k)
            values.push_back(levels.at(static_cast<int>(k), static_cast<int>(at)));
        FormulaCurve curve;
        if (formulaExtrapolant(forms[at], plan.lambda, values, &curve))
            result.simex.curves.push_back(unconditionedCurve(conditioning, at, curve));
        else
            result.simex.curves.push_back(std::nullopt);
        const bool rationalTried = plan.extrapolant == SIMEX_RATIONAL || plan.extrapolant == SIMEX_RATIONAL_EACH;
        if (rationalTried && forms[at] != SIMEX_RATIONAL &&
            !formulaExtrapolant(SIMEX_RATIONAL, plan.lambda, values, &curve))
            failed.push_back(result.model.names[j]);
    }
    if (failed.empty()) return;
    std::string names;
    for (const std::string &name : failed) names += (names.empty() ? "" : ", ") + name;
    if (plan.extrapolant == SIMEX_RATIONAL)
        result.remarks.warnings.push_back("the rational extrapolant did not converge for " + names +
                                          "; every estimate is the quadratic extrapolant's (--extrapolant "
                                          "rational-each keeps the rational one where it converges)");
    else
        result.remarks.notes.push_back("the rational extrapolant did not converge for " + names + "; " +
                                       (failed.size() == 1 ? "its estimate is" : "their estimates are") +
                                       " the quadratic extrapolant's");
}

void fillExtras(const Plan &plan, const RunSettings &settings, const Sample &sample,
                const RunOutcome &outcome, const Conditioning &conditioning, Result &result)
{
    const int px = static_cast<int>(sample.xNames.size());
    const int pz = static_cast<int>(sample.z.size());
    const size_t p = result.model.names.size();
    bool present = false;
    /* a calibration model has no replicate moments, but the model (the
     * other design flags keep the moments) */
    if (planHasCalibrationModel(plan)) {
        ResultCalibration &c = result.calibration;
        c.terms = {"_cons"};
        c.terms.insert(c.terms.end(), sample.xNames.begin(), sample.xNames.end());
        c.terms.insert(c.terms.end(), sample.zNames.begin(), sample.zNames.end());
        const int m = static_cast<int>(c.terms.size());
        c.gamma = matrixRows(outcome.matrices.at(MATRIX_CALIBRATION), px, m);
        c.cov = matrixRows(outcome.matrices.at(MATRIX_CALIBRATION_COV), px * m, px * m);
        /* an error-free column divided by s has its coefficients times s */
        for (int b = 0; b < pz; ++b) {
            const double s = conditioning.scale.empty() ? 1.0 : conditioning.scale[static_cast<size_t>(1 + b)];
            const size_t l = static_cast<size_t>(1 + px + b);
            for (size_t a = 0; a < static_cast<size_t>(px); ++a) {
                c.gamma[a][l] /= s;
                for (std::vector<double> &row : c.cov) row[a * static_cast<size_t>(m) + l] /= s;
                for (double &value : c.cov[a * static_cast<size_t>(m) + l]) value /= s;
            }
        }
        return;
    }
    if (plan.routine == ROUTINE_RCAL || plan.routine == ROUTINE_SIMEX)
        result.moments.suu = matrixRows(outcome.matrices.at(MATRIX_SUU), px, px);
    if (plan.routine == ROUTINE_RCAL) {
        result.moments.sxx = matrixRows(outcome.matrices.at(MATRIX_SXX), px, px);
        result.moments.sxz = matrixRows(outcome.matrices.at(MATRIX_SXZ), px, pz);
        result.moments.szz = matrixRows(outcome.matrices.at(MATRIX_SZZ), pz, pz);
        result.moments.nu = localNumber(outcome, "_nu", &present);
        /* the moments of the calibration from the replicates; a validation
         * or external design calibrates by its own model instead */
        const bool fromReplicates = (plan.design & (DESIGN_VALIDATION | DESIGN_EXTERNAL)) == 0;
        FormulaCalibration calibration;
        if (fromReplicates && formulaCalibrationOf(plan, sample, result.moments.suu, &calibration)) {
            result.moments.wm = calibration.wm;
            result.moments.zm = calibration.zm;
        }
        unconditionMoments(plan, conditioning, result);
    }
    if (plan.routine == ROUTINE_MCSIMEX) {
        const khost::Matrix &pi = outcome.matrices.at(MATRIX_MISCLASSIFICATION);
        int first = 0;
        for (const std::vector<std::string> &categories : sample.mcLevels) {
            const int K = static_cast<int>(categories.size());
            Rows matrix(static_cast<size_t>(K), std::vector<double>(static_cast<size_t>(K)));
            for (int r = 0; r < K; ++r)
                for (int c = 0; c < K; ++c) matrix[static_cast<size_t>(r)][static_cast<size_t>(c)] = pi.at(first + r, c);
            result.simex.pi.push_back(matrix);
            first += K;
        }
        result.simex.categories = sample.mcLevels;
    }
    if (planSimex(plan.routine)) {
        result.simex.lambda = plan.lambda;
        result.simex.reps = settings.simexReps;
        result.simex.median = settings.median;
        int method = static_cast<int>(localNumber(outcome, "_method", &present));
        if (!present) method = plan.extrapolant;
        result.simex.extrapolant = planExtrapolantName(method);
        result.simex.meVariance = plan.meVariance;
        if (plan.vce.code == COV_JACKKNIFE) {
            result.simex.jackknife = true;
            int jkMethod = static_cast<int>(localNumber(outcome, "_jkmethod", &present));
            result.simex.jkExtrapolant = planExtrapolantName(present ? jkMethod : method);
            result.simex.jkDefinite = localNumber(outcome, "_jkdefinite", &present) != 0.0 || !present;
            if (!result.simex.jkDefinite)
                result.remarks.warnings.push_back(
                    "the jackknife variance extrapolated to lambda = -1 is not positive definite; "
                    "its standard errors are those of its diagonal (missing where negative)");
        }
        const khost::Matrix &levels = outcome.matrices.at(MATRIX_LEVEL_ESTIMATES);
        if (levels.rows >= static_cast<int>(plan.lambda.size()) && levels.cols >= static_cast<int>(p)) {
            simexCurves(plan, outcome, levels, method, conditioning, result);
            for (size_t k = 0; k < plan.lambda.size(); ++k) {
                std::vector<double> row(p);
                for (size_t j = 0; j < p; ++j) {
                    const size_t at = pluginIndex(j, p, plan.intercept);
                    row[j] = unconditioned(conditioning, at, levels.at(static_cast<int>(k), static_cast<int>(at)));
                }
                result.simex.lbeta.push_back(row);
            }
        } else {
            result.remarks.warnings.push_back("the host's matrix of level estimates could not take them");
        }
    }
    if (plan.routine == ROUTINE_IVREG) {
        result.ivreg.mtdisp = localNumber(outcome, "_mtdisp", &result.ivreg.haveMtdisp);
        result.ivreg.instruments = sample.tNames;
    }
}

} // namespace

bool resultUnconditionReplicates(const std::string &path, const Conditioning &conditioning, int p,
                                 std::string *failure)
{
    std::string saved;
    if (!outputReadPath(path, &saved, failure)) return false;
    std::string text;
    for (const std::string &line : textLines(saved)) {
        std::vector<double> row;
        std::string count;
        if (!replicateLine(line, p, &row, &count)) {
            text += line + "\n";
            continue;
        }
        for (int field = 0; field < p; ++field) {
            const size_t j = static_cast<size_t>((field + 1) % p);
            char shown[64];
            snprintf(shown, sizeof shown, "%.15g", unconditioned(conditioning, j, row[j]));
            text += std::string(shown) + REPLICATE_SEPARATOR;
        }
        text += count + "\n";
    }
    return outputWritePath(path, text, failure);
}

const char RESULT_ITERATIONS_COLUMN[] = "iterations";

bool resultNameReplicates(const std::string &path, const std::vector<std::string> &names, bool intercept,
                          std::string *failure)
{
    std::string saved;
    if (!outputReadPath(path, &saved, failure)) return false;
    const size_t p = names.size();
    std::string header;
    for (size_t field = 0; field < p; ++field) {
        /* field f holds the plug-in's parameter (f + 1) mod p */
        const size_t plugin = (field + 1) % p;
        for (size_t j = 0; j < p; ++j)
            if (pluginIndex(j, p, intercept) == plugin) header += exportCsvField(names[j]);
        header += REPLICATE_SEPARATOR;
    }
    header += std::string(RESULT_ITERATIONS_COLUMN) + "\n";
    return outputWritePath(path, header + saved, failure);
}

Result resultMake(const Plan &plan, const RunSettings &settings, const Sample &sample,
                  const RunOutcome &outcome, const Conditioning &conditioning, const ResultInputs &inputs)
{
    Result result;
    ResultRemarks &remarks = result.remarks;
    result.model.routine = plan.routine;
    result.run.status = outcome.status;
    result.run.message = outcome.message;
    result.model.n = sample.n();
    result.model.dropped = sample.dropped;
    result.model.subset = sample.subset;
    result.model.excluded = sample.excluded;
    result.model.response = sample.response;
    result.model.family = plan.family.name;
    result.model.link = plan.link.name;
    result.model.vce = plan.vce.name;
    result.model.sortedByCluster = sample.sortedByCluster;
    if (sample.sortedByCluster && !sample.cluster.empty())
        result.model.clusters = static_cast<size_t>(sample.cluster.back());
    result.model.names = tableNames(sample, plan.intercept);
    result.model.table = tableRows(sample, plan.intercept);
    result.model.errorProne = plan.routine == ROUTINE_MCSIMEX ? sample.mcNames : sample.xNames;
    if (plan.design & DESIGN_VALIDATION) result.calibration.design = "validation";
    if (plan.design & DESIGN_EXTERNAL) result.calibration.design = "external";
    result.calibration.validationRows = sample.validationRows;
    result.calibration.calibrateAll = (plan.design & DESIGN_CALIBRATE_ALL) != 0;
    result.model.factors = sample.factors;
    remarks.notes = plan.notes;
    remarks.notes.insert(remarks.notes.end(), sample.notes.begin(), sample.notes.end());
    remarks.warnings = sample.warnings;
    remarks.warnings.insert(remarks.warnings.end(), inputs.warnings.begin(), inputs.warnings.end());
    /* the two covariances that lean on the outcome model being exactly right */
    if (plan.family.code != FAMILY_GAUSSIAN &&
        ((plan.routine == ROUTINE_IVREG && plan.vce.code == COV_MURPHY_TOPEL) ||
         (plan.routine == ROUTINE_RCAL && plan.vce.code == RCAL_COV_MODEL_MEAT)))
        remarks.warnings.push_back("--vce " + plan.vce.name + " assumes the " +
                                   (plan.routine == ROUTINE_IVREG ? "second-stage" : "outcome") +
                                   " model exactly right, which a fit on estimated covariates is not "
                                   "with the " + plan.family.name + " family: its standard errors may be "
                                   "off (use --vce sandwich or bootstrap)");
    for (double f : sample.rweight) result.model.nobs += f;
    result.model.frequencyWeighted =
        !sample.rweight.empty() && result.model.nobs != static_cast<double>(sample.n());
    result.model.clusterVariable = result.model.clusters > 0 ? inputs.clusterVariable : "";
    result.model.weight = inputs.weight;
    result.model.rweight = inputs.rweight;
    result.model.offset = inputs.offset;
    result.model.exposure = inputs.exposure;
    result.draws.random = plan.vce.bootstrap || planSimex(plan.routine);
    result.draws.seed = settings.seed;
    result.draws.bootstrap = plan.vce.bootstrap;
    if (result.draws.bootstrap) {
        result.draws.repsAsked = settings.bootReps;
        result.draws.repsKept =
            settings.bootReps - static_cast<int>(bootTrimmed(settings.trim, settings.bootReps));
        if ((settings.design & DESIGN_CLUSTER_BOOT) != 0) result.draws.clusters = result.model.clusters;
    }
    /* what was asked for, reported by a failed run too */
    result.intervals.level = plan.level;
    result.intervals.method = planIntervalName(plan.ci);
    if (outcome.status != 0) return result;

    const size_t p = result.model.names.size();
    const khost::Matrix &b = outcome.matrices.at(MATRIX_BETA);
    const khost::Matrix &V = outcome.matrices.at(MATRIX_VCE);
    std::vector<double> pluginBeta(p);
    for (size_t j = 0; j < p; ++j) pluginBeta[j] = b.at(0, static_cast<int>(j));
    result.estimates.ok = true;
    for (size_t j = 0; j < p; ++j) {
        const size_t at = pluginIndex(j, p, plan.intercept);
        result.estimates.beta.push_back(unconditioned(conditioning, at, pluginBeta[at]));
    }

    bool present = false;
    result.fit.iterations = static_cast<int>(localNumber(outcome, "_iter", &present));
    if (result.draws.bootstrap)
        result.draws.repsFailed = static_cast<int>(localNumber(outcome, "_bfailed", &present));
    std::vector<Column> columns;
    const std::vector<Column> *design = &columns; /* the columns the GLM was fitted on */
    Fitted fitted;
    bool haveFitted = false;
    if (!planSimex(plan.routine))
        haveFitted = settleStatistics(plan, sample, outcome, pluginBeta, result, &columns, &design, &fitted);
    result.fit.dfResidual = result.model.nobs - static_cast<double>(p);
    result.fit.fixedScale = !modelFreeScale(plan.family);
    result.fit.haveNullDeviance = inputs.haveNullDeviance && !planSimex(plan.routine);
    result.fit.nullDeviance = inputs.nullDeviance;
    if (!haveFitted && !planSimex(plan.routine))
        remarks.warnings.push_back("the fit could not be recomputed at the estimates: Pearson chi2, the log "
                                   "likelihood and the predictions are not available");
    if (haveFitted) {
        result.fit.havePearson = true;
        result.fit.pearson = fitted.pearson;
        int extra = 0;
        if (plan.routine == ROUTINE_GLM && formulaLogLikelihood(plan, sample, fitted.mu, result.fit.deviance,
                                                                &result.fit.logLikelihood, &extra)) {
            const double df = static_cast<double>(p) + extra;
            result.fit.haveLikelihood = true;
            result.fit.likelihoodParameters = static_cast<int>(p) + extra;
            result.fit.aic = -2.0 * result.fit.logLikelihood + 2.0 * df;
            result.fit.bic = -2.0 * result.fit.logLikelihood + std::log(result.model.nobs) * df;
        }
        if (fitted.atBounds > 0 && plan.family.code != FAMILY_GAUSSIAN)
            remarks.warnings.push_back(
                std::to_string(fitted.atBounds) + " of the " + std::to_string(sample.n()) +
                " observations have fitted means at the bound of the " + plan.family.name +
                " family's range: the data may be separated, and estimates that separate "
                "them are not finite");
    }

    result.estimates.haveSe = !plan.vce.none;
    result.estimates.scaled = plan.vce.modelBased && modelFreeScale(plan.family) && result.fit.haveDispersion;
    const double factor = result.estimates.scaled ? result.fit.dispersion : 1.0;
    if (result.estimates.haveSe) {
        result.estimates.cov.assign(p, std::vector<double>(p, 0.0));
        for (size_t a = 0; a < p; ++a)
            for (size_t c = 0; c < p; ++c) {
                const size_t j = pluginIndex(a, p, plan.intercept), k = pluginIndex(c, p, plan.intercept);
                result.estimates.cov[a][c] = factor * V.at(static_cast<int>(j), static_cast<int>(k)) /
                                             (scaleOf(conditioning, j) * scaleOf(conditioning, k));
            }
        for (size_t j = 0; j < p; ++j) result.estimates.se.push_back(std::sqrt(result.estimates.cov[j][j]));
    }
    adjustSandwich(plan, result);
    intervals(plan, inputs, result);
    if (result.draws.bootstrap && !inputs.replications.empty())
        result.draws.seSd = resultReplicateSd(inputs.replications, plan.intercept);
    if (planSimex(plan.routine)) {
        /* the naive design at the SIMEX estimates */
        formulaDesign(plan, sample, &columns);
        fitted = formulaFitted(plan, sample, formulaPredictor(plan, sample, columns, pluginBeta), p);
        haveFitted = true;
    }
    if (plan.routine == ROUTINE_IVREG && haveFitted) {
        /* the structural fit: the endogenous covariates as observed, not the
         * first stage's fitted values the second stage was fitted on */
        columns = sample.z;
        columns.insert(columns.end(), sample.x.begin(), sample.x.end());
        fitted = formulaFitted(plan, sample, formulaPredictor(plan, sample, columns, pluginBeta), p);
    }
    if (planSimex(plan.routine) || plan.routine == ROUTINE_IVREG) design = &columns;
    if (haveFitted) predictions(plan, sample, *design, conditioning, fitted, result);
    fillExtras(plan, settings, sample, outcome, conditioning, result);
    return result;
}

double resultSandwichFactor(const Plan &plan, const Result &result, double k)
{
    const double N = result.model.nobs;
    const double G = result.model.clusters > 0 ? static_cast<double>(result.model.clusters) : N;
    double factor = 1.0;
    if (plan.adjust != ADJUST_NONE) factor = G / (G - 1.0);
    if (plan.adjust == ADJUST_HC1) factor *= (N - 1.0) / (N - k);
    return factor;
}

bool resultReadReplicates(const std::string &path, int p, Rows *rows, std::string *failure)
{
    std::string saved;
    if (!outputReadPath(path, &saved, failure)) return false;
    for (const std::string &line : textLines(saved)) {
        std::vector<double> row;
        std::string count;
        if (!replicateLine(line, p, &row, &count)) {
            *failure = "a line holds fewer than " + std::to_string(p) + " estimates";
            return false;
        }
        rows->push_back(row);
    }
    return true;
}

std::vector<double> resultReplicateSd(const Rows &replications, bool intercept)
{
    const size_t B = replications.size(), p = B > 0 ? replications[0].size() : 0;
    std::vector<double> sd(p, NAN);
    if (B < 2) return sd;
    for (size_t j = 0; j < p; ++j) {
        const size_t at = pluginIndex(j, p, intercept);
        double sum = 0.0;
        for (const std::vector<double> &row : replications) sum += row[at];
        const double mean = sum / static_cast<double>(B);
        double squares = 0.0;
        for (const std::vector<double> &row : replications) squares += (row[at] - mean) * (row[at] - mean);
        sd[j] = std::sqrt(squares / static_cast<double>(B - 1));
    }
    return sd;
}

} // namespace kcli
