// kestra mcsimex: the seam between the command and routine 4 (the
// categories' codes and indicators, the table's order, the matrices
// passed and read back, the validation columns), against R's simex and
// glm, its refusals and its table.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using nlohmann::json;

std::string reference(const std::string &name)
{
    return sourcePath("tests/reference/mcsimex/" + name);
}

json referenceJson()
{
    // A missing or malformed file makes json::parse throw, which GoogleTest reports as a failure
    // of the calling test, so no separate check of the stream is needed.
    return json::parse(std::ifstream(reference("mcsimex.json")));
}

// A matrix as the command takes it written out: rows joined by ';'.
std::string written(const json &pi)
{
    // The semicolon goes in front of every row but the first, which is recognised by the text
    // still being empty; commas likewise precede every cell but the first. Rows 0.85, 0.1 and
    // 0.15, 0.9 become "0.85,0.1;0.15,0.9". Cells go through exactText because the matrix read
    // back is later held to 1e-15, which rounded digits would miss.
    std::string text;
    for (const json &row : pi) {
        if (!text.empty()) text += ";";
        for (size_t c = 0; c < row.size(); ++c) text += (c ? "," : "") + exactText(row[c].get<double>());
    }
    return text;
}

// The naive level is R's glm in the table's order (z, 2.x, ..., _cons:
// the plug-in's _cons first moved last), and one run of 200 simulations
// per level lies within four of R's simulation standard deviations of its
// mean over ten runs (sd sqrt(1 + 1/10)); the matrix read back is the one
// given, or R's cross-tabulation of the validation rows.
TEST(Mcsimex, AgreesWithRAndKeepsTheTablesOrder)
{
    const json ref = referenceJson();
    // Four runs: each data set once with the matrix given and once with it estimated from the
    // validation rows. The two ways exclude each other on the command line, so the arguments
    // branch below.
    for (const std::string name : {"binary", "three"})
        for (const bool validation : {false, true}) {
            const json &r = ref[name];
            std::vector<std::string> args = {"mcsimex", reference(name + ".csv"), "y", "z", "--mc", "x",
                                             "--family", "bernoulli", "--simulations", "200", "--json"};
            if (validation) {
                for (const char *a : {"--validation", "v", "--true", "xt"}) args.push_back(a);
            } else {
                args.push_back("--matrix");
                args.push_back(written(r["pi"]));
            }
            const Outcome run = kestra(args);
            ASSERT_EQ(run.status, 0) << run.err;
            const json out = run.json();
            // K comes from the given matrix in both branches, since the validation matrix covers
            // the same categories. With K = 3 the expected names are z, 2.x, 3.x, _cons, and
            // category 1 appears only as the base.
            const size_t K = r["pi"].size();
            std::vector<std::string> names = {"z"};
            for (size_t c = 2; c <= K; ++c) names.push_back(std::to_string(c) + ".x");
            names.push_back("_cons");
            EXPECT_EQ(out["names"], json(names));
            EXPECT_EQ(out["base"], json({"1.x"}));
            const json &naive = r["naive"]; // R's order: _cons, z, 2.x, ...
            const json &mean = r[validation ? "validation_mean" : "given_mean"];
            const json &sd = r[validation ? "validation_sd" : "given_sd"];
            for (size_t j = 0; j < names.size(); ++j) {
                // Maps the table's position to R's, where _cons stands first. For names z, 2.x,
                // _cons the indices 0, 1, 2 become 1, 2, 0.
                const size_t rj = j + 1 == names.size() ? 0 : j + 1;
                // The naive level involves no simulated draws, so it is held to a tight fixed
                // tolerance; the extrapolated beta below needs one scaled to the simulation noise.
                EXPECT_NEAR(out["extra"]["lbeta"][0][j].get<double>(), naive[rj].get<double>(), 1e-7) << names[j];
                // The difference has the variance of one run plus that of a mean of ten, sd² +
                // sd²/10, hence the factor sqrt(1.1). An sd of 0.01 allows a gap of about 0.042.
                EXPECT_NEAR(out["beta"][j].get<double>(), mean[rj].get<double>(),
                            4.0 * sd[rj].get<double>() * std::sqrt(1.1))
                    << name << (validation ? " validation " : " given ") << names[j];
            }
            const json &used = out["extra"]["misclassified"][0];
            EXPECT_EQ(used["name"], "x");
            const json &expected = validation ? r["validation_pi"] : r["pi"];
            for (size_t a = 0; a < K; ++a)
                for (size_t b = 0; b < K; ++b)
                    EXPECT_NEAR(used["pi"][a][b].get<double>(), expected[a][b].get<double>(), 1e-15);
        }
}

