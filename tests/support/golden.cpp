#include "golden.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

void expectGolden(const std::string &name, const std::string &text)
{
    const std::string path = std::string(KESTRA_TESTS_DIR) + "/golden/" + name + ".txt";
    const char *update = getenv("KESTRA_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return;
    }
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << "no golden transcript " << path
                          << " (run with KESTRA_UPDATE_GOLDEN=1 to write it)";
    std::string expected;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) expected.append(chunk, got);
    fclose(f);
    EXPECT_EQ(expected, text) << "differs from " << path;
}
