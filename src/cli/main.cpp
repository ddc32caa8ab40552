// spectrel-band: the window's Exec on one file, for scripts and benchmarks.

#include "Batch.h"
#include "Interrupts.h"
#include "Quiet.h"

#include "band/HarmonicLimits.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Parallel.h"
#include "imaging_signal/Variety.h"
#include "run/MemoryCheck.h"
#include "run/PrepareRun.h"
#include "run/RunDefaults.h"
#include "run/RunMessages.h"
#include "run/RunPass.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QImageReader>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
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
using SpectrelBand::InterruptsBlocked;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

struct UsageError {
    QString message;
};

struct Options {
    Recipe recipe;
    bool verbose = false;
    std::optional<int> threads;
    QString input, output;
    std::optional<SpectrelBand::BatchSettings> batch; // with --output-dir
};

// Standard error may be closed or a pipe nobody reads: a line that cannot be
// written is simply lost (SIGPIPE is ignored).
void PrintError(const QString& message) { std::fprintf(stderr, "spectrel-band: %s\n", qUtf8Printable(message)); }

// --help, --help-all and --version; a text that cannot be written is a
// failure like any other.
[[noreturn]] void PrintAndExit(const QString& text)
{
    errno = 0;
    const bool written = !SpectrelBand::StandardOutputWasClosed() && std::fputs(qUtf8Printable(text), stdout) >= 0
                         && std::fflush(stdout) == 0;
    if (!written) {
        const int error = errno;
        PrintError(
            QString("cannot write to standard output: %1")
                .arg(SpectrelBand::StandardOutputWasClosed() || error == 0 ? "it is closed" : std::strerror(error)));
        std::exit(kExitFailure);
    }
    std::exit(0);
}

int WholeNumber(const QCommandLineParser& parser, const QString& name)
{
    bool ok = false;
    const QString text = parser.value(name);
    const int value = text.toInt(&ok);
    if (!ok)
        throw UsageError{QString("--%1 needs a whole number, not \"%2\"").arg(name, text)};
    return value;
}

