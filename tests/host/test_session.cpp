// kestra-host run as a separate program on session files: the output for a
// checked-in session, CSV input, and the one-line refusal of malformed ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csv.h"
#include "golden.h"
#include "host.h"
#include "process.h"
#include "session.h"
#include "spi_host.h"

namespace {

const std::string SESSIONS = std::string(KESTRA_TESTS_DIR) + "/sessions/";

class Session : public ::testing::Test {
protected:
    // Runs kestra-host with args, its output and errors caught.
    static Outcome runHost(const std::vector<std::string> &args) { return runProgram(KESTRA_HOST_EXE, args); }

    const TempDir dir{"kestra-session"};
};

TEST_F(Session, EntrySessionGivesTheExpectedOutput)
{
    const std::string expected = readFile(SESSIONS + "entry.expected.json");
    ASSERT_FALSE(expected.empty());
    Outcome r = runHost({"--plugin", KESTRA_PLUGIN, SESSIONS + "entry.json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);

    // without --plugin the host loads kestra.plugin beside itself
    r = runHost({SESSIONS + "entry.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

TEST_F(Session, CsvSessionReadsTheFileBesideTheSession)
{
    Outcome r = runHost({"--plugin", KESTRA_PLUGIN, SESSIONS + "csv.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json output = nlohmann::json::parse(r.out);
    EXPECT_EQ(output["commands"][0]["status"], "0");

    // the same session elsewhere has no CSV file beside it
    const std::string moved = dir.write("session.json", readFile(SESSIONS + "csv.json"));
    r = runHost({"--plugin", KESTRA_PLUGIN, moved});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(dir.path("csv_data.csv") + ": cannot read"), std::string::npos) << r.err;
}

TEST_F(Session, SelftestCommandsCallTheirEntries)
{
    const std::string session = dir.write("selftest.json",
                                          "{\"commands\": [{\"selftest\": \"rand\"},"
                                          " {\"selftest\": \"normal\"}, {\"selftest\": \"inverse\"}]}");
    Outcome r = runHost({"--plugin", KESTRA_PLUGIN, session});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json commands = nlohmann::json::parse(r.out)["commands"];
    ASSERT_EQ(commands.size(), 3u);

    // the same entries called in the same order in a fresh copy of the plug-in
    khost::Plugin plugin(KESTRA_PLUGIN);
    khost::Host host;
    host.attach(plugin.api());
    const char *entries[] = {"stata_testRand", "stata_testZ", "stata_testInverse"};
    for (size_t i = 0; i < 3; i++) {
        auto entry = reinterpret_cast<int (*)(void)>(plugin.symbol(entries[i]));
        ASSERT_NE(entry, nullptr) << entries[i];
        const khost::CommandResult expected = host.call(entry);
        EXPECT_EQ(commands[i]["status"], "0") << entries[i] << ": " << commands[i]["display"];
        EXPECT_EQ(commands[i]["status"], expected.status) << entries[i];
        EXPECT_EQ(commands[i]["display"], expected.display()) << entries[i];
    }
}

TEST(Csv, FieldsQuotesLineEndsAndMissingCells)
{
    const double m = -99;
    const khost::CsvTable table = khost::csvParse(
        readFile(SESSIONS + "csv_data.csv"), m);
    EXPECT_EQ(table.names, (std::vector<std::string>{"y", "x, first", "w"}));
    const std::vector<std::vector<double>> columns = {{1.5, 0, 1}, {2.385, m, -0.5}, {1, 2, m}};
    EXPECT_EQ(table.columns, columns);

    struct Case {
        const char *text;
        std::vector<std::string> names;
        std::vector<std::vector<double>> columns;
    };
    const Case cases[] = {
        {"a\n", {"a"}, {{}}},
        {"\xEF\xBB\xBF" "a,b\n\n 1 , 2 \n\n", {"a", "b"}, {{1}, {2}}},        // BOM, blank lines
        {"\"say \"\"hi\"\"\",\"two\nlines\"\r3,4", {"say \"hi\"", "two\nlines"}, {{3}, {4}}},
        {"a\r.\r\"\"\r1e-310\r", {"a"}, {{m, m, 1e-310}}},                    // CR line ends
        // the command's rules: Stata's tagged missing codes, numbers as it reads them
        {"a,b\n.a, .z \n+0x10,\" 2.5\"\n", {"a", "b"}, {{m, 16}, {m, 2.5}}},
    };
    for (const Case &c : cases) {
        const khost::CsvTable t = khost::csvParse(c.text, m);
        EXPECT_EQ(t.names, c.names) << c.text;
        EXPECT_EQ(t.columns, c.columns) << c.text;
    }
}

TEST(Csv, MalformedTextIsRefusedWithTheLineAtFault)
{
    struct Case {
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"", "no header row"},
        {"a,b\n1,2\n3\n", "line 3 has 1 field, the header has 2 fields"},
        {"a,b\n1,2,3\n", "line 2 has 3 fields, the header has 2 fields"},
        {"a,b\n1,abc\n", "line 2, column 2: \"abc\" is not a number"},
        {"a\n1.5x\n", "line 2, column 1: \"1.5x\" is not a number"},
        {"a\n1e999\n", "line 2, column 1: \"1e999\" is not a number"},
        {"a\nnan\n", "line 2, column 1: \"nan\" is not a number"},
        {"a\n\"1\n", "line 2: a quoted field is not closed"},
        {"a\n\"1\"2\n", "line 2: text after a closing quote"},
        {"a\n1\"2\n", "line 2: a quote inside an unquoted field"},
    };
    for (const Case &c : cases) {
        try {
            khost::csvParse(c.text, 0);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const khost::CsvError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(Session, MalformedSessionsAreRefusedWithOneLine)
{
    dir.write("ragged.csv", "a,b\n1,2\n3\n");
    struct Case {
        const char *session;
        const char *message;
    };
    const Case cases[] = {
        {"{\"commands\": [", "parse error at line 1"},
        {"[1]", "a session must be a JSON object"},
        {"{\"command\": []}", "unknown key \"command\""},
        {"{}", "missing key \"commands\""},
        {"{\"commands\": {}}", "\"commands\" must be an array"},
        {"{\"commands\": [{\"args\": []}, 3]}", "\"commands\"[1] must be an object"},
        {"{\"commands\": [{\"args\": []}, {\"args\": [\"1\", 2]}]}",
         "\"commands\"[1]: \"args\" must be an array of strings"},
        {"{\"commands\": [{\"args\": \"0 2\"}]}", "\"commands\"[0]: \"args\" must be an array of strings"},
        {"{\"commands\": [{\"arg\": []}]}", "\"commands\"[0]: unknown key \"arg\""},
        {"{\"commands\": [{}]}", "\"commands\"[0]: needs \"args\" or \"selftest\""},
        {"{\"commands\": [{\"args\": [], \"selftest\": \"rand\"}]}",
         "\"commands\"[0]: \"args\" and \"selftest\" cannot both be given"},
        {"{\"commands\": [{\"selftest\": \"gamma\"}]}",
         "\"commands\"[0]: \"selftest\" must be \"rand\", \"normal\" or \"inverse\""},
        {"{\"commands\": [{\"args\": [], \"break_at_poll\": -1}]}",
         "\"commands\"[0]: \"break_at_poll\" must be a non-negative integer"},
        {"{\"commands\": [{\"args\": [], \"break_at_poll\": 1.5}]}",
         "\"commands\"[0]: \"break_at_poll\" must be a non-negative integer"},
        {"{\"missing\": \".\", \"commands\": []}", "\"missing\" must be a number"},
        {"{\"data\": {\"columns\": [[1]]}, \"csv\": \"x.csv\", \"commands\": []}",
         "\"data\" and \"csv\" cannot both be given"},
        {"{\"data\": [[1]], \"commands\": []}", "\"data\" must be an object"},
        {"{\"data\": {\"rows\": []}, \"commands\": []}", "\"data\": unknown key \"rows\""},
        {"{\"data\": {\"columns\": [[1, 2], [3]]}, \"commands\": []}",
         "\"data\": \"columns\"[1] has 1 value, \"columns\"[0] has 2 values"},
        {"{\"data\": {\"columns\": [[1, \"2\"]]}, \"commands\": []}",
         "\"data\": \"columns\"[0][1] must be a number or null"},
        {"{\"csv\": 3, \"commands\": []}", "\"csv\" must be a string"},
        {"{\"csv\": \"ragged.csv\", \"commands\": []}",
         "ragged.csv: line 3 has 1 field, the header has 2 fields"},
        {"{\"matrices\": {\"b\": [1, 2]}, \"commands\": []}", "\"matrices\": \"b\"[0] must be an array"},
        {"{\"matrices\": {\"b\": [[1, 2], [3]]}, \"commands\": []}",
         "\"matrices\": \"b\"[1] has 1 value, \"b\"[0] has 2 values"},
        {"{\"matrices\": {\"b\": [[1, null]]}, \"commands\": []}",
         "\"matrices\": \"b\"[0][1] must be a number"},
        {"{\"data\": {\"columns\": [[1, \".A\"]]}, \"commands\": []}",
         "\"data\": \"columns\"[0][1] must be a number or null or one of \".\", \".a\" .. \".z\""},
        // the documented interface's keys
        {"{\"interface\": \"legacy\", \"commands\": []}", "\"interface\" must be \"table\" or \"documented\""},
        {"{\"interface\": \"documented\", \"missing\": -99, \"commands\": []}",
         "\"missing\" is for table sessions"},
        {"{\"commands\": [{\"args\": [], \"varlist\": [1]}]}",
         "\"commands\"[0]: \"varlist\" needs \"interface\": \"documented\""},
        {"{\"commands\": [{\"args\": [], \"in\": [1, 1]}]}",
         "\"commands\"[0]: \"in\" needs \"interface\": \"documented\""},
        {"{\"interface\": \"documented\", \"commands\": [{\"selftest\": \"rand\"}]}",
         "\"commands\"[0]: \"selftest\" is a command of table sessions only"},
        {"{\"interface\": \"documented\", \"commands\": [{\"args\": [], \"varlist\": [1.5]}]}",
         "\"commands\"[0]: \"varlist\" must be an array of variable numbers"},
        {"{\"interface\": \"documented\", \"commands\": [{\"args\": [], \"varlist\": 1}]}",
         "\"commands\"[0]: \"varlist\" must be an array of variable numbers"},
        {"{\"interface\": \"documented\", \"data\": {\"columns\": [[1, 2], [3, 4]]},"
         " \"commands\": [{\"args\": [], \"varlist\": [2, 3]}]}",
         "\"commands\"[0]: \"varlist\"[1] is 3, the data set has 2 variables"},
        {"{\"interface\": \"documented\", \"commands\": [{\"args\": [], \"if\": [true]}]}",
         "\"commands\"[0]: \"if\" must be an array of 0 and 1"},
        {"{\"interface\": \"documented\", \"data\": {\"columns\": [[1, 2]]},"
         " \"commands\": [{\"args\": [], \"if\": [1, 2]}]}",
         "\"commands\"[0]: \"if\" must be an array of 0 and 1"},
        {"{\"interface\": \"documented\", \"data\": {\"columns\": [[1, 2]]},"
         " \"commands\": [{\"args\": [], \"if\": [1]}]}",
         "\"commands\"[0]: \"if\" has 1 mark, the data set has 2 observations"},
        {"{\"interface\": \"documented\", \"commands\": [{\"args\": [], \"in\": [1]}]}",
         "\"commands\"[0]: \"in\" must be [first, last]"},
        {"{\"interface\": \"documented\", \"data\": {\"columns\": [[1, 2]]},"
         " \"commands\": [{\"args\": [], \"in\": [2, 1]}]}",
         "\"commands\"[0]: \"in\" is [2, 1], not a range of the data set's 2 observations"},
    };
    for (const Case &c : cases) {
        const std::string path = dir.write("bad.json", c.session);
        Outcome r = runHost({"--plugin", KESTRA_PLUGIN, path});
        EXPECT_EQ(r.status, 2) << c.session;
        EXPECT_EQ(r.out, "") << c.session;
        const std::string prefix = "kestra-host: " + path + ": ";
        EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.session << "\n" << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

TEST(SessionParse, MissingValueCellsInEachInterface)
{
    const nlohmann::json columns = {{1.5, nullptr, ".", ".a", ".z"}};
    // a table session knows one missing code, the session's "missing"
    khost::Session table = khost::sessionParse(
        {{"missing", -99}, {"data", {{"columns", columns}}}, {"commands", nlohmann::json::array()}}, ".");
    EXPECT_EQ(table.interface, khost::SESSION_TABLE);
    EXPECT_EQ(table.variables, (std::vector<std::vector<double>>{{1.5, -99, -99, -99, -99}}));

    // a documented session gives each its own code, null being .
    khost::Session documented =
        khost::sessionParse({{"interface", "documented"},
                             {"data", {{"columns", columns}}},
                             {"commands", {{{"args", {"0"}}, {"varlist", {1, 1}}, {"if", {1, 0, 1, 1, 0}}, {"in", {2, 5}}}}}},
                            ".");
    EXPECT_EQ(documented.interface, khost::SESSION_DOCUMENTED);
    const std::vector<double> expected = {1.5, khost::spiMissingValue(0), khost::spiMissingValue(0),
                                          khost::spiMissingValue(1), khost::spiMissingValue(26)};
    EXPECT_EQ(documented.variables, std::vector<std::vector<double>>{expected});
    ASSERT_EQ(documented.commands.size(), 1u);
    const khost::SpiSelection &selection = documented.commands[0].selection;
    EXPECT_EQ(selection.varlist, (std::vector<int>{1, 1}));
    EXPECT_EQ(selection.ifMarks, (std::vector<int>{1, 0, 1, 1, 0}));
    EXPECT_EQ(selection.in, std::make_pair(2, 5));

    // so does a CSV file's "." in a documented session
    const TempDir dir("kestra-session-parse");
    dir.write("d.csv", "y\n.\n2.385\n");
    documented = khost::sessionParse(
        {{"interface", "documented"}, {"csv", "d.csv"}, {"commands", nlohmann::json::array()}}, dir.path(""));
    EXPECT_EQ(documented.variables, (std::vector<std::vector<double>>{{khost::spiMissingValue(0), 2.385}}));
}

TEST_F(Session, CommandLineAndPluginFailures)
{
    const std::string session = SESSIONS + "entry.json";
    Outcome r = runHost({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: kestra-host", 0), 0u) << r.out;

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "kestra-host: no session file given"},
        {{session, session}, "kestra-host: only one session file may be given"},
        {{"--plugin"}, "kestra-host: --plugin needs a path"},
        {{"--frobnicate", session}, "kestra-host: unknown option --frobnicate"},
        {{dir.path("absent.json")}, "kestra-host: " + dir.path("absent.json") + ": cannot read"},
        {{"--plugin", dir.path("absent.plugin"), session},
         "kestra-host: cannot load plug-in " + dir.path("absent.plugin") + ": "},
        {{"--plugin", session, session}, "kestra-host: cannot load plug-in " + session + ": "},
    };
    for (const Case &c : cases) {
        r = runHost(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}

TEST_F(Session, GlmRunsEveryCovarianceCode)
{
    Outcome r = runHost({"--plugin", KESTRA_PLUGIN, SESSIONS + "glm.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json out = nlohmann::json::parse(r.out);
    const auto &commands = out["commands"];
    ASSERT_EQ(commands.size(), 8u);
    // covariance codes 0, 1, 2, 5, 6, 7: a symmetric, positive diagonal
    for (size_t c = 0; c < 6; c++) {
        EXPECT_EQ(commands[c]["status"], "0") << c << ": " << commands[c]["display"];
        const auto &V = commands[c]["matrices"]["V"];
        EXPECT_GT(V[0][0].get<double>(), 0.0) << c;
        EXPECT_GT(V[1][1].get<double>(), 0.0) << c;
        EXPECT_EQ(V[0][1], V[1][0]) << c;
        EXPECT_EQ(commands[c]["locals"]["_iter"], commands[0]["locals"]["_iter"]);
    }
    // code 3: the estimates and locals are stored, then "_status" 28
    EXPECT_EQ(commands[6]["status"], "28");
    EXPECT_EQ(commands[6]["display"], "Error: Unsupported or invalid covariance option.\n");
    EXPECT_EQ(commands[6]["matrices"]["b"], commands[0]["matrices"]["b"]);
    EXPECT_EQ(commands[6]["matrices"]["V"], commands[5]["matrices"]["V"]);
    // debug 11: the arguments echoed and the data loaded dumped
    EXPECT_EQ(commands[7]["status"], "0");
    expectGolden("glm_debug11", commands[7]["display"].get<std::string>());
}

// glm.json through the documented interface gives what it gives through
// the table, with the documented result's keys; a command's varlist, if
// and in reach the plug-in; a call the host refuses is listed.
TEST_F(Session, DocumentedSessionGivesTheTableSessionsResults)
{
    const nlohmann::json table = nlohmann::json::parse(readFile(SESSIONS + "glm.json"));
    // the documented data set has a column of no use first: every command
    // passes the others as its varlist
    nlohmann::json documented = table;
    documented["interface"] = "documented";
    auto &columns = documented["data"]["columns"];
    columns.insert(columns.begin(), nlohmann::json(std::vector<double>(columns[0].size(), -2.385e6)));
    const nlohmann::json varlist = {2, 3, 4, 5, 6, 7, 8};
    for (auto &command : documented["commands"]) command["varlist"] = varlist;
    const size_t ARG_NOBS = 14, ARG_BETANAME = 15;
    // observations 3 .. 8 but 5
    std::vector<std::string> args = table["commands"][0]["args"];
    args[ARG_NOBS] = "5";
    documented["commands"].push_back(
        {{"args", args}, {"varlist", varlist}, {"if", {1, 1, 1, 1, 0, 1, 1, 1}}, {"in", {3, 8}}});
    args[ARG_NOBS] = "8";
    args[ARG_BETANAME] = "nosuch";
    documented["commands"].push_back({{"args", args}, {"varlist", varlist}});
    const std::string tablePath = dir.write("table.json", table.dump());
    const std::string documentedPath = dir.write("documented.json", documented.dump());

    Outcome r = runHost({"--plugin", KESTRA_PLUGIN, tablePath});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json tableOut = nlohmann::json::parse(r.out)["commands"];
    r = runHost({"--plugin", KESTRA_PLUGIN, documentedPath});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json out = nlohmann::json::parse(r.out)["commands"];
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(r.out)["commands"];
    ASSERT_EQ(out.size(), tableOut.size() + 2);

    const std::vector<std::string> keys = {"status", "returned", "locals",  "globals", "scalars",
                                           "display", "segments", "polls", "matrices", "errors"};
    for (size_t c = 0; c < tableOut.size(); c++) {
        SCOPED_TRACE("command " + std::to_string(c));
        const nlohmann::json &d = out[c];
        std::vector<std::string> got;
        for (auto item = ordered[c].begin(); item != ordered[c].end(); ++item) got.push_back(item.key());
        EXPECT_EQ(got, keys);
        EXPECT_EQ(d["status"], tableOut[c]["status"]);
        EXPECT_EQ(d["returned"], 0);
        EXPECT_EQ(d["locals"]["kestra_status"], tableOut[c]["locals"]["_status"]);
        EXPECT_EQ(d["locals"]["kestra_iter"], tableOut[c]["locals"]["_iter"]);
        EXPECT_EQ(d["locals"]["kestra_dev"], tableOut[c]["locals"]["_dev"]);
        EXPECT_EQ(d["scalars"]["kestra_dev"].get<double>(),
                  std::strtod(tableOut[c]["locals"]["_dev_full"].get<std::string>().c_str(), nullptr));
        EXPECT_EQ(d["globals"], nlohmann::json::object());
        EXPECT_EQ(d["display"], tableOut[c]["display"]);
        std::string shown;
        for (const auto &segment : d["segments"]) {
            EXPECT_TRUE(segment["style"] == "text" || segment["style"] == "error") << segment;
            shown += segment["text"].get<std::string>();
        }
        EXPECT_EQ(shown, d["display"]);
        EXPECT_EQ(d["polls"], tableOut[c]["polls"]);
        EXPECT_EQ(d["matrices"], tableOut[c]["matrices"]);
        EXPECT_EQ(d["errors"], nlohmann::json::array());
    }
    // code 3 shows its error in the error style
    EXPECT_EQ(out[6]["segments"], nlohmann::json::parse(
                                      R"([{"style": "error", "text": "Error: Unsupported or invalid covariance option.\n"}])"));

    // the selected rows: the same fit as the table's on those rows alone
    nlohmann::json rows = table;
    for (auto &column : rows["data"]["columns"]) column = {column[2], column[3], column[5], column[6], column[7]};
    std::vector<std::string> fewer = table["commands"][0]["args"];
    fewer[ARG_NOBS] = "5";
    rows["commands"] = {{{"args", fewer}}};
    r = runHost({"--plugin", KESTRA_PLUGIN, dir.write("rows.json", rows.dump())});
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json rowsOut = nlohmann::json::parse(r.out)["commands"][0];
    const nlohmann::json &selected = out[tableOut.size()];
    EXPECT_EQ(selected["status"], "0") << selected["display"];
    EXPECT_EQ(selected["matrices"], rowsOut["matrices"]);

    // a matrix the host does not know: its code, and the call listed
    const nlohmann::json &unknown = out.back();
    EXPECT_EQ(unknown["status"], "111");
    EXPECT_EQ(unknown["errors"], nlohmann::json::parse(
                                     R"([{"service": "SF_mat_el", "arguments": ["nosuch", 1, 1], "code": 111}])"));
}

} // namespace
