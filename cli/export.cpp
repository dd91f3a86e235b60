/* export.cpp -- the --predict file as CSV, or as a Stata data set of
 * format 118 written here from Stata's description of the format (help
 * dta): every byte of it is made in one string, so that running out of
 * memory is a std::bad_alloc like any other.
 */
#include "export.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "cli.h"

namespace kcli {

namespace {

/* The command's own columns, each with what it holds; the response comes
 * after the third. */
struct ColumnInfo {
    const char *name, *label;
};
const ColumnInfo COLUMNS[] = {{"eta", "linear predictor"},
                              {"mu", "fitted mean"},
                              {"se_mu", "standard error of the fitted mean"},
                              {"pearson", "Pearson residual"},
                              {"deviance", "deviance residual"}};
const size_t RESPONSE_AT = 3;
const char RESPONSE_LABEL[] = "response";
const char NAME_PREFIX[] = "_";

/* Stata's rules for a variable name. */
const int STATA_NAME_MAX = 32; /* characters */
const char *const STATA_RESERVED[] = {"_all", "_b",  "byte", "_coef", "_cons", "double", "float",
                                      "if",   "in",  "int",  "long",  "_n",    "_N",     "_pi",
                                      "_pred", "_rc", "_skip", "strL", "using", "with"};
const long STATA_STR_MAX = 2045; /* str1 ... str2045 are reserved too */
const size_t STR_DIGITS_MAX = 4;

/* Format 118: little-endian ("LSF"), doubles only. */
const char DTA_RELEASE[] = "118";
const char DTA_BYTE_ORDER[] = "LSF";
const char DTA_FILE_LABEL[] = "kestra predictions";
const uint16_t DTA_TYPE_DOUBLE = 65526;
const size_t DTA_NAME_BYTES = 129;  /* variable and value-label names */
const size_t DTA_FORMAT_BYTES = 57;
const size_t DTA_LABEL_BYTES = 321; /* variable labels */
const char DTA_DOUBLE_FORMAT[] = "%10.0g";
const size_t DTA_TIMESTAMP_LENGTH = 17; /* "dd Mon yyyy hh:mm" */
const int DTA_MAP_ENTRIES = 14;
/* The missing value "." of a double, and the largest double Stata takes
 * as a number (above it lie the missing values). */
const uint64_t DTA_MISSING = 0x7FE0000000000000ULL;
const double DTA_MAX_DOUBLE = 8.988465674311579e+307;

/* Characters of a UTF-8 text (its bytes less the continuation bytes). */
int characters(const std::string &text)
{
    int count = 0;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

bool asciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool asciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

/* Why name is no Stata variable name; "" when it is one. */
std::string stataNameFault(const std::string &name)
{
    if (name.empty()) return "it is empty";
    if (characters(name) > STATA_NAME_MAX)
        return "it is longer than " + std::to_string(STATA_NAME_MAX) + " characters";
    if (asciiDigit(name[0])) return "it starts with a digit";
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x80 && !asciiLetter(c) && !asciiDigit(c))
            return std::string("it holds the character \"") + c + "\"";
    for (const char *reserved : STATA_RESERVED)
        if (name == reserved) return "it is a reserved word";
    if (name.size() > 3 && name.size() <= STR_DIGITS_MAX + 3 && name.compare(0, 3, "str") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos && name[3] != '0' &&
        std::stol(name.substr(3)) <= STATA_STR_MAX)
        return "it is a reserved word";
    return "";
}

/* A CSV field as RFC 4180 writes it. */
std::string csvField(const std::string &text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

/* The observation of each data row, NONE for a row outside the sample. */
const size_t NONE = static_cast<size_t>(-1);
std::vector<size_t> observations(const std::vector<size_t> &sampleRows, size_t rows)
{
    std::vector<size_t> observation(rows, NONE);
    for (size_t i = 0; i < sampleRows.size(); ++i) observation[sampleRows[i]] = i;
    return observation;
}

/* The columns of the file, in its order. */
std::vector<const Column *> columnValues(const Result &result)
{
    const ResultPredictions &at = result.predictions;
    return {&at.eta, &at.mu, &at.seMu, &at.y, &at.pearsonResidual, &at.devianceResidual};
}

std::string predictionsCsv(const Result &result, const std::vector<size_t> &sampleRows, size_t rows)
{
    std::string note;
    const std::vector<std::string> names = exportColumns(result.model.response, &note);
    const std::vector<const Column *> columns = columnValues(result);
    const std::vector<size_t> observation = observations(sampleRows, rows);
    std::string text;
    for (size_t v = 0; v < names.size(); ++v) text += (v > 0 ? "," : "") + csvField(names[v]);
    text += "\n";
    const std::string empty(names.size() - 1, ',');
    char cell[64];
    for (size_t r = 0; r < rows; ++r) {
        const size_t i = observation[r];
        if (i == NONE || !result.predictions.present) {
            text += empty + "\n";
            continue;
        }
        for (size_t v = 0; v < columns.size(); ++v) {
            const double value = (*columns[v])[i];
            if (std::isfinite(value)) {
                snprintf(cell, sizeof cell, "%.17g", value);
                text += cell;
            }
            text += v + 1 < columns.size() ? "," : "\n";
        }
    }
    return text;
}

/* The bytes of a Stata data set, little-endian. */
class DtaBytes {
public:
    std::string bytes;

    void text(const char *tag) { bytes += tag; }
    void u8(unsigned value) { bytes += static_cast<char>(value & 0xFF); }
    void u16(uint16_t value)
    {
        for (int b = 0; b < 2; ++b) u8(static_cast<unsigned>(value >> (8 * b)));
    }
    void u64(uint64_t value)
    {
        char little[8];
        for (int b = 0; b < 8; ++b) little[b] = static_cast<char>((value >> (8 * b)) & 0xFF);
        bytes.append(little, sizeof little);
    }
    void f64(double value)
    {
        uint64_t bits = DTA_MISSING;
        if (std::isfinite(value) && std::fabs(value) <= DTA_MAX_DOUBLE) memcpy(&bits, &value, sizeof bits);
        u64(bits);
    }
    /* text in a field of width bytes, padded with NULs */
    void field(const std::string &value, size_t width)
    {
        const std::string cut = value.substr(0, width - 1);
        bytes += cut;
        bytes.append(width - cut.size(), '\0');
    }
    /* Overwrites the 8 bytes at position at with value. */
    void patch(size_t at, uint64_t value)
    {
        for (int b = 0; b < 8; ++b) bytes[at + static_cast<size_t>(b)] = static_cast<char>((value >> (8 * b)) & 0xFF);
    }
};

/* "dd Mon yyyy hh:mm" of the time now (local time, else UTC). */
std::string timestamp()
{
    static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = time(nullptr);
    struct tm parts{};
    if (localtime_r(&now, &parts) == nullptr) gmtime_r(&now, &parts);
    char text[32];
    snprintf(text, sizeof text, "%02d %s %04d %02d:%02d", parts.tm_mday % 100, MONTHS[parts.tm_mon % 12],
             (parts.tm_year + 1900) % 10000, parts.tm_hour % 100, parts.tm_min % 100);
    return text;
}

std::string predictionsDta(const Result &result, const std::vector<size_t> &sampleRows, size_t rows)
{
    std::string note;
    const std::vector<std::string> names = exportColumns(result.model.response, &note);
    std::vector<std::string> labels;
    for (const ColumnInfo &column : COLUMNS) labels.push_back(column.label);
    labels.insert(labels.begin() + RESPONSE_AT, RESPONSE_LABEL);
    const std::vector<const Column *> columns = columnValues(result);
    const std::vector<size_t> observation = observations(sampleRows, rows);
    const size_t K = names.size();

    DtaBytes out;
    const size_t DATA_BYTES = rows * K * sizeof(double);
    out.bytes.reserve(DATA_BYTES + K * (DTA_NAME_BYTES * 2 + DTA_FORMAT_BYTES + DTA_LABEL_BYTES + 4) + 1024);
    out.text("<stata_dta><header><release>");
    out.text(DTA_RELEASE);
    out.text("</release><byteorder>");
    out.text(DTA_BYTE_ORDER);
    out.text("</byteorder><K>");
    out.u16(static_cast<uint16_t>(K));
    out.text("</K><N>");
    out.u64(rows);
    out.text("</N><label>");
    out.u16(static_cast<uint16_t>(strlen(DTA_FILE_LABEL)));
    out.text(DTA_FILE_LABEL);
    out.text("</label><timestamp>");
    const std::string stamp = timestamp();
    out.u8(static_cast<unsigned>(DTA_TIMESTAMP_LENGTH));
    out.bytes.append(stamp, 0, DTA_TIMESTAMP_LENGTH);
    out.text("</timestamp></header>");

    /* each section's place goes into the map: the file's start, the
     * sections, the closing tag and the end */
    std::vector<uint64_t> map = {0};
    const auto section = [&](const char *tag, const std::function<void()> &body) {
        map.push_back(out.bytes.size());
        out.text("<");
        out.text(tag);
        out.text(">");
        body();
        out.text("</");
        out.text(tag);
        out.text(">");
    };
    size_t mapAt = 0;
    section("map", [&] {
        mapAt = out.bytes.size();
        for (int e = 0; e < DTA_MAP_ENTRIES; ++e) out.u64(0);
    });
    section("variable_types", [&] {
        for (size_t v = 0; v < K; ++v) out.u16(DTA_TYPE_DOUBLE);
    });
    section("varnames", [&] {
        for (const std::string &name : names) out.field(name, DTA_NAME_BYTES);
    });
    section("sortlist", [&] {
        for (size_t v = 0; v <= K; ++v) out.u16(0);
    });
    section("formats", [&] {
        for (size_t v = 0; v < K; ++v) out.field(DTA_DOUBLE_FORMAT, DTA_FORMAT_BYTES);
    });
    section("value_label_names", [&] {
        for (size_t v = 0; v < K; ++v) out.field("", DTA_NAME_BYTES);
    });
    section("variable_labels", [&] {
        for (const std::string &label : labels) out.field(label, DTA_LABEL_BYTES);
    });
    section("characteristics", [] {});
    section("data", [&] {
        for (size_t r = 0; r < rows; ++r) {
            const size_t i = observation[r];
            for (const Column *column : columns)
                out.f64(i != NONE && result.predictions.present ? (*column)[i] : NAN);
        }
    });
    section("strls", [] {});
    section("value_labels", [] {});
    map.push_back(out.bytes.size());
    out.text("</stata_dta>");
    map.push_back(out.bytes.size());
    for (size_t e = 0; e < map.size() && e < static_cast<size_t>(DTA_MAP_ENTRIES); ++e)
        out.patch(mapAt + 8 * e, map[e]);
    return std::move(out.bytes);
}

} // namespace

bool exportIsDta(const std::string &path)
{
    const std::string extension = ".dta";
    return path.size() > extension.size() &&
           path.compare(path.size() - extension.size(), extension.size(), extension) == 0;
}

std::vector<std::string> exportColumns(const std::string &response, std::string *note)
{
    note->clear();
    std::vector<std::string> names;
    for (const ColumnInfo &column : COLUMNS) {
        std::string name = column.name;
        while (name == response) name = NAME_PREFIX + name;
        if (name != column.name)
            *note = "--predict: the response is named " + response + ", so the column of the " + column.label +
                    " is named " + name;
        names.push_back(name);
    }
    names.insert(names.begin() + RESPONSE_AT, response);
    return names;
}

void exportCheck(const std::string &path, const std::string &response)
{
    if (path.empty() || !exportIsDta(path)) return;
    std::string note;
    for (const std::string &name : exportColumns(response, &note)) {
        const std::string fault = stataNameFault(name);
        if (fault.empty()) continue;
        throw InputError("--predict " + path + ": the variable \"" + name + "\" cannot be written to a Stata data set: " +
                         fault + " (a Stata name has at most 32 characters, letters, digits and underscores, and does "
                         "not start with a digit); rename it or write a .csv file");
    }
}

std::string exportPredictions(const std::string &path, const Result &result, const std::vector<size_t> &sampleRows,
                              size_t rows)
{
    return exportIsDta(path) ? predictionsDta(result, sampleRows, rows) : predictionsCsv(result, sampleRows, rows);
}

std::string exportCsvField(const std::string &text)
{
    return csvField(text);
}

} // namespace kcli
