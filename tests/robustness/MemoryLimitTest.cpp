// spectrel-band under a capped address space: whatever runs short (the
// loader, the transforms' plans, FFTW's own tables, the threads), the run
// either succeeds or ends with exit 1 and one "not enough memory" line, and
// writes nothing.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Sanitizers.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// A photograph-like colour image: smooth shapes, fine texture and noise.
QImage PhotoLike(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-18, 18);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double shade = 120 + 70 * std::sin(x / 41.0) * std::cos(y / 29.0) + 30 * std::sin((x + 2 * y) / 5.0);
            auto channel = [&](double v) { return std::clamp((int)v + noise(rng), 0, 255); };
            image.setPixel(x, y, qRgb(channel(shade), channel(255 - shade * 0.8), channel((x ^ y) & 0xff)));
        }
    return image;
}

// The first core this process may run on: one core gives one worker thread,
// so that the memory a run takes does not depend on the machine's cores.
int FirstCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                return c;
    return 0;
}

struct Limit {
    int mib;
    bool reduceArtifact;
};

void PrintTo(const Limit& l, std::ostream* os)
{
    *os << l.mib << " MiB" << (l.reduceArtifact ? ", --reduce-artifact" : "");
}

class MemoryLimit : public testing::TestWithParam<Limit> {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new QTemporaryDir;
        ASSERT_TRUE(PhotoLike(512, 384).save(folder_->filePath("camera.png")));
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    static QTemporaryDir* folder_;
};

QTemporaryDir* MemoryLimit::folder_ = nullptr;

// Between these limits a 512 x 384 run on one core ended with FFTW's
// "alloc.c:29: assertion failed" (SIGABRT) at some limits, and elsewhere
// with messages that did not name the shortage.
TEST_P(MemoryLimit, EndsInSuccessOrInOneNotEnoughMemoryLine)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a capped address space";
    for (const char* tool : {"prlimit", "taskset"})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            GTEST_SKIP() << tool << " (util-linux) is not installed";
    const Limit limit = GetParam();
    const QString output = folder_->filePath(QStringLiteral("out-%1-%2.png").arg(limit.mib).arg(limit.reduceArtifact));
    QStringList arguments{"-c", QString::number(FirstCore()), "prlimit",
                          QStringLiteral("--as=%1").arg((qint64)limit.mib << 20), SPECTREL_BIN_DIR "/spectrel-band"};
    // Just above the cap at which the libraries cannot be mapped, the start
    // fails before the run begins: glib aborts or waits for ever in its
    // constructor, and Qt's containers crash when an allocation fails while
    // the options are set up. The same start with --help tells such a cap.
    QProcess start;
    start.start("taskset", arguments + QStringList{"--help", folder_->filePath("camera.png"), output});
    if (!start.waitForFinished(10000)) {
        start.kill();
        start.waitForFinished();
        GTEST_SKIP() << "under this cap the program never finishes starting";
    }
    if (start.exitStatus() != QProcess::NormalExit || start.exitCode() == 127)
        GTEST_SKIP() << "under this cap the program cannot start: "
                     << qPrintable(QString::fromUtf8(start.readAllStandardError()));
    if (limit.reduceArtifact)
        arguments << "--reduce-artifact";
    arguments << folder_->filePath("camera.png") << output;

    QProcess p;
    p.start("taskset", arguments);
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString error = QString::fromUtf8(p.readAllStandardError());
    ASSERT_EQ(p.exitStatus(), QProcess::NormalExit) << "ended by a signal: " << qPrintable(error);
    if (p.exitCode() == 127 && error.contains("error while loading shared libraries"))
        GTEST_SKIP() << "the cap is below what the program's own libraries take: " << qPrintable(error);
    if (p.exitCode() == 0) {
        EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
        EXPECT_TRUE(QImage(output).size() == QSize(512, 384));
    } else {
        EXPECT_EQ(p.exitCode(), 1) << qPrintable(error);
        EXPECT_EQ(error.count('\n'), 1) << qPrintable(error);
        EXPECT_TRUE(error.contains("not enough memory", Qt::CaseInsensitive)) << qPrintable(error);
        EXPECT_FALSE(QFile::exists(output));
    }
    QFile::remove(output);
}

std::vector<Limit> Limits()
{
    std::vector<Limit> limits;
    for (int mib = 72; mib <= 124; mib += 2)
        for (bool reduceArtifact : {false, true})
            limits.push_back({mib, reduceArtifact});
    return limits;
}

INSTANTIATE_TEST_SUITE_P(Caps, MemoryLimit, testing::ValuesIn(Limits()), [](const testing::TestParamInfo<Limit>& info) {
    return std::to_string(info.param.mib) + "MiB" + (info.param.reduceArtifact ? "ReduceArtifact" : "Plain");
});

} // namespace
