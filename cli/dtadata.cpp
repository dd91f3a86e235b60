/* dtadata.cpp -- the numeric columns of a Stata file of format 117, 118
 * or 119 decoded straight from its data section, a block of rows at a
 * time, without ReadStat's call per value.  The layout follows StataCorp's
 * description of the .dta format (dta_117, dta_118, dta_119): a header of
 * tagged fields, a map of the sections' offsets, the type of each
 * variable, then the rows, each variable at a fixed offset in its row.
 */
#include "dtadata.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "data.h"

namespace kcli {

namespace {

/* Format versions, and the fields' widths that change with them. */
const int DTA_RELEASE_FIRST = 117, DTA_RELEASE_WIDE = 118, DTA_RELEASE_LAST = 119;
const size_t DTA_RELEASE_DIGITS = 3;
const size_t DTA_K_NARROW = 2, DTA_K_WIDE = 4;         /* K: 119 has 4 bytes */
const size_t DTA_N_NARROW = 4, DTA_N_WIDE = 8;         /* N: 118 and later have 8 */
const size_t DTA_LABEL_LENGTH_NARROW = 1, DTA_LABEL_LENGTH_WIDE = 2;
const size_t DTA_TIMESTAMP_LENGTH = 1;
const size_t DTA_NAME_NARROW = 33, DTA_NAME_WIDE = 129; /* a variable name's field */
const size_t DTA_MAP_ENTRIES = 14, DTA_MAP_ENTRY = 8;
const size_t DTA_MAP_DATA = 9, DTA_MAP_STRLS = 10; /* the map's entries of the <data> and <strls> tags */
const size_t DTA_TYPE_CODE = 2;
const char DTA_ORDER_MSF[] = "MSF", DTA_ORDER_LSF[] = "LSF";

/* Type codes of format 117 and later, and their widths in a row. */
const uint64_t DTA_CODE_STR_MAX = 2045; /* str1 .. str2045: the code is the width */
const uint64_t DTA_CODE_STRL = 32768;
const uint64_t DTA_CODE_DOUBLE = 65526, DTA_CODE_FLOAT = 65527, DTA_CODE_LONG = 65528, DTA_CODE_INT = 65529,
               DTA_CODE_BYTE = 65530;
const uint64_t DTA_WIDTH_STRL = 8; /* (v, o): where the strL section holds the text */

/* An entry of the strL section: "GSO", v, o (4 bytes in 117, 8 later),
 * its type, the length of its contents, the contents. */
const char DTA_GSO[] = "GSO";
const size_t DTA_GSO_V = 4, DTA_GSO_O_NARROW = 4, DTA_GSO_O_WIDE = 8, DTA_GSO_TYPE = 1, DTA_GSO_LENGTH = 4;
const uint64_t DTA_GSO_ASCII = 130; /* a text with its closing NUL (129: binary) */


/* The largest nonmissing value of each numeric type (for float and
 * double, of the bits read as a signed integer); every value above it is
 * missing: ".", then ".a" to ".z". */
const int8_t DTA_BYTE_MAX = 100;
const int16_t DTA_INT_MAX = 32740;
const int32_t DTA_LONG_MAX = 2147483620;
const int32_t DTA_FLOAT_MAX_BITS = 0x7effffff;
const int64_t DTA_DOUBLE_MAX_BITS = 0x7fdfffffffffffff;

const bool HOST_MSF = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

const size_t DTA_BLOCK_BYTES = size_t(256) << 10; /* rows read at a time: about this many bytes */

/* Reads count bytes at offset into to; false when the file ends first or
 * on an error. */
bool readAt(int fd, void *to, size_t count, uint64_t offset)
{
    char *out = static_cast<char *>(to);
    size_t got = 0;
    while (got < count) {
        ssize_t part = pread(fd, out + got, count - got, static_cast<off_t>(offset + got));
        if (part == 0) return false;
        if (part < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(part);
    }
    return true;
}

/* Steps through the header's fields from the start of the file, never
 * past its end. */
struct DtaCursor {
    int fd;
    uint64_t size;
    uint64_t pos = 0;
    bool msf = false; /* the file's byte order, once the header said it */

    bool take(void *to, size_t count)
    {
        if (count > size - pos || !readAt(fd, to, count, pos)) return false;
        pos += count;
        return true;
    }

    /* The tag text, as it stands. */
    bool tag(const char *text)
    {
        const size_t length = strlen(text);
        std::string got(length, '\0');
        return take(&got[0], length) && got == text;
    }

    /* An unsigned integer of width bytes in the file's byte order. */
    bool number(size_t width, uint64_t *value)
    {
        unsigned char bytes[sizeof(uint64_t)];
        if (width > sizeof bytes || !take(bytes, width)) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) {
            const size_t at = msf ? i : width - 1 - i;
            v = v << 8 | bytes[at];
        }
        *value = v;
        return true;
    }

    /* The tagged field <open>width bytes</close> as a number. */
    bool field(const char *open, size_t width, const char *close, uint64_t *value)
    {
        return tag(open) && number(width, value) && tag(close);
    }
};

/* The bytes of a value of a numeric type. */
uint64_t numericWidth(DtadataType type)
{
    switch (type) {
    case DTADATA_BYTE: return sizeof(int8_t);
    case DTADATA_INT: return sizeof(int16_t);
    case DTADATA_LONG: return sizeof(int32_t);
    case DTADATA_FLOAT: return sizeof(float);
    case DTADATA_DOUBLE: return sizeof(double);
    case DTADATA_TEXT: break;
    }
    return 0;
}

/* A variable's type and width in a row by its type code; false for a code
 * that is none of Stata's. */
bool dtaType(uint64_t code, DtadataType *type, uint64_t *width)
{
    switch (code) {
    case DTA_CODE_BYTE: *type = DTADATA_BYTE; break;
    case DTA_CODE_INT: *type = DTADATA_INT; break;
    case DTA_CODE_LONG: *type = DTADATA_LONG; break;
    case DTA_CODE_FLOAT: *type = DTADATA_FLOAT; break;
    case DTA_CODE_DOUBLE: *type = DTADATA_DOUBLE; break;
    case DTA_CODE_STRL:
        *type = DTADATA_TEXT;
        *width = DTA_WIDTH_STRL;
        return true;
    default:
        if (code == 0 || code > DTA_CODE_STR_MAX) return false;
        *type = DTADATA_TEXT;
        *width = code;
        return true;
    }
    *width = numericWidth(*type);
    return true;
}

/* The header up to the map: format, byte order, K and N. */
bool dtaHeader(DtaCursor &cursor, DtadataLayout *layout, uint64_t *variables)
{
    char release[DTA_RELEASE_DIGITS];
    char order[sizeof DTA_ORDER_MSF - 1];
    if (!cursor.tag("<stata_dta><header><release>") || !cursor.take(release, sizeof release) ||
        !cursor.tag("</release><byteorder>") || !cursor.take(order, sizeof order) || !cursor.tag("</byteorder>"))
        return false;
    int version = 0;
    for (char digit : release) {
        if (digit < '0' || digit > '9') return false;
        version = version * 10 + (digit - '0');
    }
    if (version < DTA_RELEASE_FIRST || version > DTA_RELEASE_LAST) return false;
    layout->release = version;
    if (memcmp(order, DTA_ORDER_MSF, sizeof order) == 0)
        cursor.msf = true;
    else if (memcmp(order, DTA_ORDER_LSF, sizeof order) != 0)
        return false;
    layout->swap = cursor.msf != HOST_MSF;
    const bool wide = version >= DTA_RELEASE_WIDE;
    uint64_t labelLength = 0, stampLength = 0;
    if (!cursor.field("<K>", version == DTA_RELEASE_LAST ? DTA_K_WIDE : DTA_K_NARROW, "</K>", variables) ||
        !cursor.field("<N>", wide ? DTA_N_WIDE : DTA_N_NARROW, "</N>", &layout->rows) || !cursor.tag("<label>") ||
        !cursor.number(wide ? DTA_LABEL_LENGTH_WIDE : DTA_LABEL_LENGTH_NARROW, &labelLength) ||
        labelLength > cursor.size - cursor.pos)
        return false;
    cursor.pos += labelLength;
    if (!cursor.tag("</label><timestamp>") || !cursor.number(DTA_TIMESTAMP_LENGTH, &stampLength) ||
        stampLength > cursor.size - cursor.pos)
        return false;
    cursor.pos += stampLength;
    return cursor.tag("</timestamp></header>");
}

/* The header and the map. */
bool dtaHeaderAndMap(DtaCursor &cursor, DtadataLayout *layout, uint64_t *variables, uint64_t *map)
{
    if (!dtaHeader(cursor, layout, variables) || !cursor.tag("<map>")) return false;
    for (size_t i = 0; i < DTA_MAP_ENTRIES; ++i)
        if (!cursor.number(DTA_MAP_ENTRY, &map[i])) return false;
    return true;
}

} // namespace

std::string dtadataStrlProblem(int fd, uint64_t size)
{
    DtaCursor cursor{fd, size};
    DtadataLayout layout;
    uint64_t variables = 0, map[DTA_MAP_ENTRIES];
    if (!dtaHeaderAndMap(cursor, &layout, &variables, map) || map[DTA_MAP_STRLS] > size) return "";
    cursor.pos = map[DTA_MAP_STRLS];
    if (!cursor.tag("<strls>")) return "";
    const size_t oWidth = layout.release == DTA_RELEASE_FIRST ? DTA_GSO_O_NARROW : DTA_GSO_O_WIDE;
    for (;;) {
        char start[sizeof DTA_GSO - 1];
        if (!cursor.take(start, sizeof start)) return "";
        if (memcmp(start, DTA_GSO, sizeof start) != 0) return ""; /* "</s", the end, or not a section */
        uint64_t v = 0, o = 0, type = 0, length = 0;
        if (!cursor.number(DTA_GSO_V, &v) || !cursor.number(oWidth, &o) || !cursor.number(DTA_GSO_TYPE, &type) ||
            !cursor.number(DTA_GSO_LENGTH, &length))
            return "";
        /* The parser steps over the contents of an ASCII entry only, and
         * reads what follows any other as the next entry: so does this. */
        if (type != DTA_GSO_ASCII) continue;
        if (length > size - cursor.pos) return "";
        unsigned char last = 1;
        if (length == 0 || !readAt(fd, &last, 1, cursor.pos + length - 1) || last != 0)
            return "the text of a strL does not end with a NUL";
        cursor.pos += length;
    }
}

bool dtadataLayout(int fd, uint64_t size, DtadataLayout *layout)
{
    DtaCursor cursor{fd, size};
    uint64_t variables = 0, map[DTA_MAP_ENTRIES];
    if (!dtaHeaderAndMap(cursor, layout, &variables, map)) return false;
    /* Two bytes of type code and a name's field for each variable: no more
     * variables than the file has bytes for. */
    const size_t nameField = layout->release >= DTA_RELEASE_WIDE ? DTA_NAME_WIDE : DTA_NAME_NARROW;
    if (!cursor.tag("</map><variable_types>") || variables > (size - cursor.pos) / (DTA_TYPE_CODE + nameField))
        return false;
    const size_t count = static_cast<size_t>(variables);
    layout->types.resize(count);
    layout->offset.resize(count);
    layout->rowWidth = 0;
    for (size_t v = 0; v < count; ++v) {
        uint64_t code = 0, width = 0;
        if (!cursor.number(DTA_TYPE_CODE, &code) || !dtaType(code, &layout->types[v], &width)) return false;
        layout->offset[v] = layout->rowWidth;
        layout->rowWidth += width;
    }
    if (!cursor.tag("</variable_types><varnames>")) return false;
    std::string field(nameField, '\0');
    layout->names.clear();
    for (size_t v = 0; v < count; ++v) {
        if (!cursor.take(&field[0], nameField)) return false;
        layout->names.emplace_back(field.c_str());
    }
    if (!cursor.tag("</varnames>")) return false;

    /* The rows: whole between <data> and </data>. */
    const char open[] = "<data>", close[] = "</data>";
    const uint64_t openAt = map[DTA_MAP_DATA];
    if (count == 0 || layout->rowWidth == 0 || openAt > size || size - openAt < strlen(open) + strlen(close))
        return false;
    layout->dataStart = openAt + strlen(open);
    const uint64_t room = size - layout->dataStart - strlen(close);
    if (layout->rows > room / layout->rowWidth) return false;
    cursor.pos = openAt;
    if (!cursor.tag(open)) return false;
    cursor.pos = layout->dataStart + layout->rows * layout->rowWidth;
    return cursor.tag(close);
}

namespace {

inline uint8_t byteSwapped(uint8_t bits)
{
    return bits;
}
inline uint16_t byteSwapped(uint16_t bits)
{
    return __builtin_bswap16(bits);
}
inline uint32_t byteSwapped(uint32_t bits)
{
    return __builtin_bswap32(bits);
}
inline uint64_t byteSwapped(uint64_t bits)
{
    return __builtin_bswap64(bits);
}

/* The Bits at at, in this machine's byte order. */
template <typename Bits, bool Swap>
inline Bits loadBits(const unsigned char *at)
{
    Bits bits;
    memcpy(&bits, at, sizeof bits);
    if constexpr (Swap) bits = byteSwapped(bits);
    return bits;
}

/* An integer of Signed's width: missing above max. */
template <typename Signed, bool Swap>
void decodeInteger(const unsigned char *at, size_t stride, size_t count, Signed max, double *out)
{
    typedef std::make_unsigned_t<Signed> Bits;
    for (size_t r = 0; r < count; ++r) {
        const Signed value = static_cast<Signed>(loadBits<Bits, Swap>(at + r * stride));
        out[r] = value > max ? DATA_MISSING : static_cast<double>(value);
    }
}

/* A float or a double (Real, of Bits' width): missing when its bits, read
 * as a signed integer, lie above maxBits, and when it is not finite. */
template <typename Real, typename Bits, bool Swap>
void decodeReal(const unsigned char *at, size_t stride, size_t count, std::make_signed_t<Bits> maxBits, double *out)
{
    static_assert(sizeof(Real) == sizeof(Bits), "a value's bits");
    for (size_t r = 0; r < count; ++r) {
        const Bits bits = loadBits<Bits, Swap>(at + r * stride);
        Real value;
        memcpy(&value, &bits, sizeof value);
        const bool missing = static_cast<std::make_signed_t<Bits>>(bits) > maxBits || !std::isfinite(value);
        out[r] = missing ? DATA_MISSING : static_cast<double>(value);
    }
}

/* count values of a variable of type whose first lies at at, one every
 * stride bytes, into out. */
template <bool Swap>
void decodeValues(DtadataType type, const unsigned char *at, size_t stride, size_t count, double *out)
{
    switch (type) {
    case DTADATA_BYTE: decodeInteger<int8_t, Swap>(at, stride, count, DTA_BYTE_MAX, out); break;
    case DTADATA_INT: decodeInteger<int16_t, Swap>(at, stride, count, DTA_INT_MAX, out); break;
    case DTADATA_LONG: decodeInteger<int32_t, Swap>(at, stride, count, DTA_LONG_MAX, out); break;
    case DTADATA_FLOAT: decodeReal<float, uint32_t, Swap>(at, stride, count, DTA_FLOAT_MAX_BITS, out); break;
    case DTADATA_DOUBLE: decodeReal<double, uint64_t, Swap>(at, stride, count, DTA_DOUBLE_MAX_BITS, out); break;
    case DTADATA_TEXT: std::fill(out, out + count, DATA_MISSING); break; /* not this reader's */
    }
}

} // namespace

bool dtadataDecode(int fd, const DtadataLayout &layout, const std::vector<DtadataTarget> &targets)
{
    if (targets.empty() || layout.rows == 0) return true;
    const size_t width = static_cast<size_t>(layout.rowWidth);
    const size_t blockRows = std::max<size_t>(1, DTA_BLOCK_BYTES / width);
    std::vector<unsigned char> block(blockRows * width);
    for (uint64_t first = 0; first < layout.rows; first += blockRows) {
        const size_t rows = static_cast<size_t>(std::min<uint64_t>(blockRows, layout.rows - first));
        if (!readAt(fd, block.data(), rows * width, layout.dataStart + first * width)) return false;
        for (const DtadataTarget &target : targets) {
            std::vector<double> &column = *target.column;
            const size_t filled = column.size();
            column.resize(filled + rows);
            const unsigned char *at = block.data() + layout.offset[target.variable];
            const DtadataType type = layout.types[target.variable];
            if (layout.swap)
                decodeValues<true>(type, at, width, rows, column.data() + filled);
            else
                decodeValues<false>(type, at, width, rows, column.data() + filled);
        }
    }
    return true;
}

} // namespace kcli
