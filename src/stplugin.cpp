/* stplugin.cpp -- the plug-in kit's glue: the host table and the version text.
 */
#include "stplugin.h"

HostServices *_stata_ = nullptr;

extern "C" {

const char version[KESTRA_VERSION_SIZE] = "pluginversionnumber*!version 1.0.0  03apr2003";

/* Keeps the host's service table for the life of the library.
 * Called by the host once, before any command.  Returns 1. */
int pginit(HostServices *table)
{
    _stata_ = table;
    return 1;
}

} /* extern "C" */

static_assert(sizeof version == 46, "the version object is 46 bytes");
