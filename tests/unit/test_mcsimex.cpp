// MC-SIMEX's matrix functions: the powers Pi^lambda against those R's
// simex::misclass forms from the eigendecomposition, a matrix with complex
// eigenvalues among them.
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "mcsimex.h"

namespace {

using nlohmann::json;

class McsimexPowers : public KestraTest {};

// Each power to 1e-12 absolute (R's eigenvectors and solve against the
// logarithm's series: both exact to rounding for these well-conditioned
// matrices).
TEST_F(McsimexPowers, AgreeWithRsEigendecomposition)
{
    const json ref = json::parse(std::ifstream(std::string(KESTRA_TESTS_DIR) + "/reference/mcsimex/mcsimex.json"));
    for (const auto &item : ref["powers"].items()) {
        const json &c = item.value();
        const int K = static_cast<int>(c["pi"].size());
        double **pi = dmatrix(K, K), **log = dmatrix(K, K), **out = dmatrix(K, K);
        double **work[6];
        for (double **&w : work) w = dmatrix(K, K);
        for (int r = 1; r <= K; r++)
            for (int s = 1; s <= K; s++) pi[r][s] = c["pi"][static_cast<size_t>(r - 1)][static_cast<size_t>(s - 1)];
        ASSERT_EQ(mcsimexLog(pi, K, log, work), MCSIMEX_MATRIX_OK) << item.key();
        for (size_t k = 0; k < c["lambda"].size(); k++) {
            mcsimexPower(log, K, c["lambda"][k], out, work);
            for (int r = 1; r <= K; r++)
                for (int s = 1; s <= K; s++)
                    EXPECT_NEAR(out[r][s], c["powers"][k][static_cast<size_t>(r - 1)][static_cast<size_t>(s - 1)].get<double>(), 1e-12)
                        << item.key() << " lambda " << c["lambda"][k] << " [" << r << "][" << s << "]";
        }
        for (double **w : work) dmatrixFree(w);
        dnmatrixFree(3, pi, log, out);
    }
}

} // namespace
