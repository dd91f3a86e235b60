// The model language end to end: R's fits of factors, interactions and
// subsets (tests/reference/cli/model.json, from tools/cli_model_reference.R)
// from a CSV with a text column and from a Stata file with value labels;
// factors in every routine; the refusals of covariate lists, subsets and
// options that cannot make a model, each one line with status 2; and the
// collinearity screen in every routine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

using nlohmann::json;

/* Against R: |a - b| <= TOL * max(|b|, se); standard errors relative; the
 * dispersion relative. */
constexpr double BETA_TOL = 1e-7;
constexpr double SE_TOL = 1e-7;
constexpr double DISPERSION_TOL = 1e-8;
constexpr double SAME_TOL = 1e-12; /* one design built two ways */

const char MODEL_DATA_CSV[] = "tests/reference/cli/model.csv";
const char MODEL_DATA_DTA[] = "tests/reference/cli/model.dta";

TEST(ModelLanguage, FactorsInteractionsAndSubsetsAgreeWithRFromCsvAndDta)
{
    const json cases = json::parse(readFile(sourcePath("tests/reference/cli/model.json")))["cases"];
    ASSERT_FALSE(cases.empty());
    for (const json &item : cases)
        for (const json &file : item["data"]) {
            SCOPED_TRACE(item["name"].get<std::string>() + " on " + file.get<std::string>());
            std::vector<std::string> args;
            for (const json &arg : item["command"]) {
                const std::string text = arg.get<std::string>();
                args.push_back(text == "@DATA@" ? sourcePath(file.get<std::string>()) : text);
            }
            args.push_back("--json");
            Outcome run = kestra(args);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            const json out = run.json();
            for (const char *key : {"n", "excluded", "dropped"}) EXPECT_EQ(out[key], item[key]) << key;
            const std::vector<std::string> names = out["names"], rNames = item["names"];
            ASSERT_EQ(names.size(), rNames.size());
            std::map<std::string, size_t> ours;
            for (size_t j = 0; j < names.size(); ++j) ours[names[j]] = j;
            for (size_t r = 0; r < rNames.size(); ++r) {
                SCOPED_TRACE(rNames[r]);
                ASSERT_EQ(ours.count(rNames[r]), 1u);
                const size_t j = ours[rNames[r]];
                const double b = out["beta"][j], se = out["se"][j], rB = item["beta"][r], rSe = item["se"][r];
                EXPECT_LE(std::fabs(b - rB), BETA_TOL * std::max(std::fabs(rB), rSe));
                EXPECT_LE(std::fabs(se - rSe), SE_TOL * rSe);
            }
            const double dispersion = out["dispersion"], rDispersion = item["dispersion"];
            EXPECT_LE(std::fabs(dispersion - rDispersion), DISPERSION_TOL * rDispersion);
        }
}

TEST(ModelLanguage, APlainLabelledColumnIsContinuousWithANote)
{
    Outcome labelled = kestra({"glm", sourcePath(MODEL_DATA_DTA), "y", "region", "age", "--json"});
    Outcome codes = kestra({"glm", sourcePath(MODEL_DATA_CSV), "y", "region", "age", "--json"});
    ASSERT_EQ(labelled.status, 0) << labelled.err;
    ASSERT_EQ(codes.status, 0) << codes.err;
    EXPECT_EQ(labelled.err, "kestra: note: region has value labels but enters as a continuous covariate; write "
                            "i.region to use it as a factor\n");
    EXPECT_EQ(codes.err, "");
    for (const char *key : {"names", "beta", "se"}) EXPECT_EQ(labelled.json()[key], codes.json()[key]) << key;
}

/* The model data with an indicator column for each level of variable
 * (named "VAR_LEVEL"), built by hand. */
std::string withIndicators(const std::string &csv, const std::string &variable,
                           const std::vector<std::string> &levels)
{
    std::string text = csv;
    for (const std::string &level : levels) {
        const ColumnValue indicator = [&](const std::map<std::string, std::string> &row) {
            return std::string(row.at(variable) == level ? "1" : "0");
        };
        text = csvWithColumn(text, variable + "_" + level, indicator);
    }
    return text;
}

