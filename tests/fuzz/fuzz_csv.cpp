/* fuzz_csv.cpp -- libFuzzer target for CSV text: the host stand-in's
 * splitter and table parser (host/csv.cpp) on the bytes as they are, then
 * the kestra command's reader (cli/csvfile.cpp) on the same bytes as a file:
 * once with every column, and once more, when that read them, keeping
 * every other column and a name the file lacks, which must give the same
 * columns.  Each reader may refuse the text with its own error type; any
 * other exception, a crash or a sanitizer report is a finding.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli.h"
#include "csv.h"
#include "data.h"
#include "fuzz_dataset.h"
#include "fuzz_file.h"

namespace {

const double SESSION_MISSING = 8.988465674311579e307; /* the host's missing value */

/* What every table that was read must satisfy. */
void checkTable(const khost::CsvTable &table)
{
    for (const std::vector<double> &column : table.columns)
        if (column.size() != table.columns.front().size()) abort();
    if (table.columns.size() != table.names.size()) abort();
}

/* Reads the file again keeping every other column of data: the same
 * columns must come back. */
void checkKept(const std::string &path, const kcli::Dataset &data)
{
    kcli::ReadOptions options;
    for (size_t v = 0; v < data.names.size(); v += 2) options.keep.push_back(data.names[v]);
    options.keep.push_back("\x01 not in the file");
    kcli::Dataset kept = kcli::dataRead(path, options);
    fuzzCheckDataset(kept);
    if (kept.rows != data.rows || kept.names.size() != (data.names.size() + 1) / 2) abort();
    for (size_t k = 0; k < kept.names.size(); ++k) {
        size_t v = 2 * k;
        if (kept.names[k] != data.names[v] || kept.levels[k] != data.levels[v] || kept.textAt[k] != data.textAt[v])
            abort();
        for (size_t i = 0; i < data.rows; ++i) {
            double a = kept.columns[k][i], b = data.columns[v][i];
            if (std::isnan(a) != std::isnan(b) || (!std::isnan(a) && a != b)) abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    try {
        std::vector<int> lines;
        std::vector<std::vector<std::string>> records = khost::csvRecords(text, &lines);
        if (lines.size() != records.size()) abort();
        checkTable(khost::csvParse(text, SESSION_MISSING));
    } catch (const khost::CsvError &) {
    }
    std::string path = fuzzFile(".csv", data, size);
    kcli::Dataset dataset;
    try {
        dataset = kcli::dataRead(path);
    } catch (const kcli::InputError &) {
        return 0;
    }
    fuzzCheckDataset(dataset);
    checkKept(path, dataset);
    return 0;
}
