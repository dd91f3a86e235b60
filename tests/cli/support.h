/* support.h -- running the kestra command from tests: as a child process
 * with its output captured, or on a pseudo-terminal; the example data and
 * golden transcripts.  Child processes, temporary folders and files come
 * from tests/support/process.h.
 */
#ifndef KESTRA_TESTS_CLI_SUPPORT_H
#define KESTRA_TESTS_CLI_SUPPORT_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "process.h"

/* Runs kestra with args, stdin from /dev/null, capturing stdout and stderr;
 * environment as runProgram's. */
Outcome kestra(const std::vector<std::string> &args, const std::vector<std::string> &environment = {});

/* Runs kestra with args on a pseudo-terminal; all its output in out. */
Outcome kestraOnTerminal(const std::vector<std::string> &args);

/* The example data in CSV or Stata form. */
std::string exampleCsv();
std::string exampleDta();
std::string sourcePath(const std::string &relative);

/* Compares text with tests/cli/golden/<name>.txt; KESTRA_UPDATE_GOLDEN=1
 * writes the file instead. */
void expectGolden(const std::string &name, const std::string &text);

/* The fields of one line of a plain CSV (no quotes), a trailing comma
 * giving an empty last field. */
std::vector<std::string> csvFields(const std::string &line);

/* A CSV text (comma-separated, no quoted fields) with the column name set
 * in every row to value(the row's fields by column name): replaced where
 * the header has it, else appended. */
typedef std::function<std::string(const std::map<std::string, std::string> &)> ColumnValue;
std::string csvWithColumn(const std::string &csv, const std::string &name, const ColumnValue &value);

/* "%.17g" of a number. */
std::string exactText(double value);

/* Number of lines of text. */
size_t lineCount(const std::string &text);

/* Runs kestra with args through /bin/sh: the shell runs setup first (such
 * as "ulimit -v 400000"), then execs kestra with stdout sent to stdoutTo
 * ("" : captured). */
Outcome kestraInShell(const std::string &setup, const std::string &stdoutTo,
                      const std::vector<std::string> &args);

#endif