Options ParseArguments(QCoreApplication& app)
{
    using namespace Qel::Image::Variety;
    const QStringList ownSuffixes = OwnSaveSuffixes();
    QCommandLineParser parser;
    parser.setApplicationDescription("Limits the spatial-frequency band of an image, as the window's Exec does.\n"
                                     "Many files: spectrel-band [options] -o DIR INPUT...");
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        {"lower", QString("Lowest harmonic order of the band (default %1).").arg(kDefaultLowerLimit), "N"},
        {"upper", "Highest harmonic order of the band (default: the image's harmonic maximum).", "N"},
        {"gain",
         QString("Gain of the band in percent, %1 to %2 (default %3: the band is removed).")
             .arg(kGainRange.Lower())
             .arg(kGainRange.Upper())
             .arg(kDefaultGain),
         "PERCENT"},
        {"reduce-artifact", "Transform the mirror-extended image to reduce edge artifacts."},
        {"square", "Select the band as a square of orders instead of a circle."},
        {"verbose", "Print the time of each stage on standard error (with -o: a line per file)."},
        {"threads",
         "Use at most N threads for the transforms and the other parallel steps (default: every usable core).", "N"},
        {{"o", "output-dir"},
         "Process every INPUT into DIR, each under its base name (then no OUTPUT is given).",
         "DIR"},
        {"format",
         QString("With -o: the outputs' format, %1 (default %2).").arg(ListInWords(ownSuffixes, "or"), ownSuffixes[0]),
         "FORMAT"},
        {"overwrite", "With -o: replace outputs that exist instead of skipping them."},
    });
    parser.addPositionalArgument("INPUT", "Image to read (JPEG, PNG, GIF, TIFF or BMP); with -o any number of them, "
                                          "\"-\" for paths read from standard input, one a line.");
    parser.addPositionalArgument(
        "OUTPUT", QString("Image to write; its extension (%1) sets the format.").arg(SaveSuffixes().join(", ")));
    if (!parser.parse(app.arguments()))
        throw UsageError{parser.errorText()};
    // A QCoreApplication has no Qt option that means anything here, so
    // --help-all has nothing to add to --help.
    if (parser.isSet("help") || parser.isSet("help-all"))
        PrintAndExit(parser.helpText());
    if (parser.isSet("version"))
        PrintAndExit(QString("%1 %2\n").arg(app.applicationName(), app.applicationVersion()));
    const QStringList files = parser.positionalArguments();
    const bool many = parser.isSet("output-dir");
    if (!many) {
        for (const char* option : {"format", "overwrite"})
            if (parser.isSet(option))
                throw UsageError{QString("--%1 goes with --output-dir (see --help)").arg(option)};
        if (files.size() != 2)
            throw UsageError{"expected INPUT and OUTPUT (see --help)"};
    } else if (files.isEmpty()) {
        throw UsageError{"expected one INPUT or more, or - for a list on standard input (see --help)"};
    }

    Options o;
    if (!many) {
        o.input = files[0];
        o.output = files[1];
    }
    if (parser.isSet("threads")) {
        o.threads = WholeNumber(parser, "threads");
        if (*o.threads < 1)
            throw UsageError{QString("--threads needs 1 or more, not %1").arg(*o.threads)};
    }
    Recipe& r = o.recipe;
    if (parser.isSet("lower"))
        r.lowerLimit = WholeNumber(parser, "lower");
    if (parser.isSet("upper"))
        r.upperLimit = WholeNumber(parser, "upper");
    if (parser.isSet("gain")) {
        const int gain = WholeNumber(parser, "gain");
        if (!kGainRange.Contains(gain))
            throw UsageError{
                QString("--gain %1 is outside %2 to %3").arg(gain).arg(kGainRange.Lower()).arg(kGainRange.Upper())};
        r.gainPercent = gain;
    }
    r.reduceArtifact = parser.isSet("reduce-artifact");
    r.shape = parser.isSet("square") ? BandShape::square : BandShape::circle;
    o.verbose = parser.isSet("verbose");

    if (many) {
        SpectrelBand::BatchSettings b;
        for (auto [name, value] : {std::pair{"lower", r.lowerLimit}, std::pair{"upper", r.upperLimit}})
            if (value && *value < 0)
                throw UsageError{QString("--%1 %2 is below 0").arg(name).arg(*value)};
        if (r.lowerLimit && r.upperLimit && *r.lowerLimit > *r.upperLimit)
            throw UsageError{QString("--lower %1 is above --upper %2").arg(*r.lowerLimit).arg(*r.upperLimit)};
        b.recipe = r;
        b.verbose = o.verbose;
        b.overwrite = parser.isSet("overwrite");
        b.outputDir = parser.value("output-dir");
        if (b.outputDir.isEmpty())
            throw UsageError{"--output-dir needs a folder"};
        b.extension = parser.isSet("format") ? parser.value("format").toLower() : ownSuffixes[0];
        if (SaveFormatFor("x." + b.extension).isEmpty())
            throw UsageError{
                QString("--format %1 is none of %2").arg(parser.value("format"), ListInWords(ownSuffixes, "and"))};
        b.inputs = files;
        o.batch = std::move(b);
        return o;
    }
    if (SaveFormatFor(o.output).isEmpty())
        throw UsageError{
            QString("cannot tell the format of \"%1\": use %2").arg(o.output, ListInWords(SaveSuffixes(), "or"))};
    return o;
}

// Ctrl+C and termination reach the main thread's event loop through a pipe,
// since a signal handler may do little more than write to one. The main
// thread only watches; loading, processing and saving run on threads that
// keep these signals blocked, so that their system calls are not cut short.
int signalPipe[2] = {-1, -1};

