/* layout.cpp -- the host's variables, matrices and positional arguments for
 * each routine, in the order and with the dimensions the plug-in reads and
 * writes them.
 */
#include "layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kcli {

const char *const MATRIX_BETA = "b";
const char *const MATRIX_VCE = "V";
const char *const MATRIX_SUU = "suu";
const char *const MATRIX_CALIBRATION = "cal";
const char *const MATRIX_CALIBRATION_COV = "calv";
const char *const MATRIX_SXX = "sxx";
const char *const MATRIX_SXZ = "sxz";
const char *const MATRIX_SZZ = "szz";
const char *const MATRIX_LAMBDA = "lambda";
const char *const MATRIX_LEVEL_ESTIMATES = "lbeta";
const char *const MATRIX_REPLICATES = "w";
const char *const MATRIX_CATEGORIES = "K";
const char *const MATRIX_MISCLASSIFICATION = "pi";

namespace {

/* The bootstrap file argument is the file name behind one leading
 * character; the character alone means no file. */
const char BOOTFILE_LEAD[] = "+";
const char NO_BOOTFILE[] = ".";

/* Before the binomial denominators of rcal and simex: the response, the
 * error-free and error-prone counts and the four positions of weight,
 * cluster, offset and the denominators themselves. */
const size_t DENOMINATOR_AFTER = 4;

std::string text(double value)
{
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

std::string text(int value)
{
    return std::to_string(value);
}

std::string text(size_t value)
{
    return std::to_string(value);
}

int asInt(size_t value)
{
    return static_cast<int>(value);
}

/* The arguments every routine starts with: routine, debug, family, famarg,
 * link, lnkarg, eps, iter, scale, covType, brep, boottrim, seed. */
std::vector<std::string> commonArgs(const Plan &plan, const RunSettings &settings, Routine routine,
                                    int covType)
{
    return {text(static_cast<int>(routine)), text(plan.debug), text(plan.family.code),
            text(plan.family.arg), text(plan.link.code), text(plan.link.arg), text(settings.eps),
            text(settings.iter), text(settings.standardize ? 1 : 0), text(covType),
            text(settings.bootReps), text(settings.trim), text(settings.seed)};
}

std::string bootfileArg(const RunSettings &settings)
{
    return settings.bootfile.empty() ? NO_BOOTFILE : BOOTFILE_LEAD + settings.bootfile;
}

void append(std::vector<std::string> &args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
}

/* The optional arguments every routine reads last: "btol", when there is a
 * tolerance for it or a design after it, and "design" when the design adds
 * to the plain layout. */
void appendCoefficientTolerance(Layout &layout, const RunSettings &settings)
{
    if (settings.btol > 0.0 || settings.design != 0) layout.args.push_back(text(settings.btol));
    if (settings.design != 0) layout.args.push_back(text(settings.design));
}

/* Weight, cluster, offset, denominators (1 unless binomial) and rweight:
 * the five variables after y, Z, X and T of routines 0 and 3. */
void appendWeights(Layout &layout, const Sample &sample)
{
    layout.variables.push_back(sample.weight);
    layout.variables.push_back(sample.cluster);
    layout.variables.push_back(sample.offset);
    layout.variables.push_back(sample.trials);
    layout.variables.push_back(sample.rweight);
}

void addMatrix(Layout &layout, const char *name, size_t rows, size_t cols)
{
    layout.matrices[name] = khost::Matrix(asInt(rows), asInt(cols));
}

/* Starting values (the fit starts from the data, so zeros do) and the
 * covariance. */
void addEstimates(Layout &layout)
{
    const size_t p = static_cast<size_t>(layout.p);
    addMatrix(layout, MATRIX_BETA, 1, p);
    addMatrix(layout, MATRIX_VCE, p, p);
}

/* rcal and simex: y, Z, then every replicate variable (missing where the
 * replicate is), then for the binomial family the denominators at their
 * fixed position pz + px + 5, with filler variables before it. */
void replicateVariables(Layout &layout, const Plan &plan, const Sample &sample, double missing)
{
    layout.variables.push_back(sample.y);
    for (const Column &column : sample.z) layout.variables.push_back(column);
    for (const std::vector<Column> &group : sample.replicates) {
        for (const Column &column : group) {
            Column values = column;
            for (double &value : values)
                if (std::isnan(value)) value = missing;
            layout.variables.push_back(values);
        }
    }
    if (plan.family.code != FAMILY_BINOMIAL) return;
    const size_t denominator = sample.z.size() + sample.xNames.size() + DENOMINATOR_AFTER;
    if (layout.variables.size() > denominator)
        throw InputError(std::string(routineName(plan.routine)) +
                         " with --family binomial: the plug-in reads the denominators from "
                         "variable " + text(denominator + 1) + ", which holds a replicate here; use at most " +
                         text(sample.xNames.size() + DENOMINATOR_AFTER - 1) + " replicate variables in all");
    while (layout.variables.size() < denominator) layout.variables.push_back(Column(sample.n(), 0.0));
    layout.variables.push_back(sample.trials);
}

/* simex --me-var: each error-prone covariate's per-row error variances,
 * the last variables of the layout (after the design variables, when
 * there are any), announced by DESIGN_ME_VARIANCE. */
void appendErrorVariances(Layout &layout, const Sample &sample)
{
    for (const Column &column : sample.meVariance) layout.variables.push_back(column);
}

/* The matrices rcal and simex share: Suu (the user's, or room for the
 * estimate) and the replicate-variable counts ("wname", column 0 unused). */
void replicateMatrices(Layout &layout, const Plan &plan, const Sample &sample)
{
    const size_t px = sample.xNames.size();
    addMatrix(layout, MATRIX_SUU, px, px);
    khost::Matrix &suu = layout.matrices[MATRIX_SUU];
    for (size_t a = 0; a < plan.suu.size(); ++a)
        for (size_t b = 0; b < px; ++b) suu.at(asInt(a), asInt(b)) = plan.suu[a][b];
    addMatrix(layout, MATRIX_REPLICATES, 1, px + 1);
    for (size_t j = 0; j < px; ++j)
        layout.matrices[MATRIX_REPLICATES].at(0, asInt(j + 1)) =
            static_cast<double>(sample.replicates[j].size());
}

/* Room for every replicate value present in the data set ("nw"). */
size_t replicateRoom(const Sample &sample)
{
    size_t values = 0;
    for (int count : sample.count) values += static_cast<size_t>(count) * sample.xNames.size();
    return values > 0 ? values : 1;
}

/* rcal from a calibration model: after the plain layout the validation
 * indicator and the true covariates (missing off the validation rows);
 * the model's two matrices, named after "design", holding the external
 * model or room for the fitted one. */
void appendCalibrationModel(Layout &layout, const Plan &plan, const Sample &sample, double missing)
{
    if (plan.design & DESIGN_VALIDATION) {
        layout.variables.push_back(sample.validation);
        for (const Column &column : sample.truth) {
            Column values = column;
            for (double &value : values)
                if (std::isnan(value)) value = missing;
            layout.variables.push_back(values);
        }
    }
    if (!(plan.design & (DESIGN_VALIDATION | DESIGN_EXTERNAL))) return;
    const size_t px = sample.xNames.size(), m = 1 + px + sample.z.size();
    addMatrix(layout, MATRIX_CALIBRATION, px, m);
    addMatrix(layout, MATRIX_CALIBRATION_COV, px * m, px * m);
    append(layout.args, {MATRIX_CALIBRATION, MATRIX_CALIBRATION_COV});
    if (!(plan.design & DESIGN_EXTERNAL)) return;
    for (size_t a = 0; a < px; ++a)
        for (size_t l = 0; l < m; ++l) layout.matrices[MATRIX_CALIBRATION].at(asInt(a), asInt(l)) = sample.gamma[a][l];
    for (size_t r = 0; r < px * m; ++r)
        for (size_t c = 0; c < px * m; ++c)
            layout.matrices[MATRIX_CALIBRATION_COV].at(asInt(r), asInt(c)) = sample.gammaCov[r][c];
}

Layout glmLayout(const Plan &plan, const RunSettings &settings, const Sample &sample, int covType)
{
    Layout layout;
    const size_t pz = sample.z.size();
    layout.p = asInt(pz + (plan.intercept ? 1 : 0));
    layout.variables.push_back(sample.y);
    for (const Column &column : sample.z) layout.variables.push_back(column);
    appendWeights(layout, sample);
    addEstimates(layout);
    layout.args = commonArgs(plan, settings, ROUTINE_GLM, covType);
    append(layout.args, {text(pz + 1), text(sample.n()), MATRIX_BETA, MATRIX_VCE,
                         bootfileArg(settings), text(plan.intercept ? 1 : 0)});
    appendCoefficientTolerance(layout, settings);
    return layout;
}

Layout rcalLayout(const Plan &plan, const RunSettings &settings, const Sample &sample,
                  double missing)
{
    Layout layout;
    const size_t pz = sample.z.size(), px = sample.xNames.size();
    layout.p = asInt(sample.coefficients(plan.intercept));
    replicateVariables(layout, plan, sample, missing);
    addEstimates(layout);
    replicateMatrices(layout, plan, sample);
    addMatrix(layout, MATRIX_SXX, px, px);
    addMatrix(layout, MATRIX_SXZ, px, pz);
    addMatrix(layout, MATRIX_SZZ, pz, pz);
    const bool estimated = plan.suu.empty();
    /* nothing was estimated when the user gives Suu, so its term is left out */
    const bool uuignore = settings.uuignore || !estimated;
    layout.args = commonArgs(plan, settings, ROUTINE_RCAL, plan.vce.code);
    append(layout.args, {text(layout.p), text(sample.n()), MATRIX_BETA, MATRIX_VCE,
                         bootfileArg(settings), text(plan.intercept ? 1 : 0), MATRIX_SUU,
                         text(estimated ? 1 : 0), text(uuignore ? 1 : 0), MATRIX_SXX, MATRIX_SXZ,
                         MATRIX_SZZ, text(px), text(replicateRoom(sample)), MATRIX_REPLICATES});
    appendCoefficientTolerance(layout, settings);
    appendCalibrationModel(layout, plan, sample, missing);
    return layout;
}

Layout simexLayout(const Plan &plan, const RunSettings &settings, const Sample &sample,
                   double missing)
{
    Layout layout;
    const size_t px = sample.xNames.size(), levels = plan.lambda.size();
    layout.p = asInt(sample.coefficients(plan.intercept));
    replicateVariables(layout, plan, sample, missing);
    addEstimates(layout);
    replicateMatrices(layout, plan, sample);
    /* one row, the grid, whose column count is the number of levels; the
     * per-level estimates come back in a matrix of their own, one row per
     * level */
    addMatrix(layout, MATRIX_LAMBDA, 1, levels);
    for (size_t k = 0; k < levels; ++k) layout.matrices[MATRIX_LAMBDA].at(0, asInt(k)) = plan.lambda[k];
    addMatrix(layout, MATRIX_LEVEL_ESTIMATES, levels, static_cast<size_t>(layout.p));
    appendErrorVariances(layout, sample);
    layout.args = commonArgs(plan, settings, ROUTINE_SIMEX, plan.vce.code);
    append(layout.args,
           {text(layout.p), text(sample.n()), MATRIX_BETA, MATRIX_VCE, bootfileArg(settings),
            text(plan.intercept ? 1 : 0), MATRIX_SUU, text(plan.suu.empty() ? 1 : 0),
            text(settings.median ? 1 : 0), text(plan.extrapolant), text(settings.simexReps),
            MATRIX_LAMBDA, text(PLAN_RATIONAL_EPS), text(PLAN_RATIONAL_ITER), text(px),
            text(replicateRoom(sample)), MATRIX_REPLICATES, MATRIX_LEVEL_ESTIMATES});
    appendCoefficientTolerance(layout, settings);
    return layout;
}

/* Whether any observation has a weight, frequency weight or offset of its
 * own, which mcsimex then passes as its design variables. */
bool hasDesignVariables(const Sample &sample)
{
    for (size_t i = 0; i < sample.n(); ++i)
        if (sample.weight[i] != 1.0 || sample.rweight[i] != 1.0 || sample.offset[i] != 0.0) return true;
    return false;
}

/* mcsimex: y, the error-free columns of z (those before the misclassified
 * covariates' indicators), each misclassified covariate's category codes,
 * the binomial denominators (1 unless binomial: the place is always
 * there), then weight, cluster, offset and rweight
 * when an observation has its own (DESIGN_VARIABLES), then the validation
 * indicator and the true codes (DESIGN_VALIDATION).  The matrices: the
 * category counts (1 x m) and the misclassification matrices stacked
 * (sum K x max K), the given ones or room for the estimates. */
Layout mcsimexLayout(const Plan &plan, const RunSettings &settings, const Sample &sample)
{
    Layout layout;
    const size_t m = sample.mcLevels.size(), levels = plan.lambda.size();
    size_t indicators = 0, rows = 0, cols = 0;
    for (const std::vector<std::string> &categories : sample.mcLevels) {
        indicators += categories.size() - 1;
        rows += categories.size();
        cols = std::max(cols, categories.size());
    }
    layout.p = asInt(sample.coefficients(plan.intercept));
    layout.variables.push_back(sample.y);
    for (size_t j = 0; j + indicators < sample.z.size(); ++j) layout.variables.push_back(sample.z[j]);
    for (const Column &codes : sample.mcCodes) layout.variables.push_back(codes);
    layout.variables.push_back(sample.trials);
    RunSettings flagged = settings;
    if (hasDesignVariables(sample)) {
        flagged.design |= DESIGN_VARIABLES;
        const Column runs = [&] {
            Column numbers(sample.n());
            for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<double>(i + 1);
            return numbers;
        }();
        for (const Column *column : {&sample.weight, &runs, &sample.offset, &sample.rweight})
            layout.variables.push_back(*column);
    }
    if (!sample.mcValidation.empty()) {
        flagged.design |= DESIGN_VALIDATION;
        layout.variables.push_back(sample.mcValidation);
        for (const Column &codes : sample.mcTrue) layout.variables.push_back(codes);
    }
    addEstimates(layout);
    addMatrix(layout, MATRIX_LAMBDA, 1, levels);
    for (size_t k = 0; k < levels; ++k) layout.matrices[MATRIX_LAMBDA].at(0, asInt(k)) = plan.lambda[k];
    addMatrix(layout, MATRIX_LEVEL_ESTIMATES, levels, static_cast<size_t>(layout.p));
    addMatrix(layout, MATRIX_CATEGORIES, 1, m);
    addMatrix(layout, MATRIX_MISCLASSIFICATION, rows, cols);
    size_t first = 0;
    for (size_t l = 0; l < m; ++l) {
        const size_t K = sample.mcLevels[l].size();
        layout.matrices[MATRIX_CATEGORIES].at(0, asInt(l)) = static_cast<double>(K);
        for (size_t r = 0; r < K && l < plan.misclassification.size(); ++r)
            for (size_t c = 0; c < K; ++c)
                layout.matrices[MATRIX_MISCLASSIFICATION].at(asInt(first + r), asInt(c)) =
                    plan.misclassification[l][r][c];
        first += K;
    }
    layout.args = commonArgs(plan, settings, ROUTINE_MCSIMEX, plan.vce.code);
    append(layout.args, {text(layout.p), text(sample.n()), MATRIX_BETA, MATRIX_VCE, bootfileArg(settings),
                         text(plan.intercept ? 1 : 0), text(settings.median ? 1 : 0), text(plan.extrapolant),
                         text(settings.simexReps), MATRIX_LAMBDA, text(PLAN_RATIONAL_EPS),
                         text(PLAN_RATIONAL_ITER), MATRIX_LEVEL_ESTIMATES, text(settings.btol),
                         text(flagged.design), text(m), MATRIX_CATEGORIES, MATRIX_MISCLASSIFICATION});
    return layout;
}

Layout ivregLayout(const Plan &plan, const RunSettings &settings, const Sample &sample)
{
    Layout layout;
    const size_t pz = sample.z.size(), px = sample.x.size(), pt = sample.t.size();
    layout.p = asInt(sample.coefficients(plan.intercept));
    layout.variables.push_back(sample.y);
    for (const std::vector<Column> *group : {&sample.z, &sample.x, &sample.t})
        for (const Column &column : *group) layout.variables.push_back(column);
    appendWeights(layout, sample);
    addEstimates(layout);
    layout.args = commonArgs(plan, settings, ROUTINE_IVREG, plan.vce.code);
    append(layout.args, {text(px), text(pz), text(pt), text(sample.n()), MATRIX_BETA, MATRIX_VCE,
                         bootfileArg(settings), text(plan.intercept ? 1 : 0)});
    appendCoefficientTolerance(layout, settings);
    return layout;
}

} // namespace

Layout layoutBuild(const Plan &plan, const RunSettings &settings, const Sample &sample,
                   double missing)
{
    switch (plan.routine) {
    case ROUTINE_RCAL:
        return rcalLayout(plan, settings, sample, missing);
    case ROUTINE_SIMEX:
        return simexLayout(plan, settings, sample, missing);
    case ROUTINE_IVREG:
        return ivregLayout(plan, settings, sample);
    case ROUTINE_MCSIMEX:
        return mcsimexLayout(plan, settings, sample);
    default:
        return glmLayout(plan, settings, sample, plan.vce.code);
    }
}

Layout layoutGlm(const Plan &plan, const RunSettings &settings, const Sample &sample, int covType)
{
    return glmLayout(plan, settings, sample, covType);
}

Layout layoutNaive(const Plan &plan, const RunSettings &settings, const Sample &sample)
{
    Sample naive = sample;
    for (size_t j = 0; j < sample.replicates.size(); ++j) naive.z.push_back(sampleReplicateMeans(sample, j));
    return glmLayout(plan, settings, naive, COV_IRLS);
}

Layout layoutConstant(const Plan &plan, const RunSettings &settings, const Sample &sample)
{
    Sample constant = sample;
    constant.z.clear();
    Plan withConstant = plan;
    withConstant.intercept = true;
    return glmLayout(withConstant, settings, constant, COV_IRLS);
}

} // namespace kcli
