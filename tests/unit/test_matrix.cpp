// Matrix algebra: the sweep operator, L*D*L', products, symmetrizing and the
// two vector statistics.
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "fixture.h"
#include "stata.h"

namespace {

// A 1-based matrix laid out like dmatrix's (row pointers into one row-major
// block), on the test's own storage; element 0 of each array is spare.
class Matrix {
public:
    Matrix(int rows, int cols, std::initializer_list<double> values = {})
        : rows_(rows), cols_(cols), data_(static_cast<size_t>(rows * cols) + 1, 0.0)
    {
        size_t k = 1;
        for (double v : values) data_[k++] = v;
        link();
    }
    Matrix(const Matrix &other) : rows_(other.rows_), cols_(other.cols_), data_(other.data_)
    {
        link();
    }
    Matrix &operator=(const Matrix &) = delete;

    double **m() { return rowPtr_.data(); }
    double &operator()(int i, int j) { return rowPtr_[static_cast<size_t>(i)][j]; }
    double at(int i, int j) const { return rowPtr_[static_cast<size_t>(i)][j]; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    bool operator==(const Matrix &o) const { return data_ == o.data_; }

private:
    void link()
    {
        rowPtr_.assign(static_cast<size_t>(rows_) + 1, nullptr);
        for (int i = 1; i <= rows_; i++)
            rowPtr_[static_cast<size_t>(i)] = data_.data() + (i - 1) * cols_;
    }
    int rows_, cols_;
    std::vector<double> data_;
    std::vector<double *> rowPtr_;
};

std::vector<double> vec(std::initializer_list<double> values)
{
    std::vector<double> v(1, 0.0); // element 0 is spare
    v.insert(v.end(), values);
    return v;
}

void expectClose(const Matrix &got, const Matrix &want, double relative)
{
    for (int i = 1; i <= want.rows(); i++)
        for (int j = 1; j <= want.cols(); j++)
            EXPECT_NEAR(got.at(i, j), want.at(i, j),
                        relative * std::fmax(1.0, std::fabs(want.at(i, j))))
                << "element [" << i << "][" << j << "]";
}

Matrix minMatrix(int n)
{
    Matrix A(n, n);
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) A(i, j) = i < j ? i : j;
    return A;
}

// A general (not symmetric) well-conditioned 4 x 4 matrix.
Matrix general4()
{
    return Matrix(4, 4, {4.2, 1.3, -0.6, 0.25,   //
                         0.9, 3.1, 0.8, -1.45,   //
                         -0.6, 1.75, 2.385, 0.3, //
                         1.1, -0.2, 0.55, 5.05});
}

TEST(Sweep, InvertsMinMatrixToTheTridiagonalWithSumExactlyOne)
{
    const int n = 10;
    Matrix A = minMatrix(n);
    ASSERT_EQ(sweep(A.m(), n, 1, n), 0);
    Matrix want(n, n);
    for (int i = 1; i <= n; i++) {
        want(i, i) = i < n ? 2.0 : 1.0;
        if (i > 1) want(i, i - 1) = want(i - 1, i) = -1.0;
    }
    expectClose(A, want, 1e-12);
    double sum = 0.0;
    for (int i = 1; i <= n; i++)
        for (int j = 1; j <= n; j++) sum += A(i, j);
    EXPECT_EQ(sum, 1.0);
}

TEST(Sweep, InverseOfGeneralMatrixTimesMatrixIsIdentity)
{
    Matrix A = general4();
    Matrix inv = A;
    ASSERT_EQ(inverse(inv.m(), 4), 0);
    for (int i = 1; i <= 4; i++)
        for (int j = 1; j <= 4; j++) {
            double s = 0.0;
            for (int k = 1; k <= 4; k++) s += A(i, k) * inv(k, j);
            EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14) << i << "," << j;
        }
}

