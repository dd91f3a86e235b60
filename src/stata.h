/* stata.h -- the plug-in's side of the host interface: the table of host
 * services the routines call, display, polling, positional arguments and
 * the loaders that read the host's data set.
 *
 * The routines reach the host through one table, HostServices, held in
 * hostServices for the command being run.  The entry the host calls decides
 * what stands behind it: stata_entry (stplugin.cpp) hands over the host's
 * own table of that layout, stata_call (adapter.cpp) a table of its own
 * over the host's documented services (spi.h).
 */
#ifndef KESTRA_STATA_H
#define KESTRA_STATA_H

#include <cstddef>

#if defined(__GNUC__)
#define KESTRA_EXPORT __attribute__((visibility("default")))
#else
#define KESTRA_EXPORT
#endif

extern "C" {

typedef void *HostUnused; /* a member the plug-in never calls */

typedef int (*HostDisplayFn)(const char *text);
typedef int (*HostFlushFn)(void);
typedef int (*HostSetStyleFn)(int style);
typedef int (*HostPollFn)(void);
typedef char *(*HostNextArgFn)(char *buffer, int mode);
typedef int (*HostSetLocalFn)(const char *name, const char *value);
typedef int (*HostStoreMatrixFn)(const char *name, int zero, const double *block,
                                 int stride, int firstRow, int lastRow,
                                 int firstCol, int lastCol);
typedef int (*HostMatrixInfoFn)(const char *name, int *info);
typedef int (*HostMatrixElementFn)(const char *name, int row, int col,
                                   double *value);
typedef double (*HostDataValueFn)(int variable, int observation);

/* The table of host services.  Every member is pointer-sized except member
 * 23, a double held in the table itself; the members the plug-in never uses
 * (20 and 21 among them, which have meanings of the host's own) are opaque
 * placeholders, so that the offsets of the used ones follow from the
 * declaration order alone.  Member numbers are in the comments. */
struct HostServices {
    HostUnused member0;                     /*  0 */
    HostDisplayFn hostDisplay;              /*  1 show a text unchanged */
    HostFlushFn hostFlush;                  /*  2 show pending output now */
    HostSetStyleFn hostSetStyle;            /*  3 style of later texts (0-4) */
    HostUnused member4;                     /*  4 */
    HostPollFn hostPoll;                    /*  5 process user-interface events */
    HostUnused member6, member7, member8;   /*  6-8 */
    HostNextArgFn hostNextArg;              /*  9 next positional argument */
    HostSetLocalFn hostSetLocal;            /* 10 set a local macro */
    HostUnused member11, member12, member13; /* 11-13 */
    HostStoreMatrixFn hostStoreMatrix;      /* 14 store a row-major block */
    HostUnused member15;                    /* 15 */
    HostMatrixInfoFn hostMatrixInfo;        /* 16 info[3] = columns (returns nothing useful) */
    HostMatrixElementFn hostMatrixElement;  /* 17 one element, 0 or a code */
    HostUnused member18;                    /* 18 */
    HostDataValueFn hostDataValue;          /* 19 variable, observation (1-based) */
    HostUnused member20, member21, member22; /* 20-22 */
    double hostMissingValue;                /* 23 the missing-value code */
    HostUnused member24, member25, member26, member27; /* 24-27 */
    int *hostBreakFlag;                     /* 28 nonzero: the user asked to break */
};

} /* extern "C" */

static_assert(offsetof(HostServices, hostMissingValue) == 23 * sizeof(void *),
              "member 23 must follow 23 pointer-sized members");
static_assert(offsetof(HostServices, hostBreakFlag) ==
                  23 * sizeof(void *) + sizeof(double) + 4 * sizeof(void *),
              "member 28 must follow the double and four more members");

/* The host's display style for errors and warnings (hostSetStyle). */
enum { HOST_STYLE_ERROR = 3 };

/* hostNextArg modes */
enum { HOST_ARG_TEXT = 1, HOST_ARG_NUMBER = 3 };

/* The services of the command being run; set by the entry the host called. */
extern HostServices *hostServices;

/* Full-precision copy of a result: the host scalar or local name (the
 * local's name as the routines give it, "_disp" say) receives value.
 * Returns 0 or the host's code. */
typedef int (*HostSaveResultFn)(const char *name, double value);

