/* reference_fit.h -- the fixture of the reference tests whose routine
 * leaves its estimates in b and its covariance in V: a case's data in a
 * host with the shipped plug-in attached, and one run per covariance code.
 */
#ifndef KESTRA_TEST_REFERENCE_FIT_H
#define KESTRA_TEST_REFERENCE_FIT_H

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "reference.h"

/* What one run of the routine left in the host. */
struct Fit {
    khost::CommandResult result;
    std::vector<double> beta; /* b, 1 x p */
    Rows cov;                 /* V, p x p */
};

/* Parameterized by the name of a case in tests/reference/<folder>. */
class ReferenceFit : public ::testing::TestWithParam<std::string> {
protected:
    /* folder: where the cases are; covTypeArg: the 0-based position of the
     * covariance code among the routine's arguments. */
    ReferenceFit(std::string folder, size_t covTypeArg);

    /* Loads the case, puts its variables in the host and attaches the
     * shipped plug-in. */
    void SetUp() override;

    /* Runs the case's arguments with covariance code covType, from zero
     * starting values in b and V, and returns what the run left. */
    Fit run(const std::string &covType);

    nlohmann::json ref;
    int p = 0; /* number of estimates */
    khost::Host host;
    std::unique_ptr<khost::Plugin> plugin;

private:
    std::string folder_;
    size_t covTypeArg_;
};

#endif
