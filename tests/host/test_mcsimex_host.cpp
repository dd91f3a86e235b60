// Routine 4 (MC-SIMEX) end to end through kestra-host and the shipped
// plug-in: against R's simex::mcsimex within simulation error, the
// matrices and codes it refuses, the validation estimate, and the same
// bits for any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"

namespace {

using nlohmann::json;

const std::string REFERENCE = std::string(KESTRA_TESTS_DIR) + "/reference/mcsimex/";

// The columns of a reference CSV (y, z, x, xt, v) by name.
std::map<std::string, std::vector<double>> readColumns(const std::string &name)
{
    std::ifstream in(REFERENCE + name + ".csv");
    std::string line, cell;
    std::getline(in, line);
    std::vector<std::string> names;
    std::istringstream header(line);
    while (std::getline(header, cell, ',')) names.push_back(cell);
    std::map<std::string, std::vector<double>> columns;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        for (const std::string &n : names) {
            std::getline(row, cell, ',');
            columns[n].push_back(std::stod(cell));
        }
    }
    return columns;
}

json zeros(size_t rows, size_t cols)
{
    return json(std::vector<std::vector<double>>(rows, std::vector<double>(cols, 0.0)));
}

// One command of routine 4 on matrices named after k: the logistic model,
// one misclassified covariate of K categories, the quadratic extrapolant
// over the grid 0, 0.5, 1, 1.5, 2 with reps fits per level.
struct Command {
    std::string k;
    int K = 2;
    int p = 3;
    int n = 0;
    std::string covType = "0";
    std::string design = "0";
    std::string seed = "7";
    std::string reps = "200";
    std::string debug = "2";

    std::vector<std::string> args() const
    {
        return {"4",   debug,  "1",        "0",   "1",       "0",  "1e-10", "50", "0", covType, "20", "0",
                seed,  std::to_string(p), std::to_string(n), "b" + k, "V" + k, ".", "1", "0", "0", reps,
                "L",   "1e-10", "50",     "LB" + k, "0",  design, "1",    "K" + k, "P" + k};
    }
    void matrices(json &m, const json &pi) const
    {
        m["b" + k] = zeros(1, static_cast<size_t>(p));
        m["V" + k] = zeros(static_cast<size_t>(p), static_cast<size_t>(p));
        m["LB" + k] = zeros(5, static_cast<size_t>(p));
        m["K" + k] = json{{K}};
        m["P" + k] = pi;
    }
};

class McsimexHost : public ::testing::Test {
protected:
    json run(const json &columns, const json &matrices, const json &commands,
             const std::vector<std::string> &environment = {})
    {
        json all = matrices;
        all["L"] = json{{0, 0.5, 1, 1.5, 2}};
        const json session = {{"data", {{"columns", columns}}}, {"matrices", all}, {"commands", commands}};
        const std::string path = dir.write("session.json", session.dump());
        const Outcome out = runProgram(KESTRA_HOST_EXE, {"--plugin", KESTRA_PLUGIN, path}, environment);
        EXPECT_EQ(out.status, 0) << out.err;
        if (out.status != 0) return json::array();
        return json::parse(out.out)["commands"];
    }
    const TempDir dir{"kestra-mcsimex"};
};

// The data columns y, z, x, the place of the binomial denominators (ones)
// and, with validation, v and xt.
json dataColumns(std::map<std::string, std::vector<double>> &c, bool validation)
{
    json columns = {c["y"], c["z"], c["x"], std::vector<double>(c["y"].size(), 1.0)};
    if (validation) {
        columns.push_back(c["v"]);
        columns.push_back(c["xt"]);
    }
    return columns;
}

