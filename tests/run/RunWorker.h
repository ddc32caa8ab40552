#pragma once

// A worker like the window's, for the tests of the run's passes.

#include "run/RunPass.h"

#include "common/QelThread.h"

#include <QObject>

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace RunTest {

using namespace Qel::Application;

// A worker like the window's: the messages of every pass are written down
// in the order the UI thread receives them.
template <typename Result> class BasicWorker {
public:
    BasicWorker()
        : thread_(
            "test", [this] { ExecHandler(thread_, inbox_, composed_); }, 2, 500, [this] { OnMessage(); }, &sync_)
    {
        thread_.SetErrorReporter([this](const std::string& m) { errors.push_back(m); });
        thread_.Activate();
    }
    ~BasicWorker() { thread_.TerminateThread(); }

    void Start(const RunParameters& p)
    {
        inbox_.store(std::make_shared<const RunParameters>(p));
        thread_.Start();
    }

    Qel::Common::QelThread& Thread() { return thread_; }
    Result& Composed() { return composed_; }

    std::vector<std::string> log;
    std::vector<std::string> errors;
    std::function<void()> onCount; // called on each count, on the UI thread
    int completions = 0;
    int errorCallbacks = 0;

private:
    void OnMessage()
    {
        const std::any m = thread_.GetMsg();
        if (const auto* n = std::any_cast<std::int32_t>(&m)) {
            log.push_back("count " + std::to_string(*n));
            if (onCount)
                onCount();
        } else if (const auto* c = std::any_cast<ColorProcess>(&m)) {
            log.push_back(std::string("channel ") + "rgb"[(int)*c]);
        } else if (const auto* f = std::any_cast<FtProcess>(&m)) {
            log.push_back(*f == FtProcess::forward ? "forward" : "inverse");
        } else if (std::any_cast<bool>(&m)) {
            log.push_back("done");
            ++completions;
        } else if (thread_.IsError()) {
            log.push_back("error");
            ++errorCallbacks;
        }
    }

    QObject sync_;
    RunInbox inbox_;
    Result composed_;
    Qel::Common::QelThread thread_;
};

// The log with each transform's counts reduced to "counts" after checking
// that they rise and end at the goal.
inline std::vector<std::string> Phases(const std::vector<std::string>& log, std::int32_t goal)
{
    std::vector<std::string> out;
    int last = -1;
    for (const std::string& entry : log) {
        if (entry.rfind("count ", 0) == 0) {
            const int n = std::stoi(entry.substr(6));
            EXPECT_GT(n, last);
            EXPECT_LE(n, goal);
            if (last < 0)
                out.push_back("counts");
            last = n;
            continue;
        }
        if (!out.empty() && out.back() == "counts") {
            EXPECT_EQ(last, goal) << "a transform ends at its goal";
        }
        last = -1;
        out.push_back(entry);
    }
    return out;
}

// The window's and the command's form, and the one that also takes a deep result.
using Worker = BasicWorker<std::optional<ComposedImage>>;
using DeepWorker = BasicWorker<ComposedResult>;

} // namespace RunTest
