// kestra test, lincom and lrtest on saved fits against R
// (tools/cli_post_reference.R: car::linearHypothesis, multcomp::glht and
// anova(..., test = "LRT") with the fit's own covariance): a logistic
// model with a factor-by-continuous interaction, a Poisson model with an
// exposure, and an rcal fit whose sandwich R takes from the estimates
// file; their refusals; and kestra table's transcripts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.h"

namespace {

using json = nlohmann::json;

// The file is read and parsed again at each call, so a test keeps the result in a variable of its
// own before taking references into it.
json reference()
{
    return json::parse(readFile(sourcePath("tests/reference/cli/post.json")));
}

std::string referenceFile(const std::string &name)
{
    return sourcePath("tests/reference/cli/" + name);
}

/* Runs kestra args and parses its JSON output. */
json runJson(std::vector<std::string> args)
{
    // The list was passed by value, so the flag goes on a copy. A caller can change one argument
    // and run the same list again, as the Wald loop does, without a second --json.
    args.push_back("--json");
    Outcome run = kestra(args);
    // ASSERT_EQ is not possible here, because it returns without a value and this function returns
    // a json. A failed run is therefore recorded, with its stderr, and answered with an empty
    // object.
    EXPECT_EQ(run.status, 0) << run.err;
    return run.status == 0 ? json::parse(run.out) : json::object();
}

// Compares by relative error: with want 4 and tolerance 1e-6 the difference may be at most 4e-6.
// The floor of 1e-300 keeps the bound above zero when want is 0, where in practice only a result
// of 0 passes.
void expectClose(const json &got, const json &want, double tolerance, const std::string &what)
{
    // A null or a string would throw in the conversion to double below. The assertion leaves only
    // this function, so the caller goes on to its next comparison.
    ASSERT_TRUE(got.is_number()) << what << ": " << got;
    const double g = got, w = want;
    EXPECT_LE(std::fabs(g - w), tolerance * std::max(std::fabs(w), 1e-300)) << what << ": " << g << " vs " << w;
}

// One GLM of the reference. The name is also its key in the reference JSON, and the options are
// put after the terms in every fit of that model, so that the full, small and --small fits differ
// only in what is being tested.
struct Model {
    const char *name;
    std::string data;
    std::vector<std::string> options;
};

/* The two GLMs: kestra's fit converges to about 1e-8 relative (the default
 * tolerance), which bounds the agreement of every statistic. */
const double FIT_TOLERANCE = 1e-6;

// Each model is fitted and saved three times: the full model, the smaller one, and the full one
// with --small. The first gives chi2 and normal results, the last F and t results, and the first
// two together the likelihood-ratio test.
TEST(Post, WaldTestsCombinationsAndLrTestsOfGlmsAgreeWithR)
{
    const json all = reference();
    const Model models[] = {{"logit", referenceFile("post_birthwt.csv"), {"--family", "bernoulli"}},
                            {"poisson", referenceFile("post_insurance.csv"), {"--family", "poisson", "--exposure", "holders"}}};
    for (const Model &model : models) {
        SCOPED_TRACE(model.name);
        const json &r = all[model.name];
        TempDir dir;
        // Fits the model with the given terms, saves it under the test's folder and returns the
        // path. The terms follow the data file directly, so the reference's list has to name the
        // response as well as the covariates.
        auto save = [&](const json &terms, bool small, const std::string &file) {
            std::vector<std::string> args = {"glm", model.data};
            for (const json &term : terms) args.push_back(term);
            args.insert(args.end(), model.options.begin(), model.options.end());
            if (small) args.push_back("--small");
            args.insert(args.end(), {"--save", dir.path(file)});
            Outcome run = kestra(args);
            EXPECT_EQ(run.status, 0) << run.err;
            return dir.path(file);
        };
        const std::string big = save(r["model"], false, "big.json"), small = save(r["small_model"], false, "small.json");
        // The same terms as big; only --small differs, which is what turns the chi2 test into an F
        // test and the normal distribution into t.
        const std::string t = save(r["model"], true, "t.json");
        for (const json &c : r["wald"]) {
            SCOPED_TRACE(c["spec"].dump());
            std::vector<std::string> args = {"test", big};
            // Each restriction of a joint test is an argument of its own.
            for (const json &spec : c["spec"]) args.push_back(spec);
            const json chi = runJson(args);
            EXPECT_EQ(chi["test"], "chi2");
            EXPECT_EQ(chi["df1"], c["df"]);
            expectClose(chi["statistic"], c["chi2"], FIT_TOLERANCE, "chi2");
            expectClose(chi["p"], c["p"], FIT_TOLERANCE, "p");
            // Cases without an F reference end here, checked for chi2 only.
            if (!c.contains("f")) continue;
            // Position 1 holds the estimates file, so the same restrictions are now tested on the
            // --small fit.
            args[1] = t;
            const json f = runJson(args);
            EXPECT_EQ(f["test"], "F");
            EXPECT_EQ(f["df2"], c["df2"]);
            expectClose(f["statistic"], c["f"], FIT_TOLERANCE, "F");
            expectClose(f["p"], c["p_f"], FIT_TOLERANCE, "p of F");
        }
        for (const json &c : r["lincom"]) {
            SCOPED_TRACE(c["expression"].get<std::string>());
            // In the reference a df of 0 stands for the normal distribution, so those cases use
            // the fit without --small and the others the one with it.
            std::vector<std::string> args = {"lincom", c["df"] == 0 ? big : t, c["expression"], "--level",
                                             exactText(c["level"])};
            const json got = runJson(args);
            EXPECT_EQ(got["distribution"], c["df"] == 0 ? "normal" : "t");
            for (const char *key : {"estimate", "se", "statistic", "p", "lower", "upper"})
                expectClose(got[key], c[key], FIT_TOLERANCE, key);
        }
        if (r.contains("t")) {
            /* --small: the fit's own t, p and interval with the residual df */
            std::vector<std::string> args = {"glm", model.data};
            for (const json &term : r["model"]) args.push_back(term);
            args.insert(args.end(), model.options.begin(), model.options.end());
            args.push_back("--small");
            const json fit = runJson(args);
            // The values below are compared by position, so the names have to agree in order too.
            EXPECT_EQ(fit["names"], r["t_names"]);
            EXPECT_TRUE(fit["z"].is_null());
            // Each pair is kestra's key and then the reference's: fit["p"][j] is compared with
            // r["t_p"][j].
            for (const auto &key : {std::make_pair("t", "t"), std::make_pair("p", "t_p"),
                                    std::make_pair("lower", "t_lower"), std::make_pair("upper", "t_upper")})
                for (size_t j = 0; j < r["t"].size(); ++j)
                    expectClose(fit[key.first][j], r[key.second][j], FIT_TOLERANCE, key.first);
        }
        const json lr = runJson({"lrtest", big, small});
        // The result names the nested fit by the path it was given on the command line.
        EXPECT_EQ(lr["nested"], small);
        EXPECT_EQ(lr["df"], r["lr"]["df"]);
        expectClose(lr["statistic"], r["lr"]["statistic"], FIT_TOLERANCE, "LR");
        expectClose(lr["p"], r["lr"]["p"], FIT_TOLERANCE, "p of LR");
    }
}

/* The rcal fit's file is the one R read: the same doubles on both sides. */
TEST(Post, TestsOfAnRcalSandwichAgreeWithR)
{
    // This has to be a copy: reference() returns a temporary, and a reference to its member would
    // dangle after this statement.
    const json r = reference()["rcal"];
    const std::string file = referenceFile("post_rcal.json");
    // Nothing is fitted here, so only rounding separates the two sides and the bound can be far
    // tighter than FIT_TOLERANCE.
    const double tolerance = 1e-12;
    for (const json &c : r["wald"]) {
        SCOPED_TRACE(c["spec"].dump());
        std::vector<std::string> args = {"test", file};
        for (const json &spec : c["spec"]) args.push_back(spec);
        const json got = runJson(args);
        EXPECT_EQ(got["vce"], "sandwich");
        EXPECT_EQ(got["df1"], c["df"]);
        expectClose(got["statistic"], c["chi2"], tolerance, "chi2");
        expectClose(got["p"], c["p"], tolerance, "p");
    }
    for (const json &c : r["lincom"]) {
        const json got = runJson({"lincom", file, c["expression"]});
        for (const char *key : {"estimate", "se", "statistic", "p", "lower", "upper"})
            expectClose(got[key], c[key], tolerance, key);
    }
    // With --eform the estimate and the limits are exponentials of the plain ones. Both runs read
    // the same file, so they may differ only by the last few bits of a double.
    const json eform = runJson({"lincom", file, "x", "--eform"});
    const json plain = runJson({"lincom", file, "x"});
    expectClose(eform["estimate"], std::exp(plain["estimate"].get<double>()), 1e-15, "exp(b)");
    expectClose(eform["upper"], std::exp(plain["upper"].get<double>()), 1e-15, "exp(upper)");
}

// Builds one saved fit for each reason to refuse, then checks each refusal by a part of its
// message.
TEST(Post, RefusalsAreOneLineWithStatusTwoAndNothingWritten)
{
    TempDir dir;
    const std::string glm = dir.path("glm.json"), robust = dir.path("robust.json"), other = dir.path("other.json"),
                      subset = dir.path("subset.json"), damaged = dir.path("damaged.json");
    const std::string rcal = referenceFile("post_rcal.json"), simex = dir.path("simex.json");
    // Saved without a --vce option, this fit carries no covariance, which the last case needs.
    ASSERT_EQ(kestra({"simex", exampleCsv(), "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli",
                      "--simulations", "10", "--save", simex})
                  .status,
              0);
    ASSERT_EQ(kestra({"glm", exampleCsv(), "d", "z1", "i.z2", "--family", "bernoulli", "--save", glm}).status, 0);
    // Its terms are a subset of glm's and its rows are the same, so the covariance type is what is
    // left for lrtest to refuse.
    ASSERT_EQ(kestra({"glm", exampleCsv(), "d", "z1", "--family", "bernoulli", "--vce", "robust", "--save", robust})
                  .status,
              0);
    // Here z2 enters as a plain number, so this fit has z2 and c.z1#c.z1 but no 1.z2. It has more
    // coefficients than glm (four against three) and still does not contain it.
    ASSERT_EQ(kestra({"glm", exampleCsv(), "d", "z1", "z2", "c.z1#c.z1", "--family", "bernoulli", "--save", other})
                  .status,
              0);
    // Nested in glm by its terms, but fitted without the rows where cl is 3, so that the samples
    // differ.
    ASSERT_EQ(kestra({"glm", exampleCsv(), "d", "z1", "--family", "bernoulli", "--if", "cl != 3", "--save", subset})
                  .status,
              0);
    // Losing its last 10 characters leaves the JSON without its closing brace. The inner block
    // closes the stream, so the cut file is on disk before a command reads it.
    const std::string text = readFile(glm);
    {
        std::ofstream cut(damaged);
        cut << text.substr(0, text.size() - 10);
    }
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    };
    // In the dependent case the second restriction is twice the first and adds nothing. In "z1 =
    // z1" and "z1 - z1 + 2" the coefficients of z1 cancel to 0, leaving no coefficient to test or
    // combine.
    const Case cases[] = {
        {"unknown name", {"test", glm, "z1 = w7"}, "the fit has no coefficient w7; its coefficients are z1 1.z2 _cons"},
        {"unknown term", {"test", glm, "i.race"}, "no coefficient or term i.race; its terms are z1 z2"},
        {"base level", {"lincom", glm, "0.z2"}, "0.z2 is a base level and has no coefficient"},
        {"dependent", {"test", glm, "z1 = 1.z2, 2*z1 = 2*1.z2"}, "\"2*z1 = 2*1.z2\" (restriction 2) follows from restriction 1"},
        {"nothing restricted", {"test", glm, "z1 = z1"}, "\"z1 = z1\" restricts no coefficient"},
        {"not linear", {"lincom", glm, "z1*1.z2"}, "a product of two coefficients is not linear"},
        {"no coefficient", {"lincom", glm, "z1 - z1 + 2"}, "\"z1 - z1 + 2\" combines no coefficient"},
        {"an equation", {"lincom", glm, "z1 = 1"}, "lincom estimates an expression"},
        {"rcal", {"lrtest", rcal, glm}, "holds a rcal fit, whose corrected estimates maximize no likelihood"},
        {"sandwich", {"lrtest", robust, glm}, "--vce robust, which does not assume the model is right"},
        {"not nested", {"lrtest", other, glm}, "not nested: 1.z2 of"},
        {"other sample", {"lrtest", subset, glm}, "different samples"},
        {"damaged", {"test", damaged, "z1"}, "is not a usable estimates file: it is not JSON"},
        {"missing", {"table", dir.path("none.json")}, "cannot read the estimates file"},
        {"no covariance", {"test", simex, "x"}, "the fit has no covariance (--vce none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = kestra(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // Only a part of the message is compared, since several messages could also carry the path
        // of the temporary folder, which is not fixed.
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    }
}

/* What test, lincom and lrtest print, chi2 and F, z and t. */
TEST(Post, TextTranscripts)
{
    TempDir dir;
    const std::string data = referenceFile("post_birthwt.csv");
    const std::string big = dir.path("big.json"), small = dir.path("small.json"), t = dir.path("t.json");
    ASSERT_EQ(kestra({"glm", data, "low", "i.smoke##c.age", "i.race", "--family", "bernoulli", "--save", big}).status, 0);
    ASSERT_EQ(kestra({"glm", data, "low", "i.smoke", "age", "--family", "bernoulli", "--save", small}).status, 0);
    ASSERT_EQ(
        kestra({"glm", data, "low", "i.smoke##c.age", "i.race", "--family", "bernoulli", "--small", "--save", t}).status,
        0);
    std::string text;
    // The t fit gives the F and t layouts, big the chi2 and z ones. lrtest gets the smaller fit
    // first, the reverse of the order used in the comparison with R.
    const std::vector<std::vector<std::string>> runs = {
        {"test", big, "i.race", "1.smoke#c.age = 0"},
        {"test", t, "2.race = 3.race"},
        {"lincom", big, "1.smoke + 25*1.smoke#c.age", "--eform"},
        {"lincom", t, "_b[2.race] - _b[3.race]", "--level", "90"},
        {"lrtest", small, big}};
    for (const std::vector<std::string> &args : runs) {
        Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        std::string line = "$ kestra";
        // An argument with a slash is cut to what follows the last one, so a path in the temporary
        // folder is shown as big.json. A new expression containing a slash would be cut as well.
        for (const std::string &arg : args) line += " " + (arg.find('/') == std::string::npos ? arg : arg.substr(arg.rfind('/') + 1));
        std::string out = run.out;
        // Removes every mention of the temporary folder, whose name would otherwise get into the
        // golden text. The loop ends because each pass erases one mention; an empty search string
        // would be found forever.
        for (size_t at; (at = out.find(dir.path(""))) != std::string::npos;) out.erase(at, dir.path("").size());
        text += line + "\n" + out + "\n";
    }
    expectGolden("post_text", text);
}

/* The naive, RC and SIMEX fits side by side, as Markdown and LaTeX; the
 * LaTeX compiles where a TeX engine is installed. */
TEST(Post, TableTranscripts)
{
    TempDir dir;
    const std::string rc = dir.path("rc.json"), simex = dir.path("simex.json");
    // Both commands get the same data, model and error-prone covariate, so the columns of the
    // table differ by method only.
    const std::vector<std::string> model = {exampleCsv(), "d", "z1", "i.z2", "x", "--me", "x=w1 w2 w3", "--family",
                                            "bernoulli"};
    std::vector<std::string> a = {"rcal"}, b = {"simex"};
    a.insert(a.end(), model.begin(), model.end());
    b.insert(b.end(), model.begin(), model.end());
    a.insert(a.end(), {"--naive", "--save", rc});
    // No seed is given, so the golden tables rely on the command drawing the same simulations and
    // bootstrap samples at each run.
    b.insert(b.end(), {"--vce", "bootstrap", "--boot-reps", "20", "--simulations", "20", "--save", simex});
    ASSERT_EQ(kestra(a).status, 0);
    Outcome s = kestra(b);
    ASSERT_EQ(s.status, 0) << s.err;
    Outcome markdown = kestra({"table", rc, simex, "--format", "markdown", "--stars"});
    ASSERT_EQ(markdown.status, 0) << markdown.err;
    expectGolden("post_table_markdown", markdown.out);
    const std::string tex = dir.path("table.tex");
    Outcome latex = kestra({"table", rc, simex, "--format", "latex", "--ci", "--out", tex});
    ASSERT_EQ(latex.status, 0) << latex.err;
    // With --out the table goes to the file and standard output stays empty.
    EXPECT_EQ(latex.out, "");
    expectGolden("post_table_latex", readFile(tex));
}

TEST(Post, LatexTableCompiles)
{
    if (std::system("command -v pdflatex > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no pdflatex: the LaTeX table is not compiled";
    // Compiles the golden text and not a fresh table, so this test depends on no other test having
    // run. A changed layout reaches it once the golden file is updated.
    const std::string table = readFile(sourcePath("tests/cli/golden/post_table_latex.txt"));
    TempDir dir;
    const std::string document = dir.path("doc.tex");
    {
        std::ofstream out(document);
        // The preamble loads no package, so the table has to compile with plain LaTeX commands.
        out << "\\documentclass{article}\n\\begin{document}\n" << table << "\\end{document}\n";
    }
    // pdflatex writes its output and log to the current folder, hence the cd into the temporary
    // one. The two options keep it from waiting for input at an error and make it stop with a
    // failing status.
    const std::string command = "cd " + dir.path("") + " && pdflatex -interaction=nonstopmode -halt-on-error doc.tex "
                                                      "> /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

} // namespace
