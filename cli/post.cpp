/* post.cpp -- kestra test, lincom, lrtest and table (post.h): one table of
 * the commands (name, description, options, run), each reading its
 * estimates files through estimatesRead and its arithmetic from
 * hypothesis.h and compare.h.
 */
#include "post.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include <CLI/CLI.hpp>

#include "compare.h"
#include "dist.h"
#include "echo.h"
#include "estimates.h"
#include "hypothesis.h"
#include "margins.h"
#include "output.h"
#include "predict.h"
#include "report.h"

namespace kcli {

using nlohmann::ordered_json;

namespace {

const int NUMBER_WIDTH = 9;
const int STATISTIC_DECIMALS = 2, P_DECIMALS = 4;

ordered_json number(double value)
{
    return std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
}

std::string fixedText(double value, int decimals, int size)
{
    if (!std::isfinite(value)) return std::string(static_cast<size_t>(size > 1 ? size - 1 : 0), ' ') + ".";
    char text[64];
    snprintf(text, sizeof text, "%*.*f", size, decimals, value);
    return text;
}

std::string right(const std::string &text, size_t size)
{
    return text.size() >= size ? text : std::string(size - text.size(), ' ') + text;
}

std::string jsonText(const ordered_json &out)
{
    return out.dump(REPORT_JSON_INDENT, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

/* The fit of an estimates file: its main fit. */
EstimatesFit mainFit(const std::string &path)
{
    return estimatesRead(path).fit;
}

/* ------------------------------------------------------------------------ */

std::string runTest(const PostRequest &request)
{
    const EstimatesFit fit = mainFit(request.files.front());
    const HypothesisTest test = hypothesisWald(fit, hypothesisRestrictions(request.specs, fit));
    if (request.json) {
        ordered_json out = ordered_json::object();
        out["command"] = "test";
        out["file"] = request.files.front();
        out["restrictions"] = test.restrictions;
        out["test"] = test.f ? "F" : "chi2";
        out["statistic"] = number(test.statistic);
        out["df1"] = test.df1;
        out["df2"] = test.f ? ordered_json(test.df2) : ordered_json(nullptr);
        out["p"] = number(test.p);
        out["vce"] = fit.vce;
        return jsonText(out);
    }
    std::ostringstream out;
    out << "Wald test (covariance: " << fit.vce << ")\n\n";
    for (size_t k = 0; k < test.restrictions.size(); ++k)
        out << " (" << right(std::to_string(k + 1), 2) << ")  " << test.restrictions[k] << '\n';
    out << '\n';
    const std::string df1 = reportNumber(test.df1, NUMBER_WIDTH);
    if (test.f) {
        out << right("F(" + df1 + ", " + reportNumber(test.df2, NUMBER_WIDTH) + ") =", 22)
            << fixedText(test.statistic, STATISTIC_DECIMALS, 10) << '\n';
        out << right("Prob > F =", 22) << fixedText(test.p, P_DECIMALS, 10) << '\n';
    } else {
        out << right("chi2(" + df1 + ") =", 22) << fixedText(test.statistic, STATISTIC_DECIMALS, 10) << '\n';
        out << right("Prob > chi2 =", 22) << fixedText(test.p, P_DECIMALS, 10) << '\n';
    }
    return outputText(out);
}

std::string runLincom(const PostRequest &request)
{
    const EstimatesFit fit = mainFit(request.files.front());
    std::string expression;
    for (const std::string &spec : request.specs) expression += (expression.empty() ? "" : " ") + spec;
    if (expression.find('=') != std::string::npos)
        throw InputError("lincom: " + echoQuoted(expression) +
                         " holds \"=\": lincom estimates an expression; kestra test tests an equation");
    const HypothesisLinear linear = hypothesisParse(expression, fit.names, fit.table);
    const double level = request.level > 0.0 ? request.level : fit.level;
    const HypothesisCombination c = hypothesisCombination(fit, linear, level, request.eform);
    const bool t = c.df > 0.0;
    if (request.json) {
        ordered_json out = ordered_json::object();
        out["command"] = "lincom";
        out["file"] = request.files.front();
        out["expression"] = expression;
        out["eform"] = request.eform;
        out["estimate"] = number(c.estimate);
        out["se"] = number(c.se);
        out["statistic"] = number(c.statistic);
        out["distribution"] = t ? "t" : "normal";
        out["df"] = t ? ordered_json(c.df) : ordered_json(nullptr);
        out["p"] = number(c.p);
        out["level"] = c.level;
        out["lower"] = number(c.lower);
        out["upper"] = number(c.upper);
        return jsonText(out);
    }
    std::ostringstream out;
    out << " ( 1)  " << expression << (t ? "   (t with " + reportNumber(c.df, NUMBER_WIDTH) + " df)" : "")
        << "\n\n";
    const std::string rule(78, '-');
    const std::string interval = "[" + reportNumber(c.level, NUMBER_WIDTH) + "% Conf. Interval]";
    out << rule << '\n'
        << right(fit.response, 12) << " |" << right(request.eform ? "exp(b)" : "Coef.", 11) << right("Std. Err.", 12)
        << right(t ? "t" : "z", 9) << right(t ? "P>|t|" : "P>|z|", 8) << right(interval, 25) << '\n'
        << std::string(13, '-') << '+' << std::string(64, '-') << '\n'
        << right("(1)", 12) << " |" << right(reportNumber(c.estimate, NUMBER_WIDTH), 11)
        << right(reportNumber(c.se, NUMBER_WIDTH), 12) << fixedText(c.statistic, STATISTIC_DECIMALS, 9)
        << fixedText(c.p, 3, 8) << right(reportNumber(c.lower, NUMBER_WIDTH), 13)
        << right(reportNumber(c.upper, NUMBER_WIDTH), 12) << '\n'
        << rule << '\n';
    return outputText(out);
}

std::string runLrtest(const PostRequest &request)
{
    if (request.files.size() != 2) throw InputError("lrtest takes two estimates files");
    const std::string &a = request.files[0], &b = request.files[1];
    const HypothesisLr lr = hypothesisLikelihoodRatio(mainFit(a), a, mainFit(b), b);
    const std::string &small = lr.firstIsSmaller ? a : b, &big = lr.firstIsSmaller ? b : a;
    if (request.json) {
        ordered_json out = ordered_json::object();
        out["command"] = "lrtest";
        out["nested"] = small;
        out["full"] = big;
        out["statistic"] = number(lr.statistic);
        out["df"] = lr.df;
        out["p"] = number(lr.p);
        return jsonText(out);
    }
    std::ostringstream out;
    out << "Likelihood-ratio test of " << small << " (nested) against " << big << "\n\n"
        << right("LR chi2(" + reportNumber(lr.df, NUMBER_WIDTH) + ") =", 22)
        << fixedText(lr.statistic, STATISTIC_DECIMALS, 10) << '\n'
        << right("Prob > chi2 =", 22) << fixedText(lr.p, P_DECIMALS, 10) << '\n';
    return outputText(out);
}

std::string runTable(const PostRequest &request)
{
    CompareOptions options;
    options.format = compareFormat(request.format); /* refused before any file is read */
    std::vector<EstimatesFit> fits;
    std::vector<std::string> titles;
    for (const std::string &file : request.files) {
        const Estimates estimates = estimatesRead(file);
        if (estimates.haveNaive) fits.push_back(estimates.naive);
        fits.push_back(estimates.fit);
    }
    for (size_t k = 0; k < fits.size(); ++k) titles.push_back("(" + std::to_string(k + 1) + ") " + fits[k].label);
    options.below = request.show == "ci" ? BELOW_CI : request.show == "z" ? BELOW_Z : request.show == "p" ? BELOW_P
                                                                                                         : BELOW_SE;
    options.eform = request.eform;
    options.stars = request.stars;
    options.level = request.level;
    return compareTable(fits, titles, options);
}

/* ------------------------------------------------------------------------ */
/* The commands */

typedef void (*PostOptions)(CLI::App *, PostRequest &);
typedef std::string (*PostRun)(const PostRequest &);

void levelOption(CLI::App *command, PostRequest &request)
{
    command->add_option("--level", request.level, "confidence level of the intervals, in % (default: the fit's)")
        ->check(CLI::Range(10.0, 99.99));
}

void jsonOption(CLI::App *command, PostRequest &request)
{
    command->add_flag("--json", request.json, "print one JSON object instead of the text");
}

void testOptions(CLI::App *command, PostRequest &request)
{
    command->add_option("file", request.file, "the estimates file (--save)")->required()->type_name("FILE");
    command->add_option("restrictions", request.specs,
                        "what to test: terms or coefficients ('x1 i.race': each coefficient 0), or equations "
                        "('x1 = x2', 'x1 = x2 = x3', '2*x1 - x2 = 0.5'); several arguments or commas give "
                        "several restrictions, tested jointly")
        ->required()
        ->type_name("SPEC");
    jsonOption(command, request);
}

void lincomOptions(CLI::App *command, PostRequest &request)
{
    command->add_option("file", request.file, "the estimates file (--save)")->required()->type_name("FILE");
    command->add_option("expression", request.specs,
                        "a linear combination of the coefficients ('x1 - x2', '2.race + 2.race#c.age*40', "
                        "_b[NAME] for a name holding an operator)")
        ->required()
        ->type_name("EXPR");
    command->add_flag("--eform", request.eform, "report exp of the combination, exp(b) se and the exponentiated interval");
    levelOption(command, request);
    jsonOption(command, request);
}

void lrtestOptions(CLI::App *command, PostRequest &request)
{
    command->add_option("files", request.files, "the estimates files of two nested GLM fits of one sample")
        ->required()
        ->expected(2)
        ->type_name("FILE");
    jsonOption(command, request);
}

void tableOptions(CLI::App *command, PostRequest &request)
{
    command->add_option("files", request.files,
                        "estimates files (--save), a column each (a file with --naive: the naive fit first)")
        ->required()
        ->type_name("FILE");
    command->add_option("--format", request.format, "text, markdown, latex, csv or html")->capture_default_str();
    command->add_flag("--eform", request.eform, "exp(b), its standard error exp(b) se, exponentiated intervals");
    auto *group = command->add_option_group("below", "what is shown below each estimate");
    group->add_flag_callback("--se", [&request] { request.show = "se"; }, "standard errors (the default)");
    group->add_flag_callback("--ci", [&request] { request.show = "ci"; }, "confidence intervals");
    group->add_flag_callback("--z", [&request] { request.show = "z"; }, "z (or t) statistics");
    group->add_flag_callback("--p", [&request] { request.show = "p"; }, "p-values");
    group->require_option(0, 1);
    command->add_flag("--stars", request.stars, "* p < 0.05, ** p < 0.01, *** p < 0.001 after each estimate");
    levelOption(command, request);
    command->add_option("--out", request.out, "write the table to FILE instead of standard output")->type_name("FILE");
}

std::string runPredict(const PostRequest &request)
{
    PredictRequest predict;
    predict.estimates = request.files.front();
    predict.data = request.data;
    predict.key = request.key;
    predict.level = request.level;
    return predictRun(predict);
}

std::string runMargins(const PostRequest &request)
{
    MarginsRequest margins;
    margins.estimates = request.files.front();
    margins.data = request.data;
    margins.dydx = request.dydx;
    margins.at = request.at;
    margins.over = request.over;
    margins.level = request.level;
    margins.json = request.json;
    return marginsRun(margins);
}

const char POST_DATA_HELP[] =
    "data file with the model's variables (CSV, Stata, SPSS, SAS): the fit's factor levels and bases are "
    "applied to it, a level the fit did not see is refused";

void predictOptions(CLI::App *command, PostRequest &request)
{
    command->add_option("file", request.file, "the estimates file (--save)")->required()->type_name("FILE");
    command->add_option("data", request.data, POST_DATA_HELP)->required()->type_name("DATA");
    command->add_option("--out", request.out,
                        "write the CSV to OUT instead of standard output; nothing is written on an error")
        ->type_name("OUT");
    levelOption(command, request);
    command->add_option("--key", request.key, "a variable of the data carried into the output's first column")
        ->type_name("VAR");
}

void marginsOptions(CLI::App *command, PostRequest &request)
{
    command->add_option("file", request.file, "the estimates file (--save)")->required()->type_name("FILE");
    command->add_option("data", request.data, POST_DATA_HELP)->required()->type_name("DATA");
    command->add_option("--dydx", request.dydx,
                        "average marginal effects of these variables: the mean of d mu / d x through every term "
                        "that holds x (c.x#c.x, i.g#c.x); for a factor the mean change of mu from its base to "
                        "each level")
        ->type_name("VAR");
    command->add_option("--at", request.at,
                        "set VAR to each of VALUES on every row (numbers, or a factor's levels; blanks or "
                        "commas between them); repeatable: every combination")
        ->type_name("'VAR=VALUES'")
        ->allow_extra_args(false);
    command->add_option("--over", request.over, "one margin for each value of VAR, over its rows")->type_name("VAR");
    levelOption(command, request);
    jsonOption(command, request);
}

const char PREDICT_DETAILS[] =
    "One CSV line per data row, in input order (the --key column first): eta, its standard error\n"
    "sqrt(x'Vx) and interval, mu, its standard error |d mu / d eta| se(eta) and the interval of eta\n"
    "through the inverse link; with the response in the data, y and the Pearson and deviance residuals.\n"
    "A row missing a model variable has empty cells. The fit's offset or exposure is applied (the\n"
    "variable must be in the data). rcal predicts at the calibrated covariates (columns calibrated_X):\n"
    "E[X | Wbar, Z] from the fit's own calibration, or its calibration model's gamma'(1, Wbar, Z) with\n"
    "the true covariates on the data's validation rows unless the fit had --calibrate-all; simex at the\n"
    "replicate means (mean_X), ivreg at the endogenous covariates as observed, mcsimex at the observed\n"
    "categories; rcal and simex at the error-prone covariates themselves where the data have them and\n"
    "not the replicates.";

const char MARGINS_DETAILS[] =
    "With --dydx the average marginal effects, else predictive margins (the mean of mu), over the\n"
    "data's rows (rows missing a model variable left out, the rest counting equally), for every\n"
    "combination of the --at values and every --over group; each with its delta-method standard\n"
    "error from the fit's covariance (rcal, simex, ivreg, mcsimex: the correction's own). Under rcal the\n"
    "calibrated covariates stay fixed when an error-free covariate is set.";

struct PostCommand {
    const char *name;
    const char *description;
    PostOptions options;
    PostRun run;
    const char *example;
    const char *details; /* what the command computes, above the common footer; nullptr none */
};

const PostCommand POST_COMMANDS[] = {
    {"test", "Wald test of restrictions on a saved fit's coefficients", testOptions, runTest,
     "kestra test fit.json 'z1 = w1' 'i.z2'", nullptr},
    {"lincom", "a linear combination of a saved fit's coefficients with its interval", lincomOptions, runLincom,
     "kestra lincom fit.json 'z1 - w1'", nullptr},
    {"lrtest", "likelihood-ratio test of two nested GLM fits", lrtestOptions, runLrtest,
     "kestra lrtest small.json big.json", nullptr},
    {"table", "saved fits side by side", tableOptions, runTable,
     "kestra table naive_rc.json simex.json --format markdown --stars", nullptr},
    {"predict", "predictions of a saved fit on a data set, with delta-method standard errors", predictOptions,
     runPredict, "kestra predict fit.json data.csv --key id --out predictions.csv", PREDICT_DETAILS},
    {"margins", "average marginal effects and predictive margins of a saved fit", marginsOptions, runMargins,
     "kestra margins fit.json data.csv --dydx age race   kestra margins fit.json data.csv --at 'age=40 60' "
     "--over sex", MARGINS_DETAILS},
};

const char POST_FOOTER[] =
    "\n\nThe fit's covariance is the one it reported (--vce).  Tests are chi2, or F with the fit's t degrees "
    "of freedom when it was saved with --small or --df; intervals and p-values likewise.";

} // namespace

std::vector<CLI::App *> postCommands(CLI::App &app, PostRequest &request)
{
    std::vector<CLI::App *> commands;
    for (const PostCommand &row : POST_COMMANDS) {
        CLI::App *command = app.add_subcommand(row.name, row.description);
        row.options(command, request);
        command->footer(std::string("Example:\n  ") + row.example +
                        (row.details != nullptr ? std::string("\n\n") + row.details : std::string()) + POST_FOOTER);
        commands.push_back(command);
    }
    return commands;
}

std::vector<std::string> postCommandNames()
{
    std::vector<std::string> names;
    for (const PostCommand &row : POST_COMMANDS) names.push_back(row.name);
    return names;
}

std::string postRun(const PostRequest &asked)
{
    PostRequest request = asked;
    if (!request.file.empty()) request.files.insert(request.files.begin(), request.file);
    for (const PostCommand &row : POST_COMMANDS)
        if (request.command == row.name) return row.run(request);
    throw InputError("unknown command " + echoQuoted(request.command));
}

} // namespace kcli
