// Data that R fits but absolute tolerances can refuse: counts near 5e11
// (and a hundred times more) whose deviance is noisy at the convergence
// test's scale, and covariates scaled by 1e-12 that the pivot test would
// call singular.  The tiny covariates are divided by a power of two before
// the first fit, silently; counts the plug-in cannot fit as given are
// refitted conditioned, with a note; everything is reported on the
// original scale (tests/reference/cli/conditioned.json, from
// tools/cli_conditioned_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using nlohmann::json;

/* An estimate's error against its standard error, the standard errors and
 * the dispersion relative.  The deviance is the plug-in's six decimals;
 * R's, at counts near 5e11, carries a rounding noise of about 5e-4 (its
 * y log(y/mu) - (y - mu) cancels), which the plug-in's sum avoids. */
constexpr double BETA_TOL = 1e-6;
constexpr double SE_TOL = 1e-7;
constexpr double DISPERSION_TOL = 1e-8;
constexpr double DEVIANCE_TOL = 1e-5;
constexpr double SCALE = 1e-12;    /* of z1, w1 and t1 in tiny_covariates.csv */
constexpr double SAVED_TOL = 1e-9; /* the replicate file's 15 digits, rescaled */

const char REFIT_NOTE[] = "kestra: note: the plug-in could not fit the data as given (";

TEST(Conditioning, BadlyScaledDataAgreeWithR)
{
    const json cases = json::parse(readFile(sourcePath("tests/reference/cli/conditioned.json")))["cases"];
    ASSERT_FALSE(cases.empty());
    for (const json &item : cases) {
        SCOPED_TRACE(item["name"].get<std::string>());
        std::vector<std::string> args;
        for (const json &arg : item["command"]) {
            const std::string text = arg.get<std::string>();
            args.push_back(text == "@DATA@" ? sourcePath(item["data"].get<std::string>()) : text);
        }
        args.push_back("--json");
        Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, ""); /* fitted as given: no refit and no note */
        json out = run.json();
        EXPECT_EQ(out["names"], item["names"]);
        std::vector<double> beta = out["beta"], se = out["se"], rBeta = item["beta"], rSe = item["se"];
        ASSERT_EQ(beta.size(), rBeta.size());
        for (size_t j = 0; j < beta.size(); ++j) {
            EXPECT_LE(std::fabs(beta[j] - rBeta[j]), BETA_TOL * rSe[j]) << "beta " << j;
            EXPECT_LE(std::fabs(se[j] - rSe[j]), SE_TOL * rSe[j]) << "se " << j;
        }
        const double dispersion = out["dispersion"], rDispersion = item["dispersion"];
        EXPECT_LE(std::fabs(dispersion - rDispersion), DISPERSION_TOL * rDispersion);
        const double deviance = out["deviance"], rDeviance = item["deviance"];
        EXPECT_LE(std::fabs(deviance - rDeviance), DEVIANCE_TOL * rDeviance);
    }
}

