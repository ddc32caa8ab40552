#include "QelThread.h"

#include "QelException.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace Qel::Common {

namespace {

constexpr const char* kNoMemory = "Not enough memory to complete the run.";
constexpr const char* kUnknownError = "Unknown error";

// What the callback reads while one message is delivered.
struct Delivery {
    const std::any* message;
    bool error;
    std::string errorMessage;
};

// Linux limits thread names to 15 bytes; cut on a UTF-8 character boundary.
std::string ThreadName(const std::string& name)
{
    std::size_t n = std::min<std::size_t>(name.size(), 15);
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
    return name.substr(0, n);
}

} // namespace

struct QelThread::State {
    State(std::string name_, std::function<void()> body_, int priority_, std::int32_t yieldTimeMs_, Callback callback_)
        : name(std::move(name_)), body(std::move(body_)), priority(priority_), yieldTimeMs(yieldTimeMs_),
          callback(std::move(callback_))
    {
    }

    const std::string name;
    const std::function<void()> body;
    const int priority;
    const std::int32_t yieldTimeMs;
    const Callback callback;
    ErrorReporter reporter; // UI thread

    std::mutex mutex;
    std::condition_variable wake;
    // Under mutex.
    std::uint64_t startedPass = 0; // the last pass opened by Start (0: none)
    bool passOpen = false; // the worker is inside currentPass
    // Written under mutex (so that waits see every change), read anywhere.
    std::atomic<std::uint64_t> currentPass{0}; // the last pass the worker took
    std::atomic<std::uint64_t> stoppedUpTo{0}; // every pass up to this one is stopped
    std::atomic<bool> terminated{false};
    std::atomic<bool> activated{false};

    std::mutex threadMutex; // guards `thread` (start and join)
    std::thread thread;

    const Delivery* delivery = nullptr; // UI thread only

    // A wait of InvokeMainAndWaitInfinite; `done` under mutex.
    struct Ticket {
        bool done = false;
    };
    struct Item {
        std::uint64_t pass;
        std::any message;
        std::shared_ptr<Ticket> ticket;
    };
    // Messages travel in this queue, under `mutex`. The event posted for each
    // only says that one is waiting, so that the whole hand-over between the
    // threads is plain C++ synchronisation (which also lets ThreadSanitizer
    // follow it). Each event delivers the front item: events and items are
    // in the same order, also when a hold has the events posted again.
    std::deque<Item> queue;

    // Lives in the sync object's thread and delivers one queued message per
    // event it receives.
    class Relay final : public QObject {
    public:
        explicit Relay(std::weak_ptr<State> state) : state_(std::move(state)) { }
        bool event(QEvent* e) override
        {
            if (e->type() == DeliverEvent() && HoldDepth() > 0) {
                Held().push_back(state_); // posted again when the hold ends
                return true;
            }
            if (const auto s = state_.lock(); s && s->DeliverFor(e))
                return true;
            return QObject::event(e);
        }

    private:
        std::weak_ptr<State> state_;
    };
    Relay* relay = nullptr; // set before the worker starts
    QPointer<QObject> syncGuard; // UI thread only: nothing is delivered once the sync object is gone

    static QEvent::Type DeliverEvent()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    // Holds of this thread (DeliveryHold), and the states whose events
    // arrived meanwhile, one entry an event, in their order.
    static int& HoldDepth()
    {
        thread_local int depth = 0;
        return depth;
    }
    static std::vector<std::weak_ptr<State>>& Held()
    {
        thread_local std::vector<std::weak_ptr<State>> held;
        return held;
    }

    ~State()
    {
        if (relay && relay->thread() == QThread::currentThread())
            delete relay;
        else if (relay)
            relay->deleteLater();
    }

    bool Stopped(std::uint64_t pass) const { return pass != 0 && pass <= stoppedUpTo.load(); }
    bool Dropped(std::uint64_t pass) const { return terminated.load() || Stopped(pass); }

    template <class Pred> void WaitUntil(std::unique_lock<std::mutex>& lock, Pred pred)
    {
        if (yieldTimeMs > 0) {
            while (!pred())
                wake.wait_for(lock, std::chrono::milliseconds(yieldTimeMs));
        } else {
            wake.wait(lock, pred);
        }
    }

    void SetTerminated()
    {
        std::deque<Item> dropped;
        {
            std::lock_guard lock(mutex);
            terminated.store(true);
            dropped.swap(queue);
        }
        wake.notify_all();
    }

