/* csvfile.cpp -- the command's CSV reader: one streaming pass of its own
 * tokenizer over the file, in chunks, into typed columns (numbers, or the
 * level codes of a text column).  A cell follows the rules of cell.h, the
 * stand-in's CSV reader's as well; the further missing codes (--na) are
 * the command's own.
 */
#include "csvfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "cell.h"
#include "cli.h"

namespace kcli {

using khost::CELL_AFTER_QUOTE;
using khost::CELL_HOLDS_NUL;
using khost::CELL_NOT_CLOSED;
using khost::CELL_NUL;
using khost::CELL_QUOTE;
using khost::CELL_QUOTE_INSIDE;
using khost::CELL_UTF8_BOM;
using khost::CellProblem;
using khost::cellIsBlank;
using khost::cellIsLineEnd;
using khost::cellIsMissingWord;
using khost::cellIsStataMissing;
using khost::cellNumber;
using khost::cellProblemText;
using khost::cellQuickNumber;
using khost::cellTrim;
using khost::cellUnquoted;

namespace {

/* ------------------------------------------------------------------------ */
/* Cells: the rules of cell.h, and the further missing codes of --na. */

/* Whether a cell (without its blanks) holds one of the missing codes every
 * file has: Stata's (empty, ".", ".a" to ".z"), and R's NA and NaN in any
 * case. */
bool isStandardMissing(std::string_view cell)
{
    return cellIsStataMissing(cell) || cellIsMissingWord(cell);
}

/* Whether a cell (without its blanks) is one of the further missing codes,
 * as it stands. */
bool isExtraMissing(std::string_view cell, const std::vector<std::string> &extra)
{
    for (const std::string &code : extra)
        if (cell == code) return true;
    return false;
}

enum CellKind { CELL_MISSING, CELL_NUMBER, CELL_TEXT };

/* What a cell of a numeric column holds; a number goes to *value.  The
 * further missing codes come first, so that one may look like a number
 * ("-99"); "NaN" and "inf" read as numbers only to be found not finite. */
CellKind cellKind(std::string_view cell, const std::vector<std::string> &extra, double *value)
{
    std::string_view bare = cellTrim(cell);
    if (bare.empty() || isExtraMissing(bare, extra)) return CELL_MISSING;
    if (cellQuickNumber(bare, value)) return CELL_NUMBER;
    if (isStandardMissing(bare)) return CELL_MISSING;
    if (cellNumber(bare, value)) return CELL_NUMBER;
    return CELL_TEXT;
}

/* The code of a cell of a text column: missing, or its text's level. */
double textCode(std::string_view cell, const std::vector<std::string> &extra, DataLevels &levels)
{
    std::string_view bare = cellTrim(cell);
    if (isStandardMissing(bare) || isExtraMissing(bare, extra)) return DATA_MISSING;
    return levels.code(cell);
}

/* ------------------------------------------------------------------------ */
/* The file.  It is read in chunks into one buffer that holds at least the
 * record being read; a record that runs past the buffer's end is read
 * again once the bytes after it are in.  Nothing is kept of a field but
 * its span in the buffer, until the next record. */

const size_t CSV_CHUNK = size_t(1) << 20; /* bytes read from the file at a time */
const char DETECTED[] = {',', ';', '\t'}; /* the delimiters a header line shows, preferred first */
const size_t NOT_TEXT = std::numeric_limits<size_t>::max(); /* a column with no text yet */

/* One field of a record: its text from begin to end (inside the quotes of
 * a quoted field, with its doubled quotes still doubled when escaped).  A
 * wanted unquoted field that is a finite number in std::from_chars's form
 * and nothing else has that number read already, as it is split off. */
struct CsvField {
    const char *begin = nullptr;
    const char *end = nullptr;
    size_t line = 0;      /* the line it starts on */
    bool escaped = false; /* it holds "" for a quote */
    bool isNumber = false;
    double number = 0;
};

/* Whether an unquoted field that starts with c may be a number that
 * std::from_chars reads. */
bool mayBeNumber(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '.';
}

/* The text of a field; doubled quotes are made single in scratch. */
std::string_view fieldText(const CsvField &field, std::string &scratch)
{
    return cellUnquoted(std::string_view(field.begin, static_cast<size_t>(field.end - field.begin)), field.escaped,
                        scratch);
}

/* Reads a CSV file record by record: fields separated by the delimiter,
 * records by LF, CRLF or CR; a field in double quotes may hold delimiters,
 * line ends and "" for one quote; blanks (spaces, and tabs unless the
 * delimiter is a tab) around a field are dropped; a line of blanks alone
 * is skipped.  Throws InputError naming the line and column of an
 * unclosed quote, text after a closing quote, a quote inside an unquoted
 * field, and a NUL byte anywhere. */
class CsvScanner {
  public:
    /* Opens the file; delimiter 0: the most frequent of comma, semicolon
     * and tab outside quotes on the header line (comma when none is). */
    CsvScanner(const std::string &path, char delimiter);
    CsvScanner(const CsvScanner &) = delete;
    CsvScanner &operator=(const CsvScanner &) = delete;

