/* main.cpp -- kestra-host: runs a session file through the plug-in and prints
 * the host's state after each command as JSON.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "host.h"
#include "session.h"

namespace {

const char PROGRAM[] = "kestra-host";
const int EXIT_FAULT = 2; /* bad usage, malformed session, plug-in not loaded */
const int JSON_INDENT = 2;

const char USAGE[] =
    "usage: kestra-host [--plugin PATH] SESSION.json\n"
    "\n"
    "Loads the plug-in (by default kestra.plugin beside this program), runs the\n"
    "commands of SESSION.json through it and prints the host's state after each\n"
    "command as JSON.\n"
    "\n"
    "  --plugin PATH  the plug-in library to load\n"
    "  --help         show this text\n";

/* Prints "kestra-host: message" as one line on stderr; returns the fault
 * exit status. */
int fail(const std::string &message)
{
    std::string line = message;
    for (char &c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::cerr << PROGRAM << ": " << line << '\n';
    return EXIT_FAULT;
}

/* The parser's message without its "[json.exception...] " tag. */
std::string parseMessage(const std::string &what)
{
    if (what.compare(0, 1, "[") == 0) {
        size_t end = what.find("] ");
        if (end != std::string::npos) return what.substr(end + 2);
    }
    return what;
}

struct Options {
    std::string plugin;
    std::string session;
};

/* Reads the command line into options; returns -1 to go on, else the exit
 * status. */
int parseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (arg == "--plugin") {
            if (i + 1 >= argc) return fail("--plugin needs a path");
            options.plugin = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            return fail("unknown option " + arg + " (try --help)");
        } else if (!options.session.empty()) {
            return fail("only one session file may be given");
        } else {
            options.session = arg;
        }
    }
    if (options.session.empty()) return fail("no session file given (try --help)");
    if (options.plugin.empty()) options.plugin = khost::pluginBesideExecutable();
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    int done = parseOptions(argc, argv, options);
    if (done >= 0) return done;

    const std::string &file = options.session;
    std::ifstream in(file, std::ios::binary);
    std::error_code failure;
    if (!in || std::filesystem::is_directory(file, failure))
        return fail(file + ": cannot read: " + strerror(in ? EISDIR : errno));
    std::ostringstream text;
    text << in.rdbuf();

    nlohmann::json description;
    try {
        description = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception &bad) {
        return fail(file + ": " + parseMessage(bad.what()));
    }

    std::string baseDir = std::filesystem::path(file).parent_path().string();
    if (baseDir.empty()) baseDir = ".";
    khost::Session session;
    try {
        session = khost::sessionParse(description, baseDir);
    } catch (const khost::SessionError &bad) {
        return fail(file + ": " + bad.what());
    }

    nlohmann::ordered_json output;
    try {
        output = khost::sessionRun(session, options.plugin);
    } catch (const std::exception &bad) {
        return fail(bad.what());
    }
    std::cout << output.dump(JSON_INDENT, ' ', false, nlohmann::json::error_handler_t::replace)
              << '\n';
    return 0;
}
