/* session.h -- a scripted host session: a data set, matrices and a list of
 * commands read from JSON, run through one loaded plug-in, and the host's
 * state after each command written back as JSON.
 */
#ifndef KESTRA_HOST_SESSION_H
#define KESTRA_HOST_SESSION_H

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"

namespace khost {

/* The session description is malformed; the message says where (without
 * the file name, which the caller adds). */
struct SessionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/* One command: positional arguments for stata_entry, or the name of a
 * self-check entry ("rand", "normal", "inverse") to call instead. */
struct SessionCommand {
    std::vector<std::string> args;
    std::string selftest; /* "" for a plug-in command */
    long breakAtPoll = 0; /* 0: never raise the break flag */
};

struct Session {
    std::vector<std::vector<double>> variables; /* host variables in plug-in order */
    double missing = DEFAULT_MISSING;
    std::map<std::string, Matrix> matrices;
    std::vector<SessionCommand> commands;
};

/* Checks a session description and builds the session from it.  Input:
 * {"data": {"columns": [[v, ...], ...]}} or {"csv": "file"} (neither: an
 * empty data set), "missing" (a number), "matrices" ({"name": [[row], ...]})
 * and "commands" ([{"args": [text, ...]} or {"selftest": name}, each with an
 * optional "break_at_poll"]).  A relative "csv" path is taken from baseDir.
 * Throws SessionError naming the offending key or element. */
Session sessionParse(const nlohmann::json &description, const std::string &baseDir);

/* Loads the plug-in at pluginPath, hands it a host holding the session's
 * data and matrices, and runs the commands in order.  Returns
 * {"commands": [result, ...]} (see sessionCommandJson).  Throws
 * std::runtime_error when the plug-in cannot be loaded or lacks a self-check
 * entry a command names; then no command has run. */
nlohmann::ordered_json sessionRun(const Session &session, const std::string &pluginPath);

/* sessionParse then sessionRun. */
nlohmann::ordered_json runSession(const nlohmann::json &description, const std::string &baseDir,
                                  const std::string &pluginPath);

/* One command's result: {"status", "locals", "display", "segments": [{"style",
 * "text"}, ...], "polls", "matrices": every host matrix as rows}. */
nlohmann::ordered_json sessionCommandJson(const CommandResult &result,
                                          const std::map<std::string, Matrix> &matrices);

} // namespace khost

#endif