TEST(Sweep, SamePivotTwiceRestoresTheMatrix)
{
    for (int a = 1; a <= 4; a++) {
        Matrix A = general4();
        ASSERT_EQ(sweep(A.m(), 4, a, a), 0);
        EXPECT_FALSE(A == general4()) << "pivot " << a << " changed nothing";
        ASSERT_EQ(sweep(A.m(), 4, a, a), 0);
        expectClose(A, general4(), 1e-14);
    }
}

TEST(Sweep, FirstAfterLastChangesNothing)
{
    Matrix A = general4();
    EXPECT_EQ(sweep(A.m(), 4, 3, 2), 0);
    EXPECT_TRUE(A == general4());
}

TEST(Sweep, SmallPivotStopsWithEarlierPivotsSweptAndTheRestUntouched)
{
    // After pivot 1, pivot 2 is 5.625 - 3.75 * 3.75 / 2.5 = 0 exactly.
    const Matrix start(4, 4, {2.5, 3.75, 1.2, -0.7,   //
                              3.75, 5.625, 0.9, 2.1,  //
                              1.2, 0.9, 2.385, 0.45,  //
                              -0.7, 2.1, 0.45, 3.3});
    Matrix A = start;
    EXPECT_EQ(sweep(A.m(), 4, 1, 4), 1);
    Matrix firstOnly = start;
    ASSERT_EQ(sweep(firstOnly.m(), 4, 1, 1), 0);
    EXPECT_TRUE(A == firstOnly);

    // The tolerance is absolute, on |d|, and 1e-10 itself passes.
    struct Case {
        double pivot;
        int rc;
    };
    const Case cases[] = {{1e-10, 0}, {-1e-10, 0}, {9.9e-11, 1}, {-9.9e-11, 1}, {0.0, 1}};
    for (const Case &c : cases) {
        Matrix D(3, 3, {2.385, 0, 0, 0, c.pivot, 0, 0, 0, 1.7});
        EXPECT_EQ(sweep(D.m(), 3, 1, 3), c.rc) << "pivot " << c.pivot;
        EXPECT_EQ(D(1, 1), 1.0 / 2.385);
        EXPECT_EQ(D(3, 3), c.rc == 0 ? 1.0 / 1.7 : 1.7) << "pivot " << c.pivot;
    }
}

TEST(Sweep, InverseWithZeroFirstDiagonalLeavesTheMatrixAlone)
{
    const Matrix start(3, 3, {0.0, 1.3, -0.6, 1.3, 3.1, 0.8, -0.6, 0.8, 2.385});
    Matrix A = start;
    EXPECT_EQ(inverse(A.m(), 3), 1);
    EXPECT_TRUE(A == start);
}

TEST(Sweep, AugmentedCrossProductsGiveLeastSquares)
{
    // y on (1, x): S = [D'D D'y; y'D y'y], swept on the first two pivots.
    const double x[] = {0.5, 1.7, 2.385, 3.1, 4.6};
    const double y[] = {1.9, 2.4, 4.05, 4.7, 7.3};
    Matrix S(3, 3);
    for (int k = 0; k < 5; k++) {
        const double row[] = {1.0, x[k], y[k]};
        for (int i = 1; i <= 3; i++)
            for (int j = 1; j <= 3; j++) S(i, j) += row[i - 1] * row[j - 1];
    }
    ASSERT_EQ(sweep(S.m(), 3, 1, 2), 0);
    // Exact least squares for these data.
    const double intercept = 0.7190092288277646, slope = 1.3638546077217075;
    const double rss = 0.8170615350786808;
    const Matrix inv(2, 2, {0.8412642686727612, -0.2609948183446321, -0.2609948183446321,
                            0.10622499729126257});
    EXPECT_NEAR(S(1, 3), intercept, 1e-14);
    EXPECT_NEAR(S(2, 3), slope, 1e-14);
    EXPECT_NEAR(S(3, 1), -intercept, 1e-14);
    EXPECT_NEAR(S(3, 2), -slope, 1e-14);
    EXPECT_NEAR(S(3, 3), rss, 1e-13);
    for (int i = 1; i <= 2; i++)
        for (int j = 1; j <= 2; j++) EXPECT_NEAR(S(i, j), inv.at(i, j), 1e-14);
}

