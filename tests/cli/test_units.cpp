// The command's modules in-process: name-to-code mappings, the plug-in's
// formulas on a sample, the host layout each routine is given, the table's number format and the extrapolant fits
// of the plot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "echo.h"
#include "formula.h"
#include "layout.h"
#include "model.h"
#include "plan.h"
#include "plot.h"
#include "report.h"
#include "sample.h"
#include "support.h"

namespace {

using namespace kcli;

struct FamilyCase {
    const char *family;
    int code;
    double arg;
    const char *canonical; /* the default link's name */
    int link;
    double lnkarg;
};

TEST(Echo, InputsAreQuotedOnOneLineAndCutWithTheirLength)
{
    std::string accents;
    for (int i = 0; i < 70; ++i) accents += "\xc3\xa9"; /* e with an acute accent, 2 bytes */
    const std::string stray(1000, '\x98');          /* UTF-8 continuation bytes with no lead */
    const struct {
        std::string shown, expected;
    } cases[] = {
        {echoQuoted("age > 1"), "\"age > 1\""},
        {echoQuoted("a\nb\tc\r"), "\"a\\nb\\tc\\r\""},
        {echoQuoted(std::string(100, 'a')), "\"" + std::string(60, 'a') + "...\" (100 characters)"},
        {echoQuoted(accents), "\"" + accents.substr(0, 120) + "...\" (70 characters)"},
        {echoQuoted(stray), "\"" + stray.substr(0, 60) + "...\" (1000 characters)"},
        {echoAround(std::string(50, 'a') + "#" + std::string(100, 'b'), 50),
         "\"..." + std::string(30, 'a') + "#" + std::string(29, 'b') + "...\" (151 characters)"},
        {echoAround(std::string(100, 'a') + "#", 100), "\"..." + std::string(59, 'a') + "#\" (101 characters)"},
        {echoName("race"), "race"},
        {echoName("two\nlines"), "\"two\\nlines\""},
        {echoName(std::string(61, 'v')), "\"" + std::string(60, 'v') + "...\" (61 characters)"},
        {echoLine(std::string(1200, 'x')), std::string(1000, 'x') + "... (1200 characters)"},
        {std::to_string(echoPosition("\xc3\xa2ge > 1", 3)), "3"},
        {std::to_string(echoPosition(stray, 10)), "11"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.shown, c.expected);
}

TEST(Model, FamiliesAndTheirCanonicalLinks)
{
    const std::vector<FamilyCase> cases = {
        {"gaussian", FAMILY_GAUSSIAN, 0.0, "identity", LINK_IDENTITY, 0.0},
        {"bernoulli", FAMILY_BERNOULLI, 0.0, "logit", LINK_LOGIT, 0.0},
        {"binomial:12", FAMILY_BINOMIAL, 12.0, "logit", LINK_LOGIT, 0.0},
        {"poisson", FAMILY_POISSON, 0.0, "log", LINK_LOG, 0.0},
        {"gamma", FAMILY_GAMMA, 0.0, "reciprocal", LINK_RECIPROCAL, 0.0},
        {"igaussian", FAMILY_IGAUSSIAN, 0.0, "power:-2", LINK_POWER, -2.0},
        {"nbinomial:0.5", FAMILY_NBINOMIAL, 0.5, "nbinomial:0.5", LINK_NBINOMIAL, 0.5},
        {"nbinomial", FAMILY_NBINOMIAL, 1.0, "nbinomial:1", LINK_NBINOMIAL, 1.0},
        {"power:1.5", FAMILY_POWER, 1.5, "power:-0.5", LINK_POWER, -0.5},
        {"power:0", FAMILY_POWER, 0.0, "power:1", LINK_POWER, 1.0},
    };
    for (const FamilyCase &c : cases) {
        SCOPED_TRACE(c.family);
        ModelPart family = modelFamily(c.family);
        EXPECT_EQ(family.code, c.code);
        EXPECT_EQ(family.arg, c.arg);
        ModelPart link = modelLink("", family);
        EXPECT_EQ(link.name, c.canonical);
        EXPECT_EQ(link.code, c.link);
        EXPECT_EQ(link.arg, c.lnkarg);
    }
    EXPECT_THROW(modelFamily("power:1"), InputError);
    EXPECT_THROW(modelFamily("poisson:2"), InputError);
    EXPECT_THROW(modelFamily("nbinomial:-1"), InputError);
}

TEST(Model, LinkNamesAndParameters)
{
    const ModelPart nb = modelFamily("nbinomial:0.25");
    const ModelPart gaussian = modelFamily("gaussian");
    const struct {
        const char *text;
        const ModelPart *family;
        int code;
        double arg;
    } cases[] = {
        {"identity", &gaussian, LINK_IDENTITY, 0.0}, {"logit", &gaussian, LINK_LOGIT, 0.0},
        {"log", &gaussian, LINK_LOG, 0.0},           {"nbinomial", &nb, LINK_NBINOMIAL, 0.25},
        {"nbinomial", &gaussian, LINK_NBINOMIAL, 1.0}, {"logc", &gaussian, LINK_LOGC, 0.0},
        {"loglog", &gaussian, LINK_LOGLOG, 0.0},     {"cloglog", &gaussian, LINK_CLOGLOG, 0.0},
        {"probit", &gaussian, LINK_PROBIT, 0.0},     {"reciprocal", &gaussian, LINK_RECIPROCAL, 0.0},
        {"power", &gaussian, LINK_POWER, 1.0},       {"power:-2", &gaussian, LINK_POWER, -2.0},
        {"opower:0.5", &gaussian, LINK_OPOWER, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ModelPart link = modelLink(c.text, *c.family);
        EXPECT_EQ(link.code, c.code);
        EXPECT_EQ(link.arg, c.arg);
    }
    EXPECT_THROW(modelLink("logit:2", gaussian), InputError);
}

TEST(Model, CovarianceCodesOfEachRoutine)
{
    const struct {
        Routine routine;
        const char *name;
        int code;
        bool modelBased;
    } cases[] = {
        {ROUTINE_GLM, "", 5, true},          {ROUTINE_GLM, "irls", 0, true},
        {ROUTINE_GLM, "eim", 2, true},       {ROUTINE_GLM, "robust", 6, false},
        {ROUTINE_GLM, "robust-eim", 7, false}, {ROUTINE_GLM, "bootstrap", 1, false},
        {ROUTINE_RCAL, "", 9, false},        {ROUTINE_RCAL, "sandwich-model", 8, false},
        {ROUTINE_RCAL, "eim", 2, true},      {ROUTINE_RCAL, "irls", 0, true},
        {ROUTINE_SIMEX, "", 0, false},       {ROUTINE_SIMEX, "bootstrap", 1, false},
        {ROUTINE_IVREG, "", 3, false},       {ROUTINE_IVREG, "murphy-topel", 4, false},
        {ROUTINE_IVREG, "irls", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(routineName(c.routine)) + " " + c.name);
        Covariance vce = modelCovariance(c.routine, c.name);
        EXPECT_EQ(vce.code, c.code);
        EXPECT_EQ(vce.modelBased, c.modelBased);
    }
    EXPECT_THROW(modelCovariance(ROUTINE_SIMEX, "oim"), InputError);
}

TEST(Formula, ThePluginsMeansBoundsAndStatisticsOnASample)
{
    // The plug-in's functions run in-process on a sample: its link round
    // trip, the family's bounds (counted), the variance and the statistics.
    Plan plan;
    plan.family = modelFamily("gaussian");
    for (const char *name : {"identity", "logit", "log", "nbinomial:0.5", "logc", "loglog", "cloglog", "reciprocal",
                             "power:-2", "power:0.5", "power:0", "opower:0", "opower:0.5"}) {
        plan.link = modelLink(name, plan.family);
        Sample one;
        one.rows = {0};
        one.y = {0.5};
        one.weight = one.rweight = one.trials = {1.0};
        one.offset = {0.0};
        const Fitted fitted = formulaFitted(plan, one, {formulaLink(plan, 0.2385)}, 0);
        EXPECT_NEAR(fitted.mu[0], 0.2385, 1e-14) << name;
    }
    plan.family = modelFamily("binomial");
    plan.link = modelLink("probit", plan.family);
    Sample sample;
    sample.rows = {0, 1, 2};
    sample.y = {1.0, 4.0, 5.0};
    sample.trials = {5.0, 5.0, 5.0};
    sample.weight = {1.0, 2.0, 1.0};
    sample.rweight = {1.0, 1.0, 3.0};
    sample.offset = {0.0, 0.0, 0.0};
    const Fitted fitted = formulaFitted(plan, sample, {0.0, 50.0, -50.0}, 1);
    EXPECT_DOUBLE_EQ(fitted.mu[0], 2.5);
    EXPECT_DOUBLE_EQ(fitted.mu[1], 4.9999);
    EXPECT_DOUBLE_EQ(fitted.mu[2], 0.0001);
    EXPECT_EQ(fitted.atBounds, 2u);
    EXPECT_DOUBLE_EQ(fitted.var[0], 2.5 * 0.5);
    const double x2 = 1.5 * 1.5 / 1.25 + 2.0 * std::pow(4.0 - 4.9999, 2) / (4.9999 * 0.0001 / 5.0) +
                      3.0 * std::pow(5.0 - 0.0001, 2) / (0.0001 * (1.0 - 0.0001 / 5.0));
    EXPECT_NEAR(fitted.pearson, x2, 1e-9 * x2);
    EXPECT_NEAR(fitted.dispersion, x2 / (5.0 - 1.0), 1e-9 * x2);
}

/* A sample of n observations with pz error-free covariates and, per
 * error-prone covariate, the given number of replicate variables. */
Sample sampleOf(size_t n, size_t pz, const std::vector<size_t> &replicates)
{
    Sample sample;
    for (size_t i = 0; i < n; ++i) sample.rows.push_back(i);
    sample.y.assign(n, 1.0);
    for (size_t j = 0; j < pz; ++j) {
        sample.zNames.push_back("z" + std::to_string(j + 1));
        sample.z.push_back(Column(n, 2.0));
    }
    for (size_t j = 0; j < replicates.size(); ++j) {
        sample.xNames.push_back("x" + std::to_string(j + 1));
        sample.replicates.push_back(std::vector<Column>(replicates[j], Column(n, 3.0)));
    }
    sample.count.assign(n, replicates.empty() ? 0 : static_cast<int>(replicates[0]));
    sample.weight.assign(n, 1.0);
    sample.rweight.assign(n, 1.0);
    sample.offset.assign(n, 0.0);
    sample.trials.assign(n, 4.0);
    for (size_t i = 0; i < n; ++i) sample.cluster.push_back(static_cast<double>(i + 1));
    return sample;
}

Request requestFor(Routine routine, const char *family)
{
    Request request;
    request.routine = routine;
    request.family = family;
    request.errorProne = {{"x1", {"a", "b"}}};
    request.endogenous = {"x1"};
    request.instruments = {"t1"};
    return request;
}

TEST(Layout, ArgumentsVariablesAndMatricesOfEachRoutine)
{
    RunSettings settings;
    const double missing = 8.98846567431158e+307;
    {
        Plan plan = planMake(requestFor(ROUTINE_GLM, "binomial"));
        Layout layout = layoutBuild(plan, settings, sampleOf(10, 2, {}), missing);
        EXPECT_EQ(layout.args.size(), 19u);
        EXPECT_EQ(layout.args[13], "3"); /* nvars: y and two covariates */
        EXPECT_EQ(layout.variables.size(), 3u + 5u); /* weight, cluster, offset, k, rweight */
        EXPECT_EQ(layout.variables[6], Column(10, 4.0));
        EXPECT_EQ(layout.matrices.at("V").rows, 3);
    }
    {
        Plan plan = planMake(requestFor(ROUTINE_RCAL, "binomial"));
        Sample sample = sampleOf(10, 1, {2});
        sample.replicates[0][1][3] = std::numeric_limits<double>::quiet_NaN();
        sample.count[3] = 1;
        Layout layout = layoutBuild(plan, settings, sample, missing);
        EXPECT_EQ(layout.args.size(), 28u);
        EXPECT_EQ(layout.args[13], "3");  /* nvars: the coefficients */
        EXPECT_EQ(layout.args[26], "19"); /* nw: the replicate values present */
        /* y, z1, two replicates, two fillers, then k at pz + px + 5 = 7 */
        ASSERT_EQ(layout.variables.size(), 7u);
        EXPECT_EQ(layout.variables[3][3], missing);
        EXPECT_EQ(layout.variables[6], Column(10, 4.0));
        EXPECT_EQ(layout.matrices.at("w").cols, 2);
        EXPECT_EQ(layout.matrices.at("w").at(0, 1), 2.0);
        EXPECT_EQ(layout.matrices.at("sxz").rows, 1);
        EXPECT_EQ(layout.matrices.at("sxz").cols, 1);
    }
    {
        Plan plan = planMake(requestFor(ROUTINE_SIMEX, "gaussian"));
        Layout layout = layoutBuild(plan, settings, sampleOf(10, 1, {3}), missing);
        EXPECT_EQ(layout.args.size(), 31u);
        EXPECT_EQ(layout.variables.size(), 5u); /* y, z1, three replicates */
        const khost::Matrix &lambda = layout.matrices.at("lambda");
        EXPECT_EQ(lambda.rows, 1);
        EXPECT_EQ(lambda.cols, 5); /* the column count is the number of levels */
        /* the level estimates: one row per level, one column per coefficient */
        EXPECT_EQ(layout.args.back(), "lbeta");
        EXPECT_EQ(layout.matrices.at("lbeta").rows, 5);
        EXPECT_EQ(layout.matrices.at("lbeta").cols, layout.p);
        EXPECT_EQ(lambda.at(0, 0), 0.0);
        EXPECT_EQ(lambda.at(0, 4), 2.0);
    }
    {
        Plan plan = planMake(requestFor(ROUTINE_IVREG, "gaussian"));
        Sample sample = sampleOf(10, 1, {});
        sample.xNames = {"x1"};
        sample.x = {Column(10, 5.0)};
        sample.tNames = {"t1"};
        sample.t = {Column(10, 6.0)};
        Layout layout = layoutBuild(plan, settings, sample, missing);
        EXPECT_EQ(layout.args.size(), 21u);
        EXPECT_EQ(layout.variables.size(), 4u + 5u);
        EXPECT_EQ(layout.variables[2], Column(10, 5.0));
        EXPECT_EQ(layout.variables[3], Column(10, 6.0));
    }
}

TEST(Sample, AnRcalSuuThatLeavesTheTrueCovariatesNoCovarianceIsRefused)
{
    // The replicate means of x are t (variance 1), those of v are t + d
    // with d small, two replicates each, so sxx is about [1 - a/2, 1 - c/2;
    // 1 - c/2, 1 - b/2] for Suu = [a, c; c, b].  Suu = [0.5, -0.5; -0.5,
    // 0.5] passes the check of each diagonal alone but leaves sxx
    // indefinite; Suu = 0 leaves the covariance of the means.
    const std::vector<double> t = {-1.5, -0.5, 0.5, 1.5, -1.0, 1.0, 0.0, 0.0};
    Dataset data;
    data.names = {"y", "a1", "a2", "b1", "b2"};
    data.columns.assign(5, Column());
    for (size_t i = 0; i < t.size(); ++i) {
        const double e = 0.3 * (static_cast<double>(i % 3) - 1.0), f = 0.2 * (static_cast<double>(i % 2) - 0.5);
        const double d = i == 2 || i == 5 ? 0.15 : -0.05;
        data.columns[0].push_back(0.4 * t[i] + 0.1 * static_cast<double>(i));
        data.columns[1].push_back(t[i] + e);
        data.columns[2].push_back(t[i] - e);
        data.columns[3].push_back(t[i] + d + f);
        data.columns[4].push_back(t[i] + d - f);
    }
    data.textAt.assign(5, "");
    data.rows = t.size();
    Request request;
    request.routine = ROUTINE_RCAL;
    request.response = "y";
    request.covariates = {"x", "v"};
    request.errorProne = {{"x", {"a1", "a2"}}, {"v", {"b1", "b2"}}};
    request.suu = "0.5,-0.5;-0.5,0.5";
    try {
        samplePick(request, planMake(request), data);
        ADD_FAILURE() << "accepted";
    } catch (const InputError &refusal) {
        EXPECT_NE(std::string(refusal.what()).find("more measurement error than the replicates allow"), std::string::npos)
            << refusal.what();
    }
    request.suu = "0,0;0,0";
    EXPECT_NO_THROW(samplePick(request, planMake(request), data));
}

TEST(Sample, TheCollinearityScreenIsRelativeToEachColumnsScale)
{
    // c = a + 2b is aliased; so is c plus a part of 1e-9 of its norm, and
    // either at any scale; a part of 1e-5 is kept.  A row of weight 0 does
    // not count: with it a column that differs only there is aliased.
    const Column a = {1.0, 2.5, -0.5, 3.0, 0.25, -1.5}, b = {0.3, -1.2, 2.2, 0.7, -0.4, 1.9};
    const Column wiggle = {1.0, -1.0, 0.5, 0.25, -0.75, 0.0};
    auto combination = [&](double part, double scale) {
        Column c(a.size());
        for (size_t i = 0; i < c.size(); ++i) c[i] = scale * (a[i] + 2.0 * b[i] + part * 10.0 * wiggle[i]);
        return c;
    };
    const Column ones(a.size(), 1.0);
    const struct {
        double part, scale;
        char aliased;
    } cases[] = {{0.0, 1.0, 1}, {1e-9, 1.0, 1}, {1e-9, 1e-12, 1}, {1e-9, 1e12, 1}, {1e-5, 1.0, 0}, {1e-5, 1e-12, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.part) + " at " + std::to_string(c.scale));
        EXPECT_EQ(sampleAliased({ones, a, b, combination(c.part, c.scale)}, ones),
                  std::vector<char>({0, 0, 0, c.aliased}));
    }
    Column lastDiffers = a;
    lastDiffers.back() += 1.0;
    Column weight = ones;
    EXPECT_EQ(sampleAliased({a, lastDiffers, Column(a.size(), 0.0)}, weight), std::vector<char>({0, 0, 1}));
    weight.back() = 0.0;
    EXPECT_EQ(sampleAliased({a, lastDiffers}, weight), std::vector<char>({0, 1}));
}

TEST(Report, NumbersFitTheirColumn)
{
    const struct {
        double value;
        const char *shown;
    } cases[] = {
        {0.5012345678, ".5012346"}, {-0.25, "-.25"},        {1234.56789, "1234.568"},
        {-123456.789, "-123456.8"}, {2.5e-8, "2.5e-08"},  {3.0, "3"},
        {NAN, "."},
    };
    for (const auto &c : cases) EXPECT_EQ(reportNumber(c.value, 9), c.shown) << c.value;
}

TEST(Report, LongNamesAreCutApartAndUtf8NamesKeepTheirColumns)
{
    Result result;
    result.model.response = "y";
    result.model.names = {"a_very_long_name_one", "a_very_long_name_two", "another_long_name",
                          "\xc3\xa9t\xc3\xa9", "_cons"};
    for (const std::string &name : result.model.names) {
        TableEntry entry;
        entry.name = entry.label = name;
        result.model.table.push_back(entry);
    }
    result.estimates.beta = {1.5, 2.5, 3.5, 4.5, 5.5};
    result.estimates.ok = true;
    const std::string table = reportTable(result);
    // the same first 11 characters: numbered; one of its own: cut; three
    // characters of five bytes: nine blanks before them
    for (const char *row : {"a_very_lon~1 |", "a_very_lon~2 |", "another_lon~ |", "         \xc3\xa9t\xc3\xa9 |"})
        EXPECT_NE(table.find(std::string("\n") + row), std::string::npos) << row << "\n" << table;
}

TEST(Report, ExtremeValuesStayInTheirColumns)
{
    // A standard error of 1e-16 (a z near 1e16), huge and tiny estimates,
    // an infinite and a missing estimate and a zero standard error: every
    // row keeps the rule's width and a blank before each column.
    Result result;
    result.model.response = "y";
    result.model.family = "gaussian";
    result.model.link = "identity";
    result.model.vce = "robust";
    result.model.names = {"tight", "huge", "tiny", "infinite", "missing", "exact", "_cons"};
    for (const std::string &name : result.model.names) {
        TableEntry entry;
        entry.name = entry.label = name;
        result.model.table.push_back(entry);
    }
    result.estimates.beta = {1.217463, -1.5e300, 2.5e-308, INFINITY, NAN, 3.0, -987654321.5};
    result.estimates.se = {1.637e-16, 2.0e-300, 3.0, 1.0, 1.0, 0.0, 1234.5};
    for (size_t j = 0; j < result.estimates.beta.size(); ++j) {
        result.intervals.lower.push_back(result.estimates.beta[j] -
                                         1.959963984540054 * result.estimates.se[j]);
        result.intervals.upper.push_back(result.estimates.beta[j] +
                                         1.959963984540054 * result.estimates.se[j]);
    }
    result.estimates.ok = result.estimates.haveSe = true;
    const std::string table = reportTable(result);
    expectGolden("table_extremes", table);
    const size_t columns[] = {14, 25, 37, 46, 54, 67}; /* where Coef., Std. Err., z, P>|z| and the bounds start */
    std::istringstream lines(table);
    std::string line, rule;
    size_t rows = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("---", 0) == 0) rule = line;
        if (line.find(" |") != 12 || line.find("Coef.") != std::string::npos) continue;
        ++rows;
        SCOPED_TRACE(line);
        EXPECT_EQ(line.size(), rule.size());
        for (size_t column : columns) EXPECT_EQ(line[column], ' ') << column;
    }
    EXPECT_EQ(rows, result.model.names.size());
}

