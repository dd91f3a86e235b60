/* routines.h -- each routine run in-process on the small data set of its
 * own test file, for the tables of what every routine does alike
 * (test_routine_tables.cpp).
 *
 * Each puts its data set and the matrices it stores into into host and
 * returns the routine's arguments at message level 1 with covariance code
 * covType. */
#ifndef KESTRA_TEST_ROUTINES_H
#define KESTRA_TEST_ROUTINES_H

#include <string>
#include <vector>

#include "host.h"

/* test_zel.cpp: Poisson counts, 8 observations, clusters in variable 3. */
std::vector<std::string> prepareGlmRoutine(khost::Host &host, const std::string &covType);
/* test_rcal.cpp: Poisson counts, 8 observations, three replicates. */
std::vector<std::string> prepareRcalRoutine(khost::Host &host, const std::string &covType);
/* test_simex.cpp: 12 observations, two replicates, the grid 0, 1, 2. */
std::vector<std::string> prepareSimexRoutine(khost::Host &host, const std::string &covType);
/* test_ivar.cpp: 10 observations, one instrument, clusters in variable 5. */
std::vector<std::string> prepareIvarRoutine(khost::Host &host, const std::string &covType);

#endif
