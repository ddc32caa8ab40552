/*
 * Drives a QelThread worker from the UI thread, which is the thread the tests run on. The
 * fixture's worker loops on WaitStart, runs the test's pass function and calls Complete; what the
 * pass sends reaches OnMessage on the UI thread, which records it in order. Messages arrive only
 * while the test handles events, through PumpUntil or Drain, and many tests rely on this to keep
 * messages queued at a chosen moment. Gates and atomics carry signals between the threads, while
 * the recorded vectors belong to the UI thread alone.
 */
#include "libs/common/QelException.h"
#include "libs/common/QelThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <gtest/gtest.h>

#include "PumpUntil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Qel::Common::QelException;
using Qel::Common::QelThread;

namespace {

enum class Phase : std::uint8_t { forward = 0, inverse = 1 };
enum class Channel : std::uint8_t { r = 0, g = 1, b = 2 };

// A message as text, so that both its type and its value are compared.
std::string Describe(const std::any& m)
{
    if (!m.has_value())
        return "none";
    // The pointer form of any_cast gives null for another type instead of throwing, so the checks
    // fall through until one fits. The type must match exactly: an std::int32_t of 1 gives "int
    // 1", Channel::g gives "channel 1".
    if (const auto* v = std::any_cast<std::int32_t>(&m))
        return "int " + std::to_string(*v);
    if (const auto* v = std::any_cast<bool>(&m))
        return *v ? "bool true" : "bool false";
    if (const auto* v = std::any_cast<Phase>(&m))
        return "phase " + std::to_string((int)*v);
    if (const auto* v = std::any_cast<Channel>(&m))
        return "channel " + std::to_string((int)*v);
    if (const auto* v = std::any_cast<std::string>(&m))
        return "text " + *v;
    return std::string("other ") + m.type().name();
}

// Delivers everything already queued for the UI thread.
void Drain() { QCoreApplication::sendPostedEvents(); }

// A one-shot signal between the threads.
class Gate {
public:
    void Open()
    {
        {
            // Set under the mutex, so a waiter cannot check the flag, miss the change and then
            // sleep through the notification.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // False after 10 seconds without a signal, so that a lost one fails the test instead of
    // hanging it. The gate never shuts again, so a later Wait returns at once.
    bool Wait()
    {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return open_; });
    }
    bool IsOpen()
    {
        std::lock_guard lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The worker side of a test waits for the UI's Stop (or termination).
void WaitForStop(const QelThread& t)
{
    while (!t.IsStopRequested())
        std::this_thread::yield();
}

// A copy of what the worker object showed during one callback, because GetMsg has nothing to give
// once the callback is over.
struct Received {
    std::string message;
    bool error;
    std::string errorMessage;
};

struct Reported {
    std::string message;
    std::size_t callbacksBefore; // callbacks that had run when the reporter was called
};

// Holds one worker and what it reports. A test calls Make, then Start, and handles events until
// the message it waits for has come.
class QelThreadTest : public testing::Test {
protected:
    using Pass = std::function<void(QelThread&, int passNumber)>;

    // The body is the usual loop; `pass` runs once per pass, numbered from 1.
    // The worker outlives a test's body (TearDown ends it), so what `pass`
    // shares with the test is held by shared_ptr, not by reference.
    void Make(Pass pass, std::int32_t yieldTimeMs = 0)
    {
        thread_ = std::make_unique<QelThread>(
            "test worker",
            [this, pass] {
                // Read through the member because the QelThread does not exist yet when this
                // lambda is made.
                QelThread& t = *self_;
                bodyEntered_.Open();
                while (t.WaitStart()) {
                    // Calls Complete even when the pass throws: the destructor runs while the
                    // exception is on its way out of the body.
                    struct Completer {
                        QelThread& t;
                        ~Completer() { t.Complete(); }
                    } completer{t};
                    // The count is a member, not a local of the body, so it goes on after an
                    // exception has left this loop and the body is entered again: the next pass is
                    // still number 2.
                    pass(t, ++passes_);
                }
                // Reached only when WaitStart returns false, not when a pass throws.
                bodyReturned_ = true;
            },
            2, yieldTimeMs, [this] { OnMessage(); }, &sync_);
        // Must come before Activate, because the body dereferences self_ as its first step.
        self_ = thread_.get();
        // Notes how many callbacks had run by then, which lets a test prove that the report came
        // before the callback.
        thread_->SetErrorReporter([this](const std::string& m) { reports_.push_back({m, received_.size()}); });
        thread_->Activate();
    }

    void TearDown() override
    {
        // Null when a test has destroyed the worker itself. Otherwise the worker is ended here,
        // while the members its body uses still exist.
        if (thread_)
            thread_->TerminateThread();
        Drain();
    }

    void OnMessage()
    {
        // Recorded before the test's own handler runs, so a message whose handler throws is still
        // in the list.
        received_.push_back({Describe(self_->GetMsg()), self_->IsError(), self_->ErrorMessage()});
        if (onMessage_)
            onMessage_(received_.back());
    }

    bool ReceivedLast(const std::string& message) const
    {
        return !received_.empty() && received_.back().message == message;
    }

    std::vector<std::string> Messages() const
    {
        std::vector<std::string> out;
        for (const auto& r : received_)
            out.push_back(r.message);
        return out;
    }

    QObject sync_;
    QelThread* self_ = nullptr;
    std::atomic<int> passes_{0};
    std::atomic<bool> bodyReturned_{false};
    Gate bodyEntered_;
    // UI thread only.
    std::vector<Received> received_;
    std::vector<Reported> reports_;
    std::function<void(const Received&)> onMessage_;
    // Last, so that it ends before everything it uses.
    std::unique_ptr<QelThread> thread_;
};

class QelThreadOrderTest : public QelThreadTest, public testing::WithParamInterface<std::int32_t> { };

TEST_P(QelThreadOrderTest, MessagesArriveInPostingOrderWithTheirTypes)
{
    // Channel::r, Phase::forward and the integer 0 all hold the value 0, so only the type tells
    // them apart. -1 and INT32_MAX cover the sign and the upper end.
    const std::vector<std::any> posted = {Channel::r,       Phase::forward,         std::int32_t{0}, std::int32_t{50},
                                          Phase::inverse,   std::int32_t{100},      Channel::g,      Phase::forward,
                                          std::int32_t{-1}, std::int32_t{INT32_MAX}};
    Make(
        [posted](QelThread& t, int) {
            for (const auto& m : posted)
                t.InvokeMain(m);
            // Marks the end. No posted value is a bool, so ReceivedLast cannot match too early.
            t.InvokeMainAndWaitInfinite(true);
        },
        GetParam());
    thread_->Start();
    ASSERT_TRUE(PumpUntil([&] { return ReceivedLast("bool true"); }));

    std::vector<std::string> expected;
    for (const auto& m : posted)
        expected.push_back(Describe(m));
    expected.push_back("bool true");
    EXPECT_EQ(Messages(), expected);
    for (const auto& r : received_)
        EXPECT_FALSE(r.error);
    // Outside a callback there is no message.
    EXPECT_FALSE(thread_->GetMsg().has_value());
    EXPECT_FALSE(thread_->IsError());
}

INSTANTIATE_TEST_SUITE_P(YieldTimes, QelThreadOrderTest, testing::Values(0, 500));

TEST_F(QelThreadTest, WaitForTheUiReturnsOnlyAfterTheCallbackHandledTheMessage)
{
    struct Shared {
        std::atomic<int> handled{0};
        std::atomic<int> handledWhenReturned{-1};
    };
    const auto s = std::make_shared<Shared>();
    onMessage_ = [s](const Received&) { ++s->handled; };
    Make([s](QelThread& t, int) {
        t.InvokeMainAndWaitInfinite(std::int32_t{7});
        // Copied at once, because the next message raises the count to 2. A wait that returned
        // before the callback had run would store 0 here.
        s->handledWhenReturned = s->handled.load();
        t.InvokeMainAndWaitInfinite(true);
    });
    thread_->Start();
    ASSERT_TRUE(PumpUntil([&] { return ReceivedLast("bool true"); }));
    EXPECT_EQ(s->handledWhenReturned.load(), 1);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"int 7", "bool true"}));
}