// The plug-in's mean over SEEDS streams of B fits per level against R's
// mean over its ten: the two means differ by simulation error alone, whose
// standard deviation is sd sqrt(1/SEEDS + 1/10) with sd R's spread of one
// run; four of those is the tolerance (a wrong orientation of Pi, a power
// formed wrongly or a wrong summary moves the estimate by several times
// more: the correction itself is 10 to 30 sd).  The naive level is R's glm
// to 1e-7.
TEST_F(McsimexHost, AgreesWithRsMcsimexWithinSimulationError)
{
    const json ref = json::parse(std::ifstream(REFERENCE + "mcsimex.json"));
    const int SEEDS = 4;
    const double rSeeds = ref["seeds"];
    for (const std::string name : {"binary", "three"})
        for (const bool validation : {false, true}) {
            auto c = readColumns(name);
            const json &r = ref[name];
            const json &pi = r["pi"];
            Command base;
            base.K = static_cast<int>(pi.size());
            base.p = base.K + 1;
            base.n = static_cast<int>(c["y"].size());
            base.design = validation ? "2" : "0";
            json matrices, commands = json::array();
            for (int s = 0; s < SEEDS; s++) {
                Command cmd = base;
                cmd.k = std::to_string(s);
                cmd.seed = std::to_string(101 + 17 * s);
                cmd.matrices(matrices, validation ? zeros(pi.size(), pi.size()) : pi);
                commands.push_back({{"args", cmd.args()}});
            }
            const json out = run(dataColumns(c, validation), matrices, commands);
            ASSERT_EQ(out.size(), static_cast<size_t>(SEEDS));
            const json &mean = r[validation ? "validation_mean" : "given_mean"];
            const json &sd = r[validation ? "validation_sd" : "given_sd"];
            for (size_t j = 0; j < static_cast<size_t>(base.p); j++) {
                double sum = 0.0;
                for (const json &o : out) {
                    ASSERT_EQ(o["status"], "0") << name << ": " << o["display"];
                    sum += o["matrices"]["b" + std::to_string(&o - &out[0])][0][j].get<double>();
                    const double naive = o["matrices"]["LB" + std::to_string(&o - &out[0])][0][j];
                    EXPECT_NEAR(naive, r["naive"][j].get<double>(), 1e-7) << name << " naive " << j;
                }
                const double tolerance = 4.0 * sd[j].get<double>() * std::sqrt(1.0 / SEEDS + 1.0 / rSeeds);
                EXPECT_NEAR(sum / SEEDS, mean[j].get<double>(), tolerance)
                    << name << (validation ? " validation" : " given") << " coefficient " << j;
            }
            if (validation) {
                const json &used = out[0]["matrices"]["P0"];
                for (size_t a = 0; a < pi.size(); a++)
                    for (size_t b = 0; b < pi.size(); b++)
                        EXPECT_NEAR(used[a][b].get<double>(), r["validation_pi"][a][b].get<double>(), 1e-15);
            }
        }
}

// The jackknife variance (covType 10) as R's mcsimex(jackknife.estimation =
// "quad") forms it: the standard errors' mean over the streams within four
// of their simulation standard deviations, as the estimates above.
TEST_F(McsimexHost, JackknifeAgreesWithRsWithinSimulationError)
{
    const json ref = json::parse(std::ifstream(REFERENCE + "mcsimex.json"));
    const int SEEDS = 4;
    const double rSeeds = ref["seeds"];
    for (const std::string name : {"binary", "three"}) {
        auto c = readColumns(name);
        const json &r = ref[name];
        json matrices, commands = json::array();
        Command base;
        base.K = static_cast<int>(r["pi"].size());
        base.p = base.K + 1;
        base.n = static_cast<int>(c["y"].size());
        base.covType = "10";
        for (int s = 0; s < SEEDS; s++) {
            Command cmd = base;
            cmd.k = std::to_string(s);
            cmd.seed = std::to_string(211 + 13 * s);
            cmd.matrices(matrices, r["pi"]);
            commands.push_back({{"args", cmd.args()}});
        }
        const json out = run(dataColumns(c, false), matrices, commands);
        ASSERT_EQ(out.size(), static_cast<size_t>(SEEDS));
        for (size_t j = 0; j < static_cast<size_t>(base.p); j++) {
            double sum = 0.0;
            for (size_t s = 0; s < out.size(); s++) {
                ASSERT_EQ(out[s]["status"], "0") << name << ": " << out[s]["display"];
                EXPECT_EQ(out[s]["locals"]["_jkdefinite"], "1") << name;
                sum += std::sqrt(out[s]["matrices"]["V" + std::to_string(s)][j][j].get<double>());
            }
            const double sd = r["jackknife_se_sd"][j];
            EXPECT_NEAR(sum / SEEDS, r["jackknife_se_mean"][j].get<double>(), 4.0 * sd * std::sqrt(1.0 / SEEDS + 1.0 / rSeeds))
                << name << " standard error " << j;
        }
    }
}

