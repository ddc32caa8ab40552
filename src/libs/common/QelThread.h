#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QObject;

namespace Qel::Common {

// The worker thread object: one thread that runs `body`, which loops on
// WaitStart() and runs one pass per Start(). Messages posted by the worker
// reach `callback` on the thread of `syncObject` (through its event loop),
// one call per message, in posting order.
//
// Passes: every Start() opens a new pass. Stop() marks the current pass as
// stopped; from then on IsStopRequested() is true for the worker, posts of
// that pass are no longer delivered (also those already queued), and a
// worker waiting in InvokeMainAndWaitInfinite() is released.
//
// Errors: a QelException posted as a message, and any exception that leaves
// the body, reach the callback as an empty GetMsg() with IsError() true,
// after the error reporter (SetErrorReporter) has been given the message.
// After an exception left the body, the body is run again, so later passes
// are served.
class QelThread {
public:
    using Callback = std::function<void()>;
    using ErrorReporter = std::function<void(const std::string& message)>;

    // priority: 0 lowest .. 4 highest, 2 normal (a hint; ignored where the
    // system does not allow it). yieldTimeMs: the longest the worker may go
    // without seeing a termination while it waits (a bound on waits, not a
    // sleep).
    QelThread(std::string name, std::function<void()> body, int priority, std::int32_t yieldTimeMs,
              Callback callback, QObject* syncObject);
    // Terminates and joins the worker if that has not happened yet.
    ~QelThread();
    QelThread(const QelThread&) = delete;
    QelThread& operator=(const QelThread&) = delete;

    // UI side.
    void Activate();            // starts the thread, once; throws QelException if already active or terminated
    void Start();               // opens a new pass; throws QelException when not active or terminated
    void Stop();                // stops the current pass; returns at once; throws QelException when not active
    void TerminateThread();     // ends the worker, also during a pass, and joins it; idempotent
    void SetErrorReporter(ErrorReporter reporter); // before Activate; default writes to stderr

    // Inside the callback only.
    std::any GetMsg() const;    // the message being delivered; empty for an error
    bool IsError() const;       // true while an error is being delivered
    std::string ErrorMessage() const; // the error's message while IsError()

    // Worker side.
    bool WaitStart();           // blocks until a pass starts (true) or termination (false)
    void Complete();            // ends the current pass
    bool IsStopRequested() const; // the current pass was stopped, or the thread is terminating
    void InvokeMain(std::any message);                 // posts; returns at once
    void InvokeMainAndWaitInfinite(std::any message);  // posts; returns once handled, dropped, stopped or terminated

    const std::string& Name() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Qel::Common
