/* alloc.cpp -- the tracked allocator, 1-based vectors and matrices, and the
 * diagnostic dumps of those arrays.
 *
 * Every array of the system comes from memory(), which keeps a list of the
 * blocks held in allocation order.  freeAllMemory() at the end of each
 * command releases whatever is left, so an error anywhere needs no undoing.
 */
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "stata.h"
#include "testing.h"
#include "zel.h"

/* One node per block held.  The node counts towards the totals. */
struct MemNode {
    int id;        /* memid after it was increased for this block */
    long count;    /* elements requested */
    long size;     /* bytes per element */
    void *block;   /* the zero-filled block handed to the caller */
    MemNode *next; /* next (newer) node */
};

static MemNode *memstart = nullptr;
static MemNode *memlast = nullptr;
int memcount = 0;
int memid = 0;
double memtotal = 0.0;
double memmax = 0.0;

static const double NODE_BYTES = static_cast<double>(sizeof(MemNode));
static const double KILOBYTE = 1024.0;
static const double MEGABYTE = 1048576.0;
static const double GIGABYTE = 1073741824.0;

#define MSG_OUT_OF_MEMORY "Out of memory. Requested %ldx%ld (%.2fMB). Total=%.2fMB"

/* Platform allocations left before the next one fails on purpose; 0: never. */
static long failCountdown = 0;

void failAllocationAfter(long n)
{
    failCountdown = n > 0 ? n : 0;
}

static void *platformMemory(size_t count, size_t size)
{
    if (failCountdown > 0 && --failCountdown == 0) return nullptr;
    return moduleMemory(count, size);
}

static double nodeBytes(const MemNode *node)
{
    return static_cast<double>(node->count) * static_cast<double>(node->size) + NODE_BYTES;
}

static int wholeMegabytes(double bytes)
{
    return static_cast<int>(bytes / MEGABYTE);
}

/* Allocates a tracked, zero-filled block of n elements of size bytes, with
 * `spare` further elements in front of them: a 1-based array then indexes
 * its elements from the block's start without pointing before it.  The
 * accounting and the traces report the n elements requested. */
static void *trackedMemory(long n, long size, long spare)
{
    if (n == 0) return nullptr;
    if (n < 0 || size <= 0) error(ZEL_ERR_MEMORY, "Invalid memory request of %ldx%ld bytes.", n, size);

    const double request = static_cast<double>(n) * static_cast<double>(size) + NODE_BYTES;
    MemNode *node = static_cast<MemNode *>(platformMemory(1, sizeof(MemNode)));
    if (node == nullptr)
        error(ZEL_ERR_OUT_OF_MEMORY, MSG_OUT_OF_MEMORY, n, size, request / MEGABYTE, memtotal / MEGABYTE);

    if (memstart == nullptr) {
        memstart = node;
        memtotal = 0.0;
        memcount = 0;
    } else {
        memlast->next = node;
    }
    memlast = node;
    node->id = ++memid;
    node->count = n;
    node->size = size;

    long elements;
    long bytes;
    const bool fits = !__builtin_add_overflow(n, spare, &elements) &&
                      !__builtin_mul_overflow(elements, size, &bytes);
    node->block = fits ? platformMemory(static_cast<size_t>(elements), static_cast<size_t>(size)) : nullptr;
    memtotal += request;
    memcount++;
    if (memtotal > memmax) memmax = memtotal;
    if (node->block == nullptr)
        error(ZEL_ERR_OUT_OF_MEMORY, MSG_OUT_OF_MEMORY, n, size, request / MEGABYTE, memtotal / MEGABYTE);

    note(MSG_ALLOC, "allocate    %5ld x %ld = %2dMB  [ %2d ]", n, size, wholeMegabytes(memtotal), node->id);
    return node->block;
}

/* A tracked, zero-filled block of n x size bytes; none (nullptr) for n = 0.
 * A negative count or a non-positive size is error 25; a platform failure
 * error 19. */
void *memory(long n, long size)
{
    return trackedMemory(n, size, 0);
}

/* Releases a tracked block; nullptr is ignored, a block not held is
 * error 25. */
