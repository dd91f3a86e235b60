// What the command shows a person: the progress bar on a terminal (and
// nothing when stderr is not one), and the help of the command and of each
// subcommand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

const std::vector<std::string> BOOTSTRAP = {"glm", "", "count", "z1", "w1", "--family", "poisson",
                                            "--vce", "bootstrap", "--reps", "200"};

std::vector<std::string> bootstrapOn(const std::string &data)
{
    std::vector<std::string> args = BOOTSTRAP;
    args[1] = data;
    return args;
}

TEST(Progress, ABootstrapDrawsABarOnATerminalAndErasesIt)
{
    Outcome run = kestraOnTerminal(bootstrapOn(exampleCsv()));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\rglm bootstrap ["), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("%"), std::string::npos);
    EXPECT_NE(run.out.find("\r\033[K"), std::string::npos); /* erased before the table */
    EXPECT_NE(run.out.find("Generalized linear model"), std::string::npos);
}

TEST(Progress, NothingOnStderrWhenItIsNotATerminal)
{
    Outcome run = kestra(bootstrapOn(exampleCsv()));
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
}

TEST(Progress, AShortRunDrawsNoBar)
{
    Outcome run = kestraOnTerminal({"glm", exampleCsv(), "y", "z1"});
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find('\r' + std::string("glm")), std::string::npos);
}

struct HelpCase {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
};

TEST(Help, TheCommandAndEverySubcommandDescribeTheirOptions)
{
    const std::vector<std::string> common = {"--family", "--link", "--eps", "--iter", "--seed", "--debug",
                                             "--json", "--plugin", "--standardize", "--saving", "--trials"};
    const std::vector<HelpCase> cases = {
        {{"--help"}, {"glm", "rcal", "simex", "ivreg", "Exit status"}},
        {{"glm", "--help"}, {"--vce", "oim, eim, irls, robust, robust-eim, bootstrap", "--weight", "--rweight",
                             "--offset", "--cluster", "--reps", "--trim", "--noconstant", "Example"}},
        {{"rcal", "--help"}, {"--me", "--suu", "--uuignore", "sandwich, sandwich-model, eim, irls, bootstrap",
                              "--reps", "Example"}},
        {{"simex", "--help"}, {"--me", "--suu", "--lambda", "--simulations", "--extrapolant", "rational-each", "--median", "--boot-reps",
                               "--plot", "none", "Example"}},
        {{"ivreg", "--help"}, {"--endog", "--inst", "sandwich, murphy-topel, irls, bootstrap", "--cluster",
                               "Example"}},
    };
    for (const HelpCase &help : cases) {
        SCOPED_TRACE(help.args.front() + (help.args.size() > 1 ? " " + help.args[1] : ""));
        Outcome run = kestra(help.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        for (const std::string &mention : help.mentions)
            EXPECT_NE(run.out.find(mention), std::string::npos) << mention;
        if (help.args.size() > 1) {
            for (const std::string &option : common) EXPECT_NE(run.out.find(option), std::string::npos) << option;
        }
    }
}

} // namespace
