// What the command does when its output cannot be written or its memory
// runs out: a full standard output, a replicate file the plug-in cannot
// write, and an allocation that fails after the data were read.  Each ends
// with one line on stderr and a status that is not success, never an abort.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

const char FULL[] = "/dev/full"; /* every write fails with ENOSPC */
const char STDOUT_FULL[] = "kestra: cannot write the results to standard output: No space left on device\n";

TEST(Output, AFullStandardOutputIsAFailureWithOneLine)
{
    const std::vector<std::vector<std::string>> runs = {
        {"glm", exampleCsv(), "y", "z1", "z2", "w1"},
        {"glm", exampleCsv(), "y", "z1", "z2", "w1", "--json"},
        {"rcal", exampleCsv(), "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--json"},
        {"glm", "--help"},
    };
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0] + " " + args.back());
        Outcome run = kestraInShell("", FULL, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, STDOUT_FULL);
    }
    // A failed fit with --json still tries to print its object, and says
    // both what failed and that the object was lost.
    Outcome failed = kestraInShell("", FULL, {"glm", exampleCsv(), "y", "z1", "--iter", "1", "--json"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "kestra: glm failed with code 4: Failed to converge in ZEL after 1 iterations.\n"
                          "kestra: the fit did not converge: try more iterations with --iter (now 1), another "
                          "link, or covariates on a similar scale\n" +
                              std::string(STDOUT_FULL));
}

TEST(Output, AFullStandardOutputCommitsNoFile)
{
    TempDir dir;
    Outcome run = kestraInShell("", FULL, {"glm", exampleCsv(), "y", "z1", "--vce", "bootstrap", "--reps", "5",
                                           "--saving", dir.path("reps.txt")});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Output, AReplicateFileThePluginCannotWriteIsNamedAsTheUserNamedIt)
{
    // Under a file size limit of 1 block (its signal ignored) the temporary
    // file is made but the plug-in cannot write its 200 lines (about 8 kB);
    // the message on stderr (which the test captures in a file) fits.
    TempDir dir;
    const std::string saved = dir.path("reps.txt");
    Outcome run = kestraInShell("trap '' XFSZ; ulimit -f 1", "",
                                {"glm", exampleCsv(), "y", "z1", "--vce", "bootstrap", "--reps", "200", "--saving",
                                 saved});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kestra: glm failed with code 2: Bootstrap parameter file '" + saved + "' close failure.\n");
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Output, RunningOutOfMemoryAfterReadingIsAnInputErrorAndNoAbort)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends the program on a failed allocation instead of throwing "
                    "std::bad_alloc, and needs more address space than the limit leaves";
#else
    // 30 million bootstrap replications of two estimates need 480 MB, far
    // more than the 400 MB of address space allowed: the plug-in runs out.
    TempDir dir;
    Outcome run = kestraInShell("ulimit -v 400000", "",
                                {"glm", exampleCsv(), "y", "z1", "--vce", "bootstrap", "--reps", "30000000",
                                 "--saving", dir.path("reps.txt")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "kestra: not enough memory to fit the model\n");
    EXPECT_TRUE(dir.entries().empty());
#endif
}

#if defined(KESTRA_FAILALLOC)

/* One run of the allocation-failure table: @DATA@ is the example CSV,
 * @OUT@ the folder its outputs go to. */
struct MemoryRun {
    const char *name;
    std::vector<std::string> args;
};

const MemoryRun MEMORY_RUNS[] = {
    {"glm_table_and_csv", {"glm", "@DATA@", "y", "z1", "z2", "--predict", "@OUT@/p.csv", "--save", "@OUT@/e.json"}},
    {"glm_offset_dta_json",
     {"glm", "@DATA@", "count", "i.z2##c.z1", "--family", "poisson", "--offset", "w1", "--if", "cl <= 12",
      "--predict", "@OUT@/p.dta", "--json"}},
    {"glm_bootstrap_saving",
     {"glm", "@DATA@", "y", "z1", "--vce", "bootstrap", "--reps", "5", "--ci", "percentile", "--saving",
      "@OUT@/s.txt"}},
    {"rcal_bootstrap_percentile",
     {"rcal", "@DATA@", "y", "z1", "x", "--me", "x=w1 w2 w3", "--vce", "bootstrap", "--reps", "4", "--ci", "bc",
      "--predict", "@OUT@/p.csv"}},
    {"simex_plot", {"simex", "@DATA@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--simulations", "3",
                    "--plot", "@OUT@/p.svg", "--predict", "@OUT@/p.csv", "--naive", "--save", "@OUT@/e.json"}},
    {"ivreg_json", {"ivreg", "@DATA@", "y", "z1", "--endog", "w1", "--inst", "t1", "t2", "--predict", "@OUT@/p.csv",
                    "--json"}},
};

/* The files of a folder and their contents, a Stata file's time stamp
 * blanked. */
std::map<std::string, std::string> folderFiles(const std::string &folder)
{
    const std::string stamp = "<timestamp>\x11";
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::string text = readFile(entry.path().string());
        const size_t at = text.find(stamp);
        if (at != std::string::npos) text.replace(at + stamp.size(), 17, 17, ' ');
        files[entry.path().filename().string()] = text;
    }
    return files;
}

