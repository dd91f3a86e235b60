// Requests the command refuses before the fit because the plug-in would
// give nonsense or fail late (a variable in two roles, a trimming that
// leaves too few replications, an output file that is a directory, an Suu
// that is no covariance or claims more error than the replicates show, a
// clustered sandwich of one cluster), and the remarks on runs it lets go
// ahead (few clusters, a SIMEX Suu above the replicates' spread, Suu = 0).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

/* Two replicates of x per row whose means have a variance of about 0.43:
 * an Suu of 0.87 or more (twice that) leaves the true x no variance. */
const char REPLICATES_CSV[] =
    "y,z,w1,w2\n"
    "1.62,1.20,0.85,0.45\n"
    "1.54,1.04,-0.38,0.16\n"
    "-0.01,-1.00,-0.13,-1.15\n"
    "1.73,1.85,1.53,0.80\n"
    "0.92,0.31,0.12,0.57\n"
    "0.40,-0.62,-0.71,-0.22\n"
    "1.11,0.44,0.63,-0.09\n"
    "0.27,-0.85,-0.44,-0.93\n";

/* Every row in cluster 7 of cl; two clusters of g. */
const char CLUSTERS_CSV[] =
    "y,x,cl,g\n"
    "0.58,0.04,7,1\n"
    "2.65,0.35,7,1\n"
    "0.28,0.07,7,1\n"
    "1.25,-0.18,7,2\n"
    "1.93,0.61,7,2\n"
    "0.77,-0.42,7,2\n";

/* Columns named x and c.x. */
const char SHADOWED_CSV[] =
    "y,x,c.x\n"
    "0.095,1.25,-0.61\n"
    "-0.172,-0.32,-2.015\n"
    "-1.666,0.9,-0.122\n"
    "-0.079,0.353,1.647\n"
    "0.52,-0.81,0.33\n";

struct Check {
    const char *what;
    std::vector<std::string> args; /* @DATA@ example CSV, @REP@, @CL@ and @SH@ the fixtures, @DIR@ a folder */
    const char *message;           /* the whole line after "kestra: " */
};

const std::vector<Check> REFUSALS = {
    {"endogenous covariate also listed", {"ivreg", "@DATA@", "y", "z1", "w1", "--endog", "w1", "--inst", "t1", "t2"},
     "variable \"w1\" is given twice (a covariate and --endog)"},
    {"trimming every replication", {"glm", "@DATA@", "y", "z1", "--vce", "bootstrap", "--reps", "20", "--trim", "0.99"},
     "--trim 0.99 leaves 0 of the 20 bootstrap replications, and the covariance needs at least 2: lower --trim "
     "or raise --reps"},
    {"trimming all but one",
     {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--vce", "bootstrap",
      "--boot-reps", "3", "--trim", "0.5"},
     "--trim 0.5 leaves 1 of the 3 bootstrap replications, and the covariance needs at least 2: lower --trim or "
     "raise --boot-reps"},
    {"plot into a directory", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--plot", "@DIR@"},
     "--plot: @DIR@ is a directory; name the file to write"},
    {"replicates into a directory", {"glm", "@DATA@", "y", "z1", "--vce", "bootstrap", "--saving", "@DIR@"},
     "--saving: @DIR@ is a directory; name the file to write"},
    {"suu not positive semi-definite",
     {"rcal", "@DATA@", "d", "z1", "x", "v", "--me", "x=w1 w2", "--me", "v=t1 t2", "--suu", "0.2,0.3;0.3,0.2"},
     "--suu: the matrix is not positive semi-definite (its smallest eigenvalue is -0.1), so it is no covariance "
     "matrix"},
    {"suu above what the replicates allow", {"rcal", "@REP@", "y", "z", "x", "--me", "x=w1 w2", "--suu", "100"},
     "--suu: 100 is more measurement-error variance than the replicates of x allow (it must lie below "
     "0.869625): the variance of the true x would be -49.5652"},
    {"one cluster", {"glm", "@CL@", "y", "x", "--vce", "robust", "--cluster", "cl"},
     "--cluster cl: the clustered sandwich needs at least 2 clusters, and all 6 observations lie in one"},
    {"one cluster to bootstrap", {"glm", "@CL@", "y", "x", "--vce", "bootstrap", "--cluster", "cl"},
     "--cluster cl: the cluster bootstrap needs at least 2 clusters, and all 6 observations lie in one"},
    {"a term that is also a column's whole name", {"glm", "@SH@", "y", "c.x"},
     "covariate \"c.x\": c.x is ambiguous: the data have a column \"c.x\" and a column \"x\"; write c.c.x for the "
     "column c.x (i.c.x as a factor), and x for x continuous"},
};

