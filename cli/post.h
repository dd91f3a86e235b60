/* post.h -- the commands that read estimates files (--save): kestra test,
 * lincom, lrtest, table, predict and margins, their options (one table of commands) and
 * their output as text or JSON.
 */
#ifndef KESTRA_CLI_POST_H
#define KESTRA_CLI_POST_H

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kcli {

/* What a post-estimation command line asks for, as given. */
struct PostRequest {
    std::string command;             /* "test", "lincom", "lrtest", "table", "predict", "margins" */
    std::string file;                /* test, lincom: the estimates file */
    std::vector<std::string> files;  /* the estimates files (test, lincom: file alone) */
    std::vector<std::string> specs;  /* test: restrictions; lincom: the expression */
    double level = 0.0;              /* --level; 0: the fit's */
    bool eform = false;
    bool json = false;
    std::string format = "text";     /* table: text, markdown, latex, csv, html */
    std::string show = "se";         /* table: se, ci, z, p under each estimate */
    bool stars = false;
    std::string out;                 /* table, predict: --out FILE; "" stdout */
    std::string data;                /* predict, margins: the data set */
    std::string key;                 /* predict: --key VAR */
    std::vector<std::string> dydx, at; /* margins: --dydx variables, --at "VAR=VALUES" */
    std::string over;                /* margins: --over VAR */
};

/* Adds the post-estimation commands to app, each filling request (which
 * must outlive app); returns them in the order added. */
std::vector<CLI::App *> postCommands(CLI::App &app, PostRequest &request);

/* The names of the post-estimation commands, "test, lincom, lrtest and
 * table" style pieces: each name in order. */
std::vector<std::string> postCommandNames();

/* Runs the parsed command of request: the text of its results (the table
 * of --out included).  Throws InputError, one line, for a file or a
 * restriction it refuses. */
std::string postRun(const PostRequest &request);

} // namespace kcli

#endif