/* What the entry in use knows besides the table. */
struct HostEntry {
    int observations;            /* observations the command marked; -1: not known */
    int variables;               /* variables the command passed; -1: not known */
    HostSaveResultFn saveResult; /* full-precision results; null: "%.17g" locals */
};

/* Set by the entry before each command (hostEntryUnknown: nothing known). */
extern HostEntry hostEntry;
extern const HostEntry hostEntryUnknown;

/* Runs the routine the argument "routine" names (stats.cpp) and returns
 * its status, or the reader's 101/102; a number that names no routine runs
 * nothing and returns 0.  Every entry runs its commands through it. */
int stataDispatch(void);

/* The version text the host looks for in the library (stats.cpp). */
enum { KESTRA_VERSION_SIZE = 46 };
extern "C" {
KESTRA_EXPORT extern const char version[KESTRA_VERSION_SIZE];
}

/* Display (through the host's display service). */
extern int nprint; /* texts shown since the last line end written by printn */
int printx(const char *format, ...) __attribute__((format(printf, 1, 2)));
void printn(void);
void printAttribute(int kind);

/* Message kinds for printAttribute. */
enum {
    ATTR_ERROR = 1,   /* error messages */
    ATTR_WARNING = 2, /* warnings */
    ATTR_NORMAL = 5   /* back to the normal style */
};

/* Polls the host; a pending break request raises error 29. */
void handleWinMessages(int unused);

/* Raw zero-filled memory from the platform; only the tracked allocator
 * calls these. */
void *moduleMemory(size_t count, size_t size);
void moduleFreeMemory(void *block);

/* Positional arguments.  Each read takes the next argument, whatever its
 * name; the name serves only the echo at message level 11.  The readers
 * return 0, 101 (not a number) or 102 (missing), also left in errorstatus. */
enum { ARGUMENT_BUFFER = 504 };
extern int debugPrint; /* echo every argument read */
int LdStataInt(const char *name, int *value);
int LdStataDouble(const char *name, double *value);
/* Copies the argument into text, which holds size bytes; a longer argument
 * is cut to fit. */
int LdStataString(const char *name, char *text, size_t size = ARGUMENT_BUFFER);
int readDebugArgument(void);

/* Arguments out of their range: error 33 with the message "Invalid argument
 * name=value: why.", why formatted from format and what follows it. */
[[noreturn]] void invalidArgument(const char *name, int value, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* Refuses a negative count. */
void checkCount(const char *name, int value);
/* Whether rows x cols elements can be indexed by an int (1, or 0). */
int elementsFit(long rows, long cols);
/* Refuses rows x cols elements that an int cannot index; what names the
 * elements in the message. */
void checkElements(const char *name, int value, long rows, long cols, const char *what);

/* pz = nvars - px - intercept, the error-free covariates of routines 1 and
 * 2, after refusing a negative px and an nvars below px + intercept.  The
 * intercept must be 0 or 1 (checkZelSettings). */
int errorFreeCovariates(int nvars, int px, int intercept);

/* The bootstrap file name arrives behind one leading character and is held
 * in this many bytes by every routine (a longer name is cut). */
enum { BOOTFILE_BUFFER = 200 };

/* Results into the host.  Numbers go to locals as "%f" (doubles) or "%d";
 * setStataResult also keeps the double at full precision (hostEntry's
 * saveResult, or else the local name + "_full" as "%.17g");
 * vectors into row 0 of a host matrix, matrices from their row-major block
 * (1-based arrays, element [1][1] first).  A nonzero host code ends the
 * routine with that code and "Cannot set Stata local '%s'" or "Cannot store
 * Stata matrix in '%s'". */
void setStataLocalDouble(const char *name, double value);
void setStataLocalInt(const char *name, int value);
/* The ints v[1..n] as one local, "%d" each, separated by one blank. */
void setStataLocalInts(const char *name, const int *v, int n);
void setStataResult(const char *name, double value);
void storeStataVector(const char *name, const double *v, int n);
void storeStataMatrix(const char *name, double **M, int rows, int cols);

/* Reads p starting values from row 0 of the host matrix name into a new
 * vector (dumped at level 11 as "starting beta"); a host error ends the
 * routine with the host's code and "Cannot load Stata beta in '%s'". */
double *initStataBeta(const char *name, int p);

#endif
