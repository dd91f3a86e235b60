/* reference.h -- the cases computed in R under tests/reference/<folder>:
 * listing and loading them, and judging results against R's values, each
 * element relative to its own size or to a scale of its own.
 */
#ifndef KESTRA_TEST_REFERENCE_H
#define KESTRA_TEST_REFERENCE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"

/* A matrix as a list of rows, the form the cases store matrices in. */
using Rows = std::vector<std::vector<double>>;

/* The host's data set and matrices for a case of tests/reference/rcal:
 * its variables, missing replicates (null) as the missing value, and the
 * matrices b (1 x p), V, suu (the case's suu_in), sxx, sxz, szz of zeros
 * and w (1 x (px + 1), the case's replicate counts); a case without suu_in
 * gets an Suu of zeros, and one of a calibration model (gamma) the matrices
 * cal (px x p) and calv (px p square): an external model's (gamma_cov)
 * gamma and gamma_cov, else zeros. */
void rcalHostState(const nlohmann::json &ref, std::vector<std::vector<double>> &variables,
                   std::map<std::string, khost::Matrix> &matrices);

/* The names (file names without ".json") of the cases in
 * tests/reference/<folder>, sorted. */
std::vector<std::string> referenceCaseNames(const std::string &folder);

/* Case <name> of tests/reference/<folder>, parsed.  Throws
 * std::runtime_error when the file cannot be opened. */
nlohmann::json referenceCase(const std::string &folder, const std::string &name);

/* A JSON array of rows of numbers as Rows. */
Rows toRows(const nlohmann::json &rows);

/* The values of a host matrix as Rows: all of it, or the top-left block of
 * rows x cols elements. */
Rows hostRows(const khost::Matrix &m);
Rows hostRows(const khost::Matrix &m, int rows, int cols);

/* The square roots of the diagonal of a covariance matrix. */
std::vector<double> standardErrors(const Rows &cov);

/* a against R's b: success when |a[j] - b[j]| <= tol * max(|b[j]|, scale[j])
 * for every j; otherwise a failure naming the worst element. */
::testing::AssertionResult vectorClose(const std::vector<double> &a, const std::vector<double> &b, double tol,
                                       const std::vector<double> &scale);

/* The scale element (i, j) is judged on beside its own size. */
using ElementScale = std::function<double(size_t i, size_t j)>;

/* a against R's b, element by element: success when the shapes agree and
 * |a[i][j] - b[i][j]| <= tol * max(|b[i][j]|, scale(i, j)) throughout;
 * otherwise a failure naming the worst element. */
::testing::AssertionResult rowsClose(const Rows &a, const Rows &b, double tol, const ElementScale &scale);

/* rowsClose for covariance matrices: element (i, j) is judged on the scale
 * sqrt(|b[i][i] b[j][j]|), so that elements near zero are measured against
 * their row and column. */
::testing::AssertionResult covarianceClose(const Rows &a, const Rows &b, double tol);

/* A local as the plug-in wrote it (text) against R's value: success when
 * the text is a number within absTol + relTol * |expected| of it. */
::testing::AssertionResult localClose(const std::string &text, double expected, double absTol, double relTol);

#endif
