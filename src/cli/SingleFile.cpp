#include "SingleFile.h"

#include "Interrupts.h"

#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging/Composition.h"
#include "imaging_signal/Variety.h"
#include "run/PrepareRun.h"
#include "run/RunDefaults.h"
#include "run/RunMessages.h"
#include "run/RunPass.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using namespace Qel::Application;
using Qel::Common::QelException;
using Qel::Common::QelThread;

namespace SpectrelBand {

namespace {

// Which thread the interrupt signals reach while OffMainThread works. For the
// save they reach its own thread, whose handler then has marked them before
// the write looks again; delivered to this thread they could lie dequeued,
// unmarked, while a busy machine keeps this thread waiting and the write runs
// to its end.
enum class SignalsTo { mainThread, workThread };

// Runs `work` on a thread of its own while this thread's event loop goes on
// serving interrupts; returns its result or rethrows what it threw.
template <class Work> auto OffMainThread(Work&& work, SignalsTo signalsTo = SignalsTo::mainThread)
{
    std::optional<decltype(work())> result;
    std::exception_ptr error;
    std::atomic<bool> finished{false};
    QEventLoop loop;
    std::thread thread;
    std::optional<InterruptsBlocked> blockedHere;
    if (signalsTo == SignalsTo::workThread)
        blockedHere.emplace();
    try {
        const InterruptsBlocked blocked;
        thread = std::thread([&] {
            if (signalsTo == SignalsTo::workThread) {
                const sigset_t set = SpectrelBand::InterruptSignals();
                pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            }
            try {
                result.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
            finished = true;
        });
    } catch (const std::system_error&) {
        // No thread to be had (memory is short): the work runs here, where
        // its own failure is told as usual, only without prompt interrupts.
        blockedHere.reset();
        return work();
    }
    // Looked at from here: posting an event from the thread would allocate,
    // and fail, when memory is short.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (finished)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    thread.join();
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

class Stopwatch {
public:
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_ = Clock::now();
};

void PrintStage(Interrupts& interrupts, bool verbose, const char* stage, double seconds)
{
    if (!verbose)
        return;
    const std::lock_guard lock(interrupts.Lines());
    std::fprintf(stderr, "%s: %.3f s\n", stage, seconds);
}

// The source and everything a run needs, made from the input file.
struct Prepared {
    QImage source;
    Qel::Image::Variety::FileDescription description;
    std::shared_ptr<RunParameters> parameters;
    bool mono = false;
    Qel::Image::Size gridSize;
};

// Loads the input and prepares its run. Throws UsageError for a limit outside
// the image's orders or a lower above the upper.
Prepared Prepare(const SingleFileSettings& o, Interrupts& interrupts)
{
    Stopwatch loadTime;
    Prepared p;
    p.source = Qel::Image::Variety::LoadImageFile(o.input, &p.description);
    PrintStage(interrupts, o.verbose, "load", loadTime.Seconds());
    try {
        PreparedRun run = PrepareRun(p.source, o.input, o.recipe, LimitPolicy::refuse);
        p.parameters = std::move(run.parameters);
        p.mono = run.mono;
        p.gridSize = run.grid;
    } catch (const LimitRefused& e) {
        throw UsageError{QString::fromStdString(e.Message())};
    }
    return p;
}

// Applies the composed result to the source and saves it; false when an
// interrupt stopped the write and the output was left as it was. Whatever
// is no longer needed is let go first: a process holding less memory ends
// sooner when interrupted.
bool Save(const SingleFileSettings& o, Interrupts& interrupts, QImage result,
          const Qel::Image::Variety::FileDescription& description, std::optional<ComposedImage>& composed)
{
    if (const auto error = ApplyProcessedImage(composed, result))
        throw QelException(*error);
    composed.reset();
    Stopwatch saveTime;
    const QByteArray bytes = Qel::Image::Variety::EncodeImageFile(result, o.output, description);
    result = QImage();
    // The window is never closed: once the output is opened, the write alone
    // decides the outcome.
    if (!interrupts.BeginWrite())
        return false; // the main thread is ending the process
    if (!Qel::Image::Variety::WriteImageFile(bytes, o.output, [&] { return interrupts.Pending(); }))
        return false;
    PrintStage(interrupts, o.verbose, "save", saveTime.Seconds());
    return true;
}

// While the returned notifier lives, an interrupt is served through this
// thread's event loop: before the output is opened it ends the process; after,
// the write stops at its next block, or has reached its commit and finishes,
// and then the file is whole and the run a success.
std::unique_ptr<QSocketNotifier> ServeInterrupts(QCoreApplication& app, Interrupts& interrupts)
{
    auto interrupt = std::make_unique<QSocketNotifier>(interrupts.Fd(), QSocketNotifier::Read);
    QObject::connect(interrupt.get(), &QSocketNotifier::activated, &app, [&interrupts] {
        if (interrupts.Serve(false))
            interrupts.EndNothingWritten();
    });
    return interrupt;
}

// Refuses an output that cannot be written, before the input is read: its
// folder is missing, or it is a folder itself.
void CheckOutput(const QString& output)
{
    const QFileInfo outputInfo(output);
    const QFileInfo folder(outputInfo.absolutePath());
    if (!folder.isDir())
        throw QelException(QString("Cannot write \"%1\": the folder does not exist.").arg(output).toStdString());
    if (outputInfo.isDir())
        throw QelException(QString("Cannot write \"%1\": it is a folder.").arg(output).toStdString());
}

// The processing percentage on standard error while the worker runs, when
// that is a terminal.
class ProgressLine {
public:
    explicit ProgressLine(Interrupts& interrupts) : interrupts_(interrupts) { }
    void Show(int percent)
    {
        if (!terminal_ || percent == shownPercent_)
            return;
        shownPercent_ = percent;
        shown_ = true;
        interrupts_.SetLineOpen(true);
        std::fprintf(stderr, "\rprocessing: %3d%%", percent);
    }
    // Clears the line, so that what follows starts at the line's beginning.
    void Clear()
    {
        if (terminal_ && shown_) {
            std::fputs("\r                \r", stderr);
            shown_ = false;
            interrupts_.SetLineOpen(false);
        }
    }

private:
    Interrupts& interrupts_;
    bool terminal_ = isatty(STDERR_FILENO);
    bool shown_ = false;
    int shownPercent_ = -1;
};

// Runs the band operation of `prepared` on the worker thread while this
// thread shows its progress and serves interrupts; lets the run's parameters
// go before it returns the composed result. Throws QelException with the
// worker's reason when the pass ends without a result.
std::optional<ComposedImage> ProcessOnWorker(QCoreApplication& app, const SingleFileSettings& o, Interrupts& interrupts,
                                             Prepared& prepared)
{
    const bool mono = prepared.mono;
    Stopwatch processingTime;
    RunInbox inbox(std::move(prepared.parameters));
    std::optional<ComposedImage> composed;
    PassTimings timings;
    const std::int32_t progressMaximum = ProgressMaximum(prepared.gridSize, o.recipe.reduceArtifact, mono);
    ProgressLine progress(interrupts);
    FtProcess ftProcess = FtProcess::forward;
    ColorProcess colorProcess = ColorProcess::r;
    bool processed = false;
    std::optional<QString> failure;
    QEventLoop loop;

    QelThread* thread = nullptr;
    const RunMessageHandlers handlers{
        .progress =
            [&](std::int32_t n) {
                const auto value = ProgressValue(progressMaximum, mono, ftProcess, colorProcess, n);
                progress.Show((int)((std::int64_t)value * 100 / std::max(progressMaximum, 1)));
            },
        .channel = [&](ColorProcess c) { colorProcess = c; },
        .phase = [&](FtProcess f) { ftProcess = f; },
        .completed =
            [&] {
                processed = true;
                loop.quit();
            },
        .failed = [&] { loop.quit(); }, // the reporter has kept the message
    };
    auto callback = [&] { DispatchRunMessage(*thread, handlers); };

    QelThread worker(
        "spectrel-band", [&] { ExecHandler(*thread, inbox, composed, &timings); }, kWorkerPriority, kWorkerYieldTime,
        callback, &app);
    thread = &worker;
    worker.SetErrorReporter([&](const std::string& message) { failure = QString::fromStdString(message); });
    {
        const InterruptsBlocked blocked;
        worker.Activate();
    }
    worker.Start();
    loop.exec();
    worker.TerminateThread();
    progress.Clear();
    if (!processed)
        throw QelException(failure.value_or("the processing ended without a result").toStdString());
    PrintStage(interrupts, o.verbose, "processing", processingTime.Seconds());
    if (o.verbose)
        std::fprintf(stderr, "transforms: %.3f s\n", timings.transformSeconds);
    return composed;
}

} // namespace

int RunSingleFile(QCoreApplication& app, const SingleFileSettings& o, Interrupts& interrupts)
{
    const std::unique_ptr<QSocketNotifier> interrupt = ServeInterrupts(app, interrupts);
    CheckOutput(o.output);
    Prepared prepared = OffMainThread([&] { return Prepare(o, interrupts); });
    std::optional<ComposedImage> composed = ProcessOnWorker(app, o, interrupts, prepared);
    if (!OffMainThread([&] { return Save(o, interrupts, std::move(prepared.source), prepared.description, composed); },
                       SignalsTo::workThread)) {
        interrupts.SayNothingWritten();
        return Interrupts::kExitStatus;
    }
    return 0;
}

} // namespace SpectrelBand
