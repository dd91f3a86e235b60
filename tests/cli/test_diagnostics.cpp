// The diagnostics under ivreg, rcal and simex against R
// (tools/cli_diagnostics_reference.R): the first stage, its partial R2 and
// F (classical and robust), Wu-Hausman and Sargan on the 1995 cigarette
// data against AER's summary(ivreg, diagnostics = TRUE); the control-function
// and score tests of a Poisson second stage; reliabilities on replicates of
// mixed counts; and the tail probabilities the tests use (pchisq, pf).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "dist.h"
#include "support.h"

namespace {

using nlohmann::json;

/* Relative: the fits stop at the command's default tolerance, about 1e-8
 * relative on the estimates. */
constexpr double TOL = 1e-7;

json reference()
{
    return json::parse(readFile(sourcePath("tests/reference/cli/diagnostics.json")));
}

std::string fixture(const std::string &name)
{
    return sourcePath("tests/reference/cli/" + name);
}

void expectNear(double got, double want, const std::string &what)
{
    EXPECT_NEAR(got, want, TOL * std::fabs(want)) << what;
}

void expectVector(const json &got, const json &want, const std::string &what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t j = 0; j < want.size(); ++j) expectNear(got[j], want[j], what + " " + std::to_string(j));
}

json run(const std::vector<std::string> &args)
{
    std::vector<std::string> all = args;
    all.push_back("--json");
    Outcome outcome = kestra(all);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.json();
}

TEST(Diagnostics, GaussianFirstStageAndTestsAgreeWithAer)
{
    const json r = reference()["iv"];
    const json out = run({"ivreg", fixture("diagnostics_iv.csv"), "lpacks", "lrincome", "--endog", "lrprice",
                          "--inst", "tdiff", "rtax", "--vce", "sandwich"});
    expectVector(out["beta"], r["iv_beta"], "2SLS estimates");
    const json &d = out["diagnostics"];
    ASSERT_EQ(d["first_stage"].size(), 1u);
    const json &stage = d["first_stage"][0];
    EXPECT_EQ(stage["endogenous"], "lrprice");
    EXPECT_EQ(stage["names"], json({"lrincome", "tdiff", "rtax", "_cons"}));
    expectVector(stage["beta"], r["first_beta"], "first-stage coefficients");
    expectVector(stage["se"], r["first_se"], "first-stage standard errors");
    expectNear(stage["partial_r2"], r["partial_r2"], "partial R2");
    /* AER's rows: df1, df2, statistic, p; AER's Wu-Hausman is the
     * model-based one, which the sandwich replaces */
    const json naive = run({"ivreg", fixture("diagnostics_iv.csv"), "lpacks", "lrincome", "--endog", "lrprice",
                            "--inst", "tdiff", "rtax", "--vce", "irls"});
    for (const char *name : {"f", "wu_hausman"}) {
        const json &test = std::string(name) == "f" ? stage["f"] : naive["diagnostics"]["wu_hausman"];
        const json &want = std::string(name) == "f" ? r["weak_f"] : r["wu_hausman"];
        EXPECT_EQ(test["df1"], want[0]) << name;
        EXPECT_EQ(test["df2"], want[1]) << name;
        expectNear(test["statistic"], want[2], name);
        expectNear(test["p"], want[3], name);
    }
    expectNear(stage["robust_f"]["statistic"], r["robust_f"], "robust F");
    EXPECT_EQ(d["sargan"]["df1"], r["sargan"][0]);
    EXPECT_TRUE(d["sargan"]["df2"].is_null());
    expectNear(d["sargan"]["statistic"], r["sargan"][1], "Sargan");
    expectNear(d["sargan"]["p"], r["sargan"][2], "Sargan p");
}

TEST(Diagnostics, TwoEndogenousCovariatesWithoutTheConstantInTheSecondStageAgreeWithAer)
{
    const json r = reference()["iv2"];
    const json out = run({"ivreg", exampleCsv(), "y", "z1", "--endog", "w1", "w2", "--inst", "t1", "t2", "z2",
                          "--noconstant", "--vce", "irls"});
    const json &d = out["diagnostics"];
    ASSERT_EQ(d["first_stage"].size(), 2u);
    for (size_t j = 0; j < 2; ++j) {
        const json &f = d["first_stage"][j]["f"];
        /* the constant is one of the excluded instruments */
        EXPECT_EQ(f["df1"], r["weak_f"][j][0]);
        EXPECT_EQ(f["df2"], r["weak_f"][j][1]);
        expectNear(f["statistic"], r["weak_f"][j][2], "instrument F " + std::to_string(j));
    }
    EXPECT_EQ(d["wu_hausman"]["df1"], r["wu_hausman"][0]);
    EXPECT_EQ(d["wu_hausman"]["df2"], r["wu_hausman"][1]);
    expectNear(d["wu_hausman"]["statistic"], r["wu_hausman"][2], "Wu-Hausman");
    EXPECT_EQ(d["sargan"]["df1"], r["sargan"][0]);
    expectNear(d["sargan"]["statistic"], r["sargan"][1], "Sargan");
    expectVector(out["beta"], r["iv_beta"], "estimates");
}

