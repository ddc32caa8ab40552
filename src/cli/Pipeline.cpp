#include "Pipeline.h"

#include "Interrupts.h"
#include "OutputRecord.h"

#include "common/Handoff.h"
#include "common/QelException.h"
#include "common/QelThread.h"
#include "imaging/Composition.h"
#include "imaging/DeepFromEightBit.h"
#include "imaging_signal/DeepWrite.h"
#include "imaging_signal/Variety.h"
#include "run/RunDefaults.h"
#include "run/RunMessages.h"
#include "run/RunPass.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>

using namespace Qel::Application;
using Qel::Common::QelException;
using Qel::Common::QelThread;
using Qel::Image::OutputDepth;
using Qel::Image::SampleDepth;
using Qel::Image::Variety::LinkAtPath;

namespace SpectrelBand {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One file on its way through the pipeline.
struct Job {
    QString input, output;
    bool last = false; // of the plan
    QByteArray inputDigest; // when outputs are recorded
    QImage source; // an 8-bit source, or none when `deep` holds it
    std::shared_ptr<Qel::Image::DeepImage> deep;
    Qel::Image::Variety::FileDescription description;
    std::shared_ptr<RunParameters> parameters;
    bool mono = false;
    Qel::Image::Size grid;
    ComposedResult composed;
    FileTimes times;
    Clock::time_point processingStart;
};

class Pipeline {
public:
    Pipeline(QCoreApplication& app, const PipelineSettings& settings, PlanSource& plan, Report& report,
             Interrupts& interrupts)
        : app_(app), s_(settings), plan_(plan), report_(report), interrupts_(interrupts),
          interrupt_(interrupts.Fd(), QSocketNotifier::Read),
          worker_(
              "spectrel-band", [this] { ExecHandler(worker_, inbox_, composed_, &timings_); }, kWorkerPriority,
              kWorkerYieldTime, [this] { DispatchRunMessage(worker_, handlers_); }, &app)
    {
        QObject::connect(&interrupt_, &QSocketNotifier::activated, &app_, [this] { report_.Interrupted(); });
        worker_.SetErrorReporter([this](const std::string& message) { failure_ = QString::fromStdString(message); });
        handlers_.progress = [this](std::int32_t n) { OnWorkerProgress(n); };
        handlers_.channel = [this](ColorProcess c) { colorProcess_ = c; };
        handlers_.phase = [this](FtProcess f) { ftProcess_ = f; };
        handlers_.completed = [this] { OnProcessed(); };
        handlers_.failed = [this] { OnProcessingFailed(); };
    }

    void Run()
    {
        {
            const InterruptsBlocked blocked;
            try {
                loader_ = std::thread([this] { LoaderBody(); });
            } catch (const std::system_error&) {
                throw QelException("not enough memory to start the run.");
            }
        }
        Post();
        loop_.exec();
        if (loader_.joinable())
            loader_.join();
        toSave_.Close();
        if (saver_.joinable())
            saver_.join();
        worker_.TerminateThread();
    }

private:
    // ------------------------------------------------ any thread

    // Through an object of the pipeline's own: a call still queued when the
    // pipeline goes is dropped with it.
    void Post()
    {
        QMetaObject::invokeMethod(
            &posted_, [this] { Pump(); }, Qt::QueuedConnection);
    }

    // ------------------------------------------------ the loader's thread

    void LoaderBody()
    {
        // One image loaded ahead at most.
        while (loaded_.WaitForRoom()) {
            std::optional<PlannedFile> p;
            try {
                p = plan_.Next();
            } catch (const QelException& e) {
                report_.Failed(QString(), QString::fromStdString(e.Message()), false);
            }
            if (!p)
                break;
            if (std::optional<Job> job = Prepare(*p))
                loaded_.Put(std::move(*job));
            Post();
        }
        loaded_.Close(); // what it holds can still be taken
        Post();
    }

