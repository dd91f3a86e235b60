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

    khost::Host host;
};

#endif
