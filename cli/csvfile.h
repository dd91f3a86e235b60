/* csvfile.h -- the command's CSV reader (dataRead's reader of every file
 * that is no statistical file).
 */
#ifndef KESTRA_CLI_CSVFILE_H
#define KESTRA_CLI_CSVFILE_H

#include <string>

#include "data.h"

namespace kcli {

/* Reads the CSV file at path as dataRead says (data.h): a header row of
 * names, then one row per observation, only the columns in options.keep
 * stored.  Throws InputError naming the file, and the line and column of
 * a malformed field or cell. */
Dataset csvfileRead(const std::string &path, const ReadOptions &options);

} // namespace kcli

#endif