TEST_F(QelThreadTest, StoppedPassDeliversNothingMoreEvenWhatWasQueuedBeforeStop)
{
    struct Shared {
        Gate posted, ended;
    };
    const auto s = std::make_shared<Shared>();
    Make([s](QelThread& t, int pass) {
        // The first pass queues 0 to 99 before the stop and sends 100 to 199 after it. None of the
        // 200 may arrive, only the marker of the second pass.
        if (pass == 1) {
            for (std::int32_t i = 0; i < 100; ++i)
                t.InvokeMain(i);
            s->posted.Open();
            WaitForStop(t);
            for (std::int32_t i = 100; i < 200; ++i)
                t.InvokeMain(i);
            t.InvokeMainAndWaitInfinite(true); // stopped: returns without the UI
            s->ended.Open();
        } else {
            t.InvokeMainAndWaitInfinite(std::string("marker"));
        }
    });
    thread_->Start();
    ASSERT_TRUE(s->posted.Wait()); // the UI has handled nothing yet: 100 posts are queued
    thread_->Stop();
    // No events are handled here, so this succeeds only if the stopped pass gets through its wait
    // without the UI.
    ASSERT_TRUE(s->ended.Wait());
    thread_->Start();
    // The queue is in order: once the marker arrived, every earlier post was dealt with.
    ASSERT_TRUE(PumpUntil([&] { return ReceivedLast("text marker"); }));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"text marker"}));
}

