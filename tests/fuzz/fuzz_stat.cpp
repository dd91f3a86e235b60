/* fuzz_stat.cpp -- libFuzzer target for the kestra command's reader of one
 * statistical format (cli/statfile.cpp through ReadStat): the input is written
 * to a temporary file named with the extension FUZZ_EXTENSION (".dta",
 * ".sav", ".por", ".sas7bdat", ".xpt"; CMake builds one target for each)
 * and read with dataRead.  A refusal is an InputError; any other exception,
 * a crash, a leak or a sanitizer report is a finding.
 */
#include <cstddef>
#include <cstdint>

#include "cli.h"
#include "data.h"
#include "fuzz_dataset.h"
#include "fuzz_file.h"

#ifndef FUZZ_EXTENSION
#error "FUZZ_EXTENSION names the format: -DFUZZ_EXTENSION=\".dta\""
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    try {
        fuzzCheckDataset(kcli::dataRead(fuzzFile(FUZZ_EXTENSION, data, size)));
    } catch (const kcli::InputError &) {
    }
    return 0;
}