    /* Reads the next record.  wanted null: every field's span goes to
     * fields (the header); otherwise only the spans of the fields wanted
     * marks are kept, at their place in fields, and the rest are counted.
     * False when the file ends. */
    bool next(const std::vector<char> *wanted);

    char delimiter() const { return separator; }
    /* Bytes of the file before the next record. */
    uintmax_t offset() const { return before + pos; }

    size_t fieldCount = 0; /* fields of the last record */
    size_t recordLine = 0; /* the line it starts on */
    std::vector<CsvField> fields;

  private:
    enum Scan { SCAN_RECORD, SCAN_MORE, SCAN_END };

    Scan scanRecord(const std::vector<char> *wanted);
    bool quickField(const char *p, const char *end, CsvField &field) const;
    void refill();
    char detectDelimiter();
    void setDelimiter(char delimiter);
    bool isFieldBlank(char c) const { return cellIsBlank(c) && c != separator; }
    [[noreturn]] void refuse(size_t line, size_t column, CellProblem problem) const;

    /* A file descriptor, closed when it goes. */
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        Descriptor(const Descriptor &) = delete;
        Descriptor &operator=(const Descriptor &) = delete;
        ~Descriptor()
        {
            if (fd >= 0) close(fd);
        }
    };

    std::string path;
    Descriptor file;
    std::unique_ptr<char[]> buffer;
    size_t capacity = CSV_CHUNK;
    size_t filled = 0;    /* bytes in the buffer */
    size_t pos = 0;       /* where the next record starts */
    uintmax_t before = 0; /* bytes of the file before the buffer */
    bool atEof = false;
    size_t line = 1; /* the line at pos */
    char separator = ',';
    bool stops[256] = {}; /* the bytes that end an unquoted field's text */
};

CsvScanner::CsvScanner(const std::string &name, char delimiter) : path(name)
{
    buffer.reset(new (std::nothrow) char[capacity]);
    if (!buffer) throw InputError(dataNoMemory(path));
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) throw InputError(path + ": cannot read: " + strerror(errno));
    posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    while (filled < strlen(CELL_UTF8_BOM) && !atEof) refill();
    if (filled >= strlen(CELL_UTF8_BOM) && memcmp(buffer.get(), CELL_UTF8_BOM, strlen(CELL_UTF8_BOM)) == 0)
        pos = strlen(CELL_UTF8_BOM);
    if (delimiter == CELL_QUOTE || cellIsLineEnd(delimiter))
        throw InputError(path + ": a quote or a line end cannot separate fields");
    setDelimiter(delimiter != CELL_NUL ? delimiter : detectDelimiter());
}

void CsvScanner::setDelimiter(char delimiter)
{
    separator = delimiter;
    for (char stop : {delimiter, '\n', '\r', CELL_QUOTE, CELL_NUL}) stops[static_cast<unsigned char>(stop)] = true;
}

void CsvScanner::refuse(size_t at, size_t column, CellProblem problem) const
{
    throw InputError(path + ": line " + std::to_string(at) + ", column " + std::to_string(column) + ": " +
                     cellProblemText(problem));
}

/* Keeps the bytes from pos on at the buffer's start and reads more after
 * them; the buffer doubles when they fill it (a record longer than it). */
void CsvScanner::refill()
{
    if (pos > 0) {
        memmove(buffer.get(), buffer.get() + pos, filled - pos);
        filled -= pos;
        before += pos;
        pos = 0;
    }
    if (filled == capacity) {
        if (capacity > std::numeric_limits<size_t>::max() / 2) throw InputError(dataNoMemory(path));
        std::unique_ptr<char[]> larger(new (std::nothrow) char[2 * capacity]);
        if (!larger) throw InputError(dataNoMemory(path));
        memcpy(larger.get(), buffer.get(), filled);
        buffer = std::move(larger);
        capacity *= 2;
    }
    for (;;) {
        ssize_t got = read(file.fd, buffer.get() + filled, capacity - filled);
        if (got > 0) {
            filled += static_cast<size_t>(got);
            return;
        }
        if (got == 0) {
            atEof = true;
            return;
        }
        if (errno != EINTR) throw InputError(path + ": cannot read: " + strerror(errno));
    }
}

