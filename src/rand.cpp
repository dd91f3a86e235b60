/* rand.cpp -- seeding of the random stream, uniform integers and standard
 * normal deviates (Marsaglia's polar method), and the generator self-check.
 * The stream is one multiplicative lagged-Fibonacci generator whose table is
 * filled from three Lehmer generators modulo 2^31 - 1.
 */
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>

#include "rand.h"
#include "stata.h"
#include "zel.h"

/* Modulus of the Lehmer generators, 2^31 - 1. */
static const int LEHMER_M = 2147483647;
const RandLehmer RAND_S1 = {16807, 127773, 2836}; /* Park and Miller's minimal standard */
const RandLehmer RAND_S2 = {48271, 44488, 3399};
const RandLehmer RAND_S3 = {69621, 30845, 23902};

/* Seeding: passes of the three Lehmer generators before the table is filled,
 * and generator steps discarded after it (7 turns of the table, which brings
 * both indices back to where they started). */
static const int LEHMER_WARMUP = 7;
static const int FIB_WARMUP = 476;

/* Where the indices stand after seeding: 35 places apart. */
static const int INDEX1_START = RAND_TABLE_SIZE - 1;
static const int INDEX2_START = 32;

/* The table as sunif(1) leaves it, so that a draw before the first seeding
 * continues the stream of seed 1.  No routine relies on this. */
uint32_t tablelf[RAND_TABLE_SIZE] = {
    0xF164CCF1u, 0xB79498CFu, 0x97A58941u, 0x80BFC3FDu, 0xB3D94D0Du, 0xD18B1C8Bu,
    0x209EA9D3u, 0x5E178B1Fu, 0xDCC27C75u, 0x5F5D8907u, 0xE22EC98Fu, 0x82D7AADBu,
    0x3A24D475u, 0x0F36C1FBu, 0x681C1F7Bu, 0xFE73D4D3u, 0x0BABAE89u, 0xB6C00AC7u,
    0xDA0AAC3Fu, 0xACBAF809u, 0x709CA9BBu, 0x4FFD29CFu, 0x39B5F6D1u, 0x1495F941u,
    0x5AF1D403u, 0xE1FE62C5u, 0x3B6EDBE3u, 0x2CDD654Bu, 0x1F4EB9A9u, 0x9BFCFE8Du,
    0x398ECDD9u, 0x7F006321u, 0xB328559Du, 0xBAF089B3u, 0x6429FF7Bu, 0x0D02A877u,
    0x497CFCD7u, 0x7A1C3E61u, 0x4780A8F5u, 0x0445452Du, 0x9F9BF439u, 0xFB333003u,
    0xDCC2CCC5u, 0xB58CD869u, 0x113C45DFu, 0xF5E692FDu, 0xE897D183u, 0x7320710Bu,
    0x70976D39u, 0xA387ED0Fu, 0x221078AFu, 0xC7C759CBu, 0x0B343EA7u, 0x036FFF93u,
    0x885E2823u, 0x332CD397u, 0xE92C36E9u, 0xD830A8DFu, 0xB9467333u, 0x157D5555u,
    0xF80C0BC9u, 0xEB311F07u, 0x823EE193u, 0x05F6C275u, 0x704D6265u, 0xA6070DEFu,
    0x46C95223u, 0x24D9E473u
};
int index1 = INDEX1_START;
int index2 = INDEX2_START;

/* The cached second deviate of a normal pair. */
struct NormalCache {
    int spare;    /* 1 when value holds an unused deviate */
    double value;
};
/* One cache for rnorm and one for rnorm1; neither ever serves the other and
 * seeding touches neither. */
static NormalCache rnormCache = {0, 0.0};
static NormalCache rnorm1Cache = {0, 0.0};

/* randLehmerStep -- one step x <- a x mod m of the Lehmer generator g, by
 * Schrage's factorization m = a q + r.  Since r < q for all three
 * generators, a (x mod q) and r (x div q) both stay below m for 0 <= x <= m,
 * so nothing leaves the int range.  Input 0 .. m, result 1 .. m; m itself
 * is a fixed point (as 0 would be of the exact recurrence). */
