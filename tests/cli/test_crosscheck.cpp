// Results the command computes itself, beside the plug-in's fit, against R
// (tools/cli_crosscheck_reference.R): the bias-corrected bootstrap interval
// recomputed from a committed replicate file, the null deviance with an
// offset, an exposure and binomial trials, and the first stage's robust
// Wald F under the hc1 and the clustered small-sample factors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using nlohmann::json;

/* Every fit here runs at this absolute tolerance on the deviance change,
 * so that it stops where the plug-in's own rule says whatever the
 * command's default. */
const char EPS[] = "1e-12";
/* Relative: IRLS converges quadratically on these canonical links, and
 * the first stage is a least-squares fit. */
constexpr double TOL = 1e-9;
/* Relative: the interval ends are interpolated between replicates that
 * the command and R read from the same digits. */
constexpr double BC_TOL = 1e-10;
/* Relative: a replicate written again must read back as the fixture's
 * (both are the plug-in's 15 significant digits). */
constexpr double REPLICATE_TOL = 1e-13;

json reference()
{
    return json::parse(readFile(sourcePath("tests/reference/cli/crosscheck.json")));
}

std::string fixture(const std::string &name)
{
    return sourcePath("tests/reference/cli/" + name);
}

void expectNear(double got, double want, double tol, const std::string &what)
{
    EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

json run(std::vector<std::string> args)
{
    args.insert(args.end(), {"--eps", EPS, "--json"});
    Outcome outcome = kestra(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.json();
}

bool startsWithNumber(const std::string &field)
{
    char *end = nullptr;
    std::strtod(field.c_str(), &end);
    return end != field.c_str();
}

/* The estimates of each line of a replicate file (the iteration count
 * that ends a line left out); a first line that does not start with a
 * number is a header and is skipped. */
std::vector<std::vector<double>> replicates(const std::string &text, size_t p)
{
    std::vector<std::vector<double>> rows;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        const std::vector<std::string> fields = csvFields(line);
        if (first && (fields.empty() || !startsWithNumber(fields[0]))) {
            first = false;
            continue;
        }
        first = false;
        EXPECT_EQ(fields.size(), p + 1) << line;
        std::vector<double> row;
        for (size_t j = 0; j < p && j < fields.size(); ++j) row.push_back(std::stod(fields[j]));
        rows.push_back(row);
    }
    return rows;
}

/* The command's bc interval against boot::bca.ci's construction with no
 * acceleration: z0 = Phi^-1 of the share of replicates strictly below b,
 * the ends at Phi(2 z0 -/+ z).  Both read the ends off the replicates by
 * R's quantile type 7 (boot's own norm.inter interpolates otherwise; the
 * script checks the probabilities against it).  The run must write the
 * committed replicate file again, so that R's values are for the
 * replicates the command read back. */
TEST(CrossCheck, BiasCorrectedIntervalIsBootsConstructionOnTheReplicates)
{
    const json r = reference()["bc"];
    TempDir dir;
    const std::string saved = dir.path("reps.txt");
    /* the command line of the fixture (see the script), with the interval */
    const json out = run({"glm", fixture("crosscheck.csv"), "count", "x", "z", "--family", "poisson", "--vce",
                          "bootstrap", "--reps", "199", "--seed", "2385", "--ci", "bc", "--level", "90", "--saving",
                          saved});
    ASSERT_EQ(out["interval"], "bc");
    ASSERT_EQ(out["level"], r["level"]);
    const size_t p = r["beta"].size();
    const std::vector<std::vector<double>> got = replicates(readFile(saved), p);
    const std::vector<std::vector<double>> want = replicates(readFile(fixture("crosscheck_replicates.txt")), p);
    ASSERT_EQ(got.size(), want.size());
    for (size_t h = 0; h < want.size(); ++h)
        for (size_t j = 0; j < p; ++j)
            ASSERT_NEAR(got[h][j], want[h][j], REPLICATE_TOL * std::fabs(want[h][j]))
                << "replicate " << h + 1 << ", estimate " << j << ": the replicate file is not the fixture's";
    for (size_t j = 0; j < p; ++j) {
        expectNear(out["beta"][j], r["beta"][j], TOL, "estimate " + std::to_string(j));
        expectNear(out["lower"][j], r["lower"][j], BC_TOL, "lower end " + std::to_string(j));
        expectNear(out["upper"][j], r["upper"][j], BC_TOL, "upper end " + std::to_string(j));
    }
}

/* R's null deviance with an offset is that of the constant fitted with
 * the offset; with trials, that of cbind(s, m - s) on the constant. */
TEST(CrossCheck, NullDevianceWithAnOffsetOrTrialsIsGlms)
{
    struct Case {
        const char *name; /* the key in the reference */
        std::vector<std::string> args;
    };
    const std::string data = fixture("crosscheck.csv");
    const Case cases[] = {
        {"poisson_offset", {"count", "x", "z", "--family", "poisson", "--offset", "off"}},
        {"poisson_exposure", {"count", "x", "z", "--family", "poisson", "--exposure", "e"}},
        {"binomial_trials", {"s", "x", "z", "--family", "binomial", "--trials", "m"}},
        {"binomial_trials_offset", {"s", "x", "z", "--family", "binomial", "--trials", "m", "--offset", "off"}},
    };
    const json r = reference()["null_deviance"];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"glm", data};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const json out = run(args);
        ASSERT_TRUE(out["null_deviance"].is_number()) << out.dump();
        expectNear(out["deviance"], r[c.name]["deviance"], TOL, "deviance");
        expectNear(out["null_deviance"], r[c.name]["null_deviance"], TOL, "null deviance");
    }
}

/* The robust F of the instruments t1, t2 in the first stage of xe on z,
 * t1, t2: vcovHC(type = "HC1") without clusters (N / (N - k)), vcovCL of
 * type HC1 (G / (G - 1) (N - 1) / (N - k)) and HC0 (the default ml,
 * G / (G - 1)) over 16 clusters. */
TEST(CrossCheck, RobustFirstStageFUnderEachAdjustmentIsSandwichs)
{
    struct Case {
        const char *name; /* the key in the reference */
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"hc1", {"--vce-adjust", "hc1"}},
        {"hc1_cluster", {"--vce-adjust", "hc1", "--cluster", "cl"}},
        {"ml_cluster", {"--cluster", "cl"}},
    };
    const json r = reference()["robust_f"];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"ivreg", fixture("crosscheck.csv"), "yg", "z", "--endog", "xe",
                                         "--inst", "t1", "t2", "--vce", "sandwich"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const json out = run(args);
        const json &f = out["diagnostics"]["first_stage"][0]["robust_f"];
        ASSERT_TRUE(f["statistic"].is_number()) << out["diagnostics"].dump();
        EXPECT_EQ(f["df1"].get<double>(), r[c.name]["df1"].get<double>());
        EXPECT_EQ(f["df2"].get<double>(), r[c.name]["df2"].get<double>());
        expectNear(f["statistic"], r[c.name]["statistic"], TOL, "statistic");
        expectNear(f["p"], r[c.name]["p"], TOL, "p");
    }
}

} // namespace
