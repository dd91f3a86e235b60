/* sample.cpp -- from a data set to the observations a model uses: names
 * resolved to columns, incomplete rows dropped, rows sorted by cluster for
 * a clustered sandwich, the weights, trials and response checked.
 */
#include "sample.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace kcli {

namespace {

/* The data columns of every role of the model. */
struct Columns {
    const Column *y = nullptr;
    std::vector<const Column *> z, x, t;
    std::vector<std::vector<const Column *>> replicates;
    const Column *weight = nullptr, *rweight = nullptr, *offset = nullptr, *trials = nullptr,
                 *cluster = nullptr;
};

bool isMissing(const Column *column, size_t row)
{
    return column != nullptr && std::isnan((*column)[row]);
}

bool contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

/* Refuses a variable given in two roles of the model, or twice in one. */
void checkOnce(std::map<std::string, std::string> &used, const std::string &name,
               const std::string &role)
{
    auto found = used.find(name);
    if (found != used.end())
        throw InputError("variable \"" + name + "\" is given twice (" + found->second + " and " +
                         role + ")");
    used[name] = role;
}

const Column *optionalColumn(const Dataset &data, const std::string &name, const char *option)
{
    return name.empty() ? nullptr : &dataColumn(data, name, option);
}

/* Resolves the request's names to columns and sorts the covariates into
 * error-free (Z), error-prone or endogenous (X) and instruments (T). */
Columns resolve(const Request &request, const Dataset &data, Sample &sample)
{
    Columns columns;
    std::map<std::string, std::string> used;
    std::vector<std::string> prone;
    if (request.routine == ROUTINE_IVREG) {
        prone = planNames(request.endogenous);
    } else {
        for (const ErrorProne &x : request.errorProne) prone.push_back(x.name);
    }

    sample.response = request.response;
    columns.y = &dataColumn(data, request.response, "the response");
    checkOnce(used, request.response, "the response");
    for (const std::string &name : request.covariates) {
        if (contains(prone, name)) continue;
        columns.z.push_back(&dataColumn(data, name, "covariate"));
        checkOnce(used, name, "a covariate");
        sample.zNames.push_back(name);
    }
    sample.xNames = prone;
    if (request.routine == ROUTINE_IVREG) {
        for (const std::string &name : prone) {
            columns.x.push_back(&dataColumn(data, name, "--endog"));
            checkOnce(used, name, "--endog");
        }
        for (const std::string &name : planNames(request.instruments)) {
            columns.t.push_back(&dataColumn(data, name, "--inst"));
            checkOnce(used, name, "--inst");
            sample.tNames.push_back(name);
        }
    } else if (request.routine != ROUTINE_GLM) {
        for (const ErrorProne &x : request.errorProne) {
            checkOnce(used, x.name, "an error-prone covariate");
            std::vector<const Column *> replicates;
            for (const std::string &name : x.replicates) {
                replicates.push_back(&dataColumn(data, name, "--me " + x.name));
                checkOnce(used, name, "a replicate of " + x.name);
            }
            columns.replicates.push_back(replicates);
        }
    }
    columns.weight = optionalColumn(data, request.weight, "--weight");
    columns.rweight = optionalColumn(data, request.rweight, "--rweight");
    columns.offset = optionalColumn(data, request.offset, "--offset");
    columns.trials = optionalColumn(data, request.trials, "--trials");
    columns.cluster = optionalColumn(data, request.cluster, "--cluster");
    return columns;
}

/* Replicates of covariate j present at row. */
int replicateCount(const std::vector<const Column *> &replicates, size_t row)
{
    int count = 0;
    for (const Column *column : replicates)
        if (!std::isnan((*column)[row])) ++count;
    return count;
}

/* True when every model variable of row is there and every error-prone
 * covariate has a replicate; *count is the replicates of each.  Refuses
 * error-prone covariates with different replicate counts, which the
 * plug-in cannot take. */
bool complete(const Columns &columns, size_t row, const std::vector<std::string> &xNames,
              int *count)
{
    if (isMissing(columns.y, row)) return false;
    for (const std::vector<const Column *> *group : {&columns.z, &columns.x, &columns.t})
        for (const Column *column : *group)
            if (isMissing(column, row)) return false;
    for (const Column *column :
         {columns.weight, columns.rweight, columns.offset, columns.trials, columns.cluster})
        if (isMissing(column, row)) return false;
    *count = 0;
    for (size_t j = 0; j < columns.replicates.size(); ++j) {
        int c = replicateCount(columns.replicates[j], row);
        if (c == 0) return false;
        if (j > 0 && c != *count)
            throw InputError("row " + std::to_string(row + 1) + ": " + xNames[0] + " has " +
                             std::to_string(*count) + " replicates and " + xNames[j] + " has " +
                             std::to_string(c) +
                             "; every error-prone covariate needs the same number in a row");
        *count = c;
    }
    return true;
}

Column take(const Column *column, const std::vector<size_t> &rows, double fill)
{
    Column values;
    values.reserve(rows.size());
    for (size_t row : rows) values.push_back(column != nullptr ? (*column)[row] : fill);
    return values;
}

/* Numbers 1, 2, ... for the distinct cluster values, in ascending order. */
Column clusterNumbers(const Column *cluster, const std::vector<size_t> &rows)
{
    Column numbers;
    if (cluster == nullptr) {
        for (size_t i = 0; i < rows.size(); ++i) numbers.push_back(static_cast<double>(i + 1));
        return numbers;
    }
    std::map<double, double> number;
    for (size_t row : rows) number[(*cluster)[row]] = 0.0;
    double next = 1.0;
    for (auto &entry : number) entry.second = next++;
    for (size_t row : rows) numbers.push_back(number[(*cluster)[row]]);
    return numbers;
}

void checkNonNegative(const Column &values, const std::string &option, const std::string &name,
                      const std::vector<size_t> &rows, bool strict)
{
    for (size_t i = 0; i < values.size(); ++i) {
        bool bad = strict ? !(values[i] > 0.0) : values[i] < 0.0;
        if (bad)
            throw InputError(option + " " + name + " is " + (strict ? "not positive" : "negative") +
                             " at row " + std::to_string(rows[i] + 1));
    }
}

} // namespace