enum class Release { stop, terminate };

// GoogleTest finds this by the argument's type and uses it to print the parameter by name.
void PrintTo(Release r, std::ostream* os) { *os << (r == Release::stop ? "Stop" : "TerminateThread"); }

class QelThreadReleaseTest : public QelThreadTest, public testing::WithParamInterface<Release> { };

TEST_P(QelThreadReleaseTest, WaitForTheUiIsReleasedWithoutTheUiHandlingIt)
{
    struct Shared {
        Gate aboutToWait, returned;
        std::atomic<bool> stopSeen{false};
    };
    const auto s = std::make_shared<Shared>();
    Make([s](QelThread& t, int) {
        // Opens just before the call, so the release may come before the wait begins or during it.
        // Both must free the worker.
        s->aboutToWait.Open();
        t.InvokeMainAndWaitInfinite(std::int32_t{1});
        s->stopSeen = t.IsStopRequested();
        s->returned.Open();
    });
    thread_->Start();
    ASSERT_TRUE(s->aboutToWait.Wait());
    // The UI thread does not pump events from here on until the worker is free.
    if (GetParam() == Release::stop)
        thread_->Stop();
    else
        thread_->TerminateThread(); // joins: would never return if the worker stayed blocked
    ASSERT_TRUE(s->returned.Wait());
    EXPECT_TRUE(s->stopSeen.load());
    // Only termination joins the worker. After Stop the body goes on and waits for another start.
    if (GetParam() == Release::terminate) {
        EXPECT_TRUE(bodyReturned_.load());
    }
    // Handles whatever the worker had queued, to show that it is dropped and not merely late.
    Drain();
    EXPECT_TRUE(received_.empty());
}

INSTANTIATE_TEST_SUITE_P(By, QelThreadReleaseTest, testing::Values(Release::stop, Release::terminate),
                         [](const testing::TestParamInfo<Release>& info) {
                             return info.param == Release::stop ? "Stop" : "TerminateThread";
                         });

TEST_F(QelThreadTest, TerminationDuringABusyPassEndsTheWorkerAndDeliversNothingMore)
{
    const auto busy = std::make_shared<Gate>();
    Make([busy](QelThread& t, int) {
        busy->Open();
        std::int32_t n = 0;
        // Posts without a pause, so termination is certain to come in the middle of the stream.
        while (!t.IsStopRequested())
            t.InvokeMain(n++);
    });
    thread_->Start();
    ASSERT_TRUE(busy->Wait());
    ASSERT_TRUE(PumpUntil([&] { return received_.size() >= 3; })); // deliveries are under way
    thread_->TerminateThread();
    EXPECT_TRUE(bodyReturned_.load());
    // Taken after the worker has ended, so a delivery during the Drain would show as a larger
    // count.
    const std::size_t before = received_.size();
    Drain();
    EXPECT_EQ(received_.size(), before);
    EXPECT_TRUE(thread_->IsStopRequested());
}

