/* session.cpp -- reading a session description, running its commands through
 * the host and turning the host's state into JSON.
 */
#include "session.h"

#include <filesystem>
#include <set>

#include "csv.h"

namespace khost {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

/* Self-check names a command may give, and the entries they call. */
struct Selftest {
    const char *name;
    const char *entry;
};
const Selftest SELFTESTS[] = {
    {"rand", "stata_testRand"},
    {"normal", "stata_testZ"},
    {"inverse", "stata_testInverse"},
};

const char *selftestEntry(const std::string &name)
{
    for (const Selftest &selftest : SELFTESTS)
        if (name == selftest.name) return selftest.entry;
    return nullptr;
}

std::string quoted(const std::string &key)
{
    return "\"" + key + "\"";
}

std::string valueCount(size_t count)
{
    return std::to_string(count) + (count == 1 ? " value" : " values");
}

std::string indexed(const std::string &where, size_t index)
{
    return where + "[" + std::to_string(index) + "]";
}

/* Refuses any key of object outside allowed; where ("" at the top) prefixes
 * the message. */
void checkKeys(const json &object, const std::set<std::string> &allowed, const std::string &where)
{
    for (auto item = object.begin(); item != object.end(); ++item) {
        if (allowed.count(item.key()) == 0)
            throw SessionError(where + "unknown key " + quoted(item.key()));
    }
}

/* One data value: a number, or null for the missing value. */
double dataCell(const json &cell, double missing, const std::string &where)
{
    if (cell.is_null()) return missing;
    if (!cell.is_number()) throw SessionError(where + " must be a number or null");
    return cell.get<double>();
}

/* {"columns": [[...], ...]}: one array per variable, all of one length. */
std::vector<std::vector<double>> dataColumns(const json &data, double missing)
{
    const std::string where = "\"data\": ";
    if (!data.is_object()) throw SessionError("\"data\" must be an object");
    checkKeys(data, {"columns"}, where);
    if (!data.contains("columns")) throw SessionError(where + "missing key \"columns\"");
    const json &columns = data["columns"];
    if (!columns.is_array()) throw SessionError(where + "\"columns\" must be an array of arrays");
    std::vector<std::vector<double>> variables;
    for (size_t v = 0; v < columns.size(); ++v) {
        const std::string name = indexed("\"columns\"", v);
        const json &column = columns[v];
        if (!column.is_array()) throw SessionError(where + name + " must be an array");
        if (v > 0 && column.size() != columns[0].size())
            throw SessionError(where + name + " has " + valueCount(column.size()) +
                               ", \"columns\"[0] has " + valueCount(columns[0].size()));
        std::vector<double> values;
        for (size_t obs = 0; obs < column.size(); ++obs)
            values.push_back(dataCell(column[obs], missing, where + indexed(name, obs)));
        variables.push_back(values);
    }
    return variables;
}

/* {"name": [[row], ...], ...}: rows of numbers, all of one length. */
std::map<std::string, Matrix> sessionMatrices(const json &matrices)
{
    if (!matrices.is_object()) throw SessionError("\"matrices\" must be an object");
    std::map<std::string, Matrix> result;
    for (auto item = matrices.begin(); item != matrices.end(); ++item) {
        const std::string where = "\"matrices\": ";
        const std::string name = quoted(item.key());
        const json &rows = item.value();
        if (!rows.is_array()) throw SessionError(where + name + " must be an array of rows");
        for (size_t r = 0; r < rows.size(); ++r) {
            if (!rows[r].is_array())
                throw SessionError(where + indexed(name, r) + " must be an array");
            if (rows[r].size() != rows[0].size())
                throw SessionError(where + indexed(name, r) + " has " + valueCount(rows[r].size()) +
                                   ", " + indexed(name, 0) + " has " + valueCount(rows[0].size()));
        }
        int rowCount = static_cast<int>(rows.size());
        int colCount = rows.empty() ? 0 : static_cast<int>(rows[0].size());
        Matrix matrix(rowCount, colCount);
        for (int r = 0; r < rowCount; ++r) {
            for (int c = 0; c < colCount; ++c) {
                const json &cell = rows[static_cast<size_t>(r)][static_cast<size_t>(c)];
                if (!cell.is_number())
                    throw SessionError(where + indexed(indexed(name, static_cast<size_t>(r)),
                                                       static_cast<size_t>(c)) +
                                       " must be a number");
                matrix.at(r, c) = cell.get<double>();
            }
        }
        result[item.key()] = matrix;
    }
    return result;
}

/* One element of "commands". */
SessionCommand sessionCommand(const json &command, const std::string &where)
{
    if (!command.is_object()) throw SessionError(where + " must be an object");
    const std::string prefix = where + ": ";
    checkKeys(command, {"args", "selftest", "break_at_poll"}, prefix);
    bool hasArgs = command.contains("args");
    bool hasSelftest = command.contains("selftest");
    if (hasArgs && hasSelftest)
        throw SessionError(prefix + "\"args\" and \"selftest\" cannot both be given");
    if (!hasArgs && !hasSelftest) throw SessionError(prefix + "needs \"args\" or \"selftest\"");
    SessionCommand result;
    if (hasArgs) {
        const json &args = command["args"];
        if (!args.is_array()) throw SessionError(prefix + "\"args\" must be an array of strings");
        for (const json &arg : args) {
            if (!arg.is_string())
                throw SessionError(prefix + "\"args\" must be an array of strings");
            result.args.push_back(arg.get<std::string>());
        }
    } else {
        const json &selftest = command["selftest"];
        if (!selftest.is_string() || selftestEntry(selftest.get<std::string>()) == nullptr)
            throw SessionError(prefix + "\"selftest\" must be \"rand\", \"normal\" or \"inverse\"");
        result.selftest = selftest.get<std::string>();
    }
    if (command.contains("break_at_poll")) {
        const json &poll = command["break_at_poll"];
        bool valid = poll.is_number_unsigned() || (poll.is_number_integer() && poll.get<long>() >= 0);
        if (!valid)
            throw SessionError(prefix + "\"break_at_poll\" must be a non-negative integer");
        result.breakAtPoll = poll.get<long>();
    }
    return result;
}

/* A matrix as an array of rows. */
ordered_json matrixJson(const Matrix &matrix)
{
    ordered_json rows = ordered_json::array();
    for (int r = 0; r < matrix.rows; ++r) {
        ordered_json row = ordered_json::array();
        for (int c = 0; c < matrix.cols; ++c) row.push_back(matrix.at(r, c));
        rows.push_back(row);
    }
    return rows;
}

} // namespace

