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
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "cell.h"
#include "cli.h"
#include "zel.h"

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
const uintmax_t CSV_NO_END = std::numeric_limits<uintmax_t>::max(); /* a scanner that reads to the end */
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
    /* Reads the records of bytes begin .. end of the file, as if they were
     * a file of their own whose first line is line number line: begin must
     * be where a record starts, and end where one ends. */
    CsvScanner(const std::string &path, char delimiter, uintmax_t begin, uintmax_t end, size_t line);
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
    /* The line the next record starts on, or the blank lines before it. */
    size_t nextLine() const { return line; }

    size_t fieldCount = 0; /* fields of the last record */
    size_t recordLine = 0; /* the line it starts on */
    std::vector<CsvField> fields;

  private:
    enum Scan { SCAN_RECORD, SCAN_MORE, SCAN_END };

    Scan scanRecord(const std::vector<char> *wanted);
    bool quickField(const char *p, const char *end, CsvField &field) const;
    void open();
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
    uintmax_t endAt = CSV_NO_END; /* where the bytes read end */
    bool atEof = false;
    size_t line = 1; /* the line at pos */
    char separator = ',';
    bool stops[256] = {}; /* the bytes that end an unquoted field's text */
};

CsvScanner::CsvScanner(const std::string &name, char delimiter) : path(name)
{
    open();
    while (filled < strlen(CELL_UTF8_BOM) && !atEof) refill();
    if (filled >= strlen(CELL_UTF8_BOM) && memcmp(buffer.get(), CELL_UTF8_BOM, strlen(CELL_UTF8_BOM)) == 0)
        pos = strlen(CELL_UTF8_BOM);
    if (delimiter == CELL_QUOTE || cellIsLineEnd(delimiter))
        throw InputError(path + ": a quote or a line end cannot separate fields");
    setDelimiter(delimiter != CELL_NUL ? delimiter : detectDelimiter());
}

CsvScanner::CsvScanner(const std::string &name, char delimiter, uintmax_t begin, uintmax_t end, size_t first)
    : path(name), before(begin), endAt(end), line(first)
{
    open();
    setDelimiter(delimiter);
}

void CsvScanner::open()
{
    buffer.reset(new (std::nothrow) char[capacity]);
    if (!buffer) throw InputError(dataNoMemory(path));
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) throw InputError(path + ": cannot read: " + strerror(errno));
    posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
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
        const uintmax_t at = before + filled;
        size_t room = capacity - filled;
        if (endAt != CSV_NO_END) {
            if (at >= endAt) {
                atEof = true;
                return;
            }
            room = static_cast<size_t>(std::min<uintmax_t>(room, endAt - at));
        }
        ssize_t got = pread(file.fd, buffer.get() + filled, room, static_cast<off_t>(at));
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

/* Takes note of a cell of a column that is neither a number nor missing:
 * the first real text is where the column's text shows (textAt); an
 * infinite number is remembered for the refusal of a column that holds no
 * real text. */
void csvNoteText(CsvColumn &column, const CsvField &field, std::string_view cell, std::string &textAt)
{
    if (column.realText) return;
    const std::string problem = notFiniteProblem(cellTrim(cell));
    if (problem.empty()) {
        column.realText = true;
        textAt = csvTextAt(field, column.field, cell);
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

/* Reads the records of scanner, each of width fields, as rows 0, 1, ...
 * of the kept columns: room(row) before each row makes room for it, and
 * put(k, row, value) stores kept column k's value.  A column whose first
 * text comes at row r reads its cells from r on as level codes (textFrom);
 * textAt[k] gets where its first real text is.  Returns the rows read. */
template <class Room, class Put>
size_t csvReadRecords(CsvScanner &scanner, const std::vector<char> &wanted, size_t width, const std::string &path,
                      const ReadOptions &options, std::vector<CsvColumn> &kept, std::vector<std::string> &textAt,
                      Room room, Put put)
{
    std::string scratch;
    size_t rows = 0;
    while (scanner.next(&wanted)) {
        if (scanner.fieldCount != width)
            throw InputError(path + ": line " + std::to_string(scanner.recordLine) + " has " +
                             std::to_string(scanner.fieldCount) + " fields, the header has " +
                             std::to_string(width));
        room(rows);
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
                    csvNoteText(column, field, cell, textAt[k]);
            } else if (cellKind(cell, options.missing, &value) == CELL_TEXT) {
                column.textFrom = rows;
                csvNoteText(column, field, cell, textAt[k]);
                value = column.levels.code(cell);
            }
            put(k, rows, value);
        }
        ++rows;
    }
    return rows;
}

