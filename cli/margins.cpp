/* margins.cpp -- average marginal effects and predictive margins of a fit
 * from its estimates file, by the delta method.  The model is evaluated as
 * kestra predict evaluates it (predict.h); the means and their derivatives
 * in the linear predictor are the plug-in's own (formula.h).
 */
#include "margins.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "cli.h"
#include "dist.h"
#include "echo.h"
#include "report.h"

namespace kcli {

using nlohmann::ordered_json;

namespace {

/* The relative step of the central difference of d mu / d eta that gives
 * its second derivative: about the cube root of the double's precision,
 * which balances the difference's error against its rounding. */
const double SECOND_DERIVATIVE_STEP = 6e-6;

/* Widths of the table: the label column at least, and each number. */
const size_t LABEL_WIDTH = 12;
// An int because printf takes the width of a "%*s" field as an int; where it pads strings it is
// cast to size_t.
const int NUMBER_WIDTH = 10;

/* A variable of the model as margins sets or differentiates it. */
struct ModelVariable {
    bool known = false;
    bool factor = false;
    bool errorProne = false; /* one of the model's xNames */
    size_t x = 0;            /* its position among them */
    // Null unless factor is set. It points into the model's own fit, so the model must outlive
    // this struct.
    const FactorLevels *levels = nullptr;
    std::string base; /* a factor's base level, as the fit chose it */
};

// The names for an error message, separated by blanks. A model without variables gives "none", so
// that the message never ends in an empty list.
std::string modelVariableList(const PredictModel &model)
{
    std::vector<std::string> names = termsVariables(model.terms);
    names.insert(names.end(), model.xNames.begin(), model.xNames.end());
    std::string list;
    for (const std::string &name : names) list += (list.empty() ? "" : " ") + name;
    return list.empty() ? "none" : list;
}

// Looks name up in the model and throws InputError if it isn't there, so a returned variable is
// always known. option serves the messages only: it tells the user which option held the bad name.
ModelVariable modelVariable(const PredictModel &model, const std::string &name, const std::string &option)
{
    ModelVariable out;
    // The error-prone names come first and return at once: such a variable is continuous here,
    // with no levels or base, even if a term has a part of the same name.
    for (size_t j = 0; j < model.xNames.size(); ++j)
        if (model.xNames[j] == name) {
            out.known = out.errorProne = true;
            out.x = j;
            return out;
        }
    for (const Term &term : model.terms)
        for (const TermPart &part : term.parts)
            if (part.variable == name) {
                out.known = true;
                out.factor = part.factor;
            }
    if (!out.known)
        throw InputError(option + " " + echoQuoted(name) +
                         ": not a variable of the model (its variables: " + modelVariableList(model) + ")");
    if (!out.factor) return out;
    for (const FactorLevels &levels : model.fit.factors)
        if (levels.variable == name) out.levels = &levels;
    // The first part with a base that isn't empty decides; later terms with the same factor don't
    // replace it.
    for (const EstimatesTerm &term : model.fit.terms)
        for (const EstimatesPart &part : term.parts)
            if (part.variable == name && part.factor && out.base.empty()) out.base = part.base;
    // Callers dereference levels and set the base without a check of their own, so a factor
    // without either must stop here.
    if (out.levels == nullptr || out.base.empty())
        throw InputError("the estimates file has no levels or base of the factor " + echoQuoted(name));
    return out;
}

/* What a margin is evaluated at: the data with the --at values set, and
 * the error-prone columns with theirs. */
struct Scenario {
    Dataset data;
    // One column for each of the model's xNames, in their order, which is what ModelVariable::x
    // indexes.
    std::vector<Column> x;
    std::string label; /* "x=1 g=2" */
};

// Up to ten significant digits without trailing zeros, so a group of value 2.0 is labelled "2" and
// 0.5 stays "0.5".
std::string shortNumber(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%.10g", value);
    return text;
}

/* Sets variable to value (a number, or a factor's level name) on every
 * row of scenario. */
void setValue(const PredictModel &model, Scenario &scenario, const std::string &name,
              const std::string &value, const std::string &option)
{
    const ModelVariable variable = modelVariable(model, name, option);
    double number = NAN;
    if (variable.factor) {
        // The level is compared as text, also for a factor with numeric levels: with levels 1 and
        // 2, "2" matches but "2.0" is refused.
        const std::vector<std::string> &levels = variable.levels->names;
        if (std::find(levels.begin(), levels.end(), value) == levels.end()) {
            std::string list;
            for (const std::string &level : levels) list += (list.empty() ? "" : " ") + level;
            throw InputError(option + " " + echoQuoted(name + "=" + value) + ": " + echoQuoted(value) +
                             " is no level of the factor " + echoName(name) +
                             " in the fit (its levels: " + list + ")");
        }
    }
    // Only a text factor skips this; a numeric factor has passed the level check and still needs
    // its number for the fill below.
    if (!variable.factor || !variable.levels->text) {
        char *end = nullptr;
        number = std::strtod(value.c_str(), &end);
        // All of the text must be consumed: "3x" stops at the x and is refused. Empty text needs
        // its own test, since there strtod stops at the terminator too. isfinite refuses "nan",
        // "inf" and an overflow such as 1e999.
        if (value.empty() || *end != '\0' || !std::isfinite(number))
            throw InputError(option + " " + echoQuoted(name + "=" + value) + ": " + echoQuoted(value) +
                             " is no number");
    }
    // These values live in scenario.x and not in the dataset, so the data's columns are left
    // alone.
    if (variable.errorProne) {
        std::fill(scenario.x[variable.x].begin(), scenario.x[variable.x].end(), number);
        return;
    }
    // The position is used without a check, so the data must hold the variable as a column.
    const size_t v = static_cast<size_t>(dataFind(scenario.data, name));
    if (variable.factor && variable.levels->text) {
        std::vector<std::string> &texts = scenario.data.levels[v];
        auto found = std::find(texts.begin(), texts.end(), value);
        // A text column stores positions in its level list. A level of the fit that the data lacks
        // gets the next position: with texts {a, c}, b becomes 2 and is then appended. The
        // position is taken before push_back, which may invalidate found. The list belongs to this
        // scenario's copy, so other scenarios don't see the new entry.
        number = static_cast<double>(found - texts.begin());
        if (found == texts.end()) texts.push_back(value);
    }
    std::fill(scenario.data.columns[v].begin(), scenario.data.columns[v].end(), number);
}

/* "VAR=VALUES" into the variable and its values (blanks or commas). */
std::pair<std::string, std::vector<std::string>> atValues(const std::string &text)
{
    // Splits at the first equals sign; "=1" has no variable and is refused like a text without the
    // sign. "x=1 2 3" gives x with the values 1, 2 and 3.
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        throw InputError("--at " + echoQuoted(text) + ": write VAR=VALUES, as --at \"x=1 2 3\"");
    const std::vector<std::string> values = planNames({text.substr(equals + 1)});
    if (values.empty()) throw InputError("--at " + echoQuoted(text) + ": no values after =");
    return {text.substr(0, equals), values};
}

/* mu, d mu / d eta and, with second, d2 mu / d eta2 at eta. */
struct Means {
    Column mu, dmu, d2mu;
};

// Evaluates the plug-in at eta, one entry per row of the sample. Without second, d2mu stays empty
// and must not be indexed; predictive margins and contrasts need only mu and dmu, and so save two
// more evaluations.
Means meansAt(const PredictModel &model, const Sample &sample, const Column &eta, bool second)
{
    const size_t p = model.fit.names.size();
    Fitted fitted = formulaFitted(model.plan, sample, eta, p);
    Means out{fitted.mu, fitted.dmu, {}};
    if (!second) return out;
    Column step(eta.size()), up(eta.size()), down(eta.size());
    for (size_t i = 0; i < eta.size(); ++i) {
        // The step grows with eta but has a floor for small values: eta = 3 gives 1.8e-5, while
        // eta = 0.2 gives 6e-6. Without the floor, eta = 0 would have a step of zero and the
        // quotient below would divide by it.
        step[i] = SECOND_DERIVATIVE_STEP * std::max(1.0, std::fabs(eta[i]));
        up[i] = eta[i] + step[i];
        down[i] = eta[i] - step[i];
    }
    // Differences the plug-in's first derivative instead of taking a second difference of mu,
    // which would lose far more digits to rounding.
    const Column a = formulaFitted(model.plan, sample, up, p).dmu,
                 b = formulaFitted(model.plan, sample, down, p).dmu;
    out.d2mu.resize(eta.size());
    for (size_t i = 0; i < eta.size(); ++i) out.d2mu[i] = (a[i] - b[i]) / (2.0 * step[i]);
    return out;
}

/* A margin's estimate and gradient, summed over rows and then divided by
 * their count. */
struct Sums {
    double estimate = 0.0;
    // One entry per coefficient of the fit. It must have its full size before rows are added, as
    // addMargin only adds to existing entries.
    std::vector<double> gradient;
};

/* Adds sign x the predictive margin's terms of the rows to sums. */
void addMargin(const std::vector<Column> &X, const Means &at, const std::vector<size_t> &rows, double sign,
               Sums &sums)
{
    for (size_t i : rows) {
        sums.estimate += sign * at.mu[i];
        // The chain rule: mu depends on coefficient k through eta, whose derivative is the design
        // column X[k], so row i adds dmu[i] * X[k][i].
        for (size_t k = 0; k < X.size(); ++k) sums.gradient[k] += sign * at.dmu[i] * X[k][i];
    }
}

/* Fills the margin's se, z, p and interval from its gradient. */
void finish(Margin &margin, const Sums &sums, const EstimatesFit &fit, double level)
{
    const double count = static_cast<double>(margin.n);
    margin.estimate = sums.estimate / count;
    // Without a covariance only the estimate is set; the other fields keep the values that Margin
    // starts with.
    if (!fit.haveCov) return;
    const size_t p = sums.gradient.size();
    double v = 0.0;
    // The delta method's variance, gradient' * cov * gradient. The gradient is still a sum over
    // rows, so the root is divided by the count afterwards: v = 16 over 8 rows gives a standard
    // error of 0.5.
    for (size_t a = 0; a < p; ++a)
        for (size_t c = 0; c < p; ++c) v += sums.gradient[a] * fit.cov[a][c] * sums.gradient[c];
    // Rounding can leave a variance of about zero slightly negative, and its root would be NaN.
    margin.se = std::sqrt(std::max(v, 0.0)) / count;
    margin.z = margin.estimate / margin.se;
    // Two-sided, from the upper tail of |z|: Student's t if the fit has degrees of freedom, the
    // normal otherwise. The interval gets the same df, so that it and p agree.
    margin.p = 2.0 * (fit.df > 0.0 ? distTQ(std::fabs(margin.z), fit.df) : distNormalQ(std::fabs(margin.z)));
    const double half = predictCritical(level, fit.df) * margin.se;
    margin.lower = margin.estimate - half;
    margin.upper = margin.estimate + half;
}

/* The groups of --over: each value's rows (positions in the sample),
 * ascending (texts as factor levels sort). */
std::vector<std::pair<std::string, std::vector<size_t>>> overGroups(const Dataset &data, const Sample &sample,
                                                                    const std::string &over)
{
    std::vector<std::pair<std::string, std::vector<size_t>>> groups;
    // Without --over there is a single group of every sample row with an empty label, so the
    // caller needs no separate case.
    if (over.empty()) {
        std::vector<size_t> all(sample.n());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        groups.push_back({"", all});
        return groups;
    }
    const size_t v = static_cast<size_t>(dataFind(data, over));
    std::map<double, std::vector<size_t>> byValue;
    for (size_t i = 0; i < sample.n(); ++i) {
        // sample.rows turns a position in the sample into a row of the data. The groups keep the
        // position i, because the means and design columns are indexed by it.
        const double value = data.columns[v][sample.rows[i]];
        // A row with no --over value joins no group, so the groups' counts can add up to less than
        // the result's n. A NaN key would also break the map's ordering.
        if (!std::isnan(value)) byValue[value].push_back(i);
    }
    for (const auto &group : byValue)
        groups.push_back({over + "=" +
                              (data.isText(v) ? data.levels[v][static_cast<size_t>(group.first)]
                                              : shortNumber(group.first)),
                          group.second});
    // The map has ordered text values by their stored position, not by their text, so they are
    // sorted again here. The comparison skips the "over=" prefix: for g it starts at character 2
    // of "g=a".
    if (data.isText(v))
        std::sort(groups.begin(), groups.end(), [&](const auto &a, const auto &b) {
            return termsTextBefore(a.first.substr(over.size() + 1), b.first.substr(over.size() + 1));
        });
    return groups;
}

/* The scenarios of the --at options: every combination of their values,
 * the first option's outermost. */
std::vector<Scenario> scenarios(const PredictModel &model, const Dataset &data, const PredictData &at,
                                const std::vector<std::string> &options)
{
    // Starts from one unchanged scenario with an empty label, which is also the whole result when
    // there is no --at.
    std::vector<Scenario> out(1);
    out[0].data = data;
    out[0].x = at.x;
    for (const std::string &option : options) {
        const auto parsed = atValues(option);
        // Called for its error alone: an unknown variable is refused before any scenario is
        // copied.
        modelVariable(model, parsed.first, "--at");
        std::vector<Scenario> next;
        for (const Scenario &scenario : out)
            for (const std::string &value : parsed.second) {
                // Each combination owns a full copy of the data, so memory grows with the product
                // of the value counts. "x=1 2" and then "g=3 4" give x=1 g=3, x=1 g=4, x=2 g=3 and
                // x=2 g=4.
                Scenario one = scenario;
                setValue(model, one, parsed.first, value, "--at");
                one.label += (one.label.empty() ? "" : " ") + parsed.first + "=" + value;
                next.push_back(std::move(one));
            }
        out = std::move(next);
    }
    return out;
}

} // namespace

// Margins come out by scenario, then by --over group, then by --dydx variable in the order
// requested, and for a factor by level. marginsTable and marginsJson keep that order.
MarginsResult marginsCompute(const PredictModel &model, const Dataset &data, const MarginsRequest &request)
{
    const EstimatesFit &fit = model.fit;
    const size_t p = fit.names.size();
    MarginsResult result;
    result.level = request.level > 0.0 ? request.level : fit.level;
    result.vce = fit.vce;
    result.haveCov = fit.haveCov;
    result.df = fit.df;
    result.effects = !request.dydx.empty();
    std::vector<ModelVariable> effects;
    // Parallel to request.dydx: effects[e] describes the variable named at the same position.
    for (const std::string &name : request.dydx) effects.push_back(modelVariable(model, name, "--dydx"));
    // The sample comes from the data as read, before any --at value is set, so every scenario
    // averages over the same rows.
    const PredictData at = predictData(model, data);
    result.n = at.sample.n();
    if (result.n == 0) throw InputError("no row of the data has every variable of the model");
    // Groups also come from the data as read: setting the --over variable with --at changes the
    // evaluation but not which rows belong to a group.
    const auto groups = overGroups(data, at.sample, request.over);
    for (const Scenario &scenario : scenarios(model, data, at, request.at)) {
        const std::vector<Column> X = predictColumns(model, scenario.data, at, scenario.x);
        const Means means =
            meansAt(model, at.sample, predictEta(X, at.sample.offset, fit.beta), result.effects);
        for (const auto &group : groups) {
            Margin margin;
            margin.at = scenario.label;
            margin.over = group.first;
            margin.n = group.second.size();
            if (!result.effects) {
                Sums sums{0.0, std::vector<double>(p, 0.0)};
                addMargin(X, means, group.second, 1.0, sums);
                margin.kind = "margin";
                margin.term = "margin";
                finish(margin, sums, fit, result.level);
                result.margins.push_back(margin);
                continue;
            }
            for (size_t e = 0; e < effects.size(); ++e) {
                const ModelVariable &variable = effects[e];
                const std::string &name = request.dydx[e];
                if (!variable.factor) {
                    // Given the variable's name, predictColumns yields the design columns'
                    // derivatives in it. For a column x*w differentiated in x, that is w.
                    const std::vector<Column> D = predictColumns(model, scenario.data, at, scenario.x, name);
                    Sums sums{0.0, std::vector<double>(p, 0.0)};
                    for (size_t i : group.second) {
                        double slope = 0.0;
                        // d eta / d x of this row. Times dmu it is the row's marginal effect: dmu
                        // = 0.25 and a slope of 2 add 0.5 to the estimate.
                        for (size_t k = 0; k < p; ++k) slope += fit.beta[k] * D[k][i];
                        sums.estimate += means.dmu[i] * slope;
                        // The product rule on dmu * slope in coefficient k: dmu changes through
                        // eta, by d2mu * X, and the slope changes by D. This is the one use of
                        // d2mu.
                        for (size_t k = 0; k < p; ++k)
                            sums.gradient[k] += means.d2mu[i] * X[k][i] * slope + means.dmu[i] * D[k][i];
                    }
                    Margin one = margin;
                    one.kind = "dydx";
                    one.term = name;
                    finish(one, sums, fit, result.level);
                    result.margins.push_back(one);
                    continue;
                }
                /* a factor: the change of the mean from its base to each other level */
                Scenario base = scenario;
                // Starts from the scenario, so other variables keep their --at values, while a
                // value that --at gave this same factor is overwritten.
                setValue(model, base, name, variable.base, "--dydx");
                const std::vector<Column> Xb = predictColumns(model, base.data, at, base.x);
                const Means atBase =
                    meansAt(model, at.sample, predictEta(Xb, at.sample.offset, fit.beta), false);
                for (const std::string &level : variable.levels->names) {
                    if (level == variable.base) continue;
                    Scenario changed = scenario;
                    setValue(model, changed, name, level, "--dydx");
                    const std::vector<Column> Xl = predictColumns(model, changed.data, at, changed.x);
                    const Means atLevel =
                        meansAt(model, at.sample, predictEta(Xl, at.sample.offset, fit.beta), false);
                    // Level and base go into the same sums with opposite signs, so the gradient is
                    // that of the difference. The standard error then accounts for the covariance
                    // of the two means, which two separate margins could not give.
                    Sums sums{0.0, std::vector<double>(p, 0.0)};
                    addMargin(Xl, atLevel, group.second, 1.0, sums);
                    addMargin(Xb, atBase, group.second, -1.0, sums);
                    Margin one = margin;
                    one.kind = "contrast";
                    one.term = level + "." + name;
                    finish(one, sums, fit, result.level);
                    result.margins.push_back(one);
                }
            }
        }
    }
    return result;
}

// Labels are built first because the longest one sets the width of the first column, and with it
// the rules and the header.
std::string marginsTable(const MarginsResult &result)
{
    std::vector<std::string> labels;
    size_t width = LABEL_WIDTH;
    for (const Margin &margin : result.margins) {
        std::string label = margin.term;
        if (!margin.at.empty()) label += " at " + margin.at;
        if (!margin.over.empty()) label += " if " + margin.over;
        labels.push_back(label);
        width = std::max(width, label.size());
    }
    char line[256];
    std::string text = result.effects ? "Average marginal effects" : "Predictive margins";
    // The title and the padded caption fill 60 characters together, so the count ends in the same
    // column under either title: 24 + 36 for effects, 18 + 42 for margins.
    snprintf(line, sizeof line, "%*s = %10zu\n", static_cast<int>(60 - text.size()), "Number of obs",
             result.n);
    text += line;
    text += std::string("Expression:  ") +
            (result.effects ? "d mu / d x (a factor: the change from its base level), " : "") +
            "mean over the rows\nCovariance:  " + result.vce +
            (result.haveCov ? " (delta method)" : ": no standard errors") + "\n\n";
    char level[32];
    snprintf(level, sizeof level, "%g", result.level);
    const std::string rule(width + 1, '-');
    // Each of the six numbers takes a blank and its width, 66 characters in all; the rule runs two
    // further.
    const std::string numbers(6 * (NUMBER_WIDTH + 1) + 2, '-');
    text += rule + "+" + numbers + "\n";
    // The interval's heading is passed as an argument, so its percent sign is not read as a
    // format. At level 95, "[95% conf." is exactly 10 characters and fills its column.
    snprintf(line, sizeof line, "%*s | %*s %*s %*s %*s %*s %*s\n", static_cast<int>(width), "", NUMBER_WIDTH,
             result.effects ? "dy/dx" : "Margin", NUMBER_WIDTH, "Std. err.", NUMBER_WIDTH,
             result.df > 0.0 ? "t" : "z", NUMBER_WIDTH, result.df > 0.0 ? "P>|t|" : "P>|z|", NUMBER_WIDTH,
             (std::string("[") + level + "% conf.").c_str(), NUMBER_WIDTH, "interval]");
    text += line;
    text += rule + "+" + numbers + "\n";
    for (size_t m = 0; m < result.margins.size(); ++m) {
        const Margin &margin = result.margins[m];
        std::string row = std::string(width - std::min(width, labels[m].size()), ' ') + labels[m] + " |";
        for (double value : {margin.estimate, margin.se, margin.z, margin.p, margin.lower, margin.upper}) {
            // A cell wider than the column is kept whole; the min below keeps the unsigned
            // subtraction from wrapping around.
            const std::string cell = reportNumber(value, NUMBER_WIDTH);
            row += " " +
                   std::string(
                       static_cast<size_t>(NUMBER_WIDTH) - std::min<size_t>(NUMBER_WIDTH, cell.size()), ' ') +
                   cell;
        }
        text += row + "\n";
    }
    text += rule + "+" + numbers + "\n";
    return text;
}

ordered_json marginsJson(const MarginsResult &result)
{
    // JSON has no NaN or infinity, so such a value, for example z when the standard error is zero,
    // becomes null.
    const auto number = [](double value) {
        return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
    };
    ordered_json out = ordered_json::object();
    out["command"] = "margins";
    out["effects"] = result.effects;
    out["level"] = result.level;
    out["n"] = result.n;
    out["vce"] = result.vce;
    // Null tells a reader that the normal distribution was used, the same test as in finish.
    out["df"] = result.df > 0.0 ? ordered_json(result.df) : ordered_json(nullptr);
    ordered_json margins = ordered_json::array();
    // The list of pairs becomes one object per margin, and ordered_json keeps its keys as written
    // here. Labels that don't apply stay as empty strings.
    for (const Margin &margin : result.margins)
        margins.push_back({{"kind", margin.kind},
                           {"term", margin.term},
                           {"at", margin.at},
                           {"over", margin.over},
                           {"n", margin.n},
                           {"estimate", number(margin.estimate)},
                           {"se", number(margin.se)},
                           {"z", number(margin.z)},
                           {"p", number(margin.p)},
                           {"lower", number(margin.lower)},
                           {"upper", number(margin.upper)}});
    out["margins"] = margins;
    return out;
}

std::string marginsRun(const MarginsRequest &request)
{
    const PredictModel model = predictModel(estimatesRead(request.estimates));
    // Checks the names before the data is read, so that a mistyped variable fails early;
    // marginsCompute looks them up again for its own use.
    for (const std::string &name : request.dydx) modelVariable(model, name, "--dydx");
    const Dataset data = predictRead(model, request.data, {{"--over", request.over}});
    const MarginsResult result = marginsCompute(model, data, request);
    // Names and labels may hold bytes that are not valid UTF-8. With the replace handler dump
    // substitutes them, where its default would throw.
    if (request.json)
        return marginsJson(result).dump(REPORT_JSON_INDENT, ' ', false,
                                        ordered_json::error_handler_t::replace) +
               "\n";
    return marginsTable(result);
}

} // namespace kcli
