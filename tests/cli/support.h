/* support.h -- running the kestra command from tests: as a child process
 * with its output captured, or on a pseudo-terminal; temporary folders,
 * files and golden transcripts.
 */
#ifndef KESTRA_TESTS_CLI_SUPPORT_H
#define KESTRA_TESTS_CLI_SUPPORT_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

/* What one run of the command left. */
struct Outcome {
    int status = -1; /* exit status */
    std::string out, err;
    nlohmann::json json() const; /* out parsed (fails the test when it is not JSON) */
};

/* Runs kestra with args, stdin from /dev/null, capturing stdout and stderr. */
Outcome kestra(const std::vector<std::string> &args);

/* Runs kestra with args on a pseudo-terminal; all its output in out. */
Outcome kestraOnTerminal(const std::vector<std::string> &args);

/* The example data in CSV or Stata form. */
std::string exampleCsv();
std::string exampleDta();
std::string sourcePath(const std::string &relative);

/* A fresh folder, removed with everything in it when the object goes. */
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string write(const std::string &name, const std::string &text) const;
    std::vector<std::string> entries() const; /* the names of the files in it */

private:
    std::string dir_;
};

std::string readFile(const std::string &path);

/* Compares text with tests/cli/golden/<name>.txt; KESTRA_UPDATE_GOLDEN=1
 * writes the file instead. */
void expectGolden(const std::string &name, const std::string &text);

/* Number of lines of text. */
size_t lineCount(const std::string &text);

/* True when the run reports that the plug-in lacks the routine (its
 * routine is still a placeholder in this build). */
bool routineMissing(const Outcome &run);

#endif
