/* rand.h -- the process-wide random stream: its lag table and the generator
 * step, inline so that resampling and simulation loops can draw without a
 * call.  Seeding and the normal deviates are in rand.cpp (declared in zel.h).
 */
#ifndef KESTRA_RAND_H
#define KESTRA_RAND_H

#include <cstdint>

/* Words in the lag table; the step is x(n) = x(n - 68) * x(n - 33) mod 2^32. */
enum { RAND_TABLE_SIZE = 68 };

/* A uniform output times this lies in [0, 1). */
constexpr double RAND_SCALE = 0x1p-31; /* 2^-31 = 4.656612873077393e-10 */

extern uint32_t tablelf[RAND_TABLE_SIZE]; /* every word odd at all times */
extern int index1; /* word updated and returned by the next step */
extern int index2; /* multiplier word of the next step */

/* One step of the multiplicative lagged-Fibonacci generator on table and
 * its indices i1, i2: the word at i1 is multiplied by the word at i2 (mod
 * 2^32), both indices move down one place with wrap-around, and the new
 * word without its low bit is returned: a uniform integer in
 * 0 .. 2^31 - 1. */
inline int randStep(uint32_t *table, int &i1, int &i2)
{
    const uint32_t word = table[i1] * table[i2];
    table[i1] = word;
    if (--i1 < 0) i1 = RAND_TABLE_SIZE - 1;
    if (--i2 < 0) i2 = RAND_TABLE_SIZE - 1;
    return static_cast<int>(word >> 1);
}

/* The step of the process's stream: xunif() inline. */
inline int xunifStep(void)
{
    return randStep(tablelf, index1, index2);
}

/* Everything the draws change: the lag table, its two indices and both
 * normal caches.  A replicate batch draws ahead and puts the stream back
 * where the serial order has it when it keeps fewer draws than it made. */
struct RandState {
    uint32_t table[RAND_TABLE_SIZE];
    int index1, index2;
    int rnormSpare, rnorm1Spare;
    double rnormValue, rnorm1Value;
};
void randSave(RandState *state);
void randRestore(const RandState *state);

/* A stream of its own, run from a RandState with the same steps as the
 * process's: what a worker draws with, the draws continuing where the
 * state stood.  The indices are held here until put back, so that nothing
 * the caller writes (rows of ints, say) can alias them and force a reload
 * on every step. */
struct RandOwnStream {
    uint32_t *table;
    int i1, i2;
    explicit RandOwnStream(RandState *state) : table(state->table), i1(state->index1), i2(state->index2) {}
    int step() { return randStep(table, i1, i2); }
    void putBack(RandState *state) const
    {
        state->index1 = i1;
        state->index2 = i2;
    }
};

/* rnorm on the stream of state: x[1..n] as rnorm(x, n) would fill them
 * had the process's stream and rnorm's cache stood where state does, and
 * state left as rnorm would leave them.  With x nullptr only state moves:
 * the pairs' deviates are not formed (but the one cached), which costs a
 * fraction of the draws.  Touches nothing but state and x. */
void randNormal(RandState *state, double *x, int n);

/* The Lehmer generators x <- a x mod (2^31 - 1) that fill the table, with
 * Schrage's q = m div a and r = m mod a. */
struct RandLehmer {
    int a, q, r;
};
extern const RandLehmer RAND_S1; /* a = 16807 */
extern const RandLehmer RAND_S2; /* a = 48271 */
extern const RandLehmer RAND_S3; /* a = 69621 */
int randLehmerStep(int x, const RandLehmer &g);

#endif
