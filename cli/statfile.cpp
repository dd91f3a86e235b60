/* statfile.cpp -- the command's reader of the statistical formats (Stata,
 * SPSS, SAS) through ReadStat, into typed columns: numbers (NaN for every
 * kind of missing value), the level codes of string variables, the value
 * labels of labelled ones.  A file cut short is refused wherever its frame
 * lets that be seen, as ReadStat itself reads some such files as shorter
 * data sets without complaint.
 */
#include "statfile.h"

#include <fcntl.h>
#include <readstat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "cell.h"
#include "cli.h"
#include "dtadata.h"

namespace kcli {

namespace {

std::string lowercase(std::string text)
{
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

/* The refusal of a file whose content ends too early or does not hold
 * together; detail says what was found. */
InputError damaged(const std::string &path, const std::string &detail)
{
    return InputError(path + ": the file is truncated or damaged (" + detail + ")");
}

/* An open data file, closed when it goes. */
typedef std::unique_ptr<FILE, int (*)(FILE *)> DataFile;

DataFile openData(const std::string &path)
{
    DataFile file(fopen(path.c_str(), "rb"), fclose);
    if (!file) throw InputError(path + ": cannot read: " + strerror(errno));
    return file;
}

/* Up to count bytes of file from offset (fewer where the file ends). */
std::string bytesAt(FILE *file, uintmax_t offset, size_t count)
{
    std::string bytes(count, '\0');
    size_t got = 0;
    if (offset <= static_cast<uintmax_t>(std::numeric_limits<long>::max()) &&
        fseek(file, static_cast<long>(offset), SEEK_SET) == 0)
        got = fread(&bytes[0], 1, count, file);
    bytes.resize(got);
    return bytes;
}

/* ------------------------------------------------------------------------ */
/* ReadStat's input.  Its own reads one row at a time with a system call
 * each; these handlers read the file through one buffer instead, and hand
 * ReadStat its bytes from there.  A seek inside the bytes at hand moves
 * in the buffer; any other one drops them. */

const size_t STAT_BUFFER = size_t(1) << 20; /* bytes read from the file at a time */

/* The open file, its buffer, and where in the file the buffer's bytes
 * lie: buffer[0] is the byte at start, buffer[at] the next one handed on,
 * buffer[filled - 1] the last one read. */
struct StatInput {
    int fd = -1;
    std::unique_ptr<char[]> buffer;
    readstat_off_t start = 0;
    size_t at = 0, filled = 0;

    StatInput() = default;
    StatInput(const StatInput &) = delete;
    StatInput &operator=(const StatInput &) = delete;
    ~StatInput()
    {
        if (fd >= 0) close(fd);
    }

    readstat_off_t position() const { return start + static_cast<readstat_off_t>(at); }
};

extern "C" int statOpen(const char *path, void *io)
{
    StatInput *input = static_cast<StatInput *>(io);
    input->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (input->fd >= 0) posix_fadvise(input->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    input->start = 0;
    input->at = input->filled = 0;
    return input->fd;
}

extern "C" int statClose(void *io)
{
    StatInput *input = static_cast<StatInput *>(io);
    int closed = input->fd >= 0 ? close(input->fd) : 0;
    input->fd = -1;
    return closed;
}

extern "C" readstat_off_t statSeek(readstat_off_t offset, readstat_io_flags_t whence, void *io)
{
    StatInput *input = static_cast<StatInput *>(io);
    readstat_off_t target = offset;
    if (whence == READSTAT_SEEK_CUR) {
        target = input->position() + offset;
    } else if (whence == READSTAT_SEEK_END) {
        struct stat status;
        if (fstat(input->fd, &status) != 0) return -1;
        target = static_cast<readstat_off_t>(status.st_size) + offset;
    }
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    if (target >= input->start && target <= input->start + static_cast<readstat_off_t>(input->filled)) {
        input->at = static_cast<size_t>(target - input->start);
    } else {
        input->start = target;
        input->at = input->filled = 0;
    }
    return target;
}

/* Reads up to count bytes at offset into to, as many as there are before
 * the file ends; -1 on an error. */
ssize_t statReadAt(int fd, char *to, size_t count, readstat_off_t offset)
{
    size_t got = 0;
    while (got < count) {
        ssize_t part = pread(fd, to + got, count - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (part == 0) break;
        if (part < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        got += static_cast<size_t>(part);
    }
    return static_cast<ssize_t>(got);
}

extern "C" ssize_t statRead(void *to, size_t count, void *io)
{
    StatInput *input = static_cast<StatInput *>(io);
    char *out = static_cast<char *>(to);
    size_t done = 0;
    while (done < count) {
        if (input->at == input->filled) {
            input->start = input->position();
            input->at = input->filled = 0;
            if (count - done >= STAT_BUFFER) { /* a long read goes straight to its place */
                ssize_t got = statReadAt(input->fd, out + done, count - done, input->start);
                if (got < 0) return -1;
                input->start += static_cast<readstat_off_t>(got);
                return static_cast<ssize_t>(done + static_cast<size_t>(got));
            }
            ssize_t got = statReadAt(input->fd, input->buffer.get(), STAT_BUFFER, input->start);
            if (got < 0) return -1;
            if (got == 0) break;
            input->filled = static_cast<size_t>(got);
        }
        size_t part = std::min(count - done, input->filled - input->at);
        memcpy(out + done, input->buffer.get() + input->at, part);
        input->at += part;
        done += part;
    }
    return static_cast<ssize_t>(done);
}

extern "C" readstat_error_t statUpdate(long fileSize, readstat_progress_handler progress, void *user, void *io)
{
    if (progress == nullptr || fileSize <= 0) return READSTAT_OK;
    const double done = static_cast<double>(static_cast<StatInput *>(io)->position()) / static_cast<double>(fileSize);
    return progress(done, user) == READSTAT_HANDLER_OK ? READSTAT_OK : READSTAT_ERROR_USER_ABORT;
}

/* Gives the parser the buffered input. */
void statUseInput(readstat_parser_t *parser, StatInput &input)
{
    readstat_set_open_handler(parser, statOpen);
    readstat_set_close_handler(parser, statClose);
    readstat_set_seek_handler(parser, statSeek);
    readstat_set_read_handler(parser, statRead);
    readstat_set_update_handler(parser, statUpdate);
    readstat_set_io_ctx(parser, &input);
}

/* ReadStat: the parser calls back once for the file, once per variable,
 * once per value and once per value label.  No exception may cross its C
 * frames: a callback that runs out of memory says so in the context and
 * stops the parser. */

const int NOT_KEPT = -1;
const int ROW_COUNTER = 0; /* the variable whose values are read even when it is not kept */
const char STRING_VARIABLE[] = "a string variable"; /* textAt of one with no text yet */

/* A Stata file keeps each value-label name in a field of a fixed width,
 * by its format version, that ReadStat hands on as it stands: the field of
 * a damaged file may hold no closing NUL, so no more than its width is
 * read.  The names of the other formats are ReadStat's own. */
const size_t DTA_LABEL_FIELD_OLD = 9;   /* formats before 110 */
const size_t DTA_LABEL_FIELD = 33;      /* 110 to 117 */
const size_t DTA_LABEL_FIELD_WIDE = 129; /* 118 and later */
const int DTA_FORMAT_LONG_NAMES = 110, DTA_FORMAT_WIDE_NAMES = 118;
const size_t NAME_UNBOUNDED = std::numeric_limits<size_t>::max();

struct StatContext {
    std::unordered_set<std::string> keep;
    Dataset data;
    std::vector<std::string> allNames; /* every variable's, for the name checks */
    std::vector<int> slot;             /* each variable's column in data, or NOT_KEPT */
    std::vector<char> isString;        /* whether each column is a string variable */
    std::vector<char> plainDouble;     /* whether it is numeric with no missing ranges (SPSS's) */
    std::vector<DataLevels> texts;     /* the levels of each one */
    std::vector<std::string> labelSet; /* the value-label set of each numeric column, or "" */
    std::unordered_map<std::string, std::map<double, std::string>> labelSets;
    size_t labelNameMax = NAME_UNBOUNDED; /* bytes a value-label name may take */
    bool stata = false;
    long declaredRows = -1; /* -1: the file does not say */
    size_t rowsSeen = 0;    /* rows the parser delivered values for */
    uintmax_t rowWidth = 0; /* bytes of a row: the storage widths of every variable */
    uintmax_t fileSize = 0;
    bool outOfMemory = false;
    bool badIndex = false; /* a value of a variable the parser did not announce */
    const StatInput *input = nullptr; /* where the parser reads */

    /* A Stata 117+ file whose numbers are decoded here (dtadata.h), or
     * null: ReadStat decodes every kept value.  The parser then reads the
     * kept text variables alone; direct lists each kept numeric variable
     * with its column.  layoutDisagrees: the parser's variables are not
     * the layout's, and the file is read again without it. */
    const DtadataLayout *layout = nullptr;
    std::vector<std::pair<size_t, size_t>> direct; /* (variable, column) */
    bool layoutDisagrees = false;

    uintmax_t bytesRead() const { return input != nullptr ? static_cast<uintmax_t>(input->position()) : 0; }
};

extern "C" int statMetadata(readstat_metadata_t *metadata, void *ctx)
{
    StatContext *context = static_cast<StatContext *>(ctx);
    /* The parser counts only the rows it is let read. */
    context->declaredRows = context->layout != nullptr ? static_cast<long>(context->layout->rows)
                                                       : readstat_get_row_count(metadata);
    if (context->stata) {
        int version = readstat_get_file_format_version(metadata);
        context->labelNameMax = version < DTA_FORMAT_LONG_NAMES   ? DTA_LABEL_FIELD_OLD
                                : version < DTA_FORMAT_WIDE_NAMES ? DTA_LABEL_FIELD
                                                                  : DTA_LABEL_FIELD_WIDE;
    }
    return READSTAT_HANDLER_OK;
}

/* A value-label name as ReadStat hands it on, or "" for none. */
std::string labelName(const StatContext &context, const char *name)
{
    return name != nullptr ? std::string(name, strnlen(name, context.labelNameMax)) : std::string();
}

/* Takes a kept variable into the data set as a column. */
void statAddColumn(StatContext &context, const std::string &name, readstat_variable_t *variable,
                   const char *labelSet)
{
    Dataset &data = context.data;
    bool numeric = readstat_variable_get_type_class(variable) == READSTAT_TYPE_CLASS_NUMERIC;
    data.names.push_back(name);
    data.columns.emplace_back();
    data.textAt.push_back(numeric ? "" : STRING_VARIABLE);
    context.isString.push_back(numeric ? 0 : 1);
    context.plainDouble.push_back(numeric && readstat_variable_get_missing_ranges_count(variable) == 0 ? 1 : 0);
    context.texts.emplace_back();
    context.labelSet.push_back(numeric ? labelName(context, labelSet) : "");
    /* The declared count comes from the file: no more room than the file
     * has bytes is taken on its word. */
    if (context.declaredRows > 0) {
        uintmax_t rows = std::min(static_cast<uintmax_t>(context.declaredRows), context.fileSize);
        data.columns.back().reserve(static_cast<size_t>(rows));
    }
}

/* Whether the parser's variable at index is the layout's: its name and
 * its type. */
bool statMatchesLayout(const DtadataLayout &layout, int index, const std::string &name,
                       readstat_variable_t *variable)
{
    if (index < 0 || static_cast<size_t>(index) >= layout.types.size()) return false;
    const size_t v = static_cast<size_t>(index);
    DtadataType type = DTADATA_TEXT;
    switch (readstat_variable_get_type(variable)) {
    case READSTAT_TYPE_INT8: type = DTADATA_BYTE; break;
    case READSTAT_TYPE_INT16: type = DTADATA_INT; break;
    case READSTAT_TYPE_INT32: type = DTADATA_LONG; break;
    case READSTAT_TYPE_FLOAT: type = DTADATA_FLOAT; break;
    case READSTAT_TYPE_DOUBLE: type = DTADATA_DOUBLE; break;
    default: break;
    }
    return layout.names[v] == name && layout.types[v] == type;
}

extern "C" int statVariable(int index, readstat_variable_t *variable, const char *labelSet, void *ctx)
{
    StatContext *context = static_cast<StatContext *>(ctx);
    try {
        const char *name = readstat_variable_get_name(variable);
        context->allNames.push_back(name != nullptr ? name : "");
        context->rowWidth += readstat_variable_get_storage_width(variable);
        const std::string &kept = context->allNames.back();
        const DtadataLayout *layout = context->layout;
        if (layout != nullptr && !statMatchesLayout(*layout, index, kept, variable)) {
            context->layoutDisagrees = true;
            return READSTAT_HANDLER_ABORT;
        }
        int slot = NOT_KEPT;
        if (dataIsKept(context->keep, kept)) {
            slot = static_cast<int>(context->data.names.size());
            statAddColumn(*context, kept, variable, labelSet);
        }
        if (index >= 0) {
            size_t at = static_cast<size_t>(index);
            if (context->slot.size() <= at) context->slot.resize(at + 1, NOT_KEPT);
            context->slot[at] = slot;
        }
        if (layout != nullptr) {
            /* The layout counts the rows, and its numbers are decoded
             * later: the parser reads only kept text. */
            if (slot == NOT_KEPT) return READSTAT_HANDLER_SKIP_VARIABLE;
            if (layout->types[static_cast<size_t>(index)] == DTADATA_TEXT) return READSTAT_HANDLER_OK;
            context->direct.emplace_back(static_cast<size_t>(index), static_cast<size_t>(slot));
            return READSTAT_HANDLER_SKIP_VARIABLE;
        }
        /* The parser does not decode the values of a variable skipped; the
         * first is read all the same, to count the rows. */
        if (slot == NOT_KEPT && index != ROW_COUNTER) return READSTAT_HANDLER_SKIP_VARIABLE;
    } catch (const std::bad_alloc &) {
        context->outOfMemory = true;
        return READSTAT_HANDLER_ABORT;
    }
    return READSTAT_HANDLER_OK;
}

/* Stores one value of column v at row r: a finite number, a text's level
 * code, or missing (every kind of missing value, and Stata's empty
 * string). */
void statStore(StatContext &context, size_t v, size_t r, readstat_value_t value,
               readstat_variable_t *variable)
{
    Dataset &data = context.data;
    std::vector<double> &column = data.columns[v];
    /* A file that does not declare its rows: room for those its bytes so
     * far say it holds */
    if (r >= column.capacity())
        column.reserve(static_cast<size_t>(dataRowsExpected(r, context.bytesRead(), context.fileSize)));
    if (column.size() <= r) column.resize(r + 1, DATA_MISSING);
    if (readstat_value_is_missing(value, variable)) return;
    const bool holdsText = context.isString[v] != 0;
    if (readstat_value_type_class(value) == READSTAT_TYPE_CLASS_NUMERIC) {
        double number = readstat_double_value(value);
        if (!holdsText && std::isfinite(number)) column[r] = number;
        return;
    }
    const char *text = readstat_string_value(value);
    if (!holdsText || text == nullptr || *text == '\0') return;
    DataLevels &levels = context.texts[v];
    if (levels.texts.empty()) data.textAt[v] = "row " + std::to_string(r + 1) + ": " + dataMessageText(text);
    column[r] = levels.code(text);
}

extern "C" int statValue(int row, readstat_variable_t *variable, readstat_value_t value, void *ctx)
{
    StatContext *context = static_cast<StatContext *>(ctx);
    int index = variable->index; /* readstat_variable_get_index, without the call */
    if (index < 0 || static_cast<size_t>(index) >= context->slot.size() || row < 0) {
        context->badIndex = true;
        return READSTAT_HANDLER_ABORT;
    }
    size_t r = static_cast<size_t>(row);
    if (context->rowsSeen < r + 1) context->rowsSeen = r + 1;
    int slot = context->slot[static_cast<size_t>(index)];
    if (slot == NOT_KEPT) return READSTAT_HANDLER_OK;
    const size_t v = static_cast<size_t>(slot);
    std::vector<double> &column = context->data.columns[v];
    /* The common value, a double of a column with no missing ranges in the
     * next row with room for it, read from the value itself: the
     * accessors' calls took most of the time of a read. */
    if (value.type == READSTAT_TYPE_DOUBLE && context->plainDouble[v] != 0 && column.size() == r &&
        r < column.capacity()) {
        const double number = value.v.double_value;
        const bool missing = value.is_system_missing || value.is_tagged_missing || !std::isfinite(number);
        column.push_back(missing ? DATA_MISSING : number);
        return READSTAT_HANDLER_OK;
    }
    try {
        statStore(*context, v, r, value, variable);
    } catch (const std::bad_alloc &) {
        context->outOfMemory = true;
        return READSTAT_HANDLER_ABORT;
    }
    return READSTAT_HANDLER_OK;
}

/* One value label of the set called labelSet: kept for a number that is
 * not missing (labels of Stata's .a to .z have no number to go with). */
extern "C" int statValueLabel(const char *labelSet, readstat_value_t value, const char *label, void *ctx)
{
    StatContext *context = static_cast<StatContext *>(ctx);
    if (labelSet == nullptr || label == nullptr ||
        readstat_value_type_class(value) != READSTAT_TYPE_CLASS_NUMERIC ||
        readstat_value_is_system_missing(value) || readstat_value_is_tagged_missing(value))
        return READSTAT_HANDLER_OK;
    double number = readstat_double_value(value);
    if (!std::isfinite(number)) return READSTAT_HANDLER_OK;
    try {
        context->labelSets[labelName(*context, labelSet)][number] = label;
    } catch (const std::bad_alloc &) {
        context->outOfMemory = true;
        return READSTAT_HANDLER_ABORT;
    }
    return READSTAT_HANDLER_OK;
}

typedef readstat_error_t (*StatParse)(readstat_parser_t *, const char *, void *);

enum StatFormat { STAT_DTA, STAT_SAV, STAT_POR, STAT_SAS7BDAT, STAT_XPORT };

/* The statistical formats by file extension. */
struct StatKind {
    const char *extension;
    StatFormat format;
    StatParse parse;
    const char *title; /* for messages */
};
const StatKind STAT_KINDS[] = {
    {".dta", STAT_DTA, readstat_parse_dta, "a Stata data set (.dta)"},
    {".sav", STAT_SAV, readstat_parse_sav, "an SPSS system file (.sav)"},
    {".zsav", STAT_SAV, readstat_parse_sav, "a compressed SPSS system file (.zsav)"},
    {".por", STAT_POR, readstat_parse_por, "an SPSS portable file (.por)"},
    {".sas7bdat", STAT_SAS7BDAT, readstat_parse_sas7bdat, "a SAS data set (.sas7bdat)"},
    {".xpt", STAT_XPORT, readstat_parse_xport, "a SAS transport file (.xpt)"},
};

/* The statistical format of the file's extension, or null for CSV. */
const StatKind *statKind(const std::string &path)
{
    std::string ext = lowercase(std::filesystem::path(path).extension().string());
    for (const StatKind &kind : STAT_KINDS)
        if (ext == kind.extension) return &kind;
    return nullptr;
}

/* ReadStat reads what a file holds up to where it ends, and for some
 * formats a file cut short reads as a shorter data set without complaint.
 * These checks of the file's frame catch what can be seen from outside. */

const uintmax_t XPORT_RECORD = 80; /* a SAS transport file is a run of 80-byte records */
/* The record before the rows (version 5 "OBS", version 8 "OBSV8"), and
 * where a version 8 one written by SAS holds the row count: right-aligned
 * in 15 characters (ReadStat's writer leaves zeros, and version 5 has
 * none). */
const char XPORT_OBS_HEADER[] = "HEADER RECORD*******OBS";
const size_t XPORT_COUNT_AT = 48, XPORT_COUNT_WIDTH = 15;
const char XPORT_PAD = ' '; /* the last record is padded with blanks */
const size_t SCAN_CHUNK = size_t(1) << 16; /* bytes read at a time when a file is scanned */
const char DTA_XML_OPEN[] = "<stata_dta>";   /* a Stata 13 and later file opens with this */
const char DTA_XML_CLOSE[] = "</stata_dta>"; /* and ends with this */

/* SPSS system file (.sav): the header fields read here, their offsets, and
 * the dictionary records that lie between the header and the data. */
const char SAV_MAGIC[] = "$FL2"; /* "$FL3" (.zsav) keeps an index ReadStat checks */
const size_t SAV_HEADER_SIZE = 176;
const size_t SAV_LAYOUT_AT = 64, SAV_CASE_SIZE_AT = 68, SAV_COMPRESSION_AT = 72, SAV_CASES_AT = 80;
const int32_t SAV_BYTECODE = 1;         /* compression: 8 one-byte codes, then the raw values */
const int32_t SAV_CASES_UNKNOWN = -1;   /* ncases: the writer did not record it */
const int32_t SAV_VARIABLE = 2, SAV_LABELS = 3, SAV_LABEL_VARIABLES = 4, SAV_DOCUMENT = 6,
              SAV_EXTENSION = 7, SAV_DICTIONARY_END = 999;
const size_t SAV_VARIABLE_FIELDS = 28; /* type, label flag, missing count, formats, name */
const size_t SAV_DOCUMENT_LINE = 80;
const unsigned SAV_CODE_SKIP = 0, SAV_CODE_END = 252, SAV_CODE_RAW = 253;
const size_t SAV_UNIT = 8; /* one value, a code block or a raw value: 8 bytes */

/* Reads a .sav file as a run of 32-bit integers, in the file's byte order,
 * never past its end. */
struct SavReader {
    FILE *file;
    uintmax_t size;
    uintmax_t pos = 0;
    bool swap = false;

    bool skip(uintmax_t count)
    {
        if (count > size - pos) return false;
        pos += count;
        return true;
    }

    bool int32(int32_t *value)
    {
        std::string bytes = bytesAt(file, pos, sizeof *value);
        if (bytes.size() != sizeof *value) return false;
        if (swap) std::reverse(bytes.begin(), bytes.end());
        memcpy(value, bytes.data(), sizeof *value);
        pos += sizeof *value;
        return true;
    }

    /* Steps over count items of itemSize bytes each. */
    bool skipItems(int32_t count, uintmax_t itemSize)
    {
        if (count < 0) return false;
        uintmax_t items = static_cast<uintmax_t>(count);
        if (itemSize != 0 && items > (size - pos) / itemSize) return false;
        return skip(items * itemSize);
    }
};

/* Steps over the dictionary of a .sav file to the first byte of its data;
 * false when the dictionary runs past the end of the file. */
bool savDataStart(SavReader &reader)
{
    reader.pos = SAV_HEADER_SIZE;
    for (;;) {
        int32_t type = 0, count = 0, size = 0;
        if (!reader.int32(&type)) return false;
        switch (type) {
        case SAV_VARIABLE: {
            int32_t hasLabel = 0, missing = 0;
            if (!reader.skip(sizeof(int32_t)) || !reader.int32(&hasLabel) || !reader.int32(&missing) ||
                !reader.skip(SAV_VARIABLE_FIELDS - 3 * sizeof(int32_t)))
                return false;
            if (hasLabel != 0) {
                int32_t length = 0;
                if (!reader.int32(&length) || length < 0) return false;
                uintmax_t padded = (static_cast<uintmax_t>(length) + 3) / 4 * 4;
                if (!reader.skip(padded)) return false;
            }
            if (missing < -3 || missing > 3 || !reader.skipItems(missing < 0 ? -missing : missing, SAV_UNIT))
                return false;
            break;
        }
        case SAV_LABELS:
            if (!reader.int32(&count) || count < 0) return false;
            for (int32_t i = 0; i < count; ++i) {
                std::string length = bytesAt(reader.file, reader.pos + SAV_UNIT, 1);
                if (length.size() != 1) return false;
                uintmax_t label = static_cast<unsigned char>(length[0]);
                if (!reader.skip(SAV_UNIT + (label + 1 + SAV_UNIT - 1) / SAV_UNIT * SAV_UNIT)) return false;
            }
            break;
        case SAV_LABEL_VARIABLES:
            if (!reader.int32(&count) || !reader.skipItems(count, sizeof(int32_t))) return false;
            break;
        case SAV_DOCUMENT:
            if (!reader.int32(&count) || !reader.skipItems(count, SAV_DOCUMENT_LINE)) return false;
            break;
        case SAV_EXTENSION:
            if (!reader.skip(sizeof(int32_t)) || !reader.int32(&size) || !reader.int32(&count) || size < 0 ||
                !reader.skipItems(count, static_cast<uintmax_t>(size)))
                return false;
            break;
        case SAV_DICTIONARY_END: return reader.skip(sizeof(int32_t));
        default: return false; /* not a record type: ReadStat refuses the file itself */
        }
    }
}

/* A bytecode-compressed .sav file without a case count holds as many cases
 * as its data codes make; ReadStat stops quietly at the last whole case
 * when the file ends inside one.  Returns "" or what is wrong. */
std::string savCheckCases(FILE *file, uintmax_t size)
{
    std::string header = bytesAt(file, 0, SAV_HEADER_SIZE);
    if (header.size() != SAV_HEADER_SIZE || header.compare(0, strlen(SAV_MAGIC), SAV_MAGIC) != 0)
        return ""; /* a .zsav, or no system file at all: ReadStat judges it */
    SavReader reader{file, size};
    int32_t layout = 0, caseSize = 0, compression = 0, cases = 0;
    memcpy(&layout, header.data() + SAV_LAYOUT_AT, sizeof layout);
    reader.swap = layout != 2 && layout != 3;
    reader.pos = SAV_CASE_SIZE_AT;
    if (!reader.int32(&caseSize)) return "";
    reader.pos = SAV_COMPRESSION_AT;
    if (!reader.int32(&compression)) return "";
    reader.pos = SAV_CASES_AT;
    if (!reader.int32(&cases)) return "";
    if (compression != SAV_BYTECODE || cases != SAV_CASES_UNKNOWN || caseSize <= 0) return "";
    if (!savDataStart(reader)) return ""; /* ReadStat refuses a dictionary cut short */

    /* Each block of 8 codes is followed by the raw values its code 253s
     * announce; every other code but 0 (padding) and 252 (the end) stands
     * for one value of the case. */
    if (reader.pos > static_cast<uintmax_t>(std::numeric_limits<long>::max()) ||
        fseek(file, static_cast<long>(reader.pos), SEEK_SET) != 0)
        return "";
    uintmax_t values = 0;
    unsigned char codes[SAV_UNIT];
    unsigned char rawValues[SAV_UNIT * SAV_UNIT];
    for (;;) {
        size_t got = fread(codes, 1, SAV_UNIT, file);
        if (got == 0) break;
        if (got != SAV_UNIT) return "its last block of compressed data is cut short";
        size_t raw = 0;
        bool end = false;
        for (unsigned code : codes) {
            if (code == SAV_CODE_END) {
                end = true;
                break;
            }
            if (code == SAV_CODE_SKIP) continue;
            ++values;
            if (code == SAV_CODE_RAW) ++raw;
        }
        if (fread(rawValues, SAV_UNIT, raw, file) != raw) return "it ends inside a case";
        if (end) break;
    }
    if (values % static_cast<uintmax_t>(caseSize) != 0) return "it ends inside a case";
    return "";
}

/* The offset of the first occurrence of text in file at or after from,
 * or false when there is none. */
bool findInFile(FILE *file, uintmax_t size, uintmax_t from, const std::string &text, uintmax_t *at)
{
    const size_t overlap = text.size() - 1;
    for (uintmax_t start = from; start < size; start += SCAN_CHUNK) {
        const std::string bytes = bytesAt(file, start, SCAN_CHUNK + overlap);
        const size_t found = bytes.find(text);
        if (found != std::string::npos) {
            *at = start + found;
            return true;
        }
        if (bytes.size() < SCAN_CHUNK + overlap) break;
    }
    return false;
}

/* The row count a transport file's observation header record declares,
 * or 0 when it declares none. */
uintmax_t xportDeclaredRows(const std::string &record)
{
    if (record.size() < XPORT_COUNT_AT + XPORT_COUNT_WIDTH) return 0;
    std::string_view field = khost::cellTrim(std::string_view(record).substr(XPORT_COUNT_AT, XPORT_COUNT_WIDTH));
    uintmax_t rows = 0;
    std::from_chars_result got = std::from_chars(field.data(), field.data() + field.size(), rows);
    if (field.empty() || got.ec != std::errc() || got.ptr != field.data() + field.size()) return 0;
    return rows;
}

/* ReadStat reads a transport file's rows until too few bytes are left for
 * one, and takes blank rows at the end for padding: a file cut at a record
 * boundary reads as the rows before the cut.  The cut shows where the
 * file declares its row count (version 8 as SAS writes it) and where it
 * falls inside a row: the bytes after the rows read are then more than
 * blanks.  (A file that declares no count, cut where a row and a record
 * end together, cannot be told from a whole one.)  Returns "" or what is
 * wrong. */
std::string xportCheckRows(FILE *file, uintmax_t size, uintmax_t rows, uintmax_t width)
{
    uintmax_t header = 0;
    if (width == 0 || !findInFile(file, size, 0, XPORT_OBS_HEADER, &header) || size - header < XPORT_RECORD)
        return "";
    const uintmax_t start = header + XPORT_RECORD, room = (size - start) / width;
    const uintmax_t declared = xportDeclaredRows(bytesAt(file, header, XPORT_RECORD));
    if (declared > room)
        return "it holds " + std::to_string(rows) + " of the " + std::to_string(declared) + " rows it declares";
    if (rows > room) return "";
    for (uintmax_t at = start + rows * width; at < size; at += SCAN_CHUNK) {
        const std::string rest = bytesAt(file, at, SCAN_CHUNK);
        if (rest.find_first_not_of(XPORT_PAD) != std::string::npos)
            return "it ends inside row " + std::to_string(rows + 1);
        if (rest.empty()) break;
    }
    return "";
}

/* Refuses a file whose frame shows it was cut short. */
void statCheckFrame(const std::string &path, const StatKind &kind, uintmax_t size)
{
    if (kind.format == STAT_XPORT && size % XPORT_RECORD != 0)
        throw damaged(path, std::to_string(size) + " bytes, not a whole number of " +
                                std::to_string(XPORT_RECORD) + "-byte records");
    if (kind.format != STAT_DTA && kind.format != STAT_SAV) return;
    DataFile file = openData(path);
    std::string problem;
    if (kind.format == STAT_DTA) {
        const size_t closeLength = strlen(DTA_XML_CLOSE);
        if (bytesAt(file.get(), 0, strlen(DTA_XML_OPEN)) == DTA_XML_OPEN &&
            (size < closeLength || bytesAt(file.get(), size - closeLength, closeLength) != DTA_XML_CLOSE))
            problem = std::string("it does not end with ") + DTA_XML_CLOSE;
        if (problem.empty()) problem = dtadataStrlProblem(fileno(file.get()), size);
    } else {
        problem = savCheckCases(file.get(), size);
    }
    if (!problem.empty()) throw damaged(path, problem);
}

/* ReadStat's message, with a small first letter to follow a colon. */
std::string statMessage(readstat_error_t failure)
{
    std::string message = readstat_error_message(failure);
    if (!message.empty()) message[0] = static_cast<char>(tolower(static_cast<unsigned char>(message[0])));
    return message;
}

/* Turns a failed parse into the command's refusal. */
void statRefuse(const std::string &path, readstat_error_t failure, const StatContext &context)
{
    if (context.outOfMemory || failure == READSTAT_ERROR_MALLOC) throw InputError(dataNoMemory(path));
    if (context.badIndex) throw damaged(path, "a value of a variable it does not list");
    switch (failure) {
    case READSTAT_ERROR_READ:
    case READSTAT_ERROR_SEEK:
    case READSTAT_ERROR_PARSE:
    case READSTAT_ERROR_COLUMN_COUNT_MISMATCH:
    case READSTAT_ERROR_ROW_COUNT_MISMATCH:
    case READSTAT_ERROR_ROW_WIDTH_MISMATCH:
    case READSTAT_ERROR_VALUE_TYPE_MISMATCH: throw damaged(path, statMessage(failure));
    default: throw InputError(path + ": cannot read: " + statMessage(failure));
    }
}

/* Whether the layout's file has a text variable that keep names (as the
 * file spells it: the parser's names are checked against these). */
bool statKeepsText(const DtadataLayout &layout, const std::unordered_set<std::string> &keep)
{
    for (size_t v = 0; v < layout.types.size(); ++v)
        if (layout.types[v] == DTADATA_TEXT && dataIsKept(keep, layout.names[v])) return true;
    return false;
}

/* Reads the kept numeric variables of a Stata 117+ file from its data
 * section into their columns (room for every row first). */
void statDecodeDirect(const std::string &path, int fd, StatContext &context)
{
    const DtadataLayout &layout = *context.layout;
    std::vector<std::vector<double>> &columns = context.data.columns;
    std::vector<DtadataTarget> targets;
    for (const std::pair<size_t, size_t> &kept : context.direct) {
        std::vector<double> &column = columns[kept.second];
        if (column.capacity() < layout.rows) column.reserve(static_cast<size_t>(layout.rows));
        targets.push_back({kept.first, &column});
    }
    if (!dtadataDecode(fd, layout, targets)) throw damaged(path, statMessage(READSTAT_ERROR_READ));
}

} // namespace

Dataset statfileRead(const std::string &path, const ReadOptions &options, StatfileRoute route)
{
    const StatKind &kind = *statKind(path);
    StatContext context;
    context.keep.insert(options.keep.begin(), options.keep.end());
    context.fileSize = dataFileSize(path);
    if (kind.format == STAT_DTA) {
        context.stata = true;
        context.labelNameMax = DTA_LABEL_FIELD_OLD; /* until the file says its format */
    }
    DataFile file = openData(path); /* the same message as CSV for a file that cannot be opened */
    statCheckFrame(path, kind, context.fileSize);
    DtadataLayout layout;
    if (route == STATFILE_DIRECT && kind.format == STAT_DTA && dtadataLayout(fileno(file.get()), context.fileSize, &layout))
        context.layout = &layout;
    readstat_parser_t *parser = readstat_parser_init();
    if (parser == nullptr) throw InputError(dataNoMemory(path));
    readstat_set_metadata_handler(parser, statMetadata);
    readstat_set_variable_handler(parser, statVariable);
    readstat_set_value_handler(parser, statValue);
    readstat_set_value_label_handler(parser, statValueLabel);
    /* With no text kept, the parser reads one row and steps over the rest
     * to the data section's closing tag. */
    if (context.layout != nullptr && !statKeepsText(layout, context.keep)) readstat_set_row_limit(parser, 1);
    StatInput input;
    input.buffer.reset(new (std::nothrow) char[STAT_BUFFER]);
    if (!input.buffer) {
        readstat_parser_free(parser);
        throw InputError(dataNoMemory(path));
    }
    statUseInput(parser, input);
    context.input = &input;
    readstat_error_t failure = kind.parse(parser, path.c_str(), &context);
    readstat_parser_free(parser);
    if (context.layoutDisagrees) {
        context.data = Dataset(); /* the room taken for the columns, given back first */
        return statfileRead(path, options, STATFILE_READSTAT);
    }
    if (failure != READSTAT_OK || context.outOfMemory || context.badIndex)
        statRefuse(path, failure, context);
    if (kind.format == STAT_XPORT) {
        DataFile transport = openData(path);
        const std::string problem =
            xportCheckRows(transport.get(), context.fileSize, context.rowsSeen, context.rowWidth);
        if (!problem.empty()) throw damaged(path, problem);
    }
    /* The parser read every row, or failed: the layout's are all there. */
    if (context.layout != nullptr) context.rowsSeen = static_cast<size_t>(layout.rows);
    Dataset &data = context.data;
    /* A file that lists rows it does not hold is refused, rather than
     * padded with missing values that would drop its rows unseen. */
    if (!context.allNames.empty() && context.declaredRows >= 0 &&
        context.rowsSeen < static_cast<size_t>(context.declaredRows))
        throw damaged(path, "it holds " + std::to_string(context.rowsSeen) + " of the " +
                                std::to_string(context.declaredRows) + " rows it declares");
    dataCheckNames(context.allNames, 0, path);
    if (context.layout != nullptr) statDecodeDirect(path, fileno(file.get()), context);
    data.rows = context.rowsSeen;
    data.levels.resize(data.names.size());
    data.labels.resize(data.names.size());
    for (size_t v = 0; v < data.names.size(); ++v) {
        data.columns[v].resize(data.rows, DATA_MISSING);
        data.levels[v] = std::move(context.texts[v].texts);
        auto set = context.labelSets.find(context.labelSet[v]);
        if (!context.labelSet[v].empty() && set != context.labelSets.end()) data.labels[v] = set->second;
    }
    return std::move(data);
}

const char *statfileFormat(const std::string &path)
{
    const StatKind *kind = statKind(path);
    return kind != nullptr ? kind->title : nullptr;
}

} // namespace kcli
