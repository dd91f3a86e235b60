// The command's default stopping rule against R's fully converged fits
// (tools/cli_convergence_reference.R): gamma and negative binomial models
// with the log link, where Fisher scoring converges linearly and the
// deviance settles long before the estimates do; and the coefficient rule
// handed to every routine by default, never with --eps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support.h"

namespace {

using nlohmann::json;

/* What the default promises: every estimate within this of R's, relative. */
constexpr double BETA_TOL = 1e-8;

TEST(Convergence, DefaultFitsReachRsFullyConvergedEstimates)
{
    const json reference = json::parse(readFile(sourcePath("tests/reference/cli/convergence.json")));
    ASSERT_FALSE(reference["cases"].empty());
    for (const json &item : reference["cases"]) {
        SCOPED_TRACE(item["name"].get<std::string>());
        std::vector<std::string> args;
        for (const json &arg : item["command"]) args.push_back(arg);
        args[1] = sourcePath("tests/reference/cli/" + args[1]);
        args.push_back("--json");
        Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<double> beta = run.json()["beta"], want = item["beta"];
        ASSERT_EQ(beta.size(), want.size());
        for (size_t j = 0; j < want.size(); ++j)
            EXPECT_LE(std::fabs(beta[j] - want[j]), BETA_TOL * std::fabs(want[j]))
                << item["names"][j] << ": " << exactText(beta[j]) << " against R's " << exactText(want[j]);
    }
}

/* The plug-in echoes its arguments at --debug 11; the coefficient rule is
 * the last one, "btol", for each routine by default and for none with
 * --eps (the plug-in's own rule alone). */
TEST(Convergence, EveryRoutineGetsTheCoefficientRuleUnlessEpsIsGiven)
{
    const std::vector<std::vector<std::string>> commands = {
        {"glm", exampleCsv(), "y", "z1", "z2", "--vce", "bootstrap", "--reps", "3"},
        {"rcal", exampleCsv(), "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli"},
        {"simex", exampleCsv(), "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--reps", "3"},
        {"ivreg", exampleCsv(), "y", "z1", "--endog", "w1", "--inst", "t1", "t2"}};
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        for (const bool eps : {false, true}) {
            std::vector<std::string> args = command;
            if (eps) args.insert(args.end(), {"--eps", "1e-9"});
            args.insert(args.end(), {"--debug", "11", "--json"});
            Outcome run = kestra(args);
            ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
            EXPECT_EQ(run.err.find("btol = |1e-10|") != std::string::npos, !eps);
            EXPECT_EQ(run.err.find("btol = ") != std::string::npos, !eps);
        }
    }
}

} // namespace