// L * D * L' compared with the lower triangle of A.
void expectFactorization(const Matrix &A, const Matrix &L, const std::vector<double> &D)
{
    const int n = A.rows();
    for (int i = 1; i <= n; i++) {
        EXPECT_EQ(L.at(i, i), 1.0);
        for (int j = i + 1; j <= n; j++) EXPECT_EQ(L.at(i, j), 0.0);
        for (int j = 1; j <= i; j++) {
            double s = 0.0;
            for (int k = 1; k <= j; k++) s += L.at(i, k) * D[static_cast<size_t>(k)] * L.at(j, k);
            EXPECT_NEAR(s, A.at(i, j), 1e-14 * std::fmax(1.0, std::fabs(A.at(i, j))))
                << i << "," << j;
        }
    }
}

TEST(Mchol, FactorsDefiniteAndIndefiniteMatricesReadingTheLowerTriangle)
{
    // The upper triangles hold values that must not be read.
    Matrix A(3, 3, {4.2, 99.0, 99.0, 1.3, 3.1, 99.0, -0.6, 0.8, 2.385});
    Matrix L(3, 3);
    std::vector<double> D(4, 0.0);
    ASSERT_EQ(mchol(A.m(), 3, L.m(), D.data()), 0);
    expectFactorization(A, L, D);
    EXPECT_NEAR(L(2, 1), 1.3 / 4.2, 1e-15);

    Matrix B(2, 2, {2.385, 0.0, 1.2, -0.7});
    Matrix LB(2, 2);
    std::vector<double> DB(3, 0.0);
    ASSERT_EQ(mchol(B.m(), 2, LB.m(), DB.data()), 0);
    EXPECT_LT(DB[2], 0.0);
    expectFactorization(B, LB, DB);
}

TEST(Mchol, OneByOne)
{
    struct Case {
        double a;
        int rc;
    };
    const Case cases[] = {{2.385, 0}, {-3.5, 0}, {1e-10, 0}, {5e-11, 1}, {-5e-11, 1}, {0.0, 1}};
    for (const Case &c : cases) {
        Matrix A(1, 1, {c.a});
        Matrix L(1, 1, {7.0});
        std::vector<double> D(2, 0.0);
        EXPECT_EQ(mchol(A.m(), 1, L.m(), D.data()), c.rc) << c.a;
        EXPECT_EQ(L(1, 1), 1.0);
        EXPECT_EQ(D[1], c.a);
    }
}

TEST(Mchol, SmallLaterTermStopsWithItsRowWritten)
{
    // D[2] = 5.625 - 2.5 * 1.5^2 = 0 exactly.
    Matrix A(3, 3, {2.5, 0, 0, 3.75, 5.625, 0, 1.2, 0.9, 2.385});
    Matrix L(3, 3, {7, 7, 7, 7, 7, 7, 7, 7, 7});
    std::vector<double> D(4, -1.0);
    EXPECT_EQ(mchol(A.m(), 3, L.m(), D.data()), 1);
    EXPECT_EQ(D[1], 2.5);
    EXPECT_EQ(D[2], 0.0);
    EXPECT_EQ(D[3], -1.0);
    EXPECT_TRUE(L == Matrix(3, 3, {1, 0, 0, 1.5, 1, 0, 0, 0, 1}));
}

const Matrix A23(2, 3, {2.385, -1.25, 0.615, 3.1, 0.47, -2.2});
const Matrix B32(3, 2, {1.5, -0.3, 2.75, 4.1, -0.85, 1.9});
const Matrix AB(2, 2, {-0.38275, -4.672, 7.8125, -3.183});       // A23 B32
const Matrix ABGt(2, 3, {-5.21575, -0.984525, 1.693225,          // A23 B32 G'
                         -1.9388, -14.3953, 24.56605});          // for G below

