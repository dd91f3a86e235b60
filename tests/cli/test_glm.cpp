// kestra glm end to end: R's fits of the example data (written by
// tools/cli_reference.R), the dropping of incomplete rows and the sorting
// by cluster, the bootstrap file, plug-in failures and the table's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using nlohmann::json;

/* Estimates against R: |a - b| <= TOL * max(|b|, se); standard errors
 * relative; the dispersion relative, far below the six decimals of the
 * plug-in's "_disp". */
constexpr double BETA_TOL = 1e-7;
constexpr double SE_TOL = 1e-7;
constexpr double DISPERSION_TOL = 1e-8;
constexpr double SAME_TOL = 1e-12; /* one computation in another row order */

json reference()
{
    return json::parse(readFile(sourcePath("tests/reference/cli/glm.json")));
}

std::vector<std::string> command(const json &item, const std::string &data)
{
    std::vector<std::string> args;
    for (const json &arg : item["command"]) {
        std::string text = arg.get<std::string>();
        args.push_back(text == "@DATA@" ? data : text);
    }
    args.push_back("--json");
    return args;
}

TEST(GlmReference, EveryCaseAgreesWithRFromCsvAndDta)
{
    const json cases = reference()["cases"];
    ASSERT_FALSE(cases.empty());
    for (const json &item : cases) {
        for (const std::string &data : {exampleCsv(), exampleDta()}) {
            SCOPED_TRACE(item["name"].get<std::string>() + " on " + data);
            Outcome run = kestra(command(item, data));
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            json out = run.json();
            EXPECT_EQ(out["status"], 0);
            EXPECT_EQ(out["n"], item["n"]);
            EXPECT_EQ(out["dropped"], item["dropped"]);
            EXPECT_EQ(out["names"], item["names"]);
            std::vector<double> beta = out["beta"], se = out["se"];
            std::vector<double> rBeta = item["beta"], rSe = item["se"];
            ASSERT_EQ(beta.size(), rBeta.size());
            for (size_t j = 0; j < beta.size(); ++j) {
                EXPECT_LE(std::fabs(beta[j] - rBeta[j]), BETA_TOL * std::max(std::fabs(rBeta[j]), rSe[j]))
                    << "beta " << j;
                EXPECT_LE(std::fabs(se[j] - rSe[j]), SE_TOL * rSe[j]) << "se " << j;
            }
            double dispersion = out["dispersion"], rDispersion = item["dispersion"];
            EXPECT_LE(std::fabs(dispersion - rDispersion), DISPERSION_TOL * rDispersion);
        }
    }
}

/* Keeps the header and the rows whose fields named in columns are all
 * there, sorted stably by the field sortBy. */
