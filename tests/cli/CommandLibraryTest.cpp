// The command's library called in this process: the interrupt object's
// write window, and both forms' stop, skip and failure paths driven from
// here instead of by signals sent to a started program.

#include "cli/Batch.h"
#include "cli/Interrupts.h"
#include "cli/SingleFile.h"
#include "common/QelException.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "NoiseImage.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <thread>
#include <unistd.h>

using SpectrelBand::BatchSettings;
using SpectrelBand::Interrupts;
using SpectrelBand::SingleFileSettings;

namespace {

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// ------------------------------------------------------------ the write window

TEST(InterruptWindow, ARequestStopsAnOpenWriteBeforeTheMainThreadServesIt)
{
    Interrupts interrupts;
    EXPECT_FALSE(interrupts.Pending());
    ASSERT_TRUE(interrupts.BeginWrite());
    interrupts.Request();
    EXPECT_TRUE(Readable(interrupts.Fd()));
    EXPECT_TRUE(interrupts.Pending()) << "the write would not stop";
}

// The single-file form: once its output is opened, the write decides.
TEST(InterruptWindow, ServedDuringAWriteItLeavesTheOutcomeToTheWrite)
{
    Interrupts interrupts;
    ASSERT_TRUE(interrupts.BeginWrite());
    interrupts.Request();
    EXPECT_FALSE(interrupts.Serve(false)) << "the process would end with the write half done";
    EXPECT_FALSE(Readable(interrupts.Fd())) << "the pipe was not drained";
    EXPECT_TRUE(interrupts.Pending()) << "the write would no longer stop once the byte is drained";
    interrupts.Request();
    EXPECT_FALSE(interrupts.Serve(false)) << "a second interrupt ended the process during the write";
}

TEST(InterruptWindow, ServedWithNoWriteOpenItLetsNoneBegin)
{
    Interrupts interrupts;
    ASSERT_TRUE(interrupts.BeginWrite());
    interrupts.EndWrite();
    interrupts.Request();
    EXPECT_TRUE(interrupts.Serve(false));
    EXPECT_FALSE(interrupts.BeginWrite()) << "a write began while the process ends";
}

// The batch's form: the summary counts the write that was under way.
TEST(InterruptWindow, ServedForTheBatchItWaitsForTheOpenWriteToEnd)
{
    Interrupts interrupts;
    ASSERT_TRUE(interrupts.BeginWrite());
    interrupts.Request();
    std::atomic<bool> writeEnded{false}, endedWhenServed{false};
    std::thread main([&] {
        EXPECT_TRUE(interrupts.Serve(true));
        endedWhenServed = writeEnded.load();
    });
    // Served once the pipe is drained; the write then ends as a write does.
    while (Readable(interrupts.Fd()))
        std::this_thread::yield();
    EXPECT_TRUE(interrupts.Pending());
    writeEnded = true;
    interrupts.EndWrite();
    main.join();
    EXPECT_TRUE(endedWhenServed) << "served while the write was still open";
    EXPECT_FALSE(interrupts.BeginWrite());
}

// ------------------------------------------------------------ the batch

class Batch : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    QString Path(const QString& name) const { return dir.filePath(name); }
    QString Image(const QString& name, int seed) const { return WriteImage(NoiseImage(24, 18, seed), Path(name)); }
    BatchSettings Settings(const QStringList& inputs) const
    {
        BatchSettings settings;
        settings.outputDir = Path("out");
        settings.extension = "png";
        settings.inputs = inputs;
        return settings;
    }
    int Run(const BatchSettings& settings, QString* error)
    {
        Interrupts interrupts;
        testing::internal::CaptureStderr();
        const int status = SpectrelBand::RunBatch(*QCoreApplication::instance(), settings, interrupts);
        *error = QString::fromStdString(testing::internal::GetCapturedStderr());
        return status;
    }

    QTemporaryDir dir;
};

// Twice in one process, as a caller of the library would: the second run
// skips what the first wrote from the same inputs, fails an output it cannot
// prove its own and the same bad file again, without stopping.
TEST_F(Batch, ASecondRunSkipsTheFirstRunsOutputsAndFailsWhatItCannotProve)
{
    const QString a = Image("a.png", 1), b = Image("b.bmp", 2), c = Image("c.png", 3);
    const QString bad = Path("bad.png");
    WriteFile(bad, "no pixels here");
    QString error;
    ASSERT_EQ(Run(Settings({a, bad, b}), &error), 1) << qPrintable(error);
    EXPECT_TRUE(error.contains("bad.png")) << qPrintable(error);
    EXPECT_TRUE(error.endsWith(" s\n") && error.contains("2 done, 0 skipped, 1 failed")) << qPrintable(error);
    EXPECT_EQ(Outputs(Path("out")), (QStringList{"a.png", "b.png"}));
    const QByteArray first = ReadFile(Path("out/a.png"));
    WriteFile(Path("out/b.png"), "kept as it is");

    ASSERT_EQ(Run(Settings({a, bad, b, c}), &error), 1) << qPrintable(error);
    EXPECT_TRUE(error.contains(QString("skipped %1: \"%2\" was made from it").arg(a, Path("out/a.png"))))
        << qPrintable(error);
    EXPECT_TRUE(error.contains(QString("Cannot write \"%1\" for %2: it exists").arg(Path("out/b.png"), b)))
        << qPrintable(error);
    EXPECT_TRUE(error.contains("1 done, 1 skipped, 2 failed")) << qPrintable(error);
    EXPECT_EQ(Outputs(Path("out")), (QStringList{"a.png", "b.png", "c.png"}));
    EXPECT_EQ(ReadFile(Path("out/a.png")), first);
    EXPECT_EQ(ReadFile(Path("out/b.png")), "kept as it is");
}