    struct Verdict {
        enum { write, skip, fail } what = write;
        QString line;
    };

    // Whether `output` may be written now; for the loader and, once more just
    // before the write, for the saver. `inputDigest` is made when a record
    // is to be compared with it.
    Verdict Obstacle(const QString& input, const QString& output, QByteArray& inputDigest) const
    {
        struct stat st { };
        if (lstat(QFile::encodeName(output).constData(), &st) != 0)
            return {};
        if (const std::optional<Identity> id = IdentityOf(output)) {
            if (const std::optional<QString> sameAsInput = plan_.InputAt(*id))
                return {Verdict::fail, QStringLiteral("Cannot write \"%1\": it is the input \"%2\"; %3 not processed.")
                                           .arg(Shown(output), Shown(*sameAsInput), Shown(input))};
        }
        if (S_ISDIR(st.st_mode))
            return {Verdict::fail, QStringLiteral("Cannot write \"%1\": it is a folder; %2 not processed.")
                                       .arg(Shown(output), Shown(input))};
        if (s_.overwrite)
            return {};
        if (!s_.recorded)
            return {
                Verdict::skip,
                QStringLiteral("skipped %1: \"%2\" exists (--overwrite replaces it)").arg(Shown(input), Shown(output))};
        const std::optional<OutputRecord> record = ReadOutputRecord(output);
        if (record && MadeFrom(*record, input, output, inputDigest))
            return {Verdict::skip, QStringLiteral("skipped %1: \"%2\" was made from it with these settings")
                                       .arg(Shown(input), Shown(output))};
        return {Verdict::fail,
                QStringLiteral("Cannot write \"%1\" for %2: it exists, and %3 (--overwrite replaces it).")
                    .arg(Shown(output), Shown(input),
                         record
                             ? QStringLiteral("was made from another file or with other settings")
                             : QStringLiteral("nothing records that it was made from this file with these settings"))};
    }

    // The record proves the output made from `input` with this run's recipe
    // and version, and the output is as written then.
    bool MadeFrom(const OutputRecord& record, const QString& input, const QString& output,
                  QByteArray& inputDigest) const
    {
        if (record.recipe != s_.recipeDigest || record.version != s_.version)
            return false;
        try {
            if (inputDigest.isEmpty())
                inputDigest = FileDigest(input);
            return record.input == inputDigest && record.output == FileDigest(output);
        } catch (const QelException&) {
            return false; // what cannot be read proves nothing; the load tells why
        }
    }

    // Tells the obstacle, if there is one; true when there was.
    bool Obstructed(const QString& input, const QString& output, QByteArray& inputDigest)
    {
        const Verdict v = Obstacle(input, output, inputDigest);
        if (v.what == Verdict::skip)
            report_.Skipped(v.line);
        else if (v.what == Verdict::fail)
            report_.Failed(input, v.line, false);
        return v.what != Verdict::write;
    }

    std::optional<Job> Prepare(const PlannedFile& p)
    {
        if (!p.refusal.isEmpty()) {
            report_.Failed(p.input, p.refusal, false);
            return std::nullopt;
        }
        if (!p.skip.isEmpty()) {
            report_.Skipped(p.skip);
            return std::nullopt;
        }
        QByteArray inputDigest;
        try {
            if (Obstructed(p.input, p.output, inputDigest))
                return std::nullopt;
            if (const auto refusal =
                    Qel::Image::Variety::DepthRefusal(s_.recipe.depth, Qel::Image::Variety::SaveFormatFor(p.output))) {
                report_.Failed(p.input, *refusal, false);
                return std::nullopt;
            }
            Job job = Load(p);
            if (s_.recorded && inputDigest.isEmpty())
                inputDigest = FileDigest(p.input);
            job.inputDigest = inputDigest;
            return job;
        } catch (const LimitRefused& e) {
            report_.Failed(p.input, QString::fromStdString(e.Message()), true);
        } catch (const QelException& e) {
            report_.Failed(p.input, QString::fromStdString(e.Message()), false);
        } catch (const std::bad_alloc&) {
            report_.Failed(p.input, QStringLiteral("not enough memory."), false);
        } catch (const std::exception& e) {
            report_.Failed(p.input, QString::fromLocal8Bit(e.what()), false);
        }
        return std::nullopt;
    }

