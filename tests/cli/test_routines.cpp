// Every subcommand end to end on the example data: the CSV and the Stata
// file give the same JSON, each routine's own results are reported, and the
// SIMEX plot is well-formed SVG with one panel per coefficient.  A routine
// that this build of the plug-in does not have yet is skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cmath>
#include <string>
#include <vector>

#include "support.h"

namespace {

using nlohmann::json;

struct Command {
    const char *name;
    std::vector<std::string> args; /* after the subcommand and the data file */
};

const std::vector<Command> COMMANDS = {
    {"glm", {"y", "z1", "z2", "w1", "--vce", "robust", "--cluster", "cl"}},
    {"glm", {"count", "z1", "w1", "--family", "poisson", "--vce", "bootstrap", "--reps", "20"}},
    {"rcal", {"d", "z1", "z2", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli"}},
    {"simex", {"d", "z1", "z2", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--simulations", "20"}},
    {"ivreg", {"y", "z1", "z2", "--endog", "w1", "--inst", "t1", "t2"}},
};

Outcome runOn(const Command &command, const std::string &data, const std::vector<std::string> &more = {})
{
    std::vector<std::string> args = {command.name, data};
    args.insert(args.end(), command.args.begin(), command.args.end());
    args.insert(args.end(), more.begin(), more.end());
    return kestra(args);
}

TEST(Routines, CsvAndDtaGiveIdenticalJson)
{
    for (const Command &command : COMMANDS) {
        SCOPED_TRACE(command.name);
        Outcome csv = runOn(command, exampleCsv(), {"--json"});
        Outcome dta = runOn(command, exampleDta(), {"--json"});
        ASSERT_EQ(csv.status, 0) << csv.err;
        EXPECT_EQ(csv.out, dta.out);
        EXPECT_EQ(csv.err, dta.err);
    }
}

Outcome exampleRun(const Command &command, const std::vector<std::string> &more)
{
    return runOn(command, exampleCsv(), more);
}

TEST(Routines, RcalReportsItsMomentsAndTheErrorProneCovariateBeforeTheConstant)
{
    Outcome run = exampleRun(COMMANDS[2], {"--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    json out = run.json();
    EXPECT_EQ(out["names"], json({"z1", "z2", "x", "_cons"}));
    EXPECT_EQ(out["vce"], "sandwich");
    EXPECT_EQ(out["dropped"], 5); /* 3 with z1 missing, 2 without any replicate */
    const json &extra = out["extra"];
    EXPECT_EQ(extra["suu"].size(), 1u);
    EXPECT_EQ(extra["sxz"][0].size(), 2u);
    EXPECT_EQ(extra["szz"].size(), 2u);
    EXPECT_GT(extra["suu"][0][0].get<double>(), 0.0);
    EXPECT_GT(extra["nu"].get<double>(), 0.0);
    // The correction moves the error-prone coefficient away from the naive one.
    Outcome naive = kestra({"glm", exampleCsv(), "d", "z1", "z2", "w1", "--family", "bernoulli", "--json"});
    EXPECT_GT(std::fabs(out["beta"][2].get<double>()), std::fabs(naive.json()["beta"][2].get<double>()));
}

TEST(Routines, SimexGivesPerLevelEstimatesAndNoStandardErrorsWithoutBootstrap)
{
    Outcome run = exampleRun(COMMANDS[3], {"--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    json out = run.json();
    EXPECT_EQ(out["vce"], "none");
    EXPECT_TRUE(out["cov"].is_null());
    for (const json &se : out["se"]) EXPECT_TRUE(se.is_null());
    const json &extra = out["extra"];
    EXPECT_EQ(extra["lambda"], json({0.0, 0.5, 1.0, 1.5, 2.0}));
    EXPECT_EQ(extra["lbeta"].size(), 5u);
    EXPECT_EQ(extra["lbeta"][0].size(), 4u);
    EXPECT_EQ(extra["extrapolant"], "quadratic");
    Outcome table = exampleRun(COMMANDS[3], {});
    EXPECT_NE(table.out.find("No standard errors: SIMEX gives them by the bootstrap"), std::string::npos);
}

TEST(Routines, ASeedFromTheClockIsReportedAndRepeatsTheRun)
{
    // --seed 0 draws a seed in the plug-in's range 1 .. 2^31 - 2 and reports
    // it (the header, JSON's "seed"); --seed with that seed gives the same
    // results.  A seed given is not marked as drawn.
    const long long SEED_MAX = 2147483646;
    const std::vector<std::vector<std::string>> runs = {
        {"simex", exampleCsv(), "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--reps", "5"},
        {"glm", exampleCsv(), "y", "z1", "--vce", "bootstrap", "--reps", "20"},
    };
    for (const std::vector<std::string> &base : runs) {
        std::vector<std::string> clock = base;
        clock.insert(clock.end(), {"--seed", "0"});
        Outcome table = kestra(clock);
        ASSERT_EQ(table.status, 0) << table.err;
        const size_t at = table.out.find("Seed (clock)      = ");
        ASSERT_NE(at, std::string::npos) << table.out;
        clock.push_back("--json");
        Outcome drawn = kestra(clock);
        ASSERT_EQ(drawn.status, 0) << drawn.err;
        const json out = drawn.json();
        const long long seed = out["seed"];
        EXPECT_GE(seed, 1);
        EXPECT_LE(seed, SEED_MAX);
        std::vector<std::string> again = base;
        again.insert(again.end(), {"--seed", std::to_string(seed), "--json"});
        Outcome repeated = kestra(again);
        ASSERT_EQ(repeated.status, 0) << repeated.err;
        EXPECT_EQ(repeated.out, drawn.out) << base[0];
        again.pop_back();
        EXPECT_EQ(kestra(again).out.find("Seed (clock)"), std::string::npos);
    }
}

TEST(Routines, IvregOrdersTheEndogenousCovariateAfterTheErrorFreeOnes)
{
    Outcome run = exampleRun(COMMANDS[4], {"--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    json out = run.json();
    EXPECT_EQ(out["names"], json({"z1", "z2", "w1", "_cons"}));
    Outcome mt = exampleRun(COMMANDS[4], {"--vce", "murphy-topel", "--json"});
    ASSERT_EQ(mt.status, 0) << mt.err;
    EXPECT_TRUE(mt.json()["extra"].contains("mtdisp"));
}

TEST(Routines, TableTranscripts)
{
    const struct {
        const char *golden;
        const Command *command;
    } cases[] = {{"rcal_bernoulli", &COMMANDS[2]}, {"simex_bernoulli", &COMMANDS[3]}, {"ivreg_gaussian", &COMMANDS[4]}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.golden);
        Outcome run = exampleRun(*c.command, {});
        ASSERT_EQ(run.status, 0) << run.err;
        expectGolden(c.golden, run.out);
    }
}

/* Number of nodes an XPath expression selects in the document at path;
 * -1 when the file is not well-formed XML. */
int countNodes(const std::string &path, const char *expression)
{
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return -1;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(context, reinterpret_cast<const xmlChar *>("svg"),
                       reinterpret_cast<const xmlChar *>("http://www.w3.org/2000/svg"));
    xmlXPathObjectPtr found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(expression), context);
    int count = found != nullptr && found->nodesetval != nullptr ? found->nodesetval->nodeNr : 0;
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return count;
}

TEST(Routines, SimexPlotIsWellFormedSvgWithOnePanelPerCoefficient)
{
    TempDir dir;
    for (const char *extrapolant : {"quadratic", "linear", "rational"}) {
        SCOPED_TRACE(extrapolant);
        const std::string svg = dir.path(std::string(extrapolant) + ".svg");
        Outcome run = exampleRun(COMMANDS[3], {"--extrapolant", extrapolant, "--plot", svg});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(countNodes(svg, "/svg:svg"), 1);
        EXPECT_EQ(countNodes(svg, "//svg:g[@class='panel']"), 4);
        EXPECT_EQ(countNodes(svg, "//svg:g[@class='panel']/svg:circle[@class='level']"), 4 * 5);
        EXPECT_EQ(countNodes(svg, "//svg:g[@class='panel']/svg:rect[@class='simex']"), 4);
        EXPECT_EQ(countNodes(svg, "//svg:polyline[@class='extrapolant']"), 4);
    }
}

/* The attribute name of node as a number. */
double attribute(xmlNodePtr node, const char *name)
{
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    const double number = value != nullptr ? std::strtod(reinterpret_cast<const char *>(value), nullptr) : NAN;
    xmlFree(value);
    return number;
}

/* The element children of node named tag whose class is cls ("": any). */
std::vector<xmlNodePtr> children(xmlNodePtr node, const char *tag, const char *cls)
{
    std::vector<xmlNodePtr> found;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || std::string(reinterpret_cast<const char *>(child->name)) != tag) continue;
        xmlChar *value = xmlGetProp(child, reinterpret_cast<const xmlChar *>("class"));
        const bool match = *cls == '\0' || (value != nullptr && std::string(reinterpret_cast<const char *>(value)) == cls);
        xmlFree(value);
        if (match) found.push_back(child);
    }
    return found;
}

/* The points of every polyline of the curve in a panel (inside its clipping group). */
std::vector<std::pair<double, double>> curvePoints(xmlNodePtr panel)
{
    std::vector<std::pair<double, double>> points;
    for (xmlNodePtr group : children(panel, "g", ""))
        for (xmlNodePtr line : children(group, "polyline", "")) {
            xmlChar *value = xmlGetProp(line, reinterpret_cast<const xmlChar *>("points"));
            std::istringstream in(reinterpret_cast<const char *>(value));
            xmlFree(value);
            std::string pair;
            while (in >> pair) {
                const size_t comma = pair.find(',');
                points.push_back({std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1))});
            }
        }
    return points;
}

/* The SIMEX plot's marks at lambda = -1: with --vce bootstrap an interval
 * around the estimate, the JSON's extrapolant through the estimate, and in every panel the estimate's label inside the
 * plot area and off the curve (its box taken as 0.6 em a character, font
 * size 11, 9 px above the baseline and 3 below). */
TEST(Routines, SimexPlotMarksTheBootstrapIntervalAndKeepsItsLabelsInsideAndOffTheCurve)
{
    const double LABEL_CHAR = 6.6, ASCENT = 9.0, DESCENT = 3.0;
    TempDir dir;
    struct Case {
        std::vector<std::string> more;
        int intervals;
    };
    const Case cases[] = {
        {{"--vce", "bootstrap", "--boot-reps", "20"}, 4},
        {{"--extrapolant", "linear"}, 0},
        {{"--extrapolant", "rational"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.more.back());
        const std::string svg = dir.path("plot.svg");
        std::vector<std::string> more = c.more;
        more.insert(more.end(), {"--plot", svg, "--json"});
        Outcome run = exampleRun(COMMANDS[3], more);
        ASSERT_EQ(run.status, 0) << run.err;
        const json out = run.json();
        EXPECT_EQ(countNodes(svg, "//svg:g[@class='panel']/svg:g[@class='interval']"), c.intervals);
        xmlDocPtr doc = xmlReadFile(svg.c_str(), nullptr, XML_PARSE_NONET);
        ASSERT_NE(doc, nullptr);
        size_t j = 0;
        for (xmlNodePtr panel : children(xmlDocGetRootElement(doc), "g", "panel")) {
            SCOPED_TRACE(j);
            xmlNodePtr area = children(panel, "rect", "plot-area").at(0);
            const double left = attribute(area, "x"), top = attribute(area, "y");
            const double right = left + attribute(area, "width"), bottom = top + attribute(area, "height");
            xmlNodePtr label = children(panel, "text", "estimate").at(0);
            xmlChar *content = xmlNodeGetContent(label);
            const double width = LABEL_CHAR * static_cast<double>(xmlStrlen(content));
            xmlFree(content);
            const double x = attribute(label, "x"), y = attribute(label, "y");
            EXPECT_GE(x, left);
            EXPECT_LE(x + width, right);
            EXPECT_GE(y - ASCENT, top);
            EXPECT_LE(y + DESCENT, bottom);
            for (const auto &point : curvePoints(panel))
                EXPECT_FALSE(point.first >= x && point.first <= x + width && point.second >= y - ASCENT &&
                             point.second <= y + DESCENT)
                    << "the curve at " << point.first << "," << point.second << " crosses the label";
            /* the JSON's extrapolant gives the SIMEX estimate at lambda = -1 */
            const json &curve = out["extra"]["curves"][j];
            const std::string form = curve["form"];
            const double a = curve["a"], b = curve["b"];
            const double at = form == "a + b*lambda"             ? a - b
                              : form == "a + b/(c + lambda)"     ? a + b / (curve["c"].get<double>() - 1.0)
                                                                 : a - b + curve["c"].get<double>();
            EXPECT_NEAR(at, out["beta"][j].get<double>(), 1e-6 * std::fabs(at)) << form;
            if (c.intervals > 0) {
                /* the bar spans the command's own interval */
                xmlNodePtr bar = children(children(panel, "g", "interval").at(0), "line", "").at(0);
                const double lower = out["lower"][j], upper = out["upper"][j], beta = out["beta"][j];
                const double length = attribute(bar, "y2") - attribute(bar, "y1");
                xmlNodePtr mark = children(panel, "rect", "simex").at(0);
                const double centre = attribute(mark, "y") + 4.0;
                /* pixels per unit from the mark and the bar's ends */
                EXPECT_NEAR((attribute(bar, "y2") - centre) / length, (beta - lower) / (upper - lower), 1e-3);
            }
            ++j;
        }
        EXPECT_EQ(j, 4u);
        xmlFreeDoc(doc);
    }
}

/* The Gaussian case of tests/reference/simex (tools/simex_gaussian_reference.R):
 * the rational fit converges for x but not for z. */
std::vector<std::string> gaussianSimex(const std::string &extrapolant, const std::vector<std::string> &more = {})
{
    std::vector<std::string> args = {"simex", sourcePath("tests/reference/simex/gaussian.csv"), "y", "z", "x",
                                     "--me", "x=w1 w2", "--extrapolant", extrapolant};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

/* Every extrapolant's curve, in the JSON and in the plot, is the one its
 * estimate came from: its value at lambda = -1 is the estimate to rounding,
 * and the drawn line ends on the estimate's mark (the picture's
 * coordinates have two decimals).  Under rational-each each curve names
 * its form, in the JSON and in its panel's title. */
TEST(Routines, SimexCurvesPassThroughTheirEstimates)
{
    struct Case {
        std::vector<std::string> args;
        bool eachForm;
    };
    std::vector<Case> cases;
    for (const char *extrapolant : {"quadratic", "linear", "rational", "rational-each"})
        cases.push_back({gaussianSimex(extrapolant), std::string(extrapolant) == "rational-each"});
    /* a run whose rational curves a second fit of another algorithm had
     * put elsewhere than the estimate of _cons */
    cases.push_back({{"simex", exampleCsv(), "d", "z1", "z2", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli",
                      "--simulations", "20", "--seed", "2", "--extrapolant", "rational"},
                     false});
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string svg = dir.path("plot.svg");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--plot", svg, "--json"});
        Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const json out = run.json();
        const json &curves = out["extra"]["curves"];
        ASSERT_EQ(curves.size(), out["beta"].size());
        xmlDocPtr doc = xmlReadFile(svg.c_str(), nullptr, XML_PARSE_NONET);
        ASSERT_NE(doc, nullptr);
        const std::vector<xmlNodePtr> panels = children(xmlDocGetRootElement(doc), "g", "panel");
        ASSERT_EQ(panels.size(), curves.size());
        for (size_t j = 0; j < curves.size(); ++j) {
            const json &curve = curves[j];
            const std::string form = curve["form"];
            const double a = curve["a"], b = curve["b"], beta = out["beta"][j];
            const double at = form == "a + b*lambda"         ? a - b
                              : form == "a + b/(c + lambda)" ? a + b / (curve["c"].get<double>() - 1.0)
                                                             : a - b + curve["c"].get<double>();
            EXPECT_NEAR(at, beta, 1e-14 * std::fabs(beta)) << j << " " << form;
            EXPECT_EQ(curve.contains("extrapolant"), c.eachForm);

            xmlNodePtr mark = children(panels[j], "rect", "simex").at(0);
            xmlNodePtr dashed = children(children(panels[j], "g", "").at(0), "polyline", "extrapolation").at(0);
            xmlChar *points = xmlGetProp(dashed, reinterpret_cast<const xmlChar *>("points"));
            std::string first = reinterpret_cast<const char *>(points);
            xmlFree(points);
            first = first.substr(0, first.find(' '));
            EXPECT_NEAR(std::stod(first.substr(first.find(',') + 1)), attribute(mark, "y") + 4.0, 0.011) << j;
        }
        if (c.eachForm) {
            EXPECT_EQ(curves[0]["extrapolant"], "quadratic");
            EXPECT_EQ(curves[1]["extrapolant"], "rational");
            EXPECT_EQ(countNodes(svg, "//svg:text[@class='title' and text()='z (quadratic)']"), 1);
            EXPECT_EQ(countNodes(svg, "//svg:text[@class='title' and text()='x (rational)']"), 1);
        }
        xmlFreeDoc(doc);
    }
}

/* The rational extrapolant and rational-each on the Gaussian case.  Plain
 * rational: z's failed fit sends every estimate to the quadratic one, and
 * the warning names z; rational-each keeps x's rational fit, notes z, and
 * lands where R's simex does (nonlinear, truth 5).  The two runs draw other
 * random streams, so the tolerance is four standard deviations of the
 * difference of two runs: sqrt(2) times the spread of R's estimate over 20
 * streams (simex_x_sd). */
TEST(Routines, SimexRationalEachKeepsTheRationalFitWhereItConverges)
{
    const json reference = json::parse(readFile(sourcePath("tests/reference/simex/gaussian.json")));
    Outcome rational = kestra(gaussianSimex("rational", {"--json"}));
    ASSERT_EQ(rational.status, 0) << rational.err;
    EXPECT_EQ(rational.err, "kestra: warning: the rational extrapolant did not converge for z; every estimate "
                            "is the quadratic extrapolant's (--extrapolant rational-each keeps the rational one "
                            "where it converges)\n");
    Outcome quadratic = kestra(gaussianSimex("quadratic", {"--json"}));
    ASSERT_EQ(quadratic.status, 0) << quadratic.err;
    EXPECT_EQ(rational.json()["beta"], quadratic.json()["beta"]);
    EXPECT_EQ(rational.json()["extra"]["extrapolant"], "quadratic");

    Outcome each = kestra(gaussianSimex("rational-each", {"--json"}));
    ASSERT_EQ(each.status, 0) << each.err;
    EXPECT_EQ(each.err, "kestra: note: the rational extrapolant did not converge for z; its estimate is the "
                        "quadratic extrapolant's\n");
    const json out = each.json();
    EXPECT_EQ(out["extra"]["extrapolant"], "rational-each");
    EXPECT_EQ(out["warnings"], json({"note: the rational extrapolant did not converge for z; its estimate is the "
                                     "quadratic extrapolant's"}));
    const double x = out["beta"][1], r = reference["simex_x"], sd = reference["simex_x_sd"];
    EXPECT_NEAR(x, r, 4.0 * std::sqrt(2.0) * sd);
    // z took the quadratic alone: its estimate is the quadratic run's
    EXPECT_EQ(out["beta"][0], quadratic.json()["beta"][0]);
    // and x is nearer the truth than the quadratic's
    EXPECT_LT(std::fabs(x - 5.0), std::fabs(quadratic.json()["beta"][1].get<double>() - 5.0));
}

/* simex --vce jackknife, with the rows' own error variances (--me-var) and
 * with a common Suu (--suu, one replicate), against R's simex on
 * tests/reference/simex/design.csv (tools/simex_design_reference.R): the
 * estimates and standard errors within four of the simulation spreads the
 * script measured, the JSON naming the variance and its extrapolant. */
TEST(Routines, SimexJackknifeAgreesWithRsWithRowAndCommonVariances)
{
    const json reference = json::parse(readFile(sourcePath("tests/reference/simex/design.json")));
    const std::string data = sourcePath("tests/reference/simex/design.csv");
    const int simulations = 2000;
    struct Case {
        const char *name;
        std::vector<std::string> errors;
        json meVariance;
    } cases[] = {{"logistic_rows", {"--me-var", "s2"}, json({"s2"})},
                 {"logistic_common", {"--suu", "0.3"}, json(nullptr)}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"simex", data, "d", "z", "x", "--me", "x=w", "--family", "bernoulli",
                                         "--vce", "jackknife", "--simulations", std::to_string(simulations),
                                         "--json"};
        args.insert(args.end(), c.errors.begin(), c.errors.end());
        const Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const json out = run.json();
        const json &ref = reference[c.name];
        EXPECT_EQ(out["vce"], "jackknife");
        EXPECT_EQ(out["extra"]["me_variance"], c.meVariance);
        EXPECT_EQ(out["extra"]["jackknife"], json({{"extrapolant", "quadratic"}, {"positive_definite", true}}));
        const double spread = 4.0 * std::sqrt(ref["simulations"].get<double>() / simulations +
                                              1.0 / ref["seeds"].get<double>());
        for (size_t j = 0; j < 3; j++) { // z, x (R: w), _cons: R's order too
            EXPECT_NEAR(out["beta"][j].get<double>(), ref["estimate"][j].get<double>(),
                        spread * ref["estimate_sd"][j].get<double>()) << j;
            const double var = ref["jackknife"][j][j], sd = ref["jackknife_sd"][j][j];
            EXPECT_NEAR(out["se"][j].get<double>(), std::sqrt(var), spread * sd / (2.0 * std::sqrt(var))) << j;
        }
    }
}

/* simex --or without a covariance: the odds ratios exp(b) in the table
 * (headed "Odds ratio", as glm and rcal head them) and the JSON, with no
 * standard errors or intervals; the coefficients themselves stay in beta. */
TEST(Routines, SimexOddsRatiosWithoutABootstrap)
{
    Outcome plain = exampleRun(COMMANDS[3], {"--json"});
    Outcome odds = exampleRun(COMMANDS[3], {"--or", "--json"});
    ASSERT_EQ(odds.status, 0) << odds.err;
    const json out = odds.json();
    EXPECT_EQ(out["beta"], plain.json()["beta"]);
    ASSERT_TRUE(out["eform"].is_object());
    EXPECT_EQ(out["eform"]["title"], "Odds ratio");
    for (size_t j = 0; j < out["beta"].size(); ++j)
        EXPECT_EQ(out["eform"]["b"][j].get<double>(), std::exp(out["beta"][j].get<double>()));
    EXPECT_TRUE(out["eform"]["se"].is_null());

    Outcome table = exampleRun(COMMANDS[3], {"--or"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("           d | Odds ratio\n"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("Std. Err."), std::string::npos);
}

/* The simulations per level are --simulations; --reps, their former name,
 * still sets them, with a note, and the two together are refused. */
TEST(Routines, SimexSimulationsAndTheirFormerName)
{
    const std::vector<std::string> base = {"simex", exampleCsv(), "d", "z1", "x", "--me", "x=w1 w2 w3",
                                           "--family", "bernoulli", "--json"};
    auto with = [&](const std::vector<std::string> &more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return kestra(args);
    };
    Outcome simulations = with({"--simulations", "5"});
    Outcome former = with({"--reps", "5"});
    ASSERT_EQ(simulations.status, 0) << simulations.err;
    ASSERT_EQ(former.status, 0) << former.err;
    EXPECT_EQ(simulations.err, "");
    EXPECT_EQ(former.err, "kestra: note: simex --reps is now --simulations (simulated data sets per level); "
                          "--reps will stop working in a later release\n");
    EXPECT_EQ(former.json()["beta"], simulations.json()["beta"]);
    EXPECT_EQ(former.json()["extra"]["simulations"], 5);
    struct Refusal {
        std::vector<std::string> more;
        const char *message;
    };
    const Refusal refusals[] = {
        {{"--simulations", "5", "--reps", "5"}, "kestra: give --simulations alone: --reps is its former name\n"},
        {{"--simulations", "0"}, "kestra: --simulations must be at least 1\n"},
        {{"--reps", "0"}, "kestra: --reps must be at least 1\n"},
    };
    for (const Refusal &r : refusals) {
        Outcome run = with(r.more);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, r.message);
        EXPECT_EQ(run.json()["status"], "error"); /* --json: the failure's object */
    }
}

} // namespace