    // Queues `message` of `pass` for the sync object's thread; false when it
    // was dropped at once. Any thread.
    bool Post(std::uint64_t pass, std::any message, std::shared_ptr<Ticket> ticket)
    {
        auto event = std::make_unique<QEvent>(DeliverEvent());
        {
            std::lock_guard lock(mutex);
            if (Dropped(pass))
                return false;
            queue.push_back({pass, std::move(message), std::move(ticket)});
        }
        QCoreApplication::postEvent(relay, event.release());
        return true;
    }

    // On the sync object's thread: delivers the front item for event `e`;
    // false when `e` is not one of ours (or termination cleared the queue).
    bool DeliverFor(const QEvent* e)
    {
        if (e->type() != DeliverEvent())
            return false;
        Item item;
        {
            std::lock_guard lock(mutex);
            if (queue.empty())
                return false;
            item = std::move(queue.front());
            queue.pop_front();
        }
        struct Release {
            State& s;
            const std::shared_ptr<Ticket>& ticket;
            ~Release()
            {
                if (!ticket)
                    return;
                {
                    std::lock_guard lock(s.mutex);
                    ticket->done = true;
                }
                s.wake.notify_all();
            }
        } release{*this, item.ticket};
        if (syncGuard)
            Deliver(item.pass, item.message);
        return true;
    }

    // On the sync object's thread. The stop and termination checks are made
    // here, so that nothing of a stopped pass runs once Stop has returned.
    void Deliver(std::uint64_t pass, const std::any& message)
    {
        if (Dropped(pass))
            return;
        if (const auto* error = std::any_cast<QelException>(&message)) {
            const std::string text = error->Message();
            Report(text);
            if (Dropped(pass)) // the reporter may have run a nested event loop
                return;
            const std::any none;
            Call(Delivery{&none, true, text});
            return;
        }
        Call(Delivery{&message, false, {}});
    }

    void Call(const Delivery& d)
    {
        if (!callback)
            return;
        // Saved and restored: a callback that opens a dialog runs a nested
        // event loop in which further messages are delivered.
        struct Scope {
            const Delivery*& slot;
            const Delivery* saved;
            ~Scope() { slot = saved; }
        } scope{delivery, delivery};
        delivery = &d;
        // An exception must not cross the event loop.
        try {
            callback();
        } catch (const std::bad_alloc&) {
            Report(kNoMemory);
        } catch (const std::exception& e) {
            Report(e.what());
        } catch (...) {
            Report(kUnknownError);
        }
    }

    void Report(const std::string& text) const
    {
        try {
            if (reporter) {
                reporter(text);
                return;
            }
        } catch (...) {
        }
        std::cerr << name << ": " << text << std::endl;
    }

    void EndPass()
    {
        std::lock_guard lock(mutex);
        passOpen = false;
    }

    static void Run(const std::shared_ptr<State>& self)
    {
        const std::string shortName = ThreadName(self->name);
        if (!shortName.empty())
            pthread_setname_np(pthread_self(), shortName.c_str());

        for (;;) {
            const std::uint64_t before = self->currentPass.load();
            std::string error;
            try {
                self->body();
                self->EndPass();
                return;
            } catch (const std::bad_alloc&) {
                error = kNoMemory;
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = kUnknownError;
            }
            // Reported before the pass ends, so that the report precedes
            // anything a next pass posts; nothing when the pass was stopped.
            const std::uint64_t pass = self->currentPass.load();
            self->Post(pass, std::any(QelException(error)), nullptr);
            self->EndPass();
            // Out of a pass the body would only throw again: end instead of spinning.
            if (self->terminated.load() || pass == before)
                return;
        }
    }
};

QelThread::QelThread(std::string name, std::function<void()> body, int priority, std::int32_t yieldTimeMs,
                     Callback callback, QObject* syncObject)
{
    if (!body)
        throw QelException("The worker thread needs a body.");
    if (!syncObject)
        throw QelException("The worker thread needs an object to deliver its messages to.");
    if (priority < 0 || priority > 4)
        throw QelException("The worker thread's priority must lie between 0 and 4.");
    state_ = std::make_shared<State>(std::move(name), std::move(body), priority, yieldTimeMs, std::move(callback));
    state_->syncGuard = syncObject;
    state_->relay = new State::Relay(state_);
    if (syncObject->thread() != state_->relay->thread())
        state_->relay->moveToThread(syncObject->thread());
}

