// Routine 2 end to end: session files run through kestra-host and the
// shipped plug-in, for covariance codes 0 and 1 with every extrapolant.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "golden.h"
#include "process.h"

namespace {

using nlohmann::json;

class SimexHost : public ::testing::Test {
protected:
    // Writes the session, runs kestra-host on it with the shipped plug-in
    // and returns its "commands" (empty when the host could not start).
    json runSession(const json &session)
    {
        const std::string sessionPath = dir.write("session.json", session.dump());
        const Outcome run = runProgram(KESTRA_HOST_EXE, {"--plugin", KESTRA_PLUGIN, sessionPath});
        if (run.status == SPAWN_FAILED) return json::array();
        EXPECT_EQ(run.status, 0) << run.err;
        return json::parse(run.out)["commands"];
    }

    const TempDir dir{"kestra-simex"};
};

// The 30 arguments of routine 2; k names this command's own matrices
// (b, V, S and L followed by k), since each command writes into them.
std::vector<std::string> simexArgs(const std::string &k, const std::string &debug,
                                   const std::string &covType, const std::string &method,
                                   const std::string &reps, int n, int nvars)
{
    return {"2",     debug,       "3", "0",     "2",     "0", "1e-10", "50", "0",      covType,
            "10",    "0",         "7", std::to_string(nvars), std::to_string(n), "b" + k,
            "V" + k, ".",         "1", "S" + k, "1",     "0", method,  reps,  "L" + k, "1e-10",
            "50",    "1",         "0", "w"};
}

json zeros(int rows, int cols)
{
    return json(std::vector<std::vector<double>>(static_cast<size_t>(rows),
                                                 std::vector<double>(static_cast<size_t>(cols), 0.0)));
}

// Sixty Poisson counts whose log mean rises with x, known through two
// replicates with error of variance about 0.18 (values from smooth
// formulas, so the data need no file).
json poissonColumns(int n)
{
    std::vector<double> y, w1, w2;
    for (int i = 1; i <= n; i++) {
        const double x = 1.3 * sin(1.7 * i);
        w1.push_back(x + 0.6 * sin(5.1 * i + 0.4));
        w2.push_back(x + 0.6 * sin(3.7 * i + 1.9));
        y.push_back(std::round(exp(0.3 + 0.6 * x + 0.3 * cos(2.3 * i)) * (1 + 0.6 * sin(7.7 * i))));
    }
    return json{y, w1, w2};
}

TEST_F(SimexHost, EveryExtrapolantForCovarianceCodesZeroAndOne)
{
    const int n = 60, p = 2;
    const std::vector<double> grid = {0, 0.5, 1, 1.5, 2};
    json matrices = {{"w", {{0, 2}}}};
    json commands = json::array();
    std::vector<std::string> keys;
    for (const std::string method : {"0", "1", "2"})
        for (const std::string covType : {"0", "1"}) {
            const std::string k = method + covType;
            keys.push_back(k);
            matrices["b" + k] = zeros(1, p);
            matrices["V" + k] = zeros(p, p);
            matrices["S" + k] = zeros(1, 1);
            matrices["L" + k] = json{grid};
            commands.push_back({{"args", simexArgs(k, "2", covType, method, "20", n, p)}});
        }
    const json out = runSession({{"data", {{"columns", poissonColumns(n)}}},
                                 {"matrices", matrices}, {"commands", commands}});
    ASSERT_EQ(out.size(), keys.size());

    for (size_t c = 0; c < keys.size(); c++) {
        const std::string &k = keys[c];
        const json &r = out[c];
        EXPECT_EQ(r["status"], "0") << k << ": " << r["display"];
        // the same seed gives the same simulation: levels and Suu agree
        const json &levels = r["matrices"]["L" + k];
        ASSERT_EQ(levels.size(), grid.size()) << k;
        for (size_t row = 0; row < grid.size(); row++)
            for (size_t j = 0; j < static_cast<size_t>(p); j++)
                EXPECT_EQ(levels[row][j], out[0]["matrices"]["L00"][row][j]) << k;
        EXPECT_EQ(r["matrices"]["S" + k], out[0]["matrices"]["S00"]) << k;
        // the bootstrap changes the covariance only
        const std::string k0 = k.substr(0, 1) + "0";
        EXPECT_EQ(r["matrices"]["b" + k], out[c & ~size_t{1}]["matrices"]["b" + k0]) << k;
        const json &V = r["matrices"]["V" + k];
        EXPECT_GT(V[0][0].get<double>(), 0.0) << k;
        EXPECT_GT(V[1][1].get<double>(), 0.0) << k;
        EXPECT_EQ(V[0][1], V[1][0]) << k;
    }
    // every extrapolant gives its own estimate; the rational one converged
    EXPECT_EQ(out[0]["locals"]["_method"], "0");
    EXPECT_EQ(out[2]["locals"]["_method"], "1");
    EXPECT_EQ(out[4]["locals"]["_method"], "2");
    const double slope0 = out[0]["matrices"]["b00"][0][1], slope1 = out[2]["matrices"]["b10"][0][1],
                 slope2 = out[4]["matrices"]["b20"][0][1];
    const double naive = out[0]["matrices"]["L00"][0][1];
    EXPECT_NE(slope0, slope1);
    EXPECT_NE(slope0, slope2);
    // the simulated error attenuates the slope, so each extrapolant undoes
    // some of it, the linear one least and the rational one most
    EXPECT_GT(slope2, naive);
    EXPECT_GT(slope0, slope2);
    EXPECT_GT(slope1, slope0);
    // code 0 keeps the last fit's inverse, the same whatever the extrapolant
    EXPECT_EQ(out[0]["matrices"]["V00"], out[4]["matrices"]["V20"]);
    EXPECT_NE(out[0]["matrices"]["V00"], out[1]["matrices"]["V01"]);
}

TEST_F(SimexHost, ArgumentEchoAndDataDumpsAtLevelEleven)
{
    const int n = 6;
    const json matrices = {{"w", {{0, 2}}}, {"bE", {{0.25, -0.5}}}, {"VE", zeros(2, 2)},
                           {"SE", zeros(1, 1)}, {"LE", {{0, 1, 2}}}};
    const json commands = {{{"args", simexArgs("E", "11", "0", "2", "2", n, 2)}}};
    const json out = runSession({{"data", {{"columns", poissonColumns(n)}}},
                                 {"matrices", matrices}, {"commands", commands}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["status"], "0");
    expectGolden("simex_debug11", out[0]["display"].get<std::string>());
}

} // namespace
