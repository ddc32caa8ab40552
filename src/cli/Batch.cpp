#include "Batch.h"

#include "Interrupts.h"
#include "Paths.h"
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
#include <cstdint>
#include <cstring>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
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

// The paths of standard input, taken as they come: one a line or, with
// `nullSeparated`, each ended by a NUL.
class ListReader {
public:
    explicit ListReader(bool nullSeparated, int stopFd) : separator_(nullSeparated ? '\0' : '\n'), stopFd_(stopFd) { }

    // The next path's bytes; none at the end. A path of a list of lines
    // that holds a NUL is given as it is, for the caller to refuse. Throws
    // QelException when the list cannot be read.
    std::optional<QByteArray> Next()
    {
        for (;;) {
            const qsizetype end = buffer_.indexOf(separator_, scanned_);
            if (end >= 0 || (ended_ && start_ < buffer_.size())) {
                const qsizetype stop = end >= 0 ? end : buffer_.size();
                QByteArray path = buffer_.mid(start_, stop - start_);
                start_ = scanned_ = stop + (end >= 0 ? 1 : 0);
                if (separator_ == '\n' && path.endsWith('\r'))
                    path.chop(1);
                if (path.isEmpty())
                    continue;
                return path;
            }
            if (ended_)
                return std::nullopt;
            // The paths taken go once a chunk, not once a path: a long list
            // stays linear.
            buffer_.remove(0, start_);
            start_ = 0;
            scanned_ = buffer_.size();
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stopFd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                throw QelException(std::string("Cannot read the list of inputs: ") + std::strerror(errno));
            }
            if (fds[1].revents & POLLIN)
                return std::nullopt;
            char chunk[65536];
            const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw QelException(std::string("Cannot read the list of inputs: ") + std::strerror(errno));
            if (n == 0)
                ended_ = true;
            else
                buffer_.append(chunk, n);
        }
    }

private:
    const char separator_;
    const int stopFd_; // readable: the list is no longer wanted
    QByteArray buffer_;
    qsizetype start_ = 0; // of the next path in buffer_
    qsizetype scanned_ = 0; // no separator before this
    bool ended_ = false;
};

// The batch's files in the order given, each planned as it comes. The
// first input that names an output keeps it; a later one fails, so that no
// result replaces another of the same run. Keeps only what finds repeats:
// the inputs' identities and the outputs' names.
class ListedInputs final : public PlanSource {
public:
    ListedInputs(const BatchSettings& settings, const QDir& folder)
        : s_(settings), folder_(folder), known_(static_cast<int>(settings.inputs.size() - settings.inputs.count("-"))),
          stop_(eventfd(0, EFD_CLOEXEC))
    {
        if (stop_ < 0)
            throw QelException(std::string("Cannot read the list of inputs: ") + std::strerror(errno));
    }
    ~ListedInputs() override { close(stop_); }
    ListedInputs(const ListedInputs&) = delete;
    ListedInputs& operator=(const ListedInputs&) = delete;

    // The files known so far: the arguments and the list's paths read.
    int Known() const { return known_; }

    std::optional<PlannedFile> Next() override
    {
        // An output replaced with --overwrite could be an input listed later
        // on: then the whole list is known before anything is written.
        if (s_.overwrite && !taken_) {
            while (std::optional<Listed> l = Take())
                whole_.push_back(std::move(*l));
            taken_ = true;
        }
        std::optional<Listed> l;
        if (!s_.overwrite)
            l = Take();
        else if (next_ < whole_.size())
            l = std::move(whole_[next_++]);
        if (!l)
            return std::nullopt;
        return Planned(*l);
    }

    void Stop() override
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
    }

    std::optional<QString> InputAt(const Identity& id) const override
    {
        const std::lock_guard lock(mutex_);
        const auto found = identities_.find(id);
        if (found == identities_.end())
            return std::nullopt;
        return found->second;
    }

