#include "Batch.h"

#include "Interrupts.h"

#include "band/HarmonicLimits.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging/Composition.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/Variety.h"
#include "run/MemoryCheck.h"
#include "run/PrepareRun.h"
#include "run/RunDefaults.h"
#include "run/RunMessages.h"
#include "run/RunPass.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Qel::Application;
using Qel::Common::QelException;
using Qel::Common::QelThread;

namespace SpectrelBand {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

QString Shown(const QString& path) { return QDir::toNativeSeparators(path); }

// A failure's message, naming the file where the message does not already.
QString Named(const QString& path, const QString& message)
{
    if (message.contains(Shown(path)))
        return message;
    return QStringLiteral("%1: %2").arg(Shown(path), message);
}

struct Identity {
    dev_t device;
    ino_t inode;
    auto operator<=>(const Identity&) const = default;
};

std::optional<Identity> IdentityOf(const QString& path)
{
    struct stat st { };
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

// Every line on standard error passes here, so that the pipeline's threads
// do not mix their lines and a terminal's progress line stays beneath them.
// A line that cannot be written is lost (the stream may be closed).
class Console {
public:
    explicit Console(bool terminal) : terminal_(terminal) { }

    // "spectrel-band: text", or the text alone when !prefixed.
    void Line(const QString& text, bool prefixed = true)
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        ClearStatus();
        std::fprintf(stderr, "%s%s\n", prefixed ? "spectrel-band: " : "", qUtf8Printable(text));
        DrawStatus();
        std::fflush(stderr);
    }

    // The progress line; only on a terminal.
    void Status(const QString& text)
    {
        if (!terminal_)
            return;
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        ClearStatus();
        status_ = text;
        DrawStatus();
        std::fflush(stderr);
    }

    // Clears the progress line and keeps every later line from this
    // process's threads off the stream; for the summary, the last line.
    void Close(const QString& lastLine)
    {
        std::lock_guard lock(mutex_);
        ClearStatus();
        status_.clear();
        std::fprintf(stderr, "spectrel-band: %s\n", qUtf8Printable(lastLine));
        std::fflush(stderr);
        closed_ = true;
    }

private:
    void ClearStatus()
    {
        if (terminal_ && !status_.isEmpty())
            std::fputs("\r\033[K", stderr);
    }
    void DrawStatus()
    {
        if (!terminal_ || status_.isEmpty() || closed_)
            return;
        // One terminal row, or the clearing above would leave the rest.
        winsize size{};
        const int columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
        std::fputs(qUtf8Printable(status_.left(std::max(1, columns - 1))), stderr);
    }

    std::mutex mutex_;
    const bool terminal_;
    QString status_;
    bool closed_ = false;
};

// One input as planned before the batch starts.
struct Planned {
    QString input, output;
    QString refusal; // not empty: the file fails with this line
    QString skip; // not empty: the file is skipped with this note
};

// One file on its way through the pipeline.
struct Job {
    QString input, output;
    QImage source;
    Qel::Image::Variety::FileDescription description;
    std::shared_ptr<RunParameters> parameters;
    std::optional<ComposedImage> composed;
    double loadSeconds = 0.0, processingSeconds = 0.0;
    Clock::time_point processingStart;
};

QString OutputFor(const QString& input, const QDir& folder, const QString& extension)
{
    const QFileInfo info(input);
    QString base = info.completeBaseName();
    if (base.isEmpty())
        base = info.fileName();
    return folder.filePath(base + QLatin1Char('.') + extension);
}

// Reads `fd` to its end; false when an interrupt came first.
std::optional<QByteArray> ReadAll(int fd, int interruptFd)
{
    QByteArray all;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {interruptFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw QelException(std::string("Cannot read the list of inputs: ") + std::strerror(errno));
        }
        if (fds[1].revents & POLLIN)
            return std::nullopt;
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw QelException(std::string("Cannot read the list of inputs: ") + std::strerror(errno));
        if (n == 0)
            return all;
        all.append(buffer, n);
    }
}