TEST(ModelLanguage, FactorsGiveEveryRoutineTheColumnsMadeByHand)
{
    // i.race (base asian) and i.region (base 1) give the fits of the same
    // indicators written out as columns, in rcal, simex and ivreg (its
    // instruments included).
    TempDir dir;
    std::string csv = withIndicators(readFile(sourcePath(MODEL_DATA_CSV)), "race", {"Black", "other", "white"});
    csv = withIndicators(csv, "region", {"2", "3", "4"});
    const std::string data = dir.write("indicators.csv", csv);
    const std::vector<std::string> race = {"race_Black", "race_other", "race_white"},
                                   region = {"region_2", "region_3", "region_4"};
    struct Case {
        std::vector<std::string> factors, hand, rest;
    };
    const Case cases[] = {
        {{"rcal", data, "y", "i.race", "age"}, {"rcal", data, "y", race[0], race[1], race[2], "age"},
         {"xt", "--me", "xt=w1 w2"}},
        {{"simex", data, "y", "i.race", "age"}, {"simex", data, "y", race[0], race[1], race[2], "age"},
         {"xt", "--me", "xt=w1 w2", "--reps", "10"}},
        {{"ivreg", data, "y", "i.race", "--inst", "t", "i.region"},
         {"ivreg", data, "y", race[0], race[1], race[2], "--inst", "t", region[0], region[1], region[2]},
         {"--endog", "w1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.factors[0]);
        std::vector<std::string> a = c.factors, b = c.hand;
        a.insert(a.end(), c.rest.begin(), c.rest.end());
        b.insert(b.end(), c.rest.begin(), c.rest.end());
        a.push_back("--json");
        b.push_back("--json");
        Outcome factors = kestra(a), hand = kestra(b);
        ASSERT_EQ(factors.status, 0) << factors.err;
        ASSERT_EQ(hand.status, 0) << hand.err;
        const json fa = factors.json(), ha = hand.json();
        EXPECT_EQ(fa["base"], json({"asian.race"}));
        EXPECT_EQ(fa["names"][0], "Black.race");
        ASSERT_EQ(fa["beta"].size(), ha["beta"].size());
        for (const char *key : {"beta", "se"}) /* simex has no standard errors: null */
            for (size_t j = 0; j < ha[key].size(); ++j) {
                if (ha[key][j].is_null()) {
                    EXPECT_TRUE(fa[key][j].is_null());
                    continue;
                }
                const double value = fa[key][j], expected = ha[key][j];
                EXPECT_NEAR(value, expected, SAME_TOL * std::max(1.0, std::fabs(expected))) << key << " " << j;
            }
    }
}

/* Eight rows: race as text, g a whole-number code, x and z continuous, e an
 * exposure that is 0 in row 4, w1 w2 replicates of an error-prone x, t an
 * instrument; z2 = 2 z and u = 3 z, so that the means of z2 and u lie in
 * the span of z; s = 1..8 and r orthogonal to the constant, s and x, so
 * that r, an instrument of x, explains none of it. */
const char MODEL_CSV[] =
    "y,race,g,x,z,e,w1,w2,t,z2,u,s,r\n"
    "1.52,white,1,0.31,1.20,2.0,0.35,0.41,0.8,2.40,3.60,1,1\n"
    "0.23,black,2,1.14,-0.40,1.0,1.02,1.21,1.9,-0.80,-1.20,2,-1\n"
    "2.08,other,3,-0.42,0.75,3.0,-0.51,-0.30,-0.7,1.50,2.25,3,-1\n"
    "0.71,white,1,0.41,0.10,0.0,0.88,1.01,1.3,0.20,0.30,4,1\n"
    "1.15,black,2,0.12,-1.10,1.5,0.20,0.07,0.4,-2.20,-3.30,5,0\n"
    "1.94,other,3,-0.81,0.62,2.5,-0.90,-0.75,-1.2,1.24,1.86,6,0\n"
    "0.48,white,2,0.55,-0.35,1.2,0.61,0.47,0.9,-0.70,-1.05,7,0\n"
    "1.33,black,1,-0.07,0.44,0.8,-0.02,-0.13,0.1,0.88,1.32,8,0\n";

struct Refusal {
    const char *what;
    std::vector<std::string> args; /* after the subcommand and the data */
    const char *message;           /* the whole line after "kestra: " */
};

const std::vector<std::pair<const char *, std::vector<Refusal>>> REFUSALS = {
    {"glm",
     {
         {"plain text covariate", {"y", "race", "x"},
          "covariate: variable \"race\" holds text (line 2, column 2: \"white\"); write i.race to use it as a factor"},
         {"text in a continuous part", {"y", "c.race#c.x"},
          "covariate \"c.race#c.x\": variable \"race\" holds text (line 2, column 2: \"white\"); write i.race to use "
          "it as a factor"},
         {"a factor of non-whole numbers", {"y", "g#x"},
          "covariate \"g#x\": x is 0.31 at row 1, and a factor's levels must be whole numbers; in a product a "
          "variable without c. is a factor, so write c.x for a continuous one"},
         {"a base that is no level", {"y", "ib4.g"},
          "covariate \"ib4.g\": g takes no value 4 in the estimation sample (its levels: 1 2 3)"},
         {"a base level the subset leaves out", {"y", "ib3.g", "--if", "g < 3"},
          "covariate \"ib3.g\": g takes no value 3 in the estimation sample (its levels: 1 2)"},
         {"a term twice", {"y", "g##x", "i.g"}, "covariate \"i.g\": the term g is given twice (also by \"g##x\")"},
         {"unknown variable in --if", {"y", "x", "--if", "nosuch > 1"}, "--if: no variable \"nosuch\" in the data"},
         {"unbalanced parentheses in --if", {"y", "x", "--if", "(x > 1"},
          "--if: unbalanced parentheses in \"(x > 1\""},
         {"a range backwards", {"y", "x", "--in", "3/2"}, "--in: \"3/2\": the first row comes after the last"},
         {"a subset too small", {"y", "x", "z", "--in", "1/3"},
          "too few observations: 3 complete of 8 rows for 3 coefficients"},
         {"exposure and offset", {"y", "x", "--exposure", "e", "--offset", "z"},
          "--exposure sets the offset to the log of its variable; give --offset or --exposure, not both"},
         {"exposure not positive", {"y", "x", "--exposure", "e"}, "--exposure e is not positive at row 4"},
         {"exposure with the bootstrap", {"y", "x", "--exposure", "e", "--vce", "bootstrap"},
          "--vce bootstrap cannot be combined with --exposure: the bootstrap resamples y and the covariates but "
          "keeps each row's weights, offset and trials in place (with --cluster it resamples whole clusters, "
          "which carry theirs)"},
         {"a delimiter that is a letter", {"y", "x", "--delimiter", "x"},
          "--delimiter \"x\": write comma, semicolon, tab or one character that is no letter, digit, quote, sign, "
          "point or line end"},
     }},
    {"rcal",
     {
         {"factor of an error-prone covariate", {"y", "z", "i.x", "--me", "x=w1 w2"},
          "covariate \"i.x\": x is measured with error (--me), so it must stay a plain covariate: a factor or "
          "product of it would have to be rebuilt inside every calibration or SIMEX draw"},
         {"product with an error-prone covariate", {"y", "z", "x", "c.x#c.z", "--me", "x=w1 w2"},
          "covariate \"c.x#c.z\": x is measured with error (--me), so it must stay a plain covariate: a factor or "
          "product of it would have to be rebuilt inside every calibration or SIMEX draw"},
         {"an error-prone covariate written as a factor", {"y", "z", "--me", "i.x=w1 w2"},
          "--me \"i.x=w1 w2\": an error-prone covariate must stay a plain covariate: a factor or product of it "
          "would have to be rebuilt inside every calibration or SIMEX draw"},
         {"replicate means in the span of a covariate", {"y", "z", "--me", "v=z2 u"},
          "the replicate means of v are collinear with the constant and the covariates before them, and an "
          "error-prone covariate cannot be omitted"},
     }},
    {"simex",
     {
         {"factor of an error-prone covariate", {"y", "z", "ib2.x", "--me", "x=w1 w2"},
          "covariate \"ib2.x\": x is measured with error (--me), so it must stay a plain covariate: a factor or "
          "product of it would have to be rebuilt inside every calibration or SIMEX draw"},
     }},
    {"ivreg",
     {
         {"product with an endogenous covariate", {"y", "z", "c.x#c.z", "--endog", "x", "--inst", "t"},
          "covariate \"c.x#c.z\": x is endogenous (--endog), so it must stay a plain covariate: a factor or "
          "product of it is endogenous too and would need instruments of its own"},
         {"an endogenous factor", {"y", "z", "--endog", "i.x", "--inst", "t"},
          "--endog \"i.x\": an endogenous covariate must stay a plain covariate: a factor or product of it is "
          "endogenous too and would need instruments of its own"},
         {"an instrument made of an endogenous covariate", {"y", "z", "--endog", "x", "--inst", "c.x#c.t"},
          "--inst \"c.x#c.t\": x is endogenous (--endog), so no instrument can be made of it"},
         {"an endogenous covariate collinear with the covariates", {"y", "z", "--endog", "z2", "--inst", "t"},
          "the endogenous covariate z2 is collinear with the constant and the covariates before it, and an "
          "endogenous covariate cannot be omitted"},
         {"only collinear instruments", {"y", "z", "--endog", "x", "--inst", "z2"},
          "ivreg needs at least as many instruments (--inst, 0 once the collinear ones are omitted) as "
          "endogenous covariates (--endog, 1)"},
         {"instruments that explain nothing", {"y", "s", "--endog", "x", "--inst", "r"},
          "ivreg: the instruments do not identify x: its fit on them and the covariates is collinear with the "
          "covariates and the other endogenous ones"},
     }},
};

TEST(ModelLanguage, EachRefusalIsOneLineWithStatusTwo)
{
    TempDir dir;
    const std::string data = dir.write("model.csv", MODEL_CSV);
    for (const auto &routine : REFUSALS)
        for (const Refusal &refusal : routine.second) {
            SCOPED_TRACE(std::string(routine.first) + ": " + refusal.what);
            std::vector<std::string> args = {routine.first, data};
            args.insert(args.end(), refusal.args.begin(), refusal.args.end());
            Outcome run = kestra(args);
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, std::string("kestra: ") + refusal.message + "\n");
        }
}

TEST(ModelLanguage, ReaderOptionsReachTheReader)
{
    // "|" as the delimiter and -99 as a missing code give the fit of the
    // same data as a plain CSV with that cell empty; a text column the
    // model does not name is no obstacle.
    TempDir dir;
    const std::string piped = dir.write("piped.txt", "y|x|note\n1.5|0.3|a\n0.2|-99|b\n2.1|-0.4|c\n0.7|0.9|d\n"
                                                     "1.1|0.1|e\n0.4|1.2|f\n");
    const std::string plain = dir.write("plain.csv", "y,x\n1.5,0.3\n0.2,\n2.1,-0.4\n0.7,0.9\n1.1,0.1\n0.4,1.2\n");
    Outcome a = kestra({"glm", piped, "y", "x", "--delimiter", "|", "--na", "-99", "--json"});
    Outcome b = kestra({"glm", plain, "y", "x", "--json"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    for (const char *key : {"n", "dropped", "beta", "se"}) EXPECT_EQ(a.json()[key], b.json()[key]) << key;
    EXPECT_EQ(a.json()["dropped"], 1);
}

/* The example data with z3 = z1 - 2 z2 + 0.5, which the constant, z1 and
 * z2 span. */
std::string withCombination(const TempDir &dir)
{
    const ColumnValue combination = [](const std::map<std::string, std::string> &row) {
        const std::string &z1 = row.at("z1"), &z2 = row.at("z2");
        if (z1.empty() || z2.empty()) return std::string();
        return exactText(std::strtod(z1.c_str(), nullptr) - 2.0 * std::strtod(z2.c_str(), nullptr) + 0.5);
    };
    return dir.write("combination.csv", csvWithColumn(readFile(exampleCsv()), "z3", combination));
}

TEST(ModelLanguage, ACollinearColumnIsOmittedAndTheFitIsTheOneWithoutIt)
{
    // In every routine z3 is omitted with a note, listed in "omitted", and
    // the fit is bit for bit the fit without it.
    TempDir dir;
    const std::string data = withCombination(dir);
    const std::vector<std::vector<std::string>> models = {
        {"glm", "y", "z1", "z2", "@Z3@", "w1", "--vce", "robust"},
        {"rcal", "d", "z1", "z2", "@Z3@", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli"},
        {"simex", "d", "z1", "z2", "@Z3@", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--simulations", "10"},
        {"ivreg", "y", "z1", "z2", "@Z3@", "--endog", "w1", "--inst", "t1", "t2"},
    };
    for (const std::vector<std::string> &model : models) {
        SCOPED_TRACE(model[0]);
        std::vector<std::string> with = {model[0], data}, without = with;
        for (size_t a = 1; a < model.size(); ++a) {
            with.push_back(model[a] == "@Z3@" ? "z3" : model[a]);
            if (model[a] != "@Z3@") without.push_back(model[a]);
        }
        with.push_back("--json");
        without.push_back("--json");
        Outcome a = kestra(with), b = kestra(without);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(a.err, "kestra: note: z3 omitted because of collinearity\n");
        const nlohmann::json ja = a.json(), jb = b.json();
        EXPECT_EQ(ja["omitted"], nlohmann::json({"z3"}));
        EXPECT_EQ(jb["omitted"], nlohmann::json::array());
        for (const char *key : {"names", "beta", "se", "cov", "extra"}) EXPECT_EQ(ja[key], jb[key]) << key;
    }
}

TEST(ModelLanguage, AColumnNearTheSpanIsJudgedAtTheScreensTolerance)
{
    // z3 = z1 - 2 z2 + 0.5 + e u, u varying from row to row: a part outside
    // the span far below the tolerance (1e-7 of the column) is omitted, one
    // far above it kept; neither may be decided by a cruder test.
    struct Case {
        double e;
        bool omitted;
    };
    for (const Case &c : {Case{1e-10, true}, Case{1e-4, false}}) {
        SCOPED_TRACE(c.e);
        TempDir dir;
        int row = 0;
        const ColumnValue near = [&](const std::map<std::string, std::string> &values) {
            const std::string &z1 = values.at("z1"), &z2 = values.at("z2");
            const double u = static_cast<double>(row++ % 7) - 3.0;
            if (z1.empty() || z2.empty()) return std::string();
            return exactText(std::strtod(z1.c_str(), nullptr) - 2.0 * std::strtod(z2.c_str(), nullptr) + 0.5 +
                             c.e * u);
        };
        const std::string data = dir.write("near.csv", csvWithColumn(readFile(exampleCsv()), "z3", near));
        Outcome run = kestra({"glm", data, "y", "z1", "z2", "z3", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.json()["omitted"], c.omitted ? nlohmann::json({"z3"}) : nlohmann::json::array());
    }
}

TEST(ModelLanguage, TheTableShowsTermsUnderTheirHeadingsWithBasesAndOmittedColumns)
{
    // A factor by continuous full factorial, a square, a collinear column
    // and a subset: the header counts the rows --if leaves out.
    TempDir dir;
    const std::string data = withCombination(dir);
    Outcome run = kestra({"glm", data, "y", "i.z2##c.w1", "z1", "z3", "c.z1#c.z1", "--if", "cl <= 12"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Texts and value labels label the levels of a Stata file's factors.
    Outcome labels = kestra({"glm", sourcePath(MODEL_DATA_DTA), "y", "ib(last).race", "i.region#c.age", "--in",
                             "1/60"});
    ASSERT_EQ(labels.status, 0) << labels.err;
    expectGolden("model_terms", run.err + run.out + "\n" + labels.err + labels.out);
}

} // namespace
