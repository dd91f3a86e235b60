/* stata.cpp -- thin wrappers over the host's services: display, styles,
 * polling, raw memory, positional arguments and the checks of their ranges,
 * the results into the host, the data loaders and the clock.
 */
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/mman.h>

#include "stata.h"
#include "testing.h"
#include "zel.h"

int nprint = 0;
int debugPrint = 0;

HostServices *hostServices = nullptr;
const HostEntry hostEntryUnknown = {-1, -1, nullptr};
HostEntry hostEntry = hostEntryUnknown;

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
    hostServices->hostDisplay(text);
    int rc = hostServices->hostFlush();
    nprint++;
    return rc;
}

/* Ends the current display line if anything was shown since the last end. */
void printn(void)
{
    if (nprint > 0) {
        hostServices->hostDisplay("\n");
        nprint = 0;
    }
}

/* Host display style for each message kind; kinds outside the table make
 * no host call. */
static const int hostStyleOfKind[] = {4, HOST_STYLE_ERROR, HOST_STYLE_ERROR, 1, 2, 0};

void printAttribute(int kind)
{
    const int kinds = static_cast<int>(sizeof hostStyleOfKind / sizeof hostStyleOfKind[0]);
    if (kind < 0 || kind >= kinds) return;
    hostServices->hostSetStyle(hostStyleOfKind[kind]);
}

/* Lets the host process its events; a break request from the user ends the
 * running routine with error 29. */
void handleWinMessages(int)
{
    hostServices->hostPoll();
    reportFpExceptions();
    if (*hostServices->hostBreakFlag != 0) error(ZEL_ERR_BREAK, ZEL_MSG_BREAK);
}

/* ------------------------------------------------------------------------ */
/* Raw memory */

/* Blocks of at least this many bytes are mapped on their own, in huge
 * pages where the system offers them (transparent huge pages on request):
 * a fresh mapping is zero-filled by the system, and faulting it in by
 * 2 MB pages instead of 4 KB ones takes the per-page cost out of the first
 * pass over a design of tens or hundreds of MB.  Smaller blocks come from
 * calloc, whose heap keeps and reuses blocks up to this size (the C
 * library maps anything larger afresh, in small pages, on every call). */
static const size_t LARGE_BLOCK = static_cast<size_t>(32) << 20;
static const size_t HUGE_PAGE = static_cast<size_t>(2) << 20;

/* In front of every block: the mapping it lies in, or none (calloc).  Its
 * size keeps the block as aligned as calloc's. */
struct alignas(16) BlockHeader {
    void *mapping;  /* start of the mapping; nullptr: the header starts a calloc block */
    size_t length;  /* bytes mapped */
};

