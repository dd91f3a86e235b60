// --predict to a .dta file: the same table as the CSV form, missing where
// a row is outside the sample, read back through the command's reader;
// the names of the file's columns: quoted in a CSV where they must be,
// renamed where the response repeats one of the command's, and checked
// against Stata's rules before the fit; ivreg's predictions at the observed
// covariates against R (tools/cli_ivreg_reference.R).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "data.h"
#include "support.h"

namespace {

TEST(Export, PredictionsAsAStataDataSetHoldTheCsvValues)
{
    TempDir dir;
    const std::vector<std::string> model = {"glm", exampleCsv(), "d", "z1", "w1", "--family", "bernoulli",
                                            "--if", "z2 == 1", "--predict"};
    std::vector<std::string> csv = model, dta = model;
    csv.push_back(dir.path("fit.csv"));
    dta.push_back(dir.path("fit.dta"));
    Outcome a = kestra(csv), b = kestra(dta);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, a.out);
    const kcli::Dataset text = kcli::dataRead(dir.path("fit.csv"));
    const kcli::Dataset stata = kcli::dataRead(dir.path("fit.dta"));
    ASSERT_EQ(stata.names, text.names);
    ASSERT_EQ(stata.rows, text.rows);
    size_t outside = 0;
    for (size_t v = 0; v < text.names.size(); ++v)
        for (size_t r = 0; r < text.rows; ++r) {
            const double x = text.columns[v][r], y = stata.columns[v][r];
            if (std::isnan(x)) {
                EXPECT_TRUE(std::isnan(y)) << text.names[v] << " row " << r;
                outside += v == 0;
            } else {
                EXPECT_EQ(y, x) << text.names[v] << " row " << r; /* %.17g reads back exactly */
            }
        }
    EXPECT_GT(outside, 0u);
    EXPECT_LT(outside, text.rows);
}

/* ivreg predicts from the endogenous covariates as observed (the structural
 * fit, as predict(AER::ivreg) and Stata's predict after ivregress do), not
 * from their first-stage fitted values: Mroz's wage equation, whose row 176
 * tells the two apart by .48, and a Poisson second stage. */
TEST(Export, IvregPredictsFromTheObservedEndogenousCovariates)
{
    const nlohmann::json r =
        nlohmann::json::parse(readFile(sourcePath("tests/reference/cli/ivreg.json")));
    struct Case {
        const char *name;
        std::vector<std::string> model;
        const nlohmann::json &eta;
    };
    const Case cases[] = {
        {"psid",
         {sourcePath("tests/reference/cli/ivreg_psid.csv"), "lwage", "experience", "c.experience#c.experience",
          "--endog", "education", "--inst", "feducation", "meducation"},
         r["psid"]["eta"]},
        {"poisson",
         {sourcePath("tests/reference/cli/ivreg_overdispersed.csv"), "y", "z", "--endog", "x", "--inst", "t1", "t2",
          "--family", "poisson"},
         r["overdispersed"]["eta"]},
    };
    /* the estimates stop about 1e-8 relative short (the default tolerance) */
    const double tol = 1e-7;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args = {"ivreg"};
        args.insert(args.end(), c.model.begin(), c.model.end());
        args.insert(args.end(), {"--predict", dir.path("p.csv")});
        const Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const kcli::Dataset p = kcli::dataRead(dir.path("p.csv"));
        ASSERT_EQ(p.rows, c.eta.size());
        ASSERT_EQ(p.names[0], "eta");
        double squares = 0.0;
        for (size_t i = 0; i < p.rows; ++i) {
            const double want = c.eta[i];
            EXPECT_NEAR(p.columns[0][i], want, tol * std::max(1.0, std::fabs(want))) << "row " << i + 1;
            squares += p.columns[5][i] * p.columns[5][i];
        }
        if (std::string(c.name) == "psid") {
            EXPECT_NEAR(p.columns[0][175], 0.67980, 5e-6); /* row 176 */
            /* Gaussian deviance residuals: the structural residuals */
            EXPECT_NEAR(squares, r["psid"]["rss"].get<double>(), tol * 193.0);
        }
    }
}

