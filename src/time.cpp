/* time.cpp -- run-time estimates for long computations, and the counting
 * of arithmetic exceptions while a routine runs.
 */
#include <csignal>
#include <cstdio>

#include "zel.h"

int activeTime = 1;

/* ------------------------------------------------------------------------ */
/* Durations */

static const double MINUTE = 60.0;
static const double HOUR = 3600.0;
static const double DAY = 86400.0;
static const double YEAR = 31536000.0;
static const double FINER_BELOW = 10.0; /* two decimals below ten units, else one */

static char timeText[120];

/* Writes t / unit with two decimals when t is below ten units, else one. */
static const char *unitText(double t, double unit, const char *name)
{
    const int decimals = t < FINER_BELOW * unit ? 2 : 1;
    snprintf(timeText, sizeof timeText, "%.*f %s", decimals, t / unit, name);
    return timeText;
}

/* A short reading of a duration in seconds, in the largest unit it reaches
 * (a boundary value belongs to the longer unit).  The text lives in a
 * static buffer that the next call overwrites. */
const char *stringTime(double t)
{
    if (t <= 1.0) {
        snprintf(timeText, sizeof timeText, "1 second");
        return timeText;
    }
    if (t < MINUTE) {
        snprintf(timeText, sizeof timeText, "%.0f seconds", t + 0.5);
        return timeText;
    }
    if (t < HOUR) return unitText(t, MINUTE, "minutes");
    if (t < DAY) return unitText(t, HOUR, "hours");
    if (t < YEAR) return unitText(t, DAY, "days");
    return unitText(t, YEAR, "years");
}

/* ------------------------------------------------------------------------ */
/* Estimates */

enum { TIME_START = -1, TIME_STOP = -2 };
static const double DECIDE_AFTER_MS = 5000.0; /* look at the pace only after this */
static const double TELL_FROM_MS = 25000.0;   /* jobs expected to take this long are announced */

static double startTime = 0.0;
static int displayed = 0;

/* Tells the user once how long a long job is expected to take.
 *
 * done = -1 starts a period, -2 does nothing; otherwise done of total units
 * are finished.  Once five seconds have passed the pace is judged once: a
 * job expected to take 25 seconds or more is announced at level 2, and
 * nothing more is said in that period either way. */
void calcTime(int done, int total)
{
    if (!activeTime) return;
    if (done == TIME_START) {
        displayed = 0;
        startTime = theTime();
        return;
    }
    if (done == TIME_STOP || displayed) return;
    const double elapsed = theTime() - startTime;
    if (elapsed < DECIDE_AFTER_MS) return;
    const double estimate = elapsed / done * total;
    if (estimate >= TELL_FROM_MS)
        note(MSG_WARNINGS, "Estimated time to perform bootstrap: %s.", stringTime(estimate * 0.001));
    displayed = 1;
}

/* Polling keeps no bookkeeping of its own; kept for callers that reset it
 * before a long loop. */
void resetWinMessages(void)
{
}

/* ------------------------------------------------------------------------ */
/* Arithmetic exceptions.  The handler only counts; the warnings are given
 * from ordinary code (at the polling points and when the handler is
 * restored), never from the signal itself. */

static volatile sig_atomic_t fpCount = 0;
static volatile sig_atomic_t fpSignal = 0;
static int fpWarned = 0;
static void (*savedHandler)(int) = SIG_DFL;

void zelFpHandler(int signal)
{
    if (fpCount == 0) fpSignal = signal;
    fpCount = fpCount + 1;
}

void installFpHandler(void)
{
    fpCount = 0;
    fpSignal = 0;
    fpWarned = 0;
    savedHandler = std::signal(SIGFPE, zelFpHandler);
    if (savedHandler == SIG_ERR) savedHandler = SIG_DFL;
}

void reportFpExceptions(void)
{
    if (fpCount > 0 && !fpWarned) {
        fpWarned = 1;
        warning("Arithmetic exception #%d in ZEL!", static_cast<int>(fpSignal));
    }
}

void restoreFpHandler(void)
{
    reportFpExceptions();
    if (fpCount > 1) warning("%d arithmetic exceptions in ZEL.", static_cast<int>(fpCount));
    std::signal(SIGFPE, savedHandler);
}
