#pragma once

#include <pthread.h>
#include <signal.h>

namespace Qel::Common {

// SIGINT and SIGTERM, the signals that interrupt a process.
inline sigset_t InterruptSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Blocks SIGINT and SIGTERM on this thread while it lives, so that threads
// started meanwhile inherit a mask without them; restores the mask it found.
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

} // namespace Qel::Common