// The plug-in's curve fit run in-process on one coefficient's levels: each
// form recovers the function it models, and a line gives the rational fit
// no start.
TEST(Formula, EachExtrapolantRecoversTheFunctionItModels)
{
    const std::vector<double> grid = {0.0, 0.5, 1.0, 1.5, 2.0};
    std::vector<double> line, parabola, rational;
    for (double l : grid) {
        line.push_back(1.0 - 0.5 * l);
        parabola.push_back(1.0 - 0.625 * l + 0.125 * l * l);
        rational.push_back(1.0 + 2.0 / (3.0 + l));
    }
    struct Case {
        int form;
        const std::vector<double> &values;
        double atMinusOne, tolerance;
    };
    const Case cases[] = {{SIMEX_LINEAR, line, 1.5, 1e-12},
                          {SIMEX_QUADRATIC, parabola, 1.75, 1e-12},
                          {SIMEX_RATIONAL, rational, 2.0, 1e-9}};
    for (const Case &c : cases) {
        FormulaCurve curve;
        ASSERT_TRUE(formulaExtrapolant(c.form, grid, c.values, &curve)) << c.form;
        EXPECT_EQ(curve.form, c.form);
        EXPECT_NEAR(formulaCurveAt(curve, -1.0), c.atMinusOne, c.tolerance) << c.form;
    }
    FormulaCurve curve;
    EXPECT_FALSE(formulaExtrapolant(SIMEX_RATIONAL, grid, line, &curve));
}