TEST_F(QelThreadTest, TerminationWhileWaitingForAStartEndsTheBody)
{
    Make([](QelThread&, int) {});
    // The worker is now in its body with no start given, so termination has to wake WaitStart or
    // find it about to wait.
    ASSERT_TRUE(bodyEntered_.Wait());
    thread_->TerminateThread();
    EXPECT_TRUE(bodyReturned_.load());
    EXPECT_EQ(passes_.load(), 0);
    EXPECT_NO_THROW(thread_->TerminateThread()); // idempotent
    EXPECT_FALSE(thread_->WaitStart());
    EXPECT_TRUE(thread_->IsStopRequested());
}

TEST_F(QelThreadTest, StartAfterStopWhileTheStoppedPassStillRunsGivesAFreshPass)
{
    struct Shared {
        Gate inFirst, releaseFirst;
        // Both flags begin as the opposite of what is expected, so a pass that never sets its flag
        // fails the test.
        std::atomic<bool> firstSawStop{false};
        std::atomic<bool> secondSawStop{true};
    };
    const auto s = std::make_shared<Shared>();
    Make([s](QelThread& t, int pass) {
        if (pass == 1) {
            s->inFirst.Open();
            WaitForStop(t);
            // Keeps the first pass alive past the second Start. That Start must not clear the stop
            // this pass sees, or its "late" message would be delivered.
            s->releaseFirst.Wait();
            s->firstSawStop = t.IsStopRequested(); // still stopped after the next Start
            t.InvokeMain(std::string("late"));
        } else {
            s->secondSawStop = t.IsStopRequested();
            t.InvokeMain(std::int32_t{5});
            t.InvokeMainAndWaitInfinite(true);
        }
    });
    thread_->Start();
    ASSERT_TRUE(s->inFirst.Wait());
    thread_->Stop();
    // Accepted although the first pass is still running, because that pass has been stopped;
    // without the Stop it would throw.
    ASSERT_NO_THROW(thread_->Start());
    s->releaseFirst.Open();
    ASSERT_TRUE(PumpUntil([&] { return ReceivedLast("bool true"); }));
    EXPECT_TRUE(s->firstSawStop.load());
    EXPECT_FALSE(s->secondSawStop.load());
    EXPECT_EQ(passes_.load(), 2);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"int 5", "bool true"}));
}

TEST_F(QelThreadTest, PostedQelExceptionGoesToTheReporterThenToTheCallbackAsError)
{
    // An exception sent as a message arrives as an error: the callback finds no message, IsError
    // is true and ErrorMessage holds the text.
    Make([](QelThread& t, int) { t.InvokeMainAndWaitInfinite(QelException("Compose failed")); });
    thread_->Start();
    ASSERT_TRUE(PumpUntil([&] { return !received_.empty(); }));
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].message, "Compose failed");
    EXPECT_EQ(reports_[0].callbacksBefore, 0u);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].message, "none");
    EXPECT_TRUE(received_[0].error);
    EXPECT_EQ(received_[0].errorMessage, "Compose failed");
}

// One kind of exception and the text the reporter should get for it.
struct ThrowCase {
    const char* name;
    std::function<void()> raise;
    std::string reported;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class QelThreadThrowTest : public QelThreadTest, public testing::WithParamInterface<ThrowCase> { };

TEST_P(QelThreadThrowTest, ExceptionLeavingTheBodyIsReportedAndLaterPassesWork)
{
    // A copy for the pass to keep, since the worker can outlive the body of this test.
    const auto raise = GetParam().raise;
    Make([raise](QelThread& t, int pass) {
        // Only the first pass throws, so the second shows that the worker still runs after the
        // exception has left its body.
        if (pass == 1)
            raise();
        t.InvokeMainAndWaitInfinite(true);
    });
    thread_->Start();
    ASSERT_TRUE(PumpUntil([&] { return !received_.empty(); }));
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].message, GetParam().reported);
    EXPECT_EQ(reports_[0].callbacksBefore, 0u);
    EXPECT_TRUE(received_[0].error);
    EXPECT_EQ(received_[0].message, "none");

    thread_->Stop(); // what the window's error handling does
    thread_->Start();
    ASSERT_TRUE(PumpUntil([&] { return ReceivedLast("bool true"); }));
    EXPECT_EQ(passes_.load(), 2);
    EXPECT_EQ(reports_.size(), 1u);
}