// Text categories and their true texts are matched by their texts: the
// same run as with the numeric codes, to the bit.
TEST(Mcsimex, TextCategoriesGiveTheNumericCodesRun)
{
    const TempDir dir("kestra-mcsimex");
    std::ifstream in(reference("binary.csv"));
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // texts that sort as the codes do
    const auto ordered = [](const std::string &code) { return code == "1" ? std::string("a-low") : std::string("b-high"); };
    // The base category and the order of the categories follow the sort order, so a-low must sort
    // before b-high as 1 does before 2. Every value but "1" becomes b-high, which suits only data
    // with two categories.
    std::string withText = csvWithColumn(csv, "x", [&](const std::map<std::string, std::string> &row) { return ordered(row.at("x")); });
    // Built on withText, not csv, so that the rewritten x is kept. The true column needs the same
    // texts as x, because a true value that is no category of x is refused.
    withText = csvWithColumn(withText, "xt", [&](const std::map<std::string, std::string> &row) { return ordered(row.at("xt")); });
    const std::string path = dir.write("text.csv", withText);
    for (const std::vector<std::string> &how :
         {std::vector<std::string>{"--matrix", "0.85,0.1;0.15,0.9"}, std::vector<std::string>{"--validation", "v", "--true", "xt"}}) {
        std::vector<std::string> numeric = {"mcsimex", reference("binary.csv"), "y", "z", "--mc", "x", "--family",
                                            "bernoulli", "--simulations", "20", "--json"};
        numeric.insert(numeric.end(), how.begin(), how.end());
        std::vector<std::string> texts = numeric;
        // Element 1 is the data path, directly after the subcommand; it is the only argument in
        // which the two runs differ.
        texts[1] = path;
        const Outcome a = kestra(numeric), b = kestra(texts);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        // Exact equality holds only if both runs make the same random draws. No seed is passed, so
        // this also relies on the command's default being repeatable.
        EXPECT_EQ(a.json()["beta"], b.json()["beta"]);
        EXPECT_EQ(b.json()["names"], json({"z", "b-high.x", "_cons"}));
    }
}

// Weights and offsets reach every fit: a constant offset moves the naive
// intercept by exactly itself, a constant weight changes no estimate.
TEST(Mcsimex, PassesWeightsAndOffsets)
{
    const TempDir dir("kestra-mcsimex");
    std::ifstream in(reference("binary.csv"));
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 0.375 is exactly representable in binary, so the offset itself adds no rounding to the
    // comparison.
    std::string extended = csvWithColumn(csv, "o", [](const std::map<std::string, std::string> &) { return std::string("0.375"); });
    extended = csvWithColumn(extended, "w", [](const std::map<std::string, std::string> &) { return std::string("2.5"); });
    const std::string path = dir.write("offset.csv", extended);
    // All three runs read the extended file, so only the added option can cause a difference.
    const std::vector<std::string> base = {"mcsimex", path, "y", "z", "--mc", "x", "--matrix", "0.85,0.1;0.15,0.9",
                                           "--family", "bernoulli", "--simulations", "10", "--json"};
    std::vector<std::string> offset = base, weight = base;
    offset.insert(offset.end(), {"--offset", "o"});
    weight.insert(weight.end(), {"--weight", "w"});
    const Outcome plain = kestra(base), shifted = kestra(offset), weighted = kestra(weight);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(shifted.status, 0) << shifted.err;
    ASSERT_EQ(weighted.status, 0) << weighted.err;
    const json a = plain.json()["extra"]["lbeta"][0], b = shifted.json()["extra"]["lbeta"][0];
    EXPECT_NEAR(b[0].get<double>(), a[0].get<double>(), 1e-9);
    EXPECT_NEAR(b[1].get<double>(), a[1].get<double>(), 1e-9);
    // The linear predictor that fits best stays the same, so the intercept gives up what the
    // offset adds: -1 would become -1.375. The slopes at 0 and 1 must not move.
    EXPECT_NEAR(b[2].get<double>(), a[2].get<double>() - 0.375, 1e-9);
    const json wb = weighted.json()["beta"], pb = plain.json()["beta"];
    // A constant weight multiplies the whole score by 2.5 and leaves its root in place. The small
    // tolerance leaves room for rounding and for where the iterations stop.
    for (size_t j = 0; j < pb.size(); ++j) EXPECT_NEAR(wb[j].get<double>(), pb[j].get<double>(), 1e-8) << j;
}

