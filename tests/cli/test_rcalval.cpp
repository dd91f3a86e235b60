// kestra rcal from a calibration model: the validation subsample (--true,
// --validation, --calibrate-all) and an external model (--calibration) on
// the data of tests/reference/rcalval, against R's estimates, sandwich and
// deviance; what the design reports; and the input it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using nlohmann::json;

/* The command's default tolerance leaves each estimate within 1e-8 of R's
 * fully converged fit; the sandwich moves with it. */
constexpr double REL_TOL = 1e-6;

std::string casePath(const std::string &file)
{
    return sourcePath("tests/reference/rcalval/" + file);
}

// Expects a JSON file named after the case, beside the CSV that caseArgs passes to the command.
// json::parse throws if it cannot be read.
json referenceOf(const std::string &name)
{
    std::ifstream in(casePath(name + ".json"));
    return json::parse(in);
}

/* The command line of a case: y z1.. x1.. with each --me x_a=x_a_w1 .. */
std::vector<std::string> caseArgs(const json &ref, const std::string &name, const std::string &family)
{
    // The sizes come from the reference, so one function serves every case. With px = 2, pz = 1
    // and two replicates it gives y z1 x1 x2, then --me x1=x1_w1,x1_w2 and --me x2=x2_w1,x2_w2.
    const int px = ref["px"].get<int>(), pz = ref["pz"].get<int>();
    const int reps = ref["w"][1].get<int>();
    std::vector<std::string> args = {"rcal", casePath(name + ".csv"), "y"};
    for (int j = 1; j <= pz; j++) args.push_back("z" + std::to_string(j));
    for (int a = 1; a <= px; a++) args.push_back("x" + std::to_string(a));
    for (int a = 1; a <= px; a++) {
        std::string me = "x" + std::to_string(a) + "=";
        for (int r = 1; r <= reps; r++)
            me += (r > 1 ? "," : "") + ("x" + std::to_string(a) + "_w" + std::to_string(r));
        args.insert(args.end(), {"--me", me});
    }
    // --json must stay the last argument, because the table test removes it with pop_back. Options
    // for a particular design are appended after it.
    args.insert(args.end(), {"--family", family, "--json"});
    return args;
}

/* The table's order (Z, X, _cons) from the plug-in's (_cons, Z, X). */
std::vector<size_t> tableOrder(size_t p)
{
    // Element t is the reference index of the table's row t. For p = 4 the order is 1, 2, 3, 0:
    // the constant moves from the front to the end. Covariances are looked up through the same
    // index.
    std::vector<size_t> order;
    for (size_t j = 1; j < p; j++) order.push_back(j);
    order.push_back(0);
    return order;
}

struct Case {
    const char *name, *family;
    // What follows the common arguments. A calibration file is given by its bare name and turned
    // into a path when the test runs.
    std::vector<std::string> options;
    const char *design; /* extra.design */
};

// The cases vary the spelling as well as the model: --true appears with and without --validation,
// and two true variables are joined by a comma in one case and by a space in another.
const Case CASES[] = {
    {"gaussian_keep_px1_pz1", "gaussian", {"--validation", "v", "--true", "x1"}, "validation"},
    {"gaussian_all_px1_pz1", "gaussian", {"--true", "x1", "--calibrate-all"}, "validation"},
    {"bernoulli_keep_px2_pz1", "bernoulli", {"--true", "x1,x2"}, "validation"},
    {"poisson_all_px2_pz1",
     "poisson",
     {"--validation", "v", "--true", "x1 x2", "--calibrate-all"},
     "validation"},
    {"poisson_keep_px1_pz2", "poisson", {"--validation", "v", "--true", "x1"}, "validation"},
    {"bernoulli_external_px1_pz1",
     "bernoulli",
     {"--calibration", "bernoulli_external_px1_pz1_calibration.csv"},
     "external"},
    {"poisson_external_px2_pz0",
     "poisson",
     {"--calibration", "poisson_external_px2_pz0_calibration.csv"},
     "external"},
};

