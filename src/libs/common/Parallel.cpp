#include "Parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Qel::Common {

int UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return (int)std::max(1u, std::thread::hardware_concurrency());
}

namespace {

std::atomic<int> requestedThreads{0};
std::atomic<bool> threadsFixed{false};

} // namespace

bool LimitParallelThreads(int threads)
{
    if (threadsFixed)
        return false;
    requestedThreads = std::max(1, threads);
    // Seen by ParallelThreads unless it fixed the count first, which this
    // load then sees (both sequentially consistent).
    return !threadsFixed;
}

int ParallelThreads()
{
    static const int threads = [] {
        threadsFixed = true;
        const int cores = UsableCores();
        const int requested = requestedThreads;
        return requested > 0 ? std::min(requested, cores) : cores;
    }();
    return threads;
}

int ParallelWorkers(int chunkCount) { return std::max(1, std::min(ParallelThreads(), chunkCount)); }

namespace {

// Worker threads kept for the life of the process: starting and joining
// threads on every parallel step cost more than the step on small images.
// Tasks are taken first come, first served, so calls from several threads
// share the cores.
class Pool {
public:
    static Pool& Instance()
    {
        // Never destroyed: a thread still inside a step at exit must not find
        // its pool gone; the threads end with the process.
        static Pool* pool = new Pool(ParallelThreads());
        return *pool;
    }

    // Queues `count` calls of task(i), all or none; false when no worker
    // could be started. Threads are started as steps first need them, so a
    // process that only ever runs small steps keeps few (each holds a stack
    // and a malloc arena, which count against an address-space limit).
    bool Run(int count, const std::function<void(int)>& task)
    {
        std::lock_guard lock(mutex_);
        Grow(std::min(count, limit_));
        if (threads_ == 0)
            return false;
        int queued = 0;
        try {
            for (; queued < count; ++queued)
                queue_.push_back([&task, i = queued] { task(i); });
        } catch (...) {
            // No worker can have taken one: the lock is held.
            queue_.erase(queue_.end() - queued, queue_.end());
            throw;
        }
        wake_.notify_all();
        return true;
    }

    static bool OnWorker() { return onWorker_; }

private:
    explicit Pool(int limit) : limit_(limit) { }

    void Grow(int wanted)
    {
        // Workers take no asynchronous signals: those are for the threads
        // that wait for them.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        struct Restore {
            sigset_t* old;
            ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
        } restore{&old};
        try {
            for (; threads_ < wanted; ++threads_)
                std::thread([this] { Serve(); }).detach();
        } catch (const std::system_error&) {
            // Fewer threads than cores still share the work.
            limit_ = threads_;
        }
    }

    void Serve()
    {
        onWorker_ = true;
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    int limit_;
    int threads_ = 0;
    static thread_local bool onWorker_;
};

thread_local bool Pool::onWorker_ = false;

} // namespace

bool ParallelChunks(int chunkCount, const std::function<void(int, int)>& work, const std::function<bool(int)>& poll)
{
    if (chunkCount <= 0)
        return !poll || poll(0);

    // A step inside a step runs on its own thread: its workers may all be
    // busy with the outer step, which waits for it.
    if (Pool::OnWorker()) {
        for (int c = 0; c < chunkCount; ++c) {
            if (poll && !poll(c))
                return false;
            work(c, 0);
        }
        return !poll || poll(chunkCount);
    }

    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<bool> abort{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr failure;
    const int threads = ParallelWorkers(chunkCount);
    // Changed under the mutex; atomic as well so that the last decrement is
    // seen to happen before the return even where a timed wait is opaque to
    // the thread checker.
    std::atomic<int> running{threads};

    auto run = [&](int worker) {
        try {
            for (int c; !abort.load(std::memory_order_relaxed) && (c = next.fetch_add(1)) < chunkCount;) {
                work(c, worker);
                done.fetch_add(1, std::memory_order_release);
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure)
                failure = std::current_exception();
            abort = true;
        }
        // Under the lock, which the waiter holds while it reads the count: it
        // cannot return, and destroy the mutex, while this thread uses it.
        std::lock_guard lock(mutex);
        if (running.fetch_sub(1, std::memory_order_acq_rel) == 1)
            finished.notify_all();
    };

    const std::function<void(int)> task = run;
    if (!Pool::Instance().Run(threads, task)) {
        running = 1;
        run(0);
    }

    bool stopped = false;
    {
        std::unique_lock lock(mutex);
        while (running.load(std::memory_order_acquire) > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(10));
            if (poll && !stopped && running.load(std::memory_order_acquire) > 0) {
                lock.unlock();
                if (!poll(done.load(std::memory_order_acquire))) {
                    stopped = true;
                    abort = true;
                }
                lock.lock();
            }
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    if (stopped)
        return false;
    return !poll || poll(done.load());
}

void ParallelRows(int rows, const std::function<void(int)>& rowWork)
{
    constexpr int kRows = 64;
    ParallelChunks((rows + kRows - 1) / kRows, [&](int chunk, int) {
        const int end = std::min(rows, (chunk + 1) * kRows);
        for (int y = chunk * kRows; y < end; ++y)
            rowWork(y);
    });
}

} // namespace Qel::Common
