#include "Batch.h"

#include "Interrupts.h"
#include "Pipeline.h"

#include "common/QelException.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace Qel::Application;
using Qel::Common::QelException;

namespace SpectrelBand {

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A failure's message, naming the file where the message does not already.
QString Named(const QString& path, const QString& message)
{
    if (message.contains(Shown(path)))
        return message;
    return QStringLiteral("%1: %2").arg(Shown(path), message);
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

// A line per failure, skip and note, a progress line on a terminal, the
// counts, and a summary at the end or at an interrupt.
class BatchReport final : public Report {
public:
    BatchReport(const BatchSettings& settings, int files, Interrupts& interrupts)
        : s_(settings), files_(files), interrupts_(interrupts), console_(isatty(STDERR_FILENO) == 1)
    {
    }

    void Failed(const QString& input, const QString& message, bool) override
    {
        ++failed_;
        console_.Line(input.isEmpty() ? message : Named(input, message));
    }
    void Skipped(const QString& line) override
    {
        ++skipped_;
        console_.Line(line);
    }
    void Note(const QString& line) override { console_.Line(line); }
    void Read(const QString&, double) override { }
    void Processed(const QString&, const FileTimes&) override { }
    void Written(const QString& input, const QString& output, const FileTimes& t) override
    {
        ++done_;
        if (s_.verbose)
            console_.Line(QStringLiteral("%1 -> %2: load %3 s, processing %4 s, save %5 s")
                              .arg(Shown(input), Shown(output))
                              .arg(t.readSeconds + t.prepareSeconds, 0, 'f', 3)
                              .arg(t.processingSeconds, 0, 'f', 3)
                              .arg(t.saveSeconds, 0, 'f', 3),
                          false);
    }
    // Only when the main thread is ending the process, which says so.
    void WriteStopped() override { }

    void Progress(const QString& processing, std::optional<int>) override
    {
        const int finished = done_ + skipped_ + failed_;
        QString text = QStringLiteral("[%1/%2]").arg(finished).arg(files_);
        if (!processing.isEmpty())
            text += QLatin1Char(' ') + QFileInfo(processing).fileName();
        // Skipped files take no time: the pace is that of the others.
        const int worked = done_ + failed_;
        const int remaining = files_ - finished;
        if (worked > 0 && remaining > 0) {
            const int seconds = (int)std::lround(SecondsSince(start_) / worked * remaining);
            text +=
                seconds >= 60
                    ? QStringLiteral(", %1 min %2 s left").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'))
                    : QStringLiteral(", %1 s left").arg(seconds);
        }
        console_.Status(text);
    }

    void Interrupted() override
    {
        // A write under way stops at its next block, leaving its output as it
        // was, or has reached its commit and finishes whole.
        interrupts_.Serve(true);
        console_.Close(Summary(true));
        // The loader and the worker hold nothing on disk.
        EndProcessNow(Interrupts::kExitStatus);
    }

    // The summary line; the exit status.
    int Finish()
    {
        console_.Close(Summary(false));
        return failed_ > 0 ? 1 : 0;
    }

private:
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
        const int left = files_ - done - skipped - failed;
        return QStringLiteral("interrupted: %1 done, %2 skipped, %3 failed, %4 not processed, in %5 s")
            .arg(done)
            .arg(skipped)
            .arg(failed)
            .arg(left)
            .arg(seconds);
    }

    const BatchSettings& s_;
    const int files_;
    Interrupts& interrupts_;
    const Clock::time_point start_ = Clock::now();
    Console console_;
    std::atomic<int> done_{0}, skipped_{0}, failed_{0};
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
    Plan plan;
    std::map<Identity, QString>& identities = plan.inputs;
    QHash<QString, QString> outputs; // output -> the input it belongs to
    QHash<QString, QString> paths; // inputs that cannot be examined, by absolute path
    for (const QString& input : inputs) {
        PlannedFile p{input, OutputFor(input, folder, settings.extension), {}, {}};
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
        plan.files.push_back(std::move(p));
    }

    // glibc raises its mmap threshold each time a large block is freed, and
    // then serves blocks of up to 32 MiB from its per-thread pools, which
    // keep them once freed: with up to three images in flight on several
    // threads, the peak grew to 1.6 or 1.7 times a single call's memory.
    // With a fixed threshold every block of 1 MiB or more goes back to the
    // system when freed, for some page faults on the next image's blocks.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    BatchReport report(settings, (int)plan.files.size(), interrupts);
    RunPipeline(app, PipelineSettings{.recipe = settings.recipe, .overwrite = settings.overwrite}, std::move(plan),
                report, interrupts);
    return report.Finish();
}

} // namespace SpectrelBand