// The first two report the exception's own text. std::bad_alloc gets a fixed sentence, and a
// thrown 42, which carries no text, gives "Unknown error".
INSTANTIATE_TEST_SUITE_P(
    Kinds, QelThreadThrowTest,
    testing::Values(ThrowCase{"StdException", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
                    ThrowCase{"QelException", [] { throw QelException("Cannot compose"); }, "Cannot compose"},
                    ThrowCase{"BadAlloc", [] { throw std::bad_alloc(); }, "Not enough memory to complete the run."},
                    ThrowCase{"NonStd", [] { throw 42; }, "Unknown error"}),
    [](const testing::TestParamInfo<ThrowCase>& info) { return info.param.name; });

TEST_F(QelThreadTest, ExceptionOfAStoppedPassIsNotReported)
{
    const auto inFirst = std::make_shared<Gate>();
    Make([inFirst](QelThread& t, int pass) {
        if (pass == 1) {
            inFirst->Open();
            WaitForStop(t);
            // Thrown only after the pass has seen the stop, so it belongs to a pass whose outcome
            // no longer counts.
            throw std::runtime_error("after stop");
        }
        t.InvokeMainAndWaitInfinite(true);
    });
    thread_->Start();
    ASSERT_TRUE(inFirst->Wait());
    thread_->Stop();
    thread_->Start();
    // The second pass's message comes after anything the first one could have queued, so a report
    // from the first would have shown by now.
    ASSERT_TRUE(PumpUntil([&] { return ReceivedLast("bool true"); }));
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(Messages(), (std::vector<std::string>{"bool true"}));
}

TEST_F(QelThreadTest, ExceptionFromTheCallbackIsReportedAndDeliveryGoesOn)
{
    // Throws on the UI thread, inside the delivery of the first message. The second must still
    // arrive, or the worker would stay in its wait.
    onMessage_ = [](const Received& r) {
        if (r.message == "int 1")
            throw std::runtime_error("callback failed");
    };
    Make([](QelThread& t, int) {
        t.InvokeMain(std::int32_t{1});
        t.InvokeMainAndWaitInfinite(true);
    });
    thread_->Start();
    ASSERT_TRUE(PumpUntil([&] { return ReceivedLast("bool true"); }));
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].message, "callback failed");
}

TEST_F(QelThreadTest, HeldMessagesWaitForTheHoldToEndAndKeepTheirOrder)
{
    // The gates set the order: 1 and 2 are queued before the hold begins, 3 is sent while it
    // lasts.
    struct Shared {
        Gate two, more, three;
    };
    const auto s = std::make_shared<Shared>();
    Make([s](QelThread& t, int) {
        t.InvokeMain(std::int32_t{1});
        t.InvokeMain(std::int32_t{2});
        s->two.Open();
        s->more.Wait();
        t.InvokeMain(std::int32_t{3});
        s->three.Open();
        t.InvokeMainAndWaitInfinite(true);
    });
    thread_->Start();
    ASSERT_TRUE(s->two.Wait());
    {
        const QelThread::DeliveryHold hold;
        // The queued events are handled here, yet nothing may reach the callback, so the messages
        // have to be kept until the hold ends.
        Drain(); // messages queued before the hold
        s->more.Open();
        ASSERT_TRUE(s->three.Wait());
        Drain(); // and one that came during it
        {
            // Holds nest: when this one ends, the outer one is still in force.
            const QelThread::DeliveryHold inner;
        }
        Drain(); // an inner hold's end delivers nothing
        EXPECT_TRUE(received_.empty());
    }
    // The worker's last message waits for the UI, so it too can be answered only after the hold
    // has ended.
    ASSERT_TRUE(PumpUntil([&] { return ReceivedLast("bool true"); }));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"int 1", "int 2", "int 3", "bool true"}));
}

TEST_F(QelThreadTest, DestroyedWithMessagesQueuedDeliversNone)
{
    const auto posted = std::make_shared<Gate>();
    Make([posted](QelThread& t, int) {
        for (std::int32_t i = 0; i < 10; ++i)
            t.InvokeMain(i);
        posted->Open();
    });
    thread_->Start();
    ASSERT_TRUE(posted->Wait());
    // No events have been handled, so the 10 messages are still queued when their sender is
    // destroyed. The Drain that follows must not call back for them.
    thread_.reset();
    Drain();
    EXPECT_TRUE(received_.empty());
}

