/* reference.cpp -- loading the R reference cases and the relative
 * comparisons the reference tests judge results with.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

std::string referenceDir(const std::string &folder)
{
    return std::string(KESTRA_TESTS_DIR) + "/reference/" + folder;
}

} // namespace

std::vector<std::string> referenceCaseNames(const std::string &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(referenceDir(folder)))
        if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

nlohmann::json referenceCase(const std::string &folder, const std::string &name)
{
    std::ifstream in(referenceDir(folder) + "/" + name + ".json");
    if (!in) throw std::runtime_error("cannot open reference case " + name);
    return nlohmann::json::parse(in);
}

namespace {

/* A host matrix of the shape and values of rows (rows x cols given, for
 * an empty json matrix). */
khost::Matrix hostMatrix(const nlohmann::json &rows, int r, int c)
{
    khost::Matrix m(r, c);
    for (int i = 0; i < r && i < static_cast<int>(rows.size()); i++)
        for (int j = 0; j < c; j++) m.at(i, j) = rows[static_cast<size_t>(i)][static_cast<size_t>(j)].get<double>();
    return m;
}

} // namespace

void rcalHostState(const nlohmann::json &ref, std::vector<std::vector<double>> &variables,
                   std::map<std::string, khost::Matrix> &matrices)
{
    variables.clear();
    for (const nlohmann::json &column : ref["variables"]) {
        std::vector<double> v;
        for (const nlohmann::json &x : column) v.push_back(x.is_null() ? khost::DEFAULT_MISSING : x.get<double>());
        variables.push_back(v);
    }
    const int px = ref["px"].get<int>(), pz = ref["pz"].get<int>(), p = 1 + px + pz;
    matrices["b"] = khost::Matrix(1, p);
    matrices["V"] = khost::Matrix(p, p);
    matrices["suu"] = ref.contains("suu_in") ? hostMatrix(ref["suu_in"], px, px) : khost::Matrix(px, px);
    if (ref.contains("gamma")) {
        const bool external = ref.contains("gamma_cov");
        matrices["cal"] = external ? hostMatrix(ref["gamma"], px, p) : khost::Matrix(px, p);
        matrices["calv"] = external ? hostMatrix(ref["gamma_cov"], px * p, px * p) : khost::Matrix(px * p, px * p);
    }
    matrices["sxx"] = khost::Matrix(px, px);
    matrices["sxz"] = khost::Matrix(px, pz);
    matrices["szz"] = khost::Matrix(pz, pz);
    matrices["w"] = khost::Matrix(1, px + 1);
    for (int j = 0; j <= px; j++) matrices["w"].at(0, j) = ref["w"][static_cast<size_t>(j)].get<double>();
}

Rows toRows(const nlohmann::json &rows)
{
    Rows m;
    for (const nlohmann::json &row : rows) m.push_back(row.get<std::vector<double>>());
    return m;
}

Rows hostRows(const khost::Matrix &m)
{
    return hostRows(m, m.rows, m.cols);
}

Rows hostRows(const khost::Matrix &m, int rows, int cols)
{
    Rows out(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(cols)));
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) out[static_cast<size_t>(r)][static_cast<size_t>(c)] = m.at(r, c);
    return out;
}

std::vector<double> standardErrors(const Rows &cov)
{
    std::vector<double> se;
    for (size_t j = 0; j < cov.size(); j++) se.push_back(std::sqrt(cov[j][j]));
    return se;
}

::testing::AssertionResult vectorClose(const std::vector<double> &a, const std::vector<double> &b, double tol,
                                       const std::vector<double> &scale)
{
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
    double worst = 0.0;
    size_t at = 0;
    for (size_t j = 0; j < b.size(); j++) {
        const double ratio = std::fabs(a[j] - b[j]) / std::max(std::fabs(b[j]), scale[j]);
        if (!(ratio <= worst)) { /* a NaN ratio is the worst of all */
            worst = ratio;
            at = j;
        }
    }
    if (worst <= tol) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "element " << at << ": " << a[at] << " vs R's " << b[at]
                                         << " (relative " << worst << ")";
}

::testing::AssertionResult rowsClose(const Rows &a, const Rows &b, double tol, const ElementScale &scale)
{
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "row counts differ";
    double worst = 0.0;
    size_t wi = 0, wj = 0;
    for (size_t i = 0; i < b.size(); i++) {
        if (a[i].size() != b[i].size()) return ::testing::AssertionFailure() << "row " << i << " sizes differ";
        for (size_t j = 0; j < b[i].size(); j++) {
            const double ratio = std::fabs(a[i][j] - b[i][j]) / std::max(std::fabs(b[i][j]), scale(i, j));
            if (!(ratio <= worst)) { /* a NaN ratio is the worst of all */
                worst = ratio;
                wi = i;
                wj = j;
            }
        }
    }
    if (worst <= tol) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "element [" << wi << "][" << wj << "]: " << a[wi][wj] << " vs R's "
                                         << b[wi][wj] << " (relative " << worst << ")";
}

::testing::AssertionResult covarianceClose(const Rows &a, const Rows &b, double tol)
{
    return rowsClose(a, b, tol, [&b](size_t i, size_t j) { return std::sqrt(std::fabs(b[i][i] * b[j][j])); });
}

::testing::AssertionResult localClose(const std::string &text, double expected, double absTol, double relTol)
{
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0')
        return ::testing::AssertionFailure() << "not a number: \"" << text << "\"";
    if (std::fabs(value - expected) <= absTol + relTol * std::fabs(expected)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text << " vs R's " << expected;
}
