#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace Qel::Application {

// Qel::Common::RunOffThread for the window: meanwhile the UI thread shows the
// wait cursor and keeps painting; user input waits until the work is done, as
// for a window that is busy, drags are refused, and the messages of worker
// threads (QelThread) are held back and follow in their order, so that no
// handler of the window runs in between.
void RunBusy(const std::function<void()>& work);

// RunBusy for work that returns a value.
template <class Work> auto RunBusyFor(Work&& work) -> std::invoke_result_t<Work&>
{
    std::optional<std::invoke_result_t<Work&>> result;
    RunBusy([&] { result.emplace(work()); });
    return std::move(*result);
}

} // namespace Qel::Application
