// spectrel-band under signals, closed or broken standard streams and readers
// that talk: exit codes, one line on failure, nothing unasked on success,
// nothing left behind when interrupted.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include "BandCommand.h"
#include "EncodedImage.h"
#include "NoiseImage.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A sound 4 x 4 grey TIFF with one tag libtiff does not know, which it warns
// about while reading.
QByteArray TiffWithUnknownTag()
{
    struct Entry {
        quint16 tag, type;
        quint32 value;
    };
    const Entry entries[] = {{256, 3, 4}, {257, 3, 4}, {258, 3, 8}, {259, 3, 1},  {262, 3, 1},
                             {273, 4, 0}, {277, 3, 1}, {278, 3, 4}, {279, 4, 16}, {65000, 3, 7}};
    const int count = (int)std::size(entries);
    const quint32 pixels = 8 + 2 + 12 * count + 4;
    QByteArray b("II*\0", 4);
    auto put = [&b](auto v) {
        const auto le = qToLittleEndian(v);
        b.append(reinterpret_cast<const char*>(&le), sizeof le);
    };
    put(quint32(8));
    put(quint16(count));
    for (const Entry& e : entries) {
        put(e.tag);
        put(e.type);
        put(quint32(1));
        const quint32 value = e.tag == 273 ? pixels : e.value;
        if (e.type == 3) {
            put(quint16(value));
            put(quint16(0));
        } else {
            put(value);
        }
    }
    put(quint32(0));
    for (int i = 0; i < 16; ++i)
        b.append(char(i * 16));
    return b;
}

// ------------------------------------------------------------ signals

enum class Stage { load, encode, write };

struct SignalCase {
    const char* name;
    int signal;
    Stage stage;
    bool earlierOutput; // a file is at OUTPUT before the run
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Interrupt : public testing::TestWithParam<SignalCase> {
protected:
    static void SetUpTestSuite()
    {
        dir = new QTemporaryDir;
        // Loading takes long enough to be caught at; processing a smaller
        // image is quick, its PNG takes a while to encode and its BMP is
        // written in many blocks.
        WriteFile(dir->filePath("large.bmp"), Encoded(NoiseImage(6000, 4000), "bmp"));
        WriteFile(dir->filePath("medium.bmp"), Encoded(NoiseImage(3000, 2000), "bmp"));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static QTemporaryDir* dir;
};

QTemporaryDir* Interrupt::dir = nullptr;

// Whether process `pid` has a file open that `matches`.
template <class Match> bool HasOpen(qint64 pid, Match matches)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (matches(QFile::symLinkTarget(fds + QLatin1Char('/') + fd)))
            return true;
    return false;
}

// Until every thread of `pid` is held (a stop reaches the threads one by
// one) or the process has ended.
void WaitUntilStopped(qint64 pid)
{
    auto state = [](const QString& statPath) {
        QFile stat(statPath);
        if (!stat.open(QIODevice::ReadOnly))
            return QByteArray();
        const QByteArray text = stat.readAll();
        const qsizetype end = text.lastIndexOf(')');
        return end < 0 ? QByteArray() : text.mid(end + 2, 1);
    };
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (;;) {
        bool running = false;
        for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const QByteArray s = state(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
            if (!s.isEmpty() && s != "T" && s != "t" && s != "Z" && s != "X")
                running = true;
        }
        if (!running)
            return;
        QThread::usleep(100);
    }
}

// How much the child has written into the first open file that `matches`;
// -1 when none is open. The file's size, not the descriptor's offset: the
// commit rewinds the file before it syncs and renames it.
template <class Match> qint64 WrittenInto(qint64 pid, Match matches)
{
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString link = fds + QLatin1Char('/') + fd;
        struct stat st { };
        if (matches(QFile::symLinkTarget(link)) && stat(QFile::encodeName(link).constData(), &st) == 0)
            return st.st_size;
    }
    return -1;
}