std::string prepared(const std::string &csv, const std::vector<std::string> &columns,
                     const std::string &sortBy)
{
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::istringstream in(csv);
    while (std::getline(in, line)) {
        rows.push_back(csvFields(line));
    }
    const std::vector<std::string> &header = rows[0];
    auto index = [&](const std::string &name) {
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    std::vector<std::vector<std::string>> kept;
    for (size_t r = 1; r < rows.size(); ++r) {
        bool complete = true;
        for (const std::string &name : columns) complete = complete && !rows[r][index(name)].empty();
        if (complete) kept.push_back(rows[r]);
    }
    const size_t key = index(sortBy);
    std::stable_sort(kept.begin(), kept.end(), [&](const auto &a, const auto &b) {
        return std::stod(a[key]) < std::stod(b[key]);
    });
    std::string text;
    for (const auto *row : {&header}) {
        for (size_t v = 0; v < row->size(); ++v) text += (v ? "," : "") + (*row)[v];
        text += "\n";
    }
    for (const auto &row : kept) {
        for (size_t v = 0; v < row.size(); ++v) text += (v ? "," : "") + row[v];
        text += "\n";
    }
    return text;
}

TEST(GlmSample, DroppingAndSortingGiveTheFitOfThePreparedData)
{
    // The clustered sandwich on the example data (rows with a missing value,
    // clusters in no order) equals the one on the same data with those rows
    // removed and the rest sorted by cluster by hand.
    TempDir dir;
    const std::string file = dir.write(
        "prepared.csv", prepared(readFile(exampleCsv()), {"y", "z1", "z2", "w1", "cl"}, "cl"));
    const std::vector<std::string> model = {"y", "z1", "z2", "w1", "--vce", "robust", "--cluster", "cl", "--json"};
    std::vector<std::string> original = {"glm", exampleCsv()}, sorted = {"glm", file};
    original.insert(original.end(), model.begin(), model.end());
    sorted.insert(sorted.end(), model.begin(), model.end());
    Outcome a = kestra(original), b = kestra(sorted);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    json ja = a.json(), jb = b.json();
    EXPECT_EQ(ja["dropped"], 6);
    EXPECT_EQ(jb["dropped"], 0);
    EXPECT_EQ(ja["n"], jb["n"]);
    for (size_t i = 0; i < ja["cov"].size(); ++i)
        for (size_t j = 0; j < ja["cov"].size(); ++j) {
            double x = ja["cov"][i][j], y = jb["cov"][i][j];
            EXPECT_LE(std::fabs(x - y), SAME_TOL * std::fabs(y)) << i << "," << j;
        }
}

TEST(GlmSample, ATextClusterIsNumberedByItsTextsOrder)
{
    // The example's clusters as texts ("state03"), whose first appearances
    // in the file are in no order and whose sorted order is the numbers':
    // the same fit to the bit, for glm and ivreg.
    TempDir dir;
    const std::string named = dir.write("named.csv", csvWithColumn(readFile(exampleCsv()), "cl", [](const auto &row) {
        const std::string &cl = row.at("cl");
        return cl.empty() ? cl : "state" + std::string(cl.size() < 2 ? "0" : "") + cl;
    }));
    const std::vector<std::vector<std::string>> models = {
        {"glm", "y", "z1", "z2", "w1", "--vce", "robust", "--cluster", "cl", "--json"},
        {"ivreg", "y", "z1", "--endog", "w1", "--inst", "t1", "t2", "--cluster", "cl", "--json"}};
    for (const std::vector<std::string> &model : models) {
        SCOPED_TRACE(model[0]);
        std::vector<std::string> numbers = model, texts = model;
        numbers.insert(numbers.begin() + 1, exampleCsv());
        texts.insert(texts.begin() + 1, named);
        Outcome a = kestra(numbers), b = kestra(texts);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(a.json()["clusters"], 25);
        EXPECT_EQ(a.out, b.out);
    }
}

TEST(GlmFailure, NonConvergenceSaysWhyAndWhatToTry)
{
    // Eight rows: d is 0 up to x = 4 and 1 from x = 5 on (complete
    // separation; r = -x separates it the other way, w is a second
    // measurement of x), u does not separate it; k counts trials, with y
    // all failures up to x = 4 and all successes after.  The example data's
    // logit stopped after three iterations is not separated.
    TempDir dir;
    const std::string small = dir.write("separated.csv", "x,r,w,u,d,y,k\n"
                                                          "1,-1,1.25,0.3,0,0,2\n2,-2,1.75,-1.2,0,0,3\n"
                                                          "3,-3,3.25,0.8,0,0,2\n4,-4,3.75,2.1,0,0,1\n"
                                                          "5,-5,5.25,-0.4,1,2,2\n6,-6,5.75,1.7,1,1,1\n"
                                                          "7,-7,7.25,-2.2,1,3,3\n8,-8,7.75,0.5,1,2,2\n");
    const struct {
        const char *what;
        std::vector<std::string> args;
    } runs[] = {
        {"separated by x", {"glm", small, "d", "u", "x", "--family", "bernoulli"}},
        {"separated the other way", {"glm", small, "d", "u", "r", "--family", "bernoulli"}},
        {"binomial separated by the square of x",
         {"glm", small, "y", "u", "c.x#c.x", "--family", "binomial", "--trials", "k"}},
        {"rcal, by the replicate means", {"rcal", small, "d", "u", "v", "--me", "v=x w", "--family", "bernoulli"}},
        {"not separated", {"glm", exampleCsv(), "d", "z1", "w1", "--family", "bernoulli", "--iter", "3"}},
        {"another family", {"glm", exampleCsv(), "count", "z1", "--family", "poisson", "--iter", "2"}},
    };
    std::string transcript;
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        Outcome outcome = kestra(run.args);
        EXPECT_EQ(outcome.status, 1) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        transcript += std::string(run.what) + ":\n" + outcome.err;
    }
    expectGolden("nonconvergence", transcript);
}

