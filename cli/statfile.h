/* statfile.h -- the command's reader of Stata, SPSS and SAS files
 * (through ReadStat).
 */
#ifndef KESTRA_CLI_STATFILE_H
#define KESTRA_CLI_STATFILE_H

#include <string>

#include "data.h"

namespace kcli {

/* What path is read as, by its extension (any case): "a Stata data set
 * (.dta)", "an SPSS system file (.sav)", "a compressed SPSS system file
 * (.zsav)", "an SPSS portable file (.por)", "a SAS data set (.sas7bdat)",
 * "a SAS transport file (.xpt)"; null for any other name (CSV). */
const char *statfileFormat(const std::string &path);

/* How the numbers of a Stata file of format 117 or later are decoded:
 * straight from its data section (dtadata.h), ReadStat reading the rest,
 * or every value by ReadStat.  The two give the same data set and the
 * same refusals; the second is there to show it. */
enum StatfileRoute { STATFILE_DIRECT, STATFILE_READSTAT };

/* Reads the statistical file at path (statfileFormat not null) as dataRead
 * says (data.h): only the variables in options.keep stored, in the file's
 * order.  route matters only for a Stata file of format 117 or later.
 * Throws InputError naming the file and the problem. */
Dataset statfileRead(const std::string &path, const ReadOptions &options, StatfileRoute route = STATFILE_DIRECT);

} // namespace kcli

#endif
