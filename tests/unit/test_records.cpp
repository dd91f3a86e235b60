// The observation and GLM records, and loading observations from the host.
#include "fixture.h"

namespace {

class Records : public KestraTest {
protected:
    // Host variables 1..count, variable v at observation i holds 100 v + i
    // (+ 0.9 so that truncation of cluster numbers shows).
    void fillHost(int count, int n)
    {
        host.variables.assign(static_cast<size_t>(count), std::vector<double>(static_cast<size_t>(n)));
        for (int v = 1; v <= count; v++)
            for (int i = 1; i <= n; i++)
                host.variables[static_cast<size_t>(v - 1)][static_cast<size_t>(i - 1)] = 100.0 * v + i + 0.9;
    }
    static double cell(int v, int i) { return 100.0 * v + i + 0.9; }

    Data data{};
};

TEST_F(Records, GlmLoaderReadsWeightsClusterOffsetDenominatorsAndRweight)
{
    const int n = 3, pz = 2; // e = 3: weight 4, cluster 5, offset 6, k 7, rweight 8
    for (int family : {2, 3}) {
        fillHost(8, n);
        initZel0(&data, family, n, pz + 1, 1, pz, 0);
        EXPECT_EQ(data.X, nullptr);
        initStataZELData(&data, family);
        for (int i = 1; i <= n; i++) {
            EXPECT_EQ(data.y[i], cell(1, i));
            EXPECT_EQ(data.Z[i][1], cell(2, i));
            EXPECT_EQ(data.Z[i][2], cell(3, i));
            EXPECT_EQ(data.weight[i], cell(4, i));
            EXPECT_EQ(data.clusters[i], 500 + i);
            EXPECT_EQ(data.offset[i], cell(6, i));
            EXPECT_EQ(data.k[i], family == 2 ? cell(7, i) : 1.0) << "family " << family;
            EXPECT_EQ(data.rweight[i], cell(8, i));
        }
        freeData(&data);
        EXPECT_EQ(memcount, 0);
    }
}

TEST_F(Records, ClustersAreTruncatedTowardsZero)
{
    const int n = 4;
    fillHost(6, n); // pz = 0: e = 1, cluster is variable 3
    host.variables[2] = {2.9, -2.9, 8.98846567431158e+307, -0.5};
    initZel0(&data, 0, n, 1, 1, 0, 0);
    initStataZELData(&data, 0);
    EXPECT_EQ(data.clusters[1], 2);
    EXPECT_EQ(data.clusters[2], -2);
    EXPECT_EQ(data.clusters[3], 2147483647); // out of range: held at the end
    EXPECT_EQ(data.clusters[4], 0);
    freeData(&data);
}

TEST_F(Records, CalibrationAndSimexKindsReadOnlyResponseCovariatesAndDenominators)
{
    const int n = 3, pz = 1, px = 2; // e + 4 = pz + px + 5 = 8
    for (int kind : {1, 2}) {
        for (int family : {2, 0}) {
            fillHost(9, n);
            initData(&data, kind, family, n, 6, pz + px + 1, 1, pz, px, 0);
            data.y = dvector(n);
            data.Z = dmatrix(n, pz);
            initStataZELData(&data, family);
            for (int i = 1; i <= n; i++) {
                EXPECT_EQ(data.y[i], cell(1, i));
                EXPECT_EQ(data.Z[i][1], cell(2, i));
                EXPECT_EQ(data.weight[i], 1.0);
                EXPECT_EQ(data.rweight[i], 1.0);
                EXPECT_EQ(data.offset[i], 0.0);
                EXPECT_EQ(data.clusters[i], i);
                EXPECT_EQ(data.k[i], family == 2 ? cell(8, i) : 1.0);
            }
            freeData(&data);
        }
    }
    EXPECT_EQ(memcount, 0);
}

TEST_F(Records, InstrumentalKindReadsXAndTBeforeTheWeights)
{
    const int n = 2, pz = 1, px = 1, pt = 2; // e = 5
    fillHost(10, n);
    initData(&data, KIND_IVAR, 0, n, 0, pz + px + 1, 1, pz, px, pt);
    data.y = dvector(n);
    data.Z = dmatrix(n, pz);
    data.X = dmatrix(n, px);
    data.T = dmatrix(n, pt);
    initStataZELData(&data, 0);
    for (int i = 1; i <= n; i++) {
        EXPECT_EQ(data.Z[i][1], cell(2, i));
        EXPECT_EQ(data.X[i][1], cell(3, i));
        EXPECT_EQ(data.T[i][1], cell(4, i));
        EXPECT_EQ(data.T[i][2], cell(5, i));
        EXPECT_EQ(data.weight[i], cell(6, i));
        EXPECT_EQ(data.clusters[i], 700 + i);
        EXPECT_EQ(data.offset[i], cell(8, i));
        EXPECT_EQ(data.rweight[i], cell(10, i));
    }
    freeData(&data);
}

TEST_F(Records, LevelElevenDumpsWhatWasLoaded)
{
    messageLevel = 11;
    fillHost(8, 2);
    initZel0(&data, 2, 2, 2, 1, 1, 0);
    initStataZELData(&data, 2);
    freeData(&data);
    expectGolden("loader_level11", shown());
}

TEST_F(Records, LevelTenTracesTheBuildersAndAllocations)
{
    messageLevel = 10;
    fillHost(7, 2);
    const int first = memid + 1;
    initZel0(&data, 0, 2, 1, 1, 0, 0);
    initStataZELData(&data, 0);
    freeData(&data);
    std::string text = shown();
    // block numbers depend on what ran before: write them relative to the first
    for (int id = first + 20; id >= first; id--) {
        const std::string from = "[ " + std::string(id < 10 ? " " : "") + std::to_string(id) + " ]";
        const std::string to = "[ #" + std::to_string(id - first + 1) + " ]";
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    }
    expectGolden("records_level10", text);
}

class Model : public Records {
protected:
    ZelModel model{};
    // A GLM record over n observations with p = 2 and the given offsets.
    void build(int covType, int scale, double offset2 = 0.0, int intercept = 1, const char *bootfile = "")
    {
        initZel0(&data, 0, 3, 2, intercept, intercept == 1 ? 1 : 2, 0);
        data.offset[2] = offset2;
        double *start = dvector(2);
        initZel(&data, &model, 0, 3, 2, 0.0, 0.0, 1e-8, 25, 1, start, covType, 10, 0.05, bootfile, scale);
    }
    void release()
    {
        freeZel(&model);
        freeData(&data);
        EXPECT_EQ(memcount, 0); // the starting values went with the record
    }
};

TEST_F(Model, ScalingSurvivesOnlyWithoutOffsetsAndWithAnIntercept)
{
    messageLevel = 3;
    build(2, 1);
    EXPECT_EQ(model.scale, 1);
    EXPECT_EQ(model.scaleZ, 1);
    EXPECT_NE(model.scaleMean, nullptr);
    EXPECT_NE(model.scaleSigma, nullptr);
    release();
    EXPECT_EQ(shown(), "");

    build(2, 1, 0.25);
    EXPECT_EQ(model.scale, 0);
    EXPECT_EQ(model.scaleMean, nullptr);
    EXPECT_EQ(model.scaleSigma, nullptr);
    release();
    EXPECT_EQ(shown(), "Scaling is not supported with offsets. Scaling turned off.\n");

    clearShown();
    build(2, 1, 0.0, 0);
    EXPECT_EQ(model.scale, 0);
    EXPECT_EQ(model.scaleMean, nullptr);
    release();
    EXPECT_EQ(shown(), "Scaling is not supported without an intercept. Scaling turned off.\n");
}

TEST_F(Model, BootstrapFieldsOnlyForTheBootstrapCode)
{
    build(1, 0, 0.0, 1, "reps.txt");
    EXPECT_STREQ(model.bootfile, "reps.txt");
    EXPECT_EQ(model.brep, 10);
    EXPECT_EQ(model.boottrim, 0.05);
    EXPECT_NE(model.bootBeta, nullptr);
    EXPECT_EQ(model.abortOnError, 1);
    release();

    build(1, 0, 0.0, 1, "");
    EXPECT_EQ(model.bootfile, nullptr);
    release();

    build(2, 0, 0.0, 1, "reps.txt");
    EXPECT_EQ(model.bootfile, nullptr);
    EXPECT_EQ(model.bootBeta, nullptr);
    EXPECT_EQ(model.brep, 0);
    release();
}

} // namespace
