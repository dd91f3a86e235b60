#include "fixture.h"

#include <cstdio>
#include <cstdlib>

#include "stata.h"
#include "stplugin.h"
#include "testing.h"

static std::function<void()> frameBody;

static void runFrameBody(void)
{
    frameBody();
}

void KestraTest::SetUp()
{
    host.attach(khost::PluginApi{&pginit, &stata_entry});
    messageLevel = 0;
    errorstatus = 0;
    debugPrint = 0;
    activeTime = 1;
    nprint = 0;
    failAllocationAfter(0);
    setClockSource(nullptr);
    host.clearTranscript();
}

void KestraTest::TearDown()
{
    failAllocationAfter(0);
    setClockSource(nullptr);
    const int level = messageLevel;
    messageLevel = 0;
    freeAllMemory(); /* nothing a test left behind reaches the next one */
    messageLevel = level;
}

std::string KestraTest::shown() const
{
    std::string text;
    for (const auto &segment : host.transcript()) text += segment.text;
    return text;
}

int KestraTest::inFrame(std::function<void()> body)
{
    frameBody = std::move(body);
    const int status = zelFrontEnd(runFrameBody);
    frameBody = nullptr;
    return status;
}

int KestraTest::raised(const std::function<void()> &body)
{
    try {
        body();
    } catch (const ZelError &e) {
        return e.code;
    }
    return -1;
}

int KestraTest::failEachAllocation(const std::function<khost::CommandResult()> &command,
                                   const std::string &what)
{
    int failures = 0;
    for (long n = 1;; n++) {
        failAllocationAfter(n);
        const khost::CommandResult r = command();
        failAllocationAfter(0);
        EXPECT_EQ(memcount, 0) << what << ", allocation " << n;
        if (r.status == "0") return failures;
        EXPECT_EQ(r.status, "19") << what << ", allocation " << n;
        if (r.status != "19") return failures;
        failures++;
    }
}