    Job Load(const PlannedFile& p)
    {
        const Clock::time_point start = Clock::now();
        Job job;
        job.input = p.input;
        job.output = p.output;
        job.last = p.last;
        job.source = Qel::Image::Variety::LoadImageFile(p.input, &job.description, &job.deep,
                                                        Qel::Image::Variety::DeepPicture::skipped);
        if (const std::optional<SampleDepth> deeperDepth = DeeperDepthFor(s_.recipe.depth); !job.deep && deeperDepth) {
            auto deeper = std::make_shared<Qel::Image::DeepImage>(DeepFromEightBit(job.source, *deeperDepth));
            if (deeper->planes.empty())
                throw std::bad_alloc();
            job.deep = std::move(deeper);
        }
        if (job.deep)
            job.source = QImage(); // the deep image is what the run reads and the save writes
        job.times.readSeconds = SecondsSince(start);
        if (!job.description.LeftOut().isEmpty())
            report_.DescriptionNote(p.input, job.description.LeftOut());
        report_.Read(p.input, job.times.readSeconds);
        {
            // The intensity images are made once the band operation is free:
            // the image waiting for it holds only its pixels, and the memory
            // check sees what the previous pass held let go.
            bandFree_.WaitOpen();
        }
        const Clock::time_point extraction = Clock::now();
        // Nothing reads the deep source after its run: the result takes its planes.
        PreparedRun run = job.deep ? PrepareRunTaking(job.deep, s_.recipe, s_.limits)
                                   : PrepareRun(job.source, Shown(p.input), s_.recipe, s_.limits);
        for (const LimitChange& change : run.changes)
            report_.Note(QStringLiteral("%1: --%2 %3 taken as %4, the highest harmonic order of this image%5")
                             .arg(Shown(p.input), QLatin1String(change.name))
                             .arg(change.given)
                             .arg(change.taken)
                             .arg(s_.recipe.reduceArtifact ? " with --reduce-artifact" : ""));
        job.parameters = std::move(run.parameters);
        job.mono = run.mono;
        job.grid = run.grid;
        job.times.prepareSeconds = SecondsSince(extraction);
        return job;
    }

    // ------------------------------------------------ the saver's thread

    void SaverBody()
    {
        while (std::optional<Job> job = toSave_.Take()) {
            if (s_.savesTakeInterrupts) {
                const sigset_t set = InterruptSignals();
                pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            }
            Save(*job);
            if (s_.savesTakeInterrupts) {
                const sigset_t set = InterruptSignals();
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
            }
            job.reset();
            toSave_.Done();
            Post();
        }
    }

