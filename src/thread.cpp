/* thread.cpp -- the worker threads of the blocked passes.
 *
 * A pass is a number of tasks, each writing its own partial sums; which
 * thread runs a task never changes what it writes, so the result of a pass
 * does not depend on the number of threads.  The workers are started on
 * first use, kept waiting between passes and joined when the plug-in is
 * unloaded.  They run kernels only: they never talk to the host, never
 * allocate and never raise; everything they need is handed to them by the
 * calling thread, which takes part in every pass as worker 0.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "zel.h"

/* Threads used when KESTRA_THREADS does not say: the available cores, but
 * no more than this. */
static const int THREAD_DEFAULT_MAX = 16;

/* The most threads KESTRA_THREADS may ask for. */
static const int THREAD_MAX = 64;

/* Base of the KESTRA_THREADS number. */
static const int DECIMAL = 10;

namespace {

/* Set while this thread runs a task: a pass started from inside a task
 * runs inline on that thread, and the task must not poll the host. */
thread_local bool inTask = false;

/* Runs one task with inTask set. */
void runTask(ThreadTask task, void *context, int t, int worker)
{
    const bool outer = inTask;
    inTask = true;
    task(context, t, worker);
    inTask = outer;
}

/* The waiting workers and the pass they are given. */
struct ThreadPool {
    std::mutex lock;
    std::condition_variable wake; /* a new pass, or the end */
    std::condition_variable idle; /* the last worker of a pass is done */
    std::vector<std::thread> workers;
    unsigned long generation = 0; /* passes handed out so far */
    int taking = 0;               /* workers 1..taking run the current pass */
    int busy = 0;                 /* of those, still running */
    bool stopping = false;
    ThreadTask task = nullptr;
    void *context = nullptr;
    int tasks = 0;
    std::atomic<int> next{0}; /* the next task to take */

    ~ThreadPool() { stop(); }

    /* Runs tasks of the current pass as worker until none are left. */
    void work(int worker)
    {
        for (;;) {
            const int t = next.fetch_add(1, std::memory_order_relaxed);
            if (t >= tasks) return;
            runTask(task, context, t, worker);
        }
    }

    void loop(int worker)
    {
        unsigned long seen = 0;
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            if (worker > taking) continue;
            hold.unlock();
            work(worker);
            hold.lock();
            if (--busy == 0) idle.notify_one();
        }
    }

    /* Starts workers until there are count of them, or as many as the
     * system lets start.  Returns the number running. */
    int grow(int count)
    {
        while (static_cast<int>(workers.size()) < count) {
            const int worker = static_cast<int>(workers.size()) + 1;
            try {
                workers.emplace_back([this, worker] { loop(worker); });
            } catch (const std::system_error &) {
                break; /* no more threads: the pass runs on those there are */
            }
        }
        return static_cast<int>(workers.size());
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread &worker : workers) worker.join();
        workers.clear();
    }
};

ThreadPool pool;

} // namespace

/* Threads a pass may use; 0 until set or read from the environment. */
static int threadsWanted = 0;

static int threadDefault(void)
{
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) return 1;
    return cores < static_cast<unsigned>(THREAD_DEFAULT_MAX) ? static_cast<int>(cores)
                                                            : THREAD_DEFAULT_MAX;
}

/* threadSetCount -- the number of threads a pass may use: count, held to
 * 1..THREAD_MAX; 0 or less restores the default (the available cores, at
 * most THREAD_DEFAULT_MAX). */
void threadSetCount(int count)
{
    if (count <= 0)
        threadsWanted = threadDefault();
    else
        threadsWanted = count < THREAD_MAX ? count : THREAD_MAX;
}

/* threadReadEnvironment -- sets the count from the environment variable
 * KESTRA_THREADS: a whole number from 1 to THREAD_MAX (larger ones are held
 * at THREAD_MAX); anything else, or no variable, gives the default. */
void threadReadEnvironment(void)
{
    const char *text = getenv("KESTRA_THREADS");
    long count = 0;
    if (text != nullptr && text[0] != '\0') {
        char *end = nullptr;
        count = strtol(text, &end, DECIMAL);
        if (end == text || *end != '\0') count = 0;
    }
    threadSetCount(count > THREAD_MAX ? THREAD_MAX : static_cast<int>(count));
}

/* threadCount -- the number of threads a pass may use. */
int threadCount(void)
{
    if (threadsWanted == 0) threadSetCount(0);
    return threadsWanted;
}

/* threadInTask -- 1 while the calling thread runs a task of threadRun
 * (on a worker or as worker 0), else 0.  Code shared with the serial path
 * (the IRLS fit) skips its host polling when this is 1. */
int threadInTask(void)
{
    return inTask ? 1 : 0;
}

/* threadRunLed -- threadRun with the calling thread running lead(leadContext)
 * first, while the other threads start on the tasks, and then taking tasks
 * as worker 0: work that only the calling thread may do (or that feeds the
 * next pass) overlaps the pass.  lead must not raise, and it must not
 * touch what the tasks read or write.  lead may be nullptr.  With one
 * thread, or from inside a task, lead runs before the tasks. */
void threadRunLed(int tasks, int threads, ThreadTask task, void *context, void (*lead)(void *),
                  void *leadContext)
{
    /* while the calling thread leads, one more thread can take a task */
    const int busy = lead != nullptr ? tasks + 1 : tasks;
    if (threads > busy) threads = busy;
    if (inTask) {
        if (lead != nullptr) lead(leadContext);
        for (int t = 0; t < tasks; t++) task(context, t, 0);
        return;
    }
    if (threads <= 1) {
        if (lead != nullptr) lead(leadContext);
        for (int t = 0; t < tasks; t++) runTask(task, context, t, 0);
        return;
    }
    const int helpers = pool.grow(threads - 1) < threads - 1 ? static_cast<int>(pool.workers.size())
                                                             : threads - 1;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.task = task;
        pool.context = context;
        pool.tasks = tasks;
        pool.next.store(0, std::memory_order_relaxed);
        pool.taking = helpers;
        pool.busy = helpers;
        pool.generation++;
    }
    pool.wake.notify_all();
    if (lead != nullptr) lead(leadContext);
    pool.work(0);
    std::unique_lock<std::mutex> hold(pool.lock);
    pool.idle.wait(hold, [] { return pool.busy == 0; });
}

/* threadRun -- runs task(context, t, worker) for t = 0 .. tasks - 1 on at
 * most threads threads, the calling thread being worker 0 and the others
 * 1 .. threads - 1; returns when every task is done.  Tasks are taken in
 * order of t by whichever worker is free, so a task must write only what
 * belongs to it (and to its worker's scratch).  threads <= 1 runs every
 * task on the calling thread, in order, without touching the workers; so
 * does a call made from inside a task (a pass nested in a replicate fit),
 * its tasks all taking the caller's worker number. */
void threadRun(int tasks, int threads, ThreadTask task, void *context)
{
    threadRunLed(tasks, threads, task, context, nullptr, nullptr);
}
