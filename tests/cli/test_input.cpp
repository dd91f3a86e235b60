// Input the command refuses: each gets one line on stderr naming the
// problem, exit status 2, nothing on stdout and no file written.
#include <gtest/gtest.h>

#include <readstat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli.h"
#include "data.h"
#include "support.h"

namespace {

struct Refusal {
    const char *what;
    std::vector<std::string> args; /* @DATA@: the example CSV; @SMALL@: the small fixture */
    const char *message;           /* a part of the one line */
};

/* A small data set with a text column and a count of trials. */
const char SMALL_CSV[] =
    "name,y,x,k,w1,w2\n"
    "a,1,0.5,2,1.1,1.2\n"
    "b,0,1.5,2,0.9,\n"
    "c,2,2.5,3,1.4,1.3\n"
    "d,2,3.5,1,,\n";

const std::vector<Refusal> REFUSALS = {
    {"unknown file", {"glm", "no-such-file.csv", "y", "x"}, "no-such-file.csv: no such file"},
    {"unknown variable", {"glm", "@DATA@", "y", "z1", "nosuch"}, "covariate: no variable \"nosuch\" in the data"},
    {"unknown response", {"glm", "@DATA@", "nosuch", "z1"}, "the response: no variable \"nosuch\""},
    {"non-numeric column", {"glm", "@SMALL@", "y", "name"}, "(line 2, column 1: \"a\")"},
    {"unknown family", {"glm", "@DATA@", "y", "z1", "--family", "poison"}, "--family: unknown family \"poison\""},
    {"unknown link", {"glm", "@DATA@", "y", "z1", "--link", "logitt"}, "--link: unknown link \"logitt\""},
    {"bad family parameter", {"glm", "@DATA@", "count", "z1", "--family", "nbinomial:x"}, "is not a number"},
    {"unknown covariance", {"glm", "@DATA@", "y", "z1", "--vce", "sandwich"}, "--vce: \"sandwich\" is not a covariance of glm"},
    {"too few observations", {"glm", "@SMALL@", "y", "x", "k", "w1"}, "too few observations: 3 complete of 4 rows for 4 coefficients"},
    {"negative poisson count", {"glm", "@DATA@", "y", "z1", "--family", "poisson"}, "is a negative count"},
    {"negative nbinomial count", {"glm", "@DATA@", "y", "z1", "--family", "nbinomial"}, "is a negative count"},
    {"bernoulli outside 0/1", {"glm", "@DATA@", "count", "z1", "--family", "bernoulli"}, "is not 0 or 1"},
    {"binomial above its trials", {"glm", "@SMALL@", "y", "x", "--family", "binomial", "--trials", "k"}, "y = 2 at row 4 lies outside 0..1"},
    {"binomial above N", {"glm", "@DATA@", "count", "z1", "--family", "binomial:2"}, "lies outside 0..2"},
    {"gamma not positive", {"glm", "@DATA@", "count", "z1", "--family", "gamma"}, "is not positive, as the gamma family needs"},
    {"igaussian not positive", {"glm", "@DATA@", "y", "z1", "--family", "igaussian"}, "is not positive, as the igaussian family needs"},
    {"power variance negative", {"glm", "@DATA@", "y", "z1", "--family", "power:1.5"}, "is negative, which the power variance family cannot take"},
    {"bad lambda text", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", "0.5,one"}, "--lambda: \"one\" is not a number"},
    {"empty lambda list", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", ""}, "--lambda: no levels given"},
    {"negative lambda", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", "0.5,-1"}, "--lambda: the levels must not be negative"},
    {"lambda twice", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", "1,1"}, "a level is given twice"},
    {"too few lambdas", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--lambda", "1"}, "the quadratic extrapolant needs at least 2 positive levels"},
    {"replicate not there", {"rcal", "@DATA@", "d", "z1", "x", "--me", "x=w1 w9"}, "--me x: no variable \"w9\""},
    {"bad --me", {"rcal", "@DATA@", "d", "z1", "x", "--me", "w1 w2"}, "write the covariate and its replicates as \"x=w1 w2 w3\""},
    {"--me split by the shell", {"rcal", "@DATA@", "d", "z1", "x", "--me", "x=w1", "w2", "w3", "--family", "bernoulli"},
     "w2 follows --me x=w1: if it is a replicate of x, write --me \"x=w1 w2 w3\" or --me x=w1,w2,w3; list "
     "covariates before the options"},
    {"--me list split by the shell", {"simex", "@DATA@", "d", "z1", "x", "--me=x=w1,w2", "w3"},
     "w3 follows --me x=w1,w2: if it is a replicate of x, write --me \"x=w1 w2 w3\" or --me x=w1,w2,w3"},
    {"replicate as a covariate", {"rcal", "@DATA@", "d", "z1", "c.w2#c.z1", "x", "--me", "x=w1 w2 w3"},
     "covariate \"c.w2#c.z1\": w2 is a replicate of x (--me)"},
    {"binomial denominators on a replicate",
     {"rcal", "@DATA@", "count", "z1", "x", "--me", "x=w1 w2 w3 t1 t2", "--family", "binomial:20"},
     "the plug-in reads the denominators from variable 7, which holds a replicate here"},
    {"rcal without constant", {"rcal", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2", "--noconstant"}, "not expected: --noconstant"},
    {"suu of the wrong size", {"simex", "@DATA@", "d", "x", "--me", "x=w1 w2", "--suu", "0.5,0;0,0.5"}, "--suu: the matrix must be 1 x 1"},
    {"too few instruments", {"ivreg", "@DATA@", "y", "z1", "--endog", "w1", "w2", "--inst", "t1"}, "at least as many instruments"},
    {"instrument twice", {"ivreg", "@DATA@", "y", "z1", "--endog", "w1", "--inst", "z1"}, "variable \"z1\" is given twice"},
    {"cluster without a sandwich", {"glm", "@DATA@", "y", "z1", "--cluster", "cl"},
     "--cluster is used only by a clustered sandwich (--vce robust or robust-eim) and the cluster bootstrap"},
    {"irls on standardized covariates", {"glm", "@DATA@", "y", "z1", "--vce", "irls", "--standardize"}, "--vce irls with --standardize"},
    {"saving without bootstrap", {"glm", "@DATA@", "y", "z1", "--saving", "@OUT@"}, "--saving needs --vce bootstrap"},
    {"bootstrap with weights", {"glm", "@DATA@", "y", "z1", "--weight", "z2", "--vce", "bootstrap"},
     "--vce bootstrap cannot be combined with --weight"},
    {"bootstrap with an offset", {"ivreg", "@DATA@", "y", "z1", "--endog", "w1", "--inst", "t1", "--offset", "z2",
                                  "--vce", "bootstrap"},
     "--vce bootstrap cannot be combined with --offset"},
    {"unknown option", {"glm", "@DATA@", "y", "z1", "--famliy", "poisson"}, "try --help"},
    {"no command", {}, "a command is required: the commands are glm, rcal, simex, ivreg, mcsimex, test, lincom, lrtest and table"},
    {"a model's name after an option", {"--threads", "2", "logit", "@DATA@", "d", "z1"},
     "unknown command \"logit\": the commands are glm, rcal, simex, ivreg, mcsimex, test, lincom, lrtest and table; for a logistic regression"},
    {"unknown command", {"fit", "@DATA@", "y", "z1"}, "unknown command \"fit\": the commands are glm, rcal, simex, ivreg, mcsimex, test, lincom, lrtest and table (try --help)"},
    {"another program's logit", {"logit", "@DATA@", "d", "z1"},
     "unknown command \"logit\": the commands are glm, rcal, simex, ivreg, mcsimex, test, lincom, lrtest and table; for a logistic regression write "
     "\"kestra glm DATA y x ... --family bernoulli\""},
    {"another program's probit", {"probit", "@DATA@", "d", "z1"}, "\"kestra glm DATA y x ... --family bernoulli --link probit\""},
    {"another program's nbreg", {"nbreg", "@DATA@", "count", "z1"}, "\"kestra glm DATA y x ... --family nbinomial\""},
    {"a single replicate everywhere", {"rcal", "@DATA@", "d", "z1", "x", "--me", "x=w1", "--family", "bernoulli"},
     "--me: every observation used has a single replicate of \"x\" (w1), so the measurement-error variance "
     "cannot be estimated from the replicates (that needs two or more in some observation); give it with --suu"},
    {"a single replicate of each of two", {"simex", "@DATA@", "y", "z1", "x", "v", "--me", "x=w1", "--me", "v=w2"},
     "a single replicate of \"x\" (w1) and \"v\" (w2)"},
};

TEST(Input, EveryRefusalIsOneLineWithStatusTwoAndNothingWritten)
{
    TempDir dir;
    const std::string small = dir.write("small.csv", SMALL_CSV);
    for (const Refusal &refusal : REFUSALS) {
        SCOPED_TRACE(refusal.what);
        TempDir out;
        std::vector<std::string> args;
        for (const std::string &arg : refusal.args)
            args.push_back(arg == "@DATA@" ? exampleCsv() : arg == "@SMALL@" ? small
                           : arg == "@OUT@"                 ? out.path("file.txt")
                                                            : arg);
        Outcome run = kestra(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lineCount(run.err), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("kestra: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
        EXPECT_TRUE(out.entries().empty());

        // With --json the same line (without a command too: an option is
        // no command), and stdout one object of the failure.
        args.push_back("--json");
        Outcome json = kestra(args);
        EXPECT_EQ(json.status, 2);
        EXPECT_EQ(json.err, run.err);
        const nlohmann::json object = json.json();
        nlohmann::json routine;
        for (const char *name : {"glm", "rcal", "simex", "ivreg"})
            if (args[0] == name) routine = name;
        EXPECT_EQ(object, nlohmann::json({{"routine", routine},
                                          {"status", "error"},
                                          {"exit_code", 2},
                                          {"message", json.err.substr(strlen("kestra: "), json.err.size() - strlen("kestra: ") - 1)}}));
        EXPECT_EQ(json.out.rfind("{\n  \"routine\": ", 0), 0u) << json.out; /* the result's key order */
        EXPECT_TRUE(out.entries().empty());
    }
}

TEST(Input, WithJsonAPlugInThatCannotRunGivesTheFailuresObject)
{
    // Exit status 1 outside the plug-in's own failure (whose object is
    // the result's): one object with the line on stderr.
    Outcome run = kestra({"ivreg", exampleCsv(), "y", "z1", "--endog", "w1", "--inst", "t1", "--plugin",
                          "/no/such/kestra.plugin", "--json"});
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(lineCount(run.err), 1u) << run.err;
    const nlohmann::json object = run.json();
    EXPECT_EQ(object["routine"], "ivreg");
    EXPECT_EQ(object["status"], "error");
    EXPECT_EQ(object["exit_code"], 1);
    EXPECT_EQ("kestra: " + object["message"].get<std::string>() + "\n", run.err);
}

TEST(Input, EveryFormOfAnMeListGivesTheSameFit)
{
    // Blanks (quoted), commas, both, the = form of the option, and a
    // covariate after a quoted --me value (not taken for a replicate).
    const std::vector<std::vector<std::string>> forms = {
        {"d", "z1", "x", "--me", "x=w1 w2 w3"},
        {"d", "z1", "x", "--me", "x=w1,w2,w3"},
        {"d", "z1", "x", "--me", "x = w1, w2,w3 "},
        {"d", "z1", "x", "--me=x=w1,w2 w3"},
        {"d", "x", "--me", "x=w1 w2 w3", "z1"},
    };
    std::string first;
    for (const std::vector<std::string> &form : forms) {
        std::vector<std::string> args = {"rcal", exampleCsv()};
        args.insert(args.end(), form.begin(), form.end());
        args.insert(args.end(), {"--family", "bernoulli", "--json"});
        Outcome run = kestra(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.json()["names"], nlohmann::json({"z1", "x", "_cons"}));
        if (first.empty()) first = run.out;
        EXPECT_EQ(run.out, first) << form[3];
    }
}

TEST(Input, AFailedRunLeavesNoPlotOrReplicateFile)
{
    // The simex plot and the bootstrap file are written under temporary
    // names and renamed only after success; a refusal found after they were
    // prepared leaves neither.
    TempDir dir;
    Outcome run = kestra({"simex", exampleCsv(), "count", "z1", "x", "--me", "x=w1 w2 w3 t1 t2", "--family",
                      "binomial:9", "--plot", dir.path("simex.svg")});
    EXPECT_EQ(run.status, 2);
    Outcome boot = kestra({"glm", exampleCsv(), "y", "z1", "--vce", "bootstrap", "--reps", "1", "--saving",
                       dir.path("reps.txt")});
    EXPECT_EQ(boot.status, 2);
    EXPECT_NE(boot.err.find("at least 2 replications"), std::string::npos);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Input, MissingReplicatesAreDroppedOnlyWhenNoneIsLeft)
{
    // Row d has no replicate and is dropped; row b keeps its one replicate.
    // Unequal counts across two error-prone covariates are refused.
    TempDir dir;
    const std::string small = dir.write("small.csv", SMALL_CSV);
    Outcome run = kestra({"rcal", small, "y", "x", "--me", "x=w1 w2", "--vce", "irls", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json fit = run.json();
    EXPECT_EQ(fit["n"], 3);
    EXPECT_EQ(fit["dropped"], 1);
    // rows a and c with both replicates, row b with its one
    const nlohmann::json &counts = fit["diagnostics"]["reliability"][0]["counts"];
    ASSERT_EQ(counts.size(), 2u) << counts;
    EXPECT_EQ(counts[0]["replicates"], 1);
    EXPECT_EQ(counts[0]["observations"], 1);
    EXPECT_EQ(counts[1]["replicates"], 2);
    EXPECT_EQ(counts[1]["observations"], 2);
    Outcome unequal = kestra({"rcal", small, "y", "--me", "a=w1 w2", "--me", "b=x k"});
    EXPECT_EQ(unequal.status, 2);
    EXPECT_NE(unequal.err.find("every error-prone covariate needs the same number"), std::string::npos)
        << unequal.err;
}

/* tests/cli/input: one small data set (25 rows of Y, X1 and X2, X2 missing
 * on 4 rows) as CSV and in every statistical format the command reads,
 * written by tools/make_input_fixtures.cpp.  small_rows_unknown.sav is
 * small.sav whose header records no case count. */
std::string inputFixture(const std::string &name)
{
    return sourcePath("tests/cli/input/" + name);
}

const char *const STAT_FIXTURES[] = {"small.dta", "small.sav", "small.zsav", "small_rows_unknown.sav",
                                     "small.por", "small.sas7bdat", "small.xpt"};

/* stderr without the note AddressSanitizer adds when it refuses a huge
 * allocation (sanitized builds let such an allocation fail, as the
 * platform's allocator does). */
std::string withoutAllocatorNote(const std::string &err)
{
    const std::string note = "WARNING: AddressSanitizer failed to allocate";
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(start, end - start);
        if (!(line.rfind("==", 0) == 0 && line.find(note) != std::string::npos)) kept += line;
        start = end;
    }
    return kept;
}

/* Expects the one-line refusal of a data file, with status 2. */
void expectRefusal(const Outcome &run, const std::string &message)
{
    const std::string err = withoutAllocatorNote(run.err);
    EXPECT_EQ(run.status, 2) << err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(lineCount(err), 1u) << err;
    EXPECT_NE(err.find(message), std::string::npos) << err;
}

TEST(Input, EveryStatisticalFormatReadsTheWholeDataSet)
{
    // The same numbers in every format: the same rows dropped and the same
    // estimates to the bit as the CSV.
    Outcome csv = kestra({"glm", inputFixture("small.csv"), "Y", "X1", "X2", "--json"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const nlohmann::json expected = csv.json();
    EXPECT_EQ(expected["n"], 21);
    EXPECT_EQ(expected["dropped"], 4);
    for (const char *fixture : STAT_FIXTURES) {
        SCOPED_TRACE(fixture);
        Outcome run = kestra({"glm", inputFixture(fixture), "Y", "X1", "X2", "--json"});
        ASSERT_EQ(run.status, 0) << run.err;
        const nlohmann::json got = run.json();
        EXPECT_EQ(got["n"], expected["n"]);
        EXPECT_EQ(got["dropped"], expected["dropped"]);
        EXPECT_EQ(got["beta"], expected["beta"]);
    }
}

struct Cut {
    const char *fixture;
    long keep; /* bytes kept from the start; 0 or less: the size less -keep */
    const char *detail; /* a part of the message after "truncated or damaged" */
};

const Cut CUTS[] = {
    // A transport file records no row count: a cut inside a record used to
    // read as the rows before it.
    {"small.xpt", 1500, "(1500 bytes, not a whole number of 80-byte records)"},
    {"small.xpt", -1, "(1839 bytes, not a whole number of 80-byte records)"},
    // A Stata 13+ file cut after its data, and one cut inside them.
    {"small.dta", -12, "(it does not end with </stata_dta>)"},
    {"small.dta", 1600, "(it does not end with </stata_dta>)"},
    {"small.sav", 605, "(file did not contain the expected number of rows)"},
    {"small.sav", 100, "(unable to read from file)"},
    // Without a case count, a compressed .sav cut inside a case used to read
    // as the cases before it.
    {"small_rows_unknown.sav", 605, "(it ends inside a case)"},
    {"small_rows_unknown.sav", -3, "(it ends inside a case)"},
    {"small_rows_unknown.sav", 566, "(its last block of compressed data is cut short)"},
    {"small.zsav", -1, "(unable to read from file)"},
    {"small.por", 600, "(invalid file, or file has unsupported features)"},
    {"small.sas7bdat", 12000, "(unable to read from file)"},
};

TEST(Input, AStatisticalFileCutShortIsRefusedAsTruncated)
{
    TempDir dir;
    for (const Cut &cut : CUTS) {
        const std::string whole = readFile(inputFixture(cut.fixture));
        ASSERT_FALSE(whole.empty()) << cut.fixture;
        size_t keep = cut.keep > 0 ? static_cast<size_t>(cut.keep) : whole.size() - static_cast<size_t>(-cut.keep);
        ASSERT_LT(keep, whole.size());
        const std::string name = "cut" + std::to_string(keep) + "_" + cut.fixture;
        SCOPED_TRACE(name);
        const std::string path = dir.write(name, whole.substr(0, keep));
        Outcome run = kestra({"glm", path, "Y", "X1"});
        expectRefusal(run, path + ": the file is truncated or damaged " + cut.detail);
    }
}

TEST(Input, ATransportFileCutAtARecordBoundaryIsRefused)
{
    // small.xpt declares its 25 rows of 24 bytes in its observation header,
    // as SAS writes it: a copy cut at any 80-byte boundary is refused.
    // With zeros there, as ReadStat's writer leaves them, a cut inside a
    // row shows by the row's bytes left after the last whole one; only a
    // cut where a row and a record end together reads as the rows before.
    const std::string whole = readFile(inputFixture("small.xpt"));
    const std::string header = "HEADER RECORD*******OBSV8   HEADER RECORD!!!!!!!";
    const size_t obs = whole.find(header), record = 80, width = 24, count = 15;
    ASSERT_NE(obs, std::string::npos);
    ASSERT_EQ(whole.substr(obs + header.size(), count), "             25");
    std::string uncounted = whole;
    uncounted.replace(obs + header.size(), count, std::string(count, '0'));
    const size_t start = obs + record;
    TempDir dir;
    for (size_t keep = record; keep < whole.size(); keep += record) {
        SCOPED_TRACE(keep);
        const std::string counted = dir.write("counted.xpt", whole.substr(0, keep));
        EXPECT_THROW(kcli::dataRead(counted), kcli::InputError);
        if (keep >= start) {
            try {
                kcli::dataRead(counted);
            } catch (const kcli::InputError &refusal) {
                EXPECT_EQ(refusal.what(), counted + ": the file is truncated or damaged (it holds " +
                                              std::to_string((keep - start) / width) + " of the 25 rows it declares)");
            }
            const std::string bare = dir.write("uncounted.xpt", uncounted.substr(0, keep));
            const size_t rows = (keep - start) / width;
            if ((keep - start) % width == 0) {
                EXPECT_EQ(kcli::dataRead(bare).rows, rows);
                continue;
            }
            try {
                kcli::dataRead(bare);
                ADD_FAILURE() << "read without a refusal";
            } catch (const kcli::InputError &refusal) {
                EXPECT_EQ(refusal.what(), bare + ": the file is truncated or damaged (it ends inside row " +
                                              std::to_string(rows + 1) + ")");
            }
        }
    }
    EXPECT_EQ(kcli::dataRead(dir.write("whole.xpt", whole)).rows, 25u);
    EXPECT_EQ(kcli::dataRead(dir.write("uncounted.xpt", uncounted)).rows, 25u);
}

TEST(Input, DataThatCannotBeReadWholeIsRefused)
{
    TempDir dir;
    using std::string_literals::operator""s;
    const std::string cell = dir.write("nul_cell.csv", "y,x\n1,1\n2,2\0"
                                                       "3\n3,2\n5,4\n4,5\n"s);
    const std::string header = dir.write("nul_header.csv", "y,x\0z\n1,2\n2,1\n"s);
    const std::string quoted = dir.write("nul_quoted.csv", "y,x\n1,\"a\nb\0\"\n"s);
    const std::string folder = dir.path("folder.dta");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string pipe = dir.path("pipe.csv");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // A sparse file far larger than any memory: its first rows show that
    // its columns cannot be held.
    std::string rows = "y,x\n";
    for (int i = 0; i < 2000; ++i) rows += "1,2\n";
    const std::string huge = dir.write("huge.csv", rows);
    const off_t HUGE_SIZE = off_t(1) << 42;
    ASSERT_EQ(truncate(huge.c_str(), HUGE_SIZE), 0);

    struct Case {
        std::string what, path, message;
    };
    const Case cases[] = {
        {"a NUL byte in a cell", cell, cell + ": line 3, column 2: the field holds a NUL byte"},
        {"a NUL byte in the header", header, header + ": line 1, column 2: the field holds a NUL byte"},
        {"a NUL byte in a quoted field over two lines", quoted,
         quoted + ": line 3, column 2: the field holds a NUL byte"},
        {"a device", "/dev/zero", "/dev/zero: is a device, not a data file"},
        {"a folder", folder, folder + ": is a folder, not a data file"},
        {"a pipe", pipe, pipe + ": is a pipe, not a data file"},
        {"a file larger than memory", huge, "not enough memory to read " + huge},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        expectRefusal(kestra({"glm", c.path, "y", "x"}), c.message);
    }
}


/* ------------------------------------------------------------------------ */
/* The reader in-process: the columns, levels and labels it makes. */

const double NA = std::nan("");

/* What a data file reads as; levels and textAt have one entry per column,
 * or none when every column is numeric. */
struct Expected {
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns; /* NA: missing */
    std::vector<std::vector<std::string>> levels = {};
    std::vector<std::string> textAt = {};
};

void expectRead(const kcli::Dataset &data, const Expected &expected)
{
    ASSERT_EQ(data.names, expected.names);
    const size_t width = expected.names.size();
    ASSERT_EQ(data.columns.size(), width);
    ASSERT_EQ(data.levels.size(), width);
    ASSERT_EQ(data.labels.size(), width);
    ASSERT_EQ(data.textAt.size(), width);
    for (size_t v = 0; v < width; ++v) {
        SCOPED_TRACE(expected.names[v]);
        EXPECT_EQ(data.columns[v].size(), data.rows);
        ASSERT_EQ(data.columns[v].size(), expected.columns[v].size());
        for (size_t i = 0; i < data.rows; ++i) {
            const double got = data.columns[v][i], want = expected.columns[v][i];
            EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << "row " << i << ": " << got;
        }
        EXPECT_EQ(data.levels[v], expected.levels.empty() ? std::vector<std::string>() : expected.levels[v]);
        EXPECT_EQ(data.textAt[v], expected.textAt.empty() ? "" : expected.textAt[v]);
    }
}

kcli::ReadOptions delimitedBy(char delimiter)
{
    kcli::ReadOptions options;
    options.delimiter = delimiter;
    return options;
}

kcli::ReadOptions missingAlso(std::vector<std::string> codes)
{
    kcli::ReadOptions options;
    options.missing = std::move(codes);
    return options;
}

kcli::ReadOptions keeping(std::vector<std::string> names)
{
    kcli::ReadOptions options;
    options.keep = std::move(names);
    return options;
}

/* What reading path gives: the data set, or the refusal's text. */
struct Reading {
    kcli::Dataset data;
    std::string refusal;
};

Reading readOrRefusal(const std::string &path, const kcli::ReadOptions &options)
{
    Reading reading;
    try {
        reading.data = kcli::dataRead(path, options);
    } catch (const kcli::InputError &refusal) {
        reading.refusal = refusal.what();
    }
    return reading;
}

void expectSameReading(const Reading &got, const Reading &want)
{
    ASSERT_EQ(got.refusal, want.refusal);
    ASSERT_EQ(got.data.rows, want.data.rows);
    EXPECT_EQ(got.data.names, want.data.names);
    EXPECT_EQ(got.data.levels, want.data.levels);
    EXPECT_EQ(got.data.textAt, want.data.textAt);
    ASSERT_EQ(got.data.columns.size(), want.data.columns.size());
    for (size_t v = 0; v < want.data.columns.size(); ++v) {
        ASSERT_EQ(got.data.columns[v].size(), want.data.columns[v].size()) << want.data.names[v];
        for (size_t i = 0; i < want.data.columns[v].size(); ++i) {
            const double a = got.data.columns[v][i], b = want.data.columns[v][i];
            ASSERT_TRUE(std::isnan(b) ? std::isnan(a) : a == b)
                << want.data.names[v] << " row " << i << ": " << a << " for " << b;
        }
    }
}

/* Reads path on one thread, then on 2, 3 and 8 with parts of at least
 * 1, 7 and 64 bytes, so that the parts' cuts fall everywhere in small
 * files: every reading must give the same data, or the same refusal.
 * Returns the one-thread data; throws its refusal. */
kcli::Dataset readEveryWay(const std::string &path, kcli::ReadOptions options = kcli::ReadOptions())
{
    options.threads = 1;
    const Reading serial = readOrRefusal(path, options);
    for (int threads : {2, 3, 8})
        for (size_t bytes : {size_t(1), size_t(7), size_t(64)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, parts of " + std::to_string(bytes) + " bytes or more");
            options.threads = threads;
            options.segmentBytes = bytes;
            expectSameReading(readOrRefusal(path, options), serial);
        }
    if (!serial.refusal.empty()) throw kcli::InputError(serial.refusal);
    return serial.data;
}

struct CsvCase {
    const char *what;
    std::string text;
    kcli::ReadOptions options;
    Expected expected;
};

TEST(Reader, CsvFormsReadAsColumns)
{
    // r_write.csv: R 4.2.2, write.csv(data.frame(y = c(1.5, NA, -3), g =
    // c("a", NA, "b \"q\", c"), n = c(1L, 2L, NA)), "r_write.csv")
    const std::vector<CsvCase> cases = {
        {"R's write.csv: quoted names, a first column of row names, NA cells",
         readFile(inputFixture("r_write.csv")),
         {},
         {{"y", "g", "n"},
          {{1.5, NA, -3}, {0, NA, 1}, {1, 2, NA}},
          {{}, {"a", "b \"q\", c"}, {}},
          {"", "line 2, column 3: \"a\"", ""}}},
        {"R's write.csv(row.names = FALSE)", "\"y\",\"n\"\n1.5,1\nNA,NA\n", {}, {{"y", "n"}, {{1.5, NA}, {1, NA}}}},
        {"semicolons", "a;b\n1;2\n3;-4.5\n", {}, {{"a", "b"}, {{1, 3}, {2, -4.5}}}},
        {"tabs, blanks around a field", "a\tb\n1\t 2 \n\" 3\"\t4\n", {}, {{"a", "b"}, {{1, 3}, {2, 4}}}},
        {"delimiters inside quotes do not count", "\"x;y;z\",w\n1,2\n", {}, {{"x;y;z", "w"}, {{1}, {2}}}},
        {"a given delimiter", "a,b;c\n1,2;3\n", delimitedBy(';'),
         {{"a,b", "c"}, {{0}, {3}}, {{"1,2"}, {}}, {"line 2, column 1: \"1,2\"", ""}}},
        {"a delimiter, a quote and a line end inside quotes",
         "id,t,u\n1,\"x, \"\"y\"\"\nz\",2\n3,w,zz\n",
         {},
         {{"id", "t", "u"},
          {{1, 3}, {0, 1}, {0, 1}},
          {{}, {"x, \"y\"\nz", "w"}, {"2", "zz"}},
          {"", "line 2, column 2: \"x, \"y\"\\nz\"", "line 4, column 3: \"zz\""}}},
        {"a byte-order mark, CRLF line ends, a blank line", "\xEF\xBB\xBF" "a,b\r\n1,2\r\n\r\n3,4\r\n", {},
         {{"a", "b"}, {{1, 3}, {2, 4}}}},
        {"the missing codes every file has, and further ones",
         "a,b,c\nNA,na,NaN\n.,nan,\n.a,.z,.A\n-99,n/a,1\n",
         missingAlso({"-99", "n/a"}),
         {{"a", "b", "c"},
          {{NA, NA, NA, NA}, {NA, NA, NA, NA}, {NA, NA, 0, 1}},
          {{}, {}, {".A", "1"}},
          {"", "", "line 4, column 3: \".A\""}}},
        {"further codes only when given", "a\n-99\nn/a\n", {},
         {{"a"}, {{0, 1}}, {{"-99", "n/a"}}, {"line 3, column 1: \"n/a\""}}},
        {"numbers as strtod reads them", "a,b,c,d\n+1,\" 2 \",0x10,1e-400\n", {},
         {{"a", "b", "c", "d"}, {{1}, {2}, {16}, {0}}}},
        {"an infinite number in a text column is one of its texts", "a\n1\ninf\n1e999\nx\n1\n", {},
         {{"a"}, {{0, 1, 2, 3, 0}}, {{"1", "inf", "1e999", "x"}}, {"line 5, column 1: \"x\""}}},
        {"a text column: levels in the order they first occur", "g,x\nwhite,1\nblack,2\n,3\nwhite,4\n", {},
         {{"g", "x"},
          {{0, 1, NA, 0}, {1, 2, 3, 4}},
          {{"white", "black"}, {}},
          {"line 2, column 1: \"white\"", ""}}},
        {"text after numbers: the earlier cells' texts come first", "v\n1\n2.0\nNA\nx\n1\n", {},
         {{"v"}, {{0, 1, NA, 2, 0}}, {{"1", "2.0", "x"}}, {"line 5, column 1: \"x\""}}},
        {"only the columns kept, in the file's order", "a,b,c\n1,x,3\n4,y,6\n", keeping({"c", "a", "nosuch"}),
         {{"a", "c"}, {{1, 4}, {3, 6}}}},
    };
    TempDir dir;
    for (const CsvCase &c : cases) {
        SCOPED_TRACE(c.what);
        expectRead(readEveryWay(dir.write("case.csv", c.text), c.options), c.expected);
    }
}

TEST(Reader, MalformedCsvIsRefusedWithItsLineAndColumn)
{
    struct Case {
        const char *text;
        kcli::ReadOptions options;
        const char *message;
    };
    const Case cases[] = {
        {"a,b\n1,2\n3\n", {}, ": line 3 has 1 fields, the header has 2"},
        {"a,b\n1,2,3\n", keeping({"a"}), ": line 2 has 3 fields, the header has 2"},
        {"a,b\n\"x\ny\",1\n2\n", {}, ": line 4 has 1 fields, the header has 2"},
        {"a,b\n1,\"2\n", {}, ": line 2, column 2: a quoted field is not closed"},
        {"a,b\n1,\"2\"x\n", {}, ": line 2, column 2: text after a closing quote"},
        {"a,b\n1,2\"\n", {}, ": line 2, column 2: a quote inside an unquoted field"},
        {"a,,c\n1,2,3\n", {}, ": column 2 has no name"},
        {"a,b,a\n", {}, ": two columns are called \"a\""},
        {"\n\n", {}, ": empty file, no header row"},
        // a number a double cannot hold in a column of numbers
        {"y,x1\n1,1e309\n2,0.5\n", {},
         ": line 2, column 2: the number \"1e309\" is out of range: a number must lie between -1.8e308 and 1.8e308"},
        {"a,b\n1,2\n1,-1e400\n", keeping({"b"}),
         ": line 3, column 2: the number \"-1e400\" is out of range: a number must lie between -1.8e308 and 1.8e308"},
        {"a\n1\n Inf \n1e999\n", {},
         ": line 3, column 1: \"Inf\" is an infinite number; a cell must hold a finite number or a missing code"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.write("bad.csv", c.text);
        try {
            readEveryWay(path, c.options);
            ADD_FAILURE() << "read without a refusal";
        } catch (const kcli::InputError &refusal) {
            EXPECT_EQ(refusal.what(), path + c.message);
        }
    }
}

TEST(Reader, RecordsAcrossTheReadsOfALargeFileReadWhole)
{
    // Records of every length, each with a quoted CRLF inside, fall across
    // the boundaries of the reader's chunks; one field is longer than a
    // chunk.  The last line's refusal shows that the lines were counted.
    const size_t ROWS = 100000;
    const size_t LONG_ROW = 70000;
    const std::string longText(3u << 20, 'z');
    std::string text = "i,t,x\r\n";
    size_t lines = 1;
    for (size_t i = 0; i < ROWS; ++i) {
        if (i == LONG_ROW) {
            text += std::to_string(i) + ",\"" + longText + "\",0.25\r\n";
            lines += 1;
        } else {
            text += std::to_string(i) + ", \"a\"\"\r\nb\" ," + std::to_string(i % 7) + ".5\r\n";
            lines += 2;
        }
    }
    TempDir dir;
    const kcli::Dataset data = readEveryWay(dir.write("large.csv", text));
    ASSERT_EQ(data.rows, ROWS);
    EXPECT_EQ(data.levels[1], std::vector<std::string>({"a\"\r\nb", longText}));
    size_t wrong = 0;
    for (size_t i = 0; i < ROWS; ++i) {
        const bool isLong = i == LONG_ROW;
        wrong += data.columns[0][i] != static_cast<double>(i);
        wrong += data.columns[1][i] != (isLong ? 1 : 0);
        wrong += data.columns[2][i] != (isLong ? 0.25 : static_cast<double>(i % 7) + 0.5);
    }
    EXPECT_EQ(wrong, 0u);

    const std::string cut = dir.write("cut.csv", text + "1,2\r\n");
    try {
        readEveryWay(cut);
        ADD_FAILURE() << "read without a refusal";
    } catch (const kcli::InputError &refusal) {
        EXPECT_EQ(refusal.what(), cut + ": line " + std::to_string(lines + 1) + " has 2 fields, the header has 3");
    }
}

TEST(Reader, AFileReadOnThreadsReadsAsOnOne)
{
    // Cuts between the threads' parts fall inside quoted fields with line
    // ends, doubled quotes and delimiters, between a CR and its LF, in
    // blank lines and in missing codes; g is text from its first row, v
    // only from row 1500 on (its earlier numbers become levels), the last
    // line has no line end.
    std::string text = "i,g,q,v,m\n";
    const size_t ROWS = 2000;
    for (size_t i = 0; i < ROWS; ++i) {
        const std::string end = i % 3 == 0 ? "\r\n" : "\n";
        text += std::to_string(i) + "," + (i % 5 == 0 ? "" : "g" + std::to_string(i % 4)) + ",";
        text += i % 2 == 0 ? "\"a,\"\"b\"\"\r\nc\n\"" : std::to_string(i % 9) + ".25";
        text += "," + (i >= 1500 && i % 7 == 0 ? std::string("x") : std::to_string(i % 11));
        text += "," + std::string(i % 4 == 0 ? "NA" : i % 4 == 1 ? "." : "1e-3") + (i + 1 < ROWS ? end : "");
        if (i % 97 == 0) text += " \n\r\n";
    }
    TempDir dir;
    const kcli::Dataset data = readEveryWay(dir.write("mixed.csv", text));
    EXPECT_EQ(data.rows, ROWS);
    EXPECT_EQ(data.levels[1], std::vector<std::string>({"g1", "g2", "g3", "g0"}));
    EXPECT_FALSE(data.levels[3].empty());

    // the same file with every column numeric, read only in parts; and a
    // refusal far into it names the line a one-thread reading names
    std::string numbers = "a,b\n";
    for (size_t i = 0; i < ROWS; ++i) numbers += std::to_string(i) + ",\"" + std::to_string(i * 2) + "\"\r\n";
    readEveryWay(dir.write("numbers.csv", numbers));
    try {
        readEveryWay(dir.write("late.csv", numbers + "1,\"2\"x\n" + numbers.substr(4)));
        ADD_FAILURE() << "read without a refusal";
    } catch (const kcli::InputError &refusal) {
        EXPECT_NE(std::string(refusal.what()).find(": line 2002, column 2: text after a closing quote"),
                  std::string::npos)
            << refusal.what();
    }
}

TEST(Reader, StatisticalFilesGiveTextColumnsAndValueLabels)
{
    // labels.dta and labels.sav (tools/make_input_fixtures.cpp): a labelled
    // integer, a string variable with an empty string, a double; Stata's
    // tagged .a and .b and SPSS's system missing are all missing.
    const Expected every = {{"kind", "race", "w"},
                            {{1, 2, 2, 3, NA, 1}, {0, 1, NA, 0, 2, 1}, {0.5, 1.25, NA, 2, -0.75, 3}},
                            {{}, {"white", "black", "asian"}, {}},
                            {"", "row 1: \"white\"", ""}};
    const Expected race = {{"race"}, {every.columns[1]}, {every.levels[1]}, {every.textAt[1]}};
    const std::map<double, std::string> kindLabels = {{1, "low"}, {2, "high"}};
    for (const char *fixture : {"labels.dta", "labels.sav"}) {
        SCOPED_TRACE(fixture);
        const kcli::Dataset data = kcli::dataRead(inputFixture(fixture));
        expectRead(data, every);
        EXPECT_EQ(data.labels[0], kindLabels);
        EXPECT_TRUE(data.labels[1].empty());
        EXPECT_TRUE(data.labels[2].empty());
        expectRead(kcli::dataRead(inputFixture(fixture), keeping({"race", "nosuch"})), race);
    }
    // labels_unterminated.dta: w's value-label name fills its field with no
    // closing NUL.  No more than the field is read (reading on is a finding
    // of the sanitizer build), and w names no label set of the file.
    const kcli::Dataset damaged = kcli::dataRead(inputFixture("labels_unterminated.dta"));
    expectRead(damaged, every);
    EXPECT_EQ(damaged.labels[0], kindLabels);
    EXPECT_TRUE(damaged.labels[2].empty());
}

/* ------------------------------------------------------------------------ */
/* Statistical files written here by ReadStat's own writers. */

ssize_t writeBytes(const void *data, size_t length, void *file)
{
    return static_cast<ssize_t>(fwrite(data, 1, length, static_cast<FILE *>(file)));
}

typedef readstat_error_t (*BeginWriting)(readstat_writer_t *, void *, long);

/* One column of a written file: its type, and its value at each row
 * (NaN: missing; a text column's value indexes TEXTS). */
struct WrittenColumn {
    const char *name;
    readstat_type_t type;
    size_t width;           /* a string's bytes */
    double (*value)(size_t row);
};

const char *const TEXTS[] = {"alpha", "be", "", "gamma delta"}; /* "" is missing */

/* Writes rows of columns to path by begin (with format version, 0 for the
 * writer's default); a KIND column is labelled where the format keeps
 * labels.  Returns whether all went well. */
bool writeStatFile(const std::string &path, BeginWriting begin, long version, size_t rows,
                   const std::vector<WrittenColumn> &columns, bool labels, bool tagged)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    readstat_writer_t *writer = readstat_writer_init();
    readstat_set_data_writer(writer, writeBytes);
    if (version != 0) readstat_writer_set_file_format_version(writer, static_cast<uint8_t>(version));
    std::vector<readstat_variable_t *> variables;
    for (const WrittenColumn &column : columns) {
        variables.push_back(readstat_add_variable(writer, column.name, column.type, column.width));
        if (labels && std::string(column.name) == "KIND") {
            readstat_label_set_t *set = readstat_add_label_set(writer, column.type, "kinds");
            for (int k = 1; k <= 2; ++k) {
                const char *label = k == 1 ? "low" : "high";
                if (column.type == READSTAT_TYPE_INT32)
                    readstat_label_int32_value(set, k, label);
                else
                    readstat_label_double_value(set, k, label);
            }
            readstat_variable_set_label_set(variables.back(), set);
        }
    }
    readstat_error_t failure = begin(writer, file, static_cast<long>(rows));
    for (size_t row = 0; row < rows && failure == READSTAT_OK; ++row) {
        readstat_begin_row(writer);
        for (size_t v = 0; v < columns.size(); ++v) {
            const double x = columns[v].value(row);
            if (columns[v].type == READSTAT_TYPE_STRING)
                readstat_insert_string_value(writer, variables[v], TEXTS[static_cast<size_t>(x)]);
            else if (std::isnan(x) && tagged)
                readstat_insert_tagged_missing_value(writer, variables[v], 'a');
            else if (std::isnan(x))
                readstat_insert_missing_value(writer, variables[v]);
            else if (columns[v].type == READSTAT_TYPE_INT32)
                readstat_insert_int32_value(writer, variables[v], static_cast<int32_t>(x));
            else
                readstat_insert_double_value(writer, variables[v], x);
        }
        failure = readstat_end_row(writer);
    }
    if (failure == READSTAT_OK) failure = readstat_end_writing(writer);
    readstat_writer_free(writer);
    return fclose(file) == 0 && failure == READSTAT_OK;
}

TEST(Reader, StatisticalFilesLargerThanTheReadBufferReadWhole)
{
    // Rows of 8 + 4 + 11 bytes (Stata; other widths elsewhere) fall across
    // the reader's 1 MiB reads, and the larger files make their parsers
    // seek outside the bytes at hand.  Every value is a multiple of 1/2,
    // which every format reads back exactly (ReadStat's portable-file
    // reader misses some eighths by an ulp); a tenth of W is missing
    // (Stata's .a), the third text is Stata's empty string.
    const size_t ROWS = 150000;
    const size_t READ_BUFFER = size_t(1) << 20; /* the reader's reads */
    const std::vector<WrittenColumn> stataColumns = {
        {"KIND", READSTAT_TYPE_INT32, 0, [](size_t i) { return 1.0 + static_cast<double>(i % 3); }},
        {"W", READSTAT_TYPE_DOUBLE, 0,
         [](size_t i) { return i % 10 == 3 ? NA : 0.5 * static_cast<double>(i % 1001) - 41.5; }},
        {"T", READSTAT_TYPE_STRING, 11, [](size_t i) { return static_cast<double>(i % 4); }},
    };
    std::vector<WrittenColumn> doubles = stataColumns;
    doubles[0].type = READSTAT_TYPE_DOUBLE;
    struct Format {
        const char *file;
        BeginWriting begin;
        long version;
        bool labels, tagged;
    };
    const Format formats[] = {
        {"large.dta", readstat_begin_writing_dta, 118, true, true},
        {"large114.dta", readstat_begin_writing_dta, 114, true, true},
        {"large.sav", readstat_begin_writing_sav, 0, true, false},
        {"large.sas7bdat", readstat_begin_writing_sas7bdat, 0, false, false},
        {"large.xpt", readstat_begin_writing_xport, 8, false, false},
        {"large.por", readstat_begin_writing_por, 0, false, false},
    };
    Expected expected = {{"KIND", "W", "T"}, {{}, {}, {}}, {{}, {}, {"alpha", "be", "gamma delta"}},
                         {"", "", "row 1: \"alpha\""}};
    const double CODES[] = {0, 1, NA, 2};
    for (size_t i = 0; i < ROWS; ++i) {
        expected.columns[0].push_back(stataColumns[0].value(i));
        expected.columns[1].push_back(stataColumns[1].value(i));
        expected.columns[2].push_back(CODES[i % 4]);
    }
    const Expected kept = {{"W"}, {expected.columns[1]}};
    const std::map<double, std::string> kindLabels = {{1, "low"}, {2, "high"}};
    TempDir dir;
    for (const Format &format : formats) {
        SCOPED_TRACE(format.file);
        const std::string path = dir.path(format.file);
        const bool stata = format.begin == readstat_begin_writing_dta;
        ASSERT_TRUE(writeStatFile(path, format.begin, format.version, ROWS, stata ? stataColumns : doubles,
                                  format.labels, format.tagged));
        ASSERT_GT(readFile(path).size(), READ_BUFFER);
        const kcli::Dataset data = kcli::dataRead(path);
        ASSERT_EQ(data.rows, ROWS);
        expectRead(data, expected);
        if (format.labels) {
            EXPECT_EQ(data.labels[0], kindLabels);
        }
        expectRead(kcli::dataRead(path, keeping({"W"})), kept);
    }
}

TEST(Reader, AStatisticalFileVariableNotKeptIsNotDecoded)
{
    // S holds bytes that are no text of the file's encoding (Windows-1252
    // in formats before 118): reading S is refused, but a request that
    // names only X reads X, as ReadStat is told to skip S.
    TempDir dir;
    const std::string path = dir.path("undecodable.dta");
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    readstat_writer_t *writer = readstat_writer_init();
    readstat_set_data_writer(writer, writeBytes);
    readstat_writer_set_file_format_version(writer, 114);
    readstat_variable_t *x = readstat_add_variable(writer, "X", READSTAT_TYPE_DOUBLE, 0);
    readstat_variable_t *text = readstat_add_variable(writer, "S", READSTAT_TYPE_STRING, 4);
    readstat_error_t failure = readstat_begin_writing_dta(writer, file, 3);
    for (int row = 0; row < 3 && failure == READSTAT_OK; ++row) {
        readstat_begin_row(writer);
        readstat_insert_double_value(writer, x, 0.5 + row);
        readstat_insert_string_value(writer, text, row == 1 ? "\x81\x8d" : "ok");
        failure = readstat_end_row(writer);
    }
    if (failure == READSTAT_OK) failure = readstat_end_writing(writer);
    readstat_writer_free(writer);
    ASSERT_EQ(fclose(file), 0);
    ASSERT_EQ(failure, READSTAT_OK);

    expectRead(kcli::dataRead(path, keeping({"X"})), {{"X"}, {{0.5, 1.5, 2.5}}});
    try {
        kcli::dataRead(path, keeping({"X", "S"}));
        ADD_FAILURE() << "read without a refusal";
    } catch (const kcli::InputError &refusal) {
        EXPECT_EQ(refusal.what(), path + ": cannot read: unable to convert string to the requested encoding "
                                         "(invalid byte sequence)");
    }
}

} // namespace
