/* dtadata.h -- the data section of a Stata file of format 117, 118 or 119
 * read straight into columns.  Its rows are of a fixed width, so a numeric
 * variable's values lie at one offset in every row: the header says the
 * row count, the byte order and each variable's type, and the map where
 * the rows begin.  ReadStat reads everything else of the file (names,
 * strings, value labels); this reads the numbers without a call per value.
 */
#ifndef KESTRA_CLI_DTADATA_H
#define KESTRA_CLI_DTADATA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kcli {

/* A variable's storage type: the five numeric ones, and text (str# or
 * strL), which this reader leaves to ReadStat. */
enum DtadataType { DTADATA_BYTE, DTADATA_INT, DTADATA_LONG, DTADATA_FLOAT, DTADATA_DOUBLE, DTADATA_TEXT };

/* What the header, the map and the variable descriptors of a format 117+
 * file say of its rows.  Invariants (dtadataLayout checks them against the
 * file): every row is rowWidth bytes, the K variables' offsets, types and
 * names have K entries, variable v's bytes are offset[v] .. offset[v] +
 * its width - 1 of a row, and the rows lie whole in the file from
 * dataStart, followed by the data section's closing tag. */
struct DtadataLayout {
    int release = 0;   /* 117, 118 or 119 */
    bool swap = false; /* the file's byte order is not this machine's */
    uint64_t rows = 0; /* N */
    uint64_t rowWidth = 0;
    uint64_t dataStart = 0; /* the first byte of the first row */
    std::vector<DtadataType> types;
    std::vector<uint64_t> offset;
    std::vector<std::string> names; /* as the file holds them, up to their NUL */
};

/* Reads the layout of the Stata file open as fd (size bytes) into layout.
 * Returns false for any file this reader does not take: another format
 * version, a type code outside Stata's, a header, map or data section that
 * does not hold together; ReadStat then reads it as before. */
bool dtadataLayout(int fd, uint64_t size, DtadataLayout *layout);

/* What is wrong with the strL section of the Stata file open as fd (size
 * bytes): "" when nothing is, and when the file is no format 117+ file or
 * its section does not hold together (ReadStat judges those); else the
 * problem.  The text of an ASCII strL ends with a NUL, and ReadStat hands
 * a text on without its length: one without the NUL would be read past
 * its end. */
std::string dtadataStrlProblem(int fd, uint64_t size);

/* One kept numeric variable: its index in the file, and the column that
 * takes its values (rows doubles, NaN for each of Stata's missing values:
 * every value above the type's largest nonmissing one, "." and ".a" to
 * ".z"; a float or double that is not finite is missing too, as ReadStat's
 * path has it). */
struct DtadataTarget {
    size_t variable;
    std::vector<double> *column;
};

/* Appends every row's value of each target's variable to its column, read
 * from fd by the layout (dtadataLayout true), the rows a block at a time.
 * Returns false when the file gives fewer bytes than the layout says (it
 * changed since), or on a read error; the columns then hold a part.
 * Throws std::bad_alloc when there is no memory for the block or the
 * columns. */
bool dtadataDecode(int fd, const DtadataLayout &layout, const std::vector<DtadataTarget> &targets);

} // namespace kcli

#endif