int randLehmerStep(int x, const RandLehmer &g)
{
    int t = g.a * (x % g.q) - g.r * (x / g.q);
    if (t <= 0) t += LEHMER_M;
    return t;
}

/* |seed| reduced modulo m = 2^31 - 1, the modulus of the Lehmer steps,
 * whose states must lie in 1 .. m - 1: m itself is their fixed point and
 * would give a table of equal words.  So INT_MIN, whose magnitude does not
 * fit an int, counts as seed 1, and INT_MAX (= m) as 0, that is 1 too. */
static int seedMagnitude(int seed)
{
    const long long magnitude = seed < 0 ? -static_cast<long long>(seed) : seed;
    return static_cast<int>(magnitude % LEHMER_M);
}

/* xunifinit -- fills the lag table from seed (a negative seed counts as its
 * magnitude, 0 as 1): the three Lehmer generators are started at the seed and
 * run 7 steps, then each word is the XOR of their next states shifted up one
 * bit with the low bit set.  The indices are reset and the first 476 outputs
 * discarded. */
void xunifinit(int seed)
{
    const int magnitude = seedMagnitude(seed);
    const int start = magnitude == 0 ? 1 : magnitude;
    int a = start;
    int b = start;
    int c = start;
    for (int i = 0; i < LEHMER_WARMUP; i++) {
        a = randLehmerStep(a, RAND_S1);
        b = randLehmerStep(b, RAND_S2);
        c = randLehmerStep(c, RAND_S3);
    }
    for (int i = 0; i < RAND_TABLE_SIZE; i++) {
        a = randLehmerStep(a, RAND_S1);
        b = randLehmerStep(b, RAND_S2);
        c = randLehmerStep(c, RAND_S3);
        tablelf[i] = (static_cast<uint32_t>(a ^ b ^ c) << 1) | 1u;
    }
    index1 = INDEX1_START;
    index2 = INDEX2_START;
    for (int i = 0; i < FIB_WARMUP; i++) xunifStep();
}

/* sunif -- seeds the stream.  A nonzero seed seeds with its magnitude, so
 * seed and -seed give the same stream.  Seed 0 asks for a fresh seed: the
 * first such request of the loaded library takes the calendar time in
 * seconds, each later one the next Park-Miller step from the previous. */
void sunif(int seed)
{
    static int protoseed = 0;
    if (seed != 0) {
        xunifinit(seedMagnitude(seed));
        return;
    }
    if (protoseed == 0) {
        /* Reduced modulo m, which changes nothing before 2038 and keeps the
         * running seed inside the range of the Lehmer step afterwards. */
        long long now = static_cast<long long>(std::time(nullptr)) % LEHMER_M;
        if (now < 0) now += LEHMER_M;
        protoseed = static_cast<int>(now);
    } else {
        protoseed = randLehmerStep(protoseed, RAND_S1);
    }
    xunifinit(protoseed);
}

/* randSave -- copies the stream's state (table, indices, normal caches)
 * into state. */
void randSave(RandState *state)
{
    for (int i = 0; i < RAND_TABLE_SIZE; i++) state->table[i] = tablelf[i];
    state->index1 = index1;
    state->index2 = index2;
    state->rnormSpare = rnormCache.spare;
    state->rnormValue = rnormCache.value;
    state->rnorm1Spare = rnorm1Cache.spare;
    state->rnorm1Value = rnorm1Cache.value;
}

/* randRestore -- puts the stream back to a state randSave took. */
void randRestore(const RandState *state)
{
    for (int i = 0; i < RAND_TABLE_SIZE; i++) tablelf[i] = state->table[i];
    index1 = state->index1;
    index2 = state->index2;
    rnormCache.spare = state->rnormSpare;
    rnormCache.value = state->rnormValue;
    rnorm1Cache.spare = state->rnorm1Spare;
    rnorm1Cache.value = state->rnorm1Value;
}

/* xunif -- the next uniform integer of the stream, in 0 .. 2^31 - 1. */
int xunif(void)
{
    return xunifStep();
}

namespace {

/* The process's stream, for the draws below. */
struct ProcessStream {
    int step() { return xunifStep(); }
};

} // namespace

