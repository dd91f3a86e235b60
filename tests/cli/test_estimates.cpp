// The estimates file of --save: what a fit writes is what its --json says
// (estimates, covariance, names), with the terms, factor levels and bases
// that rebuild its design; the reader gives back the very file, and refuses
// a file of another version or kind, or a damaged one, with one line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "estimates.h"
#include "support.h"

namespace {

// Runs the command with --save and checks the estimates file from both sides. The first test
// compares the saved JSON with the --json output of the same run, then reads the file and
// serialises it again. The second saves one good file, derives damaged copies from its text and
// expects the reader to throw an InputError for each. Both work in their own temporary folder.
void writeText(const std::string &path, const std::string &text)
{
    // The temporary stream closes at the end of this statement, so the text is flushed before a
    // reader opens the path.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Estimates, TheFileHoldsTheFitAndReadsBackWhole)
{
    TempDir dir;
    const std::string path = dir.path("a.json");
    Outcome run = kestra({"glm", exampleCsv(), "d", "ib(last).z2##c.w1", "z1", "--family", "bernoulli", "--json",
                          "--save", path});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json shown = nlohmann::json::parse(run.out);
    const std::string text = readFile(path);
    const nlohmann::json saved = nlohmann::json::parse(text);
    EXPECT_EQ(saved["format"], kcli::ESTIMATES_FORMAT);
    const nlohmann::json &fit = saved["fit"];
    EXPECT_EQ(fit["names"], shown["names"]);
    EXPECT_EQ(fit["beta"], shown["beta"]);
    EXPECT_EQ(fit["cov"], shown["cov"]);
    EXPECT_EQ(fit["log_likelihood"], shown["log_likelihood"]);
    // With base 1, z2 adds one indicator: z2, w1, their product, z1 and the constant make 5.
    EXPECT_EQ(fit["likelihood_parameters"], 5);
    EXPECT_EQ(fit["covariates"], nlohmann::json({"ib(last).z2##c.w1", "z1"}));
    EXPECT_TRUE(saved["naive"].is_null());
    /* z2's levels and the base ib(last). chose, for each term it is in */
    ASSERT_EQ(fit["factors"].size(), 1u);
    EXPECT_EQ(fit["factors"][0]["levels"], nlohmann::json({"0", "1"}));
    size_t bases = 0;
    for (const nlohmann::json &term : fit["terms"])
        for (const nlohmann::json &part : term["parts"])
            if (part["factor"] == true) {
                EXPECT_EQ(part["base"], "1");
                ++bases;
            }
    // z2 is a part of two terms, its main effect and its product with w1; the w1 parts are no
    // factors and are skipped.
    EXPECT_EQ(bases, 2u);
    // Compared as text, so a changed digit, key order or spacing fails too.
    EXPECT_EQ(kcli::estimatesText(kcli::estimatesRead(path)), text);
}

TEST(Estimates, AFileOfAnotherKindOrVersionOrDamagedIsRefused)
{
    TempDir dir;
    const std::string good = dir.path("good.json");
    ASSERT_EQ(kestra({"glm", exampleCsv(), "y", "z1", "--save", good}).status, 0);
    const std::string text = readFile(good);
    nlohmann::json other = nlohmann::json::parse(text);
    other["format"] = "kestra-estimates/2";
    nlohmann::json shortBeta = nlohmann::json::parse(text);
    // The model has z1 and a constant, so beta drops from 2 numbers to 1 while the names still
    // count 2.
    shortBeta["fit"]["beta"].erase(0);
    nlohmann::json noCov = nlohmann::json::parse(text);
    noCov["fit"].erase("cov");
    struct Case {
        const char *name, *text, *says;
    };
    // These strings must outlive cases, which keeps only their c_str() pointers.
    const std::string otherText = other.dump(), shortText = shortBeta.dump(), noCovText = noCov.dump();
    const std::string cut = text.substr(0, text.size() / 2);
    const Case cases[] = {
        {"version", otherText.c_str(), "another version"},
        {"kind", "{\"format\": \"csv\"}", "no kestra estimates format"},
        {"no format", "[1, 2]", "no \"format\""},
        {"cut short", cut.c_str(), "not JSON"},
        {"short beta", shortText.c_str(), "\"beta\" does not hold 2 numbers"},
        {"no cov", noCovText.c_str(), "no \"cov\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("bad.json");
        writeText(path, c.text);
        try {
            kcli::estimatesRead(path);
            // Reached only when the read did not throw; the failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "read";
        } catch (const kcli::InputError &bad) {
            const std::string message = bad.what();
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos);
        }
    }
}

} // namespace
