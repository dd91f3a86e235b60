// The random stream: Lehmer steps, seeding, the lagged-Fibonacci step, the
// polar-method deviates with their two caches, and the self-check.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "fixture.h"
#include "rand.h"
#include "stata.h"

namespace {

const int64_t M = 2147483647; // 2^31 - 1

// Where seeding leaves index1 and index2.
const int INDEX1_AT_SEED = RAND_TABLE_SIZE - 1;
const int INDEX2_AT_SEED = 32;

std::vector<int> nextOutputs(int count)
{
    std::vector<int> out;
    for (int i = 0; i < count; i++) out.push_back(xunif());
    return out;
}

std::vector<int> streamOfSunif(int seed)
{
    sunif(seed);
    return nextOutputs(100);
}

std::vector<int> streamOfXunifinit(int seed)
{
    xunifinit(seed);
    return nextOutputs(100);
}

// The polar method written out from its definition, drawing from xunif.
struct Pair {
    double first, second;
};
Pair referencePair()
{
    for (;;) {
        const double t1 = 2.0 * (xunif() * 0x1p-31) - 1.0;
        const double t2 = 2.0 * (xunif() * 0x1p-31) - 1.0;
        const double s = t1 * t1 + t2 * t2;
        if (s > 1.0 || s == 0.0) continue;
        const double w = std::sqrt(-2.0 * std::log(s) / s);
        return {t1 * w, t2 * w};
    }
}

// The caches survive seeding, so whatever an earlier test in this process
// left in them is emptied first: a set cache answers the first request
// itself, an empty one answers with the first member of a new pair.
const int DRAIN_SEED = 7;
void emptyRnorm1Cache()
{
    sunif(DRAIN_SEED);
    const Pair p = referencePair();
    sunif(DRAIN_SEED);
    if (rnorm1() == p.first) rnorm1();
}
void emptyRnormCache()
{
    double x[2];
    sunif(DRAIN_SEED);
    const Pair p = referencePair();
    sunif(DRAIN_SEED);
    rnorm(x, 1);
    if (x[1] == p.first) rnorm(x, 1);
}

TEST(Lehmer, StepsAreExactModularProductsOverTheWholeRange)
{
    const RandLehmer *steps[] = {&RAND_S1, &RAND_S2, &RAND_S3};
    for (const RandLehmer *g : steps) {
        const int64_t q = g->q;
        const int64_t inputs[] = {1,         2,         2385,      q - 1,     q,
                                  q + 1,     3 * q - 1, 3 * q,     M / 2,     M - q,
                                  M - q + 1, M - 2,     M - 1,     123456789, 2000000000};
        for (int64_t x : inputs) {
            const int got = randLehmerStep(static_cast<int>(x), *g);
            EXPECT_EQ(got, g->a * x % M) << "a = " << g->a << ", x = " << x;
        }
        // The modulus itself is the fixed point.
        EXPECT_EQ(randLehmerStep(INT_MAX, *g), INT_MAX);
    }
}

TEST(Lehmer, TenThousandStepsFromOneMatchTheStandardEngines)
{
    int x1 = 1, x2 = 1, x3 = 1;
    std::linear_congruential_engine<uint_fast32_t, 69621, 0, 2147483647> e3(1);
    for (int i = 0; i < 10000; i++) {
        x1 = randLehmerStep(x1, RAND_S1);
        x2 = randLehmerStep(x2, RAND_S2);
        x3 = randLehmerStep(x3, RAND_S3);
        ASSERT_EQ(static_cast<uint_fast32_t>(x3), e3()) << "step " << i + 1;
    }
    EXPECT_EQ(x1, 1043618065); // the check value of minstd_rand0
    EXPECT_EQ(x2, 399268537);  // and of minstd_rand
}

TEST(Stream, TenThousandthOutputAfterSeedOne)
{
    sunif(1);
    int last = -1;
    for (int i = 0; i < 10000; i++) {
        last = xunif();
        ASSERT_GE(last, 0);
    }
    EXPECT_EQ(last, 444242267);
    for (int i = 0; i < RAND_TABLE_SIZE; i++) EXPECT_EQ(tablelf[i] & 1u, 1u) << "word " << i;
}

TEST(Stream, StepIsTheLaggedProductOfTheWordsWritten)
{
    // x(n) = x(n - 68) * x(n - 33) mod 2^32, the output its top 31 bits.
    sunif(2385);
    ASSERT_EQ(index1, RAND_TABLE_SIZE - 1);
    std::vector<uint32_t> x;
    for (int i = RAND_TABLE_SIZE - 1; i >= 0; i--) x.push_back(tablelf[i]); // oldest first
    for (int n = 0; n < 500; n++) {
        const size_t k = x.size();
        x.push_back(x[k - 68] * x[k - 33]);
        ASSERT_EQ(xunifStep(), static_cast<int>(x.back() >> 1)) << "step " << n + 1;
    }
}

TEST(Stream, SeedsThatGiveTheSameStream)
{
    struct Case {
        int a, b;
    };
    // A seed and its negative.  Seeds count modulo 2^31 - 1, the modulus of
    // the Lehmer steps: INT_MIN, whose magnitude does not fit an int, and
    // INT_MAX (the modulus, a fixed point of the steps) both count as 1.
    const Case sunifCases[] = {{5, -5}, {2385, -2385}, {1, INT_MIN}, {1, INT_MAX}};
    for (const Case &c : sunifCases)
        EXPECT_EQ(streamOfSunif(c.a), streamOfSunif(c.b)) << c.a << " vs " << c.b;
    EXPECT_NE(streamOfSunif(5), streamOfSunif(6));

    const Case initCases[] = {{1, 0}, {5, -5}, {1, INT_MIN}, {1, INT_MAX}};
    for (const Case &c : initCases)
        EXPECT_EQ(streamOfXunifinit(c.a), streamOfXunifinit(c.b)) << c.a << " vs " << c.b;
    EXPECT_EQ(streamOfSunif(2385), streamOfXunifinit(2385));
}

TEST(Stream, SeedZeroTakesTheClockThenTheNextParkMillerStep)
{
    const long long before = static_cast<long long>(time(nullptr));
    const std::vector<int> first = streamOfSunif(0);
    const long long after = static_cast<long long>(time(nullptr));
    const std::vector<int> second = streamOfSunif(0);
    EXPECT_NE(first, second);

    // When this is the first seed-0 request of the process, the first stream
    // came from the clock and the second from one step S1 beyond it.
    for (long long t = before; t <= after; t++) {
        const int seed = static_cast<int>(t % M);
        if (streamOfXunifinit(seed) == first) {
            EXPECT_EQ(streamOfXunifinit(randLehmerStep(seed, RAND_S1)), second);
        }
    }
}

TEST(Normal, DeviatesAreThePolarPairsInOrder)
{
    emptyRnormCache();
    emptyRnorm1Cache();
    sunif(11);
    std::vector<Pair> pairs;
    for (int i = 0; i < 3; i++) pairs.push_back(referencePair());

    sunif(11);
    double x[7];
    rnorm(x, 6);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(x[2 * i + 1], pairs[static_cast<size_t>(i)].first);
        EXPECT_EQ(x[2 * i + 2], pairs[static_cast<size_t>(i)].second);
    }
    sunif(11);
    for (const Pair &p : pairs) {
        EXPECT_EQ(rnorm1(), p.first);
        EXPECT_EQ(rnorm1(), p.second);
    }
}

