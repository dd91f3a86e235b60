// The command's output files (--predict, --saving, --plot): refused before
// anything is read when one is an input (the data, the --suu file), the
// file standard output goes to or another output (also through symbolic
// links); never renamed
// over a FIFO or a device, which are written into; and their temporary
// files removed when a signal ends the command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

const int POLL_MS = 10; /* between looks at a background run */

/* What a folder holds: each name with its content ("<fifo>" and the like
 * for what is not a regular file). */
std::map<std::string, std::string> holdings(const TempDir &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : dir.entries()) {
        struct stat status;
        if (lstat(dir.path(name).c_str(), &status) != 0) continue;
        files[name] = S_ISREG(status.st_mode)   ? readFile(dir.path(name))
                      : S_ISLNK(status.st_mode) ? "<link>"
                      : S_ISFIFO(status.st_mode) ? "<fifo>"
                      : S_ISDIR(status.st_mode)  ? "<folder>"
                      : S_ISCHR(status.st_mode)  ? "<device>"
                                                 : "<other>";
    }
    return files;
}

bool isRoot()
{
    return geteuid() == 0;
}

/* A run whose outputs name files that must not be written. */
struct Collision {
    const char *what;
    std::vector<std::string> args; /* @D@ data.csv, @L@ link.csv (to data.csv), @F@ the folder
                                      (which holds suu.txt) */
    std::string stdoutTo;          /* "": captured; else the file (in the folder) stdout goes to */
    std::vector<std::string> named; /* both files, as given, in the one line */
};

const std::vector<Collision> COLLISIONS = {
    {"--predict the data", {"glm", "@D@", "y", "z1", "--predict", "@D@"}, "", {"--predict", "@D@"}},
    {"--predict the data through a link", {"glm", "@D@", "y", "z1", "--predict", "@L@"}, "", {"@L@", "@D@"}},
    {"data through a link, --saving the data",
     {"glm", "@L@", "y", "z1", "--vce", "bootstrap", "--reps", "5", "--saving", "@D@"}, "", {"--saving", "@D@", "@L@"}},
    {"--predict the --suu file",
     {"rcal", "@D@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--suu", "@F@/suu.txt",
      "--predict", "@F@/suu.txt"},
     "", {"--predict", "@F@/suu.txt", "--suu"}},
    {"--plot the data",
     {"simex", "@D@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--simulations", "3", "--plot", "@D@"},
     "", {"--plot", "@D@"}},
    {"--saving and --predict one new name",
     {"glm", "@D@", "y", "z1", "--vce", "bootstrap", "--reps", "5", "--saving", "@F@/same.out", "--predict",
      "@F@/same.out"},
     "", {"--saving @F@/same.out", "--predict @F@/same.out"}},
    {"one new name through a linked folder",
     {"simex", "@D@", "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli", "--simulations", "3", "--plot",
      "@F@/sub/new.svg", "--predict", "@F@/linked/new.svg"},
     "", {"--plot @F@/sub/new.svg", "--predict @F@/linked/new.svg"}},
    {"--predict the file standard output goes to", {"glm", "@D@", "y", "z1", "--predict", "@F@/out.txt"},
     "out.txt", {"--predict", "@F@/out.txt"}},
    {"--predict standard output's file by /dev/fd/1", {"glm", "@D@", "y", "z1", "--predict", "/dev/fd/1"},
     "out.txt", {"--predict", "/dev/fd/1"}},
};

std::string substituted(const std::string &text, const TempDir &dir)
{
    std::string out = text;
    const std::pair<std::string, std::string> marks[] = {
        {"@D@", dir.path("data.csv")}, {"@L@", dir.path("link.csv")}, {"@F@", dir.path("")}};
    for (const auto &mark : marks)
        for (size_t at = out.find(mark.first); at != std::string::npos; at = out.find(mark.first, at))
            out.replace(at, mark.first.size(), mark.second.back() == '/' ? mark.second.substr(0, mark.second.size() - 1)
                                                                          : mark.second);
    return out;
}

TEST(Files, AnOutputThatIsTheDataOrAnotherOutputIsRefusedBeforeAnythingIsWritten)
{
    for (const Collision &collision : COLLISIONS) {
        SCOPED_TRACE(collision.what);
        TempDir dir;
        dir.write("data.csv", readFile(exampleCsv()));
        ASSERT_EQ(symlink("data.csv", dir.path("link.csv").c_str()), 0);
        ASSERT_EQ(mkdir(dir.path("sub").c_str(), 0700), 0);
        ASSERT_EQ(symlink("sub", dir.path("linked").c_str()), 0);
        dir.write("suu.txt", "0.25\n");
        if (!collision.stdoutTo.empty()) dir.write(collision.stdoutTo, "");
        const std::map<std::string, std::string> before = holdings(dir);
        std::vector<std::string> args;
        for (const std::string &arg : collision.args) args.push_back(substituted(arg, dir));
        const Outcome run = collision.stdoutTo.empty() ? kestra(args)
                                                       : kestraInShell("", dir.path(collision.stdoutTo), args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lineCount(run.err), 1u) << run.err;
        for (const std::string &name : collision.named)
            EXPECT_NE(run.err.find(substituted(name, dir)), std::string::npos) << run.err;
        EXPECT_EQ(holdings(dir), before);
    }
}