class Batch {
public:
    Batch(QCoreApplication& app, const BatchSettings& settings, std::vector<Planned> plan,
          std::map<Identity, QString> inputIdentities, Interrupts& interrupts)
        : app_(app), s_(settings), plan_(std::move(plan)), inputs_(std::move(inputIdentities)),
          console_(isatty(STDERR_FILENO) == 1), interrupts_(interrupts),
          interrupt_(interrupts.Fd(), QSocketNotifier::Read),
          worker_(
              "spectrel-band", [this] { ExecHandler(worker_, inbox_, composed_); }, kWorkerPriority, kWorkerYieldTime,
              [this] { DispatchRunMessage(worker_, handlers_); }, &app)
    {
        QObject::connect(&interrupt_, &QSocketNotifier::activated, &app_, [this] { OnInterrupt(); });
        worker_.SetErrorReporter([this](const std::string& message) { failure_ = QString::fromStdString(message); });
        handlers_.completed = [this] { OnProcessed(); };
        handlers_.failed = [this] { OnProcessingFailed(); };
    }

    int Run()
    {
        {
            const InterruptsBlocked blocked;
            worker_.Activate();
            loader_ = std::thread([this] { LoaderBody(); });
            saver_ = std::thread([this] { SaverBody(); });
        }
        Post();
        loop_.exec();
        loader_.join();
        {
            std::lock_guard lock(saveMutex_);
            saverClosed_ = true;
        }
        saveCv_.notify_all();
        saver_.join();
        worker_.TerminateThread();
        console_.Close(Summary(false));
        return failed_ > 0 ? 1 : 0;
    }

private:
    // ------------------------------------------------ any thread

    void Post()
    {
        QMetaObject::invokeMethod(
            &app_, [this] { Pump(); }, Qt::QueuedConnection);
    }

    void Fail(const QString& line)
    {
        ++failed_;
        console_.Line(line);
    }

    void Skip(const QString& line)
    {
        ++skipped_;
        console_.Line(line);
    }

    QString Summary(bool interrupted) const
    {
        const int done = done_, skipped = skipped_, failed = failed_;
        const QString seconds = QString::number(SecondsSince(start_), 'f', 1);
        if (!interrupted)
            return QStringLiteral("%1 done, %2 skipped, %3 failed in %4 s")
                .arg(done)
                .arg(skipped)
                .arg(failed)
                .arg(seconds);
        const int left = (int)plan_.size() - done - skipped - failed;
        return QStringLiteral("interrupted: %1 done, %2 skipped, %3 failed, %4 not processed, in %5 s")
            .arg(done)
            .arg(skipped)
            .arg(failed)
            .arg(left)
            .arg(seconds);
    }

    // ------------------------------------------------ the loader's thread

    void LoaderBody()
    {
        for (const Planned& p : plan_) {
            {
                // One image loaded ahead at most.
                std::unique_lock lock(loadMutex_);
                loadCv_.wait(lock, [this] { return !loaded_ || abandoned_; });
                if (abandoned_)
                    break;
            }
            std::optional<Job> job = Prepare(p);
            if (job) {
                std::lock_guard lock(loadMutex_);
                loaded_ = std::move(job);
            }
            Post();
        }
        {
            std::lock_guard lock(loadMutex_);
            loaderEnded_ = true;
        }
        Post();
    }

    // Why `output` may not be written now, if it may not; for the loader and,
    // once more just before the write, for the saver.
    std::optional<QString> Obstacle(const QString& input, const QString& output, bool* skip) const
    {
        *skip = false;
        const std::optional<Identity> id = IdentityOf(output);
        if (!id)
            return std::nullopt;
        const auto sameAsInput = inputs_.find(*id);
        if (sameAsInput != inputs_.end())
            return QStringLiteral("Cannot write \"%1\": it is the input \"%2\"; %3 not processed.")
                .arg(Shown(output), Shown(sameAsInput->second), Shown(input));
        if (s_.overwrite)
            return std::nullopt;
        *skip = true;
        return QStringLiteral("skipped %1: \"%2\" exists (--overwrite replaces it)").arg(Shown(input), Shown(output));
    }

