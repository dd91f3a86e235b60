/* fuzz_command.cpp -- libFuzzer target for what the kestra command makes of
 * its own arguments: the option values it parses itself (--me, --lambda,
 * --suu, --family and --link with their parameters, --vce, --delimiter,
 * --in, ...), the model language of the covariate and instrument lists,
 * and the --if condition.  They go through planMake as a command line's
 * request does, then the condition and the terms meet a small data set
 * built here, whose names include ones the model language could misread
 * (c.x beside x, i.g beside g): the rows --if and --in keep, the terms
 * checked against the columns and expanded over the kept rows without a
 * missing value, as samplePick does.  (samplePick itself is left out: it
 * screens the design with the plug-in's kernels, which are not what this
 * target fuzzes.)  CLI11's own splitting of the
 * command line is not fuzzed: the option values reach the request as they
 * are given.
 *
 * The input is lines KEY=VALUE (an unknown key, or a line without "=",
 * is skipped; "\n" in a value stands for a line end):
 *
 *   routine  glm, rcal, simex or ivreg       data  the data file's name
 *   y        the response                    x     a covariate entry (repeatable)
 *   if       --if                            in    --in
 *   me       --me (repeatable)               lambda, suu, extrapolant
 *   family, link, vce, vceadjust, ci, level, eform, trim, reps
 *   endog, inst (repeatable)                 delimiter, na (repeatable)
 *   weight, rweight, offset, exposure, trials, cluster
 *   noconstant, standardize (any value)
 *
 * A refusal is an InputError whose message is one line of at most
 * ECHO_LINE_MAX characters.  Any other exception, a crash, a sanitizer
 * report, an expansion whose columns do not match its table entries or
 * rows, or a refusal with a line end or an overlong message is a finding.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cli.h"
#include "data.h"
#include "echo.h"
#include "fuzz_dataset.h"
#include "plan.h"
#include "subset.h"
#include "terms.h"

namespace {

using namespace kcli;

const size_t ROWS = 40;
const double NA = std::numeric_limits<double>::quiet_NaN();

void addColumn(Dataset &data, const std::string &name, const std::vector<double> &values)
{
    data.names.push_back(name);
    data.columns.push_back(values);
    data.levels.emplace_back();
    data.labels.emplace_back();
    data.textAt.emplace_back();
}

/* A value of row i that moves irregularly, in [0, 1). */
double wave(size_t i, double step)
{
    const double x = static_cast<double>(i) * step;
    return x - std::floor(x);
}

/* The data set every input runs on: continuous, count, binary, factor,
 * text, labelled, replicate, cluster and weight columns, a few values
 * missing, and the names c.x and i.g beside x and g. */
Dataset fixedData()
{
    Dataset data;
    data.rows = ROWS;
    std::vector<double> y, d, count, x, cx, z, g, ig, t, lab, w1, w2, w3, cl, wt, ex, tr, u;
    for (size_t i = 0; i < ROWS; ++i) {
        const double a = wave(i, 0.6180339887), b = wave(i, 0.4142135623), c = wave(i, 0.7320508075);
        x.push_back(2.0 * a - 1.0);
        z.push_back(b - 0.5);
        u.push_back(c + 0.25 * a);
        y.push_back(0.5 + x.back() - 0.3 * z.back() + 0.2 * (c - 0.5));
        d.push_back(a + 0.3 * b > 0.6 ? 1.0 : 0.0);
        count.push_back(std::floor(3.0 * c + 2.0 * a));
        cx.push_back(3.0 * b);
        g.push_back(static_cast<double>(1 + i % 4));
        ig.push_back(static_cast<double>(i % 3));
        t.push_back(static_cast<double>((i * 7) % 3));
        lab.push_back(static_cast<double>(1 + (i * 5) % 3));
        w1.push_back(x.back() + 0.3 * (b - 0.5));
        w2.push_back(i % 9 == 4 ? NA : x.back() - 0.2 * (c - 0.5));
        w3.push_back(i % 5 == 2 ? NA : x.back() + 0.25 * (a - b));
        cl.push_back(static_cast<double>(1 + (i * 3) % 5));
        wt.push_back(0.5 + b);
        ex.push_back(1.0 + c);
        tr.push_back(count.back() + 1.0);
    }
    y[7] = NA;
    z[13] = NA;
    addColumn(data, "y", y);
    addColumn(data, "d", d);
    addColumn(data, "count", count);
    addColumn(data, "x", x);
    addColumn(data, "c.x", cx);
    addColumn(data, "z", z);
    addColumn(data, "g", g);
    addColumn(data, "i.g", ig);
    addColumn(data, "t", t);
    data.levels.back() = {"b", "a", "c c"};
    data.textAt.back() = "line 2, column 9: \"b\"";
    addColumn(data, "lab", lab);
    data.labels.back() = {{1.0, "low"}, {2.0, "mid"}, {3.0, "high"}};
    addColumn(data, "w1", w1);
    addColumn(data, "w2", w2);
    addColumn(data, "w3", w3);
    addColumn(data, "cl", cl);
    addColumn(data, "wt", wt);
    addColumn(data, "ex", ex);
    addColumn(data, "tr", tr);
    addColumn(data, "u", u);
    return data;
}

