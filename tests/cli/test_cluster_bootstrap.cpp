// The cluster bootstrap (--vce bootstrap --cluster): its standard errors
// against R's boot resampling the same clusters, and its replications
// against R's fits on the clusters the plug-in's stream drew
// (tools/cli_cluster_bootstrap_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

using nlohmann::json;

/* Estimates against R's, relative to max(|b|, se). */
constexpr double BETA_TOL = 1e-8;
/* Two bootstraps of the same size differ by about sqrt(2) times the
 * Monte Carlo error of one; this many of those are allowed. */
constexpr double MONTE_CARLO_ALLOWANCE = 4.0;
/* The replicate file's 15 digits against R's fits of the same resamples. */
constexpr double REPLICATE_TOL = 1e-8;

/* The lines of text that hold part. */
std::vector<std::string> linesWith(const std::string &text, const std::string &part)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

TEST(ClusterBootstrap, StandardErrorsAgreeWithRsClusterResamplingWithinSimulationError)
{
    const std::string data = sourcePath("tests/reference/cli/cluster_boot.csv");
    const json r = json::parse(readFile(sourcePath("tests/reference/cli/cluster_boot.json")));
    const std::string B = std::to_string(r["replications"].get<int>());
    const struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"glm", {"glm", data, "y", "x1", "x2", "--family", "poisson"}},
        {"ivreg", {"ivreg", data, "yg", "x1", "--endog", "w", "--inst", "t"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--vce", "bootstrap", "--cluster", "cl", "--reps", B, "--seed", "2027", "--json"});
        const Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const json out = run.json();
        const json &want = r[c.name];
        ASSERT_EQ(out["beta"].size(), want["beta"].size());
        for (size_t j = 0; j < want["beta"].size(); ++j) {
            const double b = want["beta"][j], se = want["rms"][j], mc = want["mc"][j];
            EXPECT_NEAR(out["beta"][j].get<double>(), b, BETA_TOL * std::max(std::fabs(b), se)) << j;
            EXPECT_NEAR(out["se"][j].get<double>(), se, MONTE_CARLO_ALLOWANCE * std::sqrt(2.0) * mc * se)
                << j << ": " << out["se"][j] << " against R's " << se;
        }
        EXPECT_EQ(out["clusters"], 8);
        EXPECT_EQ(out["cluster_variable"], "cl");
        EXPECT_EQ(out["replications"]["clusters"], 8);
        EXPECT_EQ(out["adjustment"], nullptr);
    }
}

// The tiny fixture, with prior weights and an offset: the level-6 trace
// names the clusters each replication drew, which must be the committed
// draws R was given, and each line of the replicate file must be R's fit
// on those clusters' rows, so that the rows copied, weights and offsets
// included, are the drawn clusters' own.  Without --cluster the same
// request is refused, since an observation bootstrap would keep each
// position's weight and offset.
TEST(ClusterBootstrap, ReplicationsAreRsFitsOnTheDrawnClustersRows)
{
    const std::string data = sourcePath("tests/reference/cli/cluster_boot_tiny.csv");
    const json r = json::parse(readFile(sourcePath("tests/reference/cli/cluster_boot_tiny.json")));
    const std::vector<std::string> draws =
        linesWith(readFile(sourcePath("tests/reference/cli/cluster_boot_tiny_draws.txt")), "clusters:");
    TempDir dir;
    const std::vector<std::string> model = {"glm",   data,    "y",         "x",  "--family", "poisson",
                                            "--weight", "wt", "--offset", "off", "--vce",    "bootstrap"};
    std::vector<std::string> args = model;
    args.insert(args.end(), {"--cluster", "cl", "--reps", "6", "--seed", "777", "--debug", "6", "--saving",
                             dir.path("reps.txt")});
    const Outcome run = kestra(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(linesWith(run.err, "clusters:"), draws);
    EXPECT_NE(run.out.find("Covariance:  bootstrap over 5 clusters"), std::string::npos) << run.out;

    std::istringstream lines(readFile(dir.path("reps.txt")));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "x, _cons, iterations");
    size_t h = 0;
    for (; std::getline(lines, line); ++h) {
        ASSERT_LT(h, r["replications"].size()) << line;
        const std::vector<std::string> fields = csvFields(line);
        const json &want = r["replications"][h];
        ASSERT_EQ(fields.size(), want.size() + 1) << line;
        for (size_t j = 0; j < want.size(); ++j) {
            const double w = want[j];
            EXPECT_NEAR(std::stod(fields[j]), w, REPLICATE_TOL * std::fabs(w)) << "replication " << h + 1;
        }
    }
    EXPECT_EQ(h, r["replications"].size());

    const Outcome plain = kestra(model);
    EXPECT_EQ(plain.status, 2);
    EXPECT_NE(plain.err.find("--vce bootstrap cannot be combined with --weight"), std::string::npos) << plain.err;
}

} // namespace