// Set by the handler itself, so that a write on another thread sees an
// interrupt at its next block however late the main thread runs.
std::atomic<bool> signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnSignal(int)
{
    signalled.store(true);
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] auto n = write(signalPipe[1], &byte, 1);
    errno = saved;
}

void InstallSignalHandlers()
{
    std::signal(SIGPIPE, SIG_IGN);
    if (pipe(signalPipe) != 0)
        throw QelException("Cannot set up the interrupt handler.");
    fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    for (int s : {SIGINT, SIGTERM}) {
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

// What an interrupt may do. Until the output is opened nothing is on disk and
// the process may end at once; from then on the write is asked to stop and
// the file is left as it was.
enum class Disk { untouched, writing, leaving };
std::atomic<Disk> disk{Disk::untouched};
std::atomic<bool> stopWriting{false};

// An interrupt has come or is waiting: unblocking the signals after the look
// runs the handler at once on the save thread, which does not block them.
bool InterruptPending()
{
    if (signalled.load())
        return true;
    const bool waiting = SpectrelBand::InterruptSignalPending();
    return waiting || signalled.load();
}
std::atomic<bool> progressShown{false};

// Which thread the interrupt signals reach while OffMainThread works. For the
// save they reach its own thread, whose handler then has marked them before
// the write looks again; delivered to this thread they could lie dequeued,
// unmarked, while a busy machine keeps this thread waiting and the write runs
// to its end.
enum class Interrupts { toMainThread, toWorkThread };

// Runs `work` on a thread of its own while this thread's event loop goes on
// serving interrupts; returns its result or rethrows what it threw.
template <class Work> auto OffMainThread(Work&& work, Interrupts interrupts = Interrupts::toMainThread)
{
    std::optional<decltype(work())> result;
    std::exception_ptr error;
    std::atomic<bool> finished{false};
    QEventLoop loop;
    std::thread thread;
    std::optional<InterruptsBlocked> blockedHere;
    if (interrupts == Interrupts::toWorkThread)
        blockedHere.emplace();
    try {
        const InterruptsBlocked blocked;
        thread = std::thread([&] {
            if (interrupts == Interrupts::toWorkThread) {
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

const char kInterrupted[] = "spectrel-band: interrupted; nothing was written\n";

// Taken by OnInterrupt for good before its last line, so that no stage line
// from another thread follows that line.
std::mutex stageLines;

// Without stdio, whose lock another thread may hold when the process ends.
void WriteToStandardError(const char* text) { [[maybe_unused]] auto n = write(STDERR_FILENO, text, std::strlen(text)); }

void OnInterrupt()
{
    char drained[64];
    [[maybe_unused]] auto n = read(signalPipe[0], drained, sizeof drained);
    Disk expected = Disk::untouched;
    if (disk.compare_exchange_strong(expected, Disk::leaving)) {
        stageLines.lock();
        if (progressShown)
            WriteToStandardError("\n");
        WriteToStandardError(kInterrupted);
        SpectrelBand::EndProcessNow(kExitInterrupted);
    }
    // The write stops at its next block, or has reached its commit and
    // finishes: then the file is whole and the run a success.
    stopWriting = true;
}

class Stopwatch {
public:
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point start_ = Clock::now();
};

void PrintStage(bool verbose, const char* stage, double seconds)
{
    if (!verbose)
        return;
    const std::lock_guard lock(stageLines);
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
Prepared Prepare(const Options& o)
{
    Stopwatch loadTime;
    Prepared p;
    p.source = Qel::Image::Variety::LoadImageFile(o.input, &p.description);
    PrintStage(o.verbose, "load", loadTime.Seconds());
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
bool Save(const Options& o, QImage result, const Qel::Image::Variety::FileDescription& description,
          std::optional<ComposedImage>& composed)
{
    if (const auto error = ApplyProcessedImage(composed, result))
        throw QelException(*error);
    composed.reset();
    Stopwatch saveTime;
    const QByteArray bytes = Qel::Image::Variety::EncodeImageFile(result, o.output, description);
    result = QImage();
    Disk expected = Disk::untouched;
    if (!disk.compare_exchange_strong(expected, Disk::writing))
        return false; // the main thread is ending the process
    if (!Qel::Image::Variety::WriteImageFile(bytes, o.output, [] { return stopWriting.load() || InterruptPending(); }))
        return false;
    PrintStage(o.verbose, "save", saveTime.Seconds());
    return true;
}

// While the returned notifier lives, an interrupt reaches OnInterrupt
// through this thread's event loop.
std::unique_ptr<QSocketNotifier> ServeInterrupts(QCoreApplication& app)
{
    auto interrupt = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(interrupt.get(), &QSocketNotifier::activated, &app, OnInterrupt);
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
    void Show(int percent)
    {
        if (!terminal_ || percent == shownPercent_)
            return;
        shownPercent_ = percent;
        progressShown = true;
        std::fprintf(stderr, "\rprocessing: %3d%%", percent);
    }
    // Clears the line, so that what follows starts at the line's beginning.
    void Clear()
    {
        if (terminal_ && progressShown) {
            std::fputs("\r                \r", stderr);
            progressShown = false;
        }
    }

private:
    bool terminal_ = isatty(STDERR_FILENO);
    int shownPercent_ = -1;
};

// Runs the band operation of `prepared` on the worker thread while this
// thread shows its progress and serves interrupts; lets the run's parameters
// go before it returns the composed result. Throws QelException with the
// worker's reason when the pass ends without a result.
std::optional<ComposedImage> ProcessOnWorker(QCoreApplication& app, const Options& o, Prepared& prepared)
{
    const bool mono = prepared.mono;
    Stopwatch processingTime;
    RunInbox inbox(std::move(prepared.parameters));
    std::optional<ComposedImage> composed;
    PassTimings timings;
    const std::int32_t progressMaximum = ProgressMaximum(prepared.gridSize, o.recipe.reduceArtifact, mono);
    ProgressLine progress;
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
    PrintStage(o.verbose, "processing", processingTime.Seconds());
    if (o.verbose)
        std::fprintf(stderr, "transforms: %.3f s\n", timings.transformSeconds);
    return composed;
}

int Run(QCoreApplication& app, const Options& o)
{
    const std::unique_ptr<QSocketNotifier> interrupt = ServeInterrupts(app);
    CheckOutput(o.output);
    Prepared prepared = OffMainThread([&] { return Prepare(o); });
    std::optional<ComposedImage> composed = ProcessOnWorker(app, o, prepared);
    if (!OffMainThread([&] { return Save(o, std::move(prepared.source), prepared.description, composed); },
                       Interrupts::toWorkThread)) {
        PrintError("interrupted; nothing was written");
        return kExitInterrupted;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    SpectrelBand::FillClosedStandardStreams();
    SpectrelBand::QuietLibraryDiagnostics();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("spectrel-band");
    QCoreApplication::setApplicationVersion(SPECTREL_VERSION);
    try {
        InstallSignalHandlers();
        const Options options = ParseArguments(app);
        if (options.threads)
            Qel::SignalProcess::LimitParallelThreads(*options.threads);
        // Qt looks up its image plugins on first use and crashes when memory
        // runs out meanwhile; done here, it needs the least memory it can.
        QImageReader::supportedImageFormats();
        if (options.batch)
            return SpectrelBand::RunBatch(app, *options.batch, signalPipe[0]);
        return Run(app, options);
    } catch (const UsageError& e) {
        PrintError(e.message);
        return kExitUsage;
    } catch (const QelException& e) {
        PrintError(QString::fromStdString(e.Message()));
        return kExitFailure;
    } catch (const std::bad_alloc&) {
        PrintError("not enough memory");
        return kExitFailure;
    }
}
