/* report.h -- the command's output: a coefficient table under a header in
 * the usual form of the statistics host, or one JSON object that other
 * tools read.
 */
#ifndef KESTRA_CLI_REPORT_H
#define KESTRA_CLI_REPORT_H

#include <string>

#include <nlohmann/json.hpp>

#include "result.h"

namespace kcli {

/* The header (routine, family, link, observations used, excluded by --if
 * and --in when either was given, and dropped, iterations, deviance,
 * dispersion and the routine's own settings), the coefficient table
 * (Coef., Std. Err., z, P>|z|, 95% confidence interval; a term with a
 * factor under its heading, a base level as "(base)", a column omitted for
 * collinearity as "(omitted)") and the routine's own results, as text. */
std::string reportTable(const Result &result);

/* {"routine", "status", "exit_code", "message", "n", "dropped", "excluded", "family",
 * "link", "vce", "names", "base", "omitted", "beta", "se", "cov",
 * "dispersion", "deviance", "iterations", "extra", "diagnostics"};
 * "diagnostics" holds ivreg's first stage and tests and the reliabilities
 * of rcal and simex (reportJson's diagnosticsJson), {} for glm; "base" and "omitted"
 * list the names of the base levels and of the columns omitted for
 * collinearity, which have no estimate; values that are not there are
 * null. */
nlohmann::ordered_json reportJson(const Result &result);

/* The indentation of the JSON objects the command prints. */
const int REPORT_JSON_INDENT = 2;

/* The JSON object of a run that failed without a result to report (bad
 * input, a plug-in that cannot be loaded, an output that cannot be made):
 * {"routine" (null when the command line names none), "status": "error",
 * "exit_code", "message"}, the keys in the order of reportJson's, as text
 * at REPORT_JSON_INDENT. */
std::string reportFailureJson(const char *routine, int exitCode, const std::string &message);

/* A number in at most width characters with as many significant digits as
 * fit (at most 7), without a leading zero (".5", "-.25"); "." for a value
 * that is not finite. */
std::string reportNumber(double value, int width);

} // namespace kcli

#endif