TEST_P(Interrupt, EndsTheRunWithNothingWritten)
{
    const SignalCase& c = GetParam();
    // A write caught once every byte is out is in its commit, where the
    // stop is no longer looked at; such a run, and one that a busy machine
    // let end between two looks, is tried again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 8) << "every write was caught only in its commit, or not at all";
        QTemporaryDir outDir;
        const QString input = dir->filePath(c.stage == Stage::load ? "large.bmp" : "medium.bmp");
        const QString output = outDir.filePath(c.stage == Stage::write ? "out.bmp" : "out.png");
        const QByteArray earlier = "an earlier file, to be kept as it is";
        if (c.earlierOutput)
            WriteFile(output, earlier);
        const QStringList before = Entries(outDir.path());

        QProcess p;
        p.setReadChannel(QProcess::StandardError);
        p.start(Command(), {"--verbose", input, output});
        ASSERT_TRUE(p.waitForStarted());
        QByteArray error;
        const qint64 pid = p.processId();
        if (c.stage == Stage::load) {
            // The input is open only while it is being read.
            const QString opened = QFileInfo(input).canonicalFilePath();
            while (!p.waitForFinished(0) && !HasOpen(pid, [&](const QString& f) { return f == opened; }))
                QThread::usleep(200);
        } else {
            // The last line before the save begins.
            while (!error.contains("transforms:") && p.waitForReadyRead(120000))
                error += p.readAllStandardError();
            ASSERT_TRUE(error.contains("transforms:")) << error.constData();
        }
        if (c.stage == Stage::write) {
            // Caught with the new file open beside the output, held still while
            // the signal is sent, then let go. The run goes on in slices of half
            // a millisecond, each looked at while it is held, so that a busy
            // machine cannot let the write slip by between two looks.
            const QString folder = QFileInfo(outDir.path()).canonicalFilePath() + QLatin1Char('/');
            const QString target = folder + QFileInfo(output).fileName();
            auto isNewFile = [&](const QString& f) { return f.startsWith(folder) && f != target; };
            ::kill((pid_t)pid, SIGSTOP);
            WaitUntilStopped(pid);
            while (!HasOpen(pid, isNewFile) && !p.waitForFinished(0)) {
                ::kill((pid_t)pid, SIGCONT);
                QThread::usleep(500);
                ::kill((pid_t)pid, SIGSTOP);
                WaitUntilStopped(pid);
            }
            // A busy machine can oversleep a slice by the whole write: then
            // the run ended on its own, and it is tried again.
            if (p.state() != QProcess::Running)
                continue;
            if (WrittenInto(pid, isNewFile) >= QFileInfo(input).size()) {
                ::kill((pid_t)pid, SIGCONT);
                ASSERT_TRUE(p.waitForFinished(120000));
                continue;
            }
            ::kill((pid_t)pid, c.signal);
            ::kill((pid_t)pid, SIGCONT);
        } else {
            ASSERT_EQ(p.state(), QProcess::Running) << "the run ended before it could be interrupted";
            ::kill((pid_t)pid, c.signal);
        }
        ASSERT_TRUE(p.waitForFinished(120000));
        error += p.readAllStandardError();

        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 130) << error.constData();
        EXPECT_TRUE(error.endsWith("spectrel-band: interrupted; nothing was written\n")) << error.constData();
        if (c.stage == Stage::load) {
            EXPECT_FALSE(error.contains("load:")) << "the load went on to its end: " << error.constData();
        }
        EXPECT_EQ(Entries(outDir.path()), before) << "a file was left behind";
        if (c.earlierOutput) {
            EXPECT_EQ(ReadFile(output), earlier);
        }
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Interrupt,
                         testing::Values(SignalCase{"InterruptWhileLoading", SIGINT, Stage::load, false},
                                         SignalCase{"TerminateWhileLoading", SIGTERM, Stage::load, true},
                                         SignalCase{"InterruptWhileEncoding", SIGINT, Stage::encode, true},
                                         SignalCase{"TerminateWhileEncoding", SIGTERM, Stage::encode, false},
                                         SignalCase{"InterruptWhileWriting", SIGINT, Stage::write, true},
                                         SignalCase{"TerminateWhileWriting", SIGTERM, Stage::write, false}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ standard streams

// How the child's standard output or error is given to it.
enum class Stream {
    captured, // a pipe read after the child ends
    closed, // no descriptor at all
    broken, // a pipe whose read end is already closed
};

struct Spawned {
    int status = -1;
    QByteArray out, error;
};

// Runs spectrel-band with `arguments` and standard output and error set up as
// told; standard input is /dev/null.
Spawned Spawn(const QStringList& arguments, Stream out, Stream error)
{
    Spawned result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int captured[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    for (auto [fd, how] : {std::pair{1, out}, std::pair{2, error}}) {
        if (how == Stream::closed) {
            posix_spawn_file_actions_addclose(&actions, fd);
            continue;
        }
        EXPECT_EQ(pipe2(captured[fd], O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, captured[fd][1], fd);
        if (how == Stream::broken) {
            close(captured[fd][0]);
            captured[fd][0] = -1;
        }
    }
    const QByteArray program = QFile::encodeName(Command());
    std::vector<QByteArray> kept{program};
    for (const QString& a : arguments)
        kept.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& k : kept)
        argv.push_back(k.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {1, 2})
        if (captured[fd][1] >= 0)
            close(captured[fd][1]);
    for (auto [fd, into] : {std::pair{1, &result.out}, std::pair{2, &result.error}}) {
        if (captured[fd][0] < 0)
            continue;
        char buffer[4096];
        ssize_t n;
        while ((n = read(captured[fd][0], buffer, sizeof buffer)) > 0)
            into->append(buffer, n);
        close(captured[fd][0]);
    }
    if (pid > 0) {
        EXPECT_EQ(waitpid(pid, &result.status, 0), pid);
    }
    return result;
}

struct StreamCase {
    const char* name;
    QStringList arguments; // "IN" and "OUT" stand for a small image and a fresh output path
    Stream out, error;
    int exitCode;
    bool writesOutput;
    const char* errorLine; // the one line on a captured standard error; null: nothing
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class Streams : public testing::TestWithParam<StreamCase> { };

TEST_P(Streams, GiveTheRunsOutcome)
{
    const StreamCase& c = GetParam();
    QTemporaryDir dir;
    const QString in = dir.filePath("in.png"), out = dir.filePath("out.png");
    ASSERT_TRUE(NoiseImage(48, 32).save(in));
    QStringList arguments;
    for (const QString& a : c.arguments)
        arguments << (a == "IN" ? in : a == "OUT" ? out : a);

    const Spawned r = Spawn(arguments, c.out, c.error);
    ASSERT_TRUE(WIFEXITED(r.status)) << "ended by signal " << (WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
    EXPECT_EQ(WEXITSTATUS(r.status), c.exitCode) << r.error.constData();
    EXPECT_EQ(QFile::exists(out), c.writesOutput);
    if (c.writesOutput) {
        EXPECT_FALSE(QImage(out).isNull());
    }
    if (c.error == Stream::captured) {
        if (c.errorLine) {
            EXPECT_TRUE(r.error.startsWith("spectrel-band: ")) << r.error.constData();
            EXPECT_TRUE(r.error.contains(c.errorLine)) << r.error.constData();
            EXPECT_EQ(r.error.count('\n'), 1) << r.error.constData();
            EXPECT_TRUE(r.error.endsWith('\n'));
        } else {
            EXPECT_EQ(r.error, QByteArray());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Streams,
    testing::Values(
        StreamCase{
            "ProgressIntoABrokenPipe", {"--verbose", "IN", "OUT"}, Stream::captured, Stream::broken, 0, true, nullptr},
        StreamCase{
            "ProgressWithErrorClosed", {"--verbose", "IN", "OUT"}, Stream::captured, Stream::closed, 0, true, nullptr},
        StreamCase{"FailureIntoABrokenPipe",
                   {"--lower", "900", "IN", "OUT"},
                   Stream::captured,
                   Stream::broken,
                   2,
                   false,
                   nullptr},
        StreamCase{"RunWithOutputClosed", {"IN", "OUT"}, Stream::closed, Stream::captured, 0, true, nullptr},
        StreamCase{"RunWithOutputBroken", {"--verbose", "IN", "OUT"}, Stream::broken, Stream::broken, 0, true, nullptr},
        StreamCase{"HelpIntoABrokenPipe", {"--help"}, Stream::broken, Stream::captured, 1, false, "Broken pipe"},
        StreamCase{"HelpWithOutputClosed", {"--help"}, Stream::closed, Stream::captured, 1, false, "closed"}),
    [](const testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ options Qt adds

struct HelpCase {
    const char* name;
    QStringList arguments;
    const char* shows;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class BuiltInOptions : public testing::TestWithParam<HelpCase> { };

TEST_P(BuiltInOptions, AnswerOnStandardOutput)
{
    const HelpCase& c = GetParam();
    const Spawned r = Spawn(c.arguments, Stream::captured, Stream::captured);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.error.constData();
    EXPECT_TRUE(r.out.contains(c.shows)) << r.out.constData();
    EXPECT_EQ(r.error, QByteArray());
}

INSTANTIATE_TEST_SUITE_P(Cases, BuiltInOptions,
                         testing::Values(HelpCase{"Help", {"--help"}, "--reduce-artifact"},
                                         HelpCase{"HelpShort", {"-h"}, "--reduce-artifact"},
                                         HelpCase{"HelpAll", {"--help-all"}, "--reduce-artifact"},
                                         HelpCase{
                                             "HelpAllBeforeOtherOptions", {"--help-all", "--lower", "3"}, "--upper"},
                                         HelpCase{"Version", {"--version"}, "spectrel-band 1."},
                                         HelpCase{"VersionShort", {"-v"}, "spectrel-band 1."}),
                         [](const testing::TestParamInfo<HelpCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ readers that talk

struct ChatterCase {
    const char* name;
    const char* file;
    QByteArray (*bytes)();
    int exitCode; // 0: the run succeeds and says nothing
};

void PrintTo(const ChatterCase& c, std::ostream* os) { *os << c.name; }

QByteArray Cut(const QByteArray& bytes, int quarters) { return bytes.left(bytes.size() * quarters / 4); }

// A PNG declaring w x h grey pixels, with a few rows of data.
QByteArray PngOfSize(quint32 w, quint32 h)
{
    QImage row(8, 2, QImage::Format_Grayscale8);
    row.fill(0);
    QByteArray png = Encoded(row, "png");
    const QByteArray size = QByteArray::fromHex(QByteArray::number(w, 16).rightJustified(8, '0')
                                                + QByteArray::number(h, 16).rightJustified(8, '0'));
    png.replace(16, 8, size);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.constData() + 12), 17);
    const QByteArray sum = QByteArray::fromHex(QByteArray::number((quint32)crc, 16).rightJustified(8, '0'));
    png.replace(29, 4, sum);
    return png;
}

class ReaderChatter : public testing::TestWithParam<ChatterCase> { };

TEST_P(ReaderChatter, LeavesOnlyTheCommandsOwnLine)
{
    const ChatterCase& c = GetParam();
    QTemporaryDir dir;
    const QString in = dir.filePath(c.file), out = dir.filePath("out.png");
    WriteFile(in, c.bytes());
    const Spawned r = Spawn({"--lower", "0", in, out}, Stream::captured, Stream::captured);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), c.exitCode) << r.error.constData();
    if (c.exitCode == 0) {
        EXPECT_EQ(r.error, QByteArray());
        EXPECT_TRUE(QFile::exists(out));
    } else {
        EXPECT_TRUE(r.error.startsWith("spectrel-band: ")) << r.error.constData();
        EXPECT_EQ(r.error.count('\n'), 1) << r.error.constData();
        EXPECT_EQ(Entries(dir.path()), QStringList{c.file});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderChatter,
    testing::Values(ChatterCase{"TiffWithAnUnknownTag", "tag.tif", TiffWithUnknownTag, 0},
                    ChatterCase{"PngCutInHalf", "cut.png", [] { return Cut(Encoded(NoiseImage(300, 200), "png"), 2); },
                                1},
                    ChatterCase{"PngDeclaring1x2147483647", "tall.png", [] { return PngOfSize(1, 2147483647); }, 1},
                    ChatterCase{"PngDeclaring1000001x1", "wide.png", [] { return PngOfSize(1000001, 1); }, 1},
                    ChatterCase{"TiffCutBeforeItsDirectory", "cut.tif",
                                [] { return Cut(Encoded(NoiseImage(300, 200), "tiff"), 3); }, 1}),
    [](const testing::TestParamInfo<ChatterCase>& info) { return std::string(info.param.name); });

} // namespace
