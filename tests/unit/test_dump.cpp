// Layout of the diagnostic dumps, against a golden transcript.
#include "fixture.h"

namespace {

using Dump = KestraTest;

// Values of mixed magnitudes, so that every printDouble form appears.
double mixed(int i)
{
    static const double values[] = {2.385,   -0.0417, 123456.789, 1.5e12,   -7.25e-9,
                                    0.0,     98765.4, -3.14159,   4.2e-3,   1234567.0,
                                    12345678, 0.5,    -46.875,    3.3e-11,  7.0,
                                    -8.125,  9.75e5,  0.000123,   -2.0e8,   6.5,
                                    1.0e-300, 42.0};
    return values[(i - 1) % 22];
}

TEST_F(Dump, PrintDoubleForms)
{
    struct Case {
        double x;
        int width;
        const char *text;
    };
    const Case cases[] = {
        {0.0, 10, "    0.0000"},
        {1.5e12, 10, "  1.50e+12"},
        {2.385, 10, "    2.3850"},
        {-0.0417, 10, "-0.0417000"},
        {123456.789, 10, " 123456.79"},
        {12345678.0, 10, "  12345678"},
        {-7.25e-9, 10, " -7.25e-09"},
        {1234.5, 11, "  1234.5000"},
    };
    for (const Case &c : cases) {
        clearShown();
        printDouble(c.x, c.width);
        EXPECT_EQ(shown(), c.text) << c.x;
    }
}

TEST_F(Dump, VectorMatrixAndNullLayouts)
{
    double v[23];
    int iv[30];
    for (int i = 1; i <= 22; i++) v[i] = mixed(i);
    for (int i = 1; i <= 29; i++) iv[i] = (i % 5 == 0) ? -i * 37 : i * i * 11;

    dvectorPrint(nullptr, 3, "missing");
    dvectorPrint(v, 0, "empty");
    dvectorPrint(v, 5, "short");
    for (int n : {14, 21, 22}) dvectorPrint(v, n, "beta");
    ivectorPrint(nullptr, 3, "imissing");
    ivectorPrint(iv, 0, "iempty");
    ivectorPrint(iv, 6, "clusters");
    ivectorPrint(iv, 29, "clusters");

    double **m = dmatrix(12, 7);
    for (int i = 1; i <= 12; i++)
        for (int j = 1; j <= 7; j++) m[i][j] = mixed(i + j) * (i == j ? 1 : 0.5);
    dmatrixPrint(nullptr, 2, 2, "cov");
    dmatrixPrint(m, 12, 7, "design");
    double **s = dmatrix(3, 3);
    for (int i = 1; i <= 3; i++)
        for (int j = 1; j <= 3; j++) s[i][j] = 1.0 / (i + j);
    dmatrixPrint(s, 3, 3, "exactly symmetric");
    s[3][1] += 0.00005;
    dmatrixPrint(s, 3, 3, "nearly symmetric");
    s[3][1] += 0.001;
    dmatrixPrint(s, 3, 3, "not symmetric");
    dmatrixPrint(s, 1, 1, "one by one");
    expectExactGolden("dumps", shown());
}

} // namespace
