/* fixture.h -- a host stand-in attached in-process to the static library,
 * so unit tests can call the plug-in's internals and read what they showed.
 */
#ifndef KESTRA_TEST_FIXTURE_H
#define KESTRA_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "golden.h"
#include "host.h"
#include "zel.h"

class KestraTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* All text shown since the last clear, and clearing it. */
    std::string shown() const;
    void clearShown() { host.clearTranscript(); }

    /* Runs body inside the front-end frame and returns the frame's status. */
    int inFrame(std::function<void()> body);

    /* Runs body outside any frame and returns the code of the error it
     * raised, or -1 when it returned normally.  Tracked memory is left as
     * the error left it. */
    static int raised(const std::function<void()> &body);

    /* Runs command (a routine through host) once for every platform
     * allocation it makes, failing that allocation: each such run must end
     * with status 19 and nothing held, until a run goes through (status 0).
     * Returns the number of failed runs; what names the case in messages. */
    int failEachAllocation(const std::function<khost::CommandResult()> &command,
                           const std::string &what);

    khost::Host host;
};

#endif