// The plug-in's extrapolants on R's own level estimates of the Gaussian
// case (tests/reference/simex/gaussian.json, tools/simex_gaussian_reference.R):
// the quadratic is R's lm to rounding, the rational R's least-squares fit
// (nls refined by its profile to 1e-15 in c; the plug-in's Newton steps end
// below 1e-10 relative, where they converge quadratically) where the
// plug-in's fit converges, which it does not for z.
TEST(Formula, ExtrapolantsAgreeWithRsSimexOnItsLevelEstimates)
{
    const nlohmann::json reference =
        nlohmann::json::parse(readFile(sourcePath("tests/reference/simex/gaussian.json")));
    const std::vector<double> grid = reference["lambda"];
    for (size_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(reference["names"][j].get<std::string>());
        std::vector<double> values;
        for (const auto &row : reference["theta"]) values.push_back(row[j]);
        FormulaCurve quadratic, rational;
        ASSERT_TRUE(formulaExtrapolant(SIMEX_QUADRATIC, grid, values, &quadratic));
        const double q = reference["quadratic"][j];
        EXPECT_NEAR(formulaCurveAt(quadratic, -1.0), q, 1e-12 * std::fabs(q));
        const bool converged = formulaExtrapolant(SIMEX_RATIONAL, grid, values, &rational);
        if (j == 0) {
            EXPECT_FALSE(converged);
            continue;
        }
        ASSERT_TRUE(converged);
        const double r = reference["rational"][j];
        EXPECT_NEAR(formulaCurveAt(rational, -1.0), r, 1e-10 * std::fabs(r));
    }
}

} // namespace