    std::optional<Job> Prepare(const Planned& p)
    {
        if (!p.refusal.isEmpty()) {
            Fail(p.refusal);
            return std::nullopt;
        }
        if (!p.skip.isEmpty()) {
            Skip(p.skip);
            return std::nullopt;
        }
        bool skip = false;
        if (const auto obstacle = Obstacle(p.input, p.output, &skip)) {
            skip ? Skip(*obstacle) : Fail(*obstacle);
            return std::nullopt;
        }
        try {
            return Load(p);
        } catch (const QelException& e) {
            Fail(Named(p.input, QString::fromStdString(e.Message())));
        } catch (const std::bad_alloc&) {
            Fail(Named(p.input, QStringLiteral("not enough memory.")));
        } catch (const std::exception& e) {
            Fail(Named(p.input, QString::fromLocal8Bit(e.what())));
        }
        return std::nullopt;
    }

    Job Load(const Planned& p)
    {
        const Clock::time_point start = Clock::now();
        Job job;
        job.input = p.input;
        job.output = p.output;
        job.source = Qel::Image::Variety::LoadImageFile(p.input, &job.description);
        double seconds = SecondsSince(start);
        {
            // The intensity images are made once the band operation is free:
            // the image waiting for it holds only its pixels, and the memory
            // check sees what the previous pass held let go.
            std::unique_lock lock(loadMutex_);
            loadCv_.wait(lock, [this] { return !bandBusy_ || abandoned_; });
        }
        const Clock::time_point extraction = Clock::now();
        // Given limits are brought into this image's orders, as the window's
        // fields bring them at each load; the note says so.
        PreparedRun run = PrepareRun(job.source, Shown(p.input), s_.recipe, LimitPolicy::clamp);
        for (const LimitChange& change : run.changes)
            console_.Line(QStringLiteral("%1: --%2 %3 taken as %4, the highest harmonic order of this image%5")
                              .arg(Shown(p.input), QLatin1String(change.name))
                              .arg(change.given)
                              .arg(change.taken)
                              .arg(s_.recipe.reduceArtifact ? " with --reduce-artifact" : ""));
        job.parameters = std::move(run.parameters);
        job.loadSeconds = seconds + SecondsSince(extraction);
        return job;
    }

    // ------------------------------------------------ the saver's thread