TEST(Products, AgreeWithHandValues)
{
    Matrix A = A23, B = B32;
    Matrix R(2, 2, {9, 9, 9, 9});
    matrix_AB(R.m(), A.m(), 2, 3, B.m(), 2);
    expectClose(R, AB, 1e-14);

    Matrix G(3, 2, {0.2, 1.1, -1.7, 0.35, 2.9, -0.6}); // q x p
    Matrix Gt(2, 3, {0.2, -1.7, 2.9, 1.1, 0.35, -0.6}); // p x q
    Matrix T(2, 2, {9, 9, 9, 9});
    Matrix R3(2, 3, {9, 9, 9, 9, 9, 9});
    matrix_ABtC(R3.m(), T.m(), A.m(), 2, 3, B.m(), 2, G.m(), 3);
    expectClose(T, AB, 1e-14);
    expectClose(R3, ABGt, 1e-14);

    Matrix T2(2, 2, {9, 9, 9, 9});
    Matrix R4(2, 3, {9, 9, 9, 9, 9, 9});
    matrix_ABC(R4.m(), T2.m(), A.m(), 2, 3, B.m(), 2, Gt.m(), 3);
    expectClose(T2, AB, 1e-14);
    expectClose(R4, ABGt, 1e-14);
}

TEST(Products, SandwichesAccumulateInExtendedPrecision)
{
    if (std::numeric_limits<long double>::digits < 64) GTEST_SKIP() << "no extended long double";
    // 1e16 + 1 - 1e16 is 0 in double but 1 with a 64-bit mantissa.
    Matrix A(1, 3, {1e16, 1.0, -1e16});
    Matrix B(3, 1, {1.0, 1.0, 1.0});
    Matrix G(1, 1, {1.0});
    Matrix T(1, 1), R(1, 1);
    matrix_ABtC(R.m(), T.m(), A.m(), 1, 3, B.m(), 1, G.m(), 1);
    EXPECT_EQ(T(1, 1), 1.0);
    EXPECT_EQ(R(1, 1), 1.0);
    Matrix T2(1, 1), R2(1, 1);
    matrix_ABC(R2.m(), T2.m(), A.m(), 1, 3, B.m(), 1, G.m(), 1);
    EXPECT_EQ(T2(1, 1), 1.0);
    EXPECT_EQ(R2(1, 1), 1.0);
}

TEST(Products, WeightedCrossProductsAreExactlySymmetric)
{
    Matrix X = A23; // p = 2 rows over n = 3 observations
    std::vector<double> w = vec({0.5, 1.3, 2.1}), z = vec({1.2, -0.4, 3.3});
    std::vector<double> v = vec({9, 9});
    Matrix M(2, 2, {9, 9, 9, 9});
    matrix_XTX(X.m(), 3, 2, w.data(), v.data(), M.m(), z.data());
    expectClose(M, Matrix(2, 2, {5.669635, 0.0917, 0.0917, 15.25617}), 1e-14);
    EXPECT_EQ(M(1, 2), M(2, 1));
    EXPECT_NEAR(v[1], 5.3915, 1e-15);
    EXPECT_NEAR(v[2], -3.728, 1e-15);
}

TEST(Products, ElementWiseKernelsWorkInPlace)
{
    Matrix A = A23;
    matrix_Ac(A.m(), A.m(), -1.75, 2, 3);
    expectClose(A, Matrix(2, 3, {-4.17375, 2.1875, -1.07625, -5.425, -0.8225, 3.85}), 1e-14);

    Matrix C = A23;
    Matrix B(2, 3, {0.385, 0.75, -1.385, -0.9, 2.47, 0.8});
    matrix_AsubB(C.m(), C.m(), B.m(), 2, 3);
    expectClose(C, Matrix(2, 3, {2.0, -2.0, 2.0, 4.0, -2.0, -3.0}), 1e-14);
}

TEST(MatrixSym, AveragesTheTrianglesAndLeavesTheDiagonal)
{
    Matrix A(3, 3, {1.5, 2.385, -0.7, 0.615, 4.25, 3.0, 1.3, -1.0, 2.2});
    matrix_sym(A.m(), 3);
    expectClose(A, Matrix(3, 3, {1.5, 1.5, 0.3, 1.5, 4.25, 1.0, 0.3, 1.0, 2.2}), 1e-14);
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j < i; j++) EXPECT_EQ(A(i, j), A(j, i));
}