    // Whatever is no longer needed is let go as soon as it is: a process
    // holding less memory ends sooner when interrupted.
    void Save(Job& job)
    {
        const Clock::time_point start = Clock::now();
        try {
            QString leftOut;
            const QByteArray bytes = Encoded(job, leftOut);
            if (!leftOut.isEmpty())
                report_.DescriptionNote(job.input, leftOut);
            if (Obstructed(job.input, job.output, job.inputDigest))
                return;
            if (!interrupts_.BeginWrite())
                return; // the main thread is ending the process
            bool written = false;
            try {
                const QString folder = QFileInfo(job.output).path();
                if (!QFileInfo(folder).isDir())
                    MakeFolder(folder);
                // Not only what the main thread has served: it may not have
                // served the interrupt yet when the write reaches its commit.
                written = Qel::Image::Variety::WriteImageFile(
                    bytes, job.output, [this] { return interrupts_.Pending(); },
                    s_.recorded ? LinkAtPath::replaced : LinkAtPath::followed);
                // Within the write's window, so that an interrupt lets an
                // output go only with its record.
                if (written && s_.recorded)
                    WriteOutputRecord(
                        job.output,
                        OutputRecord{.input = job.inputDigest,
                                     .recipe = s_.recipeDigest,
                                     .version = s_.version,
                                     .output = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()});
            } catch (...) {
                interrupts_.EndWrite();
                throw;
            }
            job.times.saveSeconds = SecondsSince(start);
            // Told before the window closes, so that an interrupt waiting for
            // the write counts it.
            if (written)
                report_.Written(job.input, job.output, job.times);
            else
                report_.WriteStopped();
            interrupts_.EndWrite();
        } catch (const QelException& e) {
            report_.Failed(job.input, QString::fromStdString(e.Message()), false);
        } catch (const std::bad_alloc&) {
            report_.Failed(job.input, QStringLiteral("not enough memory to save \"%1\".").arg(Shown(job.output)),
                           false);
        } catch (const std::exception& e) {
            report_.Failed(job.input, QString::fromLocal8Bit(e.what()), false);
        }
    }

    // The output's bytes, from the 8-bit result or the deep one, which the
    // encoding lets go.
    QByteArray Encoded(Job& job, QString& leftOut)
    {
        if (job.composed.deep) {
            job.deep.reset();
            const Qel::Image::DeepImage result = std::move(*job.composed.deep);
            job.composed.deep.reset();
            QString converted;
            QByteArray bytes = Qel::Image::Variety::EncodeDeepImageFile(result, job.output, job.description,
                                                                        s_.recipe.depth, &leftOut, &converted);
            // Said once a run: every deeper result of the run meets the same format.
            if (!converted.isEmpty() && !conversionTold_.exchange(true))
                report_.Note(QStringLiteral("%1: %2").arg(Shown(job.output), converted));
            return bytes;
        }
        QImage result = std::move(job.source);
        if (const auto error = ApplyProcessedImage(job.composed.eight, result))
            throw QelException(*error);
        job.composed.eight.reset();
        return Qel::Image::Variety::EncodeImageFile(result, job.output, job.description, &leftOut);
    }

    // ------------------------------------------------ the main thread

    // Moves work along: the processed image to the saver, the loaded one into
    // processing, and ends the loop when all is through.
    void Pump()
    {
        try {
            if (processed_ && !saver_.joinable())
                StartSaver();
            if (processed_ && !saver_.joinable()) {
                // No thread to be had: the save runs here, without prompt
                // interrupts.
                Job job = std::move(*processed_);
                processed_.reset();
                Save(job);
            } else if (processed_ && toSave_.Idle()) {
                if (s_.savesTakeInterrupts)
                    mainBlocked_.emplace();
                toSave_.Put(std::move(*processed_));
                processed_.reset();
            }
            if (!processing_ && !processed_) {
                // Shut before the room the take makes lets the loader on.
                bandFree_.SetOpen(false);
                if (std::optional<Job> next = loaded_.TryTake())
                    StartProcessing(std::move(*next));
            }
            // The next image's intensity images wait until the band
            // operation and the image waiting for the saver are let go.
            bandFree_.SetOpen(!processing_ && !processed_);
            ShowProgress();
            const bool loaderEnded = loaded_.Closed() && !loaded_.Holds();
            if (loaderEnded && !processing_ && !processed_ && toSave_.Idle())
                loop_.quit();
        } catch (const QelException& e) {
            // The worker refused a pass: nothing more can be processed.
            report_.Failed(QString(), QString::fromStdString(e.Message()), false);
            loaded_.Close();
            bandFree_.Close();
            plan_.Stop();
            loop_.quit();
        }
    }

    // Started once the first file is processed, from the main thread, whose
    // signal mask it takes with the interrupts blocked.
    void StartSaver()
    {
        const InterruptsBlocked blocked;
        try {
            saver_ = std::thread([this] { SaverBody(); });
        } catch (const std::system_error&) {
        }
    }

