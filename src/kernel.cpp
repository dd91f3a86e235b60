/* kernel.cpp -- the vector kernels of the blocked passes: sums over one
 * block of observations held as contiguous rows (one row per design
 * column), written so that the compiler turns them into vector code.
 *
 * Every sum keeps KERNEL_LANES independent partial sums, lane k taking the
 * elements t with t mod KERNEL_LANES = k, combined at the end as
 * (s0 + s1) + (s2 + s3).  The order of every operation depends on the
 * block length only, never on where or on which thread the block runs.
 * Every kernel is built in a version for each processor kind, all giving
 * the same bits (KERNEL_VERSIONS below).
 */
#include <atomic>
#include <cmath>

#include "testing.h"
#include "zel.h"

/* The helpers take and return vectors by value: they are always inlined
 * into the kernels, so that no call between versions passes a vector. */
#define KERNEL_INLINE static inline __attribute__((always_inline))

/* The versions of the kernels.  Each is built for x86-64-v4 (512-bit
 * AVX-512 registers), x86-64-v3 (256-bit AVX2) and the baseline (SSE2),
 * the body written once (name##Body) and the version picked on every call
 * by a check of the processor made once.  The file is built without
 * contraction of products and sums into fused multiply-adds
 * (src/CMakeLists.txt), so every version rounds every product and every
 * sum the same way and gives the same bits. */
#if defined(__x86_64__) && defined(__GNUC__)
#define KERNEL_DISPATCH 1
#endif

enum { LEVEL_BASELINE = 0, LEVEL_V3 = 3, LEVEL_V4 = 4 };

static std::atomic<int> forcedLevel{-1};

static int machineLevel()
{
#ifdef KERNEL_DISPATCH
    static const int level = [] {
        /* by features: not every compiler knows the level names here */
        __builtin_cpu_init();
        const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
        const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl");
        return static_cast<int>(v4 ? LEVEL_V4 : v3 ? LEVEL_V3 : LEVEL_BASELINE);
    }();
    return level;
#else
    return LEVEL_BASELINE;
#endif
}

/* The version the kernels run: the machine's, or a lower one a test asked
 * for. */
static int kernelLevel()
{
    const int forced = forcedLevel.load(std::memory_order_relaxed);
    const int machine = machineLevel();
    return forced >= 0 && forced < machine ? forced : machine;
}

void kernelForceLevel(int level)
{
    forcedLevel.store(level, std::memory_order_relaxed);
}

/* name(params) calling v4, v3 or baseline (a call each, in parentheses),
 * each built for its processor kind; args are params' names. */
#ifdef KERNEL_DISPATCH
#define KERNEL_VERSIONS_CALLING(name, params, args, v4, v3, baseline)                              \
    __attribute__((target("arch=x86-64-v4"))) static void name##V4 params { v4; }                  \
    __attribute__((target("arch=x86-64-v3"))) static void name##V3 params { v3; }                  \
    void name params                                                                               \
    {                                                                                              \
        switch (kernelLevel()) {                                                                   \
        case LEVEL_V4: name##V4 args; return;                                                      \
        case LEVEL_V3: name##V3 args; return;                                                      \
        default: baseline; return;                                                                 \
        }                                                                                          \
    }
#else
#define KERNEL_VERSIONS_CALLING(name, params, args, v4, v3, baseline)                              \
    void name params { baseline; }
#endif

