// The positional arguments of the plug-in's four routines.  One table,
// stata/kestra_arguments.txt, lists them; these tests hold three things to
// it: the lists kestra.ado passes, the plug-in's own echo of what it reads
// (message level 11, through kestra-host), and what the kestra command
// passes (cli/layout.cpp, through the built command at --debug 11).
//
// The host program itself is not on this machine: kestra.ado is read as
// text here, never run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "stata_files.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Echo;

// The "name = |value|" lines of a display, in order: the arguments the
// plug-in read, as it echoes them at message level 11.
Echo echoed(const std::string &display)
{
    static const std::regex line(R"(^(\w+) = \|(.*)\|$)");
    Echo echo;
    std::istringstream in(display);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line)) echo.emplace_back(m[1], m[2]);
    return echo;
}

std::vector<std::string> echoedNames(const Echo &echo)
{
    std::vector<std::string> names;
    for (const auto &argument : echo) names.push_back(argument.first);
    return names;
}

// The two arguments read before the echo starts.
const size_t UNECHOED = 2;
const char DEBUG_ECHO[] = "11";

// Arguments that tell the positions apart: the routine number, message
// level 11, then 100 + the position of each argument after them.  Every
// one reads as an int, a double and a text alike.
std::vector<std::string> positionValues(int routine, size_t count)
{
    std::vector<std::string> values = {std::to_string(routine), DEBUG_ECHO};
    for (size_t i = UNECHOED; i < count; ++i) values.push_back(std::to_string(100 + i));
    return values;
}

// The plug-in's codes for a number it could not read and an argument the
// host did not have.
const char NOT_A_NUMBER[] = "101";
const char NO_ARGUMENT[] = "102";

// Runs the commands (each a list of arguments) through kestra-host on an
// empty data set, through the interface named ("table", kestra's own entry,
// or "documented", the words of stata_call's argv); the result of each.
std::vector<nlohmann::json> runHost(const std::vector<std::vector<std::string>> &commands,
                                    const std::string &interface)
{
    nlohmann::json session;
    session["interface"] = interface;
    session["commands"] = nlohmann::json::array();
    for (const auto &args : commands) session["commands"].push_back({{"args", args}});
    TempDir dir("kestra-stata");
    const std::string path = dir.write("session.json", session.dump());
    const Outcome run = runProgram(KESTRA_HOST_EXE, {"--plugin", KESTRA_PLUGIN, path});
    EXPECT_EQ(run.status, 0) << run.err;
    const nlohmann::json result = run.json();
    std::vector<nlohmann::json> results;
    if (result.is_object() && result.contains("commands"))
        for (const auto &command : result["commands"]) results.push_back(command);
    EXPECT_EQ(results.size(), commands.size()) << run.out;
    results.resize(commands.size());
    return results;
}

} // namespace

