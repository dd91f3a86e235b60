/* data.cpp -- reading the command's data set: CSV through the host
 * stand-in's record splitter, the statistical formats through ReadStat.
 */
#include "data.h"

#include <readstat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "cli.h"
#include "csv.h"

namespace kcli {

namespace {

const double MISSING = std::numeric_limits<double>::quiet_NaN();
const char MISSING_CELL[] = "."; /* a CSV cell holding a missing value */

std::string lowercase(std::string text)
{
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

/* The value of one CSV cell: missing for "" or "."; otherwise the number
 * the cell holds in full, and false when it holds anything else. */
bool cellNumber(const std::string &cell, double *value)
{
    if (cell.empty() || cell == MISSING_CELL) {
        *value = MISSING;
        return true;
    }
    const char *start = cell.c_str();
    char *end = nullptr;
    errno = 0;
    double number = strtod(start, &end);
    if (end == start || *end != '\0' || !std::isfinite(number)) return false;
    *value = number;
    return true;
}

void checkNames(const Dataset &data, const std::string &path)
{
    std::set<std::string> seen;
    for (size_t v = 0; v < data.names.size(); ++v) {
        const std::string &name = data.names[v];
        if (name.empty())
            throw InputError(path + ": column " + std::to_string(v + 1) + " has no name");
        if (!seen.insert(name).second)
            throw InputError(path + ": two columns are called \"" + name + "\"");
    }
}

std::string readText(const std::string &path)
{
    std::error_code failure;
    if (!std::filesystem::exists(path, failure))
        throw InputError(path + ": no such file");
    if (std::filesystem::is_directory(path, failure))
        throw InputError(path + ": is a folder, not a data file");
    std::ifstream file(path, std::ios::binary);
    if (!file) throw InputError(path + ": cannot read: " + strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Dataset readCsv(const std::string &path)
{
    std::string text = readText(path);
    std::vector<int> lines;
    std::vector<std::vector<std::string>> records;
    try {
        records = khost::csvRecords(text, &lines);
    } catch (const khost::CsvError &malformed) {
        throw InputError(path + ": " + malformed.what());
    }
    if (records.empty()) throw InputError(path + ": empty file, no header row");
    Dataset data;
    data.names = records[0];
    const size_t width = data.names.size();
    data.columns.assign(width, {});
    data.textAt.assign(width, "");
    for (size_t r = 1; r < records.size(); ++r) {
        const std::vector<std::string> &fields = records[r];
        if (fields.size() != width)
            throw InputError(path + ": line " + std::to_string(lines[r]) + " has " +
                             std::to_string(fields.size()) + " fields, the header has " +
                             std::to_string(width));
        for (size_t v = 0; v < width; ++v) {
            double value = MISSING;
            if (!cellNumber(fields[v], &value) && data.textAt[v].empty())
                data.textAt[v] = "line " + std::to_string(lines[r]) + " holds \"" + fields[v] + "\"";
            data.columns[v].push_back(value);
        }
    }
    data.rows = records.size() - 1;
    checkNames(data, path);
    return data;
}

/* ------------------------------------------------------------------------ */
/* ReadStat: the parser calls back once for the file, once per variable and
 * once per value. */

struct StatContext {
    Dataset data;
    long declaredRows = -1;
};

extern "C" int statMetadata(readstat_metadata_t *metadata, void *ctx)
{
    StatContext *context = static_cast<StatContext *>(ctx);
    context->declaredRows = readstat_get_row_count(metadata);
    return READSTAT_HANDLER_OK;
}

extern "C" int statVariable(int index, readstat_variable_t *variable, const char *, void *ctx)
{
    StatContext *context = static_cast<StatContext *>(ctx);
    Dataset &data = context->data;
    const char *name = readstat_variable_get_name(variable);
    data.names.push_back(name != nullptr ? name : "");
    data.columns.emplace_back();
    bool numeric = readstat_variable_get_type_class(variable) == READSTAT_TYPE_CLASS_NUMERIC;
    data.textAt.push_back(numeric ? "" : "it holds text");
    if (context->declaredRows > 0)
        data.columns.back().reserve(static_cast<size_t>(context->declaredRows));
    (void)index;
    return READSTAT_HANDLER_OK;
}

extern "C" int statValue(int row, readstat_variable_t *variable, readstat_value_t value, void *ctx)
{
    StatContext *context = static_cast<StatContext *>(ctx);
    Dataset &data = context->data;
    size_t v = static_cast<size_t>(readstat_variable_get_index(variable));
    size_t r = static_cast<size_t>(row);
    if (v >= data.columns.size()) return READSTAT_HANDLER_ABORT;
    std::vector<double> &column = data.columns[v];
    if (column.size() <= r) column.resize(r + 1, MISSING);
    if (!data.textAt[v].empty() || readstat_value_is_missing(value, variable)) return READSTAT_HANDLER_OK;
    double number = readstat_double_value(value);
    column[r] = std::isfinite(number) ? number : MISSING;
    if (data.rows < r + 1) data.rows = r + 1;
    return READSTAT_HANDLER_OK;
}

typedef readstat_error_t (*StatParse)(readstat_parser_t *, const char *, void *);

/* The ReadStat parser for the file's extension, or null for CSV. */
StatParse statParser(const std::string &path)
{
    std::string ext = lowercase(std::filesystem::path(path).extension().string());
    if (ext == ".dta") return readstat_parse_dta;
    if (ext == ".sav" || ext == ".zsav") return readstat_parse_sav;
    if (ext == ".por") return readstat_parse_por;
    if (ext == ".sas7bdat") return readstat_parse_sas7bdat;
    if (ext == ".xpt") return readstat_parse_xport;
    return nullptr;
}

Dataset readStat(const std::string &path, StatParse parse)
{
    readText(path); /* the same messages as CSV for a missing or unreadable file */
    StatContext context;
    readstat_parser_t *parser = readstat_parser_init();
    if (parser == nullptr) throw InputError(path + ": cannot start the file reader");
    readstat_set_metadata_handler(parser, statMetadata);
    readstat_set_variable_handler(parser, statVariable);
    readstat_set_value_handler(parser, statValue);
    readstat_error_t failure = parse(parser, path.c_str(), &context);
    readstat_parser_free(parser);
    if (failure != READSTAT_OK)
        throw InputError(path + ": cannot read: " + readstat_error_message(failure));
    Dataset &data = context.data;
    if (context.declaredRows > 0 && data.rows < static_cast<size_t>(context.declaredRows))
        data.rows = static_cast<size_t>(context.declaredRows);
    for (std::vector<double> &column : data.columns) column.resize(data.rows, MISSING);
    checkNames(data, path);
    return data;
}

} // namespace

Dataset dataRead(const std::string &path)
{
    StatParse parse = statParser(path);
    return parse != nullptr ? readStat(path, parse) : readCsv(path);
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
    if (v < 0) throw InputError(role + ": no variable \"" + name + "\" in the data");
    size_t index = static_cast<size_t>(v);
    if (!data.textAt[index].empty())
        throw InputError(role + ": variable \"" + name + "\" is not numeric (" +
                         data.textAt[index] + ")");
    return data.columns[index];
}

} // namespace kcli