private:
    struct Listed {
        QString input;
        QString refusal;
    };

    // The next input of the arguments and the list, or none.
    std::optional<Listed> Take()
    {
        for (;;) {
            if (list_) {
                if (std::optional<QByteArray> path = list_->Next()) {
                    ++known_;
                    return FromList(*path);
                }
                list_.reset();
            }
            if (argument_ >= s_.inputs.size())
                return std::nullopt;
            const QString& input = s_.inputs[argument_++];
            if (input != QLatin1String("-"))
                return Listed{input, {}};
            list_.emplace(s_.nullSeparated, stop_);
        }
    }

    // Names the system cannot be given back as they came are refused, so
    // that no output is written under a name that is not its input's.
    static Listed FromList(const QByteArray& path)
    {
        const QString name = QFile::decodeName(path);
        if (NameSurvivesText(path))
            return {name, {}};
        const QString shown = QString::fromLatin1(EscapedBytes(path.left(4096)));
        if (path.contains('\0'))
            return {shown, QStringLiteral("Cannot process \"%1\": a path of the list holds a NUL byte; give -0 "
                                          "(--null) for a list of paths ended by NULs, as find -print0 writes.")
                               .arg(shown)};
        return {shown, QStringLiteral("Cannot process \"%1\": its name is not valid UTF-8, and spectrel-band "
                                      "takes names in UTF-8 only.")
                           .arg(shown)};
    }

    PlannedFile Planned(const Listed& l)
    {
        const QString& input = l.input;
        PlannedFile p{input, OutputFor(input, folder_, s_.extension, s_.treeRoot), l.refusal, {}};
        if (!p.refusal.isEmpty())
            return p;
        if (p.output.isEmpty()) {
            p.refusal = QStringLiteral("Cannot process \"%1\": it is not under --tree \"%2\".")
                            .arg(Shown(input), Shown(*s_.treeRoot));
            return p;
        }
        const std::optional<Identity> id = IdentityOf(input);
        const QString absolute = QFileInfo(input).absoluteFilePath();
        const std::lock_guard lock(mutex_);
        QString first;
        if (id && identities_.count(*id))
            first = identities_[*id];
        else if (!id && paths_.contains(absolute))
            first = paths_[absolute];
        if (!first.isEmpty()) {
            p.skip = QStringLiteral("skipped %1: listed before as %2").arg(Shown(input), Shown(first));
        } else if (outputs_.contains(p.output)) {
            p.refusal = QStringLiteral("Cannot process \"%1\": its output \"%2\" is that of \"%3\" already.")
                            .arg(Shown(input), Shown(p.output), Shown(outputs_[p.output]));
        } else {
            outputs_.insert(p.output, input);
        }
        if (id)
            identities_.emplace(*id, input);
        else
            paths_.insert(absolute, input);
        return p;
    }

    const BatchSettings& s_;
    const QDir folder_;
    qsizetype argument_ = 0;
    std::optional<ListReader> list_;
    bool taken_ = false;
    std::vector<Listed> whole_; // with --overwrite: the whole list
    std::atomic<int> known_;
    const int stop_; // an eventfd that Stop makes readable
    std::size_t next_ = 0;

    mutable std::mutex mutex_;
    std::map<Identity, QString> identities_;
    QHash<QString, QString> outputs_; // output -> the input it belongs to
    QHash<QString, QString> paths_; // inputs that cannot be examined, by absolute path
};

// A line per failure, skip and note, a progress line on a terminal, the
// counts, and a summary at the end or at an interrupt.
class BatchReport final : public Report {
public:
    // `start`: when the command began, for the pace and the summary's time.
    BatchReport(const BatchSettings& settings, const ListedInputs& files, Clock::time_point start,
                Interrupts& interrupts)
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
    void DescriptionNote(const QString& input, const QString& note) override
    {
        console_.Line(QStringLiteral("%1: %2").arg(Shown(input), note));
    }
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
        QString text = QStringLiteral("[%1/%2]").arg(finished).arg(files_.Known());
        if (!processing.isEmpty())
            text += QLatin1Char(' ') + QFileInfo(processing).fileName();
        // Skipped files take no time: the pace is that of the others.
        const int worked = done_ + failed_;
        const int remaining = files_.Known() - finished;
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
        const int left = files_.Known() - done - skipped - failed; // of those listed so far
        return QStringLiteral("interrupted: %1 done, %2 skipped, %3 failed, %4 not processed, in %5 s")
            .arg(done)
            .arg(skipped)
            .arg(failed)
            .arg(left)
            .arg(seconds);
    }

    const BatchSettings& s_;
    const ListedInputs& files_;
    Interrupts& interrupts_;
    const Clock::time_point start_;
    Console console_;
    std::atomic<int> done_{0}, skipped_{0}, failed_{0};
};

} // namespace

int RunBatch(QCoreApplication& app, const BatchSettings& settings, Interrupts& interrupts)
{
    const Clock::time_point start = Clock::now();
    const QFileInfo folderInfo(settings.outputDir);
    if (folderInfo.exists() && !folderInfo.isDir())
        throw QelException(QStringLiteral("Cannot write into \"%1\": it is not a folder.")
                               .arg(Shown(settings.outputDir))
                               .toStdString());
    MakeFolder(settings.outputDir);
    ListedInputs inputs(settings, QDir(settings.outputDir));

    // glibc raises its mmap threshold each time a large block is freed, and
    // then serves blocks of up to 32 MiB from its per-thread pools, which
    // keep them once freed: with up to three images in flight on several
    // threads, the peak grew to 1.6 or 1.7 times a single call's memory.
    // With a fixed threshold every block of 1 MiB or more goes back to the
    // system when freed, for some page faults on the next image's blocks.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);

    BatchReport report(settings, inputs, start, interrupts);
    RunPipeline(app,
                PipelineSettings{.recipe = settings.recipe,
                                 .overwrite = settings.overwrite,
                                 .recorded = true,
                                 .recipeDigest = QByteArray::fromStdString(RecipeDigest(settings.recipe)),
                                 .version = QCoreApplication::applicationVersion()},
                inputs, report, interrupts);
    return report.Finish();
}

} // namespace SpectrelBand