/* The value of a line, "\n" read as a line end. */
std::string unescaped(const std::string &text)
{
    std::string value;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            value += '\n';
            ++i;
        } else {
            value += text[i];
        }
    }
    return value;
}

/* What the command-line parser would have filled in from the texts. */
struct Texts {
    std::vector<std::string> me, endog, inst;
    std::string lambda;
    bool lambdaGiven = false;
};

void setOption(Request &request, Texts &texts, const std::string &key, const std::string &value)
{
    struct Plain {
        const char *key;
        std::string Request::*field;
    };
    static const Plain plain[] = {
        {"data", &Request::data},       {"y", &Request::response},     {"if", &Request::condition},
        {"in", &Request::range},        {"suu", &Request::suu},        {"family", &Request::family},
        {"link", &Request::link},       {"vce", &Request::vce},        {"vceadjust", &Request::vceAdjust},
        {"ci", &Request::ci},           {"delimiter", &Request::delimiter}, {"weight", &Request::weight},
        {"rweight", &Request::rweight}, {"offset", &Request::offset},  {"exposure", &Request::exposure},
        {"trials", &Request::trials},   {"cluster", &Request::cluster}, {"extrapolant", &Request::extrapolant},
    };
    for (const Plain &option : plain)
        if (key == option.key) {
            request.*option.field = value;
            return;
        }
    if (key == "routine") {
        request.routine = value == "rcal" ? ROUTINE_RCAL : value == "simex" ? ROUTINE_SIMEX
                          : value == "ivreg" ? ROUTINE_IVREG : ROUTINE_GLM;
    } else if (key == "x") {
        request.covariates.push_back(value);
    } else if (key == "na") {
        request.missingCodes.push_back(value);
    } else if (key == "me") {
        texts.me.push_back(value);
    } else if (key == "endog") {
        texts.endog.push_back(value);
    } else if (key == "inst") {
        texts.inst.push_back(value);
    } else if (key == "lambda") {
        texts.lambda = value;
        texts.lambdaGiven = true;
    } else if (key == "eform") {
        request.eform = value;
    } else if (key == "noconstant") {
        request.noconstant = true;
    } else if (key == "standardize") {
        request.standardize = true;
    } else if (key == "level" || key == "trim" || key == "reps") {
        char *end = nullptr;
        const double number = strtod(value.c_str(), &end);
        if (key == "level") request.level = number;
        if (key == "trim") request.trim = number;
        if (key == "reps" && std::fabs(number) < 1e6) request.bootReps = static_cast<int>(number);
    }
}

Request requestOf(const std::string &input)
{
    Request request;
    request.data = "fuzz.csv";
    request.response = "y";
    Texts texts;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            setOption(request, texts, line.substr(0, equals), unescaped(line.substr(equals + 1)));
        start = end + 1;
    }
    /* as main.cpp's finishRequest turns the texts into the request */
    for (const std::string &me : texts.me) request.errorProne.push_back(planErrorProne(me));
    if (texts.lambdaGiven) request.lambda = planLambda(texts.lambda);
    request.endogenous = planNames(texts.endog);
    request.instruments = planNames(texts.inst);
    return request;
}

/* A refusal is one line of a readable length. */
void checkRefusal(const InputError &refusal)
{
    const std::string message = refusal.what();
    if (message.empty() || message.find_first_of("\n\r") != std::string::npos) abort();
    if (message.size() > ECHO_LINE_MAX) abort();
}

/* The kept rows where no variable of the terms is missing. */
std::vector<size_t> completeRows(const Dataset &data, const std::vector<char> &keep, const std::vector<Term> &terms)
{
    std::vector<const Column *> columns;
    for (const std::string &name : termsVariables(terms))
        columns.push_back(&data.columns[static_cast<size_t>(dataFind(data, name))]);
    std::vector<size_t> rows;
    for (size_t row = 0; row < data.rows; ++row) {
        bool complete = keep[row] != 0;
        for (const Column *column : columns) complete = complete && !std::isnan((*column)[row]);
        if (complete) rows.push_back(row);
    }
    return rows;
}

/* Checks the terms against the data and expands them over the complete
 * rows: one column per column entry, each one value per row. */
void expandChecked(const std::vector<Term> &terms, const Dataset &data, const std::vector<char> &keep,
                   bool constant, const std::string &role)
{
    std::vector<std::string> notes;
    termsCheck(terms, data, role, &notes);
    const std::vector<size_t> rows = completeRows(data, keep, terms);
    const Expansion expansion = termsExpand(terms, data, rows, constant, role);
    size_t columns = 0;
    for (const TableEntry &entry : expansion.entries) columns += entry.kind == ENTRY_COLUMN ? 1 : 0;
    if (columns != expansion.columns.size()) abort();
    for (const Column &column : expansion.columns)
        if (column.size() != rows.size()) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    static const Dataset data = fixedData();
    try {
        const Request request = requestOf(std::string(reinterpret_cast<const char *>(bytes), size));
        const Plan plan = planMake(request);
        const std::vector<char> keep = subsetRows(data, request.condition, request.range);
        if (keep.size() != data.rows) abort();
        expandChecked(plan.terms, data, keep, plan.intercept, "covariate");
        expandChecked(plan.instruments, data, keep, plan.intercept, "--inst");
    } catch (const InputError &refusal) {
        checkRefusal(refusal);
    }
    return 0;
}
