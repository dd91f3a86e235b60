/* cell.cpp -- the rules of a CSV cell shared by the stand-in's reader and
 * the command's: missing codes, numbers, quotes and the refusals' texts.
 */
#include "cell.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace khost {

namespace {

const char MISSING_CELL = '.';                     /* Stata's and SAS's missing value */
const char *const MISSING_WORDS[] = {"na", "nan"}; /* R's NA, and NaN: any case */
const char PLUS = '+';

bool equalsIgnoringCase(std::string_view text, const char *lower)
{
    size_t length = strlen(lower);
    if (text.size() != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}

/* The finite number strtod reads from all of bare. */
bool strtodNumber(std::string_view bare, double *value)
{
    std::string text(bare);
    char *end = nullptr;
    double number = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(number)) return false;
    *value = number;
    return true;
}

} // namespace

std::string_view cellTrim(std::string_view text)
{
    while (!text.empty() && cellIsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && cellIsBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view cellUnquoted(std::string_view raw, bool escaped, std::string &scratch)
{
    if (!escaped) return raw;
    scratch.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        scratch += raw[i];
        if (raw[i] == CELL_QUOTE) ++i; /* the second of the pair */
    }
    return scratch;
}

bool cellIsStataMissing(std::string_view bare)
{
    if (bare.empty()) return true;
    if (bare[0] != MISSING_CELL) return false;
    return bare.size() == 1 || (bare.size() == 2 && bare[1] >= 'a' && bare[1] <= 'z');
}

bool cellIsMissingWord(std::string_view bare)
{
    for (const char *word : MISSING_WORDS)
        if (equalsIgnoringCase(bare, word)) return true;
    return false;
}

bool cellQuickNumber(std::string_view bare, double *value)
{
    const char *first = bare.data();
    const char *last = first + bare.size();
    if (first != last && *first == PLUS) {
        ++first;
        if (first == last || !(isdigit(static_cast<unsigned char>(*first)) || *first == '.')) return false;
    }
    double number = 0;
    std::from_chars_result got = std::from_chars(first, last, number);
    if (got.ec != std::errc() || got.ptr != last || !std::isfinite(number)) return false;
    *value = number;
    return true;
}

bool cellNumber(std::string_view bare, double *value)
{
    return cellQuickNumber(bare, value) || strtodNumber(bare, value);
}

const char *cellProblemText(CellProblem problem)
{
    switch (problem) {
    case CELL_NOT_CLOSED: return "a quoted field is not closed";
    case CELL_AFTER_QUOTE: return "text after a closing quote";
    case CELL_QUOTE_INSIDE: return "a quote inside an unquoted field";
    case CELL_HOLDS_NUL: return "the field holds a NUL byte";
    }
    return "a malformed field";
}

} // namespace khost