// kestra.ado names each routine's arguments once, in a local
// args_<subcommand> of the plug-in's names in order, and its variables once,
// in a local vars_<subcommand> of the table's roles; every name has a local
// A_<name> holding its value, every role a V_<role>, and the one plug-in
// call passes the lists.
TEST(StataArguments, TheAdoFilePassesEachRoutineTheTablesArgumentsAndVariables)
{
    const ArgumentTable table = argumentTable();
    const std::map<std::string, std::vector<std::string>> variables = variableTable();
    static const std::regex list(R"(^\s*local\s+(args|vars)_(\w+)\s+(.*)$)");
    static const std::regex value(R"(^\s*(local\s+A_(\w+)\b|local\s+V_(\w+)\b|tempvar\s+(.*)$))");
    static const std::regex call(R"(^\s*plugin\s+call\s+kestra_plugin\s+`vars'\s.*,\s*`pargs'\s*$)");
    static const std::regex loops(R"(^\s*foreach\s+(a|v)\s+of\s+local\s+(args|vars)_`sub'\s*\{\s*$)");
    std::map<std::string, std::vector<std::vector<std::string>>> lists;
    std::set<std::string> assigned;
    int calls = 0;
    std::map<std::string, int> built;
    for (const std::string &statement : adoStatements()) {
        std::smatch m;
        if (std::regex_match(statement, m, list)) lists[std::string(m[1]) + "_" + std::string(m[2])].push_back(words(m[3]));
        if (std::regex_search(statement, m, value)) {
            if (m[2].matched) assigned.insert("A_" + std::string(m[2]));
            if (m[3].matched) assigned.insert("V_" + std::string(m[3]));
            if (m[4].matched)
                for (const std::string &name : words(m[4])) assigned.insert(name);
        }
        if (statement.find("plugin call") != std::string::npos) {
            ++calls;
            EXPECT_TRUE(std::regex_match(statement, call)) << "not a call with the lists built from args_`sub' and vars_`sub': " << statement;
        }
        if (std::regex_match(statement, m, loops)) ++built[m[2]];
    }
    EXPECT_EQ(calls, 1) << "kestra.ado should call the plug-in in one place";
    EXPECT_EQ(built["args"], 1) << "kestra.ado should build the call's arguments from args_`sub' once";
    EXPECT_EQ(built["vars"], 1) << "kestra.ado should build the call's variables from vars_`sub' once";

    EXPECT_EQ(lists.size(), 2 * SUBCOMMANDS.size()) << "one args_ and one vars_ list per subcommand";
    EXPECT_EQ(table.size(), SUBCOMMANDS.size()) << "one argument list per subcommand";
    EXPECT_EQ(variables.size(), SUBCOMMANDS.size()) << "one variables line per subcommand";
    for (const auto &[sub, routine] : SUBCOMMANDS) {
        SCOPED_TRACE("kestra " + sub + " (routine " + std::to_string(routine) + ")");
        ASSERT_EQ(table.count(sub), 1u) << "kestra_arguments.txt has no arguments of " << sub;
        ASSERT_EQ(variables.count(sub), 1u) << "kestra_arguments.txt has no variables of " << sub;
        for (const char *kind : {"args", "vars"}) {
            const std::string local = std::string(kind) + "_" + sub;
            ASSERT_EQ(lists[local].size(), 1u) << local << " must be one list, defined once whatever the options";
            const std::vector<std::string> &passed = lists[local][0];
            const bool args = std::string(kind) == "args";
            EXPECT_EQ(passed, args ? argumentNames(table.at(sub)) : variables.at(sub))
                << local << " in kestra.ado and kestra_arguments.txt differ";
            for (const std::string &name : passed) {
                const std::string holder = (args ? "A_" : "V_") + name;
                EXPECT_EQ(assigned.count(holder), 1u) << "kestra.ado sets no " << holder;
            }
        }
    }
}