/* ------------------------------------------------------------------------ */
/* A large file on several threads.  The bytes after the header are cut
 * into segments that each begin where a record begins; each thread reads
 * its segment as csvReadRecords reads the whole file, into rows of the
 * columns set aside for it, and the segments are joined in order.
 *
 * Where records begin follows from the quotes alone: in a file the reader
 * takes, a quote opens or closes a quoted field or is one of a doubled
 * pair, so a byte is inside a quoted field exactly when an odd number of
 * quotes comes before it.  A first pass counts each part's quotes and line
 * ends on every thread; the line end outside quotes first after each cut
 * ends a record.  A file the reader refuses may break that reasoning, so
 * any refusal in a segment, and a text column the segments cannot join as
 * one reading would, sends the file to the one-thread reader, which gives
 * the refusal or the data exactly as always. */

const size_t CSV_SEGMENT_BYTES = size_t(8) << 20; /* the fewest bytes a thread reads by default */
const size_t CSV_COUNT_BLOCK = size_t(1) << 20;   /* bytes the first pass reads at a time */

/* Reads up to count bytes at offset of fd into buffer; fewer only at the
 * file's end.  Throws InputError. */
size_t csvPread(int fd, char *buffer, size_t count, uintmax_t offset, const std::string &path)
{
    size_t got = 0;
    while (got < count) {
        const ssize_t n = pread(fd, buffer + got, count - got, static_cast<off_t>(offset + got));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw InputError(path + ": cannot read: " + strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    return got;
}

/* A file descriptor of the first pass, closed when it goes. */
struct CsvFile {
    int fd;
    explicit CsvFile(const std::string &path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd < 0) throw InputError(path + ": cannot read: " + strerror(errno));
    }
    CsvFile(const CsvFile &) = delete;
    CsvFile &operator=(const CsvFile &) = delete;
    ~CsvFile() { close(fd); }
};

/* The quotes and line ends of some bytes (a CR before an LF is one line
 * end with it, whichever part the LF is in). */
struct CsvCounts {
    uintmax_t quotes = 0;
    size_t lineEnds = 0;
};

CsvCounts csvCount(const std::string &path, uintmax_t begin, uintmax_t end)
{
    CsvFile file(path);
    std::unique_ptr<char[]> buffer(new char[CSV_COUNT_BLOCK + 1]);
    CsvCounts counts;
    for (uintmax_t at = begin; at < end;) {
        const size_t want = static_cast<size_t>(std::min<uintmax_t>(CSV_COUNT_BLOCK, end - at));
        const size_t got = csvPread(file.fd, buffer.get(), want + 1, at, path);
        if (got == 0) break;
        const size_t mine = std::min(got, want);
        const char *p = buffer.get();
        counts.quotes += static_cast<uintmax_t>(std::count(p, p + mine, CELL_QUOTE));
        counts.lineEnds += static_cast<size_t>(std::count(p, p + mine, '\n'));
        /* a CR is a line end of its own unless an LF follows it */
        for (const char *cr = static_cast<const char *>(memchr(p, '\r', mine)); cr != nullptr;
             cr = static_cast<const char *>(memchr(cr + 1, '\r', static_cast<size_t>(p + mine - cr - 1)))) {
            const size_t i = static_cast<size_t>(cr - p);
            counts.lineEnds += i + 1 >= got || p[i + 1] != '\n';
        }
        at += mine;
        if (got < want) break;
    }
    return counts;
}

/* Where the first record after byte from begins, when from is inside a
 * quoted field or not as inside says: just after the first line end
 * outside quotes from there, or limit when there is none before it.
 * *lineEnds gets the line ends from from to there. */
uintmax_t csvRecordStart(int fd, const std::string &path, uintmax_t from, uintmax_t limit, bool inside,
                         size_t *lineEnds)
{
    std::unique_ptr<char[]> buffer(new char[CSV_COUNT_BLOCK + 1]);
    *lineEnds = 0;
    for (uintmax_t at = from; at < limit;) {
        const size_t got = csvPread(fd, buffer.get(), CSV_COUNT_BLOCK + 1, at, path);
        if (got == 0) break;
        const size_t mine = std::min<size_t>(got, CSV_COUNT_BLOCK);
        const char *p = buffer.get();
        for (size_t i = 0; i < mine; ++i) {
            const char c = p[i];
            if (c == CELL_QUOTE) {
                inside = !inside;
            } else if (c == '\n' || c == '\r') {
                const bool pair = c == '\r' && i + 1 < got && p[i + 1] == '\n';
                ++*lineEnds;
                if (!inside) return std::min(limit, at + i + (pair ? 2 : 1));
                if (pair) ++i;
            }
        }
        at += mine;
    }
    return limit;
}

/* One thread's part of the file and what it read. */
struct CsvSegment {
    uintmax_t begin = 0, end = 0;
    size_t line = 0;  /* the line it begins on */
    size_t first = 0; /* its first row among the rows set aside */
    size_t room = 0;  /* rows set aside for it: one per line end, and one */
    size_t rows = 0;
    std::vector<CsvColumn> kept;
    std::vector<std::string> textAt;
    bool refused = false;       /* the reader refused something in it */
    std::exception_ptr failure; /* anything else that went wrong */
};

/* Cuts the bytes begin .. end, whose first line is line, into at most
 * parts segments of at least minimum bytes each, every one beginning where
 * a record begins; none when fewer than two would do. */
std::vector<CsvSegment> csvSegments(const std::string &path, uintmax_t begin, uintmax_t end, size_t line,
                                    size_t parts, size_t minimum)
{
    const uintmax_t bytes = end - begin;
    parts = static_cast<size_t>(std::min<uintmax_t>(parts, bytes / std::max<size_t>(minimum, 1)));
    std::vector<CsvSegment> segments;
    if (parts < 2) return segments;
    std::vector<uintmax_t> cut(parts + 1);
    for (size_t k = 0; k < parts; ++k) cut[k] = begin + bytes / parts * k;
    cut[parts] = end;
    std::vector<CsvCounts> counts(parts);
    std::vector<std::exception_ptr> failed(parts);
    {
        std::vector<std::thread> threads;
        for (size_t k = 0; k < parts; ++k)
            threads.emplace_back([&, k] {
                try {
                    counts[k] = csvCount(path, cut[k], cut[k + 1]);
                } catch (...) {
                    failed[k] = std::current_exception();
                }
            });
        for (std::thread &thread : threads) thread.join();
    }
    for (const std::exception_ptr &failure : failed)
        if (failure) std::rethrow_exception(failure);

    CsvFile file(path);
    uintmax_t quotes = 0;
    size_t lines = line;
    std::vector<uintmax_t> starts{begin};
    std::vector<size_t> startLines{line};
    for (size_t k = 1; k < parts; ++k) {
        quotes += counts[k - 1].quotes;
        lines += counts[k - 1].lineEnds;
        size_t more = 0;
        const uintmax_t start = csvRecordStart(file.fd, path, cut[k], end, quotes % 2 == 1, &more);
        if (start <= starts.back() || start >= end) continue;
        starts.push_back(start);
        startLines.push_back(lines + more);
    }
    lines += counts[parts - 1].lineEnds;
    if (starts.size() < 2) return segments;
    segments.resize(starts.size());
    size_t first = 0;
    for (size_t k = 0; k < segments.size(); ++k) {
        CsvSegment &segment = segments[k];
        segment.begin = starts[k];
        segment.end = k + 1 < starts.size() ? starts[k + 1] : end;
        segment.line = startLines[k];
        const size_t nextLine = k + 1 < starts.size() ? startLines[k + 1] : lines;
        segment.first = first;
        segment.room = nextLine - segment.line + 1;
        first += segment.room;
    }
    return segments;
}

/* Joins the segments' columns into data's and kept, in order; false when a
 * text column cannot be joined as one reading of the file makes it (its
 * first text in one segment, and a later segment that began with numbers
 * in it: to one reading those are levels, to the segment numbers). */
bool csvJoin(std::vector<CsvSegment> &segments, std::vector<CsvColumn> &kept, Dataset &data)
{
    for (size_t k = 0; k < kept.size(); ++k) {
        size_t s = 0;
        while (s < segments.size() && segments[s].kept[k].textFrom == NOT_TEXT) ++s;
        for (size_t t = s + 1; t < segments.size(); ++t)
            if (segments[t].rows > 0 && segments[t].kept[k].textFrom != 0) return false;
    }
    size_t rows = 0;
    for (const CsvSegment &segment : segments) rows += segment.rows;
    for (size_t k = 0; k < kept.size(); ++k) {
        CsvColumn &column = kept[k];
        std::vector<double> &values = data.columns[k];
        size_t at = 0;
        std::vector<double> place;
        for (CsvSegment &segment : segments) {
            CsvColumn &part = segment.kept[k];
            place.clear();
            if (part.textFrom != NOT_TEXT) {
                if (column.textFrom == NOT_TEXT) {
                    column.textFrom = at + part.textFrom;
                    column.levels = std::move(part.levels);
                } else {
                    place.resize(part.levels.texts.size());
                    for (size_t i = 0; i < place.size(); ++i)
                        place[i] = static_cast<double>(column.levels.code(part.levels.texts[i]));
                }
                if (!column.realText && part.realText) {
                    column.realText = true;
                    data.textAt[k] = std::move(segment.textAt[k]);
                }
                if (column.notFinite.empty()) column.notFinite = std::move(part.notFinite);
            }
            const double *from = values.data() + segment.first;
            double *to = values.data() + at;
            if (!place.empty()) {
                for (size_t i = 0; i < segment.rows; ++i)
                    to[i] = std::isnan(from[i]) ? from[i] : place[static_cast<size_t>(from[i])];
            } else if (to != from) {
                std::copy(from, from + segment.rows, to);
            }
            at += segment.rows;
        }
        values.resize(rows);
    }
    data.rows = rows;
    return true;
}

/* Reads the records of bytes begin .. end (the first on line line) on
 * threads into data and kept, as csvReadRecords would on one; false, with
 * data and kept as they were, when the file is to be read on one thread
 * (one thread asked for, a file too small to share, a refusal, a text
 * column the parts cannot join). */
bool csvReadThreaded(const std::string &path, char delimiter, uintmax_t begin, uintmax_t end, size_t line,
                     size_t width, const std::vector<char> &wanted, const ReadOptions &options,
                     std::vector<CsvColumn> &kept, Dataset &data)
{
    int threads = options.threads;
    if (threads <= 0) {
        threadReadEnvironment();
        threads = threadCount();
    }
    if (threads < 2 || end <= begin) return false;
    const size_t minimum = options.segmentBytes > 0 ? options.segmentBytes : CSV_SEGMENT_BYTES;
    if (end - begin < 2 * static_cast<uintmax_t>(minimum)) return false;
    /* the rows the first block's lines promise must fit, as the one-thread
     * reader sees from its first rows; when they do not, that reader says
     * so (a sparse file of terabytes is not counted through first) */
    {
        CsvFile file(path);
        std::unique_ptr<char[]> block(new char[CSV_COUNT_BLOCK]);
        const size_t got = csvPread(file.fd, block.get(), CSV_COUNT_BLOCK, begin, path);
        const size_t lines = static_cast<size_t>(std::count(block.get(), block.get() + got, '\n'));
        if (lines == 0) return false;
        std::vector<std::vector<double>> probe(data.columns.size());
        try {
            dataReserveRows(probe, static_cast<double>(lines) * static_cast<double>(end - begin) / static_cast<double>(got), path);
        } catch (const InputError &) {
            return false;
        }
    }
    std::vector<CsvSegment> segments = csvSegments(path, begin, end, line, static_cast<size_t>(threads), minimum);
    if (segments.empty()) return false;

    const CsvSegment &last = segments.back();
    const size_t room = last.first + last.room;
    dataReserveRows(data.columns, static_cast<double>(room), path);
    for (std::vector<double> &column : data.columns) column.resize(room);
    std::vector<double *> columns;
    for (std::vector<double> &column : data.columns) columns.push_back(column.data());
    {
        std::vector<std::thread> running;
        for (CsvSegment &segment : segments)
            running.emplace_back([&, part = &segment] {
                try {
                    part->kept = kept;
                    part->textAt.assign(kept.size(), std::string());
                    CsvScanner scanner(path, delimiter, part->begin, part->end, part->line);
                    part->rows = csvReadRecords(
                        scanner, wanted, width, path, options, part->kept, part->textAt,
                        [&](size_t row) {
                            if (row >= part->room) throw InputError(path + ": the file changed while it was read");
                        },
                        [&](size_t k, size_t row, double value) { columns[k][part->first + row] = value; });
                } catch (const InputError &) {
                    part->refused = true;
                } catch (...) {
                    part->failure = std::current_exception();
                }
            });
        for (std::thread &thread : running) thread.join();
    }
    bool refused = false;
    for (const CsvSegment &segment : segments) {
        if (segment.failure) std::rethrow_exception(segment.failure);
        refused = refused || segment.refused;
    }
    if (!refused && csvJoin(segments, kept, data)) return true;
    for (std::vector<double> &column : data.columns) std::vector<double>().swap(column);
    for (size_t k = 0; k < kept.size(); ++k) {
        CsvColumn fresh;
        fresh.field = kept[k].field;
        kept[k] = std::move(fresh);
        data.textAt[k].clear();
    }
    return false;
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

    if (!csvReadThreaded(path, scanner.delimiter(), scanner.offset(), size, scanner.nextLine(), width, wanted,
                         options, kept, data)) {
        data.rows = csvReadRecords(
            scanner, wanted, width, path, options, kept, data.textAt,
            [&](size_t rows) {
                if (!kept.empty() && rows == data.columns[0].capacity())
                    dataReserveRows(data.columns, dataRowsExpected(rows, scanner.offset(), size), path);
            },
            [&](size_t k, size_t, double value) { data.columns[k].push_back(value); });
    }
    for (const CsvColumn &column : kept)
        if (column.textFrom != NOT_TEXT && !column.realText) throw InputError(path + ": " + column.notFinite);
    csvFinishText(path, scanner.delimiter(), width, options, kept, data);
    return data;
}

} // namespace kcli
