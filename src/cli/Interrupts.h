#pragma once

#include "common/Interrupts.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace SpectrelBand {

// The signals that interrupt the command, and the guard that keeps them
// from threads started while it lives, so that only the main thread sees
// them and the others' system calls are not cut short.
using Qel::Common::InterruptsBlocked;
using Qel::Common::InterruptSignals;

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

// What an interrupt means to the command: Ctrl+C and termination reach the
// main thread's event loop through a pipe, since a signal handler may do
// little more than write to one. The main thread only watches; loading,
// processing and saving run on threads that keep the signals blocked, so
// that their system calls are not cut short. Until an output is opened
// nothing is on disk and the process may end at once; a write under way is
// asked to stop at its next block, or has reached its commit and finishes.
class Interrupts {
public:
    static constexpr int kExitStatus = 130;

    // Makes the pipe. Throws QelException when it cannot.
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    // The process's one object, taking SIGINT and SIGTERM from the first call
    // on, with SIGPIPE ignored. Never destroyed: a signal may come at exit.
    static Interrupts& CatchSignals();

    // What the signal handler does; async-signal-safe. Tests call it to
    // interrupt a run in the process.
    void Request();

    // Readable once an interrupt has come; for the main thread's notifier.
    int Fd() const { return pipe_[0]; }

    // An interrupt has come (or lies pending while every thread blocks it),
    // served or not; the write's stop check. A caller that does not block
    // the signals has a waiting one handed to its handler by the look.
    bool Pending() const;

    // The saving thread, before it opens an output: false when an interrupt
    // is being served, and then nothing may be written. EndWrite closes the
    // window again; a caller that never closes it leaves the outcome of a
    // later interrupt to the write.
    bool BeginWrite();
    void EndWrite();

    // The main thread, on Fd(): drains the pipe. True when no write is under
    // way: none will begin from now on and the caller ends the process. False
    // when one is and `waitForWrite` is not set: that write stops at its next
    // block, or has reached its commit and finishes. With `waitForWrite` it
    // waits for the write to end and is always true.
    bool Serve(bool waitForWrite);

    // Held while a stage line is written; EndNothingWritten takes it for good,
    // so that no such line follows its own.
    std::mutex& Lines() { return lines_; }

    // A partial line (a terminal's progress) ends standard error, which the
    // interrupt's line first ends.
    void SetLineOpen(bool open) { lineOpen_ = open; }

    // "spectrel-band: interrupted; nothing was written" on standard error,
    // without stdio, whose lock another thread may hold when the process ends.
    void SayNothingWritten() const;
    // Says so and ends the process with kExitStatus, the other threads
    // wherever they are.
    [[noreturn]] void EndNothingWritten();

private:
    enum class Disk { untouched, writing, leaving };

    int pipe_[2] = {-1, -1};
    // Set by the handler itself, before the byte, so that a write on another
    // thread sees an interrupt at its next block however late the main
    // thread runs, and still sees it once the byte is drained.
    std::atomic<bool> signalled_{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
    std::atomic<bool> lineOpen_{false};
    std::mutex diskMutex_;
    std::condition_variable writeEnded_;
    Disk disk_ = Disk::untouched;
    std::mutex lines_;
};

} // namespace SpectrelBand
