/* cell.h -- the rules of a CSV cell that both CSV readers follow (the
 * stand-in's, host/csv.cpp, and the kestra command's, cli/csvfile.cpp):
 * the blanks around a field, the bytes that end an unquoted one, quoting,
 * the missing codes, what is a number, and the texts of the refusals of
 * a malformed field.
 */
#ifndef KESTRA_HOST_CELL_H
#define KESTRA_HOST_CELL_H

#include <cstring>
#include <string>
#include <string_view>

namespace khost {

const char CELL_QUOTE = '"';              /* opens and closes a quoted field; doubled inside it */
const char CELL_NUL = '\0';               /* refused anywhere: it would end a C string early */
const char CELL_UTF8_BOM[] = "\xEF\xBB\xBF"; /* dropped from the start of a file */

/* A blank, dropped around a field: a space or a tab (a reader whose fields
 * a tab separates keeps tabs). */
inline bool cellIsBlank(char c)
{
    return c == ' ' || c == '\t';
}

/* A byte that ends a record outside quotes: LF, or CR (alone or in CRLF). */
inline bool cellIsLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

/* Whether text opens with a UTF-8 byte-order mark. */
inline bool cellHasBom(std::string_view text)
{
    return text.substr(0, strlen(CELL_UTF8_BOM)) == CELL_UTF8_BOM;
}

/* text without the blanks at its ends. */
std::string_view cellTrim(std::string_view text);

/* The text of a quoted field as it stands between its quotes (raw), with
 * each doubled quote made one; the result is raw itself when escaped is
 * false, or else lives in scratch. */
std::string_view cellUnquoted(std::string_view raw, bool escaped, std::string &scratch);

/* Whether a cell (without its blanks) is one of Stata's missing values:
 * empty, "." or ".a" to ".z". */
bool cellIsStataMissing(std::string_view bare);

/* Whether a cell (without its blanks) is R's NA or NaN, in any case. */
bool cellIsMissingWord(std::string_view bare);

/* The finite number that all of cell (without its blanks) spells, by
 * std::from_chars (a leading '+' allowed), then strtod for the rare forms
 * from_chars leaves (hexadecimal, a value that underflows to zero).  False
 * for anything else: text, an infinity, a number out of range, "nan". */
bool cellNumber(std::string_view bare, double *value);

/* The same by std::from_chars alone: the quick test of the common form. */
bool cellQuickNumber(std::string_view bare, double *value);

/* What is wrong with a field, as a reader's refusal says it after the
 * place (the line, or the line and column). */
enum CellProblem {
    CELL_NOT_CLOSED,   /* a quoted field runs to the end of the text */
    CELL_AFTER_QUOTE,  /* text between a closing quote and the delimiter */
    CELL_QUOTE_INSIDE, /* a quote inside an unquoted field */
    CELL_HOLDS_NUL     /* a NUL byte */
};

/* The text of a problem: "a quoted field is not closed", ... */
const char *cellProblemText(CellProblem problem);

} // namespace khost

#endif
