/*
 * Runs the latest posted job on one QelThread: Post swaps the job into inbox_ and restarts the
 * thread, Body runs it there, and Callback hands its result to deliver_ while ignoring other
 * messages.
 */
#include "LatestWork.h"

#include "QelThread.h"

namespace Qel::Common {

LatestWork::LatestWork(std::string name, Deliver deliver, QObject* syncObject) : deliver_(std::move(deliver))
{
    thread_ = std::make_unique<QelThread>(
        std::move(name), [this] { Body(); }, 1, 0, [this] { Callback(); }, syncObject);
    // A failed job delivers nothing; its caller keeps what it had.
    thread_->SetErrorReporter([](const std::string&) {});
    thread_->Activate();
}

LatestWork::~LatestWork() { Terminate(); }

void LatestWork::Post(Job job)
{
    if (!thread_ || terminated_)
        return;
    // Stored before Start, so that the woken Body finds this job; it replaces an older one not yet
    // loaded.
    inbox_.store(std::make_shared<const Job>(std::move(job)));
    thread_->Stop();
    thread_->Start();
}

void LatestWork::Cancel()
{
    if (!thread_ || terminated_)
        return;
    inbox_.store(nullptr);
    thread_->Stop();
}

void LatestWork::Terminate()
{
    terminated_ = true;
    if (thread_)
        thread_->TerminateThread();
}

void LatestWork::Body()
{
    while (thread_->WaitStart()) {
        // Completes the pass on every way out of the loop body, the continue below included.
        struct Completion {
            QelThread& thread;
            ~Completion() { thread.Complete(); }
        } completion{*thread_};
        const std::shared_ptr<const Job> job = inbox_.load();
        // Null when a Cancel emptied the inbox between Start and this load.
        if (!job)
            continue;
        std::any value = (*job)(*thread_);
        if (value.has_value() && !thread_->IsStopRequested())
            thread_->InvokeMain(Result{std::move(value)});
    }
}

void LatestWork::Callback()
{
    // The transforms' progress counts and phases arrive here too; only results count.
    const std::any message = thread_->GetMsg();
    if (const auto* result = std::any_cast<Result>(&message); result && deliver_)
        deliver_(result->value);
}

} // namespace Qel::Common
