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
// WaitStart() and runs one pass per Start():
//
//     while (t.WaitStart()) { guard calling t.Complete() at scope exit; ...pass...; }
//
// Messages posted by the worker reach `callback` on the thread of
// `syncObject` (through its event loop), one call per message, in posting
// order, as long as the sync object exists.
//
// Passes: every Start() opens a new pass, free of any earlier stop. Stop()
// marks the current pass (and so every earlier one) as stopped; from then on
// IsStopRequested() is true for the worker in that pass, posts of that pass
// are no longer delivered (also those already queued: the check is made on the
// UI thread when a message is delivered), and a worker waiting in
// InvokeMainAndWaitInfinite() is released. Start() may follow Stop() before
// the stopped pass has reached Complete(): the worker then begins the new pass
// as soon as it completes the old one.
//
// Errors: a QelException posted as a message, and any exception that leaves
// the body during a pass that was not stopped, reach the callback as an empty
// GetMsg() with IsError() true, after the error reporter (SetErrorReporter)
// has been given the message on the UI thread. After an exception left the
// body during a pass, the body is run again, so later passes are served; an
// exception outside any pass is reported and ends the worker.
//
// Termination: TerminateThread() wakes every wait of the worker, makes
// IsStopRequested() true and WaitStart() false, and joins the thread. From
// then on no message is delivered.
class QelThread {
public:
    using Callback = std::function<void()>;
    using ErrorReporter = std::function<void(const std::string& message)>;

    // priority: 0 lowest .. 4 highest, 2 normal; stored as a hint only (the
    // worker runs at the process's normal priority). yieldTimeMs: the longest
    // a waiting worker goes before it checks its conditions again, besides
    // being woken at once by Start, Stop and termination (<= 0: only when
    // woken). Throws QelException for an empty body, a null sync object or a
    // priority outside 0..4. An empty callback drops every message.
    QelThread(std::string name, std::function<void()> body, int priority, std::int32_t yieldTimeMs, Callback callback,
              QObject* syncObject);
    // Terminates and joins the worker if that has not happened yet.
    ~QelThread();
    QelThread(const QelThread&) = delete;
    QelThread& operator=(const QelThread&) = delete;

    // UI side.
    void Activate(); // starts the thread, once; throws QelException if already active or terminated
    // Opens a new pass. Throws QelException when not active, after termination,
    // or while the current pass is waiting to begin or running and not stopped.
    void Start();
    // Stops the current pass, if any, and returns at once. Throws QelException
    // before Activate; does nothing after termination.
    void Stop();
    void TerminateThread(); // ends the worker, also during a pass, and joins it; idempotent; also before Activate
    void SetErrorReporter(ErrorReporter reporter); // on the UI thread; default writes to stderr

    // Inside the callback only (on the sync object's thread).
    std::any GetMsg() const; // the message being delivered; empty for an error
    bool IsError() const; // true while an error is being delivered
    std::string ErrorMessage() const; // the error's message while IsError()

    // Worker side.
    bool WaitStart(); // ends a pass still open, then blocks until a pass starts (true) or termination (false)
    void Complete(); // ends the current pass; nothing when none is open
    bool IsStopRequested() const; // the current pass was stopped, or the thread is terminating; any thread
    void InvokeMain(std::any message); // posts; returns at once; any thread
    // Posts and returns once the callback has handled it, or the message was
    // dropped, its pass stopped, or the thread terminated. Throws QelException
    // when called on the sync object's thread (it would never return).
    void InvokeMainAndWaitInfinite(std::any message);

    const std::string& Name() const;
    int Priority() const;
    std::int32_t YieldTimeMs() const;

    // While one lives on a thread, the messages of every QelThread whose sync
    // object lives there stay queued; once the last one there ends they are
    // delivered in their order. For a wait that keeps the event loop running
    // (to paint) but must not run the callbacks. Waits in
    // InvokeMainAndWaitInfinite last until the delivery.
    class DeliveryHold {
    public:
        DeliveryHold();
        ~DeliveryHold();
        DeliveryHold(const DeliveryHold&) = delete;
        DeliveryHold& operator=(const DeliveryHold&) = delete;
    };

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace Qel::Common