char CsvScanner::detectDelimiter()
{
    for (;;) {
        const char *p = buffer.get() + pos;
        const char *end = buffer.get() + filled;
        while (p < end && (cellIsBlank(*p) || cellIsLineEnd(*p))) ++p; /* blank lines before the header */
        size_t counts[sizeof DETECTED] = {};
        bool quoted = false, whole = false;
        for (; p < end; ++p) {
            if (*p == CELL_QUOTE) {
                quoted = !quoted;
            } else if (!quoted && cellIsLineEnd(*p)) {
                whole = true;
                break;
            } else if (!quoted) {
                for (size_t d = 0; d < sizeof DETECTED; ++d) counts[d] += *p == DETECTED[d];
            }
        }
        if (whole || atEof) {
            size_t best = 0;
            for (size_t d = 1; d < sizeof DETECTED; ++d)
                if (counts[d] > counts[best]) best = d;
            return DETECTED[best];
        }
        refill();
    }
}

bool CsvScanner::next(const std::vector<char> *wanted)
{
    if (wanted != nullptr && fields.size() < wanted->size()) fields.resize(wanted->size());
    for (;;) {
        Scan scan = scanRecord(wanted);
        if (scan != SCAN_MORE) return scan == SCAN_RECORD;
        refill();
    }
}

/* Reads the record at pos, or says that the bytes end inside it (the file
 * goes on) or that the file ends before it.  Only a whole record moves pos. */
CsvScanner::Scan CsvScanner::scanRecord(const std::vector<char> *wanted)
{
    const char *p = buffer.get() + pos;
    const char *const end = buffer.get() + filled;
    size_t at = line;

    /* lines of blanks alone */
    for (;;) {
        const char *q = p;
        while (q < end && isFieldBlank(*q)) ++q;
        if (q == end) return atEof ? SCAN_END : SCAN_MORE;
        if (!cellIsLineEnd(*q)) break;
        if (*q == '\r' && q + 1 == end && !atEof) return SCAN_MORE;
        p = q + (*q == '\r' && q + 1 < end && q[1] == '\n' ? 2 : 1);
        ++at;
        pos = static_cast<size_t>(p - buffer.get());
        line = at;
    }

    if (wanted == nullptr) fields.clear();
    recordLine = at;
    size_t count = 0;
    for (;;) {
        while (p < end && isFieldBlank(*p)) ++p;
        CsvField field;
        field.line = at;
        if (p < end && *p == CELL_QUOTE) {
            field.begin = ++p;
            for (;; ++p) {
                if (p == end) {
                    if (!atEof) return SCAN_MORE;
                    refuse(field.line, count + 1, CELL_NOT_CLOSED);
                }
                if (*p == CELL_QUOTE) {
                    if (p + 1 == end && !atEof) return SCAN_MORE;
                    if (p + 1 == end || p[1] != CELL_QUOTE) break;
                    field.escaped = true;
                    ++p;
                } else if (*p == '\n') {
                    ++at;
                } else if (*p == '\r') {
                    if (p + 1 == end && !atEof) return SCAN_MORE;
                    if (p + 1 < end && p[1] == '\n') ++p;
                    ++at;
                } else if (*p == CELL_NUL) {
                    refuse(at, count + 1, CELL_HOLDS_NUL);
                }
            }
            field.end = p++;
            while (p < end && isFieldBlank(*p)) ++p;
            if (p == end && !atEof) return SCAN_MORE;
            if (p < end && *p == CELL_NUL) refuse(at, count + 1, CELL_HOLDS_NUL);
            if (p < end && *p != separator && !cellIsLineEnd(*p)) refuse(at, count + 1, CELL_AFTER_QUOTE);
        } else if (wanted != nullptr && count < wanted->size() && (*wanted)[count] && p < end &&
                   mayBeNumber(*p) && quickField(p, end, field)) {
            p = field.end;
        } else {
            field.begin = p;
            while (p < end && !stops[static_cast<unsigned char>(*p)]) ++p;
            if (p == end && !atEof) return SCAN_MORE;
            if (p < end && *p == CELL_QUOTE) refuse(at, count + 1, CELL_QUOTE_INSIDE);
            if (p < end && *p == CELL_NUL) refuse(at, count + 1, CELL_HOLDS_NUL);
            const char *last = p;
            while (last > field.begin && isFieldBlank(last[-1])) --last;
            field.end = last;
        }
        if (wanted == nullptr)
            fields.push_back(field);
        else if (count < wanted->size() && (*wanted)[count])
            fields[count] = field;
        ++count;
        if (p == end) break; /* the file ends without a line end */
        if (*p == separator) {
            ++p;
            continue;
        }
        if (*p == '\r' && p + 1 == end && !atEof) return SCAN_MORE;
        p += *p == '\r' && p + 1 < end && p[1] == '\n' ? 2 : 1;
        ++at;
        break;
    }
    fieldCount = count;
    pos = static_cast<size_t>(p - buffer.get());
    line = at;
    return SCAN_RECORD;
}

