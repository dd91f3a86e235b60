/* echo.cpp -- inputs quoted in messages, cut to a readable length at a
 * character's start.
 */
#include "echo.h"

namespace kcli {

namespace {

/* The byte after the character that starts at byte i of text: a UTF-8
 * lead byte and the continuation bytes it announces, or one byte (ASCII,
 * and any byte out of place, so that no run of stray continuation bytes
 * passes for a single character). */
size_t characterEnd(const std::string &text, size_t i)
{
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const size_t more = lead >= 0xF0 && lead < 0xF8 ? 3 : lead >= 0xE0 && lead < 0xF0 ? 2 : lead >= 0xC0 && lead < 0xE0 ? 1 : 0;
    size_t end = i + 1;
    while (end < text.size() && end <= i + more && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end;
}

/* The characters of the first bytes of text. */
size_t charactersBefore(const std::string &text, size_t bytes)
{
    size_t count = 0;
    for (size_t i = 0; i < bytes && i < text.size(); i = characterEnd(text, i)) ++count;
    return count;
}

size_t characters(const std::string &text)
{
    return charactersBefore(text, text.size());
}

/* The byte offset of character number k of text (text.size() past its
 * last). */
size_t byteOf(const std::string &text, size_t k)
{
    size_t at = 0;
    for (size_t seen = 0; at < text.size() && seen < k; ++seen) at = characterEnd(text, at);
    return at;
}

/* The bytes from first to last of text with line ends and tabs escaped. */
std::string escaped(const std::string &text, size_t first, size_t last)
{
    std::string shown;
    for (size_t i = first; i < last; ++i) {
        const char c = text[i];
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else
            shown += c;
    }
    return shown;
}

const char ELLIPSIS[] = "...";

/* The characters from character first (max of them) of a text of length
 * characters, quoted, with "..." where it goes on. */
std::string window(const std::string &text, size_t first, size_t max, size_t length)
{
    const size_t last = first + max < length ? first + max : length;
    std::string shown = "\"";
    if (first > 0) shown += ELLIPSIS;
    shown += escaped(text, byteOf(text, first), byteOf(text, last));
    if (last < length) shown += ELLIPSIS;
    shown += "\"";
    if (first > 0 || last < length) shown += " (" + echoCount(length, "character", "characters") + ")";
    return shown;
}

} // namespace

size_t echoPosition(const std::string &text, size_t at)
{
    return charactersBefore(text, at) + 1;
}

std::string echoQuoted(const std::string &text, size_t max)
{
    return window(text, 0, max, characters(text));
}

std::string echoAround(const std::string &text, size_t at, size_t max)
{
    const size_t length = characters(text);
    if (length <= max) return window(text, 0, max, length);
    const size_t atCharacter = charactersBefore(text, at);
    size_t first = atCharacter > max / 2 ? atCharacter - max / 2 : 0;
    if (first + max > length) first = length - max;
    return window(text, first, max, length);
}

std::string echoName(const std::string &name, size_t max)
{
    const bool plain = characters(name) <= max && name.find_first_of("\n\r\t") == std::string::npos;
    return plain ? name : echoQuoted(name, max);
}

std::string echoLine(const std::string &line)
{
    const size_t length = characters(line);
    if (length <= ECHO_LINE_MAX) return line;
    return line.substr(0, byteOf(line, ECHO_LINE_MAX)) + ELLIPSIS + " (" +
           echoCount(length, "character", "characters") + ")";
}

std::string echoCount(size_t count, const char *one, const char *many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string echoMarkup(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace kcli
