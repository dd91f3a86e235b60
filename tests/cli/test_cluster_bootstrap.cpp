// The cluster bootstrap (--vce bootstrap --cluster): its standard errors
// against R's boot resampling the same clusters, and its replications
// against R's fits on the clusters the plug-in's stream drew
// (tools/cli_cluster_bootstrap_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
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

TEST(ClusterBootstrap, RcalReplicationsAreFitsOnTheDrawnClustersRows)
{
    // Regression calibration resamples its clusters with their replicates,
    // weights and offsets: each replication is rcal's own fit on the rows
    // of the clusters drawn (the level-6 trace names them), in their order.
    const size_t ROWS = 48;
    const size_t CLUSTERS = 7;
    std::vector<size_t> cluster(ROWS);
    std::ostringstream csv;
    csv.precision(17);
    csv << "cl,y,z,w1,w2,wt,off\n";
    std::vector<std::string> rows(ROWS);
    for (size_t i = 0; i < ROWS; ++i) {
        const double t = static_cast<double>(i);
        cluster[i] = 1 + (i * i + 3 * i) % CLUSTERS; /* clusters of unequal size */
        const double z = std::sin(1.3 * t), x = std::cos(0.7 * t) + 0.3 * z;
        std::ostringstream row;
        row.precision(17);
        row << cluster[i] << "," << 1.0 + 0.5 * z + x + 0.3 * std::sin(4.1 * t) << "," << z << ","
            << x + 0.4 * std::sin(2.9 * t) << "," << x + 0.4 * std::cos(3.7 * t) << "," << 1 + i % 3 << ","
            << 0.1 * static_cast<double>(i % 5);
        rows[i] = row.str();
        csv << rows[i] << "\n";
    }
    TempDir dir;
    const std::string data = dir.write("clustered.csv", csv.str());
    const std::vector<std::string> model = {"rcal", "", "y", "z", "x", "--me", "x=w1 w2", "--weight", "wt",
                                            "--offset", "off"};
    std::vector<std::string> args = model;
    args[1] = data;
    args.insert(args.end(), {"--vce", "bootstrap", "--cluster", "cl", "--reps", "3", "--seed", "11", "--debug", "6",
                             "--saving", dir.path("reps.txt")});
    const Outcome run = kestra(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> draws = linesWith(run.err, "clusters:");
    ASSERT_EQ(draws.size(), 3u) << run.err;

    /* the plug-in numbers the clusters 1, 2, ... in the order of their values */
    const std::set<size_t> distinct(cluster.begin(), cluster.end());
    const std::vector<size_t> values(distinct.begin(), distinct.end());
    std::istringstream lines(readFile(dir.path("reps.txt")));
    std::string line;
    std::getline(lines, line);
    ASSERT_EQ(line, "z, x, _cons, iterations");
    for (size_t h = 0; h < draws.size(); ++h) {
        SCOPED_TRACE(draws[h]);
        ASSERT_TRUE(std::getline(lines, line));
        std::istringstream drawn(draws[h].substr(draws[h].find("clusters:") + 9));
        std::ostringstream resample;
        resample << "cl,y,z,w1,w2,wt,off\n";
        size_t g = 0, copy = 0;
        while (drawn >> g) {
            ++copy;
            ASSERT_TRUE(g >= 1 && g <= values.size()) << g;
            for (size_t i = 0; i < ROWS; ++i)
                if (cluster[i] == values[g - 1]) resample << copy << rows[i].substr(rows[i].find(',')) << "\n";
        }
        std::vector<std::string> fit = model;
        fit[1] = dir.write("resample.csv", resample.str());
        fit.push_back("--json");
        const Outcome refit = kestra(fit);
        ASSERT_EQ(refit.status, 0) << refit.err;
        const json beta = refit.json()["beta"]; /* z, x, _cons, as the file's names */
        const std::vector<std::string> fields = csvFields(line);
        ASSERT_GE(fields.size(), 3u);
        const double want[] = {beta[0], beta[1], beta[2]};
        for (size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(std::stod(fields[j]), want[j], REPLICATE_TOL * std::max(1.0, std::fabs(want[j]))) << j;
    }
}

} // namespace
