/* test_routines.cpp -- routines that only the test plug-in has, to drive
 * the front-end frame through the real loader.
 *
 *   90  debug, polls: polls the host that many times, showing each poll
 *   91  debug: leaves one tracked block held at a normal end
 *   92  debug, code: holds a few blocks, then raises error `code`
 *   93  debug: shows nothing and returns
 */
#include "stata.h"
#include "zel.h"

int stataTestRoutine(int routine);

static int argument = 0;

static void pollRoutine(void)
{
    if (readDebugArgument() != 0) return;
    if (LdStataInt("polls", &argument) != 0) return;
    for (int i = 1; i <= argument; i++) {
        handleWinMessages(0);
        note(MSG_SUMMARY, "poll %d", i);
    }
    printn();
}

static void leakRoutine(void)
{
    if (readDebugArgument() != 0) return;
    dvector(3);
    printn();
}

static void errorRoutine(void)
{
    if (readDebugArgument() != 0) return;
    if (LdStataInt("code", &argument) != 0) return;
    dvector(4);
    dmatrix(2, 3);
    error(argument, "Test error %d.", argument);
}

static void quietRoutine(void)
{
    if (readDebugArgument() != 0) return;
    printn();
}

int stataTestRoutine(int routine)
{
    switch (routine) {
    case 90: return zelFrontEnd(pollRoutine);
    case 91: return zelFrontEnd(leakRoutine);
    case 92: return zelFrontEnd(errorRoutine);
    case 93: return zelFrontEnd(quietRoutine);
    default: return -1;
    }
}
