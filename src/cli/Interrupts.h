#pragma once

#include <pthread.h>
#include <signal.h>

namespace SpectrelBand {

// Threads started while this lives inherit a mask that blocks SIGINT and
// SIGTERM, so that only the main thread sees them and the others' system
// calls are not cut short.
class InterruptsBlocked {
public:
    InterruptsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    sigset_t old_;
};

} // namespace SpectrelBand
