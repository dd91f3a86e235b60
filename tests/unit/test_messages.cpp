// Messages, message levels and the front-end frame.
#include <csignal>

#include "fixture.h"
#include "stata.h"
#include "testing.h"

namespace {

using Messages = KestraTest;

// A messageLevel from 0 to 9 shows every level up to and including itself; from 10 on it shows
// only the level equal to it. In the row for 10 the single 1 stands at index 10, so even level 0
// is hidden, and the row for 12 is all zeros because the probes stop at 11.
TEST_F(Messages, VisibilityRuleMakesLevelsAboveNineExclusive)
{
    struct Case {
        int messageLevel;
        int shown[12]; // checkMessage(level) for level = 0 .. 11
    };
    const Case cases[] = {
        {0, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {9, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}},
        {10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {11, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {12, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        messageLevel = c.messageLevel;
        for (int level = 0; level <= 11; level++)
            EXPECT_EQ(checkMessage(level), c.shown[level])
                << "messageLevel " << c.messageLevel << ", level " << level;
    }
}

// Under the exclusive rule messageLevel 10 hides the ordinary levels, so the deviance note is
// missing from the expected text. The warning and the error appear all the same, next to the note
// of the selected channel.
TEST_F(Messages, ErrorsAndWarningsIgnoreTheExclusiveChannels)
{
    messageLevel = 10;
    note(MSG_RESULTS, "Deviance: %10.6f", 1.5);
    note(MSG_ALLOC, "initData()");
    warning("careful");
    EXPECT_EQ(raised([] { error(3, "Singular matrix in ZEL."); }), 3);
    EXPECT_EQ(shown(), "initData()\nWarning: careful\nError: Singular matrix in ZEL.\n");
}

TEST_F(Messages, ErrorAtLevelOneUsesTheErrorStyleThenTheNormalOne)
{
    messageLevel = 1;
    warning("not shown");
    EXPECT_EQ(raised([] { error(4, "Failed to converge in ZEL after %d iterations.", 7); }), 4);
    EXPECT_EQ(errorstatus, 4);
    const auto &segments = host.transcript();
    ASSERT_FALSE(segments.empty());
    std::string errorText;
    // Collects only the text in style 3. As it equals the whole of shown(), nothing was written in
    // another style, and the warning is known to be hidden at level 1.
    for (const auto &s : segments)
        if (s.style == 3) errorText += s.text;
    EXPECT_EQ(errorText, "Error: Failed to converge in ZEL after 7 iterations.\n");
    EXPECT_EQ(shown(), errorText);
}

TEST_F(Messages, ErrorAtLevelZeroIsSilentButCarriesItsCode)
{
    messageLevel = 0;
    EXPECT_EQ(raised([] { error(29, ZEL_MSG_BREAK); }), 29);
    EXPECT_EQ(errorstatus, 29);
    EXPECT_EQ(shown(), "");
}

TEST_F(Messages, LongMessagesAreCutButKeepTheirLineEnd)
{
    messageLevel = 9;
    const std::string longText(400, 'x');
    EXPECT_EQ(raised([&] { error(1, "%s", longText.c_str()); }), 1);
    warning("%s", longText.c_str());
    note(MSG_RESULTS, "%s", longText.c_str());
    const std::string text = shown();
    // The limit of 250 characters counts the prefix but not the line end: 7 for "Error: " plus
    // 243, 9 for "Warning: " plus 241, or 250 with no prefix.
    const std::string lines[] = {"Error: " + std::string(243, 'x') + "\n",
                                 "Warning: " + std::string(241, 'x') + "\n",
                                 std::string(250, 'x') + "\n"};
    EXPECT_EQ(text, lines[0] + lines[1] + lines[2]);
}

TEST_F(Messages, PrintnEndsALineOnlyAfterSomethingWasShown)
{
    printn();
    EXPECT_EQ(shown(), "");
    printx("a");
    printx("b");
    // Two one-character pieces bring nprint to 2, and ending the line sets it back to 0.
    EXPECT_EQ(nprint, 2);
    printn();
    EXPECT_EQ(shown(), "ab\n");
    EXPECT_EQ(nprint, 0);
}

TEST_F(Messages, PrintAttributeMapsKindsToHostStyles)
{
    // Each kind prints its own digit, so the digits gathered under a style tell which kinds map to
    // it: 1 and 2 share style 3, and kind 5 returns to style 0.
    for (int kind = 0; kind <= 5; kind++) {
        printAttribute(kind);
        printx("%d", kind);
    }
    printAttribute(6); // no host call: the style stays 0
    printAttribute(-1);
    printx("z");
    const auto &segments = host.transcript();
    // the host may merge runs of one style, so compare text per style
    std::string perStyle[5];
    // The style is used directly as an index, so it must lie in 0 to 4.
    for (const auto &s : segments) perStyle[s.style] += s.text;
    EXPECT_EQ(perStyle[4], "0");
    EXPECT_EQ(perStyle[3], "12");
    EXPECT_EQ(perStyle[1], "3");
    EXPECT_EQ(perStyle[2], "4");
    EXPECT_EQ(perStyle[0], "5z");
}

// --- the front-end frame ----------------------------------------------------

TEST_F(Messages, FrameReleasesWhatAnErrorLeftWithoutALeakWarning)
{
    // Level 2 lets warnings through, so the expected text, holding the error alone, proves that no
    // leak warning was given for the two blocks the body never freed.
    messageLevel = 2;
    const int status = inFrame([] {
        dvector(10);
        dmatrix(3, 4);
        error(7, "Singular matrix in RCAL.");
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(memcount, 0);
    EXPECT_EQ(memtotal, 0.0);
    EXPECT_EQ(shown(), "Error: Singular matrix in RCAL.\n");
}

// A leak at a normal end is only a warning: the status stays 0 and the block is still released.
TEST_F(Messages, FrameWarnsAboutBlocksLeftAtANormalEnd)
{
    messageLevel = 2;
    const int status = inFrame([] { ivector(5); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(memcount, 0);
    EXPECT_EQ(shown(), "Warning: " ZEL_MSG_LEAK "\n");
}

TEST_F(Messages, FrameEndsWithTheCodeAndNothingHeldAtEveryFailedAllocation)
{
    // A body with several allocations; make each platform allocation fail in
    // turn and check the outcome, until the body runs through.
    auto body = [] {
        double **a = dmatrix(4, 4);
        double *v = dvector(8);
        int *iv = ivector(3);
        dvectorFree(v);
        dmatrixFree(a);
        ivectorFree(iv);
    };
    messageLevel = 1;
    int failures = 0;
    // Round n makes the n-th platform allocation fail. Rounds 1 to 8 end with the out-of-memory
    // code, and the ninth runs through and leaves the loop.
    for (long n = 1;; n++) {
        clearShown();
        failAllocationAfter(n);
        const int status = inFrame(body);
        failAllocationAfter(0);
        EXPECT_EQ(memcount, 0) << "allocation " << n;
        if (status == 0) break;
        failures++;
        EXPECT_EQ(status, ZEL_ERR_OUT_OF_MEMORY) << "allocation " << n;
        // Searching backwards from position 0 is a prefix test, which needs the text of earlier
        // rounds cleared first.
        EXPECT_EQ(shown().rfind("Error: Out of memory. Requested ", 0), 0u) << shown();
    }
    EXPECT_EQ(failures, 8); // four tracked blocks, two platform allocations each
}

TEST_F(Messages, FrameCountsArithmeticExceptionsAndWarnsFromOrdinaryCode)
{
    messageLevel = 2;
    inFrame([] {
        std::raise(SIGFPE);
        // The second signal must find a handler still installed, since the default action of
        // SIGFPE ends the process. It adds no message of its own, only to the total.
        std::raise(SIGFPE);
    });
    EXPECT_EQ(shown(), "Warning: Arithmetic exception #8 in ZEL!\n"
                       "Warning: 2 arithmetic exceptions in ZEL.\n");

    // The count starts afresh in each frame: one exception gives its warning without a total, and
    // an empty body shows nothing.
    clearShown();
    inFrame([] { std::raise(SIGFPE); });
    EXPECT_EQ(shown(), "Warning: Arithmetic exception #8 in ZEL!\n");

    clearShown();
    inFrame([] {});
    EXPECT_EQ(shown(), "");
}

} // namespace
