/*
 * Sorts what the worker thread posts by its C++ type and calls the matching handler.
 */
#include "RunMessages.h"

#include "common/QelThread.h"

#include <any>

namespace Qel::Application {

void DispatchRunMessage(const Qel::Common::QelThread& thread, const RunMessageHandlers& handlers)
{
    auto call = [](const auto& handler, auto... value) {
        if (handler)
            handler(value...);
    };
    // The type alone decides, so the value of a bool is not read; an empty message means failure
    // only when the thread reports an error.
    const std::any m = thread.GetMsg();
    if (const auto* n = std::any_cast<std::int32_t>(&m))
        call(handlers.progress, *n);
    else if (const auto* c = std::any_cast<ColorProcess>(&m))
        call(handlers.channel, *c);
    else if (const auto* f = std::any_cast<FtProcess>(&m))
        call(handlers.phase, *f);
    else if (std::any_cast<bool>(&m))
        call(handlers.completed);
    else if (!m.has_value() && thread.IsError())
        call(handlers.failed);
}

} // namespace Qel::Application
