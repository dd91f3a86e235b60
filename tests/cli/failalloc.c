/* failalloc.c -- an LD_PRELOAD library for the allocation-failure tests of
 * the kestra command: it counts the calls of malloc, calloc, realloc,
 * posix_memalign, aligned_alloc and memalign and fails one of them, so
 * that every allocation of a run can be shown to end it properly.
 *
 *   KESTRA_FAIL_AT=N        the N-th call (from 1) returns NULL (ENOMEM),
 *                           every other one is served by the C library
 *   KESTRA_FAIL_COUNT=FILE  at exit, the number of calls is written to FILE
 *
 * The dynamic loader's own calls are served and not counted: glibc ends
 * the process itself (status 127, "cannot allocate memory for
 * thread-local data") when it cannot allocate a thread's block of a
 * loaded library's thread-local storage, which no program can handle, and
 * dlopen reports some of its failed allocations as a missing file.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h> /* memalign */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *block);
extern void *__tls_get_addr(void *index);

/* The loader's code: the loaded segments of the object that holds
 * __tls_get_addr. */
enum { MAX_SEGMENTS = 8 };
static uintptr_t loaderStart[MAX_SEGMENTS], loaderEnd[MAX_SEGMENTS];
static int loaderSegments = 0;

static long calls = 0;    /* counted calls so far */
static long failAt = 0;   /* 0: none fails */
static const char *countFile = NULL;

static int findLoader(struct dl_phdr_info *info, size_t size, void *unused)
{
    (void)size;
    (void)unused;
    const uintptr_t target = (uintptr_t)&__tls_get_addr;
    int found = 0;
    for (int h = 0; h < info->dlpi_phnum; ++h) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[h];
        if (segment->p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + segment->p_vaddr;
        if (target >= start && target < start + segment->p_memsz) found = 1;
    }
    if (!found) return 0;
    for (int h = 0; h < info->dlpi_phnum && loaderSegments < MAX_SEGMENTS; ++h) {
        const ElfW(Phdr) *segment = &info->dlpi_phdr[h];
        if (segment->p_type != PT_LOAD) continue;
        loaderStart[loaderSegments] = info->dlpi_addr + segment->p_vaddr;
        loaderEnd[loaderSegments] = loaderStart[loaderSegments] + segment->p_memsz;
        ++loaderSegments;
    }
    return 1;
}

__attribute__((constructor)) static void failallocStart(void)
{
    const char *at = getenv("KESTRA_FAIL_AT");
    failAt = at != NULL ? atol(at) : 0;
    countFile = getenv("KESTRA_FAIL_COUNT");
    dl_iterate_phdr(findLoader, NULL);
}

__attribute__((destructor)) static void failallocEnd(void)
{
    if (countFile == NULL) return;
    const int fd = open(countFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    char text[32];
    const int length = snprintf(text, sizeof text, "%ld\n", __atomic_load_n(&calls, __ATOMIC_RELAXED));
    if (write(fd, text, (size_t)length) != length) {
        /* the test reads no count and fails */
    }
    close(fd);
}

/* Whether the call made from caller is the one to fail. */
static int failHere(const void *caller)
{
    const uintptr_t from = (uintptr_t)caller;
    for (int s = 0; s < loaderSegments; ++s)
        if (from >= loaderStart[s] && from < loaderEnd[s]) return 0;
    const long call = __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
    return failAt > 0 && call == failAt;
}

void *malloc(size_t size)
{
    if (failHere(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    if (failHere(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    if (failHere(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_realloc(block, size);
}

void *memalign(size_t alignment, size_t size)
{
    if (failHere(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    if (failHere(__builtin_return_address(0))) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, size_t alignment, size_t size)
{
    if (failHere(__builtin_return_address(0))) return ENOMEM;
    void *made = __libc_memalign(alignment, size);
    if (made == NULL) return ENOMEM;
    *block = made;
    return 0;
}

void free(void *block)
{
    __libc_free(block);
}