// What the command refuses, with exit status 2 and one line naming it.
TEST(Mcsimex, RefusesWhatItCannotRun)
{
    const TempDir dir("kestra-mcsimex");
    std::ifstream in(reference("binary.csv"));
    const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only rows with y = 1 and x = 2 get the flag 2; the others keep their own. The expected
    // message stops at "at row", so the test does not depend on which row comes first.
    const std::string badFlag = dir.write("flag.csv", csvWithColumn(csv, "v", [](const std::map<std::string, std::string> &row) {
        return row.at("y") == "1" && row.at("x") == "2" ? std::string("2") : row.at("v");
    }));
    // The 7 is put only into rows flagged for validation, where the true category is actually
    // used.
    const std::string badTrue = dir.write("true.csv", csvWithColumn(csv, "xt", [](const std::map<std::string, std::string> &row) {
        return row.at("v") == "1" && row.at("y") == "1" ? std::string("7") : row.at("xt");
    }));
    const std::string data = reference("binary.csv");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each matrix is built to trip one check. In 0.9,0.2;0.2,0.8 the first column sums to 0.9 +
    // 0.2 = 1.1. The columns of 0.3,0.6;0.7,0.4 do sum to 1, but its eigenvalues are 1 and 0.3 +
    // 0.4 - 1 = -0.3. The 3 x 3 matrix is valid in itself and fails only against the two
    // categories of x.
    const std::vector<Case> cases = {
        {{data, "y", "z", "--mc", "x"}, "mcsimex needs one --matrix per --mc covariate"},
        {{data, "y", "z", "--mc", "x", "--matrix", "0.8,0.1,0.1;0.1,0.8,0.1;0.1,0.1,0.8"},
         "--matrix for x is 3 x 3, but x has 2 categories in the rows used"},
        {{data, "y", "z", "--mc", "x", "--matrix", "0.8,0.1"}, "the matrix must be K x K"},
        {{data, "y", "z", "--mc", "x", "--matrix", "0.9,0.2;0.2,0.8"}, "matrix of x: column 1 sums to 1.1"},
        {{data, "y", "z", "--mc", "x", "--matrix", "0.3,0.6;0.7,0.4"}, "matrix of x has a zero or negative eigenvalue"},
        {{data, "y", "z", "--mc", "x", "--true", "xt"}, "--true needs --validation"},
        {{data, "y", "z", "--mc", "x", "--validation", "v", "--true", "xt", "--matrix", "0.9,0.1;0.1,0.9"},
         "give --matrix, or --validation with --true, not both"},
        {{data, "y", "z", "x", "--mc", "x", "--matrix", "0.9,0.1;0.1,0.9"}, "x is misclassified (--mc)"},
        {{data, "y", "z", "--mc", "x", "--mc", "x", "--matrix", "0.9,0.1;0.1,0.9", "--matrix", "0.9,0.1;0.1,0.9"},
         "the covariate x is given twice"},
        {{badFlag, "y", "z", "--mc", "x", "--validation", "v", "--true", "xt"}, "--validation v is 2 at row"},
        {{badTrue, "y", "z", "--mc", "x", "--validation", "v", "--true", "xt"},
         "is \"7\", which is no category of x in the rows used"},
        {{data, "y", "z", "--mc", "x", "--matrix", "0.9,0.1;0.1,0.9", "--vce", "robust"}, "is not a covariance of mcsimex"},
        {{data, "y", "z", "--mc", "x", "--matrix", "0.9,0.1;0.1,0.9", "--vce", "jackknife", "--median"},
         "--vce jackknife goes with the mean of each level, not --median"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"mcsimex"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = kestra(args);
        // EXPECT rather than ASSERT lets the remaining cases run after a failure; the message text
        // identifies the case.
        EXPECT_EQ(run.status, 2) << c.message << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "") << c.message;
    }
}

TEST(Mcsimex, TableTranscript)
{
    // The matrix is not symmetric: its columns sum to 1 but its rows to 0.95, 1.1 and 0.95, so
    // reading it transposed would be refused. The transcript is compared as text, so the bootstrap
    // and simulation draws must repeat from run to run.
    const Outcome run = kestra({"mcsimex", reference("three.csv"), "y", "z", "--mc", "x", "--matrix",
                                "0.8,0.1,0.05;0.15,0.8,0.15;0.05,0.1,0.8", "--family", "bernoulli", "--vce",
                                "bootstrap", "--boot-reps", "20", "--simulations", "20"});
    ASSERT_EQ(run.status, 0) << run.err;
    expectGolden("mcsimex_table", run.out);
}

} // namespace