void emptyFolder(const std::string &folder)
{
    for (const auto &entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove(entry.path());
}

/* Every KESTRA_FAIL_STRIDE-th allocation (default: every one). */
long failureStride()
{
    const char *text = getenv("KESTRA_FAIL_STRIDE");
    const long stride = text != nullptr ? atol(text) : 1;
    return stride > 0 ? stride : 1;
}

void PrintTo(const MemoryRun &run, std::ostream *out)
{
    *out << run.name;
}

/* The message of stdout's one JSON object of a failure with exit status
 * 2, "" when stdout is anything else. */
std::string failureObject(const std::string &out)
{
    const nlohmann::json object = nlohmann::json::parse(out, nullptr, false);
    if (object.is_discarded() || !object.is_object() || object.size() != 4 || object.value("status", "") != "error" ||
        object.value("exit_code", 0) != 2 || !object["message"].is_string())
        return "";
    return object["message"];
}

class MemoryFailure : public testing::TestWithParam<MemoryRun> {};

TEST_P(MemoryFailure, EachFailedAllocationEndsTheRunWithItsLineAndWritesNothing)
{
    // The run is made once whole, counting its allocations, and then once
    // with each allocation failing in turn.  Each either ends with status
    // 2, the one line "kestra: not enough memory ...", nothing on stdout
    // (with --json, the failure's object with that line) and no file (no
    // output, no temporary file beside it or in TMPDIR), or, when the
    // allocation was one the run could do without, gives the whole run's
    // stdout, stderr and files.
    TempDir base("kestra-memory");
    const std::string out = base.path("out"), scratch = base.path("tmp");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    std::vector<std::string> args;
    for (const std::string &arg : GetParam().args) {
        const size_t at = arg.find("@OUT@");
        args.push_back(arg == "@DATA@" ? exampleCsv() : at != std::string::npos ? out + arg.substr(at + 5) : arg);
    }
    const std::vector<std::string> preload = {std::string("LD_PRELOAD=") + KESTRA_FAILALLOC, "TMPDIR=" + scratch};
    std::vector<std::string> counting = preload;
    counting.push_back("KESTRA_FAIL_COUNT=" + base.path("count"));
    const Outcome whole = kestra(args, counting);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::map<std::string, std::string> files = folderFiles(out);
    ASSERT_FALSE(files.empty());
    const long count = atol(readFile(base.path("count")).c_str());
    ASSERT_GT(count, 0);
    emptyFolder(out);

    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    const std::string PREFIX = "kestra: ";
    const long stride = failureStride();
    long failed = 0, complete = 0, wrong = 0;
    /* the first allocation of each kind of wrong end, by status and the
     * start of stderr */
    std::map<std::string, std::string> faults;
    const size_t KIND_LENGTH = 40;
    for (long at = 1; at <= count; at += stride) {
        std::vector<std::string> failing = preload;
        failing.push_back("KESTRA_FAIL_AT=" + std::to_string(at));
        const Outcome run = kestra(args, failing);
        const std::map<std::string, std::string> written = folderFiles(out);
        const std::map<std::string, std::string> left = folderFiles(scratch);
        bool right = false;
        if (run.status == 2) {
            ++failed;
            right = written.empty() && left.empty() && lineCount(run.err) == 1 &&
                    run.err.rfind("kestra: not enough memory ", 0) == 0 &&
                    (json ? failureObject(run.out) == run.err.substr(PREFIX.size(), run.err.size() - PREFIX.size() - 1)
                          : run.out.empty());
        } else if (run.status == 0) {
            ++complete;
            right = run.out == whole.out && run.err == whole.err && written == files && left.empty();
        }
        if (!right) {
            ++wrong;
            const std::string kind = std::to_string(run.status) + " " + run.err.substr(0, KIND_LENGTH);
            if (faults.count(kind) == 0)
                faults[kind] = "allocation " + std::to_string(at) + ": status " + std::to_string(run.status) + ", " +
                               std::to_string(run.out.size()) + " bytes on stdout, " + std::to_string(written.size()) +
                               " files, " + std::to_string(left.size()) + " in TMPDIR, stderr: " + run.err.substr(0, 300);
        }
        emptyFolder(out);
        emptyFolder(scratch);
    }
    std::string firsts;
    for (const auto &fault : faults) firsts += "\n" + fault.second;
    EXPECT_EQ(wrong, 0) << wrong << " of " << count << " allocations went wrong; the first of each kind:" << firsts;
    EXPECT_GT(failed, 0);
    RecordProperty("allocations", static_cast<int>(count));
    RecordProperty("complete", static_cast<int>(complete));
}

INSTANTIATE_TEST_SUITE_P(Output, MemoryFailure, testing::ValuesIn(MEMORY_RUNS),
                         [](const testing::TestParamInfo<MemoryRun> &run) { return std::string(run.param.name); });

#endif

} // namespace