namespace {

// A size of kestra_arguments.txt ("p", "(px + 1)") or of a J() of
// kestra.ado ("`p'", "`px' + 1") with its macro quotes, blanks and outer
// parentheses taken away; max(D, 1) is D (a matrix the plug-in reads only
// when D > 0, made 1 x 1 at least).
std::string sizeText(std::string text)
{
    static const std::regex quotes(R"([`'\s])");
    static const std::regex atLeastOne(R"(^max\((.*),1\)$)");
    text = std::regex_replace(text, quotes, "");
    if (text.size() > 1 && text.front() == '(' && text.back() == ')') text = text.substr(1, text.size() - 2);
    return std::regex_replace(text, atLeastOne, "$1");
}

// The first two arguments of "J(rows, cols, value)", split at the commas
// outside parentheses.
std::vector<std::string> jArguments(const std::string &inside)
{
    std::vector<std::string> parts(1);
    int depth = 0;
    for (char c : inside) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

} // namespace

// A matrix argument's description in kestra_arguments.txt begins with its
// size, "ROWS x COLS matrix"; kestra.ado makes the matrix it passes (the
// tempname of A_<name>) in that size with J(), since the plug-in refuses a
// store that does not fit.
TEST(StataArguments, TheAdoFileMakesEachMatrixInTheTablesSize)
{
    static const std::regex sized(R"(^\s*\S+\s+\S+\s+text\s+(\([^)]*\)|\S+)\s+x\s+(\([^)]*\)|\S+)\s+matrix\b)");
    static const std::regex holder(R"(^\s*local\s+A_(\w+)\s+`(\w+)'\s*$)");
    static const std::regex made(R"(^\s*(?:else\s+)?matrix\s+`(\w+)'\s*=\s*J\((.*)\)\s*$)");
    std::map<std::string, std::pair<std::string, std::string>> sizes;
    std::istringstream table(readFile(stataFile("kestra_arguments.txt")));
    for (std::string line; std::getline(table, line);) {
        std::smatch m;
        const std::vector<std::string> fields = words(line);
        if (fields.size() > 2 && std::regex_search(line, m, sized)) {
            const std::pair<std::string, std::string> size(sizeText(m[1]), sizeText(m[2]));
            auto known = sizes.emplace(fields[1], size);
            EXPECT_EQ(known.first->second, size) << fields[1] << " has two sizes in kestra_arguments.txt";
        }
    }
    for (const char *name : {"betaname", "vcename", "suuname", "lambdaname", "lbetaname", "wname"})
        EXPECT_EQ(sizes.count(name), 1u) << "kestra_arguments.txt gives no size of " << name;

    std::map<std::string, std::string> tempnames;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> built;
    for (const std::string &statement : adoStatements()) {
        std::smatch m;
        if (std::regex_match(statement, m, holder)) tempnames[m[1]] = m[2];
        if (std::regex_match(statement, m, made)) {
            const std::vector<std::string> dims = jArguments(m[2]);
            ASSERT_GE(dims.size(), 2u) << statement;
            built[m[1]].emplace_back(sizeText(dims[0]), sizeText(dims[1]));
        }
    }
    for (const auto &[name, size] : sizes) {
        SCOPED_TRACE(name + ": " + size.first + " x " + size.second);
        ASSERT_EQ(tempnames.count(name), 1u) << "kestra.ado passes no matrix of its own as A_" << name;
        const auto &matrices = built[tempnames[name]];
        EXPECT_FALSE(matrices.empty()) << "kestra.ado makes A_" << name << " with no J()";
        for (const auto &dims : matrices)
            EXPECT_EQ(dims, size) << "kestra.ado makes A_" << name << " " << dims.first << " x " << dims.second;
    }
}

// The two ways a host hands the plug-in its arguments: kestra's own table,
// one at a time, and the documented interface's argv, which kestra.ado's
// plugin call fills.
const char *const INTERFACES[] = {"table", "documented"};

// Each routine run with distinct values at every position echoes the
// table's names in the table's order, each with the value at its position,
// and reads nothing more; the plug-in reads a "text" argument as it stands
// and stops with "not a number" at any other that is not a number.  So it
// does from either interface.
TEST(StataArguments, TheTableListsWhatThePluginReadsInItsOrder)
{
    const ArgumentTable table = argumentTable();
    for (const char *interface : INTERFACES)
    for (const auto &[sub, routine] : SUBCOMMANDS) {
        SCOPED_TRACE("kestra " + sub + " (routine " + std::to_string(routine) + ") through the " + interface +
                     " interface");
        ASSERT_EQ(table.count(sub), 1u);
        /* with the design these values give (129: no flag this reads by) */
        const std::vector<Argument> arguments = alwaysRead(table.at(sub));
        const std::vector<std::string> names = argumentNames(arguments);
        ASSERT_GT(names.size(), UNECHOED);
        EXPECT_EQ(names[0], "routine");
        EXPECT_EQ(names[1], "debug");
        EXPECT_EQ(arguments[0].type, "int");
        EXPECT_EQ(arguments[1].type, "int");

        const std::vector<std::string> values = positionValues(routine, names.size());
        std::vector<std::vector<std::string>> commands = {values};
        for (size_t i = UNECHOED; i < names.size(); ++i) {
            std::vector<std::string> probe = values;
            probe[i] = "x";
            commands.push_back(probe);
        }
        const std::vector<nlohmann::json> results = runHost(commands, interface);

        const Echo echo = echoed(results[0].value("display", ""));
        const std::vector<std::string> expected(names.begin() + UNECHOED, names.end());
        EXPECT_EQ(echoedNames(echo), expected) << "the plug-in read other arguments than the table lists";
        for (size_t i = 0; i < echo.size() && i + UNECHOED < values.size(); ++i)
            EXPECT_EQ(echo[i].second, values[i + UNECHOED]) << echo[i].first << " is not read at its position";
        const std::string status = results[0].value("status", "");
        EXPECT_NE(status, NO_ARGUMENT) << "the plug-in reads more arguments than the table lists";
        EXPECT_NE(status, NOT_A_NUMBER);

        for (size_t i = UNECHOED; i < names.size(); ++i) {
            const nlohmann::json &probe = results[i + 1 - UNECHOED];
            const Echo got = echoed(probe.value("display", ""));
            const bool text = arguments[i].type == "text";
            if (text) {
                EXPECT_EQ(got.size(), names.size() - UNECHOED) << names[i] << " is not read as a text";
                EXPECT_NE(probe.value("status", ""), NOT_A_NUMBER) << names[i] << " is not read as a text";
            } else {
                EXPECT_EQ(got.size(), i + 1 - UNECHOED) << names[i] << " is not read as a number";
                EXPECT_EQ(probe.value("status", ""), NOT_A_NUMBER) << names[i] << " is not read as a number";
            }
        }
    }
}

namespace {

// The label under which the plug-in dumps each role's values: at message
// level 11 every role but W, at level 6 (its trace) W.
const std::map<std::string, std::string> DUMP_LABELS = {
    {"y", "y"},         {"Z", "Z"},           {"X", "X"},           {"T", "T"},
    {"W", "W"},         {"weight", "weight"}, {"cluster", "clusters"}, {"offset", "offset"},
    {"trials", "binomial[k]"}, {"rweight", "rweight"}, {"C", "observed categories"},
    {"validation", "validation"}, {"Ctrue", "true categories"}};
const char DEBUG_TRACE[] = "6";

// Columns a role takes in the fixture: W two replicates of one covariate,
// every other role one variable.
size_t roleColumns(const std::string &role)
{
    return role == "W" ? 2 : 1;
}

// The values of a routine's arguments on the fixture: four observations,
// one error-free covariate and one error-prone (two replicates, or an
// endogenous covariate with one instrument); the binomial family for glm
// and ivreg, whose denominators are then read.
std::map<std::string, std::string> fixtureArguments(const std::string &sub)
{
    const bool replicates = sub == "rcal" || sub == "simex";
    return {{"family", replicates ? "0" : "2"}, {"famarg", "1"}, {"link", replicates ? "0" : "1"},
            {"lnkarg", "0"}, {"eps", "1e-9"}, {"iter", "10"}, {"scale", "0"}, {"covType", "0"},
            {"brep", "0"}, {"boottrim", "0"}, {"seed", "1"}, {"nvars", sub == "glm" ? "2" : "3"},
            {"nobs", "4"}, {"betaname", "b"}, {"vcename", "V"}, {"bootfile", "."}, {"intercept", "1"},
            {"suuname", "suu"}, {"uutype", "1"}, {"uuignore", "0"}, {"sxxname", "sxx"},
            {"sxzname", "sxz"}, {"szzname", "szz"}, {"px", "1"}, {"pz", "1"}, {"pt", "1"},
            {"nw", "8"}, {"wname", "w"}, {"mean", "0"}, {"method", "0"}, {"reps", "2"},
            {"lambdaname", "lambda"}, {"nleps", "1e-10"}, {"nlreps", "10"}, {"lbetaname", "lbeta"},
            {"btol", "1e-10"}, {"design", sub == "mcsimex" ? "3" : "0"}, {"calname", "cal"}, {"calvname", "calv"},
            {"nmc", "1"}, {"kname", "K"}, {"piname", "pi"}};
}

// The numbers the plug-in dumped under label: the values on the label's
// line ("y (4):  1.0000 ...", "clusters (4):4444" one digit each) or on the
// first row below it ("Z [4][1]:" then " 1:  2.0000").
std::vector<double> dumped(const std::string &display, const std::string &label)
{
    std::istringstream in(display);
    std::vector<double> values;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(label + " (", 0) == 0) {
            const std::string rest = line.substr(line.find("):") + 2);
            if (label == "clusters") {
                for (char c : rest)
                    if (std::isdigit(static_cast<unsigned char>(c))) values.push_back(c - '0');
            } else {
                std::istringstream numbers(rest);
                for (double v; numbers >> v;) values.push_back(v);
            }
            return values;
        }
        if (line.rfind(label + " [", 0) == 0 && std::getline(in, line)) {
            std::istringstream numbers(line.substr(line.find(':') + 1));
            for (double v; numbers >> v;) values.push_back(v);
            return values;
        }
    }
    return values;
}

} // namespace