TEST(Diagnostics, PoissonSecondStageHasTheControlFunctionAndScoreTests)
{
    const json r = reference()["poisson"];
    const json out = run({"ivreg", fixture("diagnostics_poisson.csv"), "y", "z", "--endog", "x", "--inst", "t1",
                          "t2", "--family", "poisson", "--vce", "irls"});
    expectVector(out["beta"], r["iv_beta"], "estimates");
    const json &d = out["diagnostics"];
    expectNear(d["wu_hausman"]["statistic"], r["wu_hausman"], "control-function Wald");
    EXPECT_TRUE(d["wu_hausman"]["df2"].is_null());
    expectNear(d["sargan"]["statistic"], r["score"], "score test");
    /* a classical covariance asks for no robust F */
    EXPECT_TRUE(d["first_stage"][0]["robust_f"].is_null());
}

/* The Wu-Hausman test takes the covariance the fit was asked for: with a
 * sandwich (or the bootstrap) the control-function fit's sandwich with the
 * fit's small-sample factor, else its model-based covariance.  Overdispersed
 * counts without endogeneity are where the two part (the model form rejects
 * at 1%, the sandwich's not); Mroz's wage equation gives the Gaussian
 * regression-based forms (tools/cli_ivreg_reference.R). */
TEST(Diagnostics, WuHausmanTestsWithTheFitsCovariance)
{
    const json r = json::parse(readFile(sourcePath("tests/reference/cli/ivreg.json")));
    const std::vector<std::string> psid = {"ivreg", fixture("ivreg_psid.csv"), "lwage", "experience",
                                           "c.experience#c.experience", "--endog", "education", "--inst",
                                           "feducation", "meducation"};
    const std::vector<std::string> counts = {"ivreg", fixture("ivreg_overdispersed.csv"), "y", "z", "--endog", "x",
                                             "--inst", "t1", "t2", "--family", "poisson"};
    struct Case {
        const std::vector<std::string> &model;
        std::vector<std::string> options;
        std::string form;
        json want; /* F: df1, df2, statistic, p; chi2: statistic, p */
    };
    const json &p = r["psid"], &o = r["overdispersed"];
    const Case cases[] = {
        {psid, {"--vce", "irls"}, "model", p["wu_hausman_model"]},
        {psid, {"--vce", "murphy-topel"}, "model", p["wu_hausman_model"]},
        {psid, {}, "sandwich", p["wu_hausman_sandwich"]},
        {psid, {"--vce-adjust", "hc1"}, "sandwich", p["wu_hausman_hc1"]},
        {counts, {"--vce", "irls"}, "model", o["model"]},
        {counts, {}, "sandwich", o["ml"]},
        {counts, {"--vce-adjust", "none"}, "sandwich", o["none"]},
        {counts, {"--cluster", "g"}, "sandwich", o["cluster"]},
        {counts, {"--vce", "bootstrap", "--reps", "20"}, "sandwich", o["ml"]},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.model;
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(args[1] + (c.options.empty() ? "" : " " + c.options[0] + " " + c.options[1]));
        const json test = run(args)["diagnostics"]["wu_hausman"];
        EXPECT_EQ(test["form"], c.form);
        const bool f = c.want.size() == 4;
        EXPECT_EQ(test["df1"], 1);
        if (f)
            EXPECT_EQ(test["df2"], c.want[1]);
        else
            EXPECT_TRUE(test["df2"].is_null());
        expectNear(test["statistic"], c.want[f ? 2 : 0], "statistic");
        /* the tail multiplies the statistic's relative error by about W / 2 */
        const double pWant = c.want[f ? 3 : 1];
        EXPECT_NEAR(test["p"].get<double>(), pWant, 10 * TOL * pWant);
    }
    /* the table says which form it is */
    std::vector<std::string> text = counts;
    const Outcome shown = kestra(text);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Wu-Hausman test of endogeneity (sandwich Wald): chi2(1) = "), std::string::npos)
        << shown.out;
}

