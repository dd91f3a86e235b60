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

void expectGolden(const std::string &name, const std::string &text)
{
    const std::string path = std::string(KESTRA_TESTS_DIR) + "/golden/" + name + ".txt";
    const char *update = getenv("KESTRA_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return;
    }
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << "no golden transcript " << path
                          << " (run with KESTRA_UPDATE_GOLDEN=1 to write it)";
    std::string expected;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) expected.append(chunk, got);
    fclose(f);
    EXPECT_EQ(expected, text) << "differs from " << path;
}