// Each routine run on a data set whose every variable holds its own
// column number reads each role's values from the columns the table's
// variables line gives it, through either interface (the documented one's
// varlist being the data set's variables in order, as kestra.ado passes
// them).
TEST(StataArguments, TheTableListsTheVariablesInThePluginsOrder)
{
    const ArgumentTable table = argumentTable();
    const std::map<std::string, std::vector<std::string>> variables = variableTable();
    for (const char *interface : INTERFACES)
    for (const auto &[sub, routine] : SUBCOMMANDS) {
        SCOPED_TRACE("kestra " + sub + " (routine " + std::to_string(routine) + ") through the " + interface +
                     " interface");
        ASSERT_EQ(variables.count(sub), 1u);
        ASSERT_EQ(table.count(sub), 1u);
        std::map<std::string, std::vector<double>> columnsOf;
        nlohmann::json columns = nlohmann::json::array();
        for (const std::string &role : variables.at(sub)) {
            ASSERT_EQ(DUMP_LABELS.count(role), 1u) << "no such role: " << role;
            for (size_t k = 0; k < roleColumns(role); ++k) {
                const double number = static_cast<double>(columns.size() + 1);
                columnsOf[role].push_back(number);
                columns.push_back(std::vector<double>(4, number));
            }
        }
        const std::map<std::string, std::string> values = fixtureArguments(sub);
        std::vector<std::vector<std::string>> commands;
        for (const char *level : {DEBUG_ECHO, DEBUG_TRACE}) {
            std::vector<std::string> args = {std::to_string(routine), level};
            for (size_t i = UNECHOED; i < table.at(sub).size(); ++i)
                args.push_back(values.at(table.at(sub)[i].name));
            commands.push_back(args);
        }
        nlohmann::json session = {
            {"interface", interface},
            {"data", {{"columns", columns}}},
            {"matrices",
             {{"b", {{0, 0, 0}}}, {"V", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {"suu", {{0}}}, {"sxx", {{0}}},
              {"sxz", {{0}}}, {"szz", {{0}}}, {"w", {{0, 2}}}, {"lambda", {{0, 1}}},
              {"lbeta", {{0, 0, 0}, {0, 0, 0}}}, {"K", {{2}}}, {"pi", {{0.9, 0.1}, {0.1, 0.9}}}}},
            {"commands", nlohmann::json::array()}};
        for (const auto &args : commands) session["commands"].push_back({{"args", args}});
        TempDir dir("kestra-stata");
        const Outcome run = runProgram(KESTRA_HOST_EXE, {"--plugin", KESTRA_PLUGIN, dir.write("session.json", session.dump())});
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json result = run.json();
        ASSERT_TRUE(result.contains("commands") && result["commands"].size() == 2) << run.out;
        for (const auto &[role, numbers] : columnsOf) {
            const nlohmann::json &command = result["commands"][role == "W" ? 1 : 0];
            const std::vector<double> got = dumped(command.value("display", ""), DUMP_LABELS.at(role));
            ASSERT_FALSE(got.empty()) << "the plug-in dumped no " << DUMP_LABELS.at(role) << ":\n"
                                      << command.value("display", "");
            const std::vector<double> firstRow(got.begin(), got.begin() + static_cast<long>(std::min(got.size(), numbers.size())));
            EXPECT_EQ(firstRow, numbers) << "the plug-in reads " << role << " from other variables than the table says";
        }
    }
}

namespace {

// A run of the kestra command on the example data, and the value it must
// pass for each argument after routine and debug.  "=n" stands for the
// observations the run reports, "=nw" for px times the replicates present
// in them, and a value ending in '*' for any value that begins so.
struct CommandCase {
    const char *what;
    std::vector<std::string> args; // the subcommand, then what follows the data file
    std::map<std::string, std::string> values;
};

const char SAVING[] = "SAVING";

// The example data as columns of numbers (NAN where missing), by name.
std::map<std::string, std::vector<double>> exampleColumns()
{
    std::istringstream in(readFile(std::string(KESTRA_EXAMPLES_DIR) + "/example.csv"));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    std::stringstream names(line);
    for (std::string name; std::getline(names, name, ',');) header.push_back(name);
    std::map<std::string, std::vector<double>> columns;
    while (std::getline(in, line)) {
        std::stringstream fields(line + ",");
        std::string field;
        for (size_t j = 0; j < header.size() && std::getline(fields, field, ','); ++j)
            columns[header[j]].push_back(field.empty() || field == "." ? NAN : std::strtod(field.c_str(), nullptr));
    }
    return columns;
}

// px x the replicates present in the rows where every model variable is
// present and x has a replicate: the plug-in's "nw".
long replicateRoom(const std::vector<std::string> &model, const std::vector<std::string> &replicates, long px)
{
    const std::map<std::string, std::vector<double>> columns = exampleColumns();
    long present = 0;
    const size_t n = columns.at(model[0]).size();
    for (size_t i = 0; i < n; ++i) {
        bool kept = true;
        for (const std::string &name : model) kept = kept && !std::isnan(columns.at(name)[i]);
        long count = 0;
        for (const std::string &name : replicates) count += std::isnan(columns.at(name)[i]) ? 0 : 1;
        if (kept && count > 0) present += count;
    }
    return px * present;
}

bool sameValue(const std::string &got, const std::string &want)
{
    if (!want.empty() && want.back() == '*') return got.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
    if (got == want) return true;
    char *gotEnd = nullptr, *wantEnd = nullptr;
    const double a = std::strtod(got.c_str(), &gotEnd), b = std::strtod(want.c_str(), &wantEnd);
    return !got.empty() && !want.empty() && *gotEnd == '\0' && *wantEnd == '\0' && a == b;
}

} // namespace

// cli/layout.cpp passes every routine the table's arguments in the table's
// order: each argument the plug-in echoes holds the value the command line
// asks for at that name, in every case where the values differ (an Suu
// given or estimated, the calibration sandwich with or without the Suu
// term, each SIMEX setting, the bootstrap file, instruments and clusters).
TEST(StataArguments, TheKestraCommandPassesTheTablesArguments)
{
    const ArgumentTable table = argumentTable();
    const std::vector<std::string> w = {"w1", "w2", "w3"};
    const std::string nwDz1z2 = std::to_string(replicateRoom({"d", "z1", "z2"}, w, 1));
    const std::string nwDz2 = std::to_string(replicateRoom({"d", "z2"}, w, 1));
    const std::string nwYz1 = std::to_string(replicateRoom({"y", "z1"}, w, 1));
    const std::map<std::string, std::string> common = {
        {"famarg", "0"}, {"lnkarg", "0"}, {"eps", "1e-9"}, {"iter", "100"}, {"scale", "0"},
        {"brep", "0"},   {"boottrim", "0"}, {"nobs", "=n"}, {"betaname", "b"}, {"vcename", "V"},
        {"bootfile", "."}, {"intercept", "1"}};
    const std::map<std::string, std::string> replicates = {
        {"suuname", "suu"}, {"px", "1"}, {"wname", "w"}};
    const std::map<std::string, std::string> levelEstimates = {{"lbetaname", "lbeta"}};
    const CommandCase cases[] = {
        {"a clustered Poisson GLM",
         {"glm", "count", "z1", "z2", "w1", "--family", "poisson", "--vce", "robust", "--cluster", "cl",
          "--eps", "1e-7", "--iter", "37", "--seed", "2385"},
         {{"family", "3"}, {"link", "2"}, {"eps", "1e-7"}, {"iter", "37"}, {"covType", "6"},
          {"seed", "2385"}, {"nvars", "4"}}},
        {"a bootstrap without the constant, standardized, its replications saved",
         {"glm", "y", "z1", "z2", "w1", "--vce", "bootstrap", "--reps", "23", "--trim", "0.25", "--saving",
          SAVING, "--noconstant", "--standardize", "--seed", "77"},
         {{"family", "0"}, {"link", "0"}, {"scale", "1"}, {"covType", "1"}, {"brep", "23"},
          {"boottrim", "0.25"}, {"seed", "77"}, {"nvars", "4"}, {"bootfile", "+" + std::string(SAVING) + "*"},
          {"intercept", "0"}}},
        {"rcal of a logistic model, Suu estimated",
         {"rcal", "d", "z1", "z2", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--seed", "5"},
         {{"family", "1"}, {"link", "1"}, {"covType", "9"}, {"seed", "5"}, {"nvars", "4"}, {"uutype", "1"},
          {"uuignore", "0"}, {"sxxname", "sxx"}, {"sxzname", "sxz"}, {"szzname", "szz"}, {"nw", nwDz1z2}}},
        {"rcal with Suu given, the EIM covariance",
         {"rcal", "y", "z1", "x", "--me", "x=w1 w2 w3", "--suu", "0.3", "--vce", "eim", "--seed", "6"},
         {{"family", "0"}, {"link", "0"}, {"covType", "2"}, {"seed", "6"}, {"nvars", "3"}, {"uutype", "0"},
          {"uuignore", "1"}, {"sxxname", "sxx"}, {"sxzname", "sxz"}, {"szzname", "szz"}, {"nw", nwYz1}}},
        {"rcal of a binomial with the Suu term left out of the model-meat sandwich",
         {"rcal", "d", "z2", "x", "--me", "x=w1 w2 w3", "--family", "binomial:3", "--uuignore", "--vce",
          "sandwich-model", "--seed", "8"},
         {{"family", "2"}, {"famarg", "3"}, {"link", "1"}, {"covType", "8"}, {"seed", "8"}, {"nvars", "3"},
          {"uutype", "1"}, {"uuignore", "1"}, {"sxxname", "sxx"}, {"sxzname", "sxz"}, {"szzname", "szz"},
          {"nw", nwDz2}}},
        {"simex with Suu given, the median and the rational extrapolant",
         {"simex", "d", "z1", "z2", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--median",
          "--extrapolant", "rational", "--simulations", "7", "--lambda", "0.5,1,2", "--suu", "0.3", "--seed", "11"},
         {{"family", "1"}, {"link", "1"}, {"covType", "0"}, {"seed", "11"}, {"nvars", "4"}, {"uutype", "0"},
          {"mean", "1"}, {"method", "1"}, {"reps", "7"}, {"lambdaname", "lambda"}, {"nleps", "1e-10"},
          {"nlreps", "200"}, {"nw", nwDz1z2}}},
        {"simex bootstrap, Suu estimated, the linear extrapolant",
         {"simex", "y", "z1", "x", "--me", "x=w1 w2 w3", "--vce", "bootstrap", "--boot-reps", "9", "--simulations",
          "5", "--extrapolant", "linear", "--seed", "12"},
         {{"family", "0"}, {"link", "0"}, {"covType", "1"}, {"brep", "9"}, {"seed", "12"}, {"nvars", "3"},
          {"uutype", "1"}, {"mean", "0"}, {"method", "2"}, {"reps", "5"}, {"lambdaname", "lambda"},
          {"nleps", "1e-10"}, {"nlreps", "200"}, {"nw", nwYz1},
          /* every bootstrap writes its replications, without --saving to a
           * scratch file of the command's */
          {"bootfile", "+*"}}},
        {"simex with the rational-each extrapolant",
         {"simex", "y", "z1", "x", "--me", "x=w1 w2 w3", "--extrapolant", "rational-each", "--seed", "15"},
         {{"family", "0"}, {"link", "0"}, {"covType", "0"}, {"seed", "15"}, {"nvars", "3"}, {"uutype", "1"},
          {"mean", "0"}, {"method", "3"}, {"reps", "100"}, {"lambdaname", "lambda"}, {"nleps", "1e-10"},
          {"nlreps", "200"}, {"nw", nwYz1}}},
        {"simex with the jackknife and each row's error variance",
         {"simex", "y", "z1", "x", "--me", "x=w1", "--me-var", "count", "--vce", "jackknife", "--simulations", "4",
          "--seed", "16"},
         {{"family", "0"}, {"link", "0"}, {"covType", "10"}, {"seed", "16"}, {"nvars", "3"}, {"uutype", "1"},
          {"mean", "0"}, {"method", "0"}, {"reps", "4"}, {"lambdaname", "lambda"}, {"nleps", "1e-10"},
          {"nlreps", "200"}, {"nw", std::to_string(replicateRoom({"y", "z1", "count"}, {"w1"}, 1))},
          {"wname", "w"}, {"btol", "0"}, {"design", "8"}}},
        {"ivreg with two instruments, the Murphy-Topel covariance",
         {"ivreg", "y", "z1", "z2", "--endog", "w1", "--inst", "t1", "t2", "--vce", "murphy-topel", "--seed", "13"},
         {{"family", "0"}, {"link", "0"}, {"covType", "4"}, {"seed", "13"}, {"px", "1"}, {"pz", "2"},
          {"pt", "2"}}},
        {"a cluster bootstrap of a GLM, the design flag after btol",
         {"glm", "y", "z1", "w1", "--vce", "bootstrap", "--cluster", "cl", "--reps", "6", "--seed", "16", "--saving",
          SAVING},
         {{"family", "0"}, {"link", "0"}, {"covType", "1"}, {"brep", "6"}, {"seed", "16"}, {"nvars", "3"},
          {"bootfile", "+" + std::string(SAVING) + "*"}, {"btol", "0"}, {"design", "16"}}},
        {"mcsimex with a given matrix and the jackknife",
         {"mcsimex", "d", "z1", "--mc", "z2", "--matrix", "0.9,0.1;0.1,0.9", "--family", "bernoulli", "--vce",
          "jackknife", "--simulations", "6", "--seed", "16"},
         {{"family", "1"}, {"link", "1"}, {"covType", "10"}, {"seed", "16"}, {"nvars", "3"}, {"mean", "0"},
          {"method", "0"}, {"reps", "6"}, {"lambdaname", "lambda"}, {"nleps", "1e-10"}, {"nlreps", "200"},
          /* --eps given: the deviance test alone, so no btol */
          {"lbetaname", "lbeta"}, {"btol", "0"}, {"design", "0"}, {"nmc", "1"}, {"kname", "K"},
          {"piname", "pi"}}},
        {"a clustered Poisson ivreg",
         {"ivreg", "count", "z1", "--endog", "w1", "--inst", "t1", "t2", "--family", "poisson", "--cluster", "cl",
          "--seed", "14"},
         {{"family", "3"}, {"link", "2"}, {"covType", "3"}, {"seed", "14"}, {"px", "1"}, {"pz", "1"},
          {"pt", "2"}}},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(std::string("kestra ") + c.args[0] + ": " + c.what);
        TempDir dir("kestra-stata");
        std::vector<std::string> args = {c.args[0], std::string(KESTRA_EXAMPLES_DIR) + "/example.csv"};
        for (size_t i = 1; i < c.args.size(); ++i) args.push_back(c.args[i] == SAVING ? dir.path(SAVING) : c.args[i]);
        /* the command's default tolerance depends on the data; an --eps
         * given is passed through as it is */
        if (std::find(args.begin(), args.end(), "--eps") == args.end()) args.insert(args.end(), {"--eps", "1e-9"});
        args.insert(args.end(), {"--debug", DEBUG_ECHO, "--json", "--plugin", KESTRA_PLUGIN});
        const Outcome run = runProgram(KESTRA_CLI_EXE, args);
        ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
        const nlohmann::json result = run.json();
        ASSERT_TRUE(result.is_object());

        std::map<std::string, std::string> want = common;
        if (c.args[0] == "rcal" || c.args[0] == "simex") want.insert(replicates.begin(), replicates.end());
        if (c.args[0] == "simex") want.insert(levelEstimates.begin(), levelEstimates.end());
        for (const auto &[name, value] : c.values) want[name] = value;
        for (auto &[name, value] : want) {
            if (value == "=n") value = std::to_string(result.value("n", 0L));
            if (value == "+" + std::string(SAVING) + "*") value = "+" + dir.path(SAVING) + "*";
        }

        const Echo echo = echoed(run.err);
        std::vector<std::string> names = argumentNames(alwaysRead(table.at(c.args[0])));
        /* the optional last arguments: the design goes only when it adds
         * to the plain layout, the tolerance on the estimates' change with
         * the default tolerance only (or before a design; routine 4 reads
         * both always) */
        if (c.args[0] != "mcsimex") {
            ASSERT_EQ(names.back(), "design");
        }
        if (c.args[0] != "mcsimex" && c.values.count("design") == 0) {
            names.pop_back();
            ASSERT_EQ(names.back(), "btol");
            names.pop_back();
        }
        EXPECT_EQ(echoedNames(echo), std::vector<std::string>(names.begin() + UNECHOED, names.end()))
            << "the command ran the plug-in once, with all its arguments";
        for (const auto &[name, got] : echo) {
            auto found = want.find(name);
            if (found == want.end()) {
                ADD_FAILURE() << "no value expected for " << name;
                continue;
            }
            EXPECT_TRUE(sameValue(got, found->second))
                << name << " = |" << got << "|, the command line asks for " << found->second;
        }
    }
}