TEST(Conditioning, CountsTheFitCannotTakeAsGivenAreRefittedOnTheOriginalScale)
{
    // The reference counts fit as given at --eps 1e-6; times 100 (near
    // 5e13) they do not converge under the absolute tolerance --eps 1e-9,
    // below the noise of their deviance (about 1e-6); refitted
    // conditioned, with the note, they give the reference fit's slope, its
    // intercept plus log(100) and its standard errors over 10 (a Poisson
    // information grows with the counts).
    TempDir dir;
    const std::string counts = readFile(sourcePath("tests/reference/cli/poisson_big_counts.csv"));
    const ColumnValue hundredfold = [](const std::map<std::string, std::string> &row) {
        return exactText(std::strtod(row.at("ybig").c_str(), nullptr) * 100.0);
    };
    const std::string larger = dir.write("larger.csv", csvWithColumn(counts, "ybig", hundredfold));
    const std::string given = dir.write("given.csv", counts);
    Outcome a = kestra({"glm", given, "ybig", "x1", "--family", "poisson", "--eps", "1e-6", "--json"});
    Outcome b = kestra({"glm", larger, "ybig", "x1", "--family", "poisson", "--eps", "1e-9", "--json"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(b.err.rfind(REFIT_NOTE, 0), 0u) << b.err;
    EXPECT_EQ(lineCount(b.err), 1u) << b.err;
    const json ja = a.json(), jb = b.json();
    ASSERT_EQ(ja["names"], jb["names"]);
    const double shift[] = {0.0, std::log(100.0)}; /* x1, _cons */
    for (size_t j = 0; j < 2; ++j) {
        const double se = ja["se"][j];
        EXPECT_NEAR(jb["beta"][j].get<double>(), ja["beta"][j].get<double>() + shift[j], BETA_TOL * se) << j;
        EXPECT_NEAR(jb["se"][j].get<double>(), se / 10.0, SE_TOL * se / 10.0) << j;
    }
}

/* The estimates on each line of a replicate file under its header row
 * (the last field, the iteration count, left out). */
std::vector<std::vector<double>> savedEstimates(const std::string &path)
{
    std::vector<std::vector<double>> lines;
    std::istringstream in(readFile(path));
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "z1, z2, w1, _cons, iterations"); /* the header row */
    while (std::getline(in, line)) {
        std::vector<double> values;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) values.push_back(std::strtod(field.c_str(), nullptr));
        values.pop_back();
        lines.push_back(values);
    }
    return lines;
}

TEST(Conditioning, ABootstrapAndItsReplicateFileAreOnTheOriginalScale)
{
    // The same bootstrap (same seed, same resamples) of the example data and
    // of its copy with z1 and w1 scaled by 1e-12: the copy is conditioned
    // before the fit, and its standard errors and every saved replication
    // are the example's with z1 and w1 divided by 1e-12.
    TempDir dir;
    const std::vector<std::string> model = {"y", "z1", "z2", "w1", "--vce", "bootstrap", "--reps", "20",
                                            "--seed", "5", "--json", "--saving"};
    std::vector<std::string> plain = {"glm", exampleCsv()}, scaled = {"glm", sourcePath("tests/reference/cli/tiny_covariates.csv")};
    plain.insert(plain.end(), model.begin(), model.end());
    scaled.insert(scaled.end(), model.begin(), model.end());
    plain.push_back(dir.path("plain.txt"));
    scaled.push_back(dir.path("scaled.txt"));
    Outcome a = kestra(plain), b = kestra(scaled);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");
    const double factor[] = {SCALE, 1.0, SCALE, 1.0}; /* z1, z2, w1, _cons */
    for (size_t j = 0; j < 4; ++j) {
        const double expected = a.json()["se"][j].get<double>() / factor[j];
        EXPECT_NEAR(b.json()["se"][j].get<double>(), expected, SAVED_TOL * expected) << j;
    }
    // A line holds z1, z2, w1, then the constant.
    std::vector<std::vector<double>> A = savedEstimates(dir.path("plain.txt")), B = savedEstimates(dir.path("scaled.txt"));
    ASSERT_EQ(A.size(), 20u);
    ASSERT_EQ(B.size(), A.size());
    for (size_t r = 0; r < A.size(); ++r) {
        ASSERT_EQ(B[r].size(), 4u);
        for (size_t j = 0; j < 4; ++j) {
            const double expected = A[r][j] / factor[j];
            EXPECT_NEAR(B[r][j], expected, SAVED_TOL * std::fabs(expected)) << r << "," << j;
        }
    }
    // Without --saving the replications go to a scratch file, which is
    // taken back to the original scale too: the percentile intervals and
    // the replications' standard deviations are the example's rescaled.
    plain.resize(plain.size() - 2);
    scaled.resize(scaled.size() - 2);
    for (std::vector<std::string> *args : {&plain, &scaled}) args->insert(args->end(), {"--ci", "percentile"});
    Outcome c = kestra(plain), d = kestra(scaled);
    ASSERT_EQ(c.status, 0) << c.err;
    ASSERT_EQ(d.status, 0) << d.err;
    const json jc = c.json(), jd = d.json();
    const std::pair<json, json> pairs[] = {{jc["lower"], jd["lower"]},
                                           {jc["upper"], jd["upper"]},
                                           {jc["replications"]["se_sd"], jd["replications"]["se_sd"]}};
    for (const auto &[want, got] : pairs)
        for (size_t j = 0; j < 4; ++j) {
            const double expected = want[j].get<double>() / factor[j];
            EXPECT_NEAR(got[j].get<double>(), expected, SAVED_TOL * std::fabs(expected)) << j;
        }
}

