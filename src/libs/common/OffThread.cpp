/*
 * Runs work on a second thread while the caller spins an event loop. The worker's write to an
 * eventfd fires the notifier, which sets done and quits the loop; the caller then joins and
 * rethrows a stored exception.
 */
#include "OffThread.h"

#include "Interrupts.h"

#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

namespace Qel::Common {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

void RunOffThread(const std::function<void()>& work, QEventLoop::ProcessEventsFlags flags)
{
    const Descriptor ended{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (ended.fd < 0) {
        work();
        return;
    }
    QEventLoop loop;
    bool done = false;
    QSocketNotifier notifier(ended.fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        done = true;
        loop.quit();
    });
    std::exception_ptr failure;
    std::thread worker;
    try {
        const InterruptsBlocked blocked;
        worker = std::thread([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            // Nothing reads the count back, so the descriptor stays readable and wakes the loop
            // even when the work ends before exec starts.
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = write(ended.fd, &one, sizeof one);
        });
    } catch (const std::system_error&) {
        work(); // memory is short: the caller then waits as it would without a thread
        return;
    }
    // Again when something else ended the loop first (the application quitting).
    while (!done)
        loop.exec(flags);
    // Joined before failure is read: the worker writes it and uses other locals by reference.
    worker.join();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace Qel::Common