void freeMemory(void *block)
{
    if (block == nullptr) return;
    MemNode *prev = nullptr;
    MemNode *node = memstart;
    while (node != nullptr && node->block != block) {
        prev = node;
        node = node->next;
    }
    if (node == nullptr)
        error(ZEL_ERR_MEMORY, "Cannot find memory at $%lx to be de-allocated!",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block)));

    memtotal -= nodeBytes(node);
    memcount--;
    note(MSG_ALLOC, "de-allocate %5ld x %ld = %2dMB  [ %2d ]", node->count, node->size,
         wholeMegabytes(memtotal), node->id);
    moduleFreeMemory(node->block);
    if (prev == nullptr)
        memstart = node->next;
    else
        prev->next = node->next;
    if (node == memlast) memlast = prev;
    moduleFreeMemory(node);
}

/* Releases every block still held, oldest first, then reports the peak use
 * of the command at level 4.  Blocks left after a normal end are a leak and
 * are warned about; after an error they are expected. */
void freeAllMemory(void)
{
    note(MSG_ALLOC, "Freeing all remaining allocated memory.");
    if (memstart == nullptr)
        note(MSG_ALLOC, ">>> All memory already released.");
    else if (errorstatus == ZEL_OK)
        warning(ZEL_MSG_LEAK);

    MemNode *node = memstart;
    while (node != nullptr) {
        MemNode *next = node->next;
        memtotal -= nodeBytes(node);
        memcount--;
        note(MSG_ALLOC, "de-allocate %5ld x %ld = %2dMB  [ %d ]", node->count, node->size,
             wholeMegabytes(memtotal), node->id);
        moduleFreeMemory(node->block);
        moduleFreeMemory(node);
        node = next;
    }

    if (memmax > GIGABYTE)
        note(MSG_MEMORY, "ZEL/DLL required %.2fGB of memory.", memmax / GIGABYTE);
    else if (memmax > MEGABYTE)
        note(MSG_MEMORY, "ZEL/DLL required %.2fMB of memory.", memmax / MEGABYTE);
    else
        note(MSG_MEMORY, "ZEL/DLL required %dK of memory.", static_cast<int>(memmax / KILOBYTE));

    memstart = nullptr;
    memlast = nullptr;
    memmax = 0.0;
}

/* ------------------------------------------------------------------------ */
/* 1-based vectors: element 0 is a spare slot in front of element 1. */

double *dvector(long n)
{
    return static_cast<double *>(trackedMemory(n, sizeof(double), 1));
}

int *ivector(long n)
{
    return static_cast<int *>(trackedMemory(n, sizeof(int), 1));
}

void dvectorFree(double *v)
{
    freeMemory(v);
}

void ivectorFree(int *v)
{
    freeMemory(v);
}

/* r x c elements as one row-major block; the row pointers (1-based) point
 * so that m[i][j], j = 1 .. c, is element (i - 1) x c + j of the block,
 * whose element 0 is the spare slot.  m[1] therefore locates the block. */
template <typename T>
static T **trackedMatrix(long rows, long cols)
{
    long elements;
    if (__builtin_mul_overflow(rows, cols, &elements))
        error(ZEL_ERR_MEMORY, "Invalid memory request of %ldx%ld bytes.", rows, cols);
    T *data = static_cast<T *>(trackedMemory(elements, sizeof(T), 1));
    if (data == nullptr) return nullptr;
    T **m = static_cast<T **>(trackedMemory(rows, sizeof(T *), 1));
    if (m == nullptr) return nullptr;
    for (long i = 1; i <= rows; i++) m[i] = data + (i - 1) * cols;
    return m;
}

template <typename T>
static void trackedMatrixFree(T **m)
{
    if (m == nullptr) return;
    freeMemory(m[1]);
    freeMemory(m);
}

double **dmatrix(long rows, long cols)
{
    return trackedMatrix<double>(rows, cols);
}

int **imatrix(long rows, long cols)
{
    return trackedMatrix<int>(rows, cols);
}

void dmatrixFree(double **m)
{
    trackedMatrixFree(m);
}

