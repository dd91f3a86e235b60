/* process.cpp -- child processes with captured output, and temporary
 * folders, for the tests that run kestra-host or the kestra command.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace {

/* The files a child's output is caught in are private to the test. */
constexpr mode_t CAPTURE_MODE = 0600;
constexpr int EXIT_BY_SIGNAL = 128; /* the shells' status for a signal's end */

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

int exitStatus(int wait)
{
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : EXIT_BY_SIGNAL + WTERMSIG(wait);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Outcome runProgram(const std::string &path, const std::vector<std::string> &args)
{
    TempDir capture("kestra-run");
    const std::string out = capture.path("stdout"), err = capture.path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, CAPTURE_MODE);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, CAPTURE_MODE);
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << path;
        return run;
    }
    int wait = 0;
    waitpid(pid, &wait, 0);
    run.status = exitStatus(wait);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

TempDir::TempDir(const std::string &prefix)
{
    std::string pattern = ::testing::TempDir() + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder " + pattern);
    dir_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code failed;
    std::filesystem::remove_all(dir_, failed);
    if (failed) ADD_FAILURE() << "cannot remove " << dir_ << ": " << failed.message();
}

std::string TempDir::write(const std::string &name, const std::string &text) const
{
    const std::string file = path(name);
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
