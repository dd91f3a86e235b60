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

/* Reads the statistical file at path (statfileFormat not null) as dataRead
 * says (data.h): only the variables in options.keep stored, in the file's
 * order.  Throws InputError naming the file and the problem. */
Dataset statfileRead(const std::string &path, const ReadOptions &options);

} // namespace kcli

#endif
