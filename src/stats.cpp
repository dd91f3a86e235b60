/* stats.cpp -- the command dispatch every entry shares: reads the routine
 * number and runs the routine; and the version object.
 */
#include "stata.h"
#include "zel.h"

#ifdef KESTRA_TEST_ROUTINES
int stataTestRoutine(int routine); /* test plug-in only; -1: not a test routine */
#endif

extern "C" {
const char version[KESTRA_VERSION_SIZE] = "pluginversionnumber*!version 1.0.0  03apr2003";
}
static_assert(sizeof version == 46, "the version object is 46 bytes");

int stataDispatch(void)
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
    case ROUTINE_IVREG:
        return stata_ivar();
    case ROUTINE_MCSIMEX:
        return stata_mcsimex();
    default:
        break;
    }
#ifdef KESTRA_TEST_ROUTINES
    int test = stataTestRoutine(routine);
    if (test >= 0) return test;
#endif
    return 0;
}