std::vector<std::string> resolved(const std::vector<std::string> &args, const TempDir &dir)
{
    std::vector<std::string> out;
    for (const std::string &arg : args)
        out.push_back(arg == "@DATA@" ? exampleCsv()
                      : arg == "@REP@" ? dir.path("replicates.csv")
                      : arg == "@CL@"  ? dir.path("clusters.csv")
                      : arg == "@SH@"  ? dir.path("shadowed.csv")
                      : arg == "@DIR@" ? dir.path("out")
                                       : arg);
    return out;
}

void writeFixtures(const TempDir &dir)
{
    dir.write("replicates.csv", REPLICATES_CSV);
    dir.write("clusters.csv", CLUSTERS_CSV);
    dir.write("shadowed.csv", SHADOWED_CSV);
    std::filesystem::create_directory(dir.path("out"));
}

TEST(Checks, EachRefusalComesBeforeTheFitWithOneLineAndStatusTwo)
{
    TempDir dir;
    writeFixtures(dir);
    for (const Check &check : REFUSALS) {
        SCOPED_TRACE(check.what);
        Outcome run = kestra(resolved(check.args, dir));
        std::string expected = std::string("kestra: ") + check.message + "\n";
        const std::string folder = "@DIR@";
        if (expected.find(folder) != std::string::npos) expected.replace(expected.find(folder), folder.size(), dir.path("out"));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, expected);
        EXPECT_EQ(dir.entries().size(), 4u); /* the fixtures and the folder, nothing beside them */
    }
}

TEST(Checks, RemarksOnRunsThatGoAhead)
{
    // Two clusters for two coefficients: the sandwich is singular, so the
    // run warns.  A SIMEX Suu larger than the replicates' own variance still
    // runs, with a warning.  Suu = 0 corrects nothing, and says so.
    TempDir dir;
    writeFixtures(dir);
    const struct {
        const char *what;
        std::vector<std::string> args;
    } runs[] = {
        {"few clusters", {"glm", "@CL@", "y", "x", "--vce", "robust", "--cluster", "g"}},
        {"simex suu", {"simex", "@REP@", "y", "z", "x", "--me", "x=w1 w2", "--suu", "100", "--simulations", "5"}},
        {"zero suu", {"rcal", "@REP@", "y", "z", "x", "--me", "x=w1 w2", "--suu", "0"}},
        {"CSV options on a Stata file",
         {"glm", exampleDta(), "y", "z1", "--na", "-99", "--delimiter", "semicolon"}},
    };
    std::string transcript;
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        Outcome outcome = kestra(resolved(run.args, dir));
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(outcome.out, "");
        transcript += std::string(run.what) + ":\n" + outcome.err;
    }
    expectGolden("remarks", transcript);

    // Suu = 0 gives the estimates of the naive fit on the replicate means.
    const std::string means = dir.write("means.csv",
                                        "y,z,x\n1.62,1.20,0.65\n1.54,1.04,-0.11\n-0.01,-1.00,-0.64\n1.73,1.85,1.165\n"
                                        "0.92,0.31,0.345\n0.40,-0.62,-0.465\n1.11,0.44,0.27\n0.27,-0.85,-0.685\n");
    Outcome zero = kestra(resolved({"rcal", "@REP@", "y", "z", "x", "--me", "x=w1 w2", "--suu", "0", "--json"}, dir));
    Outcome naive = kestra({"glm", means, "y", "z", "x", "--json"});
    ASSERT_EQ(zero.status, 0) << zero.err;
    ASSERT_EQ(naive.status, 0) << naive.err;
    for (size_t j = 0; j < 3; ++j)
        EXPECT_NEAR(zero.json()["beta"][j].get<double>(), naive.json()["beta"][j].get<double>(), 1e-12) << j;
}

