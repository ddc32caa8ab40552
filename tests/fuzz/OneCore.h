#pragma once

#include <sched.h>
#include <unistd.h>

// One core per fuzzing process: the code under test spreads its rows over
// every core it may use, and threads that all bump the same coverage
// counters run many times slower than one.
inline void KeepToOneCore()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    int pick = (int)(getpid() % CPU_COUNT(&allowed));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && pick-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}
