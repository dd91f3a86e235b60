// kestra predict and kestra margins on an estimates file, against R
// (tools/cli_postpred_reference.R, tests/reference/cli/postpred.json):
// predictions against predict(fit, newdata, se.fit = TRUE) for a logistic
// model with a factor x continuous interaction and a Poisson model with an
// exposure and a square, rcal's at the calibrated covariates of the closed formula;
// average marginal effects and predictive margins against delta-method
// values computed in R with the fit's covariance; and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using nlohmann::json;

/* Predictions and standard errors: the delta method's second derivative
 * is a central difference, so agreement is to about 1e-9. */
const double RELATIVE = 1e-8;

// Each call parses the file again. If the file is missing or malformed, json::parse throws, so the
// calling test fails there instead of comparing against nothing.
json reference()
{
    std::ifstream in(sourcePath("tests/reference/cli/postpred.json"));
    return json::parse(in);
}

// The stream is a temporary, destroyed at the end of the statement. The file is therefore flushed
// and closed before a command run afterwards opens it. Binary mode keeps "\n" as one byte on every
// platform.
void writeText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The tolerance is absolute up to a magnitude of 1 and relative beyond it: an expected 250 allows
// 2.5e-6, while 0.001 or 0 allows 1e-8. A value near zero is thus not held to digits that rounding
// could not keep.
void expectNear(double actual, double expected, const std::string &what)
{
    EXPECT_NEAR(actual, expected, RELATIVE * std::max(1.0, std::fabs(expected))) << what;
}

/* The CSV's lines as fields by column name. */
std::vector<std::map<std::string, std::string>> csvRows(const std::string &text)
{
    // A line with fewer fields than the header yields a row without the trailing columns, and at()
    // then throws for them. An empty field is kept as "", which is how the tests recognise a row
    // without a prediction.
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    const std::vector<std::string> header = csvFields(line);
    std::vector<std::map<std::string, std::string>> rows;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = csvFields(line);
        std::map<std::string, std::string> row;
        for (size_t c = 0; c < header.size() && c < fields.size(); ++c) row[header[c]] = fields[c];
        rows.push_back(row);
    }
    return rows;
}

/* Compares the used rows of a predict CSV, in order, with R's predictions. */
void expectPredictions(const std::vector<std::map<std::string, std::string>> &rows, const json &expected,
                       size_t count)
{
    // r counts rows that have a prediction, not lines of the CSV, because R's arrays hold values
    // for used rows alone. If the fourth of six rows has an empty eta, the fifth is compared with
    // R's index 3, and a count of 5 covers the file.
    size_t r = 0;
    for (const auto &row : rows) {
        // Leaving at count lets a caller check the leading rows of a longer output, as the rcal
        // test does with 8. The empty-eta test below must come before std::stod, which throws on
        // an empty string.
        if (r == count) break;
        if (row.at("eta").empty()) continue;
        for (const char *column : {"eta", "se_eta", "mu", "se_mu"})
            expectNear(std::stod(row.at(column)), expected[column][r].get<double>(),
                       column + std::to_string(r));
        ++r;
    }
    // Without this check, an output with too few predicted rows, or none, would pass after fewer
    // comparisons than intended.
    EXPECT_EQ(r, count);
}