void imatrixFree(int **m)
{
    trackedMatrixFree(m);
}

void dnvector(int count, long n, ...)
{
    va_list args;
    va_start(args, n);
    for (int i = 0; i < count; i++) *va_arg(args, double **) = dvector(n);
    va_end(args);
}

void dnmatrix(int count, long rows, long cols, ...)
{
    va_list args;
    va_start(args, cols);
    for (int i = 0; i < count; i++) *va_arg(args, double ***) = dmatrix(rows, cols);
    va_end(args);
}

void dnvectorFree(int count, ...)
{
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; i++) dvectorFree(va_arg(args, double *));
    va_end(args);
}

void invectorFree(int count, ...)
{
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; i++) ivectorFree(va_arg(args, int *));
    va_end(args);
}

void dnmatrixFree(int count, ...)
{
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; i++) dmatrixFree(va_arg(args, double **));
    va_end(args);
}

void inmatrixFree(int count, ...)
{
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; i++) imatrixFree(va_arg(args, int **));
    va_end(args);
}

void dvectorCopy(double *dst, const double *src, long n)
{
    for (long i = 1; i <= n; i++) dst[i] = src[i];
}

void dvectorZero(double *v, long n)
{
    for (long i = 1; i <= n; i++) v[i] = 0.0;
}

void dmatrixCopy(double **dst, double **src, long rows, long cols)
{
    for (long i = 1; i <= rows; i++)
        for (long j = 1; j <= cols; j++) dst[i][j] = src[i][j];
}

void dmatrixZero(double **m, long rows, long cols)
{
    for (long i = 1; i <= rows; i++)
        for (long j = 1; j <= cols; j++) m[i][j] = 0.0;
}

/* ------------------------------------------------------------------------ */
/* Dumps */

enum {
    VECTOR_FIELD = 10,    /* field width of a vector element */
    MATRIX_FIELD = 11,    /* field width of a matrix element */
    LINE_WIDTH = 78,      /* room on a dump line */
    VECTOR_PER_LINE = 7,  /* elements per line of a long double vector */
    VECTOR_SHOWN = 14,    /* elements shown on the full lines */
    VECTOR_THIRD = 21,    /* up to here a third line shows the rest */
    MATRIX_ROWS = 10,     /* rows of a matrix shown */
    MATRIX_COLS = 6       /* columns of a matrix shown */
};
static const double SYMMETRY_TOLERANCE = 0.0001; /* largest deviation still symmetric */

/* One double in a field of width characters: fixed notation with as many
 * decimals as the integer digits leave room for, general notation for
 * numbers too small or too large for that. */
void printDouble(double x, int width)
{
    if (x == 0.0) {
        printx("% *.4f", width, x);
        return;
    }
    if (!std::isfinite(x)) {
        printx("% #*.*g", width, width - 7, x);
        return;
    }
    const int d = static_cast<int>(log10(fabs(x)) + 1.0);
    int precision;
    if (d < 8 - width) {
        printx("% #*.*g", width, width - 7, x);
        return;
    }
    if (d <= 0)
        precision = width - 3;
    else if (d <= width - 6)
        precision = 4;
    else if (d == width - 5)
        precision = 3;
    else if (d == width - 4)
        precision = 2;
    else if (d == width - 3)
        precision = 1;
    else if (d == width - 2 || d == width - 1)
        precision = 0;
    else {
        printx("% #*.*g", width, width - 7, x);
        return;
    }
    printx("% *.*f", width, precision, x);
}

static void dvectorLine(const double *v, int first, int last)
{
    for (int i = first; i <= last; i++) {
        printx(" ");
        printDouble(v[i], VECTOR_FIELD);
    }
    printx("\n");
}