TEST(QelThreadUsageTest, SyncObjectGoneReleasesTheWaitAndDeliversNothing)
{
    auto sync = std::make_unique<QObject>();
    std::atomic<int> calls{0};
    // Filled in after construction and before Activate, as in the fixture, because the body needs
    // the object's address.
    QelThread* self = nullptr;
    const auto returned = std::make_shared<Gate>();
    QelThread t(
        "t",
        [&self, returned] {
            while (self->WaitStart()) {
                self->InvokeMain(std::int32_t{1});
                self->InvokeMainAndWaitInfinite(true);
                returned->Open();
                self->Complete();
            }
        },
        2, 0, [&] { ++calls; }, sync.get());
    self = &t;
    t.Activate();
    t.Start();
    // The worker may be before, between or inside its two sends at this moment. No events have
    // been handled yet, so the callback count must be 0 in each case.
    sync.reset();
    ASSERT_TRUE(PumpUntil([&] { return returned->IsOpen(); }));
    EXPECT_EQ(calls.load(), 0);
    t.TerminateThread();
}

TEST(QelThreadUsageTest, ConstructionChecksItsArguments)
{
    QObject sync;
    const auto body = [] {};
    // Refused in turn: a missing body, a missing sync object, and the priorities -1 and 5, which
    // lie outside the range.
    EXPECT_THROW(QelThread(
                     "t", nullptr, 2, 0, [] {}, &sync),
                 QelException);
    EXPECT_THROW(QelThread(
                     "t", body, 2, 0, [] {}, nullptr),
                 QelException);
    EXPECT_THROW(QelThread(
                     "t", body, -1, 0, [] {}, &sync),
                 QelException);
    EXPECT_THROW(QelThread(
                     "t", body, 5, 0, [] {}, &sync),
                 QelException);
    // Priority 4 is still accepted, and so is an empty callback. Linux cuts a thread's name at 15
    // bytes, but Name must give back the whole text.
    const QelThread t("a name longer than fifteen bytes", body, 4, 500, {}, &sync);
    EXPECT_EQ(t.Name(), "a name longer than fifteen bytes");
    EXPECT_EQ(t.Priority(), 4);
    EXPECT_EQ(t.YieldTimeMs(), 500);
}

TEST(QelThreadUsageTest, CallsBeforeActivateOrAfterTerminationThrow)
{
    QObject sync;
    QelThread* self = nullptr;
    QelThread t(
        "t",
        [&] {
            while (self->WaitStart())
                self->Complete();
        },
        2, 0, {}, &sync);
    self = &t;
    // Before Activate both Start and Stop throw. After termination Start still does, while Stop is
    // accepted.
    EXPECT_THROW(t.Start(), QelException);
    EXPECT_THROW(t.Stop(), QelException);
    t.Activate();
    EXPECT_THROW(t.Activate(), QelException);
    t.TerminateThread();
    EXPECT_THROW(t.Start(), QelException);
    EXPECT_THROW(t.Activate(), QelException);
    EXPECT_NO_THROW(t.Stop()); // nothing left to stop

    QelThread never(
        "never", [] {}, 2, 0, {}, &sync);
    // Ending a worker that was never activated is allowed, but it is final: Activate then throws.
    EXPECT_NO_THROW(never.TerminateThread());
    EXPECT_THROW(never.Activate(), QelException);
}

TEST_F(QelThreadTest, StartWhileAPassRunsUnstoppedThrows)
{
    const auto inPass = std::make_shared<Gate>();
    Make([inPass](QelThread& t, int) {
        // The pass stays here until it is stopped, so the Start below is sure to meet a running,
        // unstopped pass.
        inPass->Open();
        WaitForStop(t);
    });
    thread_->Start();
    ASSERT_TRUE(inPass->Wait());
    EXPECT_THROW(thread_->Start(), QelException);
    thread_->Stop();
    // Works whether or not the first pass has ended yet. The second pass then waits for a stop,
    // which TearDown's termination provides.
    EXPECT_NO_THROW(thread_->Start());
}

TEST_F(QelThreadTest, WaitForTheUiOnTheUiThreadThrowsInsteadOfHanging)
{
    Make([](QelThread&, int) {});
    // The caller is the very thread that would have to handle the message, so waiting here could
    // never end.
    EXPECT_THROW(thread_->InvokeMainAndWaitInfinite(true), QelException);
}

} // namespace
