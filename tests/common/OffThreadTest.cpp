// Work off the calling thread while its event loop keeps running.

#include "common/OffThread.h"
#include "common/QelException.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using Qel::Common::QelException;
using Qel::Common::RunOffThread;
using Qel::Common::RunOffThreadFor;

namespace {

// Set on the calling thread by a queued call; awaited by the work.
class Signpost {
public:
    void Set()
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        changed_.notify_all();
    }
    // False when the calling thread never got to it: its loop did not run.
    bool Await()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

void PostToThisThread(std::function<void()> call)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}

bool Blocked(const sigset_t& mask, int signal) { return sigismember(&mask, signal) == 1; }

sigset_t ThisThreadsMask()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

TEST(RunOffThread, ServesTheLoopOnTheCallingThreadWhileTheWorkRunsElsewhere)
{
    const std::thread::id caller = std::this_thread::get_id();
    Signpost post;
    std::thread::id handledOn;
    PostToThisThread([&] {
        handledOn = std::this_thread::get_id();
        post.Set();
    });
    std::thread::id workedOn;
    const int result = RunOffThreadFor([&] {
        workedOn = std::this_thread::get_id();
        return post.Await() ? 42 : -1;
    });
    EXPECT_EQ(result, 42) << "the calling thread's loop did not run while the work waited for it";
    EXPECT_EQ(handledOn, caller);
    EXPECT_NE(workedOn, caller);
}

TEST(RunOffThread, RethrowsWhatTheWorkThrewOnTheCallingThread)
{
    try {
        RunOffThread([] { throw QelException("the work failed"); });
        FAIL() << "nothing was thrown";
    } catch (const QelException& e) {
        EXPECT_EQ(e.Message(), "the work failed");
    }
}

// A call in the outer wait's loop waits for work of its own, which goes on
// after the outer work has ended: the outer end is neither lost nor taken for
// the inner one.
TEST(RunOffThread, NestedWaitsEachEndWithTheirOwnWork)
{
    Signpost innerBegun, outerWorkEnded;
    int inner = 0;
    PostToThisThread([&] {
        inner = RunOffThreadFor([&] {
            innerBegun.Set();
            return outerWorkEnded.Await() ? 2 : -1;
        });
    });
    const int outer = RunOffThreadFor([&] {
        const int value = innerBegun.Await() ? 1 : -1;
        outerWorkEnded.Set();
        return value;
    });
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 2) << "the inner wait did not end with its own work";
}

TEST(RunOffThread, WorkStartsWithTheInterruptsBlockedAndTheCallerKeepsItsMask)
{
    sigset_t none;
    sigemptyset(&none);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, &none, &before);
    const sigset_t onWorker = RunOffThreadFor([] { return ThisThreadsMask(); });
    const sigset_t after = ThisThreadsMask();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    for (int s : {SIGINT, SIGTERM}) {
        EXPECT_TRUE(Blocked(onWorker, s)) << strsignal(s) << " could reach the work's thread";
        EXPECT_FALSE(Blocked(after, s)) << strsignal(s) << " stayed blocked on the calling thread";
    }
    EXPECT_FALSE(Blocked(onWorker, SIGUSR1)) << "more than the interrupts were blocked";
}

} // namespace