/* The polar method's coordinate in (-1, 1) of the uniform output u. */
static inline double polarCoordinate(int u)
{
    return 2.0 * (u * RAND_SCALE) - 1.0;
}

/* s = t1^2 + t2^2 of a point, and whether the point is taken: inside the
 * unit circle and off its centre. */
static inline double polarRadius(double t1, double t2)
{
    return t1 * t1 + t2 * t2;
}

static inline bool polarTaken(double s)
{
    return !(s > 1.0 || s == 0.0);
}

/* The point of the polar method from stream: two uniforms mapped to
 * (-1, 1)^2, redrawn until taken, into *t1, *t2; returns s. */
template <class Stream> static double polarPoint(Stream &stream, double *t1, double *t2)
{
    for (;;) {
        *t1 = polarCoordinate(stream.step());
        *t2 = polarCoordinate(stream.step());
        const double s = polarRadius(*t1, *t2);
        if (polarTaken(s)) return s;
    }
}

/* A pair of independent standard normal deviates by the polar method: the
 * point scaled by sqrt(-2 ln s / s). */
template <class Stream> static void normalPair(Stream &stream, double *first, double *second)
{
    double t1, t2;
    const double s = polarPoint(stream, &t1, &t2);
    const double w = std::sqrt(-2.0 * std::log(s) / s);
    *first = t1 * w;
    *second = t2 * w;
}

/* rnorm's draws from stream with cache: x[1..n] a fresh pair for each two
 * places, and for odd n the last place the deviate cached by an earlier
 * odd call, or else the first of a new pair whose second is cached.  With
 * x nullptr the pairs are only stepped over.  n <= 0 draws nothing. */
template <class Stream> static void normalDraws(Stream &stream, NormalCache *cache, double *x, int n)
{
    const int even = n & ~1;
    for (int i = 1; i < even; i += 2) {
        if (x != nullptr) {
            normalPair(stream, &x[i], &x[i + 1]);
        } else {
            double t1, t2;
            polarPoint(stream, &t1, &t2);
        }
    }
    if (n <= 0 || n == even) return;
    double last;
    if (cache->spare) {
        cache->spare = 0;
        last = cache->value;
    } else {
        normalPair(stream, &last, &cache->value);
        cache->spare = 1;
    }
    if (x != nullptr) x[n] = last;
}

/* rnorm -- fills x[1..n] with standard normal deviates, a fresh pair for each
 * two places.  For odd n the last place takes the deviate cached by an
 * earlier odd call, or else the first of a new pair whose second is cached.
 * n <= 0 writes nothing. */
void rnorm(double *x, int n)
{
    ProcessStream stream;
    normalDraws(stream, &rnormCache, x, n);
}

/* ------------------------------------------------------------------------ */
/* Stepping over deviates in bulk.  The step x(k) = x(k - 68) x(k - 33)
 * makes each word from words at least 33 places back, so with the last 68
 * words laid out oldest first, 33 new ones at a time can be made together;
 * which points the polar method takes needs two multiplications and a
 * comparison each, without the branch that a rejection makes
 * unpredictable.  Only the taken points' count matters, and the table is
 * laid out again from the last 68 words at the end. */

/* The bulk's loops are built in a version per processor kind
 * (KERNEL_CLONES), the loader picking one for the machine. */

/* Pairs from which the bulk pays for laying the table out (fewer: one
 * point at a time). */
static const long SKIP_BULK_PAIRS = 64;

/* Words made at a time (even: two a point). */
static const int SKIP_CHUNK = 2048;

/* Places from the oldest of the last 68 words to the multiplier of the
 * next step: index1 - index2, which seeding sets and every step keeps. */
static const int SKIP_MULTIPLIER = 35;

/* x[k + 68] = x[k] x[k + 35] for k < count: the words of count steps after
 * the 68 in x[0 .. 67], oldest first (integer products only, so the
 * clones give the same words). */
KERNEL_CLONES static void skipWords(uint32_t *x, int count)
{
    for (int k = 0; k < count; k++) x[k + RAND_TABLE_SIZE] = x[k] * x[k + SKIP_MULTIPLIER];
}

