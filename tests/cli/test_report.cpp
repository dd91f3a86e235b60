// What kestra reports beside the coefficients, against R
// (tools/cli_report_reference.R): exp(b) at another level, the sandwich's
// three small-sample factors, log likelihood, AIC and BIC of every family
// with one, predictions and residuals row by row, the default tolerance on
// a tiny and a huge deviance; and percentile intervals and the bootstrap's two
// standard errors recomputed from the replicate file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "result.h"
#include "support.h"

namespace {

using nlohmann::json;

/* Estimates: |b - R| <= tol max(|R|, se), also where Fisher scoring
 * converges only linearly (the log link of gamma and negative binomial):
 * the default rule waits for the estimates as well as the deviance. */
constexpr double BETA_TOL = 1e-8;
/* relative: the covariance comes from the weights of the last IRLS update,
 * one step behind the estimates, as in test_glm.cpp */
constexpr double VALUE_TOL = 1e-7;

bool near(double got, double want, double scale, double tol)
{
    return std::fabs(got - want) <= tol * std::max(scale, 1e-300);
}

/* got against want, relative to max(|want|, scale) (interval ends: to the
 * standard error as well). */
void expectVector(const json &got, const json &want, const char *what, const std::vector<double> &scale)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t j = 0; j < want.size(); ++j) {
        const double w = want[j];
        EXPECT_TRUE(near(got[j].get<double>(), w, std::max(std::fabs(w), scale[j]), VALUE_TOL))
            << what << " " << j << ": " << got[j] << " against R's " << w;
    }
}

/* The cells of a CSV line (no quotes). */
std::vector<std::string> cells(const std::string &line)
{
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, ',')) out.push_back(cell);
    if (!line.empty() && line.back() == ',') out.push_back("");
    return out;
}

TEST(ReportReference, EveryCaseAgreesWithR)
{
    const json reference = json::parse(readFile(sourcePath("tests/reference/cli/report.json")));
    const std::string data = sourcePath(reference["data"]);
    ASSERT_FALSE(reference["cases"].empty());
    for (const json &item : reference["cases"]) {
        const std::string name = item["name"];
        SCOPED_TRACE(name);
        TempDir dir;
        std::vector<std::string> args;
        for (const json &arg : item["command"]) args.push_back(arg == "@DATA@" ? data : arg.get<std::string>());
        const bool predict = item.contains("eta");
        if (predict) args.insert(args.end(), {"--predict", dir.path("p.csv")});
        args.push_back("--json");
        Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const json out = run.json();
        const std::vector<double> beta = out["beta"], se = out["se"], rBeta = item["beta"], rSe = item["se"];
        ASSERT_EQ(beta.size(), rBeta.size());
        for (size_t j = 0; j < beta.size(); ++j) {
            EXPECT_TRUE(near(beta[j], rBeta[j], std::max(std::fabs(rBeta[j]), rSe[j]), BETA_TOL))
                << "beta " << j << ": " << beta[j] << " against R's " << rBeta[j];
            EXPECT_TRUE(near(se[j], rSe[j], rSe[j], VALUE_TOL)) << "se " << j << ": " << se[j] << " against " << rSe[j];
        }
        if (item.contains("lower")) {
            std::vector<double> eSe;
            for (size_t j = 0; j < rSe.size(); ++j) eSe.push_back(rSe[j] * item["eb"][j].get<double>());
            expectVector(out["lower"], item["lower"], "lower", rSe);
            expectVector(out["upper"], item["upper"], "upper", rSe);
            EXPECT_EQ(out["level"], 90.0);
            EXPECT_EQ(out["eform"]["title"], "Odds ratio");
            expectVector(out["eform"]["b"], item["eb"], "exp(b)", eSe);
            expectVector(out["eform"]["se"], item["ese"], "exp(b) se", eSe);
            expectVector(out["eform"]["lower"], item["elower"], "exp(lower)", eSe);
            expectVector(out["eform"]["upper"], item["eupper"], "exp(upper)", eSe);
        }
        for (const char *key : {"log_likelihood", "aic", "bic", "deviance", "null_deviance", "pearson_chi2",
                                "df_residual"}) {
            if (!item.contains(key)) continue;
            ASSERT_TRUE(out[key].is_number()) << key;
            const double want = item[key];
            EXPECT_TRUE(near(out[key].get<double>(), want, std::fabs(want), VALUE_TOL))
                << key << ": " << out[key] << " against R's " << want;
        }
        if (!predict) continue;
        std::istringstream lines(readFile(dir.path("p.csv")));
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "eta,mu,se_mu," + out["response"].get<std::string>() + ",pearson,deviance");
        const char *columns[] = {"eta", "mu", "se_mu", nullptr, "pearson", "deviance_residual"};
        size_t row = 0;
        for (; std::getline(lines, line); ++row) {
            const std::vector<std::string> fields = cells(line);
            ASSERT_EQ(fields.size(), 6u) << line;
            for (size_t c = 0; c < 6; ++c) {
                if (columns[c] == nullptr) continue;
                const json &want = item[columns[c]][row];
                if (want.is_null()) {
                    EXPECT_EQ(fields[c], "") << "row " << row + 1 << " is outside the sample";
                    continue;
                }
                const double w = want;
                EXPECT_TRUE(near(std::stod(fields[c]), w, std::fabs(w), VALUE_TOL))
                    << columns[c] << " at row " << row + 1 << ": " << fields[c] << " against R's " << w;
            }
        }
        EXPECT_EQ(row, item["eta"].size());
    }
}

