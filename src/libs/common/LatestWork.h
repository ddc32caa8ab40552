#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QObject;

namespace Qel::Common {

class QelThread;

// One worker thread of its own for work whose latest request alone matters:
// each Post stops the job in progress, and a job's result reaches `deliver`
// (on the thread of `syncObject`) only if no Post or Cancel came after it.
class LatestWork {
public:
    // Runs on the worker; returns the result, or an empty any once stopped
    // (thread.IsStopRequested()) or when it failed. Its transforms may stop
    // through `thread`.
    using Job = std::function<std::any(QelThread& thread)>;
    using Deliver = std::function<void(const std::any& result)>;

    // Starts the thread; throws QelException as QelThread does.
    LatestWork(std::string name, Deliver deliver, QObject* syncObject);
    // Stops the job in progress and joins the thread.
    ~LatestWork();
    LatestWork(const LatestWork&) = delete;
    LatestWork& operator=(const LatestWork&) = delete;

    // On the sync object's thread; never waits for the worker.
    void Post(Job job);
    void Cancel();
    // Ends the thread and joins it; nothing is delivered afterwards. Idempotent.
    void Terminate();

private:
    struct Result {
        std::any value;
    };
    void Body();
    void Callback();

    Deliver deliver_;
    std::atomic<std::shared_ptr<const Job>> inbox_;
    std::unique_ptr<QelThread> thread_;
    bool terminated_ = false; // on the sync object's thread
};

} // namespace Qel::Common
