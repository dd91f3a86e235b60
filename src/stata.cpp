/* stata.cpp -- thin wrappers over the host's services: display, styles,
 * polling, raw memory, positional arguments, the data loaders and the clock.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "stata.h"
#include "testing.h"
#include "zel.h"

int nprint = 0;
int debugPrint = 0;

/* ------------------------------------------------------------------------ */
/* Display */

/* Formats one text (cut to MESSAGE_BUFFER - 1 characters), shows it and
 * flushes the host's display.  Returns what the flush returned. */
int printx(const char *format, ...)
{
    char text[MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    _stata_->hostDisplay(text);
    int rc = _stata_->hostFlush();
    nprint++;
    return rc;
}

/* Ends the current display line if anything was shown since the last end. */
void printn(void)
{
    if (nprint > 0) {
        _stata_->hostDisplay("\n");
        nprint = 0;
    }
}

/* Host display style for each message kind; kinds outside the table make
 * no host call. */
static const int hostStyleOfKind[] = {4, 3, 3, 1, 2, 0};

void printAttribute(int kind)
{
    const int kinds = static_cast<int>(sizeof hostStyleOfKind / sizeof hostStyleOfKind[0]);
    if (kind < 0 || kind >= kinds) return;
    _stata_->hostSetStyle(hostStyleOfKind[kind]);
}

/* Lets the host process its events; a break request from the user ends the
 * running routine with error 29. */
void handleWinMessages(int)
{
    _stata_->hostPoll();
    reportFpExceptions();
    if (*_stata_->hostBreakFlag != 0) error(ZEL_ERR_BREAK, ZEL_MSG_BREAK);
}

/* ------------------------------------------------------------------------ */
/* Raw memory */

void *moduleMemory(size_t count, size_t size)
{
    return calloc(count, size);
}

void moduleFreeMemory(void *block)
{
    free(block);
}

/* ------------------------------------------------------------------------ */
/* Positional arguments */

/* Fetches the next argument into buffer (ARGUMENT_BUFFER bytes) and echoes
 * it at level 11.  Returns 0, or 102 when the host had none left. */
static int nextArgument(const char *name, char *buffer, int mode)
{
    errorstatus = ZEL_OK;
    buffer[0] = '\0';
    const char *text = _stata_->hostNextArg(buffer, mode);
    buffer[ARGUMENT_BUFFER - 1] = '\0';
    if (text == nullptr || text[0] == '\0') {
        errorstatus = ZEL_ERR_NO_ARGUMENT;
        return errorstatus;
    }
    if (debugPrint && name != nullptr) printx("%s = |%s|\n", name, buffer);
    return ZEL_OK;
}

int LdStataInt(const char *name, int *value)
{
    char buffer[ARGUMENT_BUFFER];
    if (nextArgument(name, buffer, HOST_ARG_NUMBER) != 0) return errorstatus;
    int parsed;
    if (sscanf(buffer, "%d", &parsed) != 1) {
        errorstatus = ZEL_ERR_NOT_A_NUMBER;
        return errorstatus;
    }
    *value = parsed;
    return ZEL_OK;
}

int LdStataDouble(const char *name, double *value)
{
    char buffer[ARGUMENT_BUFFER];
    if (nextArgument(name, buffer, HOST_ARG_NUMBER) != 0) return errorstatus;
    double parsed;
    if (sscanf(buffer, "%lf", &parsed) != 1) {
        errorstatus = ZEL_ERR_NOT_A_NUMBER;
        return errorstatus;
    }
    *value = parsed;
    return ZEL_OK;
}

int LdStataString(const char *name, char *text, size_t size)
{
    char buffer[ARGUMENT_BUFFER];
    if (nextArgument(name, buffer, HOST_ARG_TEXT) != 0) return errorstatus;
    snprintf(text, size, "%s", buffer);
    return ZEL_OK;
}

/* Reads "debug" (never echoed) and makes it the message level; argument
 * echo follows level 11 and run-time estimates any level above 1.  On a
 * failed read the previous settings stay. */
int readDebugArgument(void)
{
    int level = 0;
    debugPrint = 0;
    int rc = LdStataInt("debug", &level);
    if (rc != 0) return rc;
    messageLevel = level;
    debugPrint = level == MSG_DATA;
    activeTime = messageLevel > 1;
    return ZEL_OK;
}

/* ------------------------------------------------------------------------ */
/* Clock */

static double systemClock(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    /* whole milliseconds, as a millisecond clock reports them */
    return static_cast<double>(now.tv_sec) * 1000.0 +
           static_cast<double>(now.tv_nsec / 1000000);
}

static double (*clockSource)(void) = systemClock;

void setClockSource(double (*clock)(void))
{
    clockSource = clock != nullptr ? clock : systemClock;
}

/* Wall-clock time in milliseconds. */
double theTime(void)
{
    return clockSource();
}