/* The common case: one body, name##Body, for every version. */
#define KERNEL_VERSIONS(name, params, args)                                                        \
    KERNEL_VERSIONS_CALLING(name, params, args, name##Body args, name##Body args, name##Body args)

/* Partial sums kept side by side in every sum. */
enum { KERNEL_LANES = 4 };

/* KERNEL_LANES doubles as one value of the compiler's vector type: four
 * lanes in one AVX register, or two SSE2 registers in the baseline. */
typedef double Lanes __attribute__((vector_size(KERNEL_LANES * sizeof(double))));

/* (Vectors travel by address: a vector argument or result would change
 * the calling convention between the two versions.) */
typedef double UnalignedLanes
    __attribute__((vector_size(KERNEL_LANES * sizeof(double)), aligned(sizeof(double)), may_alias));

KERNEL_INLINE void loadLanes(Lanes *v, const double *from)
{
    *v = *reinterpret_cast<const UnalignedLanes *>(from);
}

/* The lanes of one sum added in a fixed tree. */
KERNEL_INLINE double laneSum(const Lanes *s)
{
    return ((*s)[0] + (*s)[1]) + ((*s)[2] + (*s)[3]);
}

/* ------------------------------------------------------------------------ */
/* exp and log of whole arrays.
 *
 * The C library's exp and log are scalar calls, and in the passes they
 * cost as much as the cross products.  These are the classic reductions of
 * fdlibm (Sun Microsystems, 1993), written over vectors with selects in
 * place of branches so that a register of elements goes through every step
 * together; both
 * are within one unit in the last place over the whole range (checked
 * against long double in the unit tests), and they give the same bits in
 * every version of the kernels.
 *
 * exp(x) = 2^n exp(r), x = n ln2 + r, |r| <= ln2 / 2, with ln2 in two parts
 * (the high part's trailing zeros make n ln2_hi exact) and
 *   exp(r) = 1 + r + r c / (2 - c),  c = r - r^2 (P1 + r^2 (P2 + ... P5)),
 * the P's a minimax fit of (r (e^r + 1) / (e^r - 1) - 2) / r^2.  The scaling
 * by 2^n is done in two halves, so that results in the subnormal range are
 * rounded once, at the last product.
 *
 * log(x) = k ln2 + log(1 + f), x = 2^k (1 + f), sqrt(2)/2 <= 1 + f < sqrt(2),
 *   log(1 + f) = f - (f^2/2 - s (f^2/2 + R)),  s = f / (2 + f),
 * R = Lg1 s^2 + Lg2 s^4 + ... + Lg7 s^14 a minimax fit of
 * (log((1 + s) / (1 - s)) - 2s) / s.  Subnormal arguments are first scaled
 * by 2^54. */

/* The element-by-element functions are templates over the vector type V:
 * each processor kind runs them at its register's width (8 doubles with
 * AVX-512, 4 with AVX2, 2 with SSE2), picked once by a check of the
 * processor.  (Function multi-versioning would build every version at one
 * width, and the selects of a vector wider than the registers are taken
 * apart lane by lane.)  No element's result depends on its neighbours, so
 * the width changes no bits. */
typedef double Wide8 __attribute__((vector_size(8 * sizeof(double))));
typedef double Wide4 __attribute__((vector_size(4 * sizeof(double))));
typedef double Wide2 __attribute__((vector_size(2 * sizeof(double))));

/* The integer vector of V's size: what its comparisons give. */
template <typename V> using MaskOf = decltype(V{} < V{});

template <typename V> constexpr int widthOf()
{
    return static_cast<int>(sizeof(V) / sizeof(double));
}

template <typename V> KERNEL_INLINE V loadV(const double *from)
{
    V v;
    __builtin_memcpy(&v, from, sizeof v);
    return v;
}

template <typename V> KERNEL_INLINE void storeV(double *to, V v)
{
    __builtin_memcpy(to, &v, sizeof v);
}

static const double EXP_OVERFLOW = 7.09782712893383973096e+02;   /* exp(x) > DBL_MAX above */
static const double EXP_UNDERFLOW = -7.45133219101941108420e+02; /* exp(x) < 2^-1075 below */
static const double INV_LN2 = 1.44269504088896338700e+00;
static const double LN2_HI = 6.93147180369123816490e-01;
static const double LN2_LO = 1.90821492927058770002e-10;
static const double EXP_P1 = 1.66666666666666019037e-01;
static const double EXP_P2 = -2.77777777770155933842e-03;
static const double EXP_P3 = 6.61375632143793436117e-05;
static const double EXP_P4 = -1.65339022054652515390e-06;
static const double EXP_P5 = 4.13813679705723846039e-08;
static const double LOG_LG1 = 6.666666666666735130e-01;
static const double LOG_LG2 = 3.999999999940941908e-01;
static const double LOG_LG3 = 2.857142874366239149e-01;
static const double LOG_LG4 = 2.222219843214978396e-01;
static const double LOG_LG5 = 1.818357216161805012e-01;
static const double LOG_LG6 = 1.531383769920937332e-01;
static const double LOG_LG7 = 1.479819860511658591e-01;
static const double SQRT2 = 1.41421356237309504880;
static const double SMALLEST_NORMAL = 2.2250738585072014e-308; /* 2^-1022 */
static const double TWO54 = 1.8014398509481984e16;            /* 2^54 */
static const long SUBNORMAL_SHIFT = 54;
/* Adding 1.5 x 2^52 rounds a double below 2^51 in magnitude to an integer,
 * which then sits in the low bits of the sum. */
static const double ROUNDING_SHIFT = 6755399441055744.0;
static const long EXPONENT_BIAS = 1023;
static const long EXPONENT_FIELD = 0x7ff;
static const int MANTISSA_BITS = 52;
static const long MANTISSA_MASK = 0x000fffffffffffffL;
static const long EXPONENT_ONE = 0x3ff0000000000000L; /* the bits of 1.0 */
static const long SIGN_BIT = static_cast<long>(0x8000000000000000UL);

template <typename V> KERNEL_INLINE V splat(double v)
{
    V r = {};
    return r + v;
}

template <typename V> KERNEL_INLINE MaskOf<V> splatLong(long v)
{
    MaskOf<V> r = {};
    return r + v;
}

/* The lanes' bits as integers and back (a cast between vectors of one
 * size keeps the bits). */
template <typename V> KERNEL_INLINE MaskOf<V> bitsOf(V v)
{
    return reinterpret_cast<MaskOf<V>>(v);
}

template <typename V> KERNEL_INLINE V fromBits(MaskOf<V> bits)
{
    return reinterpret_cast<V>(bits);
}

/* where ? a : b, lane by lane, for a mask of comparisons (all bits set or
 * none), by bits. */
template <typename V> KERNEL_INLINE V choose(MaskOf<V> where, V a, V b)
{
    return fromBits<V>((where & bitsOf(a)) | (~where & bitsOf(b)));
}

template <typename M> KERNEL_INLINE M chooseLong(M where, M a, M b)
{
    return (where & a) | (~where & b);
}

/* |v|, the sign bit cleared.  (A band test is one comparison of |v|: two
 * comparisons with their masks combined are taken apart lane by lane by
 * some compilers.) */
template <typename V> KERNEL_INLINE V magnitude(V v)
{
    return fromBits<V>(bitsOf(v) & ~splatLong<V>(SIGN_BIT));
}

/* 2^n for integers n with -1022 <= n <= 1023. */
template <typename V> KERNEL_INLINE V powerOfTwo(MaskOf<V> n)
{
    return fromBits<V>((n + EXPONENT_BIAS) << MANTISSA_BITS);
}

/* An integer-valued double (|v| < 2^51) as an integer, and back. */
template <typename V> KERNEL_INLINE MaskOf<V> roundedToLong(V shifted)
{
    return bitsOf(shifted) - bitsOf(splat<V>(ROUNDING_SHIFT));
}

template <typename V> KERNEL_INLINE V longToDouble(MaskOf<V> n)
{
    return fromBits<V>(bitsOf(splat<V>(ROUNDING_SHIFT)) + n) - ROUNDING_SHIFT;
}

template <typename V> KERNEL_INLINE V expV(V x)
{
    const V shifted = x * INV_LN2 + ROUNDING_SHIFT;
    const V n = shifted - ROUNDING_SHIFT;
    const V hi = x - n * LN2_HI;
    const V lo = n * LN2_LO;
    const V r = hi - lo;
    const V rr = r * r;
    const V c = r - rr * (EXP_P1 + rr * (EXP_P2 + rr * (EXP_P3 + rr * (EXP_P4 + rr * EXP_P5))));
    const V y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    /* n is garbage where x is out of range or NaN: the selects below */
    const MaskOf<V> ni = roundedToLong(shifted);
    const MaskOf<V> half = ni >> 1;
    V e = y * powerOfTwo<V>(half) * powerOfTwo<V>(ni - half);
    e = choose(x > EXP_OVERFLOW, splat<V>(HUGE_VAL), e);
    e = choose(x < EXP_UNDERFLOW, splat<V>(0.0), e);
    return choose(x != x, x, e);
}

template <typename V> KERNEL_INLINE V logV(V x)
{
    typedef MaskOf<V> M;
    const M subnormal = x < SMALLEST_NORMAL;
    const V xs = choose(subnormal, x * TWO54, x);
    const M bits = bitsOf(xs);
    M k = ((bits >> MANTISSA_BITS) & splatLong<V>(EXPONENT_FIELD)) - EXPONENT_BIAS;
    k = chooseLong(subnormal, k - SUBNORMAL_SHIFT, k);
    V m = fromBits<V>((bits & splatLong<V>(MANTISSA_MASK)) | splatLong<V>(EXPONENT_ONE));
    const M above = m > SQRT2;
    m = choose(above, m * 0.5, m);
    k = chooseLong(above, k + 1, k);
    const V dk = longToDouble<V>(k);
    const V f = m - 1.0;
    const V s = f / (2.0 + f);
    const V z = s * s;
    const V w = z * z;
    const V t1 = w * (LOG_LG2 + w * (LOG_LG4 + w * LOG_LG6));
    const V t2 = z * (LOG_LG1 + w * (LOG_LG3 + w * (LOG_LG5 + w * LOG_LG7)));
    const V R = t2 + t1;
    const V hfsq = 0.5 * f * f;
    V l = dk * LN2_HI - ((hfsq - (s * (hfsq + R) + dk * LN2_LO)) - f);
    l = choose(x == HUGE_VAL, x, l);
    l = choose(x == 0.0, splat<V>(-HUGE_VAL), l);
    l = choose(x < 0.0, splat<V>(NAN), l);
    return choose(x != x, x, l);
}

/* log(num / den), with the rounding of the quotient q undone:
 *   log(num / den) = log(q) + log(1 + r / (q den)) ~ log(q) + r / num,
 * r = num - q den found exactly by Dekker's product (Veltkamp's splitting
 * of q and den into halves whose products are exact, which needs every
 * product rounded on its own: this file is built without contraction).
 * For num near den, where log(q) is small, the rounding of q is most of the
 * error of log(q): a count of 5e11 then makes y log(y/mu) noisy by 1e-4.
 * The correction is at most about one unit in the last place of q; where
 * the splitting overflows or num is 0 it is not finite, and dropped. */
static const double VELTKAMP_SPLIT = 134217729.0; /* 2^27 + 1 */
static const double LOG_RATIO_CORRECTION_MAX = 8.8817841970012523e-16; /* 2^-50 */

template <typename V> KERNEL_INLINE void splitHalves(V a, V *hi, V *lo)
{
    const V c = a * VELTKAMP_SPLIT;
    *hi = c - (c - a);
    *lo = a - *hi;
}

template <typename V> KERNEL_INLINE V logRatioV(V num, V den)
{
    const V q = num / den;
    V qh, ql, dh, dl;
    splitHalves(q, &qh, &ql);
    splitHalves(den, &dh, &dl);
    const V p = q * den;
    const V perr = ((qh * dh - p) + qh * dl + ql * dh) + ql * dl;
    V corr = ((num - p) - perr) / num;
    corr = choose(magnitude(corr) < LOG_RATIO_CORRECTION_MAX, corr, splat<V>(0.0));
    return logV(q) + corr;
}

/* bd0(x, m) = x log(x/m) - (x - m), the deviance part of a count x with
 * mean m (Loader's saddle-point term).  Written directly it cancels where x
 * is near m, which at counts of 1e11 leaves noise of 1e-5 in each term;
 * there (|x - m| < BD0_SERIES_BAND (x + m)) it is summed as the series
 *   bd0 = (x - m) v + 2 x (v^3/3 + v^5/5 + ...),  v = (x - m) / (x + m),
 * whose terms shrink by v^2 < 1/100 each: BD0_TERMS of them reach the last
 * place.  bd0(0, m) = m. */
static const double BD0_SERIES_BAND = 0.1;
enum { BD0_TERMS = 9 };

template <typename V> KERNEL_INLINE V bd0V(V x, V m)
{
    const V d = x - m;
    const V sum = x + m;
    const V v = d / sum;
    const V v2 = v * v;
    /* v^2/3 + v^4/5 + ... by Horner from the smallest term */
    V series = splat<V>(0.0);
    for (int j = BD0_TERMS; j >= 1; j--) series = v2 * (1.0 / (2 * j + 1) + series);
    const V near = d * v + 2.0 * x * v * series;
    const V direct = x * logRatioV(x, m) - d;
    const V b = choose(magnitude(d) < BD0_SERIES_BAND * sum, near, direct);
    return choose(x == 0.0, m, b);
}

/* The element-by-element operations, of one argument a or two, a and b. */
enum ElementOp { OP_EXP, OP_LOG, OP_LOG_BERNOULLI, OP_LOG_RATIO, OP_BD0 };

template <ElementOp op, typename V> KERNEL_INLINE V applyOp(V a, V b)
{
    switch (op) {
    case OP_EXP: return expV(a);
    case OP_LOG: return logV(a);
    case OP_LOG_BERNOULLI: return logV(choose(a == 0.0, 1.0 - b, b)); /* a = y, b = mu */
    case OP_LOG_RATIO: return logRatioV(a, b);
    case OP_BD0: return bd0V(a, b);
    }
    return a;
}

/* out[t] = op(a[t], b[t]) for t < len, by vectors of V; the last partial
 * vector is padded with ones.  b is read only by the operations of two. */
template <ElementOp op, typename V>
KERNEL_INLINE void mapElements(int len, const double *a, const double *b, double *out)
{
    const bool binary = op != OP_EXP && op != OP_LOG;
    const int N = widthOf<V>();
    int t = 0;
    for (; t + N <= len; t += N)
        storeV(out + t, applyOp<op>(loadV<V>(a + t), binary ? loadV<V>(b + t) : splat<V>(1.0)));
    if (t < len) {
        V u = splat<V>(1.0), v = splat<V>(1.0);
        for (int r = 0; t + r < len; r++) {
            u[r] = a[t + r];
            if (binary) v[r] = b[t + r];
        }
        u = applyOp<op>(u, v);
        for (int r = 0; t + r < len; r++) out[t + r] = u[r];
    }
}

/* An element function in its version for each processor kind, at the
 * version's register width. */
#define KERNEL_ELEMENT_VERSIONS(name, op, params, args, elementArgs)                                \
    KERNEL_VERSIONS_CALLING(name, params, args, (mapElements<op, Wide8> elementArgs),                \
                            (mapElements<op, Wide4> elementArgs), (mapElements<op, Wide2> elementArgs))

/* kernelExp -- out[t] = exp(x[t]) for t < len (out may be x). */
KERNEL_ELEMENT_VERSIONS(kernelExp, OP_EXP, (int len, const double *x, double *out), (len, x, out),
                        (len, x, nullptr, out))

/* kernelLog -- out[t] = log(x[t]) for t < len (out may be x). */
KERNEL_ELEMENT_VERSIONS(kernelLog, OP_LOG, (int len, const double *x, double *out), (len, x, out),
                        (len, x, nullptr, out))

/* kernelLogBernoulli -- out[t] = log(mu[t]) where y[t] is not 0, else
 * log(1 - mu[t]), for t < len: the logarithms of the Bernoulli deviance,
 * chosen by a select rather than a branch on the (unpredictable) y. */
KERNEL_ELEMENT_VERSIONS(kernelLogBernoulli, OP_LOG_BERNOULLI,
                        (int len, const double *y, const double *mu, double *out), (len, y, mu, out),
                        (len, y, mu, out))

/* kernelLogRatio -- out[t] = log(num[t] / den[t]) for t < len, to about
 * one unit in the last place of the result also where the quotient is
 * near 1 (out may be num or den). */
KERNEL_ELEMENT_VERSIONS(kernelLogRatio, OP_LOG_RATIO,
                        (int len, const double *num, const double *den, double *out),
                        (len, num, den, out), (len, num, den, out))

/* kernelBd0 -- out[t] = x[t] log(x[t] / m[t]) - (x[t] - m[t]) for t < len,
 * to a few units in the last place for any x >= 0, m > 0 (out may be x or
 * m). */
KERNEL_ELEMENT_VERSIONS(kernelBd0, OP_BD0, (int len, const double *x, const double *m, double *out),
                        (len, x, m, out), (len, x, m, out))

/* Partial sums of every cross product: one 512-bit register of lanes in
 * x86-64-v4, two AVX registers in v3, four SSE2 ones in the baseline; lane
 * k takes the elements t with t mod KERNEL_CROSS_LANES = k, so that every
 * version adds every sum in the same order. */
enum { KERNEL_CROSS_LANES = 8 };

/* The lanes of a cross product added in a fixed tree. */
KERNEL_INLINE double crossLaneSum(Wide8 s)
{
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

/* One tile of kernelCrossTiles: rows j0..j0+R-1 of a, weighted by those
 * of m, against rows l0..l0+R-1 of b, all R x R sums when the tile lies
 * below the diagonal (FULL), those with c <= r on it.  Each step of
 * KERNEL_CROSS_LANES elements loads the tile's rows once, in registers of
 * V (H of them to a group of lanes), weights the R rows of a and adds the
 * products into sums held in registers.  ONES_ROW: the tile's first row
 * of a is ones, its weighted row m itself; ONES_COL: its first row of b
 * is ones, the products the weighted rows themselves (a product with 1 is
 * exact, so the bits are those of the multiplications left out). */
template <typename V, int ROWS, bool FULL, bool ONES_ROW, bool ONES_COL>
KERNEL_INLINE void crossTile(const double *const *a, const double *const *m, const double *const *b, int len,
                             double *out, int ldo)
{
    enum { R = ROWS, L = KERNEL_CROSS_LANES, N = widthOf<V>(), H = L / N };
    V acc[R][R][H];
    for (int r = 0; r < R; r++)
        for (int c = 0; c < R; c++)
            for (int h = 0; h < H; h++) acc[r][c][h] = splat<V>(0.0);
    int t = 0;
    for (; t + L <= len; t += L)
        for (int h = 0; h < H; h++) {
            const int e = t + h * N;
            V av[R], bv[R];
            for (int r = 0; r < R; r++)
                av[r] = ONES_ROW && r == 0 ? loadV<V>(m[r] + e) : loadV<V>(a[r] + e) * loadV<V>(m[r] + e);
            for (int c = 0; c < R; c++) bv[c] = loadV<V>(b[c] + e);
            for (int r = 0; r < R; r++)
                for (int c = 0; c < R; c++)
                    if (FULL || c <= r) acc[r][c][h] += ONES_COL && c == 0 ? av[r] : av[r] * bv[c];
        }
    for (; t < len; t++)
        for (int r = 0; r < R; r++) {
            const double aw = ONES_ROW && r == 0 ? m[r][t] : a[r][t] * m[r][t];
            for (int c = 0; c < R; c++)
                if (FULL || c <= r) acc[r][c][0][0] += ONES_COL && c == 0 ? aw : aw * b[c][t];
        }
    for (int r = 0; r < R; r++)
        for (int c = 0; c < R; c++)
            if (FULL || c <= r) {
                Wide8 lanes;
                for (int k = 0; k < L; k++) lanes[k] = acc[r][c][k / N][k % N];
                out[r * ldo + c] += crossLaneSum(lanes);
            }
}

/* The tile of crossTile for its kind: below the diagonal or on it, and
 * whether its first row of a and its first of b are the row of ones. */
template <typename V, int R>
KERNEL_INLINE void crossTileOfKind(bool full, bool onesRow, bool onesCol, const double *const *a,
                                   const double *const *m, const double *const *b, int len, double *out,
                                   int ldo)
{
    switch ((full ? 4 : 0) + (onesRow ? 2 : 0) + (onesCol ? 1 : 0)) {
    case 0:
        crossTile<V, R, false, false, false>(a, m, b, len, out, ldo);
        break;
    case 1:
        crossTile<V, R, false, false, true>(a, m, b, len, out, ldo);
        break;
    case 2:
        crossTile<V, R, false, true, false>(a, m, b, len, out, ldo);
        break;
    case 3:
        crossTile<V, R, false, true, true>(a, m, b, len, out, ldo);
        break;
    case 4:
        crossTile<V, R, true, false, false>(a, m, b, len, out, ldo);
        break;
    case 5:
        crossTile<V, R, true, false, true>(a, m, b, len, out, ldo);
        break;
    case 6:
        crossTile<V, R, true, true, false>(a, m, b, len, out, ldo);
        break;
    default:
        crossTile<V, R, true, true, true>(a, m, b, len, out, ldo);
        break;
    }
}

/* kernelCrossTiles -- out[j * ldo + l] += sum over t < len of
 * (a[j][t] m[j][t]) b[l][t] for every j < na, l < nb with l <= j: the
 * lower triangle of the cross products of rows a weighted by rows m (ones
 * for a row taken as it is), each product a m rounded before it
 * multiplies b.  ones, when not null, is a row of len ones: a row of a
 * or b that is it is not multiplied by.  Computed by square tiles of R x R
 * elements, R a divisor of KERNEL_TILE_ROWS, only those that hold some
 * l <= j, and in the tiles on the diagonal only the sums with l <= j: na
 * must be a multiple of KERNEL_TILE_ROWS and nb of KERNEL_TILE_COLS (the
 * caller pads with rows of zeros), and nothing is written for l > j.
 * Every sum is kept in KERNEL_CROSS_LANES lanes, the elements past the
 * last whole group of lanes going to lane 0. */
template <typename V, int R>
KERNEL_INLINE void crossTiles(int na, const double *const *a, const double *const *m, int nb,
                              const double *const *b, const double *ones, int len, double *out, int ldo)
{
    for (int j0 = 0; j0 < na; j0 += R)
        for (int l0 = 0; l0 < nb && l0 <= j0; l0 += R) {
            const bool onesRow = ones != nullptr && a[j0] == ones;
            const bool onesCol = ones != nullptr && b[l0] == ones;
            crossTileOfKind<V, R>(l0 < j0, onesRow, onesCol, a + j0, m + j0, b + l0, len, out + j0 * ldo + l0,
                                  ldo);
        }
}

/* Tiles of 4 x 4 sums where there are 32 registers of 8 lanes (x86-64-v4),
 * of 2 x 2 in 16 of 4 (v3) and of 1 x 1 in 16 of 2 (the baseline): the
 * shape groups the sums, it does not order them. */
KERNEL_VERSIONS_CALLING(kernelCrossTiles,
                        (int na, const double *const *a, const double *const *m, int nb,
                         const double *const *b, const double *ones, int len, double *out, int ldo),
                        (na, a, m, nb, b, ones, len, out, ldo),
                        (crossTiles<Wide8, KERNEL_TILE_ROWS>(na, a, m, nb, b, ones, len, out, ldo)),
                        (crossTiles<Wide4, KERNEL_TILE_ROWS / 2>(na, a, m, nb, b, ones, len, out, ldo)),
                        (crossTiles<Wide2, KERNEL_TILE_ROWS / 4>(na, a, m, nb, b, ones, len, out, ldo)))

/* Registers of eta the predictor carries through the rows together. */
enum { PREDICTOR_CHAINS = 4 };

/* kernelPredictor -- eta[t] = start + sum over j < nrows of beta[j] x[j][t],
 * then + offset[t], for t < len; the terms are added in the order of j, as
 * the observation-by-observation loop adds them. */
template <typename V>
KERNEL_INLINE void predictor(int nrows, const double *const *x, const double *beta, double start,
                             const double *__restrict offset, int len, double *__restrict eta)
{
    /* PREDICTOR_CHAINS registers of eta at a time through all the rows
     * (independent chains of additions, which overlap), each element's
     * terms added in the order of j; then one register at a time */
    const int N = widthOf<V>();
    int t = 0;
    for (; t + PREDICTOR_CHAINS * N <= len; t += PREDICTOR_CHAINS * N) {
        V e[PREDICTOR_CHAINS];
        for (int c = 0; c < PREDICTOR_CHAINS; c++) e[c] = splat<V>(start);
        for (int j = 0; j < nrows; j++) {
            const double b = beta[j];
            for (int c = 0; c < PREDICTOR_CHAINS; c++) e[c] += b * loadV<V>(x[j] + t + c * N);
        }
        for (int c = 0; c < PREDICTOR_CHAINS; c++)
            storeV(eta + t + c * N, e[c] + loadV<V>(offset + t + c * N));
    }
    for (; t + N <= len; t += N) {
        V e = splat<V>(start);
        for (int j = 0; j < nrows; j++) e += beta[j] * loadV<V>(x[j] + t);
        storeV(eta + t, e + loadV<V>(offset + t));
    }
    for (; t < len; t++) {
        double e = start;
        for (int j = 0; j < nrows; j++) e += beta[j] * x[j][t];
        eta[t] = e + offset[t];
    }
}

KERNEL_VERSIONS_CALLING(kernelPredictor,
                        (int nrows, const double *const *x, const double *beta, double start,
                         const double *offset, int len, double *eta),
                        (nrows, x, beta, start, offset, len, eta),
                        (predictor<Wide8>(nrows, x, beta, start, offset, len, eta)),
                        (predictor<Wide4>(nrows, x, beta, start, offset, len, eta)),
                        (predictor<Wide2>(nrows, x, beta, start, offset, len, eta)))

/* kernelWorkingWeights -- the IRLS weights and weighted working response
 * for t < len:
 *   W = rweight weight dmu^2 / var,  Wz = ((eta - offset) + (y - mu) / dmu) W. */
KERNEL_INLINE void kernelWorkingWeightsBody(int len, const KernelWeightTerms *in, double *__restrict W,
                          double *__restrict Wz)
{
    const double *__restrict rweight = in->rweight;
    const double *__restrict weight = in->weight;
    const double *__restrict dmu = in->dmu;
    const double *__restrict var = in->var;
    const double *__restrict eta = in->eta;
    const double *__restrict offset = in->offset;
    const double *__restrict y = in->y;
    const double *__restrict mu = in->mu;
    for (int t = 0; t < len; t++) {
        const double d = dmu[t];
        const double w = rweight[t] * weight[t] * d * d / var[t];
        W[t] = w;
        Wz[t] = ((eta[t] - offset[t]) + (y[t] - mu[t]) / d) * w;
    }
}

KERNEL_VERSIONS(kernelWorkingWeights, (int len, const KernelWeightTerms *in, double *W, double *Wz), (len, in, W, Wz))

/* kernelCountDiffering -- *count = the number of the len values of x whose
 * bits differ from those of value (so that -0 differs from +0, and a NaN
 * from every value), compared as integers a register at a time. */
template <typename V>
KERNEL_INLINE void countDiffering(int len, const double *x, double value, double *count)
{
    typedef MaskOf<V> M;
    const int N = widthOf<V>();
    long valueBits;
    __builtin_memcpy(&valueBits, &value, sizeof valueBits);
    const M bits = splatLong<V>(valueBits); /* (a splat of value would add +0 to it: -0 lost) */
    M differ = splatLong<V>(0);
    int t = 0;
    for (; t + N <= len; t += N) differ -= bitsOf(loadV<V>(x + t)) != bits; /* -1 where they differ */
    long total = 0;
    for (int k = 0; k < N; k++) total += differ[k];
    for (; t < len; t++) {
        long xb;
        __builtin_memcpy(&xb, x + t, sizeof xb);
        total += xb != valueBits;
    }
    *count = static_cast<double>(total);
}

KERNEL_VERSIONS_CALLING(kernelCountDiffering, (int len, const double *x, double value, double *count),
                        (len, x, value, count), (countDiffering<Wide8>(len, x, value, count)),
                        (countDiffering<Wide4>(len, x, value, count)),
                        (countDiffering<Wide2>(len, x, value, count)))

/* kernelRowSums -- u[j] += sum over first <= t < last of s[t] x[j][t], for
 * j < nrows; each sum in lanes counted from first. */
KERNEL_INLINE void kernelRowSumsBody(int nrows, const double *const *x, const double *__restrict s, int first,
                   int last, double *u)
{
    enum { L = KERNEL_LANES };
    for (int j = 0; j < nrows; j++) {
        const double *xj = x[j];
        Lanes acc = {};
        int t = first;
        for (; t + L <= last; t += L) {
            Lanes sv, xv;
            loadLanes(&sv, s + t);
            loadLanes(&xv, xj + t);
            acc += sv * xv;
        }
        for (; t < last; t++) acc[0] += s[t] * xj[t];
        u[j] += laneSum(&acc);
    }
}

KERNEL_VERSIONS(kernelRowSums, (int nrows, const double *const *x, const double *s, int first, int last, double *u), (nrows, x, s, first, last, u))