/* R's quantile of type 7. */
double quantile7(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    const double h = (static_cast<double>(values.size()) - 1.0) * q;
    const size_t below = static_cast<size_t>(std::floor(h)), above = std::min(below + 1, values.size() - 1);
    return values[below] + (h - static_cast<double>(below)) * (values[above] - values[below]);
}

TEST(ReportBootstrap, PercentileIntervalsAreThoseOfTheReplicateFile)
{
    TempDir dir;
    const std::string saved = dir.path("reps.txt");
    Outcome run = kestra({"glm", exampleCsv(), "count", "z1", "w1", "--family", "poisson", "--vce", "bootstrap",
                          "--reps", "40", "--seed", "3", "--ci", "percentile", "--level", "80", "--saving", saved,
                          "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = run.json();
    EXPECT_EQ(out["interval"], "percentile");
    for (const auto &[key, count] : {std::pair<const char *, int>{"asked", 40}, {"kept", 40}, {"failed", 0}})
        EXPECT_EQ(out["replications"][key], count) << key;
    EXPECT_EQ(out["seed"], 3);
    // under the header row, each line: the estimates of z1, w1, then _cons,
    // then the iteration count
    std::vector<std::vector<double>> columns(3);
    std::istringstream lines(readFile(saved));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "z1, w1, _cons, iterations");
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = cells(line);
        ASSERT_EQ(fields.size(), 4u) << line;
        for (size_t j = 0; j < 3; ++j) columns[j].push_back(std::stod(fields[j]));
    }
    ASSERT_EQ(columns[0].size(), 40u);
    for (size_t j = 0; j < 3; ++j) {
        EXPECT_NEAR(out["lower"][j].get<double>(), quantile7(columns[j], 0.1), 1e-12) << j;
        EXPECT_NEAR(out["upper"][j].get<double>(), quantile7(columns[j], 0.9), 1e-12) << j;
    }
    // the bias-corrected interval moves with the share below b
    Outcome bc = kestra({"glm", exampleCsv(), "count", "z1", "w1", "--family", "poisson", "--vce", "bootstrap",
                         "--reps", "40", "--seed", "3", "--ci", "bc", "--level", "80", "--json"});
    ASSERT_EQ(bc.status, 0) << bc.err;
    EXPECT_EQ(bc.json()["interval"], "bc");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"reps.txt"});
}

/* The estimates of each line of a replicate file (B.spray, ..., _cons),
 * by the command's own reader. */
kcli::Rows replicateRows(const std::string &path, int p)
{
    kcli::Rows rows;
    std::string failure;
    EXPECT_TRUE(kcli::resultReadReplicates(path, p, &rows, &failure)) << failure;
    return rows;
}

/* The bootstrap's standard error is the plug-in's root mean square about b
 * (divisor B); the JSON adds the replications' standard deviation (divisor
 * B - 1), which R and Stata report, and the header says which the table
 * shows.  InsectSprays with B = 999: against the run's own replicate file,
 * and the standard deviation against R's on a committed one
 * (tools/cli_bootstrap_reference.R). */
TEST(ReportBootstrap, TheStandardErrorIsTheRootMeanSquareAboutBAndTheJsonAddsTheDeviation)
{
    const std::string data = sourcePath("tests/reference/cli/insectsprays.csv");
    const json r = json::parse(readFile(sourcePath("tests/reference/cli/bootstrap.json")));
    const size_t p = r["sd"].size();
    kcli::Rows committed = replicateRows(sourcePath("tests/reference/cli/insectsprays_replicates.txt"), 6);
    const std::vector<double> sd = kcli::resultReplicateSd(committed, true);
    ASSERT_EQ(sd.size(), p);
    for (size_t j = 0; j < p; ++j) EXPECT_NEAR(sd[j], r["sd"][j].get<double>(), 1e-12 * sd[j]) << j;

    TempDir dir;
    const std::vector<std::string> model = {"glm", data, "count", "i.spray", "--family", "poisson", "--vce",
                                            "bootstrap", "--reps", "999", "--seed", "271"};
    std::vector<std::string> args = model;
    args.insert(args.end(), {"--saving", dir.path("reps.txt"), "--json"});
    Outcome run = kestra(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = run.json();
    /* the file's order is the table's: the sprays, then _cons, under a
     * header row that names them */
    std::vector<std::vector<double>> columns(p);
    std::istringstream lines(readFile(dir.path("reps.txt")));
    std::string line, header;
    for (const json &name : out["names"]) header += name.get<std::string>() + ", ";
    std::getline(lines, line);
    EXPECT_EQ(line, header + "iterations");
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = cells(line);
        ASSERT_EQ(fields.size(), p + 1) << line;
        for (size_t j = 0; j < p; ++j) columns[j].push_back(std::stod(fields[j]));
    }
    ASSERT_EQ(columns[0].size(), 999u);
    const json &reps = out["replications"];
    ASSERT_EQ(reps["se_rms"], out["se"]);
    for (size_t j = 0; j < p; ++j) {
        const double b = out["beta"][j], B = static_cast<double>(columns[j].size());
        double sum = 0.0, about = 0.0;
        for (double value : columns[j]) {
            sum += value;
            about += (value - b) * (value - b);
        }
        double squares = 0.0;
        for (double value : columns[j]) squares += (value - sum / B) * (value - sum / B);
        /* the file holds 15 digits */
        EXPECT_NEAR(out["se"][j].get<double>(), std::sqrt(about / B), 1e-12) << j;
        EXPECT_NEAR(reps["se_sd"][j].get<double>(), std::sqrt(squares / (B - 1.0)), 1e-12) << j;
    }
    Outcome table = kestra(model);
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("\nStd. err.:   rms of replications about b "), std::string::npos) << table.out;
}

} // namespace
