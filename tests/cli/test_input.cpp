// Input the command refuses: each gets one line on stderr naming the
// problem, exit status 2, nothing on stdout and no file written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

struct Refusal {
    const char *what;
    std::vector<std::string> args; /* @DATA@: the example CSV; @SMALL@: the small fixture */
    const char *message;           /* a part of the one line */
};

/* A small data set with a text column and a count of trials. */
const char SMALL_CSV[] =
    "name,y,x,k,w1,w2\n"
    "a,1,0.5,2,1.1,1.2\n"
    "b,0,1.5,2,0.9,\n"
    "c,2,2.5,3,1.4,1.3\n"
    "d,2,3.5,1,,\n";

const std::vector<Refusal> REFUSALS = {
    {"unknown file", {"glm", "no-such-file.csv", "y", "x"}, "no-such-file.csv: no such file"},
    {"unknown variable", {"glm", "@DATA@", "y", "z1", "nosuch"}, "covariate: no variable \"nosuch\" in the data"},
    {"unknown response", {"glm", "@DATA@", "nosuch", "z1"}, "the response: no variable \"nosuch\""},
    {"non-numeric column", {"glm", "@SMALL@", "y", "name"}, "variable \"name\" is not numeric (line 2 holds \"a\")"},
    {"unknown family", {"glm", "@DATA@", "y", "z1", "--family", "poison"}, "--family: unknown family \"poison\""},
    {"unknown link", {"glm", "@DATA@", "y", "z1", "--link", "logitt"}, "--link: unknown link \"logitt\""},
    {"bad family parameter", {"glm", "@DATA@", "count", "z1", "--family", "nbinomial:x"}, "is not a number"},
    {"unknown covariance", {"glm", "@DATA@", "y", "z1", "--vce", "sandwich"}, "--vce: \"sandwich\" is not a covariance of glm"},
    {"too few observations", {"glm", "@SMALL@", "y", "x", "k", "w1"}, "too few observations: 3 complete of 4 rows for 4 coefficients"},
    {"negative poisson count", {"glm", "@DATA@", "y", "z1", "--family", "poisson"}, "is a negative count"},
    {"negative nbinomial count", {"glm", "@DATA@", "y", "z1", "--family", "nbinomial"}, "is a negative count"},
    {"bernoulli outside 0/1", {"glm", "@DATA@", "count", "z1", "--family", "bernoulli"}, "is not 0 or 1"},
    {"binomial above its trials", {"glm", "@SMALL@", "y", "x", "--family", "binomial", "--trials", "k"}, "y = 2 at row 4 lies outside 0..1"},
    {"binomial above N", {"glm", "@DATA@", "count", "z1", "--family", "binomial:2"}, "lies outside 0..2"},
    {"gamma not positive", {"glm", "@DATA@", "count", "z1", "--family", "gamma"}, "is not positive, as the gamma family needs"},
    {"igaussian not positive", {"glm", "@DATA@", "y", "z1", "--family", "igaussian"}, "is not positive, as the igaussian family needs"},
    {"power variance negative", {"glm", "@DATA@", "y", "z1", "--family", "power:1.5"}, "is negative, which the power variance family cannot take"},
    {"bad lambda text", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", "0.5,one"}, "--lambda: \"one\" is not a number"},
    {"empty lambda list", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", ""}, "--lambda: no levels given"},
    {"negative lambda", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", "0.5,-1"}, "--lambda: the levels must not be negative"},
    {"lambda twice", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", "1,1"}, "a level is given twice"},
    {"too few lambdas", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", "1"}, "the quadratic extrapolant needs at least 2 positive levels"},
    {"replicate not there", {"rcal", "@DATA@", "d", "z1", "x", "--me", "x=w1 w9"}, "--me x: no variable \"w9\""},
    {"bad --me", {"rcal", "@DATA@", "d", "z1", "x", "--me", "w1 w2"}, "write the covariate and its replicates as \"x=w1 w2 w3\""},
    {"binomial denominators on a replicate",
     {"rcal", "@DATA@", "count", "z1", "x", "--me", "x=w1 w2 w3 t1 t2", "--family", "binomial:20"},
     "the plug-in reads the denominators from variable 7, which holds a replicate here"},
    {"rcal without constant", {"rcal", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2", "--noconstant"}, "not expected: --noconstant"},
    {"suu of the wrong size", {"simex", "@DATA@", "d", "x", "--me", "x=w1 w2", "--suu", "0.5,0;0,0.5"}, "--suu: the matrix must be 1 x 1"},
    {"too few instruments", {"ivreg", "@DATA@", "y", "z1", "--endog", "w1", "w2", "--inst", "t1"}, "at least as many instruments"},
    {"instrument twice", {"ivreg", "@DATA@", "y", "z1", "--endog", "w1", "--inst", "z1"}, "variable \"z1\" is given twice"},
    {"cluster without a sandwich", {"glm", "@DATA@", "y", "z1", "--cluster", "cl"}, "--cluster is used only by a clustered sandwich"},
    {"irls on standardized covariates", {"glm", "@DATA@", "y", "z1", "--vce", "irls", "--standardize"}, "--vce irls with --standardize"},
    {"saving without bootstrap", {"glm", "@DATA@", "y", "z1", "--saving", "@OUT@"}, "--saving needs --vce bootstrap"},
    {"bootstrap with weights", {"glm", "@DATA@", "y", "z1", "--weight", "z2", "--vce", "bootstrap"},
     "--vce bootstrap cannot be combined with --weight"},
    {"bootstrap with an offset", {"ivreg", "@DATA@", "y", "z1", "--endog", "w1", "--inst", "t1", "--offset", "z2",
                                  "--vce", "bootstrap"},
     "--vce bootstrap cannot be combined with --offset"},
    {"unknown option", {"glm", "@DATA@", "y", "z1", "--famliy", "poisson"}, "try --help"},
    {"no subcommand", {}, "A subcommand is required"},
};

TEST(Input, EveryRefusalIsOneLineWithStatusTwoAndNothingWritten)
{
    TempDir dir;
    const std::string small = dir.write("small.csv", SMALL_CSV);
    for (const Refusal &refusal : REFUSALS) {
        SCOPED_TRACE(refusal.what);
        TempDir out;
        std::vector<std::string> args;
        for (const std::string &arg : refusal.args)
            args.push_back(arg == "@DATA@" ? exampleCsv() : arg == "@SMALL@" ? small
                           : arg == "@OUT@"                 ? out.path("file.txt")
                                                            : arg);
        Outcome run = kestra(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lineCount(run.err), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("kestra: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
        EXPECT_TRUE(out.entries().empty());
    }
}

TEST(Input, AFailedRunLeavesNoPlotOrReplicateFile)
{
    // The simex plot and the bootstrap file are written under temporary
    // names and renamed only after success; a refusal found after they were
    // prepared leaves neither.
    TempDir dir;
    Outcome run = kestra({"simex", exampleCsv(), "count", "z1", "x", "--me", "x=w1 w2 w3 t1 t2", "--family",
                      "binomial:9", "--plot", dir.path("simex.svg")});
    EXPECT_EQ(run.status, 2);
    Outcome boot = kestra({"glm", exampleCsv(), "y", "z1", "--vce", "bootstrap", "--reps", "1", "--saving",
                       dir.path("reps.txt")});
    EXPECT_EQ(boot.status, 2);
    EXPECT_NE(boot.err.find("at least 2 replications"), std::string::npos);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Input, MissingReplicatesAreDroppedOnlyWhenNoneIsLeft)
{
    // Row d has no replicate and is dropped; row b keeps its one replicate.
    // Unequal counts across two error-prone covariates are refused.
    TempDir dir;
    const std::string small = dir.write("small.csv", SMALL_CSV);
    Outcome run = kestra({"rcal", small, "y", "x", "--me", "x=w1 w2", "--vce", "irls", "--json"});
    if (routineMissing(run)) GTEST_SKIP() << "rcal is not in this build yet";
    EXPECT_NE(run.status, 2) << run.err;
    Outcome unequal = kestra({"rcal", small, "y", "--me", "a=w1 w2", "--me", "b=x k"});
    EXPECT_EQ(unequal.status, 2);
    EXPECT_NE(unequal.err.find("every error-prone covariate needs the same number"), std::string::npos)
        << unequal.err;
}

} // namespace
