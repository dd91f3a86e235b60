/* sample.cpp -- from a data set to the observations a model uses: names
 * resolved to columns, incomplete rows dropped, rows sorted by cluster for
 * a clustered sandwich, the weights, trials and response checked.
 */
#include "sample.h"

#include "formula.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "echo.h"
#include "subset.h"
#include "zel.h"

namespace kcli {

namespace {

/* The refusal of an rcal Suu that leaves the true covariates no positive
 * definite covariance. */
const char *const SUU_TOO_LARGE =
    "--suu: more measurement error than the replicates allow: the covariance of the true covariates it "
    "leaves (sxx) is not positive definite";

const size_t MIN_CLUSTERS = 2;      /* fewest clusters a clustered sandwich can use */

/* The collinearity screen's tolerance: a column whose part outside the
 * span of the columns before it is below COLLINEAR_TOL of its norm is
 * collinear with them.  It is lm's tolerance, not glm.fit's 1e-11: R's QR
 * works on the columns themselves and resolves them to 1e-11, but the
 * plug-in solves the normal equations X'WX, whose pivots are the squares
 * of the QR's, so a column at 1e-7 already leaves a pivot of 1e-14 of its
 * diagonal, a few hundred units of rounding of the sums (2.2e-16 each);
 * anything nearer would give estimates with no correct digit. */
const double COLLINEAR_TOL = 1e-7;

/* Gram-Schmidt against an orthonormal basis loses orthogonality in
 * proportion to the condition of the columns; a second pass restores it
 * (Giraud, Langou and Rozloznik, "The loss of orthogonality of the
 * Gram-Schmidt process", 2005: twice is enough).  The second pass is
 * needed only when the first removed much of the column: when what is left
 * is below REORTHOGONALIZE of its norm (Daniel, Gragg, Kaufman and
 * Stewart, 1976), as it is for every column near the span. */
const int ORTHOGONALIZATIONS = 2;
const double REORTHOGONALIZE = 0.7071067811865476; /* 1 / sqrt(2) */

const char COLLINEAR_NOTE[] = " omitted because of collinearity";

/* Columns whose scale (see columnScale) lies outside these powers of two
 * are conditioned before the first fit; 2^20 is far beyond what changes
 * the plug-in's tests, and keeps every ordinary data set as it is. */
const double FAR_SCALE_LOW = 0x1p-20;
const double FAR_SCALE_HIGH = 0x1p20;
const double SXX_PIVOT_TOL = 1e-12; /* relative Cholesky pivot of a positive definite sxx */

/* The data columns of every role of the model.  terms: the variables of
 * the covariate and instrument terms, whose columns are made later. */
struct Columns {
    const Column *y = nullptr;
    std::vector<const Column *> terms, x;
    std::vector<std::vector<const Column *>> replicates;
    std::vector<const Column *> meVariance; /* simex --me-var, one per error-prone covariate */
    const Column *weight = nullptr, *rweight = nullptr, *offset = nullptr, *exposure = nullptr,
                 *trials = nullptr, *cluster = nullptr;
    /* rcal from a validation subsample: the indicator (null with --true
     * alone) and the true covariates */
    const Column *validation = nullptr;
    std::vector<const Column *> truth;
    /* a text cluster's texts, which its values index; null for a numeric one */
    const std::vector<std::string> *clusterTexts = nullptr;
};

bool isMissing(const Column *column, size_t row)
{
    return column != nullptr && std::isnan((*column)[row]);
}

/* Refuses a variable given in two roles of the model, or twice in one. */
void checkOnce(std::map<std::string, std::string> &used, const std::string &name,
               const std::string &role)
{
    auto found = used.find(name);
    if (found != used.end())
        throw InputError("variable " + echoQuoted(name) + " is given twice (" + found->second + " and " +
                         role + ")");
    used[name] = role;
}

const Column *optionalColumn(const Dataset &data, const std::string &name, const char *option)
{
    return name.empty() ? nullptr : &dataColumn(data, name, option);
}

/* The terms' variables, checked against data and given one role. */
void resolveTerms(const std::vector<Term> &terms, const Dataset &data, const std::string &role,
                  const std::string &roleText, std::map<std::string, std::string> &used, Columns &columns,
                  Sample &sample)
{
    termsCheck(terms, data, role, &sample.notes);
    for (const std::string &name : termsVariables(terms)) {
        columns.terms.push_back(&data.columns[static_cast<size_t>(dataFind(data, name))]);
        checkOnce(used, name, roleText);
    }
}

/* Resolves the request's names to columns: the response, the variables of
 * the error-free terms, the error-prone or endogenous covariates (X), the
 * instruments' variables and the other roles. */
Columns resolve(const Request &request, const Plan &plan, const Dataset &data, Sample &sample)
{
    Columns columns;
    std::map<std::string, std::string> used;
    sample.response = request.response;
    columns.y = &dataColumn(data, request.response, "the response");
    checkOnce(used, request.response, "the response");
    resolveTerms(plan.terms, data, "covariate", "a covariate", used, columns, sample);
    if (request.routine == ROUTINE_IVREG) {
        sample.xNames = request.endogenous;
        for (const std::string &name : request.endogenous) {
            columns.x.push_back(&dataColumn(data, name, "--endog"));
            checkOnce(used, name, "--endog");
        }
        resolveTerms(plan.instruments, data, "--inst", "--inst", used, columns, sample);
    } else if (request.routine != ROUTINE_GLM) {
        for (const ErrorProne &x : request.errorProne) {
            sample.xNames.push_back(x.name);
            checkOnce(used, x.name, "an error-prone covariate");
            std::vector<const Column *> replicates;
            for (const std::string &name : x.replicates) {
                replicates.push_back(&dataColumn(data, name, "--me " + x.name));
                checkOnce(used, name, "a replicate of " + x.name);
            }
            columns.replicates.push_back(replicates);
        }
        for (size_t j = 0; j < plan.meVariance.size(); ++j) {
            const std::string &name = plan.meVariance[j];
            columns.meVariance.push_back(&dataColumn(data, name, "--me-var"));
            /* one variable may serve every covariate */
            if (used.count(name) == 0 || used[name] != "--me-var") checkOnce(used, name, "--me-var");
        }
    }
    if (plan.design & DESIGN_VALIDATION) {
        columns.validation = optionalColumn(data, request.validation, "--validation");
        if (columns.validation != nullptr) checkOnce(used, request.validation, "--validation");
        for (size_t j = 0; j < plan.truth.size(); ++j) {
            columns.truth.push_back(&dataColumn(data, plan.truth[j], "--true"));
            /* the covariate's own name may hold its true values */
            if (plan.truth[j] != sample.xNames[j]) checkOnce(used, plan.truth[j], "the true values of " + sample.xNames[j]);
        }
    }
    columns.weight = optionalColumn(data, request.weight, "--weight");
    columns.rweight = optionalColumn(data, request.rweight, "--rweight");
    columns.offset = optionalColumn(data, request.offset, "--offset");
    columns.exposure = optionalColumn(data, request.exposure, "--exposure");
    columns.trials = optionalColumn(data, request.trials, "--trials");
    /* mcsimex's indicator; rcal's is checked with its calibration model */
    if (plan.routine == ROUTINE_MCSIMEX && !request.validation.empty())
        checkOnce(used, request.validation, "--validation");
    for (const std::string &name : request.trueCategories) {
        /* numbers or texts, as the covariate's categories are */
        if (dataFind(data, name) < 0) dataColumn(data, name, "--true");
        checkOnce(used, name, "--true");
    }
    /* a text cluster is a factor, as text is everywhere else: its values
     * are the indices of its texts */
    const int cluster = request.cluster.empty() ? -1 : dataFind(data, request.cluster);
    if (cluster >= 0 && data.isText(static_cast<size_t>(cluster))) {
        columns.cluster = &data.columns[static_cast<size_t>(cluster)];
        columns.clusterTexts = &data.levels[static_cast<size_t>(cluster)];
    } else {
        columns.cluster = optionalColumn(data, request.cluster, "--cluster");
    }
    return columns;
}

bool isBlank(const std::string &text)
{
    return text.find_first_not_of(" \t") == std::string::npos;
}

/* Replicates of covariate j present at row. */
int replicateCount(const std::vector<const Column *> &replicates, size_t row)
{
    int count = 0;
    for (const Column *column : replicates)
        if (!std::isnan((*column)[row])) ++count;
    return count;
}

/* True when every model variable of row is there and every error-prone
 * covariate has a replicate; *count is the replicates of each.  Refuses
 * error-prone covariates with different replicate counts, which the
 * plug-in cannot take. */
bool complete(const Columns &columns, size_t row, const std::vector<std::string> &xNames,
              int *count)
{
    if (isMissing(columns.y, row)) return false;
    for (const std::vector<const Column *> *group : {&columns.terms, &columns.x, &columns.meVariance})
        for (const Column *column : *group)
            if (isMissing(column, row)) return false;
    for (const Column *column : {columns.weight, columns.rweight, columns.offset, columns.exposure,
                                 columns.trials, columns.cluster, columns.validation})
        if (isMissing(column, row)) return false;
    *count = 0;
    for (size_t j = 0; j < columns.replicates.size(); ++j) {
        int c = replicateCount(columns.replicates[j], row);
        if (c == 0) return false;
        if (j > 0 && c != *count)
            throw InputError("row " + std::to_string(row + 1) + ": " + xNames[0] + " has " +
                             std::to_string(*count) + " replicates and " + xNames[j] + " has " +
                             std::to_string(c) +
                             "; every error-prone covariate needs the same number in a row");
        *count = c;
    }
    return true;
}

Column take(const Column *column, const std::vector<size_t> &rows, double fill)
{
    Column values;
    values.reserve(rows.size());
    for (size_t row : rows) values.push_back(column != nullptr ? (*column)[row] : fill);
    return values;
}

/* Numbers 1, 2, ... for the distinct cluster values, in ascending order:
 * of a text cluster (texts: the texts its values index) the order of the
 * texts, byte by byte, so that the numbers do not depend on where in the
 * file each text first appears. */
Column clusterNumbers(const Column *cluster, const std::vector<std::string> *texts,
                      const std::vector<size_t> &rows)
{
    Column numbers;
    if (cluster == nullptr) {
        for (size_t i = 0; i < rows.size(); ++i) numbers.push_back(static_cast<double>(i + 1));
        return numbers;
    }
    std::vector<double> rank; /* of each text, by the texts' order */
    if (texts != nullptr) {
        std::vector<size_t> order(texts->size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return (*texts)[a] < (*texts)[b]; });
        rank.resize(order.size());
        for (size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<double>(r);
    }
    const auto key = [&](size_t row) {
        const double value = (*cluster)[row];
        return texts != nullptr ? rank[static_cast<size_t>(value)] : value;
    };
    std::map<double, double> number;
    for (size_t row : rows) number[key(row)] = 0.0;
    double next = 1.0;
    for (auto &entry : number) entry.second = next++;
    for (size_t row : rows) numbers.push_back(number[key(row)]);
    return numbers;
}

/* Suu is estimated from the spread of the replicates about their mean in
 * each observation, which one replicate does not have: when no observation
 * of the sample has two, the estimate cannot be made (the plug-in's code
 * 17), and the user must give Suu. */
void checkReplicates(const Request &request, const Plan &plan, const Sample &sample)
{
    /* given Suu, validation data or each row's own variances: nothing to
     * estimate */
    if (request.errorProne.empty() || !plan.suu.empty() ||
        (plan.design & (DESIGN_VALIDATION | DESIGN_EXTERNAL | DESIGN_ME_VARIANCE)) != 0)
        return;
    for (int count : sample.count)
        if (count > 1) return;
    std::string names;
    for (size_t j = 0; j < request.errorProne.size(); ++j) {
        const ErrorProne &x = request.errorProne[j];
        std::string replicates;
        for (const std::string &name : x.replicates) replicates += (replicates.empty() ? "" : " ") + name;
        names += std::string(j == 0 ? "" : j + 1 == request.errorProne.size() ? " and " : ", ") +
                 echoQuoted(x.name) + " (" + replicates + ")";
    }
    throw InputError("--me: every observation used has a single replicate of " + names +
                     ", so the measurement-error variance cannot be estimated from the replicates "
                     "(that needs two or more in some observation); give it with --suu");
}

/* "%g" of a value, for messages. */
std::string shortNumber(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

/* The range of a column over the observations of one side of an outcome. */
struct Span {
    double low = INFINITY, high = -INFINITY;
    void add(double value)
    {
        low = std::min(low, value);
        high = std::max(high, value);
    }
};

/* A clustered sandwich sums the scores within each cluster.  The scores of
 * all observations sum to zero at the estimates, so one cluster leaves
 * nothing but rounding, and G clusters a covariance of rank at most
 * G - 1: singular when G is at most the number of coefficients.  The
 * cluster bootstrap needs two clusters to draw from as well. */
void checkClusters(const Request &request, const Plan &plan, Sample &sample)
{
    if (!(plan.vce.clustered || plan.clusterBootstrap) || request.cluster.empty() || sample.cluster.empty())
        return;
    const size_t clusters = static_cast<size_t>(sample.cluster.back());
    const size_t p = sample.coefficients(plan.intercept);
    if (clusters < MIN_CLUSTERS)
        throw InputError("--cluster " + request.cluster + ": the " +
                         (plan.clusterBootstrap ? "cluster bootstrap" : "clustered sandwich") +
                         " needs at least " + std::to_string(MIN_CLUSTERS) + " clusters, and all " +
                         std::to_string(sample.n()) + " observations lie in one");
    if (clusters <= p && plan.vce.clustered)
        sample.warnings.push_back("only " + std::to_string(clusters) + " clusters for " + std::to_string(p) +
                                  " coefficients: the clustered covariance has rank at most " +
                                  std::to_string(clusters - 1) + ", so its standard errors are not to be trusted");
}

/* True when the symmetric matrix A is positive definite: every pivot of its
 * Cholesky factorization above SXX_PIVOT_TOL times its diagonal element. */
bool positiveDefinite(std::vector<std::vector<double>> A)
{
    const size_t m = A.size();
    for (size_t c = 0; c < m; ++c) {
        const double diagonal = A[c][c];
        double pivot = diagonal;
        for (size_t k = 0; k < c; ++k) pivot -= A[c][k] * A[c][k];
        if (!(pivot > SXX_PIVOT_TOL * std::fabs(diagonal)) || !(diagonal > 0.0)) return false;
        const double root = std::sqrt(pivot);
        A[c][c] = root;
        for (size_t r = c + 1; r < m; ++r) {
            double value = A[r][c];
            for (size_t k = 0; k < c; ++k) value -= A[r][k] * A[c][k];
            A[r][c] = value / root;
        }
    }
    return true;
}

/* Regression calibration takes the covariance of the true covariates as
 * what the replicate means vary by, less the measurement error: sxx by
 * the plug-in's own moments (formulaSxx).  A user's Suu that leaves no
 * positive definite sxx, where the replicate means alone would, claims
 * more error than the replicates show, and is refused.  SIMEX adds error
 * to the replicates whatever their spread, so there an Suu above the
 * variance of a single replicate is only warned about. */
void checkSuu(const Plan &plan, Sample &sample)
{
    if (plan.suu.empty() || sample.n() < 2) return;
    const size_t n = sample.n(), px = sample.xNames.size();
    if (plan.routine == ROUTINE_SIMEX) {
        for (size_t j = 0; j < px; ++j) {
            double sum = 0.0, values = 0.0;
            for (const Column &column : sample.replicates[j])
                for (double value : column)
                    if (!std::isnan(value)) sum += value, values += 1.0;
            const double mean = sum / values;
            double squares = 0.0;
            for (const Column &column : sample.replicates[j])
                for (double value : column)
                    if (!std::isnan(value)) squares += (value - mean) * (value - mean);
            const double variance = squares / (values - 1.0);
            if (plan.suu[j][j] > variance)
                sample.warnings.push_back("--suu: the measurement-error variance of " + sample.xNames[j] + " (" +
                                          shortNumber(plan.suu[j][j]) +
                                          ") exceeds the variance of its single replicates (" +
                                          shortNumber(variance) +
                                          "); SIMEX still runs, but it adds more error than the replicates show");
        }
        return;
    }
    /* spread: sxx without measurement error, what the replicate means
     * alone vary by (sum k_i (Wbar_i - wm)(Wbar_i - wm)' / nu) */
    std::vector<std::vector<double>> spread, sxx;
    double nu = 0.0;
    if (!formulaSxx(sample, {}, &spread, &nu) || !formulaSxx(sample, plan.suu, &sxx, &nu)) return;
    for (size_t j = 0; j < px; ++j)
        if (spread[j][j] > 0.0 && !(sxx[j][j] > 0.0)) {
            const std::string &x = sample.xNames[j];
            throw InputError("--suu: " + shortNumber(plan.suu[j][j]) +
                             " is more measurement-error variance than the replicates of " + x +
                             " allow (it must lie below " +
                             shortNumber(spread[j][j] * nu / static_cast<double>(n - 1)) +
                             "): the variance of the true " + x + " would be " + shortNumber(sxx[j][j]));
        }
    /* means that leave no positive definite covariance even without
     * measurement error are collinear, which the plug-in reports itself */
    if (!positiveDefinite(sxx) && positiveDefinite(spread)) throw InputError(SUU_TOO_LARGE);
}

void checkNonNegative(const Column &values, const std::string &option, const std::string &name,
                      const std::vector<size_t> &rows, bool strict)
{
    for (size_t i = 0; i < values.size(); ++i) {
        bool bad = strict ? !(values[i] > 0.0) : values[i] < 0.0;
        if (bad)
            throw InputError(option + " " + name + " is " + (strict ? "not positive" : "negative") +
                             " at row " + std::to_string(rows[i] + 1));
    }
}

/* A power of two near the root mean square of column (1 for a column of
 * zeros), so that dividing by it changes no digit of the values. */
double columnScale(const Column &column)
{
    double squares = 0.0;
    for (double value : column) squares += value * value;
    const double rms = std::sqrt(squares / static_cast<double>(column.size()));
    if (!(rms > 0.0) || !std::isfinite(rms)) return 1.0;
    int exponent = 0;
    std::frexp(rms, &exponent);
    return std::ldexp(1.0, exponent - 1);
}

/* The link at the mean of y / k (weighted as the fit weights them): near
 * the intercept of the fit, and 0 where that is not a finite number. */
double centringShift(const Plan &plan, const Sample &sample)
{
    double sum = 0.0, total = 0.0;
    for (size_t i = 0; i < sample.n(); ++i) {
        const double w = sample.weight[i] * sample.rweight[i];
        sum += w * sample.y[i] / sample.trials[i];
        total += w;
    }
    /* the probit's forward link is the plug-in's logit, not its inverse */
    if (plan.link.code == LINK_PROBIT) return 0.0;
    const double shift = formulaLink(plan, sum / total);
    return std::isfinite(shift) ? shift : 0.0;
}

/* An orthonormal basis of columns in the space weighted by the square
 * roots of the weights: the collinearity screen's state. */
struct Basis {
    Column root;           /* sqrt(weight x rweight) at each row */
    std::vector<Column> q; /* orthonormal columns, weighted */
};

Basis weightedBasis(const Column &weight)
{
    Basis basis;
    for (double w : weight) basis.root.push_back(std::sqrt(w));
    return basis;
}

Column weighted(const Basis &basis, const Column &column)
{
    Column v(column.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = basis.root[i] * column[i];
    return v;
}

double dot(const Column &a, const Column &b)
{
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

/* Adds the weighted column v to the basis unless it lies in its span to
 * COLLINEAR_TOL relative to its norm; false when it does (or is zero).
 * v is divided by its largest value first, so that no square overflows. */
bool extend(Basis &basis, Column v)
{
    double largest = 0.0;
    for (double value : v) largest = std::max(largest, std::fabs(value));
    if (!(largest > 0.0) || !std::isfinite(largest)) return false;
    for (double &value : v) value /= largest;
    const double norm = std::sqrt(dot(v, v));
    for (double &value : v) value /= norm;
    double rest = 1.0;
    for (int pass = 0; pass < ORTHOGONALIZATIONS; ++pass) {
        const double before = rest;
        for (const Column &q : basis.q) {
            const double along = dot(q, v);
            for (size_t i = 0; i < v.size(); ++i) v[i] -= along * q[i];
        }
        rest = std::sqrt(dot(v, v));
        if (rest >= REORTHOGONALIZE * before) break;
    }
    if (!(rest > COLLINEAR_TOL)) return false;
    for (double &value : v) value /= rest;
    basis.q.push_back(std::move(v));
    return true;
}

/* The weighted column v projected on the span of the basis. */
Column projected(const Basis &basis, const Column &v)
{
    Column p(v.size(), 0.0);
    for (const Column &q : basis.q) {
        const double along = dot(q, v);
        for (size_t i = 0; i < p.size(); ++i) p[i] += along * q[i];
    }
    return p;
}

Column fitWeights(const Sample &sample)
{
    Column weight(sample.n());
    for (size_t i = 0; i < weight.size(); ++i) weight[i] = sample.weight[i] * sample.rweight[i];
    return weight;
}

/* ivreg's instruments after the constant and the error-free columns
 * (exogenous): collinear ones are omitted with a note; those left must be
 * as many as the endogenous covariates, and the part of each endogenous
 * covariate they explain (its first-stage fit) must not be collinear with
 * the exogenous columns and the other fits. */
void screenInstruments(Sample &sample, const Basis &exogenous)
{
    Basis first = exogenous;
    std::vector<Column> kept;
    std::vector<std::string> names;
    size_t omitted = 0;
    for (size_t k = 0; k < sample.t.size(); ++k) {
        if (extend(first, weighted(first, sample.t[k]))) {
            kept.push_back(std::move(sample.t[k]));
            names.push_back(sample.tNames[k]);
        } else {
            ++omitted;
            sample.notes.push_back("instrument " + sample.tNames[k] + COLLINEAR_NOTE);
        }
    }
    sample.t = std::move(kept);
    sample.tNames = std::move(names);
    if (sample.t.size() < sample.xNames.size())
        throw InputError("ivreg needs at least as many instruments (--inst, " + std::to_string(sample.t.size()) +
                         (omitted > 0 ? " once the collinear ones are omitted" : "") +
                         ") as endogenous covariates (--endog, " + std::to_string(sample.xNames.size()) + ")");
    Basis second = exogenous;
    for (size_t j = 0; j < sample.x.size(); ++j)
        if (!extend(second, projected(first, weighted(first, sample.x[j]))))
            throw InputError("ivreg: the instruments do not identify " + sample.xNames[j] +
                             ": its fit on them and the covariates is collinear with the covariates"
                             " and the other endogenous ones");
}

/* The screen's quick form.  One pass over the rows gives the weighted
 * cross products of the constant and the columns, and their L D L'
 * factorization in order gives each column's part outside the span of
 * those before it, squared and relative to its own square (D_j / G_jj).
 * Where every one is at least QUICK_CLEAR the screen omits nothing and
 * refuses nothing: the Gram-Schmidt screen's parts are then far above
 * COLLINEAR_TOL, whatever the rounding of the sums.  Anything nearer, or a
 * sum that is not finite, leaves the decision to the Gram-Schmidt screen. */
const double QUICK_CLEAR = 1e-6;
const size_t QUICK_BLOCK = 2048; /* rows of one block; a task sums whole blocks */
const size_t QUICK_TASKS = 64;   /* tasks the rows are shared among */

bool screenIsClear(const Plan &plan, const Sample &sample, const std::vector<Column> &xs)
{
    std::vector<const double *> columns;
    for (const Column &z : sample.z) columns.push_back(z.data());
    for (const Column &x : xs) columns.push_back(x.data());
    const size_t c = plan.intercept ? 1 : 0;
    const size_t m = columns.size() + c;
    const size_t n = sample.n();
    if (m == 0 || n == 0) return false;
    const Column weight = fitWeights(sample);

    /* the sums of each task's rows, the tasks' sums added in order: the
     * same bits for any number of threads */
    threadReadEnvironment();
    const size_t blocks = (n + QUICK_BLOCK - 1) / QUICK_BLOCK;
    const size_t tasks = std::min<size_t>(blocks, QUICK_TASKS);
    std::vector<std::vector<double>> sums(tasks, std::vector<double>(m * m, 0.0));
    auto task = [&](size_t t) {
        std::vector<double> &g = sums[t];
        std::vector<double> row(m);
        const size_t from = blocks * t / tasks * QUICK_BLOCK, to = std::min(n, blocks * (t + 1) / tasks * QUICK_BLOCK);
        for (size_t i = from; i < to; ++i) {
            const double w = weight[i];
            if (c == 1) row[0] = 1.0;
            for (size_t a = c; a < m; ++a) row[a] = columns[a - c][i];
            for (size_t a = 0; a < m; ++a) {
                const double wa = w * row[a];
                double *ga = g.data() + a * m;
                for (size_t b = 0; b <= a; ++b) ga[b] += wa * row[b];
            }
        }
    };
    const size_t threads = std::min<size_t>(tasks, static_cast<size_t>(std::max(1, threadCount())));
    {
        std::vector<std::thread> running;
        for (size_t h = 1; h < threads; ++h)
            running.emplace_back([&, h] {
                for (size_t t = h; t < tasks; t += threads) task(t);
            });
        for (size_t t = 0; t < tasks; t += threads) task(t);
        for (std::thread &thread : running) thread.join();
    }
    std::vector<double> g(m * m, 0.0);
    for (const std::vector<double> &part : sums)
        for (size_t k = 0; k < g.size(); ++k) g[k] += part[k];

    /* L D L' in order: l[j][k] for k < j, d[j] */
    std::vector<double> l(m * m, 0.0), d(m, 0.0);
    for (size_t j = 0; j < m; ++j) {
        for (size_t k = 0; k < j; ++k) {
            double v = g[j * m + k];
            for (size_t q = 0; q < k; ++q) v -= l[j * m + q] * l[k * m + q] * d[q];
            l[j * m + k] = v / d[k];
        }
        double v = g[j * m + j];
        for (size_t q = 0; q < j; ++q) v -= l[j * m + q] * l[j * m + q] * d[q];
        d[j] = v;
        const double part = v / g[j * m + j];
        if (!std::isfinite(g[j * m + j]) || !(g[j * m + j] > 0.0) || !(part >= QUICK_CLEAR)) return false;
    }
    return true;
}

/* The collinearity screen of the design (see samplePick). */
void screenDesign(const Plan &plan, Sample &sample)
{
    const bool ivreg = plan.routine == ROUTINE_IVREG;
    if (!ivreg) {
        std::vector<Column> means;
        for (size_t k = 0; k < sample.xNames.size(); ++k) means.push_back(sampleReplicateMeans(sample, k));
        if (screenIsClear(plan, sample, means)) return;
    }
    Basis basis = weightedBasis(fitWeights(sample));
    if (plan.intercept) extend(basis, basis.root);
    std::vector<Column> kept;
    std::vector<std::string> names;
    size_t j = 0;
    for (TableEntry &entry : sample.zTable) {
        if (entry.kind != ENTRY_COLUMN) continue;
        if (extend(basis, weighted(basis, sample.z[j]))) {
            kept.push_back(std::move(sample.z[j]));
            names.push_back(entry.name);
        } else {
            entry.kind = ENTRY_OMITTED;
            sample.notes.push_back(entry.name + COLLINEAR_NOTE);
        }
        ++j;
    }
    sample.z = std::move(kept);
    sample.zNames = std::move(names);
    const Basis exogenous = basis;
    std::vector<Column> xs;
    for (size_t k = 0; k < sample.xNames.size(); ++k)
        xs.push_back(ivreg ? sample.x[k] : sampleReplicateMeans(sample, k));
    /* replicate means that do not vary in every direction even without the
     * error-free covariates are the plug-in's to refuse, as such */
    if (!ivreg) {
        Basis alone = weightedBasis(fitWeights(sample));
        if (plan.intercept) extend(alone, alone.root);
        for (const Column &x : xs)
            if (!extend(alone, weighted(alone, x))) return;
    }
    for (size_t k = 0; k < xs.size(); ++k) {
        if (!extend(basis, weighted(basis, xs[k])))
            throw InputError(ivreg ? "the endogenous covariate " + sample.xNames[k] +
                                         " is collinear with the constant and the covariates before it, "
                                         "and an endogenous covariate cannot be omitted"
                                   : "the replicate means of " + sample.xNames[k] +
                                         " are collinear with the constant and the covariates before them, "
                                         "and an error-prone covariate cannot be omitted");
    }
    if (ivreg) screenInstruments(sample, exogenous);
}

/* The text of a data cell by which a misclassified covariate's category
 * and its true category are matched: a text column's text, else the
 * number's shortest exact form. */
std::string categoryKey(const Dataset &data, size_t column, double value)
{
    if (data.isText(column)) return data.levels[column][static_cast<size_t>(value)];
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

/* mcsimex's categories (see Sample): each --mc covariate's codes from its
 * indicator columns, the last of z, its --matrix checked against its
 * number of categories, and with --validation the indicator and the true
 * codes, each true category on a validation row one of the covariate's. */
void pickMisclassified(const Request &request, const Plan &plan, const Dataset &data, Sample &sample)
{
    const size_t n = sample.n();
    std::vector<size_t> counts;
    size_t indicators = 0;
    for (const std::string &x : request.misclassified) {
        std::vector<std::string> levels;
        for (const TableEntry &entry : sample.zTable) {
            if (entry.group != x) continue;
            if (entry.kind == ENTRY_OMITTED)
                throw InputError("--mc " + x + ": the indicator " + entry.name +
                                 " is collinear with the constant and the covariates, and a misclassified "
                                 "covariate's category cannot be omitted");
            levels.push_back(entry.label.empty() ? entry.name : entry.label);
        }
        if (levels.size() < 2)
            throw InputError("--mc " + x + ": the rows used hold one category only, so nothing is misclassified");
        indicators += levels.size() - 1;
        counts.push_back(levels.size());
        sample.mcNames.push_back(x);
        sample.mcLevels.push_back(levels);
    }
    size_t column = sample.z.size() - indicators;
    for (size_t l = 0; l < counts.size(); ++l) {
        const std::string &x = request.misclassified[l];
        if (!plan.misclassification.empty() && plan.misclassification[l].size() != counts[l])
            throw InputError("--matrix for " + x + " is " + std::to_string(plan.misclassification[l].size()) + " x " +
                             std::to_string(plan.misclassification[l].size()) + ", but " + x + " has " +
                             std::to_string(counts[l]) + " categories in the rows used");
        Column codes(n, 1.0);
        for (size_t c = 1; c < counts[l]; ++c, ++column)
            for (size_t i = 0; i < n; ++i)
                if (sample.z[column][i] == 1.0) codes[i] = static_cast<double>(c + 1);
        sample.mcCodes.push_back(codes);
    }
    if (request.validation.empty()) return;
    const Column &flag = dataColumn(data, request.validation, "--validation");
    sample.mcValidation.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double v = flag[sample.rows[i]];
        if (std::isnan(v)) continue; /* a row without the flag is a main-study row */
        if (v != 0.0 && v != 1.0)
            throw InputError("--validation " + request.validation + " is " + shortNumber(v) + " at row " +
                             std::to_string(sample.rows[i] + 1) + ", neither 0 nor 1");
        sample.mcValidation[i] = v;
    }
    for (size_t l = 0; l < counts.size(); ++l) {
        const std::string &x = request.misclassified[l], &t = request.trueCategories[l];
        const size_t xc = static_cast<size_t>(dataFind(data, x));
        const size_t tc = static_cast<size_t>(dataFind(data, t));
        const Column &tv = data.columns[tc];
        std::map<std::string, double> code;
        for (size_t i = 0; i < n; ++i) code[categoryKey(data, xc, data.columns[xc][sample.rows[i]])] = sample.mcCodes[l][i];
        Column truth(n, 1.0);
        for (size_t i = 0; i < n; ++i) {
            if (sample.mcValidation[i] != 1.0) continue;
            const double v = tv[sample.rows[i]];
            const std::string row = std::to_string(sample.rows[i] + 1);
            if (std::isnan(v)) throw InputError("--true " + t + " is missing at row " + row + ", a validation row");
            const auto found = code.find(categoryKey(data, tc, v));
            if (found == code.end())
                throw InputError("--true " + t + " at row " + row + " is " + echoQuoted(categoryKey(data, tc, v)) +
                                 ", which is no category of " + x + " in the rows used");
            truth[i] = found->second;
        }
        sample.mcTrue.push_back(truth);
    }
}

} // namespace

std::string sampleSeparation(const Plan &plan, const Sample &sample, const Conditioning &conditioning)
{
    if (plan.family.code != FAMILY_BERNOULLI && plan.family.code != FAMILY_BINOMIAL) return "";
    std::vector<const Column *> columns;
    std::vector<Column> means;
    for (const Column &column : sample.z) columns.push_back(&column);
    for (const Column &column : sample.x) columns.push_back(&column);
    for (size_t j = 0; j < sample.replicates.size(); ++j) means.push_back(sampleReplicateMeans(sample, j));
    for (const Column &column : means) columns.push_back(&column);
    std::vector<std::string> names = sample.zNames;
    names.insert(names.end(), sample.xNames.begin(), sample.xNames.end());
    const bool bernoulli = plan.family.code == FAMILY_BERNOULLI;
    const std::string failures = bernoulli ? sample.response + " = 0" : "failures in " + sample.response;
    const std::string successes = bernoulli ? sample.response + " = 1" : "successes in " + sample.response;
    const size_t first = plan.intercept ? 1 : 0; /* the plug-in's index of the first column */
    for (size_t j = 0; j < columns.size(); ++j) {
        const double scale = conditioning.applied ? conditioning.scale[first + j] : 1.0;
        Span failed, succeeded;
        for (size_t i = 0; i < sample.n(); ++i) {
            if (sample.weight[i] * sample.rweight[i] == 0.0) continue;
            const double value = (*columns[j])[i] * scale;
            if (sample.y[i] < sample.trials[i]) failed.add(value);
            if (sample.y[i] > 0.0) succeeded.add(value);
        }
        /* a column that takes one value on both sides separates nothing */
        const bool below = failed.high <= succeeded.low && failed.low < succeeded.high;
        const bool above = succeeded.high <= failed.low && succeeded.low < failed.high;
        if (!below && !above) continue;
        const Span &under = below ? failed : succeeded, &over = below ? succeeded : failed;
        return names[j] + " separates the outcome: the observations with " + (below ? failures : successes) +
               " have " + names[j] + " <= " + shortNumber(under.high) + " and those with " +
               (below ? successes : failures) + " have " + names[j] + " >= " + shortNumber(over.low);
    }
    return "";
}

std::vector<char> sampleAliased(const std::vector<Column> &columns, const Column &weight)
{
    Basis basis = weightedBasis(weight);
    std::vector<char> aliased;
    for (const Column &column : columns) aliased.push_back(extend(basis, weighted(basis, column)) ? 0 : 1);
    return aliased;
}

Column sampleReplicateMeans(const Sample &sample, size_t j)
{
    Column means(sample.n(), 0.0);
    for (size_t i = 0; i < sample.n(); ++i) {
        double sum = 0.0;
        for (const Column &column : sample.replicates[j])
            if (!std::isnan(column[i])) sum += column[i];
        means[i] = sum / sample.count[i];
    }
    return means;
}

namespace {

/* An external calibration model on error-free column b divided by scale:
 * its coefficients of that column, and their covariances, times scale. */
void scaleCalibration(Sample &sample, size_t b, double scale)
{
    if (sample.gamma.empty()) return;
    const size_t px = sample.gamma.size(), m = sample.gamma[0].size(), column = 1 + px + b;
    for (size_t a = 0; a < px; ++a) {
        sample.gamma[a][column] *= scale;
        for (std::vector<double> &row : sample.gammaCov) row[a * m + column] *= scale;
        for (double &value : sample.gammaCov[a * m + column]) value *= scale;
    }
}

} // namespace

void sampleCondition(const Plan &plan, Sample &sample, ConditionScope scope, Conditioning *conditioning)
{
    const bool all = scope == CONDITION_ALL;
    if (conditioning->scale.empty()) conditioning->scale.assign(sample.coefficients(plan.intercept), 1.0);
    size_t j = plan.intercept ? 1 : 0; /* the coefficient of the next column of z or x */
    for (std::vector<Column> *group : {&sample.z, &sample.x, &sample.t})
        for (Column &column : *group) {
            double scale = columnScale(column);
            if (!all && scale >= FAR_SCALE_LOW && scale <= FAR_SCALE_HIGH) scale = 1.0;
            if (scale != 1.0) {
                for (double &value : column) value /= scale;
                conditioning->applied = true;
                if (group == &sample.z) scaleCalibration(sample, static_cast<size_t>(&column - sample.z.data()), scale);
            }
            if (group != &sample.t) conditioning->scale[j++] *= scale;
        }
    if (!all) return;
    conditioning->applied = true;
    if (plan.intercept) {
        const double shift = centringShift(plan, sample);
        for (double &value : sample.offset) value += shift;
        conditioning->shift += shift;
    }
}

namespace {

/* The validation subsample of the rows picked: the indicator's values
 * (each 0 or 1), or with --true alone the rows where every true value is
 * present; the true values, which every validation row must have; at
 * least one validation row and one other. */
void pickValidation(const Request &request, const Plan &plan, const Columns &columns, Sample &sample)
{
    const std::vector<size_t> &rows = sample.rows;
    for (const Column *column : columns.truth) sample.truth.push_back(take(column, rows, 0.0));
    const std::string source = columns.validation != nullptr ? "--validation " + echoName(request.validation)
                                                             : "--true " + echoName(plan.truth[0]);
    for (size_t i = 0; i < rows.size(); ++i) {
        double v = 1.0;
        if (columns.validation != nullptr) {
            v = (*columns.validation)[rows[i]];
            if (v != 0.0 && v != 1.0)
                throw InputError("--validation " + echoName(request.validation) + ": row " + std::to_string(rows[i] + 1) +
                                 " holds " + shortNumber(v) + "; the indicator is 1 on a validation row and 0 elsewhere");
        } else {
            size_t present = 0;
            for (const Column &column : sample.truth)
                if (!std::isnan(column[i])) ++present;
            if (present != 0 && present != sample.truth.size())
                throw InputError("--true: row " + std::to_string(rows[i] + 1) +
                                 " has some true values but not all; a validation row needs every one");
            v = present != 0 ? 1.0 : 0.0;
        }
        sample.validation.push_back(v);
        if (v == 0.0) continue;
        ++sample.validationRows;
        for (size_t j = 0; j < sample.truth.size(); ++j)
            if (std::isnan(sample.truth[j][i]))
                throw InputError("--true " + echoName(plan.truth[j]) + ": row " + std::to_string(rows[i] + 1) +
                                 " is a validation row without its true value");
    }
    if (sample.validationRows == 0)
        throw InputError(source + " marks no row of the sample as a validation row: the calibration model needs them");
    if (sample.validationRows == rows.size())
        throw InputError(source + " marks every row of the sample as a validation row: there is nothing to calibrate");
}

} // namespace

Sample samplePick(const Request &request, const Plan &plan, const Dataset &data)
{
    Sample sample;
    Columns columns = resolve(request, plan, data, sample);

    const std::vector<char> keep = subsetRows(data, request.condition, request.range);
    sample.subset = !isBlank(request.condition) || !isBlank(request.range);
    std::vector<int> counts(data.rows, 0);
    for (size_t row = 0; row < data.rows; ++row) {
        if (!keep[row])
            ++sample.excluded;
        else if (complete(columns, row, sample.xNames, &counts[row]))
            sample.rows.push_back(row);
        else
            ++sample.dropped;
    }

    sample.cluster = clusterNumbers(columns.cluster, columns.clusterTexts, sample.rows);
    if ((plan.vce.clustered || plan.clusterBootstrap) && columns.cluster != nullptr) {
        std::vector<size_t> order(sample.rows.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return sample.cluster[a] < sample.cluster[b];
        });
        std::vector<size_t> rows;
        Column numbers;
        for (size_t i : order) {
            rows.push_back(sample.rows[i]);
            numbers.push_back(sample.cluster[i]);
        }
        sample.rows = rows;
        sample.cluster = numbers;
        sample.sortedByCluster = true;
    }

    const std::vector<size_t> &rows = sample.rows;
    sample.y = take(columns.y, rows, 0.0);
    Expansion z = termsExpand(plan.terms, data, rows, plan.intercept, "covariate");
    sample.zTable = std::move(z.entries);
    sample.factors = std::move(z.factors);
    sample.z = std::move(z.columns);
    for (const TableEntry &entry : sample.zTable)
        if (entry.kind == ENTRY_COLUMN) sample.zNames.push_back(entry.name);
    for (const Column *column : columns.x) sample.x.push_back(take(column, rows, 0.0));
    if (plan.routine == ROUTINE_IVREG) {
        Expansion t = termsExpand(plan.instruments, data, rows, plan.intercept, "--inst");
        for (const TableEntry &entry : t.entries)
            if (entry.kind == ENTRY_COLUMN) sample.tNames.push_back(entry.name);
        sample.t = std::move(t.columns);
        for (FactorLevels &factor : t.factors) {
            bool seen = false;
            for (const FactorLevels &known : sample.factors) seen = seen || known.variable == factor.variable;
            if (!seen) sample.factors.push_back(std::move(factor));
        }
    }
    for (const std::vector<const Column *> &group : columns.replicates) {
        std::vector<Column> replicates;
        for (const Column *column : group) replicates.push_back(take(column, rows, 0.0));
        sample.replicates.push_back(replicates);
    }
    for (size_t row : rows) sample.count.push_back(counts[row]);
    for (size_t j = 0; j < columns.meVariance.size(); ++j) {
        sample.meVariance.push_back(take(columns.meVariance[j], rows, 0.0));
        checkNonNegative(sample.meVariance.back(), "--me-var", plan.meVariance[j], rows, false);
    }
    sample.weight = take(columns.weight, rows, 1.0);
    sample.rweight = take(columns.rweight, rows, 1.0);
    sample.offset = take(columns.offset, rows, 0.0);
    sample.trials = take(columns.trials, rows, plan.family.code == FAMILY_BINOMIAL ? plan.family.arg : 1.0);

    if (columns.weight != nullptr) checkNonNegative(sample.weight, "--weight", request.weight, rows, false);
    if (columns.rweight != nullptr) checkNonNegative(sample.rweight, "--rweight", request.rweight, rows, false);
    if (columns.trials != nullptr) checkNonNegative(sample.trials, "--trials", request.trials, rows, true);
    if (columns.exposure != nullptr) {
        const Column exposure = take(columns.exposure, rows, 1.0);
        checkNonNegative(exposure, "--exposure", request.exposure, rows, true);
        for (size_t i = 0; i < exposure.size(); ++i) sample.offset[i] = std::log(exposure[i]);
    }

    const size_t p = sample.coefficients(plan.intercept);
    if (sample.n() <= p)
        throw InputError("too few observations: " + std::to_string(sample.n()) + " complete of " +
                         std::to_string(data.rows) + " rows for " + std::to_string(p) +
                         " coefficients");
    screenDesign(plan, sample);
    if (plan.design & DESIGN_VALIDATION) pickValidation(request, plan, columns, sample);
    if (plan.design & DESIGN_EXTERNAL) calibMatch(plan.calibration, sample.xNames, sample.zNames, &sample.gamma, &sample.gammaCov);
    if (plan.routine == ROUTINE_MCSIMEX) pickMisclassified(request, plan, data, sample);
    modelCheckResponse(plan.family, sample.response, sample.y, sample.trials, rows);
    checkClusters(request, plan, sample);
    checkReplicates(request, plan, sample);
    checkSuu(plan, sample);
    return sample;
}

} // namespace kcli