TEST(Diagnostics, ExactlyIdentifiedHasNoOveridentificationTest)
{
    const json out = run({"ivreg", fixture("diagnostics_iv.csv"), "lpacks", "lrincome", "--endog", "lrprice",
                          "--inst", "tdiff"});
    EXPECT_TRUE(out["diagnostics"]["sargan"]["statistic"].is_null());
    EXPECT_FALSE(out["diagnostics"]["sargan"]["note"].get<std::string>().empty());
    EXPECT_TRUE(out["diagnostics"]["wu_hausman"]["statistic"].is_number());
}

TEST(Diagnostics, ReliabilityOfMixedReplicateCountsAgreesWithR)
{
    const json r = reference()["rel"];
    for (const char *routine : {"rcal", "simex"}) {
        SCOPED_TRACE(routine);
        const json out = run({routine, fixture("diagnostics_rel.csv"), "y", "z", "x", "--me", "x=w1 w2 w3"});
        const json &d = out["diagnostics"];
        expectNear(d["nu"], r["nu"], "nu");
        ASSERT_EQ(d["reliability"].size(), 1u);
        const json &rel = d["reliability"][0];
        EXPECT_EQ(rel["name"], "x");
        expectNear(rel["sxx"], r["sxx"], "sxx");
        expectNear(rel["suu"], r["suu"], "suu");
        expectNear(rel["mean"], r["mean"], "mean reliability");
        ASSERT_EQ(rel["counts"].size(), r["counts"].size());
        for (size_t c = 0; c < rel["counts"].size(); ++c) {
            EXPECT_EQ(rel["counts"][c]["replicates"].get<double>(), r["counts"][c].get<double>());
            EXPECT_EQ(rel["counts"][c]["observations"].get<double>(), r["observations"][c].get<double>());
            expectNear(rel["counts"][c]["reliability"], r["reliability"][c], "reliability");
        }
    }
}

TEST(Diagnostics, RemarksOnWhatTheCorrectionRestsOn)
{
    const std::string rel = fixture("diagnostics_rel.csv"), pois = fixture("diagnostics_poisson.csv");
    const std::string iv = fixture("diagnostics_iv.csv");
    const std::string lowReliability = "warning: the reliability of x is";
    const std::string tooMuchError = "is larger than the variance of its replicate means allows";
    const std::string weak = "the instruments may be weak";
    const std::string modelExact = "exactly right, which a fit on estimated covariates is not";
    struct Case {
        std::vector<std::string> args;
        std::string warned; /* "": none of the remarks below */
    };
    /* a given Suu near the variance of the replicate means: rcal refuses one
     * that leaves sxx not positive up front, simex goes ahead and warns */
    const Case cases[] = {
        {{"rcal", rel, "y", "z", "x", "--me", "x=w1 w2 w3", "--suu", "2.6"}, lowReliability},
        {{"simex", rel, "y", "z", "x", "--me", "x=w1 w2 w3", "--suu", "5"}, tooMuchError},
        {{"rcal", rel, "y", "z", "x", "--me", "x=w1 w2 w3"}, ""},
        {{"ivreg", pois, "y", "x", "--endog", "z", "--inst", "t2"}, weak},
        {{"ivreg", pois, "y", "z", "--endog", "x", "--inst", "t1", "t2", "--family", "poisson", "--vce",
          "murphy-topel"},
         modelExact},
        {{"ivreg", iv, "lpacks", "lrincome", "--endog", "lrprice", "--inst", "tdiff", "rtax", "--vce",
          "murphy-topel"},
         ""},
        {{"rcal", exampleCsv(), "count", "z1", "x", "--me", "x=w1 w2 w3", "--vce", "sandwich-model", "--family",
          "poisson"},
         modelExact},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        Outcome outcome = kestra(c.args);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        for (const std::string &remark : {lowReliability, tooMuchError, weak, modelExact})
            EXPECT_EQ(outcome.err.find(remark) != std::string::npos, remark == c.warned) << remark << "\n" << outcome.err;
    }
}

TEST(Diagnostics, TailProbabilitiesMatchRsDistributions)
{
    const json all = reference();
    for (const json &row : all["tails"]) {
        const double x = row[0], df1 = row[1], df2 = row[2], want = row[3];
        const double got = df2 > 0 ? kcli::distFQ(x, df1, df2) : kcli::distChiSquareQ(x, df1);
        EXPECT_NEAR(got, want, 1e-10 * want) << x << " " << df1 << " " << df2;
    }
}

} // namespace
