// The plug-in's command entry, loaded with dlopen exactly as the host
// loads it: the shipped plug-in for the entry itself, the test plug-in
// (same objects plus routines 90-93) for the front-end frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host.h"

namespace {

class Entry : public ::testing::Test {
protected:
    void load(const char *path)
    {
        plugin = std::make_unique<khost::Plugin>(path);
        host.attach(plugin->api());
    }
    khost::CommandResult run(const std::vector<std::string> &args, long breakAtPoll = 0)
    {
        return host.run(args, breakAtPoll);
    }

    khost::Host host;
    std::unique_ptr<khost::Plugin> plugin;
};

TEST_F(Entry, RoutineArgumentDecidesTheStatus)
{
    load(KESTRA_PLUGIN);
    struct Case {
        std::vector<std::string> args;
        const char *status;
    };
    const Case cases[] = {
        {{}, "102"},        // "routine" missing
        {{"abc"}, "101"},   // not a number
        {{"5"}, "0"},       // no such routine: nothing runs
        {{"-1"}, "0"},
        {{"5", "2", "x"}, "0"},
    };
    for (const Case &c : cases) {
        const khost::CommandResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(r.returned, 0);
        EXPECT_EQ(r.display(), "");
        EXPECT_EQ(r.locals.size(), 1u);
    }
}

TEST_F(Entry, DebugElevenEchoesTheArgumentsThatFollowIt)
{
    load(KESTRA_TEST_PLUGIN);
    const khost::CommandResult r = run({"90", "11", "2"});
    EXPECT_EQ(r.status, "0");
    EXPECT_EQ(r.display(), "polls = |2|\n\n");
}

TEST_F(Entry, QuietRunEndsWithoutALineEnd)
{
    load(KESTRA_TEST_PLUGIN);
    EXPECT_EQ(run({"93", "3"}).display(), "");
    // a run that showed something ends with one line end from printn
    EXPECT_EQ(run({"90", "3", "1"}).display(), "poll 1\n\n");
}

TEST_F(Entry, BreakRaisedAtAPollEndsTheRoutineWithTwentyNine)
{
    load(KESTRA_TEST_PLUGIN);
    const khost::CommandResult r = run({"90", "3", "10"}, 3);
    EXPECT_EQ(r.status, "29");
    EXPECT_EQ(r.polls, 3);
    EXPECT_EQ(r.display(), "poll 1\npoll 2\nError: User Break.\n");
    // the break flag belongs to one command
    EXPECT_EQ(run({"90", "0", "4"}).status, "0");
}

TEST_F(Entry, MissingArgumentsAfterTheRoutineAreReported)
{
    load(KESTRA_TEST_PLUGIN);
    EXPECT_EQ(run({"90"}).status, "102");
    EXPECT_EQ(run({"90", "2"}).status, "102");
    EXPECT_EQ(run({"90", "2", "many"}).status, "101");
}

TEST_F(Entry, ErrorsReleaseEverythingAndLeaksAreWarned)
{
    load(KESTRA_TEST_PLUGIN);
    khost::CommandResult r = run({"92", "4", "26"});
    EXPECT_EQ(r.status, "26");
    EXPECT_EQ(r.display(), "Error: Test error 26.\nZEL/DLL required 0K of memory.\n");
    // The error left its line counted, so the next completed run ends that
    // line first even though it showed nothing of its own yet.
    r = run({"91", "2"});
    EXPECT_EQ(r.status, "0");
    EXPECT_EQ(r.display(), "\nWarning: Not all memory was properly de-allocated!\n");
}

} // namespace
