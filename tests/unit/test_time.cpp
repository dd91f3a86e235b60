// Duration texts and the run-time estimate with a driven clock.
#include "fixture.h"
#include "testing.h"

namespace {

using Time = KestraTest;

double clockMs = 0.0;
double drivenClock(void)
{
    return clockMs;
}

TEST_F(Time, StringTimeBoundaries)
{
    struct Case {
        double seconds;
        const char *text;
    };
    const Case cases[] = {
        {0.5, "1 second"},         {1.0, "1 second"},         {1.2, "2 seconds"},
        {59.6, "60 seconds"},      {60.0, "1.00 minutes"},    {599.0, "9.98 minutes"},
        {600.0, "10.0 minutes"},   {3600.0, "1.00 hours"},    {7200.0, "2.00 hours"},
        {36000.0, "10.0 hours"},   {86400.0, "1.00 days"},    {864000.0, "10.0 days"},
        {31536000.0, "1.00 years"}, {315360000.0, "10.0 years"},
    };
    for (const Case &c : cases) EXPECT_STREQ(stringTime(c.seconds), c.text) << c.seconds;
}

class Estimate : public KestraTest {
protected:
    void SetUp() override
    {
        KestraTest::SetUp();
        setClockSource(drivenClock);
        messageLevel = 2;
        activeTime = 1;
        clockMs = 1000.0;
        calcTime(-1, 0);
    }
};

TEST_F(Estimate, ShortJobIsDecidedOnceAndNeverAnnounced)
{
    clockMs += 6000.0;
    calcTime(1, 4); // 24 s expected
    clockMs += 60000.0;
    calcTime(2, 4);
    EXPECT_EQ(shown(), "");
}

TEST_F(Estimate, LongJobIsAnnouncedOnce)
{
    clockMs += 6000.0;
    calcTime(1, 5); // 30 s expected
    calcTime(2, 5);
    EXPECT_EQ(shown(), "Estimated time to perform bootstrap: 30 seconds.\n");
}

TEST_F(Estimate, NothingIsDecidedBeforeFiveSeconds)
{
    clockMs += 4900.0;
    calcTime(1, 100); // 490 s expected, but too early to judge
    EXPECT_EQ(shown(), "");
    clockMs += 200.0;
    calcTime(2, 100);
    EXPECT_EQ(shown(), "Estimated time to perform bootstrap: 4.25 minutes.\n");
}

TEST_F(Estimate, NothingWithoutActiveTimeOrAfterStop)
{
    activeTime = 0;
    clockMs += 10000.0;
    calcTime(1, 100);
    calcTime(-1, 100);
    clockMs += 10000.0;
    calcTime(1, 100);
    EXPECT_EQ(shown(), "");

    activeTime = 1;
    calcTime(-1, 100);
    clockMs += 10000.0;
    calcTime(-2, 100);
    EXPECT_EQ(shown(), "");
}

} // namespace
