/* csv.cpp -- a small CSV reader for the host's data sets: quoted fields with
 * "" escapes, LF/CRLF/CR line ends, Stata's missing codes for missing
 * values.  What a cell is (its blanks, quotes, missing codes and numbers)
 * cell.cpp says, for this reader and the command's alike.
 */
#include "csv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "cell.h"

namespace khost {

namespace {

std::string lineText(int line)
{
    return "line " + std::to_string(line);
}

std::string fieldCount(size_t count)
{
    return std::to_string(count) + (count == 1 ? " field" : " fields");
}

/* Walks CSV text one field at a time, keeping the line number and the
 * number of the field being read (from 1). */
struct CsvScanner {
    std::string_view text;
    size_t pos = 0;
    int line = 1;
    size_t column = 1;

    bool atEnd() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }

    /* Steps over one line end (CRLF counts as one). */
    void skipLineEnd()
    {
        if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
        ++pos;
        ++line;
    }

    void skipBlanks()
    {
        while (!atEnd() && cellIsBlank(peek())) ++pos;
    }

    void refuseNul() const
    {
        throw CsvError(lineText(line) + ", column " + std::to_string(column) + ": " +
                       cellProblemText(CELL_HOLDS_NUL));
    }

    /* Reads a quoted field whose opening quote is at pos. */
    std::string quotedField()
    {
        int startLine = line;
        std::string field;
        ++pos;
        for (;;) {
            if (atEnd())
                throw CsvError(lineText(startLine) + ": " + cellProblemText(CELL_NOT_CLOSED));
            char c = peek();
            if (c == CELL_QUOTE) {
                if (pos + 1 < text.size() && text[pos + 1] == CELL_QUOTE) {
                    field += CELL_QUOTE;
                    pos += 2;
                    continue;
                }
                ++pos;
                break;
            }
            if (cellIsLineEnd(c)) {
                size_t before = pos;
                skipLineEnd();
                field.append(text.substr(before, pos - before));
                continue;
            }
            if (c == CELL_NUL) refuseNul();
            field += c;
            ++pos;
        }
        skipBlanks();
        if (!atEnd() && peek() != ',' && !cellIsLineEnd(peek()))
            throw CsvError(lineText(line) + ": " + cellProblemText(CELL_AFTER_QUOTE));
        return field;
    }

    /* Reads an unquoted field up to the next comma or line end, without the
     * blanks at its ends. */
    std::string plainField()
    {
        size_t start = pos;
        while (!atEnd() && peek() != ',' && !cellIsLineEnd(peek())) {
            if (peek() == CELL_QUOTE)
                throw CsvError(lineText(line) + ": " + cellProblemText(CELL_QUOTE_INSIDE));
            if (peek() == CELL_NUL) refuseNul();
            ++pos;
        }
        size_t end = pos;
        while (end > start && cellIsBlank(text[end - 1])) --end;
        return std::string(text.substr(start, end - start));
    }

    /* Reads one record and the line end after it. */
    std::vector<std::string> record()
    {
        std::vector<std::string> fields;
        column = 1;
        for (;;) {
            skipBlanks();
            if (!atEnd() && peek() == CELL_QUOTE)
                fields.push_back(quotedField());
            else
                fields.push_back(plainField());
            if (atEnd()) break;
            if (peek() == ',') {
                ++pos;
                ++column;
                continue;
            }
            skipLineEnd();
            break;
        }
        return fields;
    }
};

/* The value of one cell: missing for one of Stata's missing codes ("",
 * ".", ".a" to ".z"), else the finite number it holds in full (blanks
 * around it allowed).  Throws CsvError naming the line and column
 * otherwise. */
double cellValue(const std::string &cell, double missing, int line, size_t column)
{
    std::string_view bare = cellTrim(cell);
    if (cellIsStataMissing(bare)) return missing;
    double value = 0;
    if (!cellNumber(bare, &value))
        throw CsvError(lineText(line) + ", column " + std::to_string(column) + ": \"" + cell +
                       "\" is not a number");
    return value;
}

} // namespace

std::vector<std::vector<std::string>> csvRecords(std::string_view text, std::vector<int> *line)
{
    CsvScanner scanner{text};
    if (cellHasBom(text)) scanner.pos = strlen(CELL_UTF8_BOM);
    std::vector<std::vector<std::string>> records;
    if (line != nullptr) line->clear();
    while (!scanner.atEnd()) {
        if (cellIsLineEnd(scanner.peek())) {
            scanner.skipLineEnd();
            continue;
        }
        int startLine = scanner.line;
        records.push_back(scanner.record());
        if (line != nullptr) line->push_back(startLine);
    }
    return records;
}

CsvTable csvParse(std::string_view text, double missing)
{
    std::vector<int> lines;
    std::vector<std::vector<std::string>> records = csvRecords(text, &lines);
    if (records.empty()) throw CsvError("no header row");
    CsvTable table;
    table.names = records[0];
    size_t width = table.names.size();
    table.columns.assign(width, {});
    for (size_t i = 1; i < records.size(); ++i) {
        const std::vector<std::string> &fields = records[i];
        if (fields.size() != width)
            throw CsvError(lineText(lines[i]) + " has " + fieldCount(fields.size()) +
                           ", the header has " + fieldCount(width));
        for (size_t v = 0; v < width; ++v)
            table.columns[v].push_back(cellValue(fields[v], missing, lines[i], v + 1));
    }
    return table;
}

CsvTable csvRead(const std::string &path, double missing)
{
    std::error_code failure;
    std::filesystem::file_status status = std::filesystem::status(path, failure);
    if (std::filesystem::is_directory(status))
        throw CsvError(path + ": cannot read: " + strerror(EISDIR));
    /* A device or a pipe may never end (/dev/zero) or wait for a writer. */
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw CsvError(path + ": cannot read: not a regular file");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw CsvError(path + ": cannot read: " + strerror(errno));
    /* No more than the size the file has when it is opened is read, into a
     * buffer taken without throwing, so that a file larger than memory is
     * refused. */
    uintmax_t size = std::filesystem::file_size(path, failure);
    if (failure) throw CsvError(path + ": cannot read: " + failure.message());
    std::unique_ptr<char[]> text;
    if (size < std::numeric_limits<size_t>::max())
        text.reset(new (std::nothrow) char[static_cast<size_t>(size) + 1]);
    if (!text) throw CsvError(path + ": cannot read: " + strerror(ENOMEM));
    file.read(text.get(), static_cast<std::streamsize>(size));
    if (file.bad()) throw CsvError(path + ": cannot read: " + strerror(errno));
    try {
        return csvParse(std::string_view(text.get(), static_cast<size_t>(file.gcount())), missing);
    } catch (const CsvError &malformed) {
        throw CsvError(path + ": " + malformed.what());
    }
}

} // namespace khost