// An interrupt that has come before the run starts: nothing is processed,
// the summary says so and is the last line.
TEST_F(Batch, AnInterruptBeforeTheFirstFileEndsWithTheSummaryAndNoOutput)
{
    const BatchSettings settings = Settings({Image("a.png", 4), Image("b.png", 5)});
    EXPECT_EXIT(
        {
            Interrupts interrupts;
            interrupts.Request();
            SpectrelBand::RunBatch(*QCoreApplication::instance(), settings, interrupts);
        },
        testing::ExitedWithCode(Interrupts::kExitStatus),
        "spectrel-band: interrupted: 0 done, 0 skipped, 0 failed, 2 not processed, in [0-9.]+ s\n$");
    EXPECT_EQ(Entries(Path("out")), QStringList{});
}

// The list of inputs on standard input, which is still open: the interrupt
// ends the wait for it with the summary, nothing written.
TEST_F(Batch, AnInterruptWhileTheListIsReadEndsWithTheSummaryAndNoOutput)
{
    const BatchSettings settings = Settings({Image("a.png", 6), "-"});
    EXPECT_EXIT(
        {
            int list[2];
            if (pipe(list) != 0 || dup2(list[0], STDIN_FILENO) < 0)
                std::_Exit(3);
            Interrupts interrupts;
            interrupts.Request();
            SpectrelBand::RunBatch(*QCoreApplication::instance(), settings, interrupts);
        },
        testing::ExitedWithCode(Interrupts::kExitStatus),
        "spectrel-band: interrupted: 0 done, 0 skipped, 0 failed, 1 not processed, in [0-9.]+ s\n$");
    EXPECT_EQ(Entries(Path("out")), QStringList{});
}

// ------------------------------------------------------------ one file

class SingleFile : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    QString Path(const QString& name) const { return dir.filePath(name); }
    int Run(const SingleFileSettings& settings)
    {
        Interrupts interrupts;
        return SpectrelBand::RunSingleFile(*QCoreApplication::instance(), settings, interrupts);
    }

    QTemporaryDir dir;
};

// The explicit output is replaced, as often as the command is called.
TEST_F(SingleFile, ReplacesItsOutputEachTime)
{
    const QString input = WriteImage(NoiseImage(24, 18, 7), Path("in.png"));
    WriteFile(Path("out.png"), "an earlier file");
    ASSERT_EQ(Run({.recipe = {}, .verbose = false, .input = input, .output = Path("out.png")}), 0);
    const QByteArray first = ReadFile(Path("out.png"));
    EXPECT_TRUE(first.startsWith("\x89PNG"));
    ASSERT_EQ(Run({.recipe = {}, .verbose = false, .input = input, .output = Path("out.png")}), 0);
    EXPECT_EQ(ReadFile(Path("out.png")), first);
}

// An output that is the input itself, by its name or through a link, is
// refused as the batch refuses it, and the input stays as it was.
TEST_F(SingleFile, RefusesToReplaceItsInput)
{
    const QString input = WriteImage(NoiseImage(24, 18, 8), Path("in.png"));
    const QByteArray before = ReadFile(input);
    ASSERT_TRUE(QFile::link(input, Path("link.png")));
    for (const QString& output : {input, Path("link.png"), Path("./in.png")}) {
        try {
            Run({.recipe = {}, .verbose = false, .input = input, .output = output});
            ADD_FAILURE() << "wrote over its input through " << qPrintable(output);
        } catch (const Qel::Common::QelException& e) {
            EXPECT_NE(e.Message().find("it is the input"), std::string::npos) << e.Message();
        }
        EXPECT_EQ(ReadFile(input), before);
    }
}

// A limit the image cannot take is the command's usage error (status 2),
// told before anything is written.
TEST_F(SingleFile, ALimitOutsideTheImagesOrdersIsAUsageError)
{
    const QString input = WriteImage(NoiseImage(24, 18, 9), Path("in.png"));
    try {
        Run({.recipe = {.upperLimit = 100000}, .verbose = false, .input = input, .output = Path("out.png")});
        ADD_FAILURE() << "the limit was taken";
    } catch (const SpectrelBand::UsageError& e) {
        EXPECT_TRUE(e.message.contains("--upper 100000")) << qPrintable(e.message);
    }
    EXPECT_FALSE(QFile::exists(Path("out.png")));
}

// An interrupt that has come before the run starts ends it with the one line
// and the output as it was.
TEST_F(SingleFile, AnInterruptBeforeTheOutputIsOpenedEndsWithNothingWritten)
{
    const QString input = WriteImage(NoiseImage(24, 18, 10), Path("in.png"));
    WriteFile(Path("out.png"), "an earlier file");
    const SingleFileSettings settings{.recipe = {}, .verbose = false, .input = input, .output = Path("out.png")};
    EXPECT_EXIT(
        {
            Interrupts interrupts;
            interrupts.Request();
            SpectrelBand::RunSingleFile(*QCoreApplication::instance(), settings, interrupts);
        },
        testing::ExitedWithCode(Interrupts::kExitStatus), "^spectrel-band: interrupted; nothing was written\n$");
    EXPECT_EQ(ReadFile(Path("out.png")), "an earlier file");
}

} // namespace