TEST(VectorStatistics, Minmax)
{
    struct Case {
        std::vector<double> x;
        double min, max;
    };
    const Case cases[] = {
        {vec({3, 1, 2}), 1, 3},
        {vec({2.385}), 2.385, 2.385},
        {vec({1.25, 2.5, 3.75}), 1.25, 3.75},
        {vec({5.5, 4.5, -3.5}), -3.5, 5.5},
        {vec({-1.5, 4.2, 4.2, -7.3, 0.615}), -7.3, 4.2},
    };
    for (const Case &c : cases) {
        double lo = 0, hi = 0;
        minmax(c.x.data(), static_cast<int>(c.x.size()) - 1, &lo, &hi);
        EXPECT_EQ(lo, c.min);
        EXPECT_EQ(hi, c.max);
    }
}

TEST(VectorStatistics, MeanAndVarianceInTwoPasses)
{
    double mean = 0, var = 0;
    std::vector<double> x = vec({1, 2, 3, 4});
    getMeanVariance(x.data(), 4, &mean, &var);
    EXPECT_EQ(mean, 2.5);
    EXPECT_DOUBLE_EQ(var, 5.0 / 3.0);

    // A large common offset costs a one-pass formula its digits.
    std::vector<double> shifted = vec({1e9 + 1, 1e9 + 2, 1e9 + 3, 1e9 + 4});
    getMeanVariance(shifted.data(), 4, &mean, &var);
    EXPECT_EQ(mean, 1e9 + 2.5);
    EXPECT_DOUBLE_EQ(var, 5.0 / 3.0);

    std::vector<double> one = vec({2.385});
    getMeanVariance(one.data(), 1, &mean, &var);
    EXPECT_EQ(mean, 2.385);
    EXPECT_TRUE(std::isnan(var)); // 0/0, unguarded
}

TEST(Makew, RowsFollowTheParameterOrder)
{
    // n = 3 observations, pz = 2 error-free covariates, px = 1 error-prone.
    Matrix Z(3, 2, {1.1, 2.1, 1.2, 2.2, 1.3, 2.3});
    Matrix extra(3, 1, {3.1, 3.2, 3.3});
    struct Case {
        int intercept;
        bool withExtra;
        Matrix want; // rows beyond the filled ones keep their 9s
    };
    const Case cases[] = {
        {1, true, Matrix(4, 3, {1, 1, 1, 1.1, 1.2, 1.3, 2.1, 2.2, 2.3, 3.1, 3.2, 3.3})},
        {0, true, Matrix(4, 3, {1.1, 1.2, 1.3, 2.1, 2.2, 2.3, 3.1, 3.2, 3.3, 9, 9, 9})},
        {1, false, Matrix(4, 3, {1, 1, 1, 1.1, 1.2, 1.3, 2.1, 2.2, 2.3, 9, 9, 9})},
        {0, false, Matrix(4, 3, {1.1, 1.2, 1.3, 2.1, 2.2, 2.3, 9, 9, 9, 9, 9, 9})},
    };
    for (const Case &c : cases) {
        Data data{};
        data.nobs = 3;
        data.intercept = c.intercept;
        data.pz = 2;
        data.px = 1;
        data.Z = Z.m();
        Matrix design(4, 3, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        ZelModel model{};
        model.design = design.m();
        makew(&data, &model, c.withExtra ? extra.m() : nullptr);
        EXPECT_TRUE(design == c.want) << "intercept " << c.intercept << ", extra " << c.withExtra;
    }
}

using InverseSelfCheck = KestraTest;

TEST_F(InverseSelfCheck, PassesSaysSoAndHoldsNothing)
{
    const int held = memcount;
    EXPECT_EQ(raised([] { testInverse(); }), -1);
    EXPECT_EQ(shown(), "Inverse maxtrix check OK!\n");
    EXPECT_EQ(memcount, held);
}

} // namespace