// What routine 4 refuses: status 38 (33 for the counts), the message
// naming the fault, and nothing stored.
TEST_F(McsimexHost, RefusesBadMatricesAndCodesStoringNothing)
{
    auto c = readColumns("binary");
    std::vector<double> badCode = c["x"];
    badCode[4] = 3;
    std::vector<double> noValidationOfTwo = c["v"];
    for (size_t i = 0; i < noValidationOfTwo.size(); i++)
        if (c["xt"][i] == 2) noValidationOfTwo[i] = 0;
    struct Case {
        const char *what;
        json pi;
        int K;
        std::vector<double> x, v;
        std::string design, status, message;
    };
    const std::vector<Case> cases = {
        {"wrong size", {{0.9, 0.1, 0}, {0.1, 0.9, 0}}, 2, c["x"], c["v"], "0", "38", "are 2 x 3; 2 x 2 expected"},
        {"column sum", {{0.9, 0.1}, {0.2, 0.9}}, 2, c["x"], c["v"], "0", "38", "column 1 sums to 1.1"},
        {"entry outside", {{1.2, 0.1}, {-0.2, 0.9}}, 2, c["x"], c["v"], "0", "38", "entry [1][1]=1.2 is not a probability"},
        {"negative eigenvalue", {{0.3, 0.6}, {0.7, 0.4}}, 2, c["x"], c["v"], "0", "38",
         "has a zero or negative eigenvalue"},
        {"zero eigenvalue", {{0.5, 0.5}, {0.5, 0.5}}, 2, c["x"], c["v"], "0", "38", "has a zero or negative eigenvalue"},
        {"power not stochastic", {{0.8, 0.15, 0}, {0.2, 0.7, 0.2}, {0, 0.15, 0.8}}, 3, c["x"], c["v"], "0", "38",
         "its power 0.5 is not a misclassification matrix"},
        {"code outside", {{0.9, 0.1}, {0.1, 0.9}}, 2, badCode, c["v"], "0", "38",
         "observed category 3 of misclassified covariate 1 at observation 5 is not one of 1..2"},
        {"true category without validation rows", {{0, 0}, {0, 0}}, 2, c["x"], noValidationOfTwo, "2", "38",
         "true category 2 has no validation rows"},
        {"cluster bootstrap flag", {{0.9, 0.1}, {0.1, 0.9}}, 2, c["x"], c["v"], "16", "33", "design"},
    };
    for (const Case &k : cases) {
        Command cmd;
        cmd.k = "R";
        cmd.K = k.K;
        cmd.p = k.K + 1;
        cmd.n = static_cast<int>(k.x.size());
        cmd.design = k.design;
        cmd.reps = "5";
        json matrices;
        cmd.matrices(matrices, k.pi);
        json columns = {c["y"], c["z"], k.x, std::vector<double>(k.x.size(), 1.0), k.v, c["xt"]};
        const json out = run(columns, matrices, json::array({{{"args", cmd.args()}}}));
        ASSERT_EQ(out.size(), 1u) << k.what;
        EXPECT_EQ(out[0]["status"], k.status) << k.what;
        EXPECT_NE(out[0]["display"].get<std::string>().find(k.message), std::string::npos)
            << k.what << ": " << out[0]["display"];
        EXPECT_EQ(out[0]["matrices"]["bR"], zeros(1, static_cast<size_t>(cmd.p))) << k.what;
        EXPECT_EQ(out[0]["matrices"]["LBR"], zeros(5, static_cast<size_t>(cmd.p))) << k.what;
    }
}

// The simulated fits on 1, 3 and 8 threads give the same bits: estimates,
// level estimates, the bootstrap and the jackknife covariances, and the
// transcripts.
TEST_F(McsimexHost, SameBitsForAnyNumberOfThreads)
{
    auto c = readColumns("three");
    const json pi = json::parse(std::ifstream(REFERENCE + "mcsimex.json"))["three"]["pi"];
    json matrices, commands = json::array();
    for (const std::string covType : {"1", "10"}) {
        Command cmd;
        cmd.k = "T" + covType;
        cmd.K = 3;
        cmd.p = 4;
        cmd.n = static_cast<int>(c["y"].size());
        cmd.covType = covType;
        cmd.reps = "30";
        cmd.matrices(matrices, pi);
        commands.push_back({{"args", cmd.args()}});
    }
    json first;
    for (const char *threads : {"1", "3", "8"}) {
        const json out = run(dataColumns(c, false), matrices, commands, {std::string("KESTRA_THREADS=") + threads});
        ASSERT_EQ(out.size(), 2u);
        for (const json &o : out) EXPECT_EQ(o["status"], "0") << o["display"];
        if (first.is_null()) {
            first = out;
            EXPECT_GT(first[0]["matrices"]["VT1"][3][3].get<double>(), 0.0);
            EXPECT_GT(first[1]["matrices"]["VT10"][3][3].get<double>(), 0.0);
            continue;
        }
        for (size_t k = 0; k < out.size(); k++) {
            EXPECT_EQ(out[k]["matrices"], first[k]["matrices"]) << threads << " threads";
            EXPECT_EQ(out[k]["display"], first[k]["display"]) << threads << " threads";
        }
    }
}

} // namespace