/* Points the polar method takes among the count points of the words w
 * (two a point, in order), with the same arithmetic as polarPoint (the
 * file is compiled without contraction, so the clones decide alike). */
KERNEL_CLONES static int skipTaken(const uint32_t *w, int count)
{
    int taken = 0;
    for (int a = 0; a < count; a++) {
        const double t1 = polarCoordinate(static_cast<int>(w[2 * a] >> 1));
        const double t2 = polarCoordinate(static_cast<int>(w[2 * a + 1] >> 1));
        taken += polarTaken(polarRadius(t1, t2)) ? 1 : 0;
    }
    return taken;
}

/* The stream of state stepped over pairs taken points of the polar method
 * (the draws of pairs deviate pairs) without forming their deviates: the
 * same steps polarPoint makes, the table and indices left as it leaves
 * them. */
static void skipPairs(RandState *state, long pairs)
{
    int i1 = state->index1;
    int i2 = state->index2;
    if (pairs < SKIP_BULK_PAIRS || (i1 - i2 + RAND_TABLE_SIZE) % RAND_TABLE_SIZE != SKIP_MULTIPLIER) {
        RandOwnStream stream(state);
        double t1, t2;
        for (long k = 0; k < pairs; k++) polarPoint(stream, &t1, &t2);
        stream.putBack(state);
        return;
    }
    uint32_t words[RAND_TABLE_SIZE + SKIP_CHUNK];
    for (int j = 0; j < RAND_TABLE_SIZE; j++)
        words[j] = state->table[(i1 - j + RAND_TABLE_SIZE) % RAND_TABLE_SIZE];
    long steps = 0;
    int used = 0; /* words of the last chunk stepped over */
    for (long left = pairs;;) {
        const int count = 2 * left < SKIP_CHUNK ? static_cast<int>(2 * left) : SKIP_CHUNK;
        skipWords(words, count);
        const uint32_t *fresh = words + RAND_TABLE_SIZE;
        const int taken = skipTaken(fresh, count / 2);
        if (taken < left) {
            left -= taken;
            steps += count;
            memmove(words, words + count, RAND_TABLE_SIZE * sizeof words[0]);
            continue;
        }
        for (int a = 0; left > 0; a++) {
            const double t1 = polarCoordinate(static_cast<int>(fresh[2 * a] >> 1));
            const double t2 = polarCoordinate(static_cast<int>(fresh[2 * a + 1] >> 1));
            if (polarTaken(polarRadius(t1, t2))) left--;
            used = 2 * a + 2;
        }
        steps += used;
        break;
    }
    /* the last 68 words, oldest first, are words[used ..]; the oldest sits
     * where the next step writes */
    const int shift = static_cast<int>(steps % RAND_TABLE_SIZE);
    i1 = (i1 - shift + RAND_TABLE_SIZE) % RAND_TABLE_SIZE;
    i2 = (i2 - shift + RAND_TABLE_SIZE) % RAND_TABLE_SIZE;
    for (int j = 0; j < RAND_TABLE_SIZE; j++)
        state->table[(i1 - j + RAND_TABLE_SIZE) % RAND_TABLE_SIZE] = words[used + j];
    state->index1 = i1;
    state->index2 = i2;
}

/* randNormal -- rnorm's draws on the stream of state (rand.h); stepped
 * over in bulk when there is no buffer. */
void randNormal(RandState *state, double *x, int n)
{
    if (x == nullptr && n > 1) {
        skipPairs(state, n / 2);
        n &= 1; /* the odd place, as rnorm draws it */
    }
    RandOwnStream stream(state);
    NormalCache cache = {state->rnormSpare, state->rnormValue};
    normalDraws(stream, &cache, x, n);
    stream.putBack(state);
    state->rnormSpare = cache.spare;
    state->rnormValue = cache.value;
}

/* rnorm1 -- one standard normal deviate: the cached second of the last pair,
 * or the first of a new pair whose second is cached. */
double rnorm1(void)
{
    if (rnorm1Cache.spare) {
        rnorm1Cache.spare = 0;
        return rnorm1Cache.value;
    }
    ProcessStream stream;
    double first;
    normalPair(stream, &first, &rnorm1Cache.value);
    rnorm1Cache.spare = 1;
    return first;
}

