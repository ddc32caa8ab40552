#pragma once

#include <QEventLoop>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace Qel::Common {

// Runs `work` on a thread of its own and returns once it has ended, rethrowing
// what it threw. Meanwhile the calling thread runs an event loop with `flags`
// (it keeps painting and serving its timers and sockets; socket notifiers must
// not be excluded, the end comes through one). The work's thread wakes the
// loop as it ends by a write that allocates nothing, so that the end is seen
// also when memory is short. It starts with SIGINT and SIGTERM blocked, so
// that they reach the calling thread; work that is to take them unblocks them
// itself. When no thread can be had, the work runs on the calling thread.
void RunOffThread(const std::function<void()>& work, QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);

// RunOffThread for work that returns a value.
template <class Work>
auto RunOffThreadFor(Work&& work, QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents)
    -> std::invoke_result_t<Work&>
{
    std::optional<std::invoke_result_t<Work&>> result;
    RunOffThread([&] { result.emplace(work()); }, flags);
    return std::move(*result);
}

} // namespace Qel::Common
