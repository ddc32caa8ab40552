/*
 * Posts jobs to a LatestWork whose callback appends to a vector, then checks which results got
 * there. Results arrive through the event loop of the test's thread, so none can come while it
 * merely sleeps, and the tests choose when to pump. Jobs signal back through atomics, because they
 * run beside the test.
 */
#include "PumpUntil.h"

#include "common/QelThread.h"
#include "view/LatestWork.h"

#include <QObject>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using Qel::Common::QelThread;
using Qel::View::LatestWork;

namespace {

TEST(LatestWork, DeliversOnlyTheLatestJob)
{
    QObject sync;
    std::vector<int> delivered;
    LatestWork work(
        "test", [&](const std::any& r) { delivered.push_back(std::any_cast<int>(r)); }, &sync);
    std::atomic<bool> firstBegan{false};
    work.Post([&](QelThread& thread) -> std::any {
        firstBegan = true;
        // Keeps this job running until a later Post asks it to stop, so its result always comes
        // too late.
        while (!thread.IsStopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1; // finished after it was stopped: must not arrive
    });
    ASSERT_TRUE(PumpUntil([&] { return firstBegan.load(); }));
    work.Post([](QelThread&) -> std::any { return 2; });
    work.Post([](QelThread&) -> std::any { return 3; });
    ASSERT_TRUE(PumpUntil([&] { return !delivered.empty(); }));
    // The condition never holds, so this pumps to its limit and gives a stray 1 or 2 time to show
    // up.
    PumpUntil([] { return false; }, 50);
    EXPECT_EQ(delivered, std::vector<int>{3});
}

TEST(LatestWork, CancelDropsAFinishedResultNotYetDelivered)
{
    QObject sync;
    std::vector<int> delivered;
    LatestWork work(
        "test", [&](const std::any& r) { delivered.push_back(std::any_cast<int>(r)); }, &sync);
    std::atomic<bool> done{false};
    work.Post([&](QelThread&) -> std::any {
        done = true;
        return 1;
    });
    // A plain sleep, not PumpUntil: pumping here could deliver the 1 before Cancel.
    while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // posted, not delivered: no event loop ran
    work.Cancel();
    PumpUntil([] { return false; }, 50);
    EXPECT_TRUE(delivered.empty());
    work.Terminate();
    work.Post([](QelThread&) -> std::any { return 2; }); // after the end: ignored
}

} // namespace