    void StartProcessing(Job job)
    {
        // With the last file loaded the loader only ends: joined first, its
        // stack goes back before the worker's is taken, and a process under
        // a tight memory cap needs one thread less.
        if (job.last && loader_.joinable())
            loader_.join();
        if (!workerActive_) {
            const InterruptsBlocked blocked;
            worker_.Activate();
            workerActive_ = true;
        }
        processing_ = std::move(job);
        processing_->processingStart = Clock::now();
        failure_.reset();
        timings_ = PassTimings{};
        progressMaximum_ = ProgressMaximum(processing_->grid, s_.recipe.reduceArtifact, processing_->mono);
        ftProcess_ = FtProcess::forward;
        colorProcess_ = ColorProcess::r;
        percent_.reset();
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
        percent_.reset();
        Post();
    }

    void OnWorkerProgress(std::int32_t n)
    {
        if (!processing_)
            return;
        const auto value = ProgressValue(progressMaximum_, processing_->mono, ftProcess_, colorProcess_, n);
        const int percent = (int)((std::int64_t)value * 100 / std::max(progressMaximum_, 1));
        if (percent == percent_)
            return;
        percent_ = percent;
        ShowProgress();
    }

    void OnProcessed()
    {
        if (!processing_)
            return;
        processing_->composed = std::move(composed_);
        composed_ = {};
        processing_->parameters.reset();
        processing_->times.processingSeconds = SecondsSince(processing_->processingStart);
        processing_->times.transformSeconds = timings_.transformSeconds;
        percent_.reset();
        report_.Progress(QString(), std::nullopt);
        report_.Processed(processing_->input, processing_->times);
        processed_ = std::move(processing_);
        EndPass();
    }

    void OnProcessingFailed()
    {
        if (!processing_)
            return;
        percent_.reset();
        report_.Progress(QString(), std::nullopt);
        report_.Failed(processing_->input, failure_.value_or(QStringLiteral("the processing ended without a result")),
                       false);
        composed_ = {};
        EndPass();
    }

    void ShowProgress() { report_.Progress(processing_ ? processing_->input : QString(), percent_); }

    QCoreApplication& app_;
    QObject posted_; // the main thread's, for Post
    const PipelineSettings& s_;
    PlanSource& plan_;
    Report& report_;

    // Loader -> main: one loaded image waiting at most; closed by the loader
    // after its last file, or by the main thread when the run is abandoned.
    Qel::Common::Handoff<Job> loaded_;
    Qel::Common::Gate bandFree_; // no image in the band operation nor waiting for the saver
    std::thread loader_;

    // Main thread only: the image in the band operation, and the one
    // processed but not yet taken by the saver (then none is processing).
    std::optional<Job> processing_, processed_;
    RunInbox inbox_;
    ComposedResult composed_;
    std::atomic<bool> conversionTold_{false};
    PassTimings timings_;
    std::optional<QString> failure_;
    RunMessageHandlers handlers_;
    std::int32_t progressMaximum_ = 0;
    FtProcess ftProcess_ = FtProcess::forward;
    ColorProcess colorProcess_ = ColorProcess::r;
    std::optional<int> percent_;
    bool workerActive_ = false;
    std::optional<InterruptsBlocked> mainBlocked_; // from the save on, when saves take the interrupts
    QEventLoop loop_;

    // Main -> saver: one image at a time.
    Qel::Common::Handoff<Job> toSave_;
    std::thread saver_;

    Interrupts& interrupts_;
    QSocketNotifier interrupt_;
    QelThread worker_;
};

} // namespace

void RunPipeline(QCoreApplication& app, const PipelineSettings& settings, PlanSource& plan, Report& report,
                 Interrupts& interrupts)
{
    Pipeline pipeline(app, settings, plan, report, interrupts);
    pipeline.Run();
}

} // namespace SpectrelBand