    void SaverBody()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(saveMutex_);
                saveCv_.wait(lock, [this] { return toSave_ || saverClosed_; });
                if (!toSave_)
                    return;
                job = std::move(*toSave_);
                toSave_.reset();
                saverBusy_ = true;
            }
            Save(job);
            {
                std::lock_guard lock(saveMutex_);
                saverBusy_ = false;
            }
            Post();
        }
    }

    void Save(Job& job)
    {
        const Clock::time_point start = Clock::now();
        try {
            QImage result = std::move(job.source);
            if (const auto error = ApplyProcessedImage(job.composed, result))
                throw QelException(*error);
            const QByteArray bytes = Qel::Image::Variety::EncodeImageFile(result, job.output, job.description);
            result = QImage();
            bool skip = false;
            if (const auto obstacle = Obstacle(job.input, job.output, &skip)) {
                skip ? Skip(*obstacle) : Fail(*obstacle);
                return;
            }
            if (!interrupts_.BeginWrite())
                return; // the main thread is ending the process
            bool written = false;
            try {
                // Not only what the main thread has served: it may not have
                // served the interrupt yet when the write reaches its commit.
                written =
                    Qel::Image::Variety::WriteImageFile(bytes, job.output, [this] { return interrupts_.Pending(); });
            } catch (...) {
                EndWrite(false);
                throw;
            }
            EndWrite(written);
            if (written && s_.verbose)
                console_.Line(QStringLiteral("%1 -> %2: load %3 s, processing %4 s, save %5 s")
                                  .arg(Shown(job.input), Shown(job.output))
                                  .arg(job.loadSeconds, 0, 'f', 3)
                                  .arg(job.processingSeconds, 0, 'f', 3)
                                  .arg(SecondsSince(start), 0, 'f', 3),
                              false);
        } catch (const QelException& e) {
            Fail(Named(job.input, QString::fromStdString(e.Message())));
        } catch (const std::bad_alloc&) {
            Fail(Named(job.input, QStringLiteral("not enough memory to save \"%1\".").arg(Shown(job.output))));
        } catch (const std::exception& e) {
            Fail(Named(job.input, QString::fromLocal8Bit(e.what())));
        }
    }

    // Counted before the window closes, so that an interrupt waiting for the
    // write counts it.
    void EndWrite(bool written)
    {
        if (written)
            ++done_;
        interrupts_.EndWrite();
    }

    // ------------------------------------------------ the main thread

    // Moves work along: the processed image to the saver, the loaded one into
    // processing, and ends the loop when all is through.
    void Pump()
    {
        try {
            if (processed_) {
                std::lock_guard lock(saveMutex_);
                if (!toSave_ && !saverBusy_) {
                    toSave_ = std::move(processed_);
                    processed_.reset();
                    saveCv_.notify_all();
                }
            }
            bool loaderEnded = false, loadedWaiting = false;
            if (!processing_ && !processed_) {
                std::optional<Job> next;
                {
                    std::lock_guard lock(loadMutex_);
                    next = std::move(loaded_);
                    loaded_.reset();
                    if (next)
                        bandBusy_ = true;
                    loaderEnded = loaderEnded_;
                }
                loadCv_.notify_all();
                if (next)
                    StartProcessing(std::move(*next));
            } else {
                std::lock_guard lock(loadMutex_);
                loaderEnded = loaderEnded_;
                loadedWaiting = loaded_.has_value();
            }
            bool saverIdle;
            {
                std::lock_guard lock(saveMutex_);
                saverIdle = !toSave_ && !saverBusy_;
            }
            {
                std::lock_guard lock(loadMutex_);
                bandBusy_ = processing_ || processed_;
            }
            loadCv_.notify_all();
            ShowProgress();
            if (loaderEnded && !loadedWaiting && !processing_ && !processed_ && saverIdle)
                loop_.quit();
        } catch (const QelException& e) {
            // The worker refused a pass: nothing more can be processed.
            Fail(QString::fromStdString(e.Message()));
            {
                std::lock_guard lock(loadMutex_);
                abandoned_ = true;
            }
            loadCv_.notify_all();
            loop_.quit();
        }
    }

    void StartProcessing(Job job)
    {
        processing_ = std::move(job);
        processing_->processingStart = Clock::now();
        failure_.reset();
        inbox_.store(processing_->parameters);
        worker_.Start();
    }

    // The pass is done with the parameters; Stop lets the next Start follow
    // at once, before the worker has closed this pass.
    void EndPass()
    {
        inbox_.store(nullptr);
        worker_.Stop();
        processing_.reset();
        Post();
    }

    void OnProcessed()
    {
        if (!processing_)
            return;
        processing_->composed = std::move(composed_);
        composed_.reset();
        processing_->parameters.reset();
        processing_->processingSeconds = SecondsSince(processing_->processingStart);
        processed_ = std::move(processing_);
        EndPass();
    }

    void OnProcessingFailed()
    {
        if (!processing_)
            return;
        Fail(Named(processing_->input, failure_.value_or(QStringLiteral("the processing ended without a result"))));
        composed_.reset();
        EndPass();
    }

    void ShowProgress()
    {
        const int finished = done_ + skipped_ + failed_;
        const int total = (int)plan_.size();
        QString text = QStringLiteral("[%1/%2]").arg(finished).arg(total);
        if (processing_)
            text += QLatin1Char(' ') + QFileInfo(processing_->input).fileName();
        // Skipped files take no time: the pace is that of the others.
        const int worked = done_ + failed_;
        const int remaining = total - finished;
        if (worked > 0 && remaining > 0) {
            const int seconds = (int)std::lround(SecondsSince(start_) / worked * remaining);
            text +=
                seconds >= 60
                    ? QStringLiteral(", %1 min %2 s left").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'))
                    : QStringLiteral(", %1 s left").arg(seconds);
        }
        console_.Status(text);
    }

    void OnInterrupt()
    {
        // A write under way stops at its next block, leaving its output as it
        // was, or has reached its commit and finishes whole.
        interrupts_.Serve(true);
        console_.Close(Summary(true));
        // The loader and the worker hold nothing on disk.
        EndProcessNow(Interrupts::kExitStatus);
    }

    QCoreApplication& app_;
    const BatchSettings& s_;
    const std::vector<Planned> plan_;
    const std::map<Identity, QString> inputs_;
    const Clock::time_point start_ = Clock::now();
    Console console_;
    std::atomic<int> done_{0}, skipped_{0}, failed_{0};

    // Loader -> main: one loaded image waiting at most.
    std::mutex loadMutex_;
    std::condition_variable loadCv_;
    std::optional<Job> loaded_;
    bool loaderEnded_ = false, abandoned_ = false;
    bool bandBusy_ = false; // an image is in the band operation or waits for the saver
    std::thread loader_;

    // Main thread only: the image in the band operation, and the one
    // processed but not yet taken by the saver (then none is processing).
    std::optional<Job> processing_, processed_;
    RunInbox inbox_;
    std::optional<ComposedImage> composed_;
    std::optional<QString> failure_;
    RunMessageHandlers handlers_;
    QEventLoop loop_;

    // Main -> saver.
    std::mutex saveMutex_;
    std::condition_variable saveCv_;
    std::optional<Job> toSave_;
    bool saverBusy_ = false, saverClosed_ = false;
    std::thread saver_;

    Interrupts& interrupts_;
    QSocketNotifier interrupt_;
    QelThread worker_;
};

} // namespace

