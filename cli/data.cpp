/* data.cpp -- the command's data set: which reader a file goes to (the CSV
 * reader, csvfile.cpp, or the reader of the statistical formats,
 * statfile.cpp), the rules the two share, and the look-up of a column.
 * Text turns into typed columns once, in the readers: numbers (NaN where
 * missing), the level codes of text columns, the value labels of labelled
 * ones.  Only a regular file is read, and only whole.
 */
#include "data.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>

#include "cli.h"
#include "csvfile.h"
#include "echo.h"
#include "statfile.h"

namespace kcli {

namespace {

/* Room for the rows.  The kept columns grow to the rows the file is
 * expected to hold, judged from the bytes its first rows took, so that a
 * column is not copied as it doubles and a file whose columns cannot be
 * held is refused when that is first seen rather than at its end. */
const size_t FIRST_ROWS = 1024;   /* room taken before the first estimate */
const double ROWS_MARGIN = 1.05;  /* the estimate's allowance for longer rows ahead */
const size_t GROWTH_DIVISOR = 4;  /* a column that outgrows its estimate grows by a quarter at least */

const size_t MESSAGE_TEXT_MAX = 40; /* characters of a cell shown in a message */

} // namespace

std::string dataNoMemory(const std::string &path)
{
    return "not enough memory to read " + path;
}

void dataCheckNames(const std::vector<std::string> &names, size_t skip, const std::string &path)
{
    std::set<std::string> seen;
    for (size_t v = skip; v < names.size(); ++v) {
        const std::string &name = names[v];
        if (name.empty())
            throw InputError(path + ": column " + std::to_string(v + 1) + " has no name");
        if (!seen.insert(name).second)
            throw InputError(path + ": two columns are called \"" + name + "\"");
    }
}

bool dataIsKept(const std::unordered_set<std::string> &keep, const std::string &name)
{
    return keep.empty() || keep.count(name) != 0;
}

uintmax_t dataFileSize(const std::string &path)
{
    namespace fs = std::filesystem;
    std::error_code failure;
    fs::file_status status = fs::status(path, failure);
    switch (status.type()) {
    case fs::file_type::regular: break;
    case fs::file_type::not_found: throw InputError(path + ": no such file");
    case fs::file_type::directory: throw InputError(path + ": is a folder, not a data file");
    case fs::file_type::character:
    case fs::file_type::block: throw InputError(path + ": is a device, not a data file");
    case fs::file_type::fifo: throw InputError(path + ": is a pipe, not a data file");
    case fs::file_type::socket: throw InputError(path + ": is a socket, not a data file");
    default:
        if (failure) throw InputError(path + ": cannot read: " + failure.message());
        throw InputError(path + ": is not a regular file");
    }
    uintmax_t size = fs::file_size(path, failure);
    if (failure) throw InputError(path + ": cannot read: " + failure.message());
    return size;
}

double dataRowsExpected(size_t rows, uintmax_t bytesRead, uintmax_t fileSize)
{
    if (rows < FIRST_ROWS || bytesRead == 0) return static_cast<double>(FIRST_ROWS);
    double perRow = static_cast<double>(bytesRead) / static_cast<double>(rows);
    double ahead = fileSize > bytesRead ? static_cast<double>(fileSize - bytesRead) / perRow : 0.0;
    double expected = static_cast<double>(rows) + ahead * ROWS_MARGIN;
    return std::max(expected, static_cast<double>(rows + rows / GROWTH_DIVISOR));
}

void dataReserveRows(std::vector<std::vector<double>> &columns, double rows, const std::string &path)
{
    if (columns.empty()) return;
    const double limit = static_cast<double>(std::numeric_limits<size_t>::max() / 2 / sizeof(double));
    double total = rows * static_cast<double>(columns.size());
    if (!(total < limit)) throw InputError(dataNoMemory(path));
    {
        std::unique_ptr<double[]> probe(new (std::nothrow) double[static_cast<size_t>(total)]);
        if (!probe) throw InputError(dataNoMemory(path));
    }
    for (std::vector<double> &column : columns) column.reserve(static_cast<size_t>(rows));
}

std::string dataMessageText(std::string_view text)
{
    return echoQuoted(std::string(text), MESSAGE_TEXT_MAX);
}

Dataset dataRead(const std::string &path, const ReadOptions &options)
{
    try {
        return statfileFormat(path) != nullptr ? statfileRead(path, options) : csvfileRead(path, options);
    } catch (const std::bad_alloc &) {
        throw InputError(dataNoMemory(path));
    } catch (const std::length_error &) {
        throw InputError(dataNoMemory(path));
    }
}

const char *dataStatisticalFormat(const std::string &path)
{
    return statfileFormat(path);
}

int dataFind(const Dataset &data, const std::string &name)
{
    for (size_t v = 0; v < data.names.size(); ++v)
        if (data.names[v] == name) return static_cast<int>(v);
    return -1;
}

const std::vector<double> &dataColumn(const Dataset &data, const std::string &name,
                                      const std::string &role)
{
    int v = dataFind(data, name);
    if (v < 0) throw InputError(role + ": no variable " + echoQuoted(name) + " in the data");
    size_t index = static_cast<size_t>(v);
    if (!data.textAt[index].empty())
        throw InputError(role + ": variable " + echoQuoted(name) + " is not numeric (" +
                         data.textAt[index] + ")");
    return data.columns[index];
}

} // namespace kcli
