#include "PumpUntil.h"

#include "common/LatestWork.h"
#include "common/QelThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using Qel::Common::LatestWork;
using Qel::Common::QelThread;

namespace {

// Runs the event loop until an event posted now has been handled: whatever
// was posted before it has by then been delivered or dropped.
bool HandleWhatIsQueued()
{
    bool reached = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    return PumpUntil([&] { return reached; });
}

// Calls `act` once, when the first event of a registered (user) type reaches
// the UI thread, before its receiver has it: the moment between a worker's
// post and its delivery.
class OnFirstUserEvent : public QObject {
public:
    explicit OnFirstUserEvent(std::function<void()> act) : act_(std::move(act))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    bool Seen() const { return seen_; }

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (!seen_ && e->type() >= QEvent::User && e->type() <= QEvent::MaxUser) {
            seen_ = true;
            act_();
        }
        return false;
    }

private:
    std::function<void()> act_;
    bool seen_ = false;
};

TEST(LatestWork, DeliversOnlyTheLatestJob)
{
    QObject sync;
    std::vector<int> delivered;
    LatestWork work(
        "test", [&](const std::any& r) { delivered.push_back(std::any_cast<int>(r)); }, &sync);
    std::atomic<bool> firstBegan{false};
    work.Post([&](QelThread& thread) -> std::any {
        firstBegan = true;
        while (!thread.IsStopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1; // finished after it was stopped: must not arrive
    });
    ASSERT_TRUE(PumpUntil([&] { return firstBegan.load(); }));
    work.Post([](QelThread&) -> std::any { return 2; });
    work.Post([](QelThread&) -> std::any { return 3; });
    ASSERT_TRUE(PumpUntil([&] { return !delivered.empty(); }));
    ASSERT_TRUE(HandleWhatIsQueued());
    EXPECT_EQ(delivered, std::vector<int>{3});
}

TEST(LatestWork, CancelDropsAFinishedResultNotYetDelivered)
{
    QObject sync;
    std::vector<int> delivered;
    LatestWork work(
        "test", [&](const std::any& r) { delivered.push_back(std::any_cast<int>(r)); }, &sync);
    OnFirstUserEvent cancel([&] { work.Cancel(); });
    work.Post([](QelThread&) -> std::any { return 1; });
    ASSERT_TRUE(PumpUntil([&] { return cancel.Seen(); })); // the result was posted, then cancelled
    ASSERT_TRUE(HandleWhatIsQueued());
    EXPECT_TRUE(delivered.empty());
    work.Terminate();
    work.Post([](QelThread&) -> std::any { return 2; }); // after the end: ignored
    ASSERT_TRUE(HandleWhatIsQueued());
    EXPECT_TRUE(delivered.empty());
}

} // namespace
