// --threads: the plug-in's thread count changes nothing in what the
// command reports, for a fit, a bootstrap and a SIMEX run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support.h"

namespace {

/* Rows of the sample below: several of the command's blocks of rows
 * (FORMULA_BLOCK), the last one partial. */
const int MANY_ROWS = 20011;

/* A CSV of MANY_ROWS rows with covariates x1, x2, a 0/1 response d, a
 * count c, a positive response g, prior weights w and frequency weights
 * f, each row's values from sines of its number (no random draws). */
std::string manyRowsCsv()
{
    std::string text = "d,c,g,x1,x2,w,f\n";
    char line[256];
    for (int i = 1; i <= MANY_ROWS; ++i) {
        const double x1 = std::sin(0.7 * i) * 1.3, x2 = std::cos(1.9 * i + 0.3);
        const double eta = 0.4 + 0.8 * x1 - 0.5 * x2, u = 0.5 + 0.5 * std::sin(12.9898 * i + 78.233);
        const int d = u < 1.0 / (1.0 + std::exp(-eta)) ? 1 : 0;
        const int c = static_cast<int>(std::floor(std::exp(0.3 + 0.4 * x1) * (0.2 + 1.6 * u)));
        const double g = std::exp(1.0 + 0.3 * x2) * (0.3 + u);
        const double w = 0.5 + 0.25 * (i % 7), f = 1 + i % 3;
        snprintf(line, sizeof line, "%d,%d,%.6f,%.6f,%.6f,%.2f,%.0f\n", d, c, g, x1, x2, w, f);
        text += line;
    }
    return text;
}

/* The command's own passes after the fit (the statistics at the
 * estimates, the null deviance, the log likelihood, the predictions) sum
 * block by block in a fixed order: its whole JSON report and --predict
 * file have the same bits on 1, 3 and 8 threads. */
TEST(ResultThreads, ManyBlocksGiveTheSameBitsOnAnyCount)
{
    TempDir dir;
    const std::string data = dir.write("many.csv", manyRowsCsv());
    const std::vector<std::vector<std::string>> runs = {
        {"glm", data, "d", "x1", "x2", "--family", "bernoulli", "--vce", "robust"},
        {"glm", data, "c", "x1", "x2", "--family", "poisson", "--rweight", "f"},
        {"glm", data, "g", "x1", "x2", "--family", "gamma", "--link", "log", "--weight", "w"},
        {"glm", data, "g", "x1", "--weight", "w", "--rweight", "f", "--noconstant"},
    };
    for (const std::vector<std::string> &run : runs) {
        SCOPED_TRACE(run[2] + " " + run[run.size() - 1]);
        std::string firstReport, firstPredictions;
        for (const char *threads : {"1", "3", "8"}) {
            const std::string predictions = dir.path(std::string("predict") + threads + ".csv");
            std::vector<std::string> args = run;
            args.insert(args.end(), {"--json", "--threads", threads, "--predict", predictions});
            Outcome outcome = kestra(args);
            ASSERT_EQ(outcome.status, 0) << outcome.err;
            const std::string written = readFile(predictions);
            ASSERT_FALSE(written.empty());
            if (firstReport.empty()) {
                firstReport = outcome.out;
                firstPredictions = written;
            }
            EXPECT_EQ(outcome.out, firstReport) << "--threads " << threads;
            EXPECT_EQ(written, firstPredictions) << "--threads " << threads;
        }
    }
}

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
