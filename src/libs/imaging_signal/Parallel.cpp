/*
 * Runs numbered chunks of work on threads started for each call, while the calling thread waits
 * and polls. Workers draw chunk numbers from a shared counter until it runs out or the abort flag
 * is set, by a chunk that threw or a poll that returned false. The caller joins them before it
 * rethrows the first exception or returns.
 */
#include "Parallel.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Qel::SignalProcess {

int UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return (int)std::max(1u, std::thread::hardware_concurrency());
}

int ParallelWorkers(int chunkCount)
{
    // Counted once, so a later change of the affinity goes unseen.
    static const int cores = UsableCores();
    return std::max(1, std::min(cores, chunkCount));
}

bool ParallelChunks(int chunkCount, const std::function<void(int, int)>& work, const std::function<bool(int)>& poll)
{
    if (chunkCount <= 0)
        return !poll || poll(0);

    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::atomic<bool> abort{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::exception_ptr failure;
    const int threads = ParallelWorkers(chunkCount);
    int running = threads;

    auto run = [&](int worker) {
        try {
            // Each fetch_add gives a different number, so no chunk runs twice; abort is checked
            // only between chunks, so one already begun runs on.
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
        std::lock_guard lock(mutex);
        if (--running == 0)
            finished.notify_all();
    };

    std::vector<std::jthread> pool;
    pool.reserve((std::size_t)threads);
    try {
        for (int t = 0; t < threads; ++t)
            pool.emplace_back(run, t);
    } catch (...) {
        // Could not start every thread: the ones that run still finish the work.
        std::lock_guard lock(mutex);
        // With 8 wanted and 5 started this takes off 3, without which the count would never reach
        // 0 and the wait below never end.
        running -= threads - (int)pool.size();
        if (pool.empty())
            throw;
    }

    bool stopped = false;
    {
        std::unique_lock lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(10));
            if (poll && !stopped && running > 0) {
                // Unlocked so that workers can finish while poll runs.
                lock.unlock();
                if (!poll(done.load(std::memory_order_acquire))) {
                    stopped = true;
                    abort = true;
                }
                lock.lock();
            }
        }
    }
    pool.clear();
    // An exception wins over a stop by poll.
    if (failure)
        std::rethrow_exception(failure);
    if (stopped)
        return false;
    return !poll || poll(done.load());
}

void ParallelRows(int rows, const std::function<void(int)>& rowWork)
{
    // 130 rows make (130 + 63) / 64 = 3 chunks, the last with rows 128 and 129.
    constexpr int kRows = 64;
    ParallelChunks((rows + kRows - 1) / kRows, [&](int chunk, int) {
        const int end = std::min(rows, (chunk + 1) * kRows);
        for (int y = chunk * kRows; y < end; ++y)
            rowWork(y);
    });
}

} // namespace Qel::SignalProcess