QelThread::~QelThread()
{
    state_->SetTerminated();
    std::lock_guard lock(state_->threadMutex);
    if (!state_->thread.joinable())
        return;
    if (state_->thread.get_id() == std::this_thread::get_id())
        state_->thread.detach(); // destroyed by its own body; the thread keeps the state alive
    else
        state_->thread.join();
}

void QelThread::Activate()
{
    std::lock_guard lock(state_->threadMutex);
    if (state_->terminated.load())
        throw QelException("The worker thread has ended and cannot be activated again.");
    if (state_->activated.load())
        throw QelException("The worker thread is already active.");
    try {
        state_->thread = std::thread([self = state_] { State::Run(self); });
    } catch (const std::system_error& e) {
        throw QelException(std::string("Cannot start the worker thread: ") + e.what());
    }
    state_->activated.store(true);
}

void QelThread::Start()
{
    State& s = *state_;
    if (!s.activated.load())
        throw QelException("The worker thread has not been activated.");
    if (s.terminated.load())
        throw QelException("The worker thread has ended.");
    {
        std::lock_guard lock(s.mutex);
        const bool busy = s.startedPass > s.currentPass.load() || s.passOpen;
        if (busy && !s.Stopped(s.startedPass))
            throw QelException("A run is already in progress.");
        ++s.startedPass;
    }
    s.wake.notify_all();
}

void QelThread::Stop()
{
    State& s = *state_;
    if (!s.activated.load())
        throw QelException("The worker thread has not been activated.");
    {
        std::lock_guard lock(s.mutex);
        s.stoppedUpTo.store(s.startedPass);
    }
    s.wake.notify_all();
}

void QelThread::TerminateThread()
{
    state_->SetTerminated();
    std::lock_guard lock(state_->threadMutex);
    // Called from the body itself: the join is left to the destructor.
    if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id())
        state_->thread.join();
}

void QelThread::SetErrorReporter(ErrorReporter reporter) { state_->reporter = std::move(reporter); }

std::any QelThread::GetMsg() const
{
    const Delivery* d = state_->delivery;
    return d && !d->error ? *d->message : std::any{};
}

bool QelThread::IsError() const { return state_->delivery && state_->delivery->error; }

std::string QelThread::ErrorMessage() const
{
    const Delivery* d = state_->delivery;
    return d && d->error ? d->errorMessage : std::string{};
}

bool QelThread::WaitStart()
{
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.passOpen = false;
    s.WaitUntil(lock, [&] { return s.terminated.load() || s.startedPass > s.currentPass.load(); });
    if (s.terminated.load())
        return false;
    // Passes opened and stopped meanwhile are skipped: only the latest can be live.
    s.currentPass.store(s.startedPass);
    s.passOpen = true;
    return true;
}

void QelThread::Complete() { state_->EndPass(); }

bool QelThread::IsStopRequested() const { return state_->Dropped(state_->currentPass.load()); }

void QelThread::InvokeMain(std::any message) { state_->Post(state_->currentPass.load(), std::move(message), nullptr); }

void QelThread::InvokeMainAndWaitInfinite(std::any message)
{
    State& s = *state_;
    if (s.relay->thread() == QThread::currentThread())
        throw QelException("InvokeMainAndWaitInfinite was called on the thread that would handle the message.");
    const std::uint64_t pass = s.currentPass.load();
    const auto ticket = std::make_shared<State::Ticket>();
    if (!s.Post(pass, std::move(message), ticket))
        return;
    std::unique_lock lock(s.mutex);
    s.WaitUntil(lock, [&] { return ticket->done || s.Dropped(pass); });
}

QelThread::DeliveryHold::DeliveryHold() { ++State::HoldDepth(); }

QelThread::DeliveryHold::~DeliveryHold()
{
    if (--State::HoldDepth() > 0)
        return;
    std::vector<std::weak_ptr<State>> held;
    held.swap(State::Held());
    for (const std::weak_ptr<State>& weak : held)
        if (const auto s = weak.lock())
            QCoreApplication::postEvent(s->relay, new QEvent(State::DeliverEvent()));
}

const std::string& QelThread::Name() const { return state_->name; }

int QelThread::Priority() const { return state_->priority; }

std::int32_t QelThread::YieldTimeMs() const { return state_->yieldTimeMs; }

} // namespace Qel::Common
