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

/* Runs the vector kernels in the version for processor kind level (0 the
 * baseline, 3 x86-64-v3, 4 x86-64-v4) when the machine has it, else in the
 * machine's own; -1 restores the machine's. */
void kernelForceLevel(int level);

#endif
