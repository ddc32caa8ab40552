// spectrel-band: the window's Exec on one file, for scripts and benchmarks.

#include "band/HarmonicLimits.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Variety.h"
#include "run/MemoryCheck.h"
#include "run/RunPass.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace Qel::Application;
using Qel::Common::QelException;
using Qel::Common::QelThread;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

struct UsageError {
    QString message;
};

struct Options {
    std::optional<int> lower, upper;
    int gain = 0;
    bool reduceArtifact = false;
    bool square = false;
    bool verbose = false;
    QString input, output;
};

void PrintError(const QString& message)
{
    std::fprintf(stderr, "spectrel-band: %s\n", qUtf8Printable(message));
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
    QCommandLineParser parser;
    parser.setApplicationDescription("Limits the spatial-frequency band of an image, as the window's Exec does.");
    parser.addHelpOption();
    parser.addOptions({
        {"lower", "Lowest harmonic order of the band (default 20).", "N"},
        {"upper", "Highest harmonic order of the band (default: the image's harmonic maximum).", "N"},
        {"gain", "Gain of the band in percent, 0 to 500 (default 0: the band is removed).", "PERCENT"},
        {"reduce-artifact", "Transform the mirror-extended image to reduce edge artifacts."},
        {"square", "Select the band as a square of orders instead of a circle."},
        {"verbose", "Print the time of each stage on standard error."},
    });
    parser.addPositionalArgument("INPUT", "Image to read (JPEG, PNG, GIF, TIFF or BMP).");
    parser.addPositionalArgument("OUTPUT", "Image to write; its extension (png, jpg, jpeg, bmp, tif, tiff) sets the format.");
    if (!parser.parse(app.arguments()))
        throw UsageError{parser.errorText()};
    if (parser.isSet("help")) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        std::exit(0);
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        throw UsageError{"expected INPUT and OUTPUT (see --help)"};

    Options o;
    o.input = files[0];
    o.output = files[1];
    if (parser.isSet("lower"))
        o.lower = WholeNumber(parser, "lower");
    if (parser.isSet("upper"))
        o.upper = WholeNumber(parser, "upper");
    if (parser.isSet("gain")) {
        o.gain = WholeNumber(parser, "gain");
        if (o.gain < 0 || o.gain > 500)
            throw UsageError{QString("--gain %1 is outside 0 to 500").arg(o.gain)};
    }
    o.reduceArtifact = parser.isSet("reduce-artifact");
    o.square = parser.isSet("square");
    o.verbose = parser.isSet("verbose");

    if (Qel::Image::Variety::SaveFormatFor(o.output).isEmpty())
        throw UsageError{QString("cannot tell the format of \"%1\": use png, jpg, jpeg, bmp, tif or tiff").arg(o.output)};
    return o;
}

// Ctrl+C and termination reach the event loop through a pipe, since a
// signal handler may do little more than write to one.
int signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] auto n = write(signalPipe[1], &byte, 1);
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
    if (verbose)
        std::fprintf(stderr, "%s: %.3f s\n", stage, seconds);
}