TEST(Rcalval, EstimatesSandwichAndDevianceMatchR)
{
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.name);
        const json ref = referenceOf(c.name);
        for (const char *vce : {"sandwich", "sandwich-model"}) {
            SCOPED_TRACE(vce);
            std::vector<std::string> args = caseArgs(ref, c.name, c.family);
            // An option that contains "_calibration.csv" is a file of the reference directory. The
            // flag "--calibration" does not contain that text and passes through unchanged.
            for (const std::string &option : c.options)
                args.push_back(option.find("_calibration.csv") != std::string::npos ? casePath(option)
                                                                                    : option);
            args.insert(args.end(), {"--vce", vce});
            const Outcome run = kestra(args);
            ASSERT_EQ(run.status, 0) << run.err;
            const json out = json::parse(run.out);
            const std::vector<double> beta = ref["beta"].get<std::vector<double>>();
            // The reference keeps one covariance per kind of standard error: key 9 is compared
            // with sandwich and key 8 with sandwich-model.
            const std::vector<std::vector<double>> cov =
                ref["cov"][std::string(vce) == "sandwich" ? "9" : "8"]
                    .get<std::vector<std::vector<double>>>();
            const std::vector<size_t> order = tableOrder(beta.size());
            for (size_t t = 0; t < order.size(); t++) {
                const size_t j = order[t];
                // The differences are measured in standard errors, not relative to the estimate.
                // With se = 0.05 both may differ by 5e-8, however close to zero the coefficient
                // lies.
                const double se = std::sqrt(cov[j][j]);
                EXPECT_NEAR(out["beta"][t].get<double>(), beta[j], REL_TOL * se) << out["names"][t];
                EXPECT_NEAR(out["se"][t].get<double>(), se, REL_TOL * se) << out["names"][t];
            }
            EXPECT_NEAR(out["deviance"].get<double>(), ref["deviance"].get<double>(),
                        1e-8 * ref["deviance"].get<double>());
            EXPECT_EQ(out["extra"]["design"], c.design);
            if (std::string(c.design) == "validation") {
                EXPECT_EQ(out["extra"]["validation_rows"], ref["nval"]);
                // Bit 32 of the reference's design number tells whether the validation rows also
                // take calibrated covariates. The command must then report "calibrated", and
                // "true" where those rows keep their true values.
                const bool all = (ref["design"].get<int>() & 32) != 0;
                EXPECT_EQ(out["extra"]["validation_covariates"], all ? "calibrated" : "true");
            }
            EXPECT_FALSE(out["extra"].contains("suu")) << "no replicate moments with a calibration model";
            const std::vector<std::vector<double>> gamma =
                ref["gamma"].get<std::vector<std::vector<double>>>();
            // gamma has a row for each error-prone covariate and a column for each calibration
            // term. The number of rows is asserted first because the loops index the command's
            // output by R's dimensions.
            ASSERT_EQ(out["extra"]["calibration_model"].size(), gamma.size());
            for (size_t a = 0; a < gamma.size(); a++)
                for (size_t l = 0; l < gamma[a].size(); l++)
                    EXPECT_NEAR(out["extra"]["calibration_model"][a][l].get<double>(), gamma[a][l], 1e-10)
                        << out["extra"]["calibration_terms"][l];
        }
    }
}

TEST(Rcalval, TheTableSaysTheDesign)
{
    const json ref = referenceOf("poisson_keep_px1_pz2");
    std::vector<std::string> args = caseArgs(ref, "poisson_keep_px1_pz2", "poisson");
    args.pop_back(); /* the table, not --json */
    args.insert(args.end(), {"--validation", "v", "--true", "x1"});
    const Outcome run = kestra(args);
    ASSERT_EQ(run.status, 0) << run.err;
    expectGolden("rcal_validation", run.out);
    // A successful run that prints the table must not add a warning or note on the error stream.
    EXPECT_EQ(run.err, "");
}

