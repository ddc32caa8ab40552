#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace SpectrelBand {

// SIGINT and SIGTERM, the signals that interrupt the command.
inline sigset_t InterruptSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Threads started while this lives inherit a mask that blocks SIGINT and
// SIGTERM, so that only the main thread sees them and the others' system
// calls are not cut short.
class InterruptsBlocked {
public:
    InterruptsBlocked()
    {
        const sigset_t set = InterruptSignals();
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t old_;
};

// SIGINT or SIGTERM is pending for this thread or the process, raised while
// every thread that could take it was blocking it or had not yet run the
// handler. sigpending shows only what the caller blocks, so both are blocked
// for the look; a caller that does not block them has a waiting one handed to
// its handler at once when its mask comes back.
inline bool InterruptSignalPending()
{
    const sigset_t interrupts = InterruptSignals();
    sigset_t old, pending;
    sigemptyset(&pending);
    pthread_sigmask(SIG_BLOCK, &interrupts, &old);
    const bool waiting =
        sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return waiting;
}

// Ends the process at once with `status`, the other threads wherever they
// are, by the system call that _exit makes. ThreadSanitizer's _exit first
// sleeps a second while the other threads run on (a load then finished and
// printed its line after the interrupt's last one) and reports a thread that
// has ended unjoined as a leak, ending with status 66 instead.
[[noreturn]] inline void EndProcessNow(int status)
{
    for (;;)
        syscall(SYS_exit_group, status);
}

} // namespace SpectrelBand