int Run(QCoreApplication& app, const Options& o)
{
    // From here on an interrupt stops the run instead of killing the
    // process; it is acted on once the event loop runs.
    if (pipe(signalPipe) != 0)
        throw QelException("Cannot set up the interrupt handler.");
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const QFileInfo outputInfo(o.output);
    const QFileInfo folder(outputInfo.absolutePath());
    if (!folder.isDir())
        throw QelException(QString("Cannot write \"%1\": the folder does not exist.").arg(o.output).toStdString());
    if (outputInfo.isDir())
        throw QelException(QString("Cannot write \"%1\": it is a folder.").arg(o.output).toStdString());

    Stopwatch loadTime;
    QImage source = Qel::Image::Variety::LoadImageFile(o.input);
    PrintStage(o.verbose, "load", loadTime.Seconds());

    Stopwatch processingTime;
    const std::optional<IntensityImages> images = MakeIntensityImages(source);
    if (!images)
        throw QelException(QString("Cannot process \"%1\": not enough memory for its intensity images.").arg(o.input).toStdString());
    const bool mono = images->mono != nullptr;
    const Qel::Image::Size gridSize = (mono ? images->mono : images->r)->PixelSize();

    const int maximum = HarmonicMaximum({source.width(), source.height()}, gridSize, o.reduceArtifact);
    const int allowed = std::max(maximum, 0);
    auto checkLimit = [&](const char* name, int value) {
        if (value < 0 || value > allowed)
            throw UsageError{QString("--%1 %2 is outside 0 to %3, the harmonic orders of this image%4")
                                 .arg(name).arg(value).arg(allowed)
                                 .arg(o.reduceArtifact ? " with --reduce-artifact" : "")};
    };
    if (o.lower)
        checkLimit("lower", *o.lower);
    if (o.upper)
        checkLimit("upper", *o.upper);
    const double lower = o.lower ? *o.lower : ClampLimit(20, maximum);
    const double upper = o.upper ? *o.upper : ClampLimit(maximum, maximum);
    if (lower > upper)
        throw UsageError{QString("--lower %1 is above --upper %2").arg(lower).arg(upper)};

    auto parameters = std::make_shared<RunParameters>();
    parameters->lowerLimit = lower;
    parameters->upperLimit = upper;
    parameters->band = {(double)o.gain, o.reduceArtifact, !o.square, source.width(), source.height()};
    parameters->images = *images;
    if (const auto shortage = CheckRunMemory(*parameters))
        throw QelException(*shortage);
    RunInbox inbox(parameters);

    std::optional<ComposedImage> composed;
    PassTimings timings;
    const std::int32_t progressMaximum = ProgressMaximum(gridSize, o.reduceArtifact, mono);
    const bool showProgress = isatty(STDERR_FILENO);
    FtProcess ftProcess = FtProcess::forward;
    ColorProcess colorProcess = ColorProcess::r;
    int shownPercent = -1;
    int exitCode = kExitFailure;
    std::optional<QString> failure;

    QelThread* thread = nullptr;
    auto callback = [&] {
        const std::any message = thread->GetMsg();
        if (const auto* n = std::any_cast<std::int32_t>(&message)) {
            const auto value = ProgressValue(progressMaximum, mono, ftProcess, colorProcess, *n);
            const int percent = (int)((std::int64_t)value * 100 / std::max(progressMaximum, 1));
            if (showProgress && percent != shownPercent) {
                shownPercent = percent;
                std::fprintf(stderr, "\rprocessing: %3d%%", percent);
            }
        } else if (const auto* c = std::any_cast<ColorProcess>(&message)) {
            colorProcess = *c;
        } else if (const auto* f = std::any_cast<FtProcess>(&message)) {
            ftProcess = *f;
        } else if (std::any_cast<bool>(&message)) {
            if (showProgress)
                std::fputs("\r                \r", stderr);
            QImage result = source.copy();
            if (const auto error = ApplyProcessedImage(composed, result)) {
                failure = QString::fromStdString(*error);
            } else {
                PrintStage(o.verbose, "processing", processingTime.Seconds());
                if (o.verbose)
                    std::fprintf(stderr, "transforms: %.3f s\n", timings.transformSeconds);
                Stopwatch saveTime;
                try {
                    Qel::Image::Variety::SaveImageFile(result, o.output);
                    PrintStage(o.verbose, "save", saveTime.Seconds());
                    exitCode = 0;
                } catch (const QelException& e) {
                    failure = QString::fromStdString(e.Message());
                }
            }
            app.quit();
        } else if (thread->IsError()) {
            app.quit(); // the reporter has kept the message
        }
    };

    QelThread worker("spectrel-band", [&] { ExecHandler(*thread, inbox, composed, &timings); }, 2, 500, callback, &app);
    thread = &worker;
    worker.SetErrorReporter([&](const std::string& message) { failure = QString::fromStdString(message); });

    QSocketNotifier interrupt(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&interrupt, &QSocketNotifier::activated, &app, [&] {
        worker.Stop();
        if (showProgress)
            std::fputs("\n", stderr);
        failure = "interrupted; nothing was written";
        exitCode = kExitInterrupted;
        app.quit();
    });

    worker.Activate();
    worker.Start();
    app.exec();
    worker.TerminateThread();

    if (failure) {
        PrintError(*failure);
        return exitCode == 0 ? kExitFailure : exitCode;
    }
    return exitCode;
}

// The image readers' own warnings (a damaged JPEG, a libpng complaint) would
// add lines to the one line this command promises; the outcome says enough.
void QuietImageReaders(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg && context.category && QByteArray(context.category).startsWith("qt.gui.imageio"))
        return;
    std::fprintf(stderr, "%s\n", qUtf8Printable(message));
}

} // namespace

int main(int argc, char** argv)
{
    qInstallMessageHandler(QuietImageReaders);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("spectrel-band");
    try {
        const Options options = ParseArguments(app);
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