TEST(GlmBootstrap, SavingWritesOneLinePerReplicationAndIsReproducible)
{
    TempDir dir;
    const std::string saved = dir.path("reps.txt");
    const std::vector<std::string> args = {"glm", exampleCsv(), "count", "z1", "w1", "--family", "poisson",
                                           "--vce", "bootstrap", "--reps", "25", "--seed", "7", "--json"};
    std::vector<std::string> withFile = args;
    withFile.insert(withFile.end(), {"--saving", saved});
    Outcome first = kestra(withFile), second = kestra(args);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(lineCount(readFile(saved)), 1u + 25u); /* the header row, then one line each */
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"reps.txt"}); /* no temporary left */
    EXPECT_EQ(first.out, second.out);
    // A bootstrap covariance is shown as the plug-in returns it, never scaled.
    json out = first.json();
    EXPECT_EQ(out["vce"], "bootstrap");
    EXPECT_GT(out["se"][0].get<double>(), 0.0);
}

/* The root mean square of the values' deviations from center: the
 * plug-in's bootstrap standard error, around the full-sample estimate. */
double spreadAround(const std::vector<double> &values, double center)
{
    double squares = 0.0;
    for (double v : values) squares += (v - center) * (v - center);
    return std::sqrt(squares / static_cast<double>(values.size()));
}

TEST(GlmBootstrap, TheSavingFilesHeaderNamesEachColumnsCoefficient)
{
    // The header row names the file's columns in the plug-in's order
    // (2, ..., p, 1: with a constant the table's; without, the first
    // coefficient last), and each named column holds that coefficient's
    // replications: their spread around the estimate is the coefficient's
    // bootstrap standard error.
    const double SPREAD_TOL = 1e-9; /* the file's 15 significant digits */
    const struct {
        std::vector<std::string> model;
        std::string header;
    } cases[] = {
        {{"count", "z1", "i.z2"}, "z1, 1.z2, _cons, iterations"},
        {{"count", "z1", "w1", "--noconstant"}, "w1, z1, iterations"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        const std::string saved = dir.path("reps.txt");
        std::vector<std::string> args = {"glm", exampleCsv()};
        args.insert(args.end(), c.model.begin(), c.model.end());
        args.insert(args.end(), {"--family", "poisson", "--vce", "bootstrap", "--reps", "30", "--seed", "11",
                                 "--saving", saved, "--json"});
        Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const json out = run.json();
        std::istringstream lines(readFile(saved));
        std::string header, line;
        std::getline(lines, header);
        EXPECT_EQ(header, c.header);
        std::vector<std::string> names;
        std::istringstream headerFields(header);
        for (std::string name; std::getline(headerFields, name, ',');) names.push_back(name.substr(name[0] == ' '));
        std::vector<std::vector<double>> columns(names.size());
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string field;
            for (size_t j = 0; j < names.size() && std::getline(fields, field, ','); ++j)
                columns[j].push_back(std::stod(field));
        }
        ASSERT_EQ(columns[0].size(), 30u) << c.header;
        for (size_t j = 0; j + 1 < names.size(); ++j) {
            const auto at = std::find(out["names"].begin(), out["names"].end(), names[j]);
            ASSERT_NE(at, out["names"].end()) << names[j];
            const size_t k = static_cast<size_t>(at - out["names"].begin());
            const double se = out["se"][k];
            EXPECT_NEAR(spreadAround(columns[j], out["beta"][k]), se, SPREAD_TOL * se) << c.header << ": " << names[j];
        }
    }
}

