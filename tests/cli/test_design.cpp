// The design options of rcal and simex (--weight, --rweight, --offset,
// --exposure, --cluster): what the command hands the plug-in, and for rcal
// the results against R's (tests/reference/rcal_design, written with the
// cases' CSV files by tools/rcal_design_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using nlohmann::json;

/* As the host test of the same cases: the fit runs to the command's own
 * tolerance, not the reference's. */
constexpr double REL_TOL = 1e-7;

// The extension brings its own dot, because it is appended as it stands. One case name thus
// reaches both the .csv the command reads and the .json its results are compared with.
std::string caseFile(const std::string &name, const char *extension)
{
    return sourcePath("tests/reference/rcal_design/" + name + extension);
}

/* The run's JSON, checked to have succeeded. */
json runJson(const std::vector<std::string> &args)
{
    // The caller's arguments are copied so that --json can go last without changing them.
    std::vector<std::string> withJson = args;
    withJson.push_back("--json");
    const Outcome run = kestra(withJson);
    // This is EXPECT rather than ASSERT because ASSERT returns without a value, which a function
    // returning json cannot do. After a failed run the parse still happens, and it throws if the
    // output is not JSON. The status failure, with the run's stderr, is recorded before that.
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out);
}

TEST(Design, RcalWithWeightsOffsetAndClustersMatchesR)
{
    // The names in weight, rweight, exposure and offset repeat what model passes on the command
    // line. Nothing derives one from the other, so a changed option has to be changed in both
    // places.
    struct Case {
        const char *name;
        std::vector<std::string> model;                   /* after the data file */
        const char *weight, *rweight, *exposure, *offset; /* the JSON's design ("" null) */
        int clusters;                                     /* 0: none given */
    };
    const Case cases[] = {
        {"poisson_exposure_weighted",
         {"y", "z1", "x", "--me", "x=x1_1 x1_2 x1_3", "--family", "poisson", "--exposure", "years",
          "--weight", "wt"},
         "wt",
         "",
         "years",
         "",
         0},
        {"bernoulli_weighted_clusters",
         {"y", "z1", "z2", "x", "--me", "x=x1_1 x1_2", "--family", "bernoulli", "--weight", "wt", "--rweight",
          "f", "--cluster", "cl"},
         "wt",
         "f",
         "",
         "",
         30},
        {"gaussian_px2_frequency_clusters",
         {"y", "z1", "x", "v", "--me", "x=x1_1 x1_2", "--me", "v=x2_1 x2_2", "--suu", "0.64,0.05;0.05,0.36",
          "--rweight", "f", "--offset", "off", "--cluster", "cl"},
         "",
         "f",
         "",
         "off",
         20},
    };
    // Each case runs the command twice, once per covariance form, against a single reference file.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const json ref = json::parse(readFile(caseFile(c.name, ".json")));
        // p counts the constant too. With p = 4, the command's positions 0, 1 and 2 map to the
        // reference's 1, 2 and 3, and the last one, _cons, maps to 0.
        const size_t p = ref["beta"].size();
        /* the JSON's order (Z, X, _cons) to the plug-in's (1, Z, X) */
        const auto plugin = [p](size_t j) { return j + 1 < p ? j + 1 : 0; };
        for (const char *vce : {"sandwich", "sandwich-model"}) {
            // The estimates are compared with the same reference values under both forms; only the
            // covariance matrix picked below differs.
            SCOPED_TRACE(vce);
            std::vector<std::string> args = {"rcal", caseFile(c.name, ".csv")};
            args.insert(args.end(), c.model.begin(), c.model.end());
            args.insert(args.end(), {"--vce", vce});
            const json out = runJson(args);
            // The conversion to std::string matters: comparing vce with a literal directly would
            // compare pointers, not text.
            const json &V = ref["cov"][std::string(vce) == "sandwich" ? "9" : "8"];
            for (size_t j = 0; j < p; j++) {
                // The tolerance is a fraction of the reference's standard error, not of the
                // coefficient, so an estimate close to zero is not held to an impossibly small
                // difference. A standard error of 0.05 allows 5e-9.
                const double se = std::sqrt(V[plugin(j)][plugin(j)].get<double>());
                EXPECT_NEAR(out["beta"][j].get<double>(), ref["beta"][plugin(j)].get<double>(), REL_TOL * se)
                    << j;
                for (size_t k = 0; k < p; k++) {
                    // A covariance entry is scaled by the two standard errors it belongs to, which
                    // bounds the error on the correlation scale. On the diagonal this is the
                    // relative error of the variance.
                    const double scale = se * std::sqrt(V[plugin(k)][plugin(k)].get<double>());
                    EXPECT_NEAR(out["cov"][j][k].get<double>(), V[plugin(j)][plugin(k)].get<double>(),
                                REL_TOL * scale)
                        << j << "," << k;
                }
            }
            // An option that was not given has to appear as JSON null, not as an empty string.
            const auto named = [](const char *name) { return *name ? json(name) : json(nullptr); };
            // Whole objects are compared, so a missing or an additional key fails as well as a
            // wrong name.
            EXPECT_EQ(out["design_variables"], json({{"weight", named(c.weight)},
                                                     {"rweight", named(c.rweight)},
                                                     {"offset", named(c.offset)},
                                                     {"exposure", named(c.exposure)}}));
            // No case passes --vce-adjust, so the adjustment is expected to be null whether or not
            // there are clusters.
            EXPECT_EQ(out["clusters"], c.clusters > 0 ? json(c.clusters) : json(nullptr));
            EXPECT_EQ(out["adjustment"], nullptr);
        }
    }
}

