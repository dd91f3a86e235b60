/* run.cpp -- running a routine through the host stand-in.  The host's
 * service table is the one kestra-host uses; only its poll, local and
 * display services are wrapped here, to count the polls for the progress
 * bar, to learn when the first fit is done, and to echo the display.
 */
#include "run.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "zel.h"

namespace kcli {

namespace {

const int BAR_WIDTH = 30;
const long REDRAW_MS = 100;    /* at most ten redraws a second */
const double SHOWN_LIMIT = 0.99; /* the bar stops short of full until the run ends */
const char ERROR_PREFIX[] = "Error: ";
const char ITER_LOCAL[] = "_iter";
const char STATUS_LOCAL[] = "_status";

/* The progress of one run, shown as polls over the expected polls. */
class Bar {
public:
    Bar(const Work &work, bool shown) : work_(work), shown_(shown)
    {
        if (work_.simexCalls > 0) expected_ = work_.simexCalls * work_.simexFits * work_.fitPolls;
    }

    void poll()
    {
        ++polls_;
        if (shown_) draw(false);
    }

    /* The first estimate is done after `polls` polls, its fit took
     * `iterations` iterations: the rest of the work follows from them. */
    void firstDone(long iterations)
    {
        if (firstSeen_) return;
        firstSeen_ = true;
        if (work_.simexCalls > 0)
            expected_ = polls_ * work_.simexCalls;
        else
            expected_ = polls_ + work_.refits * iterations + work_.sandwichPolls;
    }

    void finish()
    {
        if (drawn_) fputs("\r\033[K", stderr);
        fflush(stderr);
    }

private:
    void draw(bool force)
    {
        auto now = std::chrono::steady_clock::now();
        long since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
        if (drawn_ && !force && since < REDRAW_MS) return;
        last_ = now;
        drawn_ = true;
        double fraction = expected_ > 0 ? static_cast<double>(polls_) / static_cast<double>(expected_) : 0.0;
        if (fraction > SHOWN_LIMIT) fraction = SHOWN_LIMIT;
        int filled = static_cast<int>(fraction * BAR_WIDTH);
        char bar[BAR_WIDTH + 1];
        for (int i = 0; i < BAR_WIDTH; ++i) bar[i] = i < filled ? '=' : i == filled ? '>' : ' ';
        bar[BAR_WIDTH] = '\0';
        if (expected_ > 0)
            fprintf(stderr, "\r%s [%s] %3d%%", work_.label.c_str(), bar,
                    static_cast<int>(fraction * 100.0));
        else
            fprintf(stderr, "\r%s [%s] fitting", work_.label.c_str(), bar);
        fflush(stderr);
    }

    Work work_;
    bool shown_;
    bool drawn_ = false;
    bool firstSeen_ = false;
    long polls_ = 0;
    long expected_ = 0;
    std::chrono::steady_clock::time_point last_{};
};

/* The first interrupt (Ctrl-C) during a run asks the plug-in to stop, so
 * that it ends with "User Break." at its next poll and the command can
 * remove what it had begun to write; a second one goes to the handler the
 * run found (the command's, which removes its temporary files and ends
 * it).  A signal handler may write nothing but a volatile sig_atomic_t,
 * which the compiler neither caches nor splits, so the handler sets
 * interrupted, and runPoll, which the plug-in calls before it reads the
 * host's break flag, raises breakFlag, the int the host table points at. */
volatile sig_atomic_t interrupted = 0;
int breakFlag = 0;
struct sigaction beforeRun;

extern "C" void runInterrupt(int)
{
    interrupted = 1;
    sigaction(SIGINT, &beforeRun, nullptr);
}

/* The run in progress, for the wrapped services (the table's members take
 * no context). */
struct Active {
    khost::Host *host = nullptr;
    Bar *bar = nullptr;
    bool echo = false;
};
Active active;

extern "C" int runPoll(void)
{
    if (interrupted != 0) breakFlag = 1;
    if (active.bar != nullptr) active.bar->poll();
    return active.host->poll();
}

/* The host's own services, under its guard: no exception may pass into
 * the plug-in (host.h). */
extern "C" int runSetLocal(const char *name, const char *value)
{
    return khost::serviceGuard(active.host, khost::HOST_NO_MEMORY, [&] {
        int rc = active.host->setLocal(name, value);
        if (active.bar != nullptr && name != nullptr && value != nullptr && strcmp(name, ITER_LOCAL) == 0)
            active.bar->firstDone(atol(value));
        return rc;
    });
}

extern "C" int runDisplay(const char *text)
{
    if (active.echo && text != nullptr) fputs(text, stderr);
    return khost::serviceGuard(active.host, khost::HOST_NO_MEMORY,
                               [&] { return active.host->display(text); });
}

/* The text of the last "Error: ..." line of the display. */
std::string errorLine(const std::string &display)
{
    size_t at = display.rfind(ERROR_PREFIX);
    if (at == std::string::npos) return "";
    size_t start = at + strlen(ERROR_PREFIX);
    size_t end = display.find('\n', start);
    return display.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

bool runOnTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

Runner::Runner(const std::string &pluginPath) : plugin_(pluginPath)
{
    HostServices *table = host_.table();
    table->hostPoll = runPoll;
    table->hostSetLocal = runSetLocal;
    table->hostDisplay = runDisplay;
    table->hostBreakFlag = &breakFlag;
    active.host = &host_;
    host_.attach(plugin_.api());
}

RunOutcome Runner::run(Layout layout, const Work &work, bool echo)
{
    host_.variables = std::move(layout.variables);
    host_.matrices = std::move(layout.matrices);
    Bar bar(work, !echo && !work.label.empty() && runOnTerminal());
    active.host = &host_;
    active.bar = &bar;
    active.echo = echo;
    interrupted = 0;
    breakFlag = 0;
    struct sigaction interrupt{};
    interrupt.sa_handler = runInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, &beforeRun);
    errno = 0;
    khost::CommandResult result = host_.run(layout.args);
    const int failedWith = errno;
    sigaction(SIGINT, &beforeRun, nullptr);
    active.bar = nullptr;
    active.echo = false;
    bar.finish();
    if (echo) fflush(stderr);

    RunOutcome outcome;
    outcome.status = atoi(result.status.c_str());
    /* the replicate file's fopen fails with ENOMEM when it cannot allocate
     * its stream, and the plug-in then reports the file */
    if (outcome.status == ZEL_ERR_OUT_OF_MEMORY || (outcome.status == ZEL_ERR_BOOT_FILE && failedWith == ENOMEM))
        throw std::bad_alloc();
    outcome.display = result.display();
    outcome.message = errorLine(outcome.display);
    outcome.locals = result.locals;
    outcome.locals.erase(STATUS_LOCAL);
    outcome.matrices = host_.matrices;
    return outcome;
}

long Runner::measure(Layout layout)
{
    host_.variables = std::move(layout.variables);
    host_.matrices = std::move(layout.matrices);
    active.host = &host_;
    active.bar = nullptr;
    active.echo = false;
    khost::CommandResult result = host_.run(layout.args);
    if (atoi(result.status.c_str()) == ZEL_ERR_OUT_OF_MEMORY) throw std::bad_alloc();
    return result.status == "0" ? result.polls : -1;
}

} // namespace kcli
