/* stata_files.cpp -- reading kestra_arguments.txt and kestra.ado for the
 * tests of the host's command files.
 */
#include "stata_files.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "process.h"

namespace {

/* The second field of a line that lists a routine's variables. */
const char VARIABLES[] = "variables";

} // namespace

const std::vector<std::pair<std::string, int>> SUBCOMMANDS = {
    {"glm", 0}, {"rcal", 1}, {"simex", 2}, {"ivreg", 3}, {"mcsimex", 4}};

std::string stataFile(const std::string &name)
{
    return std::string(KESTRA_STATA_DIR) + "/" + name;
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    std::string word;
    while (in >> word) result.push_back(word);
    return result;
}

ArgumentTable argumentTable()
{
    const std::string path = stataFile("kestra_arguments.txt");
    std::istringstream in(readFile(path));
    ArgumentTable table;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::vector<std::string> fields = words(line);
        if (fields.empty() || fields[0][0] == '#' || (fields.size() > 1 && fields[1] == VARIABLES)) continue;
        if (fields.size() < 3 || (fields[2] != "int" && fields[2] != "double" && fields[2] != "text")) {
            ADD_FAILURE() << path << ":" << number << ": not \"COMMAND NAME int|double|text ...\": " << line;
            continue;
        }
        table[fields[0]].push_back({fields[1], fields[2], line.find("with design ") != std::string::npos});
    }
    EXPECT_FALSE(table.empty()) << path << " lists no arguments";
    return table;
}

std::map<std::string, std::vector<std::string>> variableTable()
{
    std::istringstream in(readFile(stataFile("kestra_arguments.txt")));
    std::map<std::string, std::vector<std::string>> table;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = words(line);
        if (fields.size() < 3 || fields[0][0] == '#' || fields[1] != VARIABLES) continue;
        EXPECT_EQ(table.count(fields[0]), 0u) << "kestra_arguments.txt lists the variables of " << fields[0] << " twice";
        table[fields[0]].assign(fields.begin() + 2, fields.end());
    }
    return table;
}

std::vector<Argument> alwaysRead(const std::vector<Argument> &arguments)
{
    std::vector<Argument> read;
    for (const Argument &argument : arguments)
        if (!argument.conditional) read.push_back(argument);
    return read;
}

std::vector<std::string> argumentNames(const std::vector<Argument> &arguments)
{
    std::vector<std::string> names;
    for (const Argument &argument : arguments) names.push_back(argument.name);
    return names;
}

std::vector<std::string> adoStatements(const std::string &file)
{
    static const std::regex continuation(R"(\s*///.*$)");
    static const std::regex comment(R"((^|\s)//.*$)");
    static const std::regex commentLine(R"(^\s*\*)");
    std::istringstream in(readFile(stataFile(file)));
    std::vector<std::string> statements;
    std::string line, pending;
    while (std::getline(in, line)) {
        if (pending.empty() && std::regex_search(line, commentLine)) continue;
        const bool continues = std::regex_search(line, continuation);
        line = std::regex_replace(line, continues ? continuation : comment, "");
        pending += " " + line;
        if (continues) continue;
        if (!words(pending).empty()) statements.push_back(pending);
        pending.clear();
    }
    EXPECT_FALSE(statements.empty()) << file << " holds no statements";
    return statements;
}

bool parseSyntax(const std::string &statement, SyntaxStatement *parsed)
{
    static const std::regex syntax(R"(^\s*(capture\s+)?syntax\b(.*)$)");
    static const std::regex written(R"(([A-Za-z][A-Za-z0-9_]*|\*)(\((?:[^()]|\([^()]*\))*\))?)");
    std::smatch m;
    if (!std::regex_match(statement, m, syntax)) return false;
    const std::string rest = m[2];
    // the options follow the first comma outside parentheses
    size_t comma = std::string::npos;
    int depth = 0;
    for (size_t i = 0; i < rest.size() && comma == std::string::npos; ++i) {
        if (rest[i] == '(') ++depth;
        if (rest[i] == ')') --depth;
        if (rest[i] == ',' && depth == 0) comma = i;
    }
    parsed->head = rest.substr(0, comma);
    parsed->options.clear();
    if (comma == std::string::npos) return true;
    const std::string text = rest.substr(comma + 1);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), written); it != std::sregex_iterator(); ++it)
        parsed->options.push_back((*it)[1]);
    return true;
}

std::vector<AdoProgram> adoPrograms(const std::string &file)
{
    static const std::regex start(R"(^\s*program\s+(?:define\s+)?([A-Za-z_]\w*)\s*(?:,(.*))?$)");
    static const std::regex plugin(R"(\bplugin\b)");
    static const std::regex end(R"(^\s*end\s*$)");
    std::vector<AdoProgram> programs;
    bool inside = false;
    for (const std::string &statement : adoStatements(file)) {
        std::smatch m;
        if (!inside && std::regex_match(statement, m, start) && !std::regex_search(std::string(m[2]), plugin)) {
            programs.push_back({m[1], m[2], {}});
            inside = true;
        } else if (inside && std::regex_match(statement, end)) {
            inside = false;
        } else if (inside) {
            programs.back().statements.push_back(statement);
        }
    }
    EXPECT_FALSE(inside) << file << ": program " << programs.back().name << " has no end";
    EXPECT_FALSE(programs.empty()) << file << " defines no program";
    return programs;
}