/* ------------------------------------------------------------------------ */
/* Self-check. */

static const int AVERAGE_DRAWS = 1000000;
static const double AVERAGE_SCALE = 1e-6; /* 1 / AVERAGE_DRAWS */
static const int CHECK_DRAWS = 10000;
static const int LCG_CHECK = 1043618065; /* S1 applied 10000 times to 1 */
static const int FIB_CHECK = 444242267;  /* 10000th output after sunif(1) */
static const double RN_CHECK = 23.7082373432; /* 10000 deviates after sunif(1) */
static const int RN2_LENGTH = 25;        /* odd: every call uses the cache */
static const int CHECK_DECIMALS = 10;

/* x rounded to CHECK_DECIMALS decimals. */
static double roundDecimals(double x)
{
    const double scale = std::pow(10.0, CHECK_DECIMALS);
    return std::floor(x * scale + 0.5) / scale;
}

/* Raises error 27 for the named check, with the caches put back first. */
[[noreturn]] static void randCheckFailed(const char *name, const NormalCache &keep,
                                         const NormalCache &keep1)
{
    rnormCache = keep;
    rnorm1Cache = keep1;
    error(ZEL_ERR_SELF_CHECK, "Random number generator (%s) failed internal consistency check.",
          name);
}

/* testRand -- self-check of the stream: shows the means of a million
 * uniforms and deviates after sunif(1), then checks the Park-Miller step, the
 * 10000th uniform after sunif(1), and the sum of the first 10000 deviates
 * drawn one at a time (rnorm1) and 25 at a time (rnorm), displaying
 * "Random number generator (...) is OK!" for each or raising error 27 at the
 * first mismatch.  The checks run with both normal caches empty, whatever
 * earlier commands left in them; the caches are put back at the end. */
void testRand(void)
{
    const NormalCache keep = rnormCache;
    const NormalCache keep1 = rnorm1Cache;
    rnormCache.spare = 0;
    rnorm1Cache.spare = 0;

    sunif(1);
    double sumU = 0.0;
    double sumZ = 0.0;
    double zmin = 0.0;
    double zmax = 0.0;
    for (int i = 0; i < AVERAGE_DRAWS; i++) {
        const double u = xunif() * RAND_SCALE;
        const double z = rnorm1();
        sumU += u;
        sumZ += z;
        if (z < zmin) zmin = z;
        if (z > zmax) zmax = z;
    }
    printx("avg. runif() = %.9f\n", sumU * AVERAGE_SCALE);
    printx("avg. rnorm() = %.9f  zmin=%10.7f  zmax=%10.7f\n", sumZ * AVERAGE_SCALE, zmin, zmax);

    int x = 1;
    for (int i = 0; i < CHECK_DRAWS; i++) x = randLehmerStep(x, RAND_S1);
    if (x != LCG_CHECK) randCheckFailed("LCG", keep, keep1);
    printx("Random number generator (LCG) is OK!\n");

    sunif(1);
    int last = 0;
    for (int i = 0; i < CHECK_DRAWS; i++) last = xunif();
    if (last != FIB_CHECK) randCheckFailed("FIB", keep, keep1);
    printx("Random number generator (FIB) is OK!\n");

    sunif(1);
    double sum = 0.0;
    for (int i = 0; i < CHECK_DRAWS; i++) sum += rnorm1();
    if (roundDecimals(sum) != RN_CHECK) randCheckFailed("RN1", keep, keep1);
    printx("Random number generator (RN1) is OK!\n");

    sunif(1);
    double buffer[RN2_LENGTH + 1]; /* 1-based */
    sum = 0.0;
    for (int call = 0; call < CHECK_DRAWS / RN2_LENGTH; call++) {
        rnorm(buffer, RN2_LENGTH);
        for (int i = 1; i <= RN2_LENGTH; i++) sum += buffer[i];
    }
    if (roundDecimals(sum) != RN_CHECK) randCheckFailed("RN2", keep, keep1);
    printx("Random number generator (RN2) is OK!\n");

    rnormCache = keep;
    rnorm1Cache = keep1;
}
