#include "SingleFile.h"

#include "Interrupts.h"
#include "Pipeline.h"

#include "common/QelException.h"

#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unistd.h>

using namespace Qel::Application;
using Qel::Common::QelException;

namespace SpectrelBand {

namespace {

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

// The input and the explicit output.
class OneFile final : public PlanSource {
public:
    OneFile(const QString& input, const QString& output) : input_(input), output_(output), id_(IdentityOf(input)) { }

    std::optional<PlannedFile> Next() override
    {
        if (taken_)
            return std::nullopt;
        taken_ = true;
        return PlannedFile{.input = input_, .output = output_, .refusal = {}, .skip = {}, .last = true};
    }
    std::optional<QString> InputAt(const Identity& id) const override
    {
        return id_ && *id_ == id ? std::optional(input_) : std::nullopt;
    }

private:
    const QString input_, output_;
    const std::optional<Identity> id_;
    bool taken_ = false;
};

// The run of one file in the words of a command that does one thing: no line
// unless asked (the time of each stage with --verbose, the percentage of the
// processing on a terminal), and the failure as the command's own.
class SingleFileReport final : public Report {
public:
    SingleFileReport(bool verbose, Interrupts& interrupts) : verbose_(verbose), interrupts_(interrupts) { }

    void Failed(const QString&, const QString& message, bool refused) override
    {
        if (!failure_)
            failure_ = Failure{message, refused};
    }
    void Skipped(const QString&) override { } // an explicit output is replaced
    // The refuse policy changes no limit: what remains is a deeper result saved
    // at less than its depth, which loses what the user may not expect to lose.
    void Note(const QString& line) override
    {
        const std::lock_guard lock(interrupts_.Lines());
        std::fprintf(stderr, "spectrel-band: %s\n", qUtf8Printable(line));
    }
    // Told when asked, as the stages are: a run that succeeds says nothing.
    void DescriptionNote(const QString&, const QString& note) override
    {
        if (!verbose_)
            return;
        const std::lock_guard lock(interrupts_.Lines());
        std::fprintf(stderr, "spectrel-band: %s\n", qUtf8Printable(note));
    }
    void Read(const QString&, double seconds) override { Stage("load", seconds); }
    void Processed(const QString&, const FileTimes& t) override
    {
        Stage("processing", t.processingSeconds);
        Stage("transforms", t.transformSeconds);
    }
    void Written(const QString&, const QString&, const FileTimes& t) override
    {
        // Once the output is whole the run is a success, whatever comes.
        written_ = true;
        Stage("save", t.saveSeconds);
    }
    void WriteStopped() override { stopped_ = true; }

    void Progress(const QString&, std::optional<int> percent) override
    {
        if (!terminal_)
            return;
        if (!percent) {
            // Cleared, so that what follows starts at the line's beginning.
            if (shown_) {
                std::fputs("\r                \r", stderr);
                shown_ = false;
                shownPercent_ = -1;
                interrupts_.SetLineOpen(false);
            }
            return;
        }
        if (*percent == shownPercent_)
            return;
        shownPercent_ = *percent;
        shown_ = true;
        interrupts_.SetLineOpen(true);
        std::fprintf(stderr, "\rprocessing: %3d%%", *percent);
    }

    // Before the output is opened nothing is on disk and the process ends;
    // after, the write stops at its next block, or has reached its commit and
    // finishes, and then the file is whole and the run a success.
    void Interrupted() override
    {
        if (written_)
            return;
        if (interrupts_.Serve(false))
            interrupts_.EndNothingWritten();
    }

    // The exit status, or the failure thrown as the command's.
    int Finish() const
    {
        if (failure_ && failure_->refused)
            throw UsageError{failure_->message};
        if (failure_)
            throw QelException(failure_->message.toStdString());
        if (stopped_) {
            interrupts_.SayNothingWritten();
            return Interrupts::kExitStatus;
        }
        return 0;
    }

private:
    void Stage(const char* stage, double seconds)
    {
        if (!verbose_)
            return;
        const std::lock_guard lock(interrupts_.Lines());
        std::fprintf(stderr, "%s: %.3f s\n", stage, seconds);
    }

    struct Failure {
        QString message;
        bool refused;
    };

    const bool verbose_;
    Interrupts& interrupts_;
    const bool terminal_ = isatty(STDERR_FILENO) == 1;
    bool shown_ = false;
    int shownPercent_ = -1;
    std::optional<Failure> failure_;
    std::atomic<bool> written_{false}, stopped_{false};
};

} // namespace

int RunSingleFile(QCoreApplication& app, const SingleFileSettings& o, Interrupts& interrupts)
{
    CheckOutput(o.output);
    OneFile plan(o.input, o.output);
    SingleFileReport report(o.verbose, interrupts);
    RunPipeline(app,
                PipelineSettings{
                    .recipe = o.recipe, .limits = LimitPolicy::refuse, .overwrite = true, .savesTakeInterrupts = true},
                plan, report, interrupts);
    return report.Finish();
}

} // namespace SpectrelBand