/* A kestra process started in the background (spawnProgram), its stdout
 * in a file. */
class Background {
public:
    Background(const std::vector<std::string> &args, const std::string &stdoutTo,
               const std::vector<std::string> &environment)
        : pid_(spawnProgram(KESTRA_CLI_EXE, args, stdoutTo, "/dev/null", environment)), started_(pid_)
    {
    }
    ~Background()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait();
        }
    }

    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;

    pid_t pid() const { return started_; }
    bool running()
    {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        status_ = exitStatus(status);
        pid_ = -1;
        return false;
    }
    /* The exit status (128 + the signal that ended it). */
    int wait()
    {
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = exitStatus(status);
            pid_ = -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1, started_ = -1;
    int status_ = -1;
};

/* What a run of kestra with args writes into the FIFO at fifo, read as it
 * comes: the FIFO is opened for reading before the run starts, so that
 * the command's open never waits, and read until the command has ended
 * and the FIFO is empty.  *status is the run's exit status. */
std::string readThroughFifo(const std::string &fifo, const std::vector<std::string> &args, const TempDir &dir,
                            int *status)
{
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << fifo;
        return "";
    }
    Background run(args, dir.path("fifo.out"), {});
    std::string got;
    char chunk[4096];
    for (bool ended = false;;) {
        const ssize_t count = read(fd, chunk, sizeof chunk);
        if (count > 0) {
            got.append(chunk, static_cast<size_t>(count));
            continue;
        }
        if (ended) break; /* drained after the end */
        ended = !run.running();
        if (!ended) {
            pollfd wait{fd, POLLIN, 0};
            poll(&wait, 1, POLL_MS);
        }
    }
    close(fd);
    *status = run.wait();
    return got;
}