TEST(GlmFailure, APluginErrorGivesItsMessageAndCodeAndWritesNothing)
{
    TempDir dir;
    const std::string saved = dir.path("reps.txt");
    Outcome run = kestra({"glm", exampleCsv(), "y", "z1", "--iter", "1", "--vce", "bootstrap", "--saving", saved});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kestra: glm failed with code 4: Failed to converge in ZEL after 1 iterations.\n"
                       "kestra: the fit did not converge: try more iterations with --iter (now 1), another link, "
                       "or covariates on a similar scale\n");
    EXPECT_TRUE(dir.entries().empty());

    // --json still gives the contract's object, with the status and message.
    // The settings it reports are the ones asked for, not the defaults.
    Outcome asJson =
        kestra({"glm", exampleCsv(), "y", "z1", "--iter", "1", "--vce", "bootstrap", "--reps", "5", "--level", "90",
                "--ci", "percentile", "--json"});
    EXPECT_EQ(asJson.status, 1);
    nlohmann::json out = asJson.json();
    EXPECT_EQ(out["status"], 4);
    EXPECT_EQ(out["exit_code"], 1);
    EXPECT_EQ(out["message"], "Failed to converge in ZEL after 1 iterations.");
    EXPECT_TRUE(out["beta"].is_null());
    EXPECT_EQ(out["level"], 90);
    EXPECT_EQ(out["interval"], "percentile");

    // --debug shows the plug-in's own display on stderr.
    Outcome debug = kestra({"glm", exampleCsv(), "y", "z1", "--iter", "1", "--debug", "1"});
    EXPECT_EQ(debug.status, 1);
    EXPECT_NE(debug.err.find("Error: Failed to converge in ZEL after 1 iterations.\n"), std::string::npos);
}

TEST(GlmOutput, TableTranscripts)
{
    Outcome gaussian = kestra({"glm", exampleCsv(), "y", "z1", "z2", "w1"});
    ASSERT_EQ(gaussian.status, 0) << gaussian.err;
    expectGolden("glm_gaussian", gaussian.out);
    Outcome robust = kestra({"glm", exampleDta(), "count", "z1", "w1", "--family", "poisson", "--vce", "robust",
                         "--cluster", "cl"});
    ASSERT_EQ(robust.status, 0) << robust.err;
    expectGolden("glm_poisson_robust", robust.out);
}

TEST(GlmOutput, JsonHasTheContractsKeysInOrder)
{
    Outcome run = kestra({"glm", exampleCsv(), "d", "z1", "w1", "--family", "bernoulli", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    json out = json::parse(run.out);
    std::vector<std::string> keys;
    for (auto item = out.begin(); item != out.end(); ++item) keys.push_back(item.key());
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expected = {
        "adjustment", "aic",      "base",   "beta",        "bic",        "cluster_variable", "clusters",
        "cov",        "deviance", "df_residual", "diagnostics", "dispersion", "dropped", "eform",  "excluded",
        "exit_code",
        "extra",      "family",   "interval", "iterations", "level",  "link",   "log_likelihood",
        "lower",      "message",  "n",      "names",       "nobs",       "null_deviance", "omitted",
        "p",          "pearson_chi2", "replications", "response", "routine", "scale",  "se",     "seed",
        "status",     "t",        "t_df",   "upper",    "vce",    "warnings", "z"};
    EXPECT_EQ(keys, expected);
    // The text keeps the contract's order.
    size_t last = 0;
    for (const char *key : {"\"routine\"", "\"status\"", "\"exit_code\"", "\"message\"", "\"n\"", "\"dropped\"", "\"excluded\"",
                            "\"family\"", "\"link\"", "\"vce\"", "\"names\"", "\"base\"", "\"omitted\"",
                            "\"beta\"", "\"se\"", "\"cov\"",
                            "\"dispersion\"", "\"deviance\"", "\"iterations\"", "\"extra\"", "\"diagnostics\"", "\"response\"",
                            "\"nobs\"", "\"df_residual\"", "\"null_deviance\"", "\"pearson_chi2\"", "\"scale\"",
                            "\"log_likelihood\"", "\"aic\"", "\"bic\"", "\"level\"", "\"interval\"", "\"z\"", "\"t\"",
                            "\"t_df\"", "\"p\"", "\"lower\"",
                            "\"upper\"", "\"eform\"", "\"clusters\"", "\"cluster_variable\"", "\"adjustment\"",
                            "\"seed\"", "\"replications\"", "\"warnings\""}) {
        size_t at = run.out.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    EXPECT_EQ(out["family"], "bernoulli");
    EXPECT_EQ(out["link"], "logit");
    EXPECT_EQ(out["vce"], "oim");
    EXPECT_TRUE(out["extra"].is_object());
    EXPECT_EQ(out["cov"].size(), 3u);
}

} // namespace
