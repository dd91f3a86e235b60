// --threads: the plug-in's thread count changes nothing in what the
// command reports, for a fit, a bootstrap and a SIMEX run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

TEST(Threads, AnyCountGivesTheSameReport)
{
    const std::vector<std::vector<std::string>> runs = {
        {"glm", exampleCsv(), "y", "z1", "z2", "w1", "--vce", "robust", "--cluster", "cl"},
        {"glm", exampleCsv(), "d", "z1", "z2", "--family", "bernoulli", "--vce", "bootstrap", "--reps", "30"},
        {"simex", exampleCsv(), "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--simulations", "20"},
    };
    for (const std::vector<std::string> &run : runs) {
        SCOPED_TRACE(run[0] + " " + run[2]);
        std::string first;
        for (const char *threads : {"1", "2", "5"}) {
            std::vector<std::string> args = run;
            args.insert(args.end(), {"--json", "--threads", threads});
            Outcome outcome = kestra(args);
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            if (first.empty()) first = outcome.out;
            EXPECT_EQ(outcome.out, first) << "--threads " << threads;
        }
    }
}

TEST(Threads, ACountOutsideOneToSixtyFourIsRefused)
{
    for (const char *threads : {"0", "65", "two"}) {
        Outcome outcome = kestra({"glm", exampleCsv(), "y", "z1", "--threads", threads});
        EXPECT_EQ(outcome.status, 2) << threads;
        EXPECT_EQ(outcome.out, "");
        EXPECT_NE(outcome.err.find("--threads"), std::string::npos) << outcome.err;
    }
}

} // namespace
