#include "Batch.h"

#include "Interrupts.h"
#include "Paths.h"
#include "Pipeline.h"
#include "UsageError.h"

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
    // `start`: when the command began, for the pace and the summary's time.
    BatchReport(const BatchSettings& settings, int files, Clock::time_point start, Interrupts& interrupts)
        : s_(settings), files_(files), interrupts_(interrupts), start_(start), console_(isatty(STDERR_FILENO) == 1)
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
    const Clock::time_point start_;
    Console console_;
    std::atomic<int> done_{0}, skipped_{0}, failed_{0};
};

// The paths a list holds, one a line or, with `nullSeparated`, each ended
// by a NUL. Throws UsageError for a NUL in a list of lines: its paths would
// run together into one.
QList<QByteArray> PathsOf(const QByteArray& list, bool nullSeparated)
{
    if (!nullSeparated && list.contains('\0'))
        throw UsageError{QStringLiteral("the list of inputs holds a NUL byte: give -0 (--null) for a list of paths "
                                        "ended by NULs, as find -print0 writes")};
    QList<QByteArray> paths;
    for (QByteArray line : list.split(nullSeparated ? '\0' : '\n')) {
        if (!nullSeparated && line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            paths << line;
    }
    return paths;
}

// Where `input`'s output goes: its base name with the outputs' extension, in
// `folder`, or with `treeRoot` in the folders that lead from the root to the
// input. Empty when the input does not lie under the root.
QString OutputFor(const QString& input, const QDir& folder, const QString& extension,
                  const std::optional<QString>& treeRoot)
{
    const QFileInfo info(input);
    QString base = info.completeBaseName();
    if (base.isEmpty())
        base = info.fileName();
    QString name = base + QLatin1Char('.') + extension;
    if (treeRoot) {
        const QString relative = QDir(QDir::cleanPath(QFileInfo(*treeRoot).absoluteFilePath()))
                                     .relativeFilePath(QDir::cleanPath(info.absoluteFilePath()));
        if (relative.startsWith(QLatin1String("../")) || relative == QLatin1String("..")
            || QDir::isAbsolutePath(relative))
            return QString();
        const QString within = QFileInfo(relative).path();
        if (within != QLatin1String("."))
            name = within + QLatin1Char('/') + name;
    }
    return QDir::cleanPath(folder.filePath(name));
}

} // namespace

int RunBatch(QCoreApplication& app, const BatchSettings& settings, Interrupts& interrupts)
{
    const Clock::time_point start = Clock::now();
    // Names the system cannot give back as they came are refused one by one,
    // so that no output is written under a name that is not its input's.
    struct Listed {
        QString input;
        QString refusal;
    };
    std::vector<Listed> listed;
    for (const QString& input : settings.inputs) {
        if (input != QLatin1String("-")) {
            listed.push_back({input, {}});
            continue;
        }
        const std::optional<QByteArray> list = ReadAll(STDIN_FILENO, interrupts.Fd());
        if (!list)
            interrupts.EndNothingWritten();
        for (const QByteArray& path : PathsOf(*list, settings.nullSeparated)) {
            const QString name = QFile::decodeName(path);
            if (QFile::encodeName(name) == path)
                listed.push_back({name, {}});
            else
                listed.push_back({name, QStringLiteral("Cannot process \"%1\": its name is not valid UTF-8, and "
                                                       "spectrel-band takes names in UTF-8 only.")
                                            .arg(QString::fromLatin1(EscapedBytes(path)))});
        }
    }

    const QFileInfo folderInfo(settings.outputDir);
    if (folderInfo.exists() && !folderInfo.isDir())
        throw QelException(QStringLiteral("Cannot write into \"%1\": it is not a folder.")
                               .arg(Shown(settings.outputDir))
                               .toStdString());
    MakeFolder(settings.outputDir);
    const QDir folder(settings.outputDir);

    // The first input that names an output keeps it; a later one fails, so
    // that no result replaces another of the same run.
    Plan plan;
    std::map<Identity, QString>& identities = plan.inputs;
    QHash<QString, QString> outputs; // output -> the input it belongs to
    QHash<QString, QString> paths; // inputs that cannot be examined, by absolute path
    for (const Listed& l : listed) {
        const QString& input = l.input;
        PlannedFile p{input, OutputFor(input, folder, settings.extension, settings.treeRoot), l.refusal, {}};
        if (!p.refusal.isEmpty()) {
            plan.files.push_back(std::move(p));
            continue;
        }
        if (p.output.isEmpty()) {
            p.refusal = QStringLiteral("Cannot process \"%1\": it is not under --tree \"%2\".")
                            .arg(Shown(input), Shown(*settings.treeRoot));
            plan.files.push_back(std::move(p));
            continue;
        }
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

    BatchReport report(settings, (int)plan.files.size(), start, interrupts);
    RunPipeline(app,
                PipelineSettings{.recipe = settings.recipe,
                                 .overwrite = settings.overwrite,
                                 .recorded = true,
                                 .recipeDigest = QByteArray::fromStdString(RecipeDigest(settings.recipe)),
                                 .version = QCoreApplication::applicationVersion()},
                std::move(plan), report, interrupts);
    return report.Finish();
}

} // namespace SpectrelBand
