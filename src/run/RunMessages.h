#pragma once

#include "band/Phases.h"

#include <cstdint>
#include <functional>

namespace Qel::Common {
class QelThread;
}

namespace Qel::Application {

// What a caller does with each kind of message the worker's pass posts. An
// empty handler ignores its kind.
struct RunMessageHandlers {
    std::function<void(std::int32_t count)> progress; // a transform's rising count
    std::function<void(ColorProcess channel)> channel; // the channel now processed
    std::function<void(FtProcess phase)> phase; // forward, then inverse, per channel
    std::function<void()> completed; // the result has been composed
    std::function<void()> failed; // the pass ended in an error, already reported
};

// Decodes the message `thread` is delivering (call it from the thread's
// callback) and calls the handler of its kind.
void DispatchRunMessage(const Qel::Common::QelThread& thread, const RunMessageHandlers& handlers);

} // namespace Qel::Application