Session sessionParse(const json &description, const std::string &baseDir)
{
    if (!description.is_object()) throw SessionError("a session must be a JSON object");
    checkKeys(description, {"data", "csv", "missing", "matrices", "commands"}, "");
    Session session;
    if (description.contains("missing")) {
        if (!description["missing"].is_number()) throw SessionError("\"missing\" must be a number");
        session.missing = description["missing"].get<double>();
    }
    bool hasData = description.contains("data");
    bool hasCsv = description.contains("csv");
    if (hasData && hasCsv) throw SessionError("\"data\" and \"csv\" cannot both be given");
    if (hasData) session.variables = dataColumns(description["data"], session.missing);
    if (hasCsv) {
        if (!description["csv"].is_string()) throw SessionError("\"csv\" must be a string");
        std::filesystem::path file = description["csv"].get<std::string>();
        if (file.is_relative()) file = (std::filesystem::path(baseDir) / file).lexically_normal();
        try {
            session.variables = csvRead(file.string(), session.missing).columns;
        } catch (const CsvError &malformed) {
            throw SessionError(std::string("\"csv\": ") + malformed.what());
        }
    }
    if (description.contains("matrices")) session.matrices = sessionMatrices(description["matrices"]);
    if (!description.contains("commands")) throw SessionError("missing key \"commands\"");
    const json &commands = description["commands"];
    if (!commands.is_array()) throw SessionError("\"commands\" must be an array");
    for (size_t i = 0; i < commands.size(); ++i)
        session.commands.push_back(sessionCommand(commands[i], indexed("\"commands\"", i)));
    return session;
}

ordered_json sessionRun(const Session &session, const std::string &pluginPath)
{
    Plugin plugin(pluginPath);
    std::vector<int (*)(void)> selftests;
    for (const SessionCommand &command : session.commands) {
        int (*fn)(void) = nullptr;
        if (!command.selftest.empty()) {
            const char *entry = selftestEntry(command.selftest);
            fn = reinterpret_cast<int (*)(void)>(plugin.symbol(entry));
            if (fn == nullptr)
                throw std::runtime_error("plug-in " + pluginPath + " has no entry point " + entry);
        }
        selftests.push_back(fn);
    }

    Host host;
    host.variables = session.variables;
    host.missing = session.missing;
    host.matrices = session.matrices;
    host.attach(plugin.api());
    ordered_json results = ordered_json::array();
    for (size_t i = 0; i < session.commands.size(); ++i) {
        const SessionCommand &command = session.commands[i];
        CommandResult result = selftests[i] != nullptr
                                   ? host.call(selftests[i], command.breakAtPoll)
                                   : host.run(command.args, command.breakAtPoll);
        results.push_back(sessionCommandJson(result, host.matrices));
    }
    ordered_json output;
    output["commands"] = results;
    return output;
}

ordered_json runSession(const json &description, const std::string &baseDir,
                        const std::string &pluginPath)
{
    return sessionRun(sessionParse(description, baseDir), pluginPath);
}

ordered_json sessionCommandJson(const CommandResult &result,
                                const std::map<std::string, Matrix> &matrices)
{
    ordered_json locals = ordered_json::object();
    for (const auto &local : result.locals) locals[local.first] = local.second;
    ordered_json segments = ordered_json::array();
    for (const Segment &segment : result.segments) {
        ordered_json item;
        item["style"] = segment.style;
        item["text"] = segment.text;
        segments.push_back(item);
    }
    ordered_json stored = ordered_json::object();
    for (const auto &matrix : matrices) stored[matrix.first] = matrixJson(matrix.second);

    ordered_json command;
    command["status"] = result.status;
    command["locals"] = locals;
    command["display"] = result.display();
    command["segments"] = segments;
    command["polls"] = result.polls;
    command["matrices"] = stored;
    return command;
}

} // namespace khost