Sample samplePick(const Request &request, const Plan &plan, const Dataset &data)
{
    Sample sample;
    Columns columns = resolve(request, data, sample);

    std::vector<int> counts(data.rows, 0);
    for (size_t row = 0; row < data.rows; ++row) {
        if (complete(columns, row, sample.xNames, &counts[row]))
            sample.rows.push_back(row);
        else
            ++sample.dropped;
    }

    sample.cluster = clusterNumbers(columns.cluster, sample.rows);
    if (plan.vce.clustered && columns.cluster != nullptr) {
        std::vector<size_t> order(sample.rows.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return sample.cluster[a] < sample.cluster[b];
        });
        std::vector<size_t> rows;
        Column numbers;
        for (size_t i : order) {
            rows.push_back(sample.rows[i]);
            numbers.push_back(sample.cluster[i]);
        }
        sample.rows = rows;
        sample.cluster = numbers;
        sample.sortedByCluster = true;
    }

    const std::vector<size_t> &rows = sample.rows;
    sample.y = take(columns.y, rows, 0.0);
    for (const Column *column : columns.z) sample.z.push_back(take(column, rows, 0.0));
    for (const Column *column : columns.x) sample.x.push_back(take(column, rows, 0.0));
    for (const Column *column : columns.t) sample.t.push_back(take(column, rows, 0.0));
    for (const std::vector<const Column *> &group : columns.replicates) {
        std::vector<Column> replicates;
        for (const Column *column : group) replicates.push_back(take(column, rows, 0.0));
        sample.replicates.push_back(replicates);
    }
    for (size_t row : rows) sample.count.push_back(counts[row]);
    sample.weight = take(columns.weight, rows, 1.0);
    sample.rweight = take(columns.rweight, rows, 1.0);
    sample.offset = take(columns.offset, rows, 0.0);
    sample.trials = take(columns.trials, rows, plan.family.code == FAMILY_BINOMIAL ? plan.family.arg : 1.0);

    if (columns.weight != nullptr) checkNonNegative(sample.weight, "--weight", request.weight, rows, false);
    if (columns.rweight != nullptr) checkNonNegative(sample.rweight, "--rweight", request.rweight, rows, false);
    if (columns.trials != nullptr) checkNonNegative(sample.trials, "--trials", request.trials, rows, true);

    const size_t p = sample.coefficients(plan.intercept);
    if (sample.n() <= p)
        throw InputError("too few observations: " + std::to_string(sample.n()) + " complete of " +
                         std::to_string(data.rows) + " rows for " + std::to_string(p) +
                         " coefficients");
    modelCheckResponse(plan.family, sample.response, sample.y, sample.trials, rows);
    return sample;
}

} // namespace kcli
