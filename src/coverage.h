/* coverage.h -- boundary marks for the coverage build.
 *
 * testcase(X) marks a condition that some test ought to make true at least
 * once: a short last block, a task sum carried up unpaired, a cluster run
 * that crosses a task bound.  In the coverage build (KESTRA_COVERAGE, the
 * coverage preset) it is a branch of its own, which the report shows as
 * taken or never taken; in every other build it is nothing and X is not
 * evaluated.  SQLite's testcase() is the model.
 */
#ifndef KESTRA_COVERAGE_H
#define KESTRA_COVERAGE_H

#ifdef KESTRA_COVERAGE
/* the empty volatile statement keeps the taken side a block of its own */
#define testcase(X)                                                                                \
    do {                                                                                           \
        if (X) __asm__ __volatile__("");                                                           \
    } while (0)
#else
#define testcase(X) ((void)0)
#endif

#endif
