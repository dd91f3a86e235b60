/* simex_front.cpp -- placeholder until the routine is built: it runs
 * nothing, as for a routine number that names no routine.
 */
#include "zel.h"

int stata_simex(void)
{
    return ZEL_OK;
}