/* Reads the number that an unquoted field at p is, up to a delimiter or a
 * line end; false (field untouched) when the field is anything else or may
 * go on past the bytes at hand. */
bool CsvScanner::quickField(const char *p, const char *end, CsvField &field) const
{
    double number = 0;
    std::from_chars_result got = std::from_chars(p, end, number);
    if (got.ec != std::errc() || got.ptr == end || !std::isfinite(number)) return false;
    if (*got.ptr != separator && !cellIsLineEnd(*got.ptr)) return false;
    field.begin = p;
    field.end = got.ptr;
    field.isNumber = true;
    field.number = number;
    return true;
}

/* A kept column of a CSV file while it is read.  A cell that spells a
 * number too large for a double (1e309), or an infinity, is no number of
 * the column and no text either: the column takes it among its texts, and
 * is refused at the end unless a real text makes it a text column. */
struct CsvColumn {
    size_t field = 0;           /* its place in a record */
    size_t textFrom = NOT_TEXT; /* the row of its first text */
    DataLevels levels;          /* the texts from that row on, in order */
    bool realText = false;      /* a cell that is no number at all came */
    std::string notFinite;      /* where the first infinite number is, and what */
};

/* Where a cell is, for messages: "line 3, column 2". */
std::string csvPlace(const CsvField &field, size_t column)
{
    return "line " + std::to_string(field.line) + ", column " + std::to_string(column + 1);
}

/* Where a column's first text is, for messages. */
std::string csvTextAt(const CsvField &field, size_t column, std::string_view text)
{
    return csvPlace(field, column) + ": " + dataMessageText(text);
}

/* What is wrong with a cell (without its blanks) that strtod reads whole
 * as an infinity, or "" for any other cell. */
std::string notFiniteProblem(std::string_view bare)
{
    std::string text(bare);
    char *end = nullptr;
    errno = 0;
    const double number = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isinf(number)) return "";
    if (errno == ERANGE)
        return "the number " + dataMessageText(bare) + " is out of range: a number must lie between -1.8e308 and "
               "1.8e308";
    return dataMessageText(bare) + " is an infinite number; a cell must hold a finite number or a missing code";
}

/* Takes note of a cell of column k that is neither a number nor missing:
 * the first real text is where the column's text shows (textAt); an
 * infinite number is remembered for the refusal of a column that holds no
 * real text. */
void csvNoteText(CsvColumn &column, const CsvField &field, std::string_view cell, size_t k, Dataset &data)
{
    if (column.realText) return;
    const std::string problem = notFiniteProblem(cellTrim(cell));
    if (problem.empty()) {
        column.realText = true;
        data.textAt[k] = csvTextAt(field, column.field, cell);
    } else if (column.notFinite.empty()) {
        column.notFinite = csvPlace(field, column.field) + ": " + problem;
    }
}

/* Gives the text columns their levels.  A column whose first text came
 * after rows of numbers and missing codes reads those rows' cells again,
 * from a second pass over the start of the file: their texts come first
 * among its levels, as they come first in the file. */