void dvectorPrint(const double *v, int n, const char *label)
{
    if (v == nullptr) {
        printx("%s: (null)\n", label);
        return;
    }
    char header[MESSAGE_BUFFER];
    snprintf(header, sizeof header, "%s (%d):", label, n);
    printx("%s", header);
    if (n < 1) {
        printx("       (no data)\n");
        return;
    }
    const int per = (LINE_WIDTH - static_cast<int>(strlen(header))) / (VECTOR_FIELD + 1);
    if (n <= per) {
        printx(" ");
        dvectorLine(v, 1, n);
        return;
    }
    printx("\n");
    const int shown = n < VECTOR_SHOWN ? n : VECTOR_SHOWN;
    for (int start = 1; start <= shown; start += VECTOR_PER_LINE) {
        const int last = start + VECTOR_PER_LINE - 1;
        printx(" ");
        dvectorLine(v, start, last < n ? last : n);
    }
    if (n > VECTOR_THIRD) {
        printx("|");
        dvectorLine(v, n - VECTOR_PER_LINE + 1, n);
    } else if (n > VECTOR_SHOWN) {
        printx(" ");
        dvectorLine(v, VECTOR_SHOWN + 1, n);
    }
}

/* Digits needed for the largest positive value, and for the most negative
 * value with its sign. */
static int ivectorWidth(const int *v, int n)
{
    int lo = v[1];
    int hi = v[1];
    for (int i = 2; i <= n; i++) {
        if (v[i] < lo) lo = v[i];
        if (v[i] > hi) hi = v[i];
    }
    int w = hi > 0 ? static_cast<int>(floor(log10(static_cast<double>(hi)))) + 1 : 1;
    if (lo < 0) {
        const int wneg = static_cast<int>(floor(log10(-static_cast<double>(lo)))) + 2;
        if (wneg > w) w = wneg;
    }
    return w;
}

static void ivectorLine(const int *v, int first, int last, int w)
{
    for (int i = first; i <= last; i++) printx("%*d", w, v[i]);
    printx("\n");
}

void ivectorPrint(const int *v, int n, const char *label)
{
    if (v == nullptr) {
        printx("%s: (null)\n", label);
        return;
    }
    char header[MESSAGE_BUFFER];
    snprintf(header, sizeof header, "%s (%d):", label, n);
    printx("%s", header);
    if (n < 1) {
        printx("     (empty)\n");
        return;
    }
    const int w = ivectorWidth(v, n);
    int per = (LINE_WIDTH + 1 - static_cast<int>(strlen(header))) / w;
    if (n <= per) {
        ivectorLine(v, 1, n, w);
        return;
    }
    printx("\n");
    per = LINE_WIDTH / w;
    for (int start = 1; start <= n && start <= 2 * per; start += per) {
        const int last = start + per - 1;
        printx(" ");
        ivectorLine(v, start, last < n ? last : n, w);
    }
    if (n > 2 * per) {
        printx(" ");
        ivectorLine(v, n <= 3 * per ? 2 * per + 1 : n - per + 1, n, w);
    }
}

void dmatrixPrint(double **m, int rows, int cols, const char *label)
{
    if (m == nullptr) {
        printx("%s (%d, %d): (null)\n", label, rows, cols);
        return;
    }
    bool symmetric = false;
    double largest = 0.0;
    if (rows == cols) {
        for (int i = 2; i <= rows; i++)
            for (int j = 1; j < i; j++) {
                const double dev = fabs(m[i][j] - m[j][i]);
                if (dev > largest) largest = dev;
            }
        symmetric = largest <= SYMMETRY_TOLERANCE;
    }
    if (symmetric && rows > 1) {
        if (largest != 0.0)
            printx("%s [%d][%d] (symmetric @ %g):\n", label, rows, cols, largest);
        else
            printx("%s [%d][%d] (symmetric):\n", label, rows, cols);
    } else {
        printx("%s [%d][%d]:\n", label, rows, cols);
    }
    const int shownRows = rows < MATRIX_ROWS ? rows : MATRIX_ROWS;
    const int shownCols = cols < MATRIX_COLS ? cols : MATRIX_COLS;
    for (int i = 1; i <= shownRows; i++) {
        printx("%2d: ", i);
        for (int j = 1; j <= shownCols; j++) {
            if (j > 1) printx(" ");
            printDouble(m[i][j], MATRIX_FIELD);
        }
        printx("\n");
    }
}
