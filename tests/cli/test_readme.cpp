// The command lines README.md and the --help texts show: each is a line the
// shell takes as written, each on the example data runs, and the output
// README shows for the first command of make demo is what that command
// prints.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

const char COMMAND_START[] = "kestra ";
const char EXAMPLE_DATA[] = "examples/";
/* The text above README's sample output, and its indentation. */
const char SAMPLE_INTRO[] = "The first prints";
const size_t BLOCK_INDENT = 4;

/* The lines of text that begin, after their indentation, with "kestra ",
 * the indentation removed. */
std::vector<std::string> commandLines(const std::string &text)
{
    std::vector<std::string> commands;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find_first_not_of(' ');
        if (start != std::string::npos && start > 0 && line.compare(start, strlen(COMMAND_START), COMMAND_START) == 0)
            commands.push_back(line.substr(start));
    }
    return commands;
}

/* The directory of the built command, which holds the plug-in too. */
std::string commandDirectory()
{
    const std::string exe = KESTRA_CLI_EXE;
    return exe.substr(0, exe.rfind('/'));
}

/* Runs line through /bin/sh in a fresh folder that sees the example data
 * as examples/, with the built kestra first on the PATH. */
Outcome runLine(const std::string &line)
{
    TempDir dir("kestra-readme");
    const std::string examples = sourcePath("examples");
    EXPECT_EQ(symlink(examples.c_str(), dir.path("examples").c_str()), 0);
    const std::string script = "cd '" + dir.path("") + "' && PATH='" + commandDirectory() + "':\"$PATH\" && " + line;
    return runProgram("/bin/sh", {"-c", script});
}

/* Every command line of text: the shell reads it as written (sh -n), and
 * one on the example data runs without an error. */
void expectCommandsRun(const std::string &where, const std::string &text)
{
    const std::vector<std::string> commands = commandLines(text);
    EXPECT_FALSE(commands.empty()) << where;
    for (const std::string &line : commands) {
        SCOPED_TRACE(where + ": " + line);
        Outcome syntax = runProgram("/bin/sh", {"-n", "-c", line});
        EXPECT_EQ(syntax.status, 0) << syntax.err;
        if (line.find(std::string(" ") + EXAMPLE_DATA) == std::string::npos) continue;
        Outcome run = runLine(line);
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

TEST(Readme, EveryCommandLineIsOneTheShellTakesAndTheExamplesRun)
{
    expectCommandsRun("README.md", readFile(sourcePath("README.md")));
    for (const char *routine : {"glm", "rcal", "simex", "ivreg"}) {
        Outcome help = kestra({routine, "--help"});
        ASSERT_EQ(help.status, 0) << help.err;
        expectCommandsRun(std::string(routine) + " --help", help.out);
    }
}

TEST(Readme, TheSampleOutputIsWhatTheFirstDemoCommandPrints)
{
    const std::string readme = readFile(sourcePath("README.md"));
    const size_t intro = readme.find(SAMPLE_INTRO);
    ASSERT_NE(intro, std::string::npos);
    // the indented block after the intro, up to the first unindented line
    std::istringstream in(readme.substr(readme.find('\n', intro) + 1));
    std::string sample, line;
    const std::string indent(BLOCK_INDENT, ' ');
    while (std::getline(in, line) && (line.empty() || line.compare(0, BLOCK_INDENT, indent) == 0))
        sample += (line.empty() ? "" : line.substr(BLOCK_INDENT)) + "\n";
    while (sample.size() > 1 && sample.compare(sample.size() - 2, 2, "\n\n") == 0) sample.pop_back();
    while (!sample.empty() && sample[0] == '\n') sample.erase(0, 1);
    const std::vector<std::string> commands = commandLines(readme);
    const std::string demo = "kestra glm   examples/example.csv y z1 z2 w1 --vce robust --cluster cl";
    ASSERT_NE(std::find(commands.begin(), commands.end(), demo), commands.end());
    Outcome run = runLine(demo);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sample, run.out);
}

} // namespace
