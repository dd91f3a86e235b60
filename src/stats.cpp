/* stats.cpp -- the command entry: reads the routine number and dispatches.
 */
#include <cstdio>

#include "stata.h"
#include "zel.h"

#ifdef KESTRA_TEST_ROUTINES
int stataTestRoutine(int routine); /* test plug-in only; -1: not a test routine */
#endif

/* Routine numbers. */
enum { ROUTINE_GLM = 0, ROUTINE_RCAL = 1, ROUTINE_SIMEX = 2, ROUTINE_IVAR = 3 };

/* Runs the routine numbered by the argument "routine"; its status, or the
 * reader's 101/102, goes to the host local "_status".  A number that names
 * no routine runs nothing and leaves the status 0. */
static int dispatch(void)
{
    int routine = 0;
    debugPrint = 0; /* "routine" itself is never echoed */
    int rc = LdStataInt("routine", &routine);
    if (rc != 0) return rc;
    switch (routine) {
    case ROUTINE_GLM:
        return stata_zel();
    case ROUTINE_RCAL:
        return stata_rcal();
    case ROUTINE_SIMEX:
        return stata_simex();
    case ROUTINE_IVAR:
        return stata_ivar();
    default:
        break;
    }
#ifdef KESTRA_TEST_ROUTINES
    int test = stataTestRoutine(routine);
    if (test >= 0) return test;
#endif
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Self-checks a user can run to check a build: each runs in the front-end
 * frame like a routine and returns its status (27 when a check fails). */

static void runTestRand(void)
{
    testRand();
    printn();
}

static void runTestZ(void)
{
    testZ();
    printn();
}

static void runTestInverse(void)
{
    testInverse();
    printn();
}

extern "C" {
KESTRA_EXPORT int stata_testRand(void);
KESTRA_EXPORT int stata_testZ(void);
KESTRA_EXPORT int stata_testInverse(void);
}

int stata_testRand(void)
{
    return zelFrontEnd(runTestRand);
}

int stata_testZ(void)
{
    return zelFrontEnd(runTestZ);
}

int stata_testInverse(void)
{
    return zelFrontEnd(runTestInverse);
}

extern "C" int stata_entry(void)
{
    int status;
    try {
        status = dispatch();
    } catch (...) {
        /* Routines catch their own errors in the front-end frame; this only
         * keeps anything unforeseen from crossing into the host. */
        status = errorstatus != 0 ? errorstatus : ZEL_ERR_OUT_OF_MEMORY;
    }
    char text[32];
    snprintf(text, sizeof text, "%d", status);
    _stata_->hostSetLocal("_status", text);
    return 0;
}
