// The pipeline's hand-offs across real threads: one value at a time, in
// order; Close ends every wait; Idle holds only when the taker is done.

#include "common/Handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using Qel::Common::Gate;
using Qel::Common::Handoff;

namespace {

TEST(Handoff, GivesEveryValueInOrderOneAtATime)
{
    Handoff<int> h;
    std::atomic<int> held{0}, mostHeld{0};
    std::thread giver([&] {
        for (int i = 0; i < 2000; ++i) {
            ASSERT_TRUE(h.Put(i));
            // Counted after Put returns, so the count can reach 2: the taker has value 0 but has
            // not yet counted it down when value 1 goes in. Value 2 then has to wait until 1 is
            // taken, which comes after that countdown.
            mostHeld = std::max(mostHeld.load(), held += 1);
        }
        // Ends the taker's loop: once the last value is taken, Take returns no value.
        h.Close();
    });
    std::vector<int> taken;
    while (std::optional<int> v = h.Take()) {
        held -= 1;
        taken.push_back(*v);
        h.Done();
    }
    giver.join();
    ASSERT_EQ(taken.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(taken[static_cast<std::size_t>(i)], i);
    EXPECT_LE(mostHeld.load(), 2) << "a Put did not wait for the value before it to be taken";
}

TEST(Handoff, CloseEndsEveryWaitAndKeepsWhatItHolds)
{
    Handoff<int> empty;
    std::thread taker([&] { EXPECT_EQ(empty.Take(), std::nullopt); });
    Handoff<int> full;
    // Fills the only place, so that both Put(2) and WaitForRoom have to wait.
    ASSERT_TRUE(full.Put(1));
    std::thread giver([&] { EXPECT_FALSE(full.Put(2)); });
    std::thread room([&] { EXPECT_FALSE(full.WaitForRoom()); });
    // The pause only makes it likely that the threads are waiting; the results expected are the
    // same if Close comes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let them wait
    empty.Close();
    full.Close();
    taker.join();
    giver.join();
    room.join();
    EXPECT_TRUE(full.Closed());
    EXPECT_EQ(full.TryTake(), 1) << "a value held when closed can still be taken";
    EXPECT_EQ(full.TryTake(), std::nullopt);
}

TEST(Handoff, IsIdleOnlyOnceTheTakerIsDone)
{
    Handoff<int> h;
    EXPECT_TRUE(h.Idle());
    ASSERT_TRUE(h.Put(7));
    EXPECT_FALSE(h.Idle());
    EXPECT_EQ(h.Take(), 7);
    EXPECT_FALSE(h.Idle()) << "the taker is at work";
    h.Done();
    EXPECT_TRUE(h.Idle());
    ASSERT_TRUE(h.Put(8));
    EXPECT_EQ(h.TryTake(), 8);
    EXPECT_TRUE(h.Idle()) << "what TryTake takes has no work to end";
}

TEST(Gate, LetsPassOnlyWhileOpenAndNoneOnceClosed)
{
    Gate gate;
    EXPECT_TRUE(gate.WaitOpen());
    gate.SetOpen(false);
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        EXPECT_TRUE(gate.WaitOpen());
        passed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A waiter that has not started yet passes this check too, so a slow machine cannot make it
    // fail.
    EXPECT_FALSE(passed);
    gate.SetOpen(true);
    waiter.join();
    EXPECT_TRUE(passed);
    gate.SetOpen(false);
    std::thread closed([&] { EXPECT_FALSE(gate.WaitOpen()); });
    // May come before or after the thread begins to wait; WaitOpen must return false in both
    // cases.
    gate.Close();
    closed.join();
}

} // namespace