// Replicates that do not vary leave no covariance of the true x whatever
// Suu is: the plug-in's refusal blames the data, and the command passes it
// on rather than blaming the user's --suu.
TEST(Checks, ReplicatesThatDoNotVaryAreNotBlamedOnSuu)
{
    TempDir dir;
    const std::string data = dir.write("constant.csv", "y,z,w1,w2\n1.62,1.20,1,1\n1.54,1.04,1,1\n-0.01,-1.00,1,1\n"
                                                       "1.73,1.85,1,1\n0.92,0.31,1,1\n0.40,-0.62,1,1\n");
    for (const char *suu : {"0", "0.1"}) {
        SCOPED_TRACE(suu);
        Outcome run = kestra({"rcal", data, "y", "z", "x", "--me", "x=w1 w2", "--suu", suu});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("rcal failed with code 35: The replicate means of the error-prone covariates do not "
                               "vary in every direction"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("--suu:"), std::string::npos) << run.err;
    }
}

TEST(Checks, LongInputsAreCutInTheirMessages)
{
    // A condition of 130,000 characters wrong at its end is shown around
    // the place, with its length; so are a long family and a long term.
    std::string condition;
    while (condition.size() < 130000) condition += "y > 1 & ";
    condition += "> 2";
    const std::string length = std::to_string(condition.size());
    const std::string position = std::to_string(condition.size() - 2);
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> parts; /* each in the line */
    } cases[] = {
        {{"glm", exampleCsv(), "y", "z1", "--if", condition},
         {"kestra: --if: unexpected \">\" at position " + position + " of \"...", "y > 1 & > 2\" (" + length +
                                                                                       " characters)"}},
        {{"glm", exampleCsv(), "y", "z1", "--family", std::string(100000, 'f')},
         {"kestra: --family: unknown family \"ffff", "ff...\" (100000 characters) (one of gaussian, "}},
        {{"glm", exampleCsv(), "y", "i." + std::string(100000, 'v')},
         {"kestra: covariate: no variable \"vvvv", "vv...\" (100000 characters) in the data"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[3].substr(0, 20));
        Outcome run = kestra(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(lineCount(run.err), 1u);
        EXPECT_LT(run.err.size(), 400u) << run.err.substr(0, 1000);
        for (const std::string &part : c.parts) EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
    }
}

TEST(Checks, ADesignBeyondTheMemoryLimitIsRefusedNamingTheLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    // A factor of 2,000 levels over 20,000 rows needs 1.25 GB at least,
    // more than the 1,000,000 KB of address space allowed: refused as it
    // is, rather than failing once memory has run out.
    std::string csv = "y,g\n";
    for (int i = 0; i < 20000; ++i) csv += std::to_string(i % 7) + "," + std::to_string(i % 2000 + 1) + "\n";
    TempDir dir;
    const std::string data = dir.write("levels.csv", csv);
    Outcome run = kestraInShell("ulimit -v 1000000", "", {"glm", data, "y", "i.g"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kestra: covariate: the design is too large for memory: 1999 columns x 20000 observations "
                       "need at least 1.25 GB, and this process may use 977 MB (the address-space limit (ulimit -v)); "
                       "the term g alone has 1999 columns\n");
#endif
}

} // namespace