TEST(Conditioning, ATinyCovariateFitsLikeItsTwinInEveryRoutine)
{
    // z1 times 1e-12, which the plug-in's absolute pivot test calls
    // singular, is divided by a power of two before the fit: z statistics
    // and standard errors relative to the estimates are the twin's, z1's
    // estimate is the twin's times 1e12, and so are rcal's sxz and szz;
    // ivreg's diagnostic tests are the twin's.
    TempDir dir;
    const ColumnValue tiny = [](const std::map<std::string, std::string> &row) {
        const std::string &z1 = row.at("z1");
        return z1.empty() ? z1 : exactText(std::strtod(z1.c_str(), nullptr) * SCALE);
    };
    const std::string scaled = dir.write("tiny.csv", csvWithColumn(readFile(exampleCsv()), "z1", tiny));
    const std::vector<std::vector<std::string>> models = {
        {"glm", "y", "z1", "z2", "w1"},
        {"glm", "d", "z1", "c.z1#c.w1", "w1", "--family", "bernoulli", "--vce", "robust"},
        {"rcal", "d", "z1", "z2", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli"},
        {"simex", "y", "z1", "z2", "x", "--me", "x=w1 w2 w3", "--simulations", "20", "--vce", "bootstrap", "--boot-reps", "10"},
        {"ivreg", "y", "z1", "z2", "--endog", "w1", "--inst", "t1", "t2"},
    };
    constexpr double TWIN_TOL = 1e-9;
    for (const std::vector<std::string> &model : models) {
        SCOPED_TRACE(model[0] + " " + model[1]);
        std::vector<std::string> plain = {model[0], exampleCsv()}, small = {model[0], scaled};
        plain.insert(plain.end(), model.begin() + 1, model.end());
        small.insert(small.end(), model.begin() + 1, model.end());
        plain.push_back("--json");
        small.push_back("--json");
        Outcome a = kestra(plain), b = kestra(small);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(b.err, a.err);
        const json ja = a.json(), jb = b.json();
        ASSERT_EQ(ja["names"], jb["names"]);
        const std::vector<std::string> names = ja["names"];
        for (size_t j = 0; j < names.size(); ++j) {
            SCOPED_TRACE(names[j]);
            /* z1 and its product with w1 carry the factor */
            const double factor = names[j].find("z1") != std::string::npos ? 1.0 / SCALE : 1.0;
            const double beta = ja["beta"][j], se = ja["se"][j];
            EXPECT_NEAR(jb["beta"][j].get<double>() / factor, beta, TWIN_TOL * se);
            EXPECT_NEAR(jb["se"][j].get<double>() / factor, se, TWIN_TOL * se);
        }
        if (model[0] == "ivreg") {
            /* the diagnostics' fits are conditioned as the main fit is */
            const json &da = ja["diagnostics"], &db = jb["diagnostics"];
            const std::vector<std::pair<double, double>> statistics = {
                {da["first_stage"][0]["f"]["statistic"], db["first_stage"][0]["f"]["statistic"]},
                {da["wu_hausman"]["statistic"], db["wu_hausman"]["statistic"]},
                {da["sargan"]["statistic"], db["sargan"]["statistic"]}};
            for (const auto &[plainStatistic, tinyStatistic] : statistics)
                EXPECT_NEAR(tinyStatistic, plainStatistic, TWIN_TOL * plainStatistic);
        }
        if (model[0] == "rcal") {
            const double sxz = ja["extra"]["sxz"][0][0], szz = ja["extra"]["szz"][0][0];
            EXPECT_NEAR(jb["extra"]["sxz"][0][0].get<double>() / SCALE, sxz, TWIN_TOL * std::fabs(sxz));
            EXPECT_NEAR(jb["extra"]["szz"][0][0].get<double>() / (SCALE * SCALE), szz, TWIN_TOL * szz);
        }
    }
}

} // namespace
