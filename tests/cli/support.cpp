/* support.cpp -- the command run as a child process or on a
 * pseudo-terminal, the example data and golden transcripts for the
 * command's tests.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::vector<char *> argv(const std::vector<std::string> &args, std::vector<std::string> &storage)
{
    storage.clear();
    storage.push_back(KESTRA_CLI_EXE);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (std::string &arg : storage) pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

Outcome kestra(const std::vector<std::string> &args, const std::vector<std::string> &environment)
{
    return runProgram(KESTRA_CLI_EXE, args, environment);
}

Outcome kestraOnTerminal(const std::vector<std::string> &args)
{
    std::vector<std::string> storage;
    std::vector<char *> pointers = argv(args, storage);
    int master = -1;
    Outcome run;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    if (pid == 0) {
        execv(KESTRA_CLI_EXE, pointers.data());
        _exit(127);
    }
    char chunk[4096];
    for (;;) {
        ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0) break; /* EIO once the child has closed the terminal */
        run.out.append(chunk, static_cast<size_t>(got));
    }
    close(master);
    int wait = 0;
    waitpid(pid, &wait, 0);
    run.status = exitStatus(wait);
    return run;
}

std::string sourcePath(const std::string &relative)
{
    return std::string(KESTRA_SOURCE_DIR) + "/" + relative;
}

std::string exampleCsv()
{
    return sourcePath("examples/example.csv");
}

std::string exampleDta()
{
    return sourcePath("examples/example.dta");
}

void expectGolden(const std::string &name, const std::string &text)
{
    const std::string path = std::string(KESTRA_TESTS_CLI_DIR) + "/golden/" + name + ".txt";
    const char *update = getenv("KESTRA_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        std::ofstream out(path, std::ios::binary);
        out << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "no golden transcript " << path
                           << " (run with KESTRA_UPDATE_GOLDEN=1 to write it)";
    EXPECT_EQ(readFile(path), text) << "differs from " << path;
}

size_t lineCount(const std::string &text)
{
    size_t lines = 0;
    for (char c : text)
        if (c == '\n') ++lines;
    if (!text.empty() && text.back() != '\n') ++lines;
    return lines;
}

Outcome kestraInShell(const std::string &setup, const std::string &stdoutTo,
                      const std::vector<std::string> &args)
{
    std::string script = setup + (setup.empty() ? "" : "; ") + "exec \"$0\" \"$@\"";
    if (!stdoutTo.empty()) script += " >'" + stdoutTo + "'";
    std::vector<std::string> shellArgs = {"-c", script, KESTRA_CLI_EXE};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return runProgram("/bin/sh", shellArgs);
}

std::vector<std::string> csvFields(const std::string &line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream cells(line);
    while (std::getline(cells, field, ',')) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.push_back("");
    return fields;
}

std::string csvWithColumn(const std::string &csv, const std::string &name, const ColumnValue &value)
{
    std::istringstream in(csv);
    std::string line, text;
    std::vector<std::string> header;
    size_t at = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> fields = csvFields(line);
        if (header.empty()) {
            header = fields;
            at = static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
            if (at == header.size()) header.push_back(name);
            fields = header;
        } else {
            std::map<std::string, std::string> row;
            for (size_t v = 0; v < fields.size() && v < header.size(); ++v) row[header[v]] = fields[v];
            fields.resize(header.size());
            fields[at] = value(row);
        }
        for (size_t v = 0; v < fields.size(); ++v) text += (v > 0 ? "," : "") + fields[v];
        text += "\n";
    }
    return text;
}

std::string exactText(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}
