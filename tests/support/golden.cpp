#include "golden.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <vector>

namespace {

/* One figure a trace shows that depends on how the work was done rather
 * than on what the routine reports: every match of pattern (ECMAScript,
 * applied to one line at a time, without its newline) becomes replacement.
 * The words around each figure stay in the pattern, so a golden still
 * fails when a message's words change. */
struct Mask {
    const char *pattern;
    const char *replacement;
};

const Mask MASKS[] = {
    // The tracked allocator's peak at the end of a routine (K, MB or GB):
    // every workspace a faster pass adds or drops moves it.
    {R"(ZEL/DLL required [0-9.]+(K|MB|GB) of memory\.)", "ZEL/DLL required * of memory."},
    // The largest asymmetry of a matrix within the symmetry tolerance: a
    // last-digit residue of the order in which the passes add their sums,
    // shown as the note " @ 1.38778e-17" or, at none, not at all.  The
    // label stays, so a matrix beyond the tolerance, which has none, still
    // shows.
    {R"(\(symmetric @ [^)]+\):$)", "(symmetric):"},
    // Run-time estimates of the bootstrap and of the calibration sandwich:
    // they follow the machine's speed.
    {R"((Estimated time to perform bootstrap: ).*\.$)", "$1*."},
    {R"((Estimated time to calculate rcal variance is ).*\.$)", "$1*."},
};

/* text with every pattern of MASKS replaced. */
std::string maskedTrace(const std::string &text)
{
    static const std::vector<std::regex> patterns = [] {
        std::vector<std::regex> compiled;
        for (const Mask &mask : MASKS) compiled.emplace_back(mask.pattern);
        return compiled;
    }();
    std::string masked;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        for (size_t m = 0; m < patterns.size(); m++)
            line = std::regex_replace(line, patterns[m], MASKS[m].replacement);
        masked += line;
        if (end < text.size()) masked += '\n';
        start = end + 1;
    }
    return masked;
}

std::string goldenPath(const std::string &name)
{
    return std::string(KESTRA_TESTS_DIR) + "/golden/" + name + ".txt";
}

/* Compares shown with the golden transcript name, both masked when masked
 * is set (a golden written before a mask came in still compares); in
 * update mode writes the text compared instead. */
void compareWithGolden(const std::string &name, const std::string &shown, bool masked)
{
    const std::string path = goldenPath(name);
    const std::string text = masked ? maskedTrace(shown) : shown;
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
    EXPECT_EQ(masked ? maskedTrace(expected) : expected, text) << "differs from " << path;
}

} // namespace

void expectGolden(const std::string &name, const std::string &text)
{
    compareWithGolden(name, text, true);
}

void expectExactGolden(const std::string &name, const std::string &text)
{
    compareWithGolden(name, text, false);
}