/* Sanitizers see only the C library's blocks: under them every block is
 * one, so that they still watch the large ones. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const bool MAP_LARGE_BLOCKS = false;
#else
static const bool MAP_LARGE_BLOCKS = true;
#endif

static void *mappedMemory(size_t bytes)
{
    /* room to align the block to a huge page with its header in front */
    size_t length;
    if (__builtin_add_overflow(bytes, 2 * HUGE_PAGE, &length)) return nullptr;
    void *mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapping) + sizeof(BlockHeader);
    char *block = reinterpret_cast<char *>((start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
    /* advice only: without huge pages the block is simply in small ones */
    (void)madvise(block, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
    BlockHeader *header = reinterpret_cast<BlockHeader *>(block) - 1;
    header->mapping = mapping;
    header->length = length;
    return block;
}

void *moduleMemory(size_t count, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
    if (MAP_LARGE_BLOCKS && bytes >= LARGE_BLOCK) return mappedMemory(bytes);
    size_t total;
    if (__builtin_add_overflow(bytes, sizeof(BlockHeader), &total)) return nullptr;
    BlockHeader *header = static_cast<BlockHeader *>(calloc(1, total));
    if (header == nullptr) return nullptr;
    return header + 1;
}

void moduleFreeMemory(void *block)
{
    if (block == nullptr) return;
    BlockHeader *header = static_cast<BlockHeader *>(block) - 1;
    if (header->mapping != nullptr)
        munmap(header->mapping, header->length);
    else
        free(header);
}

/* ------------------------------------------------------------------------ */
/* Positional arguments */

/* Fetches the next argument into buffer (ARGUMENT_BUFFER bytes) and echoes
 * it at level 11.  Returns 0, or 102 when the host had none left. */
static int nextArgument(const char *name, char *buffer, int mode)
{
    errorstatus = ZEL_OK;
    buffer[0] = '\0';
    const char *text = hostServices->hostNextArg(buffer, mode);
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

/* Reads the settings; the number of threads of the blocked passes comes
 * from the environment (KESTRA_THREADS) at the same time. */
int readZelSettings(ZelSettings *s)
{
    threadReadEnvironment();
    if (readDebugArgument() || LdStataInt("family", &s->family) ||
        LdStataDouble("famarg", &s->famarg) || LdStataInt("link", &s->link) ||
        LdStataDouble("lnkarg", &s->lnkarg) || LdStataDouble("eps", &s->eps) ||
        LdStataInt("iter", &s->iter) || LdStataInt("scale", &s->scale) ||
        LdStataInt("covType", &s->covType) || LdStataInt("brep", &s->brep) ||
        LdStataDouble("boottrim", &s->boottrim) || LdStataInt("seed", &s->seed))
        return errorstatus;
    s->btol = 0.0;
    s->design = 0;
    return ZEL_OK;
}

int readCoefficientTolerance(ZelSettings *s)
{
    s->btol = 0.0;
    s->design = 0;
    if (LdStataDouble("btol", &s->btol) == ZEL_ERR_NO_ARGUMENT) {
        errorstatus = ZEL_OK;
        return errorstatus;
    }
    if (errorstatus == ZEL_OK && LdStataInt("design", &s->design) == ZEL_ERR_NO_ARGUMENT)
        errorstatus = ZEL_OK;
    return errorstatus;
}

void checkDesign(const ZelSettings *s, int offered)
{
    if (s->design < 0 || (s->design & ~offered) != 0)
        invalidArgument("design", s->design, "this routine takes only the flags of %d", offered);
}

/* ------------------------------------------------------------------------ */
/* Arguments out of their range */

/* The highest family and link codes (func.cpp defines them). */
static const int LAST_FAMILY = 7;
static const int LAST_LINK = 10;

/* The largest number of elements an array may have: every kernel indexes
 * its arrays with ints. */
static const long MAX_ELEMENTS = INT_MAX;

void invalidArgument(const char *name, int value, const char *format, ...)
{
    char why[MESSAGE_BUFFER];
    va_list args;
    va_start(args, format);
    vsnprintf(why, sizeof why, format, args);
    va_end(args);
    error(ZEL_ERR_ARGUMENT, "Invalid argument %s=%d: %s.", name, value, why);
}

void checkCount(const char *name, int value)
{
    if (value < 0) invalidArgument(name, value, "a count cannot be negative");
}

int elementsFit(long rows, long cols)
{
    return rows <= 0 || cols <= MAX_ELEMENTS / rows;
}

void checkElements(const char *name, int value, long rows, long cols, const char *what)
{
    if (!elementsFit(rows, cols))
        invalidArgument(name, value, "%ld x %ld %s are more than an array can hold", rows, cols,
                        what);
}

int errorFreeCovariates(int nvars, int px, int intercept)
{
    checkCount("px", px);
    const long pxAndIntercept = static_cast<long>(px) + intercept;
    if (nvars < pxAndIntercept)
        invalidArgument("nvars", nvars, "fewer parameters than px + intercept = %ld", pxAndIntercept);
    return nvars - px - intercept;
}

void checkZelSettings(const ZelSettings *s, int intercept)
{
    if (s->family < 0 || s->family > LAST_FAMILY)
        error(ZEL_ERR_FAMILY, "Unknown family code %d.", s->family);
    if (s->link < 0 || s->link > LAST_LINK) error(ZEL_ERR_LINK, "Unknown link code %d.", s->link);
    if (intercept != 0 && intercept != 1) invalidArgument("intercept", intercept, "must be 0 or 1");
    /* no deviance change compares with a tolerance that is not a number:
     * the fit would stop after its first update as if it had converged */
    if (std::isnan(s->eps)) error(ZEL_ERR_ARGUMENT, "Invalid argument eps=%g: not a number.", s->eps);
}

void checkZelSizes(const ZelSettings *s, int nobs, const char *name, int value, long variables,
                   long p)
{
    checkCount("nobs", nobs);
    /* an entry that knows the sample must get exactly it: a count that
     * differs would fit other observations than the command marked */
    const int marked = hostEntry.observations;
    if (marked >= 0 && nobs != marked)
        invalidArgument("nobs", nobs, "the command marks %d observations", marked);
    const int passed = hostEntry.variables;
    if (passed >= 0 && variables > passed)
        invalidArgument(name, value, "the model reads %ld variables, the command passes %d",
                        variables, passed);
    checkElements("nobs", nobs, nobs, variables, "data values");
    checkElements(name, value, p, p, "covariance elements");
    if (s->covType == COV_BOOTSTRAP) checkElements("brep", s->brep, s->brep, p, "bootstrap estimates");
}

/* ------------------------------------------------------------------------ */
/* Results into the host */

/* Wide enough for "%f" of any double. */
enum { LOCAL_BUFFER = 400 };

/* The suffix of the local that keeps a result at full precision where the
 * entry has no other place for it. */
static const char FULL_PRECISION_SUFFIX[] = "_full";

/* A local the host cannot set, or a matrix it cannot store (one it does not
 * know, say), ends the routine with the host's code. */
static void setStataLocal(const char *name, const char *text)
{
    const int rc = hostServices->hostSetLocal(name, text);
    if (rc != 0) error(rc, "Cannot set Stata local '%s'", name);
}

void setStataLocalDouble(const char *name, double value)
{
    char text[LOCAL_BUFFER];
    snprintf(text, sizeof text, "%f", value);
    setStataLocal(name, text);
}

void setStataLocalInt(const char *name, int value)
{
    char text[LOCAL_BUFFER];
    snprintf(text, sizeof text, "%d", value);
    setStataLocal(name, text);
}

void setStataLocalInts(const char *name, const int *v, int n)
{
    /* "%d" of any int and its blank */
    const int width = 12;
    char *text = static_cast<char *>(memory(static_cast<long>(n) * width + 1, 1));
    long used = 0;
    text[0] = '\0';
    for (int i = 1; i <= n; i++)
        used += snprintf(text + used, width + 1, i == 1 ? "%d" : " %d", v[i]);
    setStataLocal(name, text);
    freeMemory(text);
}

/* "%f" for the local name, as every result has it, and the value to the
 * last bit ("%.17g" reads back as the same double) where the entry keeps
 * it: a result of small scale has no digits left in six decimals. */
void setStataResult(const char *name, double value)
{
    setStataLocalDouble(name, value);
    if (hostEntry.saveResult != nullptr) {
        const int rc = hostEntry.saveResult(name, value);
        if (rc != 0) error(rc, "Cannot set Stata scalar for '%s'", name);
        return;
    }
    char full[LOCAL_BUFFER];
    snprintf(full, sizeof full, "%s%s", name, FULL_PRECISION_SUFFIX);
    char text[LOCAL_BUFFER];
    snprintf(text, sizeof text, "%.17g", value);
    setStataLocal(full, text);
}

static void storeStataBlock(const char *name, const double *block, int stride, int rows, int cols)
{
    const int rc = hostServices->hostStoreMatrix(name, 0, block, stride, 0, rows - 1, 0, cols - 1);
    if (rc != 0) error(rc, "Cannot store Stata matrix in '%s'", name);
}

/* An empty vector or matrix is none (no block to point at), and a store of
 * no elements leaves the host matrix as it is: no host call is made. */
void storeStataVector(const char *name, const double *v, int n)
{
    if (n < 1) return;
    storeStataBlock(name, &v[1], n, 1, n);
}

void storeStataMatrix(const char *name, double **M, int rows, int cols)
{
    if (rows < 1 || cols < 1) return;
    storeStataBlock(name, &M[1][1], cols, rows, cols);
}

void storeStataEstimates(const char *betaname, const ZelModel *model, int p)
{
    storeStataVector(betaname, model->beta, p);
    setStataResult("_disp", model->disp);
    setStataLocalInt("_iter", model->niter);
    setStataResult("_dev", model->dev);
}

void storeStataCovariance(const char *vcename, ZelModel *model, int p)
{
    matrix_sym(model->cov, p);
    storeStataMatrix(vcename, model->cov, p, p);
}

double *initStataBeta(const char *name, int p)
{
    double *start = dvector(p);
    for (int j = 1; j <= p; j++) {
        const int rc = hostServices->hostMatrixElement(name, 0, j - 1, &start[j]);
        if (rc != 0) error(rc, "Cannot load Stata beta in '%s'", name);
    }
    if (checkMessage(MSG_DATA)) dvectorPrint(start, p, "starting beta");
    return start;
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

/* ------------------------------------------------------------------------ */
/* Observations */

/* A cluster number: the value truncated towards zero.  Values beyond the
 * range of an int (the host's missing value, say) are held at its ends
 * rather than converted out of range. */
static int clusterNumber(double value)
{
    if (value != value) return 0;
    if (value >= 2147483647.0) return 2147483647;
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(value);
}

/* Reads the observations of data from the host's data set.
 *
 * Variables are numbered as the command passed them: 1 the response,
 * 2 .. pz + 1 the columns of Z, then for kind 3 the px columns of X and the
 * pt of T; with e = pz + px + pt + 1 follow e + 1 weight, e + 2 cluster,
 * e + 3 offset (all three for kinds 0 and 3 only), e + 4 the binomial
 * denominators (family 2 only) and e + 5 rweight (kinds 0 and 3).  What is
 * not read is weight 1, offset 0, rweight 1, denominator 1 and a cluster
 * of the observation's own.  Each array read is dumped at level 11.  A
 * record whose Z lives in the design (zInDesign) gets its covariates from
 * initStataZELDesign instead. */
void initStataZELData(Data *data, int family)
{
    note(MSG_ALLOC, "initStataZELData()");
    const int n = data->nobs;
    const int pz = data->pz;
    const int px = data->px;
    const int e = pz + px + data->pt + 1;
    const bool hostWeights = data->kind == KIND_GLM || data->kind == KIND_IVAR;
    HostDataValueFn value = hostServices->hostDataValue;
    const bool dump = checkMessage(MSG_DATA);

    for (int i = 1; i <= n; i++) data->y[i] = value(1, i);
    if (dump) dvectorPrint(data->y, n, "y");

    for (int i = 1; i <= n; i++) data->offset[i] = hostWeights ? value(e + 3, i) : 0.0;
    if (dump) dvectorPrint(data->offset, n, "offset");

    for (int i = 1; i <= n; i++) data->weight[i] = hostWeights ? value(e + 1, i) : 1.0;
    if (dump) dvectorPrint(data->weight, n, "weight");

    for (int i = 1; i <= n; i++) data->rweight[i] = hostWeights ? value(e + 5, i) : 1.0;
    if (dump) dvectorPrint(data->rweight, n, "rweight");

    for (int i = 1; i <= n; i++) data->clusters[i] = hostWeights ? clusterNumber(value(e + 2, i)) : i;
    if (dump) ivectorPrint(data->clusters, n, "clusters");

    if (family == FAMILY_BINOMIAL) {
        for (int i = 1; i <= n; i++) data->k[i] = value(e + 4, i);
        if (dump) dvectorPrint(data->k, n, "binomial[k]");
    } else {
        for (int i = 1; i <= n; i++) data->k[i] = 1.0;
    }

    if (!data->zInDesign) {
        for (int j = 1; j <= pz; j++)
            for (int i = 1; i <= n; i++) data->Z[i][j] = value(j + 1, i);
        if (dump) dmatrixPrint(data->Z, n, pz, "Z");
    }

    if (data->kind == KIND_IVAR) {
        for (int j = 1; j <= px; j++)
            for (int i = 1; i <= n; i++) data->X[i][j] = value(pz + j + 1, i);
        if (dump) dmatrixPrint(data->X, n, px, "X");
        for (int j = 1; j <= data->pt; j++)
            for (int i = 1; i <= n; i++) data->T[i][j] = value(pz + px + j + 1, i);
        if (dump) dmatrixPrint(data->T, n, data->pt, "T");
    }
}

/* The binomial denominators of routines 1 and 2 sit at variable
 * pz + px + DENOMINATORS_AFTER, after filler variables where the
 * replicates end before it. */
static const int DENOMINATORS_AFTER = 5;

int designFirstVariable(const Data *data, int family)
{
    int last = data->p - data->px + data->wcols;
    if (family == FAMILY_BINOMIAL && last < data->pz + data->px + DENOMINATORS_AFTER)
        last = data->pz + data->px + DENOMINATORS_AFTER;
    return last + 1;
}

void initStataDesignData(Data *data, int first)
{
    note(MSG_ALLOC, "initStataDesignData()");
    const int n = data->nobs;
    HostDataValueFn value = hostServices->hostDataValue;
    const bool dump = checkMessage(MSG_DATA);
    for (int i = 1; i <= n; i++) data->weight[i] = value(first, i);
    if (dump) dvectorPrint(data->weight, n, "weight");
    for (int i = 1; i <= n; i++) data->clusters[i] = clusterNumber(value(first + 1, i));
    if (dump) ivectorPrint(data->clusters, n, "clusters");
    for (int i = 1; i <= n; i++) data->offset[i] = value(first + 2, i);
    if (dump) dvectorPrint(data->offset, n, "offset");
    for (int i = 1; i <= n; i++) data->rweight[i] = value(first + 3, i);
    if (dump) dvectorPrint(data->rweight, n, "rweight");
}

/* Whether a host value is missing: the host's code, or not a number. */
static bool hostMissing(double value)
{
    return value == hostServices->hostMissingValue || value != value;
}

void checkStataDesignData(const Data *data)
{
    struct Checked {
        const char *name;
        const double *values;
        bool signedValues; /* an offset may be negative; a weight may not */
    };
    const Checked checked[] = {{"weight", data->weight, false},
                               {"rweight", data->rweight, false},
                               {"offset", data->offset, true}};
    for (const Checked &c : checked)
        for (int i = 1; i <= data->nobs; i++) {
            const double v = c.values[i];
            if (hostMissing(v))
                error(ZEL_ERR_ARGUMENT, "Invalid %s at observation %d: it is missing.", c.name, i);
            if (!c.signedValues && v < 0.0)
                error(ZEL_ERR_ARGUMENT, "Invalid %s=%g at observation %d: a weight cannot be negative.",
                      c.name, v, i);
        }
}

/* The pz covariates of a zInDesign record (variables 2 .. pz + 1) into
 * rows intercept + 1 .. intercept + pz of the design (p x n), read once
 * and held nowhere else; makew leaves those rows as they are. */
void initStataZELDesign(const Data *data, double **design)
{
    note(MSG_ALLOC, "initStataZELDesign()");
    const int n = data->nobs;
    const int r0 = data->intercept == 1 ? 1 : 0;
    HostDataValueFn value = hostServices->hostDataValue;
    if (n < 1) return; /* a design of no observations has no rows */
    for (int j = 1; j <= data->pz; j++) {
        double *row = design[r0 + j];
        for (int i = 1; i <= n; i++) row[i] = value(j + 1, i);
    }
}

/* ------------------------------------------------------------------------ */
/* Replicate measurements and the measurement-error covariance */

/* Host variables are numbered by ints. */
static const double MAX_VARIABLE = 2147483647.0;

/* c_j of the matrix wname (row 0, column j): how many consecutive host
 * variables hold replicates of error-prone covariate j. */
static double replicateVariables(const char *wname, int j)
{
    double c = 0.0;
    const int rc = hostServices->hostMatrixElement(wname, 0, j, &c);
    if (rc != 0) error(rc, "Cannot load Stata W in '%s'", wname);
    return c;
}

/* Reads the replicate measurements of the px error-prone covariates.
 *
 * The replicates of covariate j are the c_j host variables after those of
 * covariate j - 1, the first being variable p - px + 1; a value equal to
 * the host's missing value is skipped (but its variable still counted).
 * Fills nrep (n x px) and W (n x wcols), row i holding the replicates of
 * X_1, then X_2, ..., packed from the first column.  Every covariate of an
 * observation must have the same number of replicates, and at least one
 * (error 26).  The values are staged before W is allocated at its measured
 * width; the staging vector is sized from the data itself, so it holds
 * every value whatever the "nw" argument says.  The counts c_j are read
 * once, before the first observation. */
void initStataWData(Data *data, const char *wname)
{
    note(MSG_ALLOC, "initStataWData()");
    const int n = data->nobs;
    const int px = data->px;
    const int first = data->p - px + 1;
    const double missing = hostServices->hostMissingValue;

    int *c = ivector(px);
    long perObservation = 0;
    for (int j = 1; j <= px; j++) {
        const double cj = replicateVariables(wname, j);
        if (std::isnan(cj) || cj >= MAX_VARIABLE)
            error(ZEL_ERR_REPLICATES, "Replicate count %g of covariate %d in '%s' is not a count of variables.",
                  cj, j, wname);
        c[j] = cj < 1.0 ? 0 : static_cast<int>(cj); /* whole variables: 2.7 reads two */
        perObservation += c[j];
    }
    if (static_cast<double>(perObservation) > MAX_VARIABLE - first)
        error(ZEL_ERR_REPLICATES, "Replicate counts in '%s' name more variables than a data set holds.", wname);
    double *staged = dvector(static_cast<long>(n) * perObservation);
    long s = 1;
    int widest = 0;
    for (int i = 1; i <= n; i++) {
        int col = 1;
        for (int j = 1; j <= px; j++) {
            int count = 0;
            for (int r = 1; r <= c[j]; r++, col++) {
                const double v = hostServices->hostDataValue(first + col - 1, i);
                if (v == missing) continue;
                staged[s++] = v;
                count++;
            }
            data->nrep[i][j] = count;
        }
        if (col - 1 > widest) widest = col - 1;
    }

    data->wcols = widest;
    data->W = dmatrix(n, widest);
    s = 1;
    for (int i = 1; i <= n; i++) {
        int col = 1;
        for (int j = 1; j <= px; j++) {
            for (int r = 1; r <= data->nrep[i][j]; r++) data->W[i][col++] = staged[s++];
            if (data->nrep[i][j] != data->nrep[i][1])
                error(ZEL_ERR_REPLICATES, "Number of replications for observation %d are not the same.", i);
        }
        if (px > 0 && data->nrep[i][1] == 0)
            error(ZEL_ERR_REPLICATES, "Observation %d has no replicate measurements.", i);
    }
    if (checkMessage(MSG_TRACE)) dmatrixPrint(data->W, n, widest, "W");
    dvectorFree(staged);
    ivectorFree(c);
}

/* Reads the px x px measurement-error covariance from the host matrix name
 * into a new matrix stored in *out, transposed (a covariance matrix is
 * symmetric, so it reads as it stands).  With uutype nonzero Suu is to be
 * estimated instead, and nothing is read. */
void initStataSuu(const char *name, int px, int uutype, double ***out)
{
    note(MSG_ALLOC, "initStataSuu()");
    if (uutype) return;
    double **M = dmatrix(px, px);
    *out = M;
    for (int i = 1; i <= px; i++)
        for (int j = 1; j <= px; j++) {
            const int rc = hostServices->hostMatrixElement(name, i - 1, j - 1, &M[j][i]);
            if (rc != 0) error(rc, "Cannot load Stata Suu in '%s'", name);
        }
    if (checkMessage(MSG_DATA)) dmatrixPrint(M, px, px, "Stata suu");
}
