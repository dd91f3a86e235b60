/* print.cpp -- messages, message levels and the one error-unwinding layer.
 *
 * error() throws ZelError; zelFrontEnd() is the only place that catches it,
 * releases every tracked block and turns the code into the routine's status.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "stata.h"
#include "zel.h"

int messageLevel = 0;
int errorstatus = 0;

/* Prefixes of the displayed lines; the line end is always kept, so a long
 * message is cut to what fits the display buffer beside them. */
static const char ERROR_PREFIX[] = "Error: ";
static const char WARNING_PREFIX[] = "Warning: ";

/* Formats a message into text (MESSAGE_BUFFER bytes, cut to fit). */
__attribute__((format(printf, 2, 0))) static void formatMessage(char *text, const char *format, va_list args)
{
    vsnprintf(text, MESSAGE_BUFFER, format, args);
}

/* Shows prefix + text + "\n" in one display call, cutting text so that the
 * whole line fits the display buffer. */
static void showLine(const char *prefix, const char *text)
{
    const int room = MESSAGE_BUFFER - 1 - static_cast<int>(strlen(prefix)) - 1;
    printx("%s%.*s\n", prefix, room, text);
}

/* Output of a level is wanted when the message level reaches it; levels
 * above the cumulative range are channels of their own. */
int checkMessage(int level)
{
    return messageLevel >= level && (messageLevel <= MSG_CUMULATIVE || messageLevel == level);
}

/* Shows "Error: " and the message in the error style, from level 1. */
__attribute__((format(printf, 1, 0))) static void showError(const char *format, va_list args)
{
    if (messageLevel <= 0) return;
    char text[MESSAGE_BUFFER];
    formatMessage(text, format, args);
    printAttribute(ATTR_ERROR);
    showLine(ERROR_PREFIX, text);
    printAttribute(ATTR_NORMAL);
}

void error(int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    showError(format, args);
    va_end(args);
    errorstatus = code;
    throw ZelError{code};
}

void reportError(int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    showError(format, args);
    va_end(args);
    errorstatus = code;
}

void warning(const char *format, ...)
{
    if (messageLevel < MSG_WARNINGS) return;
    char text[MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    formatMessage(text, format, args);
    va_end(args);
    printAttribute(ATTR_WARNING);
    showLine(WARNING_PREFIX, text);
    printAttribute(ATTR_NORMAL);
}

void note(int level, const char *format, ...)
{
    if (!checkMessage(level)) return;
    char text[MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    formatMessage(text, format, args);
    va_end(args);
    showLine("", text);
}

/* The front-end frame every routine runs in.
 *
 * Clears the status, installs the arithmetic-exception handler and the
 * normal style, then runs the routine.  An error raised anywhere below ends
 * the routine at once with its code.  In every case all tracked memory
 * still held is released (with a warning only when the routine ended
 * normally) and the handler is restored.  Returns errorstatus. */
int zelFrontEnd(void (*routine)(void))
{
    errorstatus = ZEL_OK;
    installFpHandler();
    printAttribute(ATTR_NORMAL);
    try {
        routine();
    } catch (const ZelError &) {
        /* errorstatus already holds the code */
    } catch (const std::bad_alloc &) {
        errorstatus = ZEL_ERR_OUT_OF_MEMORY;
    }
    freeAllMemory();
    restoreFpHandler();
    return errorstatus;
}
