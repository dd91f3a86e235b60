/* echo.h -- what a message shows of the user's own input (a condition, a
 * term, an option's value, a cell): the text in double quotes, on one
 * line, and no longer than a reader takes in at a glance.
 */
#ifndef KESTRA_CLI_ECHO_H
#define KESTRA_CLI_ECHO_H

#include <cstddef>
#include <string>

namespace kcli {

/* Characters of an input a message shows; a longer one is cut. */
const size_t ECHO_MAX = 60;

/* Characters of a whole message line; a longer one is cut (the last guard,
 * for messages that quote input the command does not cut itself). */
const size_t ECHO_LINE_MAX = 1000;

/* The position of byte offset at in text, counting characters from 1:
 * UTF-8 characters, and a byte out of place as one. */
size_t echoPosition(const std::string &text, size_t at);

/* text in double quotes, with a line end or tab shown as \n, \r or \t so
 * that the message stays one line.  A text of more than max characters
 * (UTF-8 characters, not bytes) is cut after max of them and goes on with
 * "..." and its full length: "((((a > 1 | ..." (130000 characters). */
std::string echoQuoted(const std::string &text, size_t max = ECHO_MAX);

/* The same, but a long text is shown around byte offset at, where a
 * message points into it: "...b < 3 | a != ..." (130000 characters). */
std::string echoAround(const std::string &text, size_t at, size_t max = ECHO_MAX);

/* A name as a message shows it without quotes (x, race, i.race), or, when
 * it is longer than max characters or holds a line end or tab, as
 * echoQuoted shows it. */
std::string echoName(const std::string &name, size_t max = ECHO_MAX);

/* A message line cut to ECHO_LINE_MAX characters, with "..." and its full
 * length when it is longer. */
std::string echoLine(const std::string &line);

/* "1 item" or "N items", for messages. */
std::string echoCount(size_t count, const char *one, const char *many);

/* Text with &, <, > and " written as the entities of HTML and SVG. */
std::string echoMarkup(const std::string &text);

} // namespace kcli

#endif
