/* stata_files.h -- the host's command files in stata/ as the tests read
 * them: the table of arguments and variables kestra_arguments.txt, and the
 * statements and programs of the ado files with their continuation lines
 * joined and comments dropped.
 */
#ifndef KESTRA_TESTS_STATA_FILES_H
#define KESTRA_TESTS_STATA_FILES_H

#include <map>
#include <string>
#include <utility>
#include <vector>

/* One positional argument of a routine, as kestra_arguments.txt lists it. */
struct Argument {
    std::string name; /* as the plug-in echoes it at message level 11 */
    std::string type; /* int, double or text */
    bool conditional = false; /* read only with a design flag ("with design N only") */
};

typedef std::map<std::string, std::vector<Argument>> ArgumentTable;

/* The subcommands of kestra.ado with the numbers of their routines. */
extern const std::vector<std::pair<std::string, int>> SUBCOMMANDS;

/* The path of a file in stata/. */
std::string stataFile(const std::string &name);

/* The argument lists of kestra_arguments.txt by subcommand, in file order.
 * A malformed line fails the test. */
ArgumentTable argumentTable();

/* The host variables of each routine from the "COMMAND variables ROLE ..."
 * lines of kestra_arguments.txt: its roles in order (y, Z, X, T, W,
 * weight, cluster, offset, trials, rweight). */
std::map<std::string, std::vector<std::string>> variableTable();

/* The arguments the plug-in reads whatever the design: those without
 * "with design N only". */
std::vector<Argument> alwaysRead(const std::vector<Argument> &arguments);

/* The names of a list of arguments. */
std::vector<std::string> argumentNames(const std::vector<Argument> &arguments);

/* The statements of an ado file of stata/ (kestra.ado unless named): each
 * line joined with the lines its "///" continues onto, with "//" comments
 * and "*" comment lines removed; blank statements are left out. */
std::vector<std::string> adoStatements(const std::string &file = "kestra.ado");

/* One program of an ado file: the words after "program" up to the comma
 * (its name), the options of its program statement, and the statements
 * between that statement and its "end". */
struct AdoProgram {
    std::string name;
    std::string options;
    std::vector<std::string> statements;
};

/* The programs of an ado file, in file order.  A plug-in declaration
 * ("program NAME, plugin ...") has no body and is no program here. */
std::vector<AdoProgram> adoPrograms(const std::string &file);

/* A syntax statement as the host reads it: the text before its options
 * (the varlist, [if], [in], the weights, ...) and each option as written
 * ("FAMily", "NOCONstant", "Level", "*" for the rest). */
struct SyntaxStatement {
    std::string head;
    std::vector<std::string> options;
};

/* statement split as a syntax statement (one that begins, after an
 * optional "capture", with "syntax"); false when it is none. */
bool parseSyntax(const std::string &statement, SyntaxStatement *parsed);

/* The blank-separated words of text. */
std::vector<std::string> words(const std::string &text);

#endif
