/* predict.cpp -- a fit from its estimates file applied to a data set: the
 * design rebuilt as the fit built it, and the predictions with their
 * delta-method standard errors.  The means, their derivatives, the
 * variance functions, the deviance residuals and rcal's calibration are
 * the plug-in's own code, run in-process (formula.h).
 */
#include "predict.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli.h"
#include "dist.h"
#include "echo.h"
#include "export.h"
#include "model.h"

namespace kcli {

namespace {

// Applies a stored fit to a data set and returns its predictions as CSV text. predictRun drives
// the path: predictModel splits the coefficient names into error-free columns, error-prone or
// endogenous ones and the constant; predictRead loads the variables; predictData picks the usable
// rows and builds the covariates; predictCsv computes and prints. predictColumns and predictEta do
// the design arithmetic. The coefficient order is the shared contract: beta, cov and the design
// columns are matched by position alone, and sample.rows ties an observation back to its row of
// the data set.
const char CONSTANT_NAME[] = "_cons";

/* The fit's terms of role covariate, each part written and of the kind
 * the fit gave it (a main effect of a##b is a factor though written
 * bare). */
std::vector<Term> fittedTerms(const EstimatesFit &fit)
{
    // Each term is written out again, as in "a#b", and parsed afresh. The parser sees the written
    // text alone, so the kinds stored in the file are copied over its result; without that a bare
    // main effect of a factor would expand as one continuous column and miss its coefficients.
    std::vector<Term> terms;
    for (const EstimatesTerm &entry : fit.terms) {
        if (entry.role != "covariate" || entry.parts.empty()) continue;
        std::string text;
        for (const EstimatesPart &part : entry.parts) text += (text.empty() ? "" : "#") + part.written;
        std::vector<Term> parsed = termsParse({text}, "covariate");
        Term term = parsed.front();
        for (size_t k = 0; k < term.parts.size() && k < entry.parts.size(); ++k) {
            term.parts[k].factor = entry.parts[k].factor;
            // One factor part is enough to stop the whole term from being a plain column.
            if (term.parts[k].factor) term.plain = false;
        }
        term.entry = entry.entry;
        terms.push_back(term);
    }
    return terms;
}

// NaN is the mark of a missing cell in a column. An infinity counts as present.
bool present(double value)
{
    return !std::isnan(value);
}

/* The column of data called name, which the model needs. */
const Column &needed(const Dataset &data, const std::string &name, const std::string &role)
{
    // The reference returned points into data, so the column pointers kept by the callers hold
    // just as long as the data set does. The role is more than message text: exactly "covariate"
    // lets a text variable through, as a factor may be one, while "true covariate" or "offset"
    // refuses it.
    const int v = dataFind(data, name);
    if (v < 0)
        throw InputError("the data have no variable " + echoQuoted(name) + ", which the model uses (" + role +
                         ")");
    if (data.isText(static_cast<size_t>(v)) && role != "covariate")
        throw InputError("the " + role + " " + echoQuoted(name) + " holds text (" +
                         data.textAt[static_cast<size_t>(v)] + ")");
    return data.columns[static_cast<size_t>(v)];
}

// A CSV cell for a computed value: a NaN or an infinity becomes an empty cell, and 17 significant
// digits let a double be read back unchanged (0.1 is written as 0.10000000000000001).
std::string number(double value)
{
    if (!std::isfinite(value)) return "";
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

/* A cell of a key column as the data hold it. */
std::string keyCell(const Dataset &data, size_t v, size_t row)
{
    // A text variable holds the index of its level in the cell, so a value of 2 prints
    // levels[v][2], quoted as CSV needs. A missing value has no index and must leave before that
    // lookup.
    const double value = data.columns[v][row];
    if (std::isnan(value)) return "";
    if (data.isText(v)) return exportCsvField(data.levels[v][static_cast<size_t>(value)]);
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

/* The calibration model's coefficients on c = (1, Wbar, Z), Z the nz
 * error-free columns in the fit's order, from the file's terms. */
std::vector<std::vector<double>> calibrationColumns(const PredictModel &model)
{
    const EstimatesCalibrationModel &calibration = model.fit.correction.calibrationModel;
    const size_t px = model.xNames.size(), m = 1 + px + model.nz;
    const std::string damaged = "the estimates file's calibration model does not follow its model";
    if (calibration.terms.size() != m) throw InputError(damaged);
    // The order wanted is _cons, the error-prone covariates, then the first nz fit names. With one
    // error-prone covariate X and error-free z1 and z2, m is 4 and the order is _cons, X, z1, z2.
    std::vector<std::string> order = {CONSTANT_NAME};
    order.insert(order.end(), model.xNames.begin(), model.xNames.end());
    order.insert(order.end(), model.fit.names.begin(), model.fit.names.begin() + static_cast<std::ptrdiff_t>(model.nz));
    std::vector<std::vector<double>> gamma(px, std::vector<double>(m));
    // The file may list its terms in another order, so the columns are matched by name. If it has
    // X, z1, z2, _cons, then l = 0 finds _cons at position 3 and column 3 of the file's gamma
    // becomes column 0 here. A name that is not found means the file does not belong to this
    // model.
    for (size_t l = 0; l < m; ++l) {
        const auto found = std::find(calibration.terms.begin(), calibration.terms.end(), order[l]);
        if (found == calibration.terms.end()) throw InputError(damaged);
        const size_t from = static_cast<size_t>(found - calibration.terms.begin());
        for (size_t a = 0; a < px; ++a) gamma[a][l] = calibration.gamma[a][from];
    }
    return gamma;
}

/* The validation rows of the observations of at, where the data hold what
 * marks them (the indicator, or with --true alone every true value) and
 * the true covariates: their error-prone covariates are the true ones, as
 * the fit kept them (not with --calibrate-all).  Throws InputError for an
 * indicator that is neither 0 nor 1 and a validation row without a true
 * value. */
void keepTrueCovariates(const PredictModel &model, const Dataset &data, PredictData &at)
{
    const EstimatesCalibrationModel &calibration = model.fit.correction.calibrationModel;
    // The early returns here and below leave the calibrated values in at.x as they are: the model
    // was not fitted on validation rows, the fit calibrated those rows too, or the data lack the
    // indicator or a true covariate.
    if (calibration.design != "validation" || calibration.calibrateAll) return;
    const int indicator = calibration.validation.empty() ? -1 : dataFind(data, calibration.validation);
    if (!calibration.validation.empty() && indicator < 0) return;
    std::vector<const Column *> truth;
    for (const std::string &name : calibration.truth) {
        if (dataFind(data, name) < 0) return;
        truth.push_back(&needed(data, name, "true covariate"));
    }
    const Column *flag = indicator < 0 ? nullptr : &needed(data, calibration.validation, "validation indicator");
    for (size_t i = 0; i < at.sample.n(); ++i) {
        const size_t row = at.sample.rows[i];
        bool validation = true;
        if (flag != nullptr) {
            const double v = (*flag)[row];
            // A missing indicator passes this check, and the comparison with 1 below is then
            // false, so the row keeps its calibrated values.
            if (present(v) && v != 0.0 && v != 1.0)
                throw InputError("row " + std::to_string(row + 1) + ": the validation indicator " +
                                 echoQuoted(calibration.validation) + " is " + number(v) +
                                 "; it is 1 on a validation row and 0 elsewhere");
            validation = v == 1.0;
        } else {
            // Without an indicator a row counts as a validation row when every true value is
            // there. A row with some of them missing is simply not one, so the error below can
            // arise only where an indicator marks the row.
            for (const Column *column : truth) validation = validation && present((*column)[row]);
        }
        if (!validation) continue;
        for (size_t a = 0; a < truth.size(); ++a) {
            const double x = (*truth[a])[row];
            if (!present(x))
                throw InputError("row " + std::to_string(row + 1) + ": a validation row without its true " +
                                 echoName(model.xNames[a]) + " (" + echoQuoted(calibration.truth[a]) + ")");
            // Overwrites the calibrated value, which is why at.x must have been filled before this
            // function is called. Here i counts observations, while row counts lines of the data.
            at.x[a][i] = x;
        }
    }
}

} // namespace

// A two-sided level leaves half of the rest in each tail: 95 gives p = 0.5 + 0.475 = 0.975 and,
// from the normal, about 1.96. A df of 0 or less means that there is none and selects the normal.
double predictCritical(double level, double df)
{
    const double PERCENT = 100.0;
    const double p = 0.5 + level / PERCENT / 2.0;
    return df > 0.0 ? distTPinv(p, df) : distNormalPinv(p);
}

PredictModel predictModel(const Estimates &estimates)
{
    PredictModel model;
    model.fit = estimates.fit;
    const EstimatesFit &fit = model.fit;
    model.plan.routine = fit.routine;
    model.plan.family = modelFamily(fit.family);
    // The link is looked up with the family as an argument, so plan.family has to be set first.
    model.plan.link = modelLink(fit.link, model.plan.family);
    model.plan.intercept = fit.intercept;
    model.terms = fittedTerms(fit);
    // For the other routines xNames stays empty, so their covariates all count among the nz
    // error-free columns.
    if (fit.routine == ROUTINE_RCAL || fit.routine == ROUTINE_SIMEX)
        for (const ErrorProne &x : fit.correction.errorProne) model.xNames.push_back(x.name);
    if (fit.routine == ROUTINE_IVREG) model.xNames = fit.correction.endogenous;
    // The names are split from the end. With names age, sex, bmi, _cons and bmi error-prone, p is
    // 4, tail is 2 and nz is 2, so names[2] must be bmi and the last name _cons.
    const size_t p = fit.names.size(), tail = model.xNames.size() + (fit.intercept ? 1 : 0);
    const std::string damaged = "the estimates file's names do not follow its model";
    // Has to come before the subtraction: the sizes are unsigned, and p below tail would wrap to a
    // huge nz.
    if (p < tail) throw InputError(damaged);
    model.nz = p - tail;
    for (size_t j = 0; j < model.xNames.size(); ++j)
        if (fit.names[model.nz + j] != model.xNames[j]) throw InputError(damaged);
    if (fit.intercept && fit.names.back() != CONSTANT_NAME) throw InputError(damaged);
    if (fit.routine == ROUTINE_RCAL && !fit.correction.haveCalibration && !fit.correction.haveCalibrationModel)
        throw InputError("the estimates file holds neither the calibration's moments nor its calibration "
                         "model of its rcal fit (a damaged file?)");
    // Left to the end because calibrationColumns reads xNames, nz and the fit from the model.
    if (fit.routine == ROUTINE_RCAL && fit.correction.haveCalibrationModel)
        model.gamma = calibrationColumns(model);
    return model;
}

std::vector<std::string> predictVariables(const PredictModel &model)
{
    std::vector<std::string> names = termsVariables(model.terms);
    const EstimatesFit &fit = model.fit;
    if (fit.routine == ROUTINE_RCAL || fit.routine == ROUTINE_SIMEX)
        for (const ErrorProne &x : fit.correction.errorProne)
            names.insert(names.end(), x.replicates.begin(), x.replicates.end());
    // Asking for the covariates themselves as well as their replicates lets predictData choose
    // between the two by what the data turn out to hold.
    names.insert(names.end(), model.xNames.begin(), model.xNames.end()); /* rcal, simex: given instead */
    const EstimatesCalibrationModel &calibration = fit.correction.calibrationModel;
    if (fit.correction.haveCalibrationModel) { /* where the data have them, on the validation rows */
        if (!calibration.validation.empty()) names.push_back(calibration.validation);
        names.insert(names.end(), calibration.truth.begin(), calibration.truth.end());
    }
    for (const std::string *name : {&fit.offset, &fit.exposure, &fit.trials})
        if (!name->empty()) names.push_back(*name);
    // A variable can be used in several terms or in two roles. The first mention is kept and the
    // order of first appearance preserved.
    std::vector<std::string> once;
    for (const std::string &name : names)
        if (std::find(once.begin(), once.end(), name) == once.end()) once.push_back(name);
    return once;
}

// Settles which form of the error-prone covariates to use, gathers the columns that must be
// complete, selects the rows, and then fills the sample for those rows. The covariates x come
// last, since calibration and replicate means work on the finished sample.
PredictData predictData(const PredictModel &model, const Dataset &data)
{
    const EstimatesFit &fit = model.fit;
    bool replicated = fit.routine == ROUTINE_RCAL || fit.routine == ROUTINE_SIMEX;
    /* the error-prone covariates themselves, where the data have them all
     * and not every replicate */
    bool observed = fit.routine == ROUTINE_IVREG;
    if (replicated) {
        bool allReplicates = true, allCovariates = true;
        for (const ErrorProne &x : fit.correction.errorProne) {
            for (const std::string &name : x.replicates)
                allReplicates = allReplicates && dataFind(data, name) >= 0;
            allCovariates = allCovariates && dataFind(data, x.name) >= 0;
        }
        // Replicates win whenever they are all there, even if the covariates are there too. If
        // neither set is complete, replicated stays true and the lookup of the missing replicate
        // below throws, its message offering the covariate itself as the other way.
        observed = !allReplicates && allCovariates;
        replicated = !observed;
    }
    std::vector<const Column *> complete; /* every one present on a row used */
    for (const std::string &name : termsVariables(model.terms))
        complete.push_back(&needed(data, name, "covariate"));
    std::vector<std::string> notes; /* on value labels: the fit said them already */
    termsCheck(model.terms, data, "covariate", &notes);
    const Column *offset = fit.offset.empty() ? nullptr : &needed(data, fit.offset, "offset");
    const Column *exposure = fit.exposure.empty() ? nullptr : &needed(data, fit.exposure, "exposure");
    const Column *trials = fit.trials.empty() ? nullptr : &needed(data, fit.trials, "trials");
    for (const Column *column : {offset, exposure, trials})
        if (column != nullptr) complete.push_back(column);
    std::vector<const Column *> endogenous;
    if (observed)
        for (const std::string &name : model.xNames) {
            endogenous.push_back(&needed(
                data, name, fit.routine == ROUTINE_IVREG ? "endogenous covariate" : "error-prone covariate"));
            complete.push_back(endogenous.back());
        }
    std::vector<std::vector<const Column *>> replicates;
    if (replicated)
        for (const ErrorProne &x : fit.correction.errorProne) {
            replicates.emplace_back();
            for (const std::string &name : x.replicates)
                replicates.back().push_back(
                    &needed(data, name, "replicate of " + x.name + "; or give " + x.name + " itself"));
        }

    PredictData at;
    at.observed = observed;
    Sample &sample = at.sample;
    for (size_t row = 0; row < data.rows; ++row) {
        bool use = true;
        // A gap in a column of complete drops the row, but a set of replicates needs just one
        // value. With replicates 3 and missing the row is used, and its count is later 1.
        for (const Column *column : complete) use = use && present((*column)[row]);
        for (const std::vector<const Column *> &set : replicates) {
            bool any = false;
            for (const Column *column : set) any = any || present((*column)[row]);
            use = use && any;
        }
        // Rows are added in rising order, and predictCsv relies on that when it walks the data and
        // the sample side by side.
        if (use) sample.rows.push_back(row);
    }
    const size_t n = sample.n();
    const int response = dataFind(data, fit.response);
    // A response held as text is treated like an absent one: y stays NaN and no residuals are
    // printed.
    at.haveResponse = response >= 0 && !data.isText(static_cast<size_t>(response));
    const int weight = fit.weight.empty() ? -1 : dataFind(data, fit.weight);
    sample.response = fit.response;
    sample.y.assign(n, NAN);
    sample.weight.assign(n, 1.0);
    sample.rweight.assign(n, 1.0);
    sample.offset.assign(n, 0.0);
    const bool binomial = model.plan.family.code == FAMILY_BINOMIAL;
    // A binomial family with an argument gives the same number of trials to each row; a trials
    // variable replaces it below.
    sample.trials.assign(n, binomial && model.plan.family.hasArg ? model.plan.family.arg : 1.0);
    for (size_t i = 0; i < n; ++i) {
        const size_t row = sample.rows[i];
        if (at.haveResponse) sample.y[i] = data.columns[static_cast<size_t>(response)][row];
        // The weight is optional here. Where the variable is absent, is text or is missing on a
        // row, the weight stays 1 and the row is still used.
        if (weight >= 0 && !data.isText(static_cast<size_t>(weight)) &&
            present(data.columns[static_cast<size_t>(weight)][row]))
            sample.weight[i] = data.columns[static_cast<size_t>(weight)][row];
        if (offset != nullptr) sample.offset[i] = (*offset)[row];
        if (exposure != nullptr) {
            // The negated comparison would also catch a NaN, for which a test of <= 0 is false.
            if (!((*exposure)[row] > 0.0))
                throw InputError("row " + std::to_string(row + 1) + ": the exposure " +
                                 echoQuoted(fit.exposure) + " is " + number((*exposure)[row]) +
                                 ", and an exposure must be positive");
            // The exposure enters the linear predictor as its logarithm with coefficient 1: an
            // exposure of 100 gives an offset of about 4.605.
            sample.offset[i] = std::log((*exposure)[row]);
        }
        if (trials != nullptr) sample.trials[i] = (*trials)[row];
    }

    /* the error-free columns, in the fit's order */
    const std::vector<Column> columns = predictColumns(model, data, at, {}, "");
    sample.z.assign(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(model.nz));
    sample.zNames.assign(fit.names.begin(), fit.names.begin() + static_cast<std::ptrdiff_t>(model.nz));
    sample.xNames = model.xNames;

    if (replicated) {
        sample.count.assign(n, 0);
        for (size_t j = 0; j < replicates.size(); ++j) {
            sample.replicates.emplace_back();
            for (const Column *column : replicates[j]) {
                Column values(n);
                for (size_t i = 0; i < n; ++i) values[i] = (*column)[sample.rows[i]];
                sample.replicates.back().push_back(values);
            }
            for (size_t i = 0; i < n; ++i) {
                int k = 0;
                for (const Column &values : sample.replicates.back()) k += present(values[i]) ? 1 : 0;
                // The first covariate sets the count of a row and the later ones must agree with
                // it, because the sample has a single count per row for them all.
                if (j > 0 && k != sample.count[i])
                    throw InputError("row " + std::to_string(sample.rows[i] + 1) + ": " +
                                     echoName(model.xNames[0]) + " has " + std::to_string(sample.count[i]) +
                                     " replicates and " + echoName(model.xNames[j]) + " " +
                                     std::to_string(k) +
                                     "; each error-prone covariate needs the same number on a row");
                sample.count[i] = k;
            }
        }
    }
    if (fit.routine == ROUTINE_SIMEX && replicated)
        for (size_t j = 0; j < model.xNames.size(); ++j) at.x.push_back(sampleReplicateMeans(sample, j));
    // With no usable row the calibration is skipped and at.x stays empty. The later steps cope:
    // predictColumns supplies columns of length 0, and predictCsv reads x on used rows only.
    if (fit.routine == ROUTINE_RCAL && replicated && n > 0 && fit.correction.haveCalibrationModel) {
        sample.gamma = model.gamma;
        if (!formulaCalibrateModel(model.plan, sample, &at.x))
            throw InputError("the plug-in refused to apply the fit's calibration model to these data");
        keepTrueCovariates(model, data, at);
    } else if (fit.routine == ROUTINE_RCAL && replicated && n > 0 &&
               !formulaCalibrate(model.plan, sample, fit.correction.calibration, &at.x))
        throw InputError("the fit's calibration matrix is singular for these data's replicate counts");
    // endogenous is filled only when the covariates are taken as observed, which excludes the
    // replicate branches above, so x is not appended to twice.
    for (const Column *column : endogenous) {
        Column values(n);
        for (size_t i = 0; i < n; ++i) values[i] = (*column)[sample.rows[i]];
        at.x.push_back(values);
    }
    // Copied after the true covariates have been put back, so that the sample and at.x agree.
    sample.x = at.x;
    return at;
}

// Expands the terms with the factor levels stored in the fit and picks the columns by coefficient
// name, then adds the error-prone columns and the constant. With by set, the same layout holds
// derivatives instead, so it can be multiplied by beta in the same way.
std::vector<Column> predictColumns(const PredictModel &model, const Dataset &data, const PredictData &at,
                                   const std::vector<Column> &x, const std::string &by)
{
    const EstimatesFit &fit = model.fit;
    const std::vector<size_t> &rows = at.sample.rows;
    const size_t n = rows.size();
    const bool byX = std::find(model.xNames.begin(), model.xNames.end(), by) != model.xNames.end();
    // For a covariate of xNames the expansion is needed for its names alone, the error-free
    // columns having derivative 0, so it is not asked for derivatives.
    const Expansion expansion =
        termsExpandGiven(model.terms, data, rows, fit.intercept, fit.factors, byX ? "" : by);
    std::vector<Column> columns;
    for (size_t j = 0; j < model.nz; ++j) {
        size_t column = 0;
        bool found = false;
        for (const TableEntry &entry : expansion.entries) {
            // A base level has an entry but no column, so it must not advance the index. With
            // entries base, 2.g, 3.g and age, age is found at column 2 and not at 3.
            if (entry.kind == ENTRY_BASE) continue;
            if (entry.name == fit.names[j]) {
                found = true;
                break;
            }
            ++column;
        }
        if (!found)
            throw InputError("the estimates file's coefficient " + echoQuoted(fit.names[j]) +
                             " is no column of its terms (a damaged file?)");
        columns.push_back(byX ? Column(n, 0.0) : expansion.columns[column]);
    }
    for (size_t j = 0; j < model.xNames.size(); ++j) {
        if (by.empty())
            columns.push_back(j < x.size() ? x[j] : Column(n, NAN));
        else
            columns.push_back(Column(n, model.xNames[j] == by ? 1.0 : 0.0));
    }
    if (fit.intercept) columns.push_back(Column(n, by.empty() ? 1.0 : 0.0));
    return columns;
}

// Starts from the offset, whose length sets the number of rows, so a model without columns still
// gives one value per row. beta is matched to the columns by position.
Column predictEta(const std::vector<Column> &columns, const Column &offset, const std::vector<double> &beta)
{
    Column eta = offset;
    for (size_t j = 0; j < columns.size(); ++j)
        for (size_t i = 0; i < eta.size(); ++i) eta[i] += beta[j] * columns[j][i];
    return eta;
}

std::string predictCsv(const PredictModel &model, const Dataset &data, const PredictData &at, double level,
                       const std::string &key)
{
    const EstimatesFit &fit = model.fit;
    const Sample &sample = at.sample;
    const size_t n = sample.n(), p = fit.names.size();
    const std::vector<Column> columns = predictColumns(model, data, at, at.x);
    const Column eta = predictEta(columns, sample.offset, fit.beta);
    const Fitted fitted = formulaFitted(model.plan, sample, eta, p);
    Column seEta(n, NAN), lowerMu(n, NAN), upperMu(n, NAN);
    const double z = predictCritical(level, fit.df);
    if (fit.haveCov)
        for (size_t i = 0; i < n; ++i) {
            // The variance of the linear predictor is the quadratic form of the row with cov. For
            // a row (1, 2), variances 0.04 and 0.01 and covariance -0.01 it is 0.04 - 0.04 + 0.04
            // = 0.04, a standard error of 0.2. Rounding can leave a tiny negative sum, which would
            // turn the root into NaN, hence the floor at 0.
            double v = 0.0;
            for (size_t a = 0; a < p; ++a)
                for (size_t c = 0; c < p; ++c) v += columns[a][i] * fit.cov[a][c] * columns[c][i];
            seEta[i] = std::sqrt(std::max(v, 0.0));
        }
    Column lowerEta(n), upperEta(n);
    for (size_t i = 0; i < n; ++i) {
        lowerEta[i] = eta[i] - z * seEta[i];
        upperEta[i] = eta[i] + z * seEta[i];
    }
    if (fit.haveCov) {
        const Column a = formulaFitted(model.plan, sample, lowerEta, p).mu;
        const Column b = formulaFitted(model.plan, sample, upperEta, p).mu;
        for (size_t i = 0; i < n; ++i) {
            // A decreasing inverse link swaps the ends: with mu = 1/eta, an interval from 2 to 4
            // maps to 0.5 and 0.25. Taking the smaller and the larger keeps lower below upper.
            lowerMu[i] = std::min(a[i], b[i]);
            upperMu[i] = std::max(a[i], b[i]);
        }
    }
    Column pearson(n, NAN), deviance(n, NAN);
    if (at.haveResponse) {
        Sample observed = sample;
        for (double &y : observed.y)
            if (std::isnan(y)) y = 0.0; /* the unit deviances of rows without y are not shown */
        const Column unit = formulaUnitDeviances(model.plan, observed, fitted.mu);
        for (size_t i = 0; i < n; ++i) {
            if (std::isnan(sample.y[i])) continue;
            const double r = sample.y[i] - fitted.mu[i];
            // The raw residual over its standard deviation, with the weight dividing the variance:
            // r = 1, weight 4 and variance 1 give 2.
            pearson[i] = r * std::sqrt(sample.weight[i] / fitted.var[i]);
            // A unit deviance has no sign, so the root takes that of y - mu, with + for an exact
            // fit. The floor at 0 guards the root against a rounding error below it.
            deviance[i] = (r < 0.0 ? -1.0 : 1.0) * std::sqrt(std::max(unit[i], 0.0));
        }
    }

    std::vector<std::string> header;
    const int keyColumn = key.empty() ? -1 : dataFind(data, key);
    if (keyColumn >= 0) header.push_back(key);
    for (const char *name :
         {"eta", "se_eta", "eta_lower", "eta_upper", "mu", "se_mu", "mu_lower", "mu_upper"})
        header.push_back(name);
    // A null prefix means no covariate columns. The header and the cells below both test it, which
    // keeps their widths equal.
    const char *prefix = at.observed                    ? nullptr
                         : fit.routine == ROUTINE_RCAL  ? "calibrated_"
                         : fit.routine == ROUTINE_SIMEX ? "mean_"
                                                        : nullptr;
    if (prefix != nullptr)
        for (const std::string &name : model.xNames) header.push_back(prefix + name);
    if (at.haveResponse)
        for (const std::string &name : {fit.response, std::string("pearson"), std::string("deviance")})
            header.push_back(name);
    std::string text;
    for (size_t c = 0; c < header.size(); ++c) text += (c == 0 ? "" : ",") + exportCsvField(header[c]);
    text += "\n";
    size_t i = 0;
    for (size_t row = 0; row < data.rows; ++row) {
        std::vector<std::string> cells;
        if (keyColumn >= 0) cells.push_back(keyCell(data, static_cast<size_t>(keyColumn), row));
        // i moves on only when a data row is matched, so the rising sample.rows are merged with
        // the data in one pass and unused rows still get their line.
        const bool used = i < n && sample.rows[i] == row;
        const size_t values = header.size() - cells.size();
        if (!used) {
            // Adds as many empty cells as the header has columns after the key, so the line keeps
            // its full number of fields.
            cells.resize(cells.size() + values);
        } else {
            // The standard error of mu is that of eta times the absolute slope of the inverse
            // link: with a log link, mu = 10 and se 0.1 give 1.
            const double se = seEta[i], dmu = fitted.dmu[i];
            for (double value : {eta[i], se, lowerEta[i], upperEta[i], fitted.mu[i], std::fabs(dmu) * se,
                                 lowerMu[i], upperMu[i]})
                cells.push_back(number(value)); /* without a covariance the standard errors are NaN: empty */
            if (prefix != nullptr)
                for (const Column &x : at.x) cells.push_back(number(x[i]));
            if (at.haveResponse)
                for (double value : {sample.y[i], pearson[i], deviance[i]}) cells.push_back(number(value));
            ++i;
        }
        for (size_t c = 0; c < cells.size(); ++c) text += (c == 0 ? "" : ",") + cells[c];
        text += "\n";
    }
    return text;
}

Dataset predictRead(const PredictModel &model, const std::string &path,
                    const std::vector<std::pair<std::string, std::string>> &extra)
{
    ReadOptions read;
    read.keep = predictVariables(model);
    // The weight and the response are asked for but not insisted on: predictData falls back to
    // weight 1 and to output without residuals.
    if (!model.fit.weight.empty()) read.keep.push_back(model.fit.weight);
    read.keep.push_back(model.fit.response);
    for (const auto &option : extra) read.keep.push_back(option.second);
    Dataset data = dataRead(path, read);
    // Unlike the model's optional variables, one named in an option has to exist. An empty name
    // means that the option was not given.
    for (const auto &option : extra)
        if (!option.second.empty() && dataFind(data, option.second) < 0)
            throw InputError(option.first + " " + echoQuoted(option.second) + ": the data have no variable " +
                             echoQuoted(option.second));
    return data;
}

// Returns the bytes without writing them; request.out is not read here. A level of 0 or less
// stands for the level stored with the fit.
std::string predictRun(const PredictRequest &request)
{
    const PredictModel model = predictModel(estimatesRead(request.estimates));
    const Dataset data = predictRead(model, request.data, {{"--key", request.key}});
    const PredictData at = predictData(model, data);
    const double level = request.level > 0.0 ? request.level : model.fit.level;
    return predictCsv(model, data, at, level, request.key);
}

} // namespace kcli