TEST(Rcalval, TheBootstrapRunsWithinTheValidationAndMainRows)
{
    const json ref = referenceOf("gaussian_keep_px1_pz1");
    std::vector<std::string> args = caseArgs(ref, "gaussian_keep_px1_pz1", "gaussian");
    // --validation is left out, so the rows with a true x1 define the validation sample. The
    // reference is the sandwich covariance under key 9, which the bootstrap should approximate.
    args.insert(args.end(), {"--true", "x1", "--vce", "bootstrap", "--reps", "200"});
    const Outcome run = kestra(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = json::parse(run.out);
    const std::vector<std::vector<double>> cov = ref["cov"]["9"].get<std::vector<std::vector<double>>>();
    const std::vector<size_t> order = tableOrder(cov.size());
    // The ratio may be off by 20 percent. A standard error from 200 replicates has a simulation
    // error of roughly 1 / sqrt(2 * 200), or 5 percent, which leaves room for chance and for the
    // difference between the two methods.
    for (size_t t = 0; t < order.size(); t++)
        EXPECT_NEAR(out["se"][t].get<double>() / std::sqrt(cov[order[t]][order[t]]), 1.0, 0.2)
            << out["names"][t];
    // Every resample must yield a fit, so none may come out with too few rows of either kind to
    // estimate from.
    EXPECT_EQ(out["replications"]["failed"], 0);
}

/* The validation case's CSV with edit applied to each data row's fields
 * (by column name), written into dir as file. */
std::string
editedCase(const TempDir &dir, const std::string &file,
           const std::function<void(size_t row, std::map<std::string, std::string> &fields)> &edit)
{
    // edit gets a zero-based row and may change values in place. Fields are written back in header
    // order, so a name that is not a column is dropped. Nothing is quoted, so an edited value must
    // not contain a comma, and each input line needs as many fields as the header.
    std::ifstream in(casePath("gaussian_keep_px1_pz1.csv"));
    std::ostringstream out;
    std::string line;
    std::getline(in, line);
    out << line << '\n';
    const std::vector<std::string> header = csvFields(line);
    for (size_t r = 0; std::getline(in, line); r++) {
        const std::vector<std::string> values = csvFields(line);
        std::map<std::string, std::string> fields;
        for (size_t f = 0; f < header.size(); f++) fields[header[f]] = values[f];
        edit(r, fields);
        for (size_t f = 0; f < header.size(); f++) out << (f ? "," : "") << fields[header[f]];
        out << '\n';
    }
    return dir.write(file, out.str());
}

TEST(Rcalval, RefusesWhatTheDesignCannotUse)
{
    const TempDir dir("kestra-rcalval");
    const std::string base = casePath("gaussian_keep_px1_pz1.csv");
    // Captured by reference, so it keeps its state from row to row. Just the first validation row
    // loses its true value, and the others remain usable.
    bool first = true;
    // Row index 4 is the fifth data row, which the expected message calls row 5.
    const std::string twoValues = editedCase(dir, "two.csv", [](size_t row, auto &f) {
        if (row == 4) f["v"] = "2";
    });
    const std::string lostTruth = editedCase(dir, "lost.csv", [&](size_t, auto &f) {
        if (f["v"] == "1" && first) {
            f["x1"] = "";
            first = false;
        }
    });
    const std::string noValidation = editedCase(dir, "none.csv", [](size_t, auto &f) { f["v"] = "0"; });
    // Rows outside the validation sample may have no x1. Giving them 0.5 prevents the refusal for
    // a missing true value, so the command gets as far as finding that no main rows remain.
    const std::string allValidation = editedCase(dir, "all.csv", [](size_t, auto &f) {
        f["v"] = "1";
        if (f["x1"].empty()) f["x1"] = "0.5";
    });
    // This model has the constant and x1 but no x1:z1, although the fit includes z1. The case that
    // combines --true with --calibration uses the same file, and there the clash of options is
    // what must be reported.
    const std::string noCoefficient = dir.write("cal.csv", "coefficient,estimate,x1:_cons,x1:x1\n"
                                                           "x1:_cons,0.1,0.01,0\n"
                                                           "x1:x1,0.9,0,0.01\n");
    const struct {
        const char *what;
        std::string data;
        std::vector<std::string> args; /* after the data file */
        const char *message;
    } cases[] = {
        {"an indicator of 2",
         twoValues,
         {"--validation", "v", "--true", "x1"},
         "--validation v: row 5 holds 2"},
        {"a true value missing on a validation row",
         lostTruth,
         {"--validation", "v", "--true", "x1"},
         "is a validation row without its true value"},
        {"an indicator on no row",
         noValidation,
         {"--validation", "v", "--true", "x1"},
         "marks no row of the sample"},
        {"every row a validation row",
         allValidation,
         {"--validation", "v", "--true", "x1"},
         "marks every row"},
        {"a --true for each covariate",
         base,
         {"--true", "x1,z1"},
         "one variable of true values for each --me covariate"},
        {"--calibrate-all alone", base, {"--calibrate-all"}, "--calibrate-all goes with --true"},
        {"both models", base, {"--true", "x1", "--calibration", noCoefficient}, "not both"},
        {"Suu with a calibration model", base, {"--true", "x1", "--suu", "0.3"}, "does not use Suu"},
        {"a model without the Z coefficient",
         base,
         {"--calibration", noCoefficient},
         "needs the coefficient \"x1:z1\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The command is valid up to this point: one covariate z1 and one error-prone x1 with two
        // replicates. What is refused comes from the case's data or its extra options.
        std::vector<std::string> args = {"rcal", c.data, "y", "z1", "x1", "--me", "x1=x1_w1,x1_w2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = kestra(args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

} // namespace
