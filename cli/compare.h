/* compare.h -- the table of several fits side by side (kestra table): one
 * row per coefficient, grouped by term as in each fit's own table, the
 * standard errors (or intervals, z or p) below, and rows of the fits'
 * statistics, as text, Markdown, LaTeX, CSV or HTML.
 */
#ifndef KESTRA_CLI_COMPARE_H
#define KESTRA_CLI_COMPARE_H

#include <string>
#include <vector>

#include "estimates.h"

namespace kcli {

/* How the table is shown. */
enum CompareFormat { COMPARE_TEXT, COMPARE_MARKDOWN, COMPARE_LATEX, COMPARE_CSV, COMPARE_HTML };
enum CompareBelow { BELOW_SE, BELOW_CI, BELOW_Z, BELOW_P };

struct CompareOptions {
    CompareFormat format = COMPARE_TEXT;
    CompareBelow below = BELOW_SE;
    bool eform = false; /* exp(b), its se exp(b) se, the interval's ends exponentiated */
    bool stars = false; /* * p < .05, ** p < .01, *** p < .001 after each estimate */
    double level = 0.0; /* of the intervals, in %; 0: each fit's own */
};

/* The format of a --format name; throws InputError for another. */
CompareFormat compareFormat(const std::string &name);

/* The table of fits (titles[k] above fits[k]).  Rows: the coefficients in
 * order of first appearance, a term's rows together under its heading as
 * in the fits' tables (a row a fit lacks is empty there), _cons last; then
 * N, the covariance's kind, the log likelihood, AIC and the clusters where
 * any fit has them.  z, p and the intervals are t-based for a fit with t
 * degrees of freedom (EstimatesFit::df). */
std::string compareTable(const std::vector<EstimatesFit> &fits, const std::vector<std::string> &titles,
                         const CompareOptions &options);

} // namespace kcli

#endif
