/* model.cpp -- family, link and covariance names and their plug-in codes;
 * the response range of each family.  The formulas of the families and
 * links are the plug-in's (formula.h).
 */
#include "model.h"

#include "echo.h"
#include "formula.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kcli {

namespace {

/* Default parameters of the families and links that take one. */
const double DEFAULT_NB_ALPHA = 1.0;
const double DEFAULT_POWER_VARIANCE = 1.5;
const double DEFAULT_LINK_POWER = 1.0;
const double DEFAULT_BINOMIAL_TRIALS = 1.0;

struct Name {
    const char *name;
    int code;
};

const Name FAMILIES[] = {
    {"gaussian", FAMILY_GAUSSIAN}, {"bernoulli", FAMILY_BERNOULLI}, {"binomial", FAMILY_BINOMIAL},
    {"poisson", FAMILY_POISSON},   {"gamma", FAMILY_GAMMA},         {"igaussian", FAMILY_IGAUSSIAN},
    {"nbinomial", FAMILY_NBINOMIAL}, {"power", FAMILY_POWER},
};

const Name LINKS[] = {
    {"identity", LINK_IDENTITY}, {"logit", LINK_LOGIT},     {"log", LINK_LOG},
    {"nbinomial", LINK_NBINOMIAL}, {"logc", LINK_LOGC},     {"loglog", LINK_LOGLOG},
    {"cloglog", LINK_CLOGLOG},   {"probit", LINK_PROBIT},   {"reciprocal", LINK_RECIPROCAL},
    {"power", LINK_POWER},       {"opower", LINK_OPOWER},
};

struct CovarianceName {
    Routine routine;
    const char *name;
    int code;
    bool modelBased, bootstrap, clustered, none;
};

/* Every covariance a routine offers; the first of each routine is listed
 * first in its help, the default is named in defaultCovariance. */
const CovarianceName COVARIANCES[] = {
    {ROUTINE_GLM, "oim", COV_OIM, true, false, false, false},
    {ROUTINE_GLM, "eim", COV_EIM, true, false, false, false},
    {ROUTINE_GLM, "irls", COV_IRLS, true, false, false, false},
    {ROUTINE_GLM, "robust", COV_SANDWICH_OIM, false, false, true, false},
    {ROUTINE_GLM, "robust-eim", COV_SANDWICH_EIM, false, false, true, false},
    {ROUTINE_GLM, "bootstrap", COV_BOOTSTRAP, false, true, false, false},
    {ROUTINE_RCAL, "sandwich", RCAL_COV_EMPIRICAL, false, false, false, false},
    {ROUTINE_RCAL, "sandwich-model", RCAL_COV_MODEL_MEAT, false, false, false, false},
    {ROUTINE_RCAL, "eim", COV_EIM, true, false, false, false},
    {ROUTINE_RCAL, "irls", COV_IRLS, true, false, false, false},
    {ROUTINE_RCAL, "bootstrap", COV_BOOTSTRAP, false, true, false, false},
    {ROUTINE_SIMEX, "none", COV_IRLS, false, false, false, true},
    {ROUTINE_SIMEX, "bootstrap", COV_BOOTSTRAP, false, true, false, false},
    {ROUTINE_SIMEX, "jackknife", COV_JACKKNIFE, false, false, false, false},
    {ROUTINE_MCSIMEX, "none", COV_IRLS, false, false, false, true},
    {ROUTINE_MCSIMEX, "bootstrap", COV_BOOTSTRAP, false, true, false, false},
    {ROUTINE_MCSIMEX, "jackknife", COV_JACKKNIFE, false, false, false, false},
    {ROUTINE_IVREG, "sandwich", COV_SANDWICH, false, false, true, false},
    {ROUTINE_IVREG, "murphy-topel", COV_MURPHY_TOPEL, false, false, false, false},
    {ROUTINE_IVREG, "irls", COV_IRLS, true, false, false, false},
    {ROUTINE_IVREG, "bootstrap", COV_BOOTSTRAP, false, true, false, false},
};

const char *defaultCovariance(Routine routine)
{
    switch (routine) {
    case ROUTINE_GLM:
        return "oim";
    case ROUTINE_SIMEX:
    case ROUTINE_MCSIMEX:
        return "none";
    default:
        return "sandwich";
    }
}

/* "%g" of a parameter, for the names shown. */
std::string number(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

/* Splits "name:arg" into its name and, when there is one, its argument. */
void splitArg(const std::string &text, const std::string &what, std::string *name, bool *hasArg,
              double *arg)
{
    size_t colon = text.find(':');
    *name = text.substr(0, colon);
    *hasArg = colon != std::string::npos;
    if (!*hasArg) return;
    std::string rest = text.substr(colon + 1);
    const char *start = rest.c_str();
    char *end = nullptr;
    *arg = strtod(start, &end);
    if (rest.empty() || *end != '\0' || !std::isfinite(*arg))
        throw InputError(what + " " + echoQuoted(text) + ": the parameter after ':' is not a number");
}

int lookup(const Name *table, size_t count, const std::string &name)
{
    for (size_t i = 0; i < count; ++i)
        if (name == table[i].name) return table[i].code;
    return -1;
}

std::string tableNames(const Name *table, size_t count)
{
    std::string names;
    for (size_t i = 0; i < count; ++i) names += (i > 0 ? ", " : "") + std::string(table[i].name);
    return names;
}

ModelPart part(int code, double arg, bool hasArg, const std::string &name)
{
    ModelPart result;
    result.code = code;
    result.arg = arg;
    result.hasArg = hasArg;
    result.name = name;
    return result;
}

ModelPart canonicalLink(const ModelPart &family)
{
    switch (family.code) {
    case FAMILY_GAUSSIAN:
        return part(LINK_IDENTITY, 0.0, false, "identity");
    case FAMILY_BERNOULLI:
    case FAMILY_BINOMIAL:
        return part(LINK_LOGIT, 0.0, false, "logit");
    case FAMILY_POISSON:
        return part(LINK_LOG, 0.0, false, "log");
    case FAMILY_GAMMA:
        return part(LINK_RECIPROCAL, 0.0, false, "reciprocal");
    case FAMILY_IGAUSSIAN:
        return part(LINK_POWER, -2.0, true, "power:-2");
    case FAMILY_NBINOMIAL:
        return part(LINK_NBINOMIAL, family.arg, true, "nbinomial:" + number(family.arg));
    default: /* power variance mu^a: eta = mu^(1 - a) */
        return part(LINK_POWER, 1.0 - family.arg, true, "power:" + number(1.0 - family.arg));
    }
}

std::string rowText(const std::vector<size_t> &rows, size_t i)
{
    return "row " + std::to_string(rows[i] + 1);
}

} // namespace

ModelPart modelFamily(const std::string &text)
{
    std::string name;
    bool hasArg = false;
    double arg = 0.0;
    splitArg(text, "--family", &name, &hasArg, &arg);
    int code = lookup(FAMILIES, sizeof FAMILIES / sizeof FAMILIES[0], name);
    if (code < 0)
        throw InputError("--family: unknown family " + echoQuoted(text) + " (one of " +
                         tableNames(FAMILIES, sizeof FAMILIES / sizeof FAMILIES[0]) + ")");
    bool takesArg = code == FAMILY_BINOMIAL || code == FAMILY_NBINOMIAL || code == FAMILY_POWER;
    if (hasArg && !takesArg)
        throw InputError("--family: " + name + " takes no parameter");
    switch (code) {
    case FAMILY_BINOMIAL:
        if (!hasArg) arg = DEFAULT_BINOMIAL_TRIALS;
        if (!(arg > 0.0)) throw InputError("--family binomial:N needs N > 0");
        return part(code, arg, hasArg, hasArg ? "binomial:" + number(arg) : "binomial");
    case FAMILY_NBINOMIAL:
        if (!hasArg) arg = DEFAULT_NB_ALPHA;
        if (!(arg > 0.0)) throw InputError("--family nbinomial:a needs a > 0");
        return part(code, arg, true, "nbinomial:" + number(arg));
    case FAMILY_POWER:
        if (!hasArg) arg = DEFAULT_POWER_VARIANCE;
        if (arg == 1.0) throw InputError("--family power:1 is the Poisson variance: use --family poisson");
        if (arg == 2.0) throw InputError("--family power:2 is the gamma variance: use --family gamma");
        return part(code, arg, true, "power:" + number(arg));
    default:
        return part(code, 0.0, false, name);
    }
}

ModelPart modelLink(const std::string &text, const ModelPart &family)
{
    if (text.empty()) return canonicalLink(family);
    std::string name;
    bool hasArg = false;
    double arg = 0.0;
    splitArg(text, "--link", &name, &hasArg, &arg);
    int code = lookup(LINKS, sizeof LINKS / sizeof LINKS[0], name);
    if (code < 0)
        throw InputError("--link: unknown link " + echoQuoted(text) + " (one of " +
                         tableNames(LINKS, sizeof LINKS / sizeof LINKS[0]) + ")");
    bool takesArg = code == LINK_NBINOMIAL || code == LINK_POWER || code == LINK_OPOWER;
    if (hasArg && !takesArg) throw InputError("--link: " + name + " takes no parameter");
    if (!takesArg) return part(code, 0.0, false, name);
    if (!hasArg)
        arg = code == LINK_NBINOMIAL && family.code == FAMILY_NBINOMIAL ? family.arg
              : code == LINK_NBINOMIAL                                 ? DEFAULT_NB_ALPHA
                                                                       : DEFAULT_LINK_POWER;
    if (code == LINK_NBINOMIAL && !(arg > 0.0))
        throw InputError("--link nbinomial:b needs b > 0");
    return part(code, arg, true, name + ":" + number(arg));
}

Covariance modelCovariance(Routine routine, const std::string &text)
{
    const std::string name = text.empty() ? defaultCovariance(routine) : text;
    for (const CovarianceName &entry : COVARIANCES) {
        if (entry.routine != routine || name != entry.name) continue;
        Covariance result;
        result.code = entry.code;
        result.name = entry.name;
        result.modelBased = entry.modelBased;
        result.bootstrap = entry.bootstrap;
        result.clustered = entry.clustered;
        result.none = entry.none;
        return result;
    }
    throw InputError("--vce: " + echoQuoted(text) + " is not a covariance of " + routineName(routine) +
                     " (one of " + modelCovarianceNames(routine) + ")");
}

std::string modelCovarianceNames(Routine routine)
{
    std::string names;
    for (const CovarianceName &entry : COVARIANCES)
        if (entry.routine == routine) names += (names.empty() ? "" : ", ") + std::string(entry.name);
    return names;
}

bool modelFreeScale(const ModelPart &family)
{
    return formulaEstimatesDispersion(family.code);
}

void modelCheckResponse(const ModelPart &family, const std::string &response,
                        const std::vector<double> &y, const std::vector<double> &k,
                        const std::vector<size_t> &rows)
{
    for (size_t i = 0; i < y.size(); ++i) {
        const double v = y[i];
        std::string problem;
        switch (family.code) {
        case FAMILY_BERNOULLI:
            if (v != 0.0 && v != 1.0) problem = "is not 0 or 1, as the bernoulli family needs";
            break;
        case FAMILY_BINOMIAL:
            if (v < 0.0 || v > k[i])
                problem = "lies outside 0.." + number(k[i]) + ", its number of trials";
            break;
        case FAMILY_POISSON:
        case FAMILY_NBINOMIAL:
            if (v < 0.0) problem = "is a negative count, which the " + family.name + " family cannot take";
            break;
        case FAMILY_GAMMA:
        case FAMILY_IGAUSSIAN:
            if (v <= 0.0) problem = "is not positive, as the " + family.name + " family needs";
            break;
        case FAMILY_POWER:
            if (v < 0.0) problem = "is negative, which the power variance family cannot take";
            break;
        default:
            break;
        }
        if (!problem.empty())
            throw InputError(response + " = " + number(v) + " at " + rowText(rows, i) + " " + problem);
    }
}

} // namespace kcli