/* Twenty rows of a response named as given and a covariate x. */
const char *const NAMED_ROWS[] = {"1.288,1.449",  "0.066,-0.765", "-1.092,0.031", "-1.022,-1.437", "0.199,0.133",
                                  "0.546,-0.914", "0.005,-0.065", "-1.506,0.538", "0.321,2.389",   "0.203,-0.145",
                                  "1.233,0.199",  "0.909,-0.366", "0.218,1.024",  "0.696,0.128",   "-1.082,0.445",
                                  "0.077,0.720",  "0.216,1.088",  "-0.052,0.202", "0.667,-1.087",  "-0.402,-0.500"};

/* A name as a CSV field (RFC 4180). */
std::string quoted(const std::string &name)
{
    if (name.find_first_of(",\"") == std::string::npos) return name;
    std::string field = "\"";
    for (char c : name) field += c == '"' ? std::string("\"\"") : std::string(1, c);
    return field + "\"";
}

std::string namedData(const TempDir &dir, const std::string &response)
{
    std::string text = quoted(response) + ",x\n";
    for (const char *row : NAMED_ROWS) text += std::string(row) + "\n";
    return dir.write("named.csv", text);
}

TEST(Export, TheColumnsKeepTheResponsesNameQuotedOrRenamed)
{
    struct Case {
        std::string response, header; /* the CSV's first line */
        std::vector<std::string> names; /* as read back from the CSV and the .dta */
        std::string note;               /* "": none */
    };
    const Case cases[] = {
        {"y,z", "eta,mu,se_mu,\"y,z\",pearson,deviance", {"eta", "mu", "se_mu", "y,z", "pearson", "deviance"}, ""},
        {"y\"q", "eta,mu,se_mu,\"y\"\"q\",pearson,deviance", {"eta", "mu", "se_mu", "y\"q", "pearson", "deviance"}, ""},
        {"eta", "_eta,mu,se_mu,eta,pearson,deviance", {"_eta", "mu", "se_mu", "eta", "pearson", "deviance"},
         "kestra: note: --predict: the response is named eta, so the column of the linear predictor is named _eta\n"},
        {"deviance", "eta,mu,se_mu,deviance,pearson,_deviance",
         {"eta", "mu", "se_mu", "deviance", "pearson", "_deviance"},
         "kestra: note: --predict: the response is named deviance, so the column of the deviance residual is "
         "named _deviance\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.response);
        TempDir dir;
        const std::string data = namedData(dir, c.response);
        const std::vector<std::string> files = {dir.path("p.csv"), dir.path("p.dta")};
        for (const std::string &file : files) {
            /* a name with a quote or a comma is no Stata name */
            if (file == files[1] && c.response.find_first_of(",\"") != std::string::npos) continue;
            const Outcome run = kestra({"glm", data, c.response, "x", "--predict", file});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, c.note);
            const kcli::Dataset read = kcli::dataRead(file);
            EXPECT_EQ(read.names, c.names) << file;
            EXPECT_EQ(read.rows, 20u);
        }
        const std::string text = readFile(files[0]);
        EXPECT_EQ(text.substr(0, text.find('\n')), c.header);
    }
}

TEST(Export, ANameAStataDataSetCannotHoldIsRefusedBeforeTheFit)
{
    const std::string longest(32, 'v'), tooLong = "a_response_named_at_length_for_the_stata_48chars";
    ASSERT_EQ(tooLong.size(), 48u);
    struct Case {
        std::string response, fault; /* "": written */
    };
    const Case cases[] = {
        {"my var", "it holds the character \" \""},
        {tooLong, "it is longer than 32 characters"},
        {"2y", "it starts with a digit"},
        {"int", "it is a reserved word"},
        {"str80", "it is a reserved word"},
        {"y-1", "it holds the character \"-\""},
        {longest, ""},
        {"str2046", ""},
        {"_y2", ""},
        {"gr\xC3\xB6\xC3\x9F" "e", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.response);
        TempDir dir;
        const std::string data = namedData(dir, c.response), file = dir.path("p.dta");
        const Outcome run = kestra({"glm", data, c.response, "x", "--predict", file});
        if (c.fault.empty()) {
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(kcli::dataRead(file).names[3], c.response);
            continue;
        }
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lineCount(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find("the variable \"" + c.response + "\""), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.fault), std::string::npos) << run.err;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"named.csv"});
    }
}

} // namespace