// Makes the next outputs of the stream the given ones: step k multiplies
// word 67 - k by word 32 - k, so those become 2 out + 1 (odd) and 1.
void presetOutputs(const std::vector<uint32_t> &outputs)
{
    sunif(1);
    int k = 0;
    for (uint32_t out : outputs) {
        tablelf[INDEX1_AT_SEED - k] = 2u * out + 1u;
        tablelf[INDEX2_AT_SEED - k] = 1u;
        k++;
    }
}

TEST(Normal, PolarMethodRedrawsOnlyOutsideTheCircleOrAtItsCentre)
{
    const uint32_t CENTRE = 1u << 30;    // t = 0
    const uint32_t EDGE = 0;             // t = -1
    const uint32_t A = 3u << 28;         // t = -0.25
    const uint32_t B = 3u << 29;         // t = 0.5
    const uint32_t AFTER = 123456789u;   // drawn after the pair used
    const double s = 0.25 * 0.25 + 0.5 * 0.5;
    const double w = std::sqrt(-2.0 * std::log(s) / s);
    struct Case {
        const char *what;
        std::vector<uint32_t> outputs;
        double first, second;
    };
    const Case cases[] = {
        {"s = 0 is redrawn", {CENTRE, CENTRE, A, B, AFTER}, -0.25 * w, 0.5 * w},
        {"s = 2 is redrawn", {EDGE, EDGE, A, B, AFTER}, -0.25 * w, 0.5 * w},
        {"s = 1 is used", {EDGE, CENTRE, AFTER}, 0.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        emptyRnorm1Cache();
        presetOutputs(c.outputs);
        // the preset words reach the outputs unchanged
        for (uint32_t out : c.outputs) EXPECT_EQ(xunif(), static_cast<int>(out));
        presetOutputs(c.outputs);
        EXPECT_EQ(rnorm1(), c.first);
        EXPECT_EQ(rnorm1(), c.second); // the cached second of the same pair
        EXPECT_EQ(xunif(), static_cast<int>(AFTER)) << "drew more than the pairs looked at";
    }
}

TEST(Normal, TenThousandDeviatesSumToTheCheckValueEitherWay)
{
    const double scale = std::pow(10.0, 10);
    emptyRnorm1Cache();
    sunif(1);
    double one = 0.0;
    for (int i = 0; i < 10000; i++) one += rnorm1();
    EXPECT_DOUBLE_EQ(one, 23.708237343242537);
    EXPECT_EQ(std::floor(one * scale + 0.5) / scale, 23.7082373432);

    emptyRnormCache();
    sunif(1);
    double chunks = 0.0;
    double buffer[26];
    for (int call = 0; call < 400; call++) {
        rnorm(buffer, 25);
        for (int i = 1; i <= 25; i++) chunks += buffer[i];
    }
    EXPECT_EQ(std::floor(chunks * scale + 0.5) / scale, 23.7082373432);
}

TEST(Normal, OddLengthsUseTheRnormCache)
{
    emptyRnormCache();
    sunif(13);
    const Pair p = referencePair();
    const Pair p2 = referencePair();
    const int afterTwoPairs = xunif();
    sunif(13);
    referencePair();
    const int afterOnePair = xunif();

    sunif(13);
    double x[4] = {0, 2.385, 2.385, 2.385};
    rnorm(x, 1);
    EXPECT_EQ(x[1], p.first); // drawn, second member cached
    rnorm(x, 0);              // writes nothing, keeps the cache
    EXPECT_EQ(x[1], p.first);
    rnorm(x + 2, -1); // a negative length writes nothing either (not x[1])
    EXPECT_EQ(x[1], p.first);
    rnorm(x, 1);
    EXPECT_EQ(x[1], p.second); // the cached value, nothing drawn
    EXPECT_EQ(xunif(), afterOnePair);

    sunif(13);
    rnorm(x, 1); // caches p.second again
    rnorm(x, 3); // a fresh pair, then the cached value
    EXPECT_EQ(x[1], p2.first);
    EXPECT_EQ(x[2], p2.second);
    EXPECT_EQ(x[3], p.second);
    EXPECT_EQ(xunif(), afterTwoPairs);
}

TEST(Normal, CachesAreSeparateAndSurviveSeeding)
{
    emptyRnormCache();
    emptyRnorm1Cache();
    sunif(17);
    const Pair p = referencePair();
    const Pair q = referencePair();

    sunif(17);
    double x[2];
    rnorm(x, 1); // p.first; p.second cached for rnorm
    EXPECT_EQ(x[1], p.first);
    EXPECT_EQ(rnorm1(), q.first); // not p.second: rnorm1 draws its own pair
    sunif(17);                    // seeding leaves both caches
    rnorm(x, 1);
    EXPECT_EQ(x[1], p.second);
    EXPECT_EQ(rnorm1(), q.second);
}

// randNormal continues a saved state as rnorm continues the process's
// stream: the same deviates and the same state after, whether the deviates
// are formed or only stepped over (point by point for a few pairs, in bulk
// for more, across the bulk's chunks), for every length the cache meets
// (even, odd, none) with the cache full or empty, call after call.
TEST(Normal, AStreamOfItsOwnDrawsAsTheProcessStream)
{
    const int lengths[] = {7, 0, 1, 10, 3, 3, 2, -1, 5, 127, 128, 129, 4095, 4096, 8193, 100001, 6};
    for (int cached = 0; cached <= 1; cached++) {
        SCOPED_TRACE(cached ? "cache full" : "cache empty");
        emptyRnormCache();
        sunif(2385);
        double unused[2];
        if (cached) rnorm(unused, 1);
        RandState own, skipped;
        randSave(&own);
        randSave(&skipped);
        for (int n : lengths) {
            SCOPED_TRACE(n);
            const size_t room = static_cast<size_t>(n > 0 ? n : 0) + 1;
            std::vector<double> process(room), stream(room);
            rnorm(process.data(), n);
            randNormal(&own, stream.data(), n);
            randNormal(&skipped, nullptr, n);
            EXPECT_TRUE(process == stream);
            RandState now;
            randSave(&now);
            for (const RandState *other : {&own, &skipped}) {
                EXPECT_TRUE(std::equal(now.table, now.table + RAND_TABLE_SIZE, other->table));
                EXPECT_EQ(now.index1, other->index1);
                EXPECT_EQ(now.index2, other->index2);
                EXPECT_EQ(now.rnormSpare, other->rnormSpare);
                if (now.rnormSpare) {
                    EXPECT_EQ(now.rnormValue, other->rnormValue);
                }
            }
        }
    }
}

using RandSelfCheck = KestraTest;

TEST_F(RandSelfCheck, PassesAndShowsItsResults)
{
    emptyRnormCache();
    emptyRnorm1Cache();
    EXPECT_EQ(raised([] { testRand(); }), -1);
    expectGolden("rand_self_check", shown());
}

TEST_F(RandSelfCheck, PassesWhateverTheCachesHoldAndLeavesThemAsTheyWere)
{
    emptyRnormCache();
    emptyRnorm1Cache();
    sunif(19);
    const Pair p = referencePair();
    sunif(19);
    double x[2];
    rnorm(x, 1); // the rnorm cache now holds p.second
    sunif(19);
    rnorm1(); // and so does the rnorm1 cache
    EXPECT_EQ(raised([] { testRand(); }), -1);
    rnorm(x, 1);
    EXPECT_EQ(x[1], p.second);
    EXPECT_EQ(rnorm1(), p.second);
}

} // namespace
