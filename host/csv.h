/* csv.h -- reading a data set from comma-separated text: a header row of
 * variable names, then one row of numbers per observation.
 */
#ifndef KESTRA_HOST_CSV_H
#define KESTRA_HOST_CSV_H

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace khost {

/* A malformed file; the message names the line (and column) at fault. */
struct CsvError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/* A data set read from CSV: names[v] heads columns[v], one value per
 * observation; every column has the same length. */
struct CsvTable {
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
};

/* Splits CSV text into records of fields.  Fields are separated by commas
 * and records by LF, CRLF or CR; a field in double quotes may hold commas,
 * line ends and "" for one quote; blanks around a field are dropped; a
 * record with no characters at all is skipped.  line[i] is the line on which
 * record i starts.  Throws CsvError on an unterminated quoted field, text
 * after a closing quote, a quote inside an unquoted field, or a NUL byte in
 * a field (the message names its line and column). */
std::vector<std::vector<std::string>> csvRecords(std::string_view text,
                                                 std::vector<int> *line = nullptr);

/* Parses CSV text into a table: the first record names the variables, each
 * later record is one observation with one field per name.  A field that is
 * one of Stata's missing codes (empty, ".", ".a" to ".z") holds missing;
 * any other field must be a finite number in full, as the command's reader
 * reads one (cellNumber).  Throws CsvError when there is no header, a record has another
 * number of fields than the header, or a field is not a number. */
CsvTable csvParse(std::string_view text, double missing);

/* Reads and parses the file at path (as csvParse); messages start with the
 * path.  Throws CsvError also when the file cannot be read: it is not a
 * regular file, or it is larger than the memory that can be had. */
CsvTable csvRead(const std::string &path, double missing);

} // namespace khost

#endif
