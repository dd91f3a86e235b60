/* testing.h -- seams for the tests: a clock that tests can drive and an
 * allocator that fails on purpose.  Both are hidden symbols: the plug-in
 * the host loads exports neither.
 */
#ifndef KESTRA_TESTING_H
#define KESTRA_TESTING_H

/* Replaces the wall clock behind theTime() (milliseconds); nullptr restores
 * the system clock. */
void setClockSource(double (*clock)(void));

/* Makes the n-th platform allocation from now fail, as an exhausted
 * platform allocator would (the tracked allocator then raises error 19);
 * 0 switches the failure off.  Each tracked block takes two platform
 * allocations (its node, then the block). */
void failAllocationAfter(long n);

#endif
