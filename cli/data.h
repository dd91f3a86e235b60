/* data.h -- a data set for the kestra command: named columns of numbers
 * read from a CSV file or from a Stata, SPSS or SAS file.
 */
#ifndef KESTRA_CLI_DATA_H
#define KESTRA_CLI_DATA_H

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kcli {

/* How to read a data file.  delimiter 0: a CSV's delimiter (comma,
 * semicolon or tab) is the one its header line holds most often outside
 * quotes (comma when it holds none).  missing: further CSV cells that hold
 * a missing value ("--na"), beyond the empty cell, ".", "NA", "NaN" (any
 * case) and Stata's ".a" to ".z"; each is matched as it stands, without
 * the blanks around the cell, in text columns too.  keep: the names of the
 * columns to keep (the variables a model uses); empty keeps every column.
 * A name in keep that the file does not have is no error here. */
struct ReadOptions {
    char delimiter = 0;
    std::vector<std::string> missing;
    std::vector<std::string> keep;
    /* threads a large CSV file is read with (0: the plug-in's count,
     * KESTRA_THREADS or the available cores; 1: one); what is read and
     * every refusal are the same whatever the count */
    int threads = 0;
    /* the fewest bytes a thread reads (0: CSV_SEGMENT_BYTES); tests make
     * it small to split small files */
    size_t segmentBytes = 0;
};

/* Columns of one data set, all of rows values; names, columns, levels,
 * labels and textAt have one entry per column.
 *
 * A numeric column holds its numbers in columns[v], NaN where missing;
 * levels[v] is empty and textAt[v] is "".  A column that holds text (a
 * string variable of a statistical file, or a CSV column with any cell
 * that is neither a number nor a missing code) has its distinct texts in
 * levels[v], in the order they first occur, and columns[v][i] is the
 * 0-based index of row i's text in levels[v] (NaN where missing);
 * textAt[v] says where its first text is, for messages: the CSV file's
 * line and column ("line 3, column 2: \"white\""), the statistical file's
 * row ("row 3: \"white\"", or "a string variable" when it holds no text).
 * labels[v] holds the value labels of a numeric column (Stata and SPSS
 * files; empty when it has none). */
struct Dataset {
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
    std::vector<std::vector<std::string>> levels;
    std::vector<std::map<double, std::string>> labels;
    std::vector<std::string> textAt;
    size_t rows = 0;

    bool isText(size_t v) const { return !textAt[v].empty(); }
};

/* Reads the data file at path, by its extension: .dta (Stata), .sav and
 * .zsav (SPSS), .por (SPSS portable), .sas7bdat (SAS), .xpt (SAS
 * transport); any other name is read as CSV: a header row of names, then
 * one row per observation; fields may be quoted, with doubled quotes and
 * delimiters or line ends inside; a UTF-8 byte-order mark and CRLF line
 * ends are accepted; an empty first name heads a column of row names (R's
 * write.csv), which is left out.  A CSV cell is a number when strtod reads
 * all of it, finite (blanks around it and a leading '+' allowed); a cell
 * that is neither a number nor a missing code makes its column text.  A
 * cell that strtod reads whole as an infinity (1e309, out of range, or
 * "inf") is one of the texts of a column that has other text, and is
 * refused with its line and column in a column that has none.
 * Every kind of missing value of the statistical formats is missing, and
 * Stata's empty string.  Only the columns in options.keep are stored, in
 * the file's order.  Throws InputError naming the file and the problem: a
 * path that is not a regular file (a folder, a device, a pipe), columns
 * too large for memory ("not enough memory to read PATH", said as soon as
 * the first rows show it), a statistical file that is truncated or
 * damaged ("PATH: the file is truncated or damaged (...)"), a CSV record
 * with another number of fields than the header ("line 7 has 3 fields,
 * the header has 4"), a quote out of place or a NUL byte (with its line
 * and column), an empty or repeated name. */
Dataset dataRead(const std::string &path, const ReadOptions &options = ReadOptions());

/* What dataRead reads path as, by its extension, when it is a statistical
 * file ("a Stata data set (.dta)", "an SPSS system file (.sav)", ...), or
 * null for CSV. */
const char *dataStatisticalFormat(const std::string &path);

/* Index of the column called name, or -1. */
int dataFind(const Dataset &data, const std::string &name);

/* The numeric column called name; throws InputError when there is none or
 * it holds text.  role names the use in the message ("--weight"). */
const std::vector<double> &dataColumn(const Dataset &data, const std::string &name,
                                      const std::string &role);

/* ------------------------------------------------------------------------ */
/* What the two readers share (the CSV reader, csvfile.cpp; the reader of
 * the statistical formats, statfile.cpp): the file's checks, the names,
 * room for the rows, the level codes of text columns, and how a message
 * shows a cell. */

const double DATA_MISSING = std::numeric_limits<double>::quiet_NaN(); /* a missing value in a column */

/* The size of the data file at path.  Anything but a regular file is
 * refused before it is opened: a device such as /dev/zero never ends, and
 * a pipe may wait for a writer forever.  Throws InputError. */
uintmax_t dataFileSize(const std::string &path);

/* "not enough memory to read PATH". */
std::string dataNoMemory(const std::string &path);

/* Refuses an empty name and a name given twice; the first skip names are
 * not checked (a CSV's column of row names). */
void dataCheckNames(const std::vector<std::string> &names, size_t skip, const std::string &path);

/* Whether the column called name is kept: every column when keep is empty. */
bool dataIsKept(const std::unordered_set<std::string> &keep, const std::string &name);

/* The rows to make room for when rows have taken bytesRead of a file of
 * fileSize bytes: a first block, then the rows the bytes left would hold
 * at the rate so far, with a margin. */
double dataRowsExpected(size_t rows, uintmax_t bytesRead, uintmax_t fileSize);

/* Makes room for rows in every column.  The room is first taken in one
 * block without throwing and given back: a request too large for the
 * machine is refused as such (a throwing allocation of that size ends a
 * program built with AddressSanitizer), and the columns then take theirs.
 * Throws InputError (dataNoMemory). */
void dataReserveRows(std::vector<std::vector<double>> &columns, double rows, const std::string &path);

/* A cell's text for a message, in quotes, on one line and cut to a
 * readable length with its length (echoQuoted). */
std::string dataMessageText(std::string_view text);

/* The distinct texts of one text column, in the order they first occur,
 * and the index of each. */
struct DataLevels {
    std::vector<std::string> texts;
    std::unordered_map<std::string, size_t> index;
    std::string key; /* the text looked up, kept to reuse its buffer */

    /* The index of text, taken by a new level if it is new. */
    double code(std::string_view text)
    {
        key.assign(text.data(), text.size());
        auto found = index.find(key);
        if (found != index.end()) return static_cast<double>(found->second);
        size_t next = texts.size();
        index.emplace(key, next);
        texts.push_back(key);
        return static_cast<double>(next);
    }
};

} // namespace kcli

#endif
