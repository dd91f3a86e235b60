// The numbers of Stata 117-119 files decoded straight from the data section
// (cli/dtadata.cpp) against ReadStat's decoding of every value: files
// written here byte by byte (every numeric type, the values at each type's
// limits, missing and tagged missing codes, both byte orders, str# and strL
// beside) read through both routes of statfileRead, cell by cell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "data.h"
#include "dtadata.h"
#include "process.h"
#include "statfile.h"

namespace {

/* Type codes of format 117 and later. */
const uint64_t BYTE = 65530, INT = 65529, LONG = 65528, FLOAT = 65527, DOUBLE = 65526, STRL = 32768;
const uint64_t STR5 = 5;

/* One variable of a written file: row i holds bits[i % size] (a numeric
 * value's bits, in the type's width) or texts[i % size]. */
struct Column {
    std::string name;
    uint64_t code;
    std::vector<uint64_t> bits = {};
    std::vector<std::string> texts = {};
};

/* A file to write: its format, byte order, rows and variables.  The first
 * BYTE variable carries the value-label set "kinds"; declared is the row
 * count the header gives (rows when negative); strlUnclosed leaves each
 * strL text without its closing NUL. */
struct DtaFile {
    int release;
    bool msf;
    size_t rows;
    std::vector<Column> columns;
    long declared = -1;
    bool strlUnclosed = false;
};

/* value in width bytes, in the file's byte order. */
void put(std::string &out, uint64_t value, size_t width, bool msf)
{
    for (size_t i = 0; i < width; ++i) {
        const size_t shift = 8 * (msf ? width - 1 - i : i);
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

/* text in a field of width bytes, NUL-padded. */
void putField(std::string &out, const std::string &text, size_t width)
{
    out += text.substr(0, width);
    out.append(width - std::min(width, text.size()), '\0');
}

uint64_t codeWidth(uint64_t code)
{
    switch (code) {
    case BYTE: return 1;
    case INT: return 2;
    case LONG: case FLOAT: return 4;
    case DOUBLE: case STRL: return 8;
    default: return code;
    }
}

/* The file's bytes, laid out as StataCorp's description of formats 117,
 * 118 and 119 has them. */
std::string dtaBytes(const DtaFile &file)
{
    const bool wide = file.release >= 118, msf = file.msf;
    const size_t k = file.columns.size(), nameField = wide ? 129 : 33;
    const uint64_t declared = file.declared < 0 ? file.rows : static_cast<uint64_t>(file.declared);
    std::string out = "<stata_dta><header><release>" + std::to_string(file.release) + "</release><byteorder>" +
                      (msf ? "MSF" : "LSF") + "</byteorder><K>";
    put(out, k, file.release == 119 ? 4 : 2, msf);
    out += "</K><N>";
    put(out, declared, wide ? 8 : 4, msf);
    out += "</N><label>";
    put(out, 0, wide ? 2 : 1, msf);
    out += "</label><timestamp>";
    put(out, 0, 1, msf);
    out += "</timestamp></header>";
    std::vector<uint64_t> map(14, 0);
    map[1] = out.size();
    out += "<map>" + std::string(14 * 8, '\0') + "</map>";
    map[2] = out.size();
    out += "<variable_types>";
    for (const Column &column : file.columns) put(out, column.code, 2, msf);
    out += "</variable_types>";
    map[3] = out.size();
    out += "<varnames>";
    for (const Column &column : file.columns) putField(out, column.name, nameField);
    out += "</varnames>";
    map[4] = out.size();
    out += "<sortlist>" + std::string((k + 1) * (file.release == 119 ? 4 : 2), '\0') + "</sortlist>";
    map[5] = out.size();
    out += "<formats>";
    for (const Column &column : file.columns) putField(out, column.texts.empty() ? "%9.0g" : "%9s", wide ? 57 : 49);
    out += "</formats>";
    map[6] = out.size();
    out += "<value_label_names>";
    bool labelled = false;
    for (const Column &column : file.columns) {
        const bool first = column.code == BYTE && !labelled;
        labelled = labelled || first;
        putField(out, first ? "kinds" : "", nameField);
    }
    out += "</value_label_names>";
    map[7] = out.size();
    out += "<variable_labels>" + std::string(k * (wide ? 321 : 81), '\0') + "</variable_labels>";
    map[8] = out.size();
    out += "<characteristics></characteristics>";
    map[9] = out.size();
    out += "<data>";
    std::string strls;
    for (size_t i = 0; i < file.rows; ++i) {
        for (size_t v = 0; v < k; ++v) {
            const Column &column = file.columns[v];
            if (column.code == STRL) {
                // (v, o) of the row's text in <strls>, (0, 0) for "".
                const std::string &text = column.texts[i % column.texts.size()];
                const uint64_t var = text.empty() ? 0 : v + 1, obs = text.empty() ? 0 : i + 1;
                put(out, var, wide ? 2 : 4, msf);
                put(out, obs, wide ? 6 : 4, msf);
                if (text.empty()) continue;
                strls += "GSO";
                put(strls, var, 4, msf);
                put(strls, obs, wide ? 8 : 4, msf);
                put(strls, 130, 1, msf); /* ASCII, NUL-terminated */
                const std::string contents = file.strlUnclosed ? text : text + '\0';
                put(strls, contents.size(), 4, msf);
                strls += contents;
            } else if (!column.texts.empty()) {
                putField(out, column.texts[i % column.texts.size()], static_cast<size_t>(column.code));
            } else {
                put(out, column.bits[i % column.bits.size()], static_cast<size_t>(codeWidth(column.code)), msf);
            }
        }
    }
    out += "</data>";
    map[10] = out.size();
    out += "<strls>" + strls + "</strls>";
    map[11] = out.size();
    out += "<value_labels>";
    if (labelled) {
        // "kinds": 1 "low", 2 "high".
        const std::string texts("low\0high\0", 9);
        std::string table;
        put(table, 2, 4, msf);
        put(table, texts.size(), 4, msf);
        put(table, 0, 4, msf);
        put(table, 4, 4, msf);
        put(table, 1, 4, msf);
        put(table, 2, 4, msf);
        table += texts;
        out += "<lbl>";
        put(out, table.size(), 4, msf);
        putField(out, "kinds", nameField);
        out += std::string(3, '\0') + table + "</lbl>";
    }
    out += "</value_labels>";
    map[12] = out.size();
    out += "</stata_dta>";
    map[13] = out.size();
    std::string entries;
    for (uint64_t entry : map) put(entries, entry, 8, msf);
    out.replace(map[1] + strlen("<map>"), entries.size(), entries);
    return out;
}

// Each type's values at its limits: the largest and smallest nonmissing
// ones, ".", ".a", ".z", what lies outside Stata's range, and values
// between; floats and doubles also infinities, NaNs, -0 and a denormal.
const std::vector<uint64_t> BYTES = {0x81, 0x00, 0x64, 0x65, 0x66, 0x7f, 0x80, 0x25};
const std::vector<uint64_t> INTS = {0x8001, 0x7fe4, 0x7fe5, 0x7fe6, 0x7fff, 0x8000, 0x04d2};
const std::vector<uint64_t> LONGS = {0x80000001, 0x7fffffe4, 0x7fffffe5, 0x7fffffe6,
                                     0x7fffffff, 0x80000000, 0xfffffffe};
const std::vector<uint64_t> FLOATS = {0x7effffff, 0x7f000000, 0x7f000800, 0x7f00d000, 0x7f800000, 0xff800000,
                                      0x7fc00000, 0xffc00000, 0x3fc00000, 0x80000000, 0x00000001, 0xfeffffff};
const std::vector<uint64_t> DOUBLES = {0x7fdfffffffffffff, 0x7fe0000000000000, 0x7fe0010000000000,
                                       0x7fe01a0000000000, 0x7ff0000000000000, 0xfff0000000000000,
                                       0xfff8000000000000, 0x4003147ae147ae14, 0x8000000000000000,
                                       0x0000000000000001, 0xffefffffffffffff};
const std::vector<std::string> SHORT_TEXTS = {"alpha", "be", "", "gam"};
const std::vector<std::string> LONG_TEXTS = {"a text longer than a str# holds", "", "x"};

/* Which text variables a file has beside its numbers. */
enum Texts { NUMBERS_ONLY, WITH_STR, WITH_STR_AND_STRL };

std::vector<Column> everyType(Texts texts)
{
    std::vector<Column> columns = {{"b", BYTE, BYTES}, {"i", INT, INTS},     {"l", LONG, LONGS},
                                   {"f", FLOAT, FLOATS}, {"d", DOUBLE, DOUBLES}};
    if (texts != NUMBERS_ONLY) columns.insert(columns.begin() + 2, {"s", STR5, {}, SHORT_TEXTS});
    if (texts == WITH_STR_AND_STRL) columns.push_back({"t", STRL, {}, LONG_TEXTS});
    return columns;
}

/* What one route makes of a file: the data set, or the refusal. */
struct Outcome {
    kcli::Dataset data;
    std::string refusal;
};

Outcome readRoute(const std::string &path, const std::vector<std::string> &keep, kcli::StatfileRoute route)
{
    kcli::ReadOptions options;
    options.keep = keep;
    Outcome outcome;
    try {
        outcome.data = kcli::statfileRead(path, options, route);
    } catch (const kcli::InputError &refusal) {
        outcome.refusal = refusal.what();
    }
    return outcome;
}

/* Whether two columns hold the same doubles, bit for bit. */
bool sameBits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void expectSameData(const kcli::Dataset &direct, const kcli::Dataset &readstat)
{
    ASSERT_EQ(direct.names, readstat.names);
    EXPECT_EQ(direct.rows, readstat.rows);
    EXPECT_EQ(direct.levels, readstat.levels);
    EXPECT_EQ(direct.labels, readstat.labels);
    EXPECT_EQ(direct.textAt, readstat.textAt);
    for (size_t v = 0; v < direct.names.size(); ++v)
        EXPECT_TRUE(sameBits(direct.columns[v], readstat.columns[v])) << direct.names[v];
}

struct RouteCase {
    const char *what;
    DtaFile file;
    std::vector<std::string> keep; /* empty: every variable */
    bool layout;                   /* dtadataLayout takes the file */
    const char *refusal;           /* "": the file reads; else a part of both routes' refusal */
    size_t cutInRows = 0;          /* when not 0: the file ends this many bytes into its rows */
};

TEST(DtaData, BothRoutesReadTheSameDataSet)
{
    const size_t ROWS = 13;
    const size_t BLOCK_CROSSING_ROWS = 30000; /* rows of 24 bytes: several of the decoder's blocks */
    DtaFile nonAscii = {117, false, ROWS, everyType(NUMBERS_ONLY)};
    nonAscii.columns[3].name = "caf\xe9"; /* Windows-1252: the parser's name is UTF-8 */
    DtaFile overcounted = {118, false, ROWS, everyType(WITH_STR_AND_STRL)};
    overcounted.declared = ROWS + 1;
    DtaFile unclosed = {117, true, ROWS, everyType(WITH_STR_AND_STRL)};
    unclosed.strlUnclosed = true;
    const RouteCase cases[] = {
        {"118, LSF, str# and strL", {118, false, ROWS, everyType(WITH_STR_AND_STRL)}, {}, true, ""},
        {"118, MSF, str# and strL", {118, true, ROWS, everyType(WITH_STR_AND_STRL)}, {}, true, ""},
        {"118, LSF, numbers only", {118, false, ROWS, everyType(NUMBERS_ONLY)}, {}, true, ""},
        {"118, MSF, numbers only", {118, true, ROWS, everyType(NUMBERS_ONLY)}, {}, true, ""},
        {"117, LSF, str# and strL", {117, false, ROWS, everyType(WITH_STR_AND_STRL)}, {}, true, ""},
        {"117, MSF, numbers only", {117, true, ROWS, everyType(NUMBERS_ONLY)}, {}, true, ""},
        {"119, LSF, numbers only", {119, false, ROWS, everyType(NUMBERS_ONLY)}, {}, true, ""},
        {"119, MSF, str#", {119, true, ROWS, everyType(WITH_STR)}, {}, true, ""},
        {"numbers kept, the texts beside skipped", {118, true, ROWS, everyType(WITH_STR_AND_STRL)},
         {"d", "b", "nosuch"}, true, ""},
        {"a str# kept beside numbers", {118, false, ROWS, everyType(WITH_STR_AND_STRL)}, {"f", "s", "l"}, true, ""},
        {"a strL kept beside a number", {118, true, ROWS, everyType(WITH_STR_AND_STRL)}, {"t", "i"}, true, ""},
        {"nothing kept: the rows still count", {118, false, ROWS, everyType(WITH_STR)}, {"nosuch"}, true, ""},
        {"rows across the decoder's blocks", {118, false, BLOCK_CROSSING_ROWS, everyType(WITH_STR)}, {"b", "d"},
         true, ""},
        {"rows across the blocks, a text kept", {118, true, BLOCK_CROSSING_ROWS, everyType(WITH_STR)}, {}, true, ""},
        {"no rows", {118, false, 0, everyType(WITH_STR_AND_STRL)}, {}, true, ""},
        {"a name the parser spells otherwise", nonAscii, {}, true, ""},
        {"more rows declared than held", overcounted, {}, false, "the file is truncated or damaged"},
        {"a strL text without its closing NUL", unclosed, {"b"}, true,
         "the file is truncated or damaged (the text of a strL does not end with a NUL)"},
        {"cut inside the rows", {118, false, ROWS, everyType(WITH_STR)}, {}, false,
         "the file is truncated or damaged (it does not end with </stata_dta>)", 100},
    };
    TempDir dir;
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = dtaBytes(c.file);
        if (c.cutInRows != 0) bytes.resize(bytes.find("<data>") + strlen("<data>") + c.cutInRows);
        const std::string path = dir.write("case.dta", bytes);

        kcli::DtadataLayout layout;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(kcli::dtadataLayout(fd, bytes.size(), &layout), c.layout);
        close(fd);

        const Outcome direct = readRoute(path, c.keep, kcli::STATFILE_DIRECT);
        const Outcome readstat = readRoute(path, c.keep, kcli::STATFILE_READSTAT);
        EXPECT_EQ(direct.refusal, readstat.refusal);
        if (*c.refusal != '\0') {
            EXPECT_NE(readstat.refusal.find(c.refusal), std::string::npos) << readstat.refusal;
            continue;
        }
        ASSERT_EQ(readstat.refusal, "");
        EXPECT_EQ(readstat.data.rows, c.file.rows);
        expectSameData(direct.data, readstat.data);
    }
}

TEST(DtaData, TheDecoderGivesReadStatsValuesOfEveryNumericType)
{
    // The decoder alone, on every numeric variable of each format and byte
    // order, against the column ReadStat decodes; the values themselves
    // show that the two do not agree by both missing everything.
    const size_t ROWS = 25;
    const int RELEASES[] = {117, 118, 119};
    TempDir dir;
    for (int release : RELEASES) {
        for (bool msf : {false, true}) {
            SCOPED_TRACE(std::to_string(release) + (msf ? " MSF" : " LSF"));
            const DtaFile file = {release, msf, ROWS, everyType(WITH_STR)};
            const std::string path = dir.write("decode.dta", dtaBytes(file));
            const Outcome readstat = readRoute(path, {}, kcli::STATFILE_READSTAT);
            ASSERT_EQ(readstat.refusal, "");
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            kcli::DtadataLayout layout;
            ASSERT_TRUE(kcli::dtadataLayout(fd, readFile(path).size(), &layout));
            EXPECT_EQ(layout.rows, ROWS);
            std::vector<std::vector<double>> columns(file.columns.size());
            std::vector<kcli::DtadataTarget> targets;
            for (size_t v = 0; v < file.columns.size(); ++v)
                if (layout.types[v] != kcli::DTADATA_TEXT) targets.push_back({v, &columns[v]});
            EXPECT_TRUE(kcli::dtadataDecode(fd, layout, targets));
            close(fd);
            for (const kcli::DtadataTarget &target : targets)
                EXPECT_TRUE(sameBits(*target.column, readstat.data.columns[target.variable]))
                    << file.columns[target.variable].name;
            // b: -127, 0, 100, then ".", ".a", ".z"; d: the largest double
            // Stata holds, then its ".".
            const std::vector<double> &b = columns[0], &d = columns[5]; /* b, i, s, l, f, d */
            EXPECT_EQ(b[0], -127.0);
            EXPECT_EQ(b[2], 100.0);
            EXPECT_TRUE(std::isnan(b[3]) && std::isnan(b[4]) && std::isnan(b[5]));
            EXPECT_EQ(d[0], 8.988465674311579e307);
            EXPECT_TRUE(std::isnan(d[1]));
        }
    }
}

} // namespace