void csvFinishText(const std::string &path, char delimiter, size_t width, const ReadOptions &options,
                   std::vector<CsvColumn> &kept, Dataset &data)
{
    size_t again = 0; /* rows to read again */
    std::vector<char> wanted(width, 0);
    for (const CsvColumn &column : kept)
        if (column.textFrom != NOT_TEXT && column.textFrom > 0) {
            again = std::max(again, column.textFrom);
            wanted[column.field] = 1;
        }
    std::vector<DataLevels> early(kept.size());
    if (again > 0) {
        const std::string changed = path + ": the file changed while it was read";
        CsvScanner scanner(path, delimiter);
        std::string scratch;
        if (!scanner.next(nullptr)) throw InputError(changed);
        for (size_t row = 0; row < again; ++row) {
            if (!scanner.next(&wanted) || scanner.fieldCount != width) throw InputError(changed);
            for (size_t k = 0; k < kept.size(); ++k)
                if (row < kept[k].textFrom && kept[k].textFrom != NOT_TEXT)
                    data.columns[k][row] =
                        textCode(fieldText(scanner.fields[kept[k].field], scratch), options.missing, early[k]);
        }
    }
    for (size_t k = 0; k < kept.size(); ++k) {
        CsvColumn &column = kept[k];
        if (column.textFrom == NOT_TEXT) continue;
        /* the later texts take the early level of the same text, or a new
         * one after the early ones */
        DataLevels &first = early[k];
        std::vector<double> place(column.levels.texts.size());
        for (size_t i = 0; i < place.size(); ++i) {
            const std::string &text = column.levels.texts[i];
            auto found = first.index.find(text);
            if (found != first.index.end()) {
                place[i] = static_cast<double>(found->second);
            } else {
                place[i] = static_cast<double>(first.texts.size());
                first.texts.push_back(text);
            }
        }
        std::vector<double> &codes = data.columns[k];
        for (size_t row = column.textFrom; row < codes.size(); ++row)
            if (!std::isnan(codes[row])) codes[row] = place[static_cast<size_t>(codes[row])];
        data.levels[k] = std::move(first.texts);
    }
}

} // namespace

Dataset csvfileRead(const std::string &path, const ReadOptions &options)
{
    uintmax_t size = dataFileSize(path);
    CsvScanner scanner(path, options.delimiter);
    std::string scratch;
    if (!scanner.next(nullptr)) throw InputError(path + ": empty file, no header row");
    std::vector<std::string> header;
    for (const CsvField &field : scanner.fields) header.emplace_back(fieldText(field, scratch));
    const size_t width = header.size();
    /* R's write.csv heads its column of row names with an empty name: that
     * column is no variable */
    const size_t skip = width > 1 && header[0].empty() ? 1 : 0;
    dataCheckNames(header, skip, path);

    Dataset data;
    std::vector<CsvColumn> kept;
    std::vector<char> wanted(width, 0);
    std::unordered_set<std::string> keep(options.keep.begin(), options.keep.end());
    for (size_t v = skip; v < width; ++v) {
        if (!dataIsKept(keep, header[v])) continue;
        wanted[v] = 1;
        data.names.push_back(header[v]);
        kept.emplace_back();
        kept.back().field = v;
    }
    data.columns.resize(kept.size());
    data.textAt.resize(kept.size());
    data.levels.resize(kept.size());
    data.labels.resize(kept.size());

    size_t rows = 0;
    while (scanner.next(&wanted)) {
        if (scanner.fieldCount != width)
            throw InputError(path + ": line " + std::to_string(scanner.recordLine) + " has " +
                             std::to_string(scanner.fieldCount) + " fields, the header has " +
                             std::to_string(width));
        if (!kept.empty() && rows == data.columns[0].capacity())
            dataReserveRows(data.columns, dataRowsExpected(rows, scanner.offset(), size), path);
        for (size_t k = 0; k < kept.size(); ++k) {
            CsvColumn &column = kept[k];
            const CsvField &field = scanner.fields[column.field];
            std::string_view cell = fieldText(field, scratch);
            double value = DATA_MISSING;
            if (field.isNumber && column.textFrom == NOT_TEXT && !isExtraMissing(cell, options.missing)) {
                value = field.number;
            } else if (column.textFrom != NOT_TEXT) {
                value = textCode(cell, options.missing, column.levels);
                double number = 0.0;
                if (!column.realText && !std::isnan(value) &&
                    cellKind(cell, options.missing, &number) == CELL_TEXT)
                    csvNoteText(column, field, cell, k, data);
            } else if (cellKind(cell, options.missing, &value) == CELL_TEXT) {
                column.textFrom = rows;
                csvNoteText(column, field, cell, k, data);
                value = column.levels.code(cell);
            }
            data.columns[k].push_back(value);
        }
        ++rows;
    }
    data.rows = rows;
    for (const CsvColumn &column : kept)
        if (column.textFrom != NOT_TEXT && !column.realText) throw InputError(path + ": " + column.notFinite);
    csvFinishText(path, scanner.delimiter(), width, options, kept, data);
    return data;
}

} // namespace kcli
