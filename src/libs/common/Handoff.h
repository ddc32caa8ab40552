#pragma once

// The hand-offs between a pipeline's stages: one value at a time from one
// thread to another, and a gate that one thread holds closed for another.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace Qel::Common {

// One value at a time from a giver to a taker. Put waits while a value is
// held, Take waits for one; Close ends every wait for good, and a value held
// then can still be taken. A taker that takes with Take is at work until it
// calls Done, so that the giver can tell an idle stage (Idle).
template <class T> class Handoff {
public:
    // Waits until no value is held; false once closed.
    bool WaitForRoom()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !value_ || closed_; });
        return !closed_;
    }
    // Waits for room and holds `value`; false, the value dropped, once closed.
    bool Put(T value)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !value_ || closed_; });
        if (closed_)
            return false;
        value_ = std::move(value);
        changed_.notify_all();
        return true;
    }
    // Waits for a value and takes it, at work from then until Done; none once
    // closed with nothing held.
    std::optional<T> Take()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return value_ || closed_; });
        std::optional<T> taken = std::exchange(value_, std::nullopt);
        working_ = taken.has_value();
        changed_.notify_all();
        return taken;
    }
    // The value held, taken without waiting and without work to end; none
    // when nothing is held.
    std::optional<T> TryTake()
    {
        std::lock_guard lock(mutex_);
        std::optional<T> taken = std::exchange(value_, std::nullopt);
        changed_.notify_all();
        return taken;
    }
    // The taker's work on what Take gave is done.
    void Done()
    {
        std::lock_guard lock(mutex_);
        working_ = false;
        changed_.notify_all();
    }
    void Close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    bool Holds() const
    {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    // Nothing held and no taker at work.
    bool Idle() const
    {
        std::lock_guard lock(mutex_);
        return !value_ && !working_;
    }
    bool Closed() const
    {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
    bool working_ = false, closed_ = false;
};

// A gate one thread holds shut while another waits to pass; Close opens it
// for good.
class Gate {
public:
    // Waits until the gate is open; false once closed for good.
    bool WaitOpen()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_ || closed_; });
        return !closed_;
    }
    void SetOpen(bool open)
    {
        std::lock_guard lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    void Close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true, closed_ = false;
};

} // namespace Qel::Common
