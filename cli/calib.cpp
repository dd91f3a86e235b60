/* calib.cpp -- the external calibration model of rcal's --calibration
 * (calib.h): read by the command's own CSV reader, then put in the order
 * the plug-in reads the model in.
 */
#include "calib.h"

#include <cmath>
#include <map>

#include "cli.h"
#include "data.h"
#include "echo.h"

namespace kcli {

namespace {

const char NAME_COLUMN[] = "coefficient";
const char ESTIMATE_COLUMN[] = "estimate";
const char CONSTANT[] = "_cons";
/* The columns before the covariance's. */
const size_t LEADING_COLUMNS = 2;

/* Two covariances count as one when they differ by at most this fraction
 * of the larger of the two variances they lie between: room for a matrix
 * written out with a dozen digits. */
const double SYMMETRY_TOLERANCE = 1e-8;

// Callers rely on this never returning: calibMatch dereferences its lookup right after the check
// that calls it. Only the path of the file is used, so a partly filled CalibFile will do.
[[noreturn]] void refuse(const CalibFile &file, const std::string &why)
{
    throw InputError("--calibration " + echoQuoted(file.path) + ": " + why);
}

} // namespace

CalibFile calibRead(const std::string &path)
{
    CalibFile file;
    // Set before the first check, since each refusal quotes it.
    file.path = path;
    const Dataset data = dataRead(path);
    // The size test comes first, so both names exist when they are compared. Asking for a third
    // column also refuses a file with no rows: its q = 0 would need exactly two columns in the
    // next count.
    if (data.names.size() < LEADING_COLUMNS + 1 || data.names[0] != NAME_COLUMN ||
        data.names[1] != ESTIMATE_COLUMN)
        refuse(file, std::string("the header must be ") + NAME_COLUMN + "," + ESTIMATE_COLUMN +
                         ", then one covariance column per coefficient");
    if (!data.isText(0))
        refuse(file, std::string("the column ") + NAME_COLUMN + " must hold the coefficients' names");
    const size_t q = data.rows;
    // From here on, index LEADING_COLUMNS + i is valid for each row i; the loops below depend on
    // it.
    if (data.names.size() != LEADING_COLUMNS + q)
        refuse(file, std::to_string(q) + " coefficients need " + std::to_string(q) +
                         " covariance columns, not " + std::to_string(data.names.size() - LEADING_COLUMNS));
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < q; ++i) {
        // A text column holds codes into its levels, with NaN for a missing cell, so NaN must be
        // caught before the cast to an index.
        const double code = data.columns[0][i];
        if (std::isnan(code)) refuse(file, "row " + std::to_string(i + 1) + " has no coefficient name");
        const std::string &name = data.levels[0][static_cast<size_t>(code)];
        // calibMatch looks rows up by name, and a repeated name would silently keep only its last
        // row there.
        if (!seen.emplace(name, i).second)
            refuse(file, "the coefficient " + echoQuoted(name) + " is given twice");
        if (data.names[LEADING_COLUMNS + i] != name)
            refuse(file, "covariance column " + std::to_string(i + 1) + " is " +
                             echoQuoted(data.names[LEADING_COLUMNS + i]) + ", but row " +
                             std::to_string(i + 1) + " is " + echoQuoted(name) +
                             ": the columns follow the rows' order");
        file.names.push_back(name);
    }
    // Missing values must go before the numeric checks: comparisons with NaN are false, so a NaN
    // would pass both the variance and the symmetry test.
    for (size_t v = 1; v < data.names.size(); ++v) {
        if (data.isText(v)) refuse(file, "the column " + echoQuoted(data.names[v]) + " holds text");
        for (size_t i = 0; i < q; ++i)
            if (std::isnan(data.columns[v][i]))
                refuse(file, "the column " + echoQuoted(data.names[v]) + " has no value for " +
                                 echoQuoted(file.names[i]));
    }
    file.estimate = data.columns[1];
    file.cov.assign(q, std::vector<double>(q));
    for (size_t i = 0; i < q; ++i)
        for (size_t j = 0; j < q; ++j) file.cov[i][j] = data.columns[LEADING_COLUMNS + j][i];
    for (size_t i = 0; i < q; ++i) {
        if (file.cov[i][i] < 0.0)
            refuse(file, "the variance of " + echoQuoted(file.names[i]) + " is negative");
        for (size_t j = 0; j < i; ++j) {
            // Both variances are known to be non-negative here, as j < i was checked in an earlier
            // pass. With variances 4 and 1 the two entries may differ by 4e-8; with both 0 they
            // must be equal.
            const double size = std::fmax(file.cov[i][i], file.cov[j][j]);
            if (std::fabs(file.cov[i][j] - file.cov[j][i]) > SYMMETRY_TOLERANCE * size)
                refuse(file, "the covariance is not symmetric (" + echoQuoted(file.names[i]) + " and " +
                                 echoQuoted(file.names[j]) + ")");
            // Averaging makes the stored matrix exactly symmetric: 0.3 and 0.30000001 both become
            // 0.300000005.
            file.cov[i][j] = file.cov[j][i] = 0.5 * (file.cov[i][j] + file.cov[j][i]);
        }
    }
    return file;
}

// Both outputs are overwritten. A refusal can leave gamma partly filled, while cov is still
// untouched.
void calibMatch(const CalibFile &file, const std::vector<std::string> &xNames,
                const std::vector<std::string> &zNames, std::vector<std::vector<double>> *gamma,
                std::vector<std::vector<double>> *cov)
{
    std::vector<std::string> terms = {CONSTANT};
    terms.insert(terms.end(), xNames.begin(), xNames.end());
    terms.insert(terms.end(), zNames.begin(), zNames.end());
    const size_t m = terms.size(), px = xNames.size();
    std::map<std::string, size_t> row;
    for (size_t i = 0; i < file.names.size(); ++i) row[file.names[i]] = i;
    std::vector<size_t> order; /* the file's row of each coefficient in the plug-in's order */
    gamma->assign(px, std::vector<double>(m));
    for (size_t a = 0; a < px; ++a)
        for (size_t l = 0; l < m; ++l) {
            const std::string name = xNames[a] + ":" + terms[l];
            auto found = row.find(name);
            if (found == row.end())
                refuse(file, "the model of " + echoName(xNames[a]) + " needs the coefficient " +
                                 echoQuoted(name) +
                                 " (one for _cons, each --me covariate and each covariate column)");
            (*gamma)[a][l] = file.estimate[found->second];
            // Pushed model by model, so coefficient l of model a sits at a * m + l, the row order
            // of the covariance.
            order.push_back(found->second);
        }
    // Every needed name was found, so a file with spare rows shows up as a larger count; the first
    // unused row is reported.
    if (order.size() != file.names.size()) {
        std::map<size_t, bool> used;
        for (size_t i : order) used[i] = true;
        for (size_t i = 0; i < file.names.size(); ++i)
            if (!used.count(i))
                refuse(file, "the model has no place for the coefficient " + echoQuoted(file.names[i]));
    }
    cov->assign(order.size(), std::vector<double>(order.size()));
    // Rows and columns take the same permutation, which keeps the symmetry. For x and z, file rows
    // x:z, x:_cons, x:x give order 1, 2, 0, so entry (0, 2) comes from the file's (1, 0).
    for (size_t r = 0; r < order.size(); ++r)
        for (size_t c = 0; c < order.size(); ++c) (*cov)[r][c] = file.cov[order[r]][order[c]];
}

} // namespace kcli
