/* support.cpp -- child processes, pseudo-terminals, temporary folders and
 * golden transcripts for the command's tests.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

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

int exitStatus(int wait)
{
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
}

} // namespace

nlohmann::json Outcome::json() const
{
    try {
        return nlohmann::json::parse(out);
    } catch (const nlohmann::json::exception &bad) {
        ADD_FAILURE() << "not JSON: " << bad.what() << "\nstdout: " << out << "\nstderr: " << err;
        return nullptr;
    }
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Outcome kestra(const std::vector<std::string> &args)
{
    TempDir capture;
    const std::string out = capture.path("stdout"), err = capture.path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> storage;
    std::vector<char *> pointers = argv(args, storage);
    pid_t pid = 0;
    Outcome run;
    if (posix_spawn(&pid, KESTRA_CLI_EXE, &actions, nullptr, pointers.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << KESTRA_CLI_EXE;
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int wait = 0;
    waitpid(pid, &wait, 0);
    run.status = exitStatus(wait);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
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

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestra-cli-XXXXXX").string();
    char *made = mkdtemp(&pattern[0]);
    if (made == nullptr) ADD_FAILURE() << "cannot make a temporary folder";
    dir_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &text) const
{
    std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file;
}

std::vector<std::string> TempDir::entries() const
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
        names.push_back(entry.path().filename().string());
    return names;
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

bool routineMissing(const Outcome &run)
{
    return run.status == 1 && run.err.find("routine not available in this build") != std::string::npos;
}