/* Compares kestra margins --json with R's margins first .. first + count. */
void expectMargins(const std::vector<std::string> &args, const json &expected, size_t first, size_t count)
{
    // args start with the estimates file and the data file, followed by the options. --json goes
    // last, so callers leave it out.
    std::vector<std::string> all = {"margins"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--json");
    Outcome run = kestra(all);
    // A failed ASSERT returns from this helper but not from the test that called it, so the
    // caller's next expectMargins still runs. The size check below has to precede the loop, which
    // indexes margins up to count.
    ASSERT_EQ(run.status, 0) << run.err;
    const json margins = json::parse(run.out)["margins"];
    ASSERT_EQ(margins.size(), count) << run.out;
    for (size_t m = 0; m < count; ++m) {
        // R's results for several commands lie in one array, and first is where this command's
        // begin. The comparison goes by position, so the command must report its margins in R's
        // order, with the same labels.
        const json &want = expected[first + m];
        const std::string what = want["term"].get<std::string>() + " " + want["at"].get<std::string>() + " " +
                                 want["over"].get<std::string>();
        EXPECT_EQ(margins[m]["kind"], want["kind"]) << what;
        EXPECT_EQ(margins[m]["term"], want["term"]) << what;
        EXPECT_EQ(margins[m]["at"], want["at"]) << what;
        EXPECT_EQ(margins[m]["over"], want["over"]) << what;
        expectNear(margins[m]["estimate"].get<double>(), want["estimate"].get<double>(), what);
        expectNear(margins[m]["se"].get<double>(), want["se"].get<double>(), what);
    }
}

// The formula i.z2##c.w1 stands for both main effects and their product, so the effect of w1
// depends on the level of z2 and a margin cannot be read off a single coefficient. The new data
// hold six rows, five of which can be predicted.
TEST(Postpred, LogisticInteractionAgreesWithR)
{
    const json ref = reference()["logistic"];
    TempDir dir;
    const std::string fit = dir.path("fit.json");
    Outcome run = kestra({"glm", exampleCsv(), "d", "i.z2##c.w1", "--family", "bernoulli", "--save", fit});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string out = dir.path("p.csv");
    run = kestra(
        {"predict", fit, sourcePath("tests/reference/cli/postpred_new.csv"), "--key", "id", "--out", out});
    ASSERT_EQ(run.status, 0) << run.err;
    // With --out the CSV goes to the file and standard output stays empty.
    EXPECT_EQ(run.out, "");
    const auto rows = csvRows(readFile(out));
    ASSERT_EQ(rows.size(), 6u);
    expectPredictions(rows, ref["predict"], 5);
    /* the row without w1: its key and nothing else; a row without d: no residuals */
    EXPECT_EQ(rows[3].at("id"), "104");
    EXPECT_EQ(rows[3].at("eta"), "");
    EXPECT_EQ(rows[2].at("pearson"), "");
    // Both residuals are written for an outcome of 1, so the first row of the new data must have d
    // = 1. With mu = 0.8 the Pearson residual is 0.2 / sqrt(0.16) = 0.5 and the deviance residual
    // sqrt(-2 log 0.8), about 0.668. The positive root is right because the outcome lies above the
    // mean.
    const double mu = std::stod(rows[0].at("mu"));
    expectNear(std::stod(rows[0].at("pearson")), (1.0 - mu) / std::sqrt(mu * (1.0 - mu)), "pearson");
    expectNear(std::stod(rows[0].at("deviance")), std::sqrt(-2.0 * std::log(mu)), "deviance");
    /* the mean's interval is the linear predictor's through the inverse logit */
    expectNear(std::stod(rows[0].at("mu_lower")), 1.0 / (1.0 + std::exp(-std::stod(rows[0].at("eta_lower")))),
               "mu_lower");

    const json margins = ref["margins"];
    expectMargins({fit, exampleCsv(), "--dydx", "w1", "z2"}, margins, 0, 2);
    // The first command accounts for entries 0 and 1 of R's list. Two values of w1 for each of the
    // two levels of z2 give four predictive margins, which start at entry 2.
    expectMargins({fit, exampleCsv(), "--at", "w1=0 1.5", "--over", "z2"}, margins, 2, 4);
}

TEST(Postpred, PoissonWithExposureAgreesWithR)
{
    // The square enters as c.z1#c.z1, so the effect of z1 has to go through both terms, and the
    // exposure scales the predicted mean. The text factor g tests that levels are matched by name.
    const json ref = reference()["poisson"];
    const std::string data = sourcePath("tests/reference/cli/postpred_poisson.csv");
    TempDir dir;
    const std::string fit = dir.path("fit.json");
    Outcome run = kestra({"glm", data, "count", "z1", "c.z1#c.z1", "i.g", "--family", "poisson", "--exposure",
                          "e", "--save", fit});
    ASSERT_EQ(run.status, 0) << run.err;
    /* the first six rows in reverse order: the text factor's codes in this
     * file differ from the fit's, its levels by name do not */
    std::istringstream lines(readFile(data));
    // Seven lines are the header and six data rows. The header stays on top while the rows follow
    // from 6 down to 1; the loop stops at 1 because index 0 is the header and an unsigned r could
    // not go below zero.
    std::vector<std::string> first(7);
    for (std::string &line : first) std::getline(lines, line);
    std::string reversed = first[0] + "\n";
    for (size_t r = 6; r >= 1; --r) reversed += first[r] + "\n";
    const std::string subset = dir.path("subset.csv");
    writeText(subset, reversed);
    run = kestra({"predict", fit, subset});
    ASSERT_EQ(run.status, 0) << run.err;
    auto rows = csvRows(run.out);
    // The predictions come out in the subset's order, so turning them round restores the order of
    // R's values.
    std::reverse(rows.begin(), rows.end());
    expectPredictions(rows, ref["predict"], 6);

    const json margins = ref["margins"];
    expectMargins({fit, data, "--dydx", "z1", "g"}, margins, 0, 3);
    // The values of --at are separated by a comma here and by a space in the other tests, so both
    // spellings are exercised.
    expectMargins({fit, data, "--at", "z1=-1,0.5"}, margins, 3, 2);
}

TEST(Postpred, RcalPredictsAtTheCalibratedCovariates)
{
    // The test first shows that the fresh fit equals the committed one, then compares predictions
    // with R. A failure in the first part means that the estimates moved; a failure in the second
    // alone points to the prediction.
    const json ref = reference()["rcal"];
    TempDir dir;
    const std::string fit = dir.path("fit.json");
    Outcome run = kestra({"rcal", exampleCsv(), "d", "z1", "z2", "x", "--me", "x=w1 w2 w3", "--family",
                          "bernoulli", "--save", fit});
    ASSERT_EQ(run.status, 0) << run.err;
    /* R's values rest on the committed file's estimates and covariance: the
     * same fit, to the last bits the engine's sums may round differently */
    const json committed = json::parse(readFile(sourcePath("tests/reference/cli/postpred_rcal.json")))["fit"];
    const json fresh = json::parse(readFile(fit))["fit"];
    // Far tighter than RELATIVE: predictions are compared to 1e-8, so any difference let through
    // here is too small to explain a mismatch there. Like expectNear, it is absolute below a
    // magnitude of 1 and relative above.
    const double SAME_FIT = 1e-12;
    ASSERT_EQ(fresh["beta"].size(), committed["beta"].size());
    for (size_t j = 0; j < committed["beta"].size(); ++j) {
        const double b = committed["beta"][j];
        EXPECT_NEAR(fresh["beta"][j].get<double>(), b, SAME_FIT * std::max(1.0, std::fabs(b))) << j;
        for (size_t k = 0; k < committed["cov"][j].size(); ++k) {
            const double v = committed["cov"][j][k];
            EXPECT_NEAR(fresh["cov"][j][k].get<double>(), v, SAME_FIT * std::max(1.0, std::fabs(v))) << j << "," << k;
        }
    }

    run = kestra({"predict", fit, exampleCsv()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = csvRows(run.out);
    // R's reference covers the first eight rows that have a prediction, not the whole example
    // file.
    expectPredictions(rows, ref["predict"], 8);
    // r moves on with each calibrated value compared, so rows without one do not shift the pairing
    // with R's list.
    size_t r = 0;
    for (const auto &row : rows)
        if (r < 8 && !row.at("calibrated_x").empty())
            expectNear(std::stod(row.at("calibrated_x")), ref["calibrated"][r++].get<double>(),
                       "calibrated_x");

    /* without the replicates, at the error-prone covariate as the data
     * give it: the calibrated values given as x predict as before */
    const auto example = csvRows(readFile(exampleCsv()));
    std::string given = "z1,z2,x\n";
    // The direct file leaves out rows without a calibrated value, so its row numbers differ from
    // the example's. used[k] is the original row behind row k of the direct file: if row 2 is
    // dropped, used begins 0, 1, 3.
    std::vector<size_t> used;
    for (size_t k = 0; k < rows.size(); ++k)
        if (!rows[k].at("calibrated_x").empty()) {
            // z1 and z2 come from the example and x from the first prediction's output, which
            // pairs them by row index. This needs predict to write a line for every input row,
            // including those it cannot predict.
            given +=
                example[k].at("z1") + "," + example[k].at("z2") + "," + rows[k].at("calibrated_x") + "\n";
            used.push_back(k);
        }
    const std::string direct = dir.path("direct.csv");
    writeText(direct, given);
    run = kestra({"predict", fit, direct});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto atX = csvRows(run.out);
    ASSERT_EQ(atX.size(), used.size());
    // The direct file has no w1, w2 or w3, so nothing is calibrated and the column is absent, not
    // empty.
    EXPECT_EQ(atX[0].count("calibrated_x"), 0u);
    // The outcome d is not in the direct file, so the comparison keeps to the linear predictor and
    // its standard error, which need no outcome. The standard error agrees because both runs use
    // the same saved covariance.
    for (size_t k = 0; k < used.size(); ++k)
        for (const char *column : {"eta", "se_eta"})
            expectNear(std::stod(atX[k].at(column)), std::stod(rows[used[k]].at(column)), column);

    const json margins = ref["margins"];
    expectMargins({fit, exampleCsv(), "--dydx", "x", "z1"}, margins, 0, 2);
    expectMargins({fit, exampleCsv(), "--at", "x=-1 1"}, margins, 2, 2);
}

TEST(Postpred, ALinearTermsEffectIsItsCoefficientWithTheFitsInference)
{
    /* in a Gaussian identity model the marginal effect of a linear term is
     * its coefficient, with the fit's standard error, p and interval: normal
     * ones, or t ones with --small and --df */
    const double tight = 1e-12;
    // The first element names its type because the loop's list type is deduced from it; nested
    // braces alone could not be deduced. The empty vector is the run with normal inference.
    for (const std::vector<std::string> &small : {std::vector<std::string>{}, {"--small"}, {"--df", "12"}}) {
        TempDir dir;
        const std::string fit = dir.path("fit.json");
        std::vector<std::string> args = {"glm", exampleCsv(), "y", "z1", "w1", "--json", "--save", fit};
        args.insert(args.end(), small.begin(), small.end());
        Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        // run is reused for the commands that follow, so the fit's results are parsed out of it
        // first.
        const json shown = json::parse(run.out);
        // z1 is the first covariate of the fit, so its coefficient is index 0 in beta, se and p,
        // and the single margin asked for is index 0 too.
        run = kestra({"margins", fit, exampleCsv(), "--dydx", "z1", "--json", "--level", "90"});
        ASSERT_EQ(run.status, 0) << run.err;
        const json margin = json::parse(run.out)["margins"][0];
        const std::string what = small.empty() ? "normal" : small[0];
        EXPECT_NEAR(margin["estimate"].get<double>(), shown["beta"][0].get<double>(), tight) << what;
        EXPECT_NEAR(margin["se"].get<double>(), shown["se"][0].get<double>(), tight) << what;
        const double p = shown["p"][0].get<double>();
        // The tolerance shrinks with p. A p of 1e-20 must agree to 1e-29, whereas a fixed 1e-9
        // would accept any tiny value, zero included.
        EXPECT_NEAR(margin["p"].get<double>(), p, 1e-9 * p) << what;
        // The fit was shown at its default level, so its own interval cannot be set against a 90
        // percent one. lincom on the single coefficient z1 supplies the interval at the same level
        // from the same saved fit.
        run = kestra({"lincom", fit, "z1", "--level", "90", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const json combination = json::parse(run.out);
        EXPECT_NEAR(margin["lower"].get<double>(), combination["lower"].get<double>(), 1e-9)
            << what << run.out;
        EXPECT_NEAR(margin["upper"].get<double>(), combination["upper"].get<double>(), 1e-9) << what;
    }
}

/* The example data under dir with v, the indicator of validation rows
 * (the first 80), and xt, w1 on those rows and missing on the others. */
std::string validationCsv(const TempDir &dir)
{
    const std::string path = dir.path("validation.csv");
    // std::stoi throws on an empty or non-numeric id, so every row of the example data needs a
    // numeric one.
    const auto validated = [](const std::map<std::string, std::string> &row) { return std::stoi(row.at("id")) <= 80; };
    // The columns are added in two passes: v to the example data, then xt to that result. An empty
    // xt marks a row as outside the validation sample for a fit given --true without --validation,
    // while v says so explicitly.
    const std::string marked = csvWithColumn(readFile(exampleCsv()), "v", [&](const std::map<std::string, std::string> &row) {
        return validated(row) ? std::string("1") : std::string("0");
    });
    writeText(path, csvWithColumn(marked, "xt", [&](const std::map<std::string, std::string> &row) {
                  return validated(row) ? row.at("w1") : std::string();
              }));
    return path;
}

TEST(Postpred, OnTheFitsOwnDataEveryRoutinePredictsAsItsPredictFile)
{
    /* the fit's --predict file and kestra predict on the same data: the
     * same design (rcal's calibrated covariates, or a calibration model's
     * with the true covariates on the validation rows it kept them on,
     * simex's replicate means, ivreg's endogenous covariates as observed,
     * mcsimex's observed categories) and the same numbers */
    TempDir shared;
    // shared holds the input files for the whole test, while each fit gets its own directory
    // inside the loop, so no saved fit or prediction is left over from the one before.
    const std::string validation = validationCsv(shared), external = shared.path("calibration.csv");
    // The external calibration model: each line is a coefficient, its estimate and its row of the
    // covariance matrix, whose columns are in the same order as the lines. The matrix must stay
    // symmetric when edited; -0.0003 stands both at (_cons, x) and at (x, _cons).
    writeText(external, "coefficient,estimate,x:_cons,x:x,x:z1\n"
                        "x:_cons,-0.0712,0.0021,-0.0003,0.0001\n"
                        "x:x,0.9385,-0.0003,0.0017,-0.0002\n"
                        "x:z1,-0.0426,0.0001,-0.0002,0.0019\n");
    // The data file must be the second element of an entry, because kestra predict is later run on
    // args[1].
    const std::vector<std::vector<std::string>> fits = {
        {"glm", exampleCsv(), "count", "ib(last).z2##c.w1", "c.z1#c.z1", "--family", "poisson", "--vce",
         "robust"},
        {"rcal", exampleCsv(), "d", "z1", "i.z2", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli"},
        {"simex", exampleCsv(), "y", "z1", "z2", "x", "--me", "x=w1 w2 w3", "--vce", "bootstrap",
         "--boot-reps", "20"},
        {"ivreg", exampleCsv(), "y", "z1", "z2", "--endog", "w1", "--inst", "t1", "t2"},
        {"mcsimex", exampleCsv(), "d", "z1", "--mc", "z2", "--matrix", "0.85,0.1;0.15,0.9", "--family",
         "bernoulli", "--vce", "jackknife"},
        {"rcal", validation, "d", "z1", "i.z2", "x", "--me", "x=w2 w3", "--validation", "v", "--true", "w1",
         "--family", "bernoulli"},
        {"rcal", validation, "y", "z1", "i.z2", "x", "--me", "x=w2 w3", "--true", "xt"},
        {"rcal", validation, "y", "z1", "x", "--me", "x=w2 w3", "--validation", "v", "--true", "w1",
         "--calibrate-all"},
        {"rcal", exampleCsv(), "count", "z1", "x", "--me", "x=w1 w2 w3", "--calibration", external,
         "--family", "poisson"},
    };
    for (const std::vector<std::string> &args : fits) {
        SCOPED_TRACE(args[0] + " " + args[args.size() - 1]);
        TempDir dir;
        const std::string fit = dir.path("fit.json"), own = dir.path("own.csv");
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--save", fit, "--predict", own});
        Outcome run = kestra(all);
        ASSERT_EQ(run.status, 0) << run.err;
        run = kestra({"predict", fit, args[1]});
        ASSERT_EQ(run.status, 0) << run.err;
        const auto expected = csvRows(readFile(own)), actual = csvRows(run.out);
        ASSERT_EQ(actual.size(), expected.size());
        // Rows without an eta in the fit's own file are skipped, so the count guards against
        // agreement over next to nothing: more than 250 rows must really have been compared.
        size_t compared = 0;
        for (size_t r = 0; r < expected.size(); ++r) {
            if (expected[r].at("eta").empty()) continue;
            for (const char *column : {"eta", "mu", "se_mu", "pearson", "deviance"})
                expectNear(std::stod(actual[r].at(column)), std::stod(expected[r].at(column)),
                           column + std::string(" row ") + std::to_string(r + 1));
            ++compared;
        }
        EXPECT_GT(compared, 250u);
    }
}

TEST(Postpred, McsimexFactorMarginIsTheLogisticContrastByTheDeltaMethod)
{
    /* logit(mu) = b_cons + b_z1 z1 + b_z2 [z2 = 1] with the file's
     * estimates and jackknife covariance: the average change from the base
     * level, mean of p1 - p0, and its gradient, mean of
     * p1 (1 - p1) (z1, 1, 1) - p0 (1 - p0) (z1, 0, 1), written out here */
    TempDir dir;
    const std::string fit = dir.path("fit.json");
    ASSERT_EQ(kestra({"mcsimex", exampleCsv(), "d", "z1", "--mc", "z2", "--matrix", "0.85,0.1;0.15,0.9",
                      "--family", "bernoulli", "--vce", "jackknife", "--save", fit})
                  .status,
              0);
    const json saved = json::parse(readFile(fit))["fit"];
    // This order fixes the indexes used below: b[0] is the slope of z1, b[1] the shift for z2 = 1
    // and b[2] the constant. The gradient and the covariance follow the same order.
    ASSERT_EQ(saved["names"], json({"z1", "1.z2", "_cons"}));
    const std::vector<double> b = saved["beta"];
    const std::vector<std::vector<double>> v = saved["cov"];
    double effect = 0.0;
    std::vector<double> gradient(3, 0.0);
    size_t n = 0;
    for (const auto &row : csvRows(readFile(exampleCsv()))) {
        // The average runs over rows where both covariates are present. The observed z2 is not
        // used beyond that: each row is evaluated once at level 0 and once at level 1.
        if (row.at("z1").empty() || row.at("z2").empty()) continue;
        const double z1 = std::stod(row.at("z1"));
        const double p0 = 1.0 / (1.0 + std::exp(-(b[2] + b[0] * z1)));
        const double p1 = 1.0 / (1.0 + std::exp(-(b[2] + b[0] * z1 + b[1])));
        effect += p1 - p0;
        // Each term is the derivative of p1 - p0 by one coefficient. With p1 = 0.6 and p0 = 0.5
        // the weights are 0.24 and 0.25, so the constant gets -0.01, z1 gets -0.01 times its
        // value, and the shift gets 0.24, as p0 does not depend on it.
        gradient[0] += (p1 * (1.0 - p1) - p0 * (1.0 - p0)) * z1;
        gradient[1] += p1 * (1.0 - p1);
        gradient[2] += p1 * (1.0 - p1) - p0 * (1.0 - p0);
        ++n;
    }
    // This is the quadratic form of the summed gradient, not the mean one. Dividing the gradient
    // by n divides the variance by n squared, so the standard error below is the square root
    // divided by n once.
    double variance = 0.0;
    for (size_t j = 0; j < 3; ++j)
        for (size_t k = 0; k < 3; ++k) variance += gradient[j] * v[j][k] * gradient[k];
    const double count = static_cast<double>(n);
    const json expected = json::array({{{"kind", "contrast"},
                                        {"term", "1.z2"},
                                        {"at", ""},
                                        {"over", ""},
                                        {"estimate", effect / count},
                                        {"se", std::sqrt(variance) / count}}});
    expectMargins({fit, exampleCsv(), "--dydx", "z2"}, expected, 0, 1);
}

TEST(Postpred, RefusalsSayWhatAndWriteNothing)
{
    // Each refused command must end with status 2, print nothing on standard output, explain
    // itself in one line of error output and leave no output file. Every input is built with a
    // single defect, so that the message tested is the one that applies.
    TempDir dir;
    const std::string fit = dir.path("fit.json"), poisson = dir.path("poisson.json");
    ASSERT_EQ(kestra({"glm", exampleCsv(), "d", "i.z2##c.w1", "--family", "bernoulli", "--save", fit}).status,
              0);
    const std::string counts = sourcePath("tests/reference/cli/postpred_poisson.csv");
    ASSERT_EQ(kestra({"glm", counts, "count", "z1", "i.g", "--family", "poisson", "--exposure", "e", "--save",
                      poisson})
                  .status,
              0);
    const std::string noW1 = dir.path("now1.csv"), unseen = dir.path("unseen.csv"),
                      damaged = dir.path("bad.json"), noExposure = dir.path("noexposure.csv");
    writeText(noW1, "id,z2\n1,0\n");
    const std::string textW1 = dir.path("textw1.csv");
    writeText(textW1, "id,z2,w1\n1,0,low\n");
    /* an rcal fit calibrated on validation rows (w1 the true x on the
     * first 80), and an mcsimex fit of the categories 0 and 1 of z2 */
    const std::string validated = dir.path("validated.json"), misclassified = dir.path("mcsimex.json");
    ASSERT_EQ(kestra({"rcal", validationCsv(dir), "d", "z1", "x", "--me", "x=w2 w3", "--validation", "v",
                      "--true", "w1", "--family", "bernoulli", "--save", validated})
                  .status,
              0);
    ASSERT_EQ(kestra({"mcsimex", exampleCsv(), "d", "z1", "--mc", "z2", "--matrix", "0.85,0.1;0.15,0.9",
                      "--family", "bernoulli", "--save", misclassified})
                  .status,
              0);
    const std::string badFlag = dir.path("badflag.csv"), noTruth = dir.path("notruth.csv"),
                      unseenCategory = dir.path("category.csv");
    // In both files the first row is valid: with v at 0 it may lack w1. The defect sits in row 2,
    // an indicator of 2 in one and a validation row with an empty w1 in the other, so the messages
    // also prove the row numbering.
    writeText(badFlag, "z1,w2,w3,v,w1\n0.5,1.2,1.1,0,\n0.25,0.3,0.4,2,0.7\n");
    writeText(noTruth, "z1,w2,w3,v,w1\n0.5,1.2,1.1,0,\n0.25,0.3,0.4,1,\n");
    writeText(unseenCategory, "z1,z2\n0.5,1\n0.25,3\n");
    writeText(unseen, "id,z2,w1\n1,0,0.5\n2,2,0.25\n");
    // z1 and g are there, with a level of g, so the exposure is the one variable of the model that
    // is missing.
    writeText(noExposure, "z1,g\n0.5,north\n");
    // Half of a valid estimates file is cut-off JSON, which cannot be parsed.
    const std::string whole = readFile(fit);
    writeText(damaged, whole.substr(0, whole.size() / 2));
    // All predict cases share this path and none may create it. If one did, the existence check
    // would fail for the cases after it as well, so the first failure is the one to look at.
    const std::string out = dir.path("out.csv");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"predict", fit, noW1, "--out", out}, "the data have no variable \"w1\", which the model uses"},
        {{"predict", fit, unseen, "--out", out},
         "row 2: z2 is 2, a level the fit did not see (its levels: 0 1)"},
        {{"predict", poisson, noExposure, "--out", out},
         "the data have no variable \"e\", which the model uses (exposure)"},
        {{"predict", damaged, exampleCsv(), "--out", out}, "is not a usable estimates file"},
        {{"margins", fit, exampleCsv(), "--dydx", "z1"},
         "--dydx \"z1\": not a variable of the model (its variables: z2 w1)"},
        {{"margins", fit, exampleCsv(), "--at", "z2=3"}, "\"3\" is no level of the factor"},
        {{"margins", damaged, exampleCsv()}, "is not a usable estimates file"},
        {{"margins", fit, exampleCsv(), "--over", "nope"},
         "--over \"nope\": the data have no variable \"nope\""},
        {{"predict", fit, textW1, "--out", out}, "variable \"w1\" holds text"},
        {{"predict", misclassified, unseenCategory, "--out", out},
         "row 2: z2 is 3, a level the fit did not see (its levels: 0 1)"},
        {{"predict", validated, badFlag, "--out", out},
         "row 2: the validation indicator \"v\" is 2; it is 1 on a validation row and 0 elsewhere"},
        {{"predict", validated, noTruth, "--out", out}, "row 2: a validation row without its true x (\"w1\")"},
    };
    for (const Case &one : cases) {
        const Outcome run = kestra(one.args);
        EXPECT_EQ(run.status, 2) << one.message;
        EXPECT_EQ(run.out, "") << one.message;
        // The message is searched for within the error text, which leaves room for a prefix or a
        // file path around it.
        EXPECT_NE(run.err.find(one.message), std::string::npos) << run.err;
        EXPECT_EQ(lineCount(run.err), 1u) << run.err;
        EXPECT_FALSE(std::ifstream(out).good()) << one.message;
    }
}

TEST(Postpred, MarginsTable)
{
    // Run without --json, this covers the printed table. One command combines the effect of a
    // continuous variable and a factor contrast with two --at values and --over groups, so the
    // layout has to cope with all of them at once.
    TempDir dir;
    const std::string fit = dir.path("fit.json");
    ASSERT_EQ(kestra({"glm", exampleCsv(), "d", "i.z2##c.w1", "--family", "bernoulli", "--save", fit}).status,
              0);
    const Outcome run =
        kestra({"margins", fit, exampleCsv(), "--dydx", "w1", "z2", "--at", "w1=0 1", "--over", "z2"});
    ASSERT_EQ(run.status, 0) << run.err;
    expectGolden("margins_table", run.out);
}

} // namespace