int RunBatch(QCoreApplication& app, const BatchSettings& settings, Interrupts& interrupts)
{
    QStringList inputs;
    for (const QString& input : settings.inputs) {
        if (input != QLatin1String("-")) {
            inputs << input;
            continue;
        }
        const std::optional<QByteArray> list = ReadAll(STDIN_FILENO, interrupts.Fd());
        if (!list)
            interrupts.EndNothingWritten();
        for (QByteArray line : list->split('\n')) {
            if (line.endsWith('\r'))
                line.chop(1);
            if (!line.isEmpty())
                inputs << QFile::decodeName(line);
        }
    }

    const QFileInfo folderInfo(settings.outputDir);
    if (folderInfo.exists() && !folderInfo.isDir())
        throw QelException(QStringLiteral("Cannot write into \"%1\": it is not a folder.")
                               .arg(Shown(settings.outputDir))
                               .toStdString());
    if (!QDir().mkpath(settings.outputDir))
        throw QelException(
            QStringLiteral("Cannot make the folder \"%1\".").arg(Shown(settings.outputDir)).toStdString());
    const QDir folder(settings.outputDir);

    // The first input that names an output keeps it; a later one fails, so
    // that no result replaces another of the same run.
    std::vector<Planned> plan;
    std::map<Identity, QString> identities;
    QHash<QString, QString> outputs; // output -> the input it belongs to
    QHash<QString, QString> paths; // inputs that cannot be examined, by absolute path
    for (const QString& input : inputs) {
        Planned p{input, OutputFor(input, folder, settings.extension), {}, {}};
        const std::optional<Identity> id = IdentityOf(input);
        const QString absolute = QFileInfo(input).absoluteFilePath();
        QString first;
        if (id && identities.count(*id))
            first = identities[*id];
        else if (!id && paths.contains(absolute))
            first = paths[absolute];
        if (!first.isEmpty()) {
            p.skip = QStringLiteral("skipped %1: listed before as %2").arg(Shown(input), Shown(first));
        } else if (outputs.contains(p.output)) {
            p.refusal = QStringLiteral("Cannot process \"%1\": its output \"%2\" is that of \"%3\" already.")
                            .arg(Shown(input), Shown(p.output), Shown(outputs[p.output]));
        } else {
            outputs.insert(p.output, input);
        }
        if (id)
            identities.emplace(*id, input);
        else
            paths.insert(absolute, input);
        plan.push_back(std::move(p));
    }

    // glibc raises its mmap threshold each time a large block is freed, and
    // then serves blocks of up to 32 MiB from its per-thread pools, which
    // keep them once freed: with up to three images in flight on several
    // threads, the peak grew to 1.6 or 1.7 times a single call's memory.
    // With a fixed threshold every block of 1 MiB or more goes back to the
    // system when freed, for some page faults on the next image's blocks.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    Batch batch(app, settings, std::move(plan), std::move(identities), interrupts);
    return batch.Run();
}

} // namespace SpectrelBand
