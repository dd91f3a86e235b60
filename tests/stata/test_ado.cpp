// The host's command files kestra.ado and kestra_p.ado read as text (the
// host program is not on this machine, so they are never run): each
// program reads only macros it makes, the plug-in's results are read under
// the names the documented interface gives them (and every routine run
// through kestra-host's documented interface sets no others), the plug-in
// reads the sample the call marks, its statuses end the command with the
// host's codes, and the estimation results end with e(cmd) and name their
// predict program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.h"
#include "stata_files.h"

namespace {

const char *const ADO_FILES[] = {"kestra.ado", "kestra_p.ado"};

// The locals the plug-in sets in the program that calls it, and the host
// scalars that hold its doubles at full precision.
const char *const PLUGIN_LOCALS[] = {"kestra_status", "kestra_disp",  "kestra_iter",   "kestra_dev",
                                     "kestra_nu",     "kestra_method", "kestra_forms",  "kestra_mtdisp",
                                     "kestra_bfailed", "kestra_jkmethod", "kestra_jkdefinite"};
const char *const PLUGIN_SCALARS[] = {"kestra_disp", "kestra_dev", "kestra_nu", "kestra_mtdisp"};

std::string lowerCase(const std::string &text)
{
    std::string result;
    for (char c : text) result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// The macros a syntax statement makes, by the host's rules: an option the
// macro of its name in lower case (NOname the macro name, holding
// "noname"), "*" options; from the text before the options varlist (and
// typlist for a new variable), namelist, anything, if, in, using, and
// weight and exp.
std::set<std::string> syntaxMacros(const SyntaxStatement &parsed)
{
    static const std::regex word(R"([A-Za-z_]\w*)");
    static const std::map<std::string, std::vector<std::string>> HEAD = {
        {"varlist", {"varlist"}},    {"varname", {"varlist"}},  {"newvarlist", {"varlist", "typlist"}},
        {"newvarname", {"varlist", "typlist"}}, {"namelist", {"namelist"}}, {"name", {"namelist"}},
        {"anything", {"anything"}},  {"if", {"if"}},            {"in", {"in"}},
        {"using", {"using"}},        {"fweight", {"weight", "exp"}}, {"aweight", {"weight", "exp"}},
        {"pweight", {"weight", "exp"}}, {"iweight", {"weight", "exp"}}, {"exp", {"exp"}}};
    std::set<std::string> macros;
    for (auto it = std::sregex_iterator(parsed.head.begin(), parsed.head.end(), word); it != std::sregex_iterator(); ++it) {
        auto found = HEAD.find((*it)[0]);
        if (found != HEAD.end()) macros.insert(found->second.begin(), found->second.end());
    }
    for (const std::string &written : parsed.options) {
        if (written == "*") {
            macros.insert("options");
            continue;
        }
        const std::string name = lowerCase(written);
        macros.insert(written.size() > 2 && written.compare(0, 2, "NO") == 0 ? name.substr(2) : name);
    }
    return macros;
}

// The plain identifiers among words.
std::vector<std::string> names(const std::string &text)
{
    static const std::regex identifier(R"(^[A-Za-z_]\w*$)");
    std::vector<std::string> result;
    for (const std::string &w : words(text))
        if (std::regex_match(w, identifier)) result.push_back(w);
    return result;
}

// What the statements of one program do with macros: the ones they make
// for themselves, the ones they hand to their caller with c_local, and the
// ones they read (plain `name' references; a name built from other macros
// is not checked).
struct MacroUse {
    std::set<std::string> made, passedUp, read;
};

void scanStatement(const std::string &raw, MacroUse &use)
{
    static const std::regex ofLocal(R"(\bof\s+local\b)");
    static const std::regex assign(R"((?:^|[^\w`])(local|c_local)\s+(?:\+\+|--)?([A-Za-z_]\w*)(?=\s|=|:|$))");
    static const std::regex temps(R"((?:^|\s)(?:tempvar|tempname|tempfile)\s+(.*)$)");
    static const std::regex gettoken(R"((?:^|\s)gettoken\s+([^:]*):)");
    static const std::regex loop(R"((?:^|\s)(?:foreach\s+([A-Za-z_]\w*)\s+(?:in|of)\b|forvalues\s+([A-Za-z_]\w*)\s*=))");
    static const std::regex single(R"((?:^|\s)(?:marksample|(?:unab|tsunab|fvunab))\s+([A-Za-z_]\w*))");
    static const std::regex args(R"(^\s*args\s+(.*)$)");
    static const std::regex call(R"((?:^|\s)plugin\s+call\b)");
    static const std::regex reference(R"(`([A-Za-z_]\w*)')");
    const std::string statement = std::regex_replace(raw, ofLocal, "of LOCAL");
    std::smatch m;
    for (auto it = std::sregex_iterator(statement.begin(), statement.end(), assign); it != std::sregex_iterator(); ++it)
        ((*it)[1] == "c_local" ? use.passedUp : use.made).insert((*it)[2]);
    if (std::regex_search(statement, m, temps))
        for (const std::string &name : names(m[1])) use.made.insert(name);
    if (std::regex_search(statement, m, gettoken))
        for (const std::string &name : names(m[1])) use.made.insert(name);
    for (auto it = std::sregex_iterator(statement.begin(), statement.end(), loop); it != std::sregex_iterator(); ++it)
        use.made.insert((*it)[1].matched ? (*it)[1] : (*it)[2]);
    for (auto it = std::sregex_iterator(statement.begin(), statement.end(), single); it != std::sregex_iterator(); ++it)
        use.made.insert((*it)[1]);
    if (std::regex_match(statement, m, args))
        for (const std::string &name : names(m[1])) use.made.insert(name);
    SyntaxStatement parsed;
    if (parseSyntax(statement, &parsed))
        for (const std::string &name : syntaxMacros(parsed)) use.made.insert(name);
    if (std::regex_search(statement, call)) use.made.insert(std::begin(PLUGIN_LOCALS), std::end(PLUGIN_LOCALS));
    for (auto it = std::sregex_iterator(statement.begin(), statement.end(), reference); it != std::sregex_iterator(); ++it)
        use.read.insert((*it)[1]);
}

// Whether a statement names the program (a call of it, in all likelihood).
bool names(const std::string &statement, const std::string &program)
{
    return std::regex_search(statement, std::regex("(^|[^\\w`])" + program + "($|[^\\w'])"));
}

// The statements of file's program that calls the plug-in, and the index
// of the call among them.
const AdoProgram *callingProgram(const std::vector<AdoProgram> &programs, size_t *call)
{
    for (const AdoProgram &program : programs)
        for (size_t i = 0; i < program.statements.size(); ++i)
            if (program.statements[i].find("plugin call") != std::string::npos) {
                *call = i;
                return &program;
            }
    return nullptr;
}

// statement without its macro references.
std::string withoutReferences(const std::string &statement)
{
    static const std::regex reference(R"(`[^`']*')");
    return std::regex_replace(statement, reference, " ");
}

// The plug-in's local macros (by their host names) and host scalars that
// the statements of kestra.ado after the plug-in call read.
void adoReadsAfterCall(std::set<std::string> *locals, std::set<std::string> *scalars)
{
    static const std::regex reference(R"(`(kestra_\w+)')");
    static const std::regex named(R"(\b(kestra_\w+)\b)");
    size_t call = 0;
    const std::vector<AdoProgram> programs = adoPrograms("kestra.ado");
    const AdoProgram *program = callingProgram(programs, &call);
    ASSERT_NE(program, nullptr) << "kestra.ado calls no plug-in";
    for (size_t i = call + 1; i < program->statements.size(); ++i) {
        const std::string &statement = program->statements[i];
        for (auto it = std::sregex_iterator(statement.begin(), statement.end(), reference); it != std::sregex_iterator(); ++it)
            locals->insert((*it)[1]);
        const std::string plain = withoutReferences(statement);
        for (auto it = std::sregex_iterator(plain.begin(), plain.end(), named); it != std::sregex_iterator(); ++it)
            scalars->insert((*it)[1]);
    }
}

// A data set every routine fits: its columns by role in kestra_arguments.txt
// (y the response, Z one error-free covariate, X the endogenous covariate
// with its instrument T, W two replicates of X), observations 1-based, and
// the observations the command's if leaves out.
const int OBSERVATIONS = 60;
/* the plug-in's DESIGN_VARIABLES: the design variables follow */
const int DESIGN_VARIABLES_FLAG = 1;
const int LEFT_OUT_EVERY = 7;
const std::map<std::string, std::vector<int>> ROLE_COLUMNS = {
    {"y", {1}},       {"Z", {2}},       {"X", {3}},       {"T", {4}},        {"W", {5, 6}},
    {"weight", {7}}, {"cluster", {8}}, {"offset", {9}}, {"trials", {10}}, {"rweight", {11}},
    {"C", {12}},     {"validation", {13}}, {"Ctrue", {12}}};

nlohmann::json fixtureColumns()
{
    std::vector<std::vector<double>> columns(13, std::vector<double>(OBSERVATIONS));
    for (int i = 0; i < OBSERVATIONS; ++i) {
        const size_t row = static_cast<size_t>(i);
        const double z = std::sin(1.7 * i), x = 1.3 * std::cos(0.9 * i) + 0.2 * z;
        columns[0][row] = 1.0 + 0.5 * z + 0.8 * x + 0.4 * std::sin(5.1 * i);
        columns[1][row] = z;
        columns[2][row] = x;
        columns[3][row] = x + 0.5 * std::sin(0.37 * i + 1.0);
        columns[4][row] = x + 0.3 * std::sin(2.3 * i);
        columns[5][row] = x + 0.3 * std::cos(3.1 * i);
        columns[6][row] = 1.0;
        columns[7][row] = i + 1;
        columns[8][row] = 0.0;
        columns[9][row] = 1.0;
        columns[10][row] = 1.0;
        columns[11][row] = z > 0.0 ? 2.0 : 1.0; /* a category of two */
        columns[12][row] = i % 3 == 0 ? 1.0 : 0.0; /* every third row validated */
    }
    return columns;
}

} // namespace

// Each routine run through kestra-host's documented interface, on
// observations an if marks and with nobs their count as kestra.ado passes
// it, sets its results only under names kestra.ado reads after the call:
// the routines' locals (the bootstrap's, rcal's, simex's and ivreg's
// Murphy-Topel ones among them) and host scalars.
TEST(StataAdo, EachRoutineSetsOnlyLocalsAndScalarsTheAdoReads)
{
    std::set<std::string> readLocals, readScalars;
    adoReadsAfterCall(&readLocals, &readScalars);
    const ArgumentTable table = argumentTable();
    const std::map<std::string, std::vector<std::string>> variables = variableTable();
    const std::map<std::string, std::vector<std::string>> designs = designVariableTable();
    nlohmann::json marked = nlohmann::json::array();
    int nobs = 0;
    for (int i = 0; i < OBSERVATIONS; ++i) {
        const bool in = (i + 1) % LEFT_OUT_EVERY != 0;
        marked.push_back(in ? 1 : 0);
        nobs += in ? 1 : 0;
    }
    const std::map<std::string, std::string> common = {
        {"debug", "1"}, {"family", "0"}, {"famarg", "1"}, {"link", "0"}, {"lnkarg", "0"}, {"eps", "1e-9"},
        {"iter", "50"}, {"scale", "0"}, {"brep", "0"}, {"boottrim", "0"}, {"seed", "7"},
        {"nobs", std::to_string(nobs)}, {"betaname", "b"}, {"vcename", "V"}, {"bootfile", "."},
        {"intercept", "1"}, {"nvars", "3"}, {"suuname", "suu"}, {"uutype", "1"}, {"uuignore", "0"},
        {"sxxname", "sxx"}, {"sxzname", "sxz"}, {"szzname", "szz"}, {"px", "1"}, {"pz", "1"}, {"pt", "1"},
        {"nw", std::to_string(2 * nobs)}, {"wname", "w"}, {"mean", "0"}, {"method", "0"}, {"reps", "5"},
        {"lambdaname", "lambda"}, {"nleps", "1e-10"}, {"nlreps", "200"}, {"lbetaname", "lbeta"},
        {"btol", "1e-10"}, {"design", "0"}, {"calname", "cal"}, {"calvname", "calv"}, {"nmc", "1"},
        {"kname", "K"}, {"piname", "pi"}};
    struct Run {
        const char *what;
        std::string sub;
        std::map<std::string, std::string> values;
        const char *sets; /* a local the run must set */
        std::vector<int> more = {}; /* columns after the table's variables */
    };
    const Run runs[] = {
        {"a Gaussian glm", "glm", {{"routine", "0"}, {"covType", "0"}, {"nvars", "2"}, {"betaname", "b2"}, {"vcename", "V2"}},
         "kestra_dev"},
        {"a bootstrap glm", "glm",
         {{"routine", "0"}, {"covType", "1"}, {"brep", "5"}, {"nvars", "2"}, {"betaname", "b2"}, {"vcename", "V2"}},
         "kestra_bfailed"},
        {"a cluster bootstrap glm, as vce(bootstrap, cluster()) passes it", "glm",
         {{"routine", "0"}, {"covType", "1"}, {"brep", "5"}, {"nvars", "2"}, {"betaname", "b2"}, {"vcename", "V2"},
          {"design", "16"}},
         "kestra_bfailed"},
        {"a cluster bootstrap ivreg", "ivreg", {{"routine", "3"}, {"covType", "1"}, {"brep", "5"}, {"design", "16"}},
         "kestra_bfailed"},
        {"rcal with its sandwich", "rcal", {{"routine", "1"}, {"covType", "9"}}, "kestra_nu"},
        {"rcal with weights, offset and clusters", "rcal", {{"routine", "1"}, {"covType", "9"}, {"design", "1"}},
         "kestra_nu"},
        {"a cluster bootstrap rcal, its clusters among the design variables", "rcal",
         {{"routine", "1"}, {"covType", "1"}, {"brep", "5"}, {"design", "17"}}, "kestra_bfailed"},
        /* the validation indicator and the true x after the replicates */
        {"rcal from a validation subsample", "rcal", {{"routine", "1"}, {"covType", "9"}, {"design", "2"}},
         "kestra_nval", {13, 3}},
        {"simex", "simex", {{"routine", "2"}, {"covType", "0"}}, "kestra_method"},
        {"simex, rational-each", "simex", {{"routine", "2"}, {"covType", "0"}, {"method", "3"}}, "kestra_forms"},
        {"simex with the jackknife", "simex", {{"routine", "2"}, {"covType", "10"}}, "kestra_jkdefinite"},
        {"ivreg with the Murphy-Topel covariance", "ivreg", {{"routine", "3"}, {"covType", "4"}}, "kestra_mtdisp"},
        {"mcsimex with a validation subsample", "mcsimex", {{"routine", "4"}, {"covType", "0"}, {"design", "3"}},
         "kestra_method"},
        {"mcsimex with the jackknife", "mcsimex", {{"routine", "4"}, {"covType", "10"}, {"design", "1"}},
         "kestra_jkdefinite"},
    };
    const nlohmann::json matrices = {
        {"b", {{0, 0, 0}}}, {"V", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {"b2", {{0, 0}}}, {"V2", {{0, 0}, {0, 0}}},
        {"suu", {{0}}},     {"sxx", {{0}}}, {"sxz", {{0}}}, {"szz", {{0}}}, {"w", {{0, 2}}},
        {"lambda", {{0, 0.5, 1, 1.5, 2}}}, {"lbeta", std::vector<std::vector<double>>(5, std::vector<double>(3))},
        {"cal", {{0, 0, 0}}}, {"calv", std::vector<std::vector<double>>(3, std::vector<double>(3))},
        {"K", {{2}}}, {"pi", {{0.9, 0.1}, {0.1, 0.9}}}};
    for (const Run &run : runs) {
        SCOPED_TRACE(std::string("kestra ") + run.sub + ": " + run.what);
        ASSERT_EQ(table.count(run.sub), 1u);
        std::vector<std::string> args;
        for (const Argument &argument : table.at(run.sub)) {
            auto own = run.values.find(argument.name);
            auto shared = common.find(argument.name);
            ASSERT_TRUE(own != run.values.end() || shared != common.end()) << "no value for " << argument.name;
            args.push_back(own != run.values.end() ? own->second : shared->second);
        }
        std::vector<int> varlist;
        std::vector<std::string> roles = variables.at(run.sub);
        /* with the design flag 1 the design variables follow, as kestra.ado
         * appends them (routines with a variables+1 line) */
        const auto flag = run.values.find("design");
        if (flag != run.values.end() && (std::stoi(flag->second) & DESIGN_VARIABLES_FLAG) != 0 &&
            designs.count(run.sub) == 1)
            roles.insert(roles.end(), designs.at(run.sub).begin(), designs.at(run.sub).end());
        for (const std::string &role : roles)
            varlist.insert(varlist.end(), ROLE_COLUMNS.at(role).begin(), ROLE_COLUMNS.at(role).end());
        varlist.insert(varlist.end(), run.more.begin(), run.more.end());
        const nlohmann::json session = {{"interface", "documented"},
                                        {"data", {{"columns", fixtureColumns()}}},
                                        {"matrices", matrices},
                                        {"commands", {{{"args", args}, {"varlist", varlist}, {"if", marked}}}}};
        TempDir dir("kestra-stata");
        const Outcome outcome = runProgram(KESTRA_HOST_EXE, {"--plugin", KESTRA_PLUGIN, dir.write("session.json", session.dump())});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const nlohmann::json result = outcome.json();
        ASSERT_TRUE(result.contains("commands") && result["commands"].size() == 1) << outcome.out;
        const nlohmann::json &command = result["commands"][0];
        ASSERT_EQ(command.value("status", ""), "0") << command.value("display", "");
        ASSERT_TRUE(command["locals"].is_object() && command["scalars"].is_object()) << command.dump();
        EXPECT_TRUE(command["locals"].contains(run.sets)) << "the run set no " << run.sets << ": " << command["locals"].dump();
        for (const auto &local : command["locals"].items())
            EXPECT_EQ(readLocals.count(local.key()), 1u) << "kestra.ado does not read the plug-in's local " << local.key();
        for (const auto &scalar : command["scalars"].items())
            EXPECT_EQ(readScalars.count(scalar.key()), 1u) << "kestra.ado does not read the plug-in's scalar " << scalar.key();
        EXPECT_TRUE(command["globals"].empty()) << "the plug-in set globals: " << command["globals"].dump();
    }
}

// The host makes an option's macro under the option's name in lower case
// (noconstant: the macro constant), so a program that reads a macro no
// syntax statement, assignment or c_local of a program it calls makes
// reads an empty macro: the option is silently lost.
TEST(StataAdo, EveryMacroAProgramReadsIsMadeInIt)
{
    for (const char *file : ADO_FILES) {
        SCOPED_TRACE(file);
        const std::vector<AdoProgram> programs = adoPrograms(file);
        std::map<std::string, MacroUse> uses;
        for (const AdoProgram &program : programs)
            for (const std::string &statement : program.statements) scanStatement(statement, uses[program.name]);
        size_t reads = 0;
        for (const AdoProgram &program : programs) {
            std::set<std::string> made = uses[program.name].made;
            for (const AdoProgram &callee : programs) {
                if (callee.name == program.name) continue;
                const bool calls = std::any_of(program.statements.begin(), program.statements.end(),
                                               [&](const std::string &s) { return names(s, callee.name); });
                if (calls) made.insert(uses[callee.name].passedUp.begin(), uses[callee.name].passedUp.end());
            }
            for (const std::string &name : uses[program.name].read) {
                ++reads;
                EXPECT_EQ(made.count(name), 1u)
                    << file << ": program " << program.name << " reads `" << name
                    << "', which no syntax statement, assignment or c_local of a program it calls makes";
            }
        }
        EXPECT_GT(reads, 20u) << file << ": the macros the programs read were not found";
    }
}

// The plug-in saves its results under "_kestra_..." (the caller's locals
// kestra_status, ...) and as the host scalars kestra_disp, ...: the program
// that calls it empties those locals and drops those scalars before the
// call, so that nothing stale is read, reads every one after it, and no
// statement of the command files assigns a local the plug-in could
// overwrite or be mistaken for.
TEST(StataAdo, ThePluginsResultsAreReadUnderTheirNamesAfterTheCall)
{
    static const std::regex assigned(R"((?:^|[^\w`])(?:local|c_local)\s+(?:\+\+|--)?(kestra_\w*)(.*)$)");
    for (const char *file : ADO_FILES)
        for (const std::string &statement : adoStatements(file)) {
            std::smatch m;
            if (std::regex_search(statement, m, assigned)) {
                EXPECT_TRUE(words(m[2]).empty()) << file << " assigns the plug-in's local " << m[1] << ": " << statement;
            }
        }

    size_t call = 0;
    const std::vector<AdoProgram> programs = adoPrograms("kestra.ado");
    const AdoProgram *program = callingProgram(programs, &call);
    ASSERT_NE(program, nullptr) << "kestra.ado calls no plug-in";
    const std::vector<std::string> &statements = program->statements;
    for (const char *local : PLUGIN_LOCALS) {
        const std::regex emptied("^\\s*local\\s+" + std::string(local) + "\\s*$");
        EXPECT_TRUE(std::any_of(statements.begin(), statements.begin() + static_cast<long>(call),
                                [&](const std::string &s) { return std::regex_match(s, emptied); }))
            << program->name << " does not empty the local " << local << " before the call";
        const std::string reference = "`" + std::string(local) + "'";
        EXPECT_TRUE(std::any_of(statements.begin() + static_cast<long>(call) + 1, statements.end(),
                                [&](const std::string &s) { return s.find(reference) != std::string::npos; }))
            << program->name << " does not read " << reference << " after the call";
    }
    for (const char *scalar : PLUGIN_SCALARS) {
        const std::regex dropped("\\bscalar\\s+drop\\s+" + std::string(scalar) + "\\b");
        const std::regex named("\\b" + std::string(scalar) + "\\b");
        EXPECT_TRUE(std::any_of(statements.begin(), statements.begin() + static_cast<long>(call),
                                [&](const std::string &s) { return std::regex_search(s, dropped); }))
            << program->name << " does not drop the scalar " << scalar << " before the call";
        EXPECT_TRUE(std::any_of(statements.begin() + static_cast<long>(call) + 1, statements.end(),
                                [&](const std::string &s) { return std::regex_search(withoutReferences(s), named); }))
            << program->name << " does not read the scalar " << scalar << " after the call";
    }
}

// The plug-in reads the observations the call's "if `touse'" marks, in the
// data's order, and nobs must be their count: the data set is neither cut
// nor copied, and it is sorted only by the cluster variable, for a
// clustered sandwich, in a program that restores the user's order.
TEST(StataAdo, ThePluginReadsTheObservationsTheCallMarks)
{
    static const std::regex cut(R"(^\s*(?:quietly\s+)?(?:(?:keep|drop)\s+(?:if|in)\b|preserve\b|restore\b))");
    static const std::regex sort(R"(^\s*(?:quietly\s+)?sort\b)");
    static const std::regex clustered(R"(^\s*if\s+"`clustvar'"\s*!=\s*""\s*\{\s*$)");
    static const std::regex counted(R"(^\s*quietly\s+count\s+if\s+`touse'\s*$)");
    static const std::regex nobs(R"(^\s*local\s+A_nobs\s*=\s*r\(N\)\s*$)");
    static const std::regex marked(R"(\sif\s+`touse'\s*,)");
    size_t sorts = 0, counts = 0;
    for (const AdoProgram &program : adoPrograms("kestra.ado")) {
        const std::vector<std::string> &s = program.statements;
        for (size_t i = 0; i < s.size(); ++i) {
            EXPECT_FALSE(std::regex_search(s[i], cut)) << program.name << " cuts or copies the data set: " << s[i];
            if (s[i].find("plugin call") != std::string::npos) {
                EXPECT_TRUE(std::regex_search(s[i], marked)) << "the plug-in is called without if `touse': " << s[i];
            }
            if (std::regex_match(s[i], nobs)) {
                ++counts;
                EXPECT_TRUE(i > 0 && std::regex_match(s[i - 1], counted)) << "nobs is not the count of touse: " << s[i];
            }
            if (!std::regex_search(s[i], sort)) continue;
            ++sorts;
            EXPECT_NE(program.options.find("sortpreserve"), std::string::npos)
                << program.name << " sorts the data without sortpreserve";
            EXPECT_NE(s[i].find("`clustvar'"), std::string::npos) << "a sort by another than the cluster variable: " << s[i];
            EXPECT_TRUE(i > 0 && std::regex_match(s[i - 1], clustered)) << "a sort outside the clustered case: " << s[i];
        }
    }
    EXPECT_EQ(counts, 1u) << "nobs is set once, from the count of the marked observations";
    EXPECT_EQ(sorts, 1u) << "one sort, by the cluster variable";
}

// The plug-in's statuses and the host's codes the command ends with: 0
// and 4 are handled by the caller (4 posts glm's last iterate, then 430),
// the rest by one table; anything not in it is 498.  The plug-in's
// declaration cannot stop the ado file from loading, and by: is refused.
TEST(StataAdo, ThePluginsStatusesEndTheCommandWithTheHostsCodes)
{
    const std::map<std::string, std::set<std::string>> expected = {
        {"1", {"29"}}, {"909", {"19", "25"}},
        {"198", {"31", "32", "33", "101", "102", "11", "26", "28", "34", "35", "36", "17", "37"}}};
    static const std::regex table(R"(^\s*local\s+host_(\d+)\s+(.*)$)");
    static const std::regex exitCode(R"(^\s*exit\s+(\d+)\s*$)");
    static const std::regex declaration(R"(\bprogram\s+kestra_plugin\s*,\s*plugin\b)");
    static const std::regex captured(R"(^\s*capture\s+program\s+kestra_plugin\s*,)");
    std::map<std::string, std::set<std::string>> codes;
    std::set<std::string> exits;
    size_t declarations = 0;
    const std::vector<std::string> statements = adoStatements("kestra.ado");
    for (size_t i = 0; i < statements.size(); ++i) {
        std::smatch m;
        if (std::regex_match(statements[i], m, table)) {
            const std::vector<std::string> listed = words(m[2]);
            codes[m[1]].insert(listed.begin(), listed.end());
        }
        if (std::regex_match(statements[i], m, exitCode)) exits.insert(m[1]);
        if (std::regex_search(statements[i], declaration)) {
            ++declarations;
            EXPECT_TRUE(std::regex_search(statements[i], captured)) << "a declaration of the plug-in that can fail: " << statements[i];
        }
    }
    EXPECT_EQ(codes, expected);
    for (const auto &entry : codes) {
        const std::string use = "list status in host_" + entry.first + "'";
        bool ends = false;
        for (size_t j = 0; j < statements.size(); ++j) {
            if (statements[j].find(use) == std::string::npos) continue;
            for (size_t k = j + 1; k < statements.size() && k <= j + 3; ++k) {
                std::smatch e;
                ends = ends || (std::regex_match(statements[k], e, exitCode) && e[1] == entry.first);
            }
        }
        EXPECT_TRUE(ends) << "the plug-in's codes of host_" << entry.first << " do not end the command with " << entry.first;
    }
    for (const char *code : {"430", "498"}) EXPECT_EQ(exits.count(code), 1u) << "kestra.ado never exits with " << code;
    EXPECT_GE(declarations, 2u) << "the plug-in is declared when the ado file loads and again before its first call";

    const std::vector<AdoProgram> programs = adoPrograms("kestra.ado");
    ASSERT_FALSE(programs.empty());
    EXPECT_EQ(programs[0].name, "kestra");
    EXPECT_NE(programs[0].options.find("byable(recall)"), std::string::npos) << "kestra cannot tell it runs under by:";
    EXPECT_TRUE(std::any_of(programs[0].statements.begin(), programs[0].statements.end(),
                            [](const std::string &s) { return s.find("_by()") != std::string::npos; }))
        << "kestra does not refuse by:";
}

// e(cmd) is what tells the host that estimation results are complete: no
// ereturn follows it.  e(predict) names kestra_p, whose syntax makes a new
// variable and takes each statistic predict offers.
TEST(StataAdo, EstimationResultsEndWithCmdAndNamePredict)
{
    static const std::regex ereturn(R"(^\s*(?:if\s.*\s)?ereturn\b)");
    static const std::regex cmd(R"(\bereturn\s+local\s+cmd\s+kestra\s*$)");
    static const std::regex predict(R"(\bereturn\s+local\s+predict\s+kestra_p\s*$)");
    size_t cmds = 0, predicts = 0;
    for (const AdoProgram &program : adoPrograms("kestra.ado")) {
        bool posted = false;
        for (const std::string &statement : program.statements) {
            if (posted) {
                EXPECT_FALSE(std::regex_search(statement, ereturn)) << "a result posted after e(cmd): " << statement;
            }
            if (std::regex_search(statement, cmd)) {
                posted = true;
                ++cmds;
            }
            if (std::regex_search(statement, predict)) ++predicts;
        }
    }
    EXPECT_EQ(cmds, 1u);
    EXPECT_EQ(predicts, 1u) << "e(predict) is not kestra_p";

    std::set<std::string> macros;
    for (const AdoProgram &program : adoPrograms("kestra_p.ado")) {
        if (program.name != "kestra_p") continue;
        for (const std::string &statement : program.statements) {
            SyntaxStatement parsed;
            if (parseSyntax(statement, &parsed)) macros = syntaxMacros(parsed);
        }
    }
    for (const char *macro : {"varlist", "typlist", "if", "in", "xb", "eta", "mu", "stdp", "pearson", "deviance", "score", "offset"})
        EXPECT_EQ(macros.count(macro), 1u) << "the syntax of kestra_p makes no " << macro;
}