TEST(Files, AFifoOrADeviceIsWrittenIntoAndNeverReplaced)
{
    TempDir dir;
    const std::vector<std::string> model = {"glm", exampleCsv(), "y", "z1", "z2", "--predict"};
    std::vector<std::string> args = model;
    args.push_back(dir.path("regular.csv"));
    const Outcome regular = kestra(args);
    ASSERT_EQ(regular.status, 0) << regular.err;
    const std::string predictions = readFile(dir.path("regular.csv"));

    // a FIFO gets the predictions through a reader and stays a FIFO
    const std::string fifo = dir.path("p.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    args = model;
    args.push_back(fifo);
    int status = 0;
    EXPECT_EQ(readThroughFifo(fifo, args, dir, &status), predictions);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(dir.path("fifo.out")), regular.out);
    struct stat kind;
    ASSERT_EQ(lstat(fifo.c_str(), &kind), 0);
    EXPECT_TRUE(S_ISFIFO(kind.st_mode));

    // a character device: as root a copy of /dev/null in the test's folder
    // (on a file system that lets it be opened), else /dev/null itself,
    // whose folder only root could write in
    std::string device = "/dev/null";
    if (isRoot()) {
        device = dir.path("null");
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        const int fd = open(device.c_str(), O_WRONLY);
        if (fd < 0) device.clear(); /* a nodev mount */
        else close(fd);
    }
    if (!device.empty()) {
        args = model;
        args.push_back(device);
        const Outcome nulled = kestra(args);
        EXPECT_EQ(nulled.status, 0) << nulled.err;
        EXPECT_EQ(nulled.out, regular.out);
        ASSERT_EQ(lstat(device.c_str(), &kind), 0);
        EXPECT_TRUE(S_ISCHR(kind.st_mode));
    } else {
        RecordProperty("device", "not tried: the test's folder takes no device nodes");
    }

    // standard output as a pipe: the predictions follow the table
    args = model;
    args.push_back("/dev/fd/1");
    std::vector<std::string> shellArgs = {"-c", "\"$@\" | cat > \"$0.out\"", dir.path("pipe"), KESTRA_CLI_EXE};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    const Outcome toPipe = runProgram("/bin/sh", shellArgs);
    EXPECT_EQ(toPipe.status, 0) << toPipe.err;
    EXPECT_EQ(readFile(dir.path("pipe.out")), regular.out + predictions);

    // nothing was left beside them
    const std::vector<std::string> names = dir.entries();
    for (const std::string &name : names) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(Files, AFolderABlockDeviceOrASocketIsRefused)
{
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> targets = {{dir.path(""), "is a directory"}};
    if (isRoot()) {
        const std::string block = dir.path("block");
        ASSERT_EQ(mknod(block.c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
        targets.push_back({block, "is a block device"});
    }
    /* a socket bound in the folder */
    const std::string socketPath = dir.path("sock");
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    targets.push_back({socketPath, "is a socket"});
    for (const auto &[target, message] : targets) {
        SCOPED_TRACE(target);
        const std::map<std::string, std::string> before = holdings(dir);
        const Outcome run = kestra({"glm", exampleCsv(), "y", "z1", "--predict", target});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(holdings(dir), before);
    }
    close(listener);
}

TEST(Files, ASignalRemovesEveryTemporaryFileAndKeepsTheTargets)
{
    // The plot goes to a FIFO nobody reads, so the command, its results
    // written, waits at the end to copy the plot in, with the predictions
    // already in place and the file they replaced kept beside them: from
    // the moment its table is out until the signal it holds its temporary
    // files, and the signal puts the old predictions back.
    const int signals[] = {SIGINT, SIGTERM};
    for (int signal : signals) {
        SCOPED_TRACE(signal);
        TempDir dir, scratch;
        const std::string fifo = dir.path("plot.svg");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        dir.write("p.csv", "old\n");
        Background run({"simex", exampleCsv(), "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli",
                        "--reps", "3", "--plot", fifo, "--predict", dir.path("p.csv")},
                       dir.path("stdout.txt"), {"TMPDIR=" + scratch.path("")});
        ASSERT_GT(run.pid(), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readFile(dir.path("stdout.txt")).empty() && run.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
        ASSERT_FALSE(readFile(dir.path("stdout.txt")).empty()) << "the command wrote no results";
        const std::string kept = dir.path("p.csv." + std::to_string(run.pid()) + ".old.tmp");
        EXPECT_EQ(readFile(kept), "old\n") << "the replaced predictions are not kept at " << kept;
        EXPECT_NE(readFile(dir.path("p.csv")), "old\n");
        EXPECT_EQ(scratch.entries().size(), 1u); /* the staged plot */
        ASSERT_EQ(kill(run.pid(), signal), 0);
        EXPECT_EQ(run.wait(), 128 + signal);
        EXPECT_EQ(holdings(dir), (std::map<std::string, std::string>{{"p.csv", "old\n"},
                                                                      {"plot.svg", "<fifo>"},
                                                                      {"stdout.txt", readFile(dir.path("stdout.txt"))}}));
        EXPECT_TRUE(scratch.entries().empty());
    }
}

TEST(Files, AnOutputThatCannotBeMovedIntoPlaceFailsTheRunBeforeItsResults)
{
    // While a long SIMEX fit runs with its predictions staged, a folder
    // takes the predictions' name, so the commit finds no regular file to
    // replace.  The --saving file committed before it is taken back, and
    // stdout holds the failure's one object, not a result of a run that
    // then fails.
    TempDir dir;
    const std::string predictions = dir.path("p.csv"), saved = dir.path("reps.txt");
    dir.write("reps.txt", "old\n");
    Background run({"simex", exampleCsv(), "d", "z1", "x", "--me", "x=w1 w2 w3", "--family", "bernoulli",
                    "--simulations", "20000", "--vce", "bootstrap", "--boot-reps", "2", "--saving", saved,
                    "--predict", predictions, "--json"},
                   dir.path("stdout.txt"), {});
    ASSERT_GT(run.pid(), 0);
    const std::string staged = predictions + "." + std::to_string(run.pid()) + ".tmp";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(staged.c_str(), F_OK) != 0 && run.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(mkdir(predictions.c_str(), 0700), 0);
    ASSERT_TRUE(run.running()) << "the fit ended before the folder was made";
    EXPECT_EQ(run.wait(), 1);
    const nlohmann::json out = nlohmann::json::parse(readFile(dir.path("stdout.txt")));
    EXPECT_EQ(out, nlohmann::json({{"routine", "simex"},
                                   {"status", "error"},
                                   {"exit_code", 1},
                                   {"message", "cannot write " + predictions + ": it is no longer a regular file"}}));
    EXPECT_EQ(holdings(dir), (std::map<std::string, std::string>{{"p.csv", "<folder>"},
                                                                  {"reps.txt", "old\n"},
                                                                  {"stdout.txt", readFile(dir.path("stdout.txt"))}}));
}

} // namespace