/* The layout the command sends, read from the plug-in's echo of its
 * arguments (--debug 11): "design" after btol, 1 with any design option,
 * 17 when --cluster goes with the bootstrap; none without. */
TEST(Design, RcalAndSimexPassTheDesignFlags)
{
    // The design value is kept as text because it is searched for in the echoed arguments, not
    // parsed.
    struct Case {
        std::vector<std::string> options;
        const char *design; /* "": no design argument */
    };
    const Case cases[] = {{{}, ""},
                          {{"--weight", "z2"}, "1"},
                          {{"--rweight", "count"}, "1"},
                          {{"--exposure", "cl"}, "1"},
                          {{"--offset", "z1"}, "1"},
                          {{"--vce", "bootstrap", "--cluster", "cl", "--reps", "5"}, "17"}};
    const std::string data = sourcePath("examples/example.csv");
    for (const char *routine : {"rcal", "simex"})
        for (const Case &c : cases) {
            // The options are joined only to label a failure; the command receives them as
            // separate arguments.
            std::string joined;
            for (const std::string &o : c.options) joined += o + " ";
            SCOPED_TRACE(std::string(routine) + " " + joined);
            std::vector<std::string> args = {routine,      data,       "d",         "z1",      "x", "--me",
                                             "x=w1 w2 w3", "--family", "bernoulli", "--debug", "11"};
            args.insert(args.end(), c.options.begin(), c.options.end());
            const Outcome run = kestra(args);
            // Both streams are searched together, so the test does not depend on which one carries
            // the echo.
            const std::string all = run.out + run.err;
            // Without an option even the argument's name must be absent. Otherwise the closing bar
            // is part of the search, since without it an expected 1 would also be found in |17|.
            if (*c.design == '\0')
                EXPECT_EQ(all.find("design = |"), std::string::npos) << all;
            else
                EXPECT_NE(all.find(std::string("design = |") + c.design + "|"), std::string::npos) << all;
        }
}

// The refusals are usage errors with exit status 2. The simex row names no --vce, so the default
// has to refuse --cluster too. The last two rows cover other options that do not fit the fit asked
// for: --vce-adjust, and --weight beside --true.
TEST(Design, ClusterGoesOnlyWithWhatSumsOrResamplesClusters)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const std::string data = sourcePath("examples/example.csv");
    const Case cases[] = {
        {{"rcal", data, "d", "z1", "x", "--me", "x=w1 w2", "--vce", "eim", "--cluster", "cl"},
         "--cluster is used only by the calibration sandwich (--vce sandwich or sandwich-model) and the "
         "cluster "
         "bootstrap"},
        {{"simex", data, "d", "z1", "x", "--me", "x=w1 w2", "--cluster", "cl"},
         "--cluster is used only by the cluster bootstrap (--vce bootstrap)"},
        {{"rcal", data, "d", "z1", "x", "--me", "x=w1 w2", "--vce-adjust", "hc1"}, "--vce-adjust"},
        {{"rcal", data, "d", "z1", "x", "--me", "x=w1 w2", "--true", "t1", "--weight", "z2"},
         "go with the calibration from the replicates, not with a calibration model"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome run = kestra(c.args);
        EXPECT_EQ(run.status, 2);
        // The message is looked for as a part of stderr, which is why a row may give just the
        // option's name.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// This run leaves out --json and reads the printed table. It adds --exposure to the
// weighted-clusters case, so the offset line has to show the exposure as its logarithm, ln(years).
TEST(Design, TheTableNamesTheWeightsTheOffsetAndTheClusters)
{
    const std::string file = caseFile("bernoulli_weighted_clusters", ".csv");
    const Outcome run =
        kestra({"rcal", file, "y", "z1", "z2", "x", "--me", "x=x1_1 x1_2", "--family", "bernoulli",
                "--weight", "wt", "--rweight", "f", "--exposure", "years", "--cluster", "cl"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char *line :
         {"Weight:      wt", "Frequency:   f", "Offset:      ln(years)",
          "Clusters          =", "(Std. err. for 30 clusters in cl; no small-sample factor)"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

} // namespace
