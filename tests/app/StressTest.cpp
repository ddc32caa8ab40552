// Long sessions in the real window: hundreds of Exec/Stop cycles, runs in a
// row and loads between them must leave the window working and its memory
// flat; a bad file loaded after a good one changes nothing.

#include "EncodedImage.h"
#include "WindowFixture.h"

#include <QDoubleSpinBox>
#include <QFile>
#include <QProgressBar>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPECTREL_SANITIZED_HEAP 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace SpectrelTest;

namespace {

// Bytes the program holds on the heap. Under a sanitizer freed blocks wait
// in quarantine, so its allocator's own count is the one to read.
std::size_t HeapInUse()
{
#ifdef SPECTREL_SANITIZED_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

std::size_t ResidentBytes()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%lu %lu", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (std::size_t)sysconf(_SC_PAGESIZE);
}

double MiB(std::size_t bytes) { return bytes / (1024.0 * 1024.0); }

class Stress : public WindowTest {
protected:
    QProgressBar* Bar() const { return Find<QProgressBar>("prgProgress"); }

    // The window is idle and ready for the next command.
    void ExpectIdle()
    {
        EXPECT_FALSE(window->IsRunning());
        EXPECT_EQ(Button("btnExec")->text(), Qel::Application::Msg::rstrExec);
        EXPECT_TRUE(Button("btnExec")->isEnabled());
        EXPECT_TRUE(Button("btnLoadImageFile")->isEnabled());
        EXPECT_FALSE(Bar()->isVisible());
    }

    // Exec, then Stop: at once, or once the bar has moved (the run may have
    // completed by then). Returns whether Stop was pressed during the run.
    bool ExecAndStop(bool waitForProgress)
    {
        QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
        EXPECT_TRUE(window->IsRunning());
        if (waitForProgress) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return Bar()->value() > 0 || !window->IsRunning(); }, kWaitMs));
        }
        const bool stopped = window->IsRunning();
        if (stopped) {
            EXPECT_EQ(Button("btnExec")->text(), Qel::Application::Msg::rstrStop);
            QTest::mouseClick(Button("btnExec"), Qt::LeftButton);
        }
        return stopped;
    }
};

// Different sizes and kinds, so that every load changes the grid, the
// harmonic maximum and the number of channels.
struct SessionImage {
    const char* file;
    QImage image;
};

std::vector<SessionImage> SessionImages()
{
    return {
        {"a.png", NoiseImage(128, 96, 1)},
        {"b.bmp", NoiseImage(96, 128, 2)},
        {"c.png", NoiseImage(100, 75, 3).convertToFormat(QImage::Format_Grayscale8)},
        {"d.jpg", NoiseImage(64, 64, 4)},
        {"e.tif", NoiseImage(150, 40, 5).convertToFormat(QImage::Format_ARGB32)},
    };
}

TEST_F(Stress, LongSessionKeepsTheWindowWorkingAndMemoryFlat)
{
    std::vector<QString> paths;
    for (const SessionImage& p : SessionImages()) {
        const QString path = files.filePath(p.file);
        ASSERT_TRUE(p.image.save(path)) << p.file;
        paths.push_back(path);
    }
    int next = 0;
    auto loadNext = [&] {
        LoadThroughButton(paths[next++ % paths.size()]);
        ASSERT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.back().text);
    };

    // Warm-up: every size's transform plans, the worker's first passes and
    // Qt's caches are made before memory is first read.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        loadNext();
        ASSERT_TRUE(RunToCompletion());
        ExecAndStop(true);
        ExecAndStop(false);
    }
    const std::size_t heapBefore = HeapInUse(), residentBefore = ResidentBytes();

    int stoppedDuringRun = 0;
    for (int cycle = 0; cycle < 200; ++cycle) {
        if (cycle % 20 == 0)
            loadNext();
        // Every other Stop follows Exec at once, before the worker can post.
        stoppedDuringRun += ExecAndStop(cycle % 2 == 1);
        ExpectIdle();
        ASSERT_FALSE(HasFailure()) << "cycle " << cycle;
    }
    EXPECT_GE(stoppedDuringRun, 100);

    for (int run = 0; run < 50; ++run) {
        if (run % 5 == 0)
            loadNext();
        ASSERT_TRUE(RunToCompletion()) << "run " << run;
        EXPECT_EQ(Bar()->value(), Bar()->maximum()) << "run " << run;
        EXPECT_FALSE(SamePixels(window->ProcessedBitmap(), window->SourceBitmap())) << "run " << run;
        ExpectIdle();
        ASSERT_FALSE(HasFailure()) << "run " << run;
    }

    // A last load and run: the window still does its work.
    LoadThroughButton(paths[0]);
    ASSERT_TRUE(RunToCompletion());
    EXPECT_TRUE(Button("btnSaveAsImageFile")->isEnabled());
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), SessionImages()[0].image));
    EXPECT_FALSE(SamePixels(window->ProcessedBitmap(), window->SourceBitmap()));
    EXPECT_TRUE(rec.errors.empty());

    const std::size_t heapAfter = HeapInUse(), residentAfter = ResidentBytes();
    std::printf(
        "[ memory   ] heap in use %.1f MiB -> %.1f MiB, resident %.1f MiB -> %.1f MiB, %d of 200 stops during a run\n",
        MiB(heapBefore), MiB(heapAfter), MiB(residentBefore), MiB(residentAfter), stoppedDuringRun);
    // The heap's noise is well under a MiB; one transform buffer kept per
    // run would add tens of MiB over these runs. The resident set also holds
    // freed memory that the allocator keeps, hence its wider margin.
    EXPECT_LE(heapAfter, heapBefore + (16u << 20));
#ifndef SPECTREL_SANITIZED_HEAP
    EXPECT_LE(residentAfter, residentBefore + (64u << 20));
#endif
}

// ------------------------------------------------------------ a bad file after a good one

struct BadFile {
    const char* name;
    const char* fileName;
    std::function<void(const QString& path)> make;
};

void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class BadFileAfterGood : public Stress, public testing::WithParamInterface<BadFile> { };

TEST_P(BadFileAfterGood, ShowsTheErrorAndChangesNothing)
{
    const QImage good = NoiseImage(120, 90, 7);
    LoadThroughButton(Write(good, "good.png"));
    ASSERT_TRUE(RunToCompletion());
    Field("numUpperLimit")->setValue(40);
    Field("numLowerLimit")->setValue(3);
    const QImage shown = Picture()->Image();
    const QImage processed = window->ProcessedBitmap();
    const double lowerMax = Field("numLowerLimit")->maximum(), upperMax = Field("numUpperLimit")->maximum();
    ASSERT_TRUE(rec.errors.empty());

    const QString bad = files.filePath(GetParam().fileName);
    GetParam().make(bad);
    LoadThroughButton(bad);

    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0].title, "Spectrel");
    EXPECT_TRUE(rec.errors[0].text.contains(QDir::toNativeSeparators(bad))) << qPrintable(rec.errors[0].text);
    EXPECT_FALSE(rec.errors[0].text.contains('\n')) << qPrintable(rec.errors[0].text);
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), good));
    EXPECT_EQ(window->ProcessedBitmap(), processed);
    EXPECT_EQ(Picture()->Image(), shown);
    EXPECT_EQ(Field("numLowerLimit")->value(), 3);
    EXPECT_EQ(Field("numUpperLimit")->value(), 40);
    EXPECT_EQ(Field("numLowerLimit")->maximum(), lowerMax);
    EXPECT_EQ(Field("numUpperLimit")->maximum(), upperMax);
    EXPECT_TRUE(Button("btnReset")->isEnabled());
    EXPECT_TRUE(Button("btnSaveAsImageFile")->isEnabled());
    ExpectIdle();

    // The earlier image still runs, with the limits it had.
    ASSERT_TRUE(RunToCompletion());
    EXPECT_TRUE(SamePixels(window->SourceBitmap(), good));
    EXPECT_EQ(rec.errors.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadFileAfterGood,
    testing::Values(BadFile{"Empty", "empty.png", [](const QString& p) { WriteFile(p, {}); }},
                    BadFile{"RandomBytes", "noise.jpg", [](const QString& p) { WriteFile(p, RandomBytes(2048, 3)); }},
                    BadFile{"PngHeaderOnly", "cut.png",
                            [](const QString& p) { WriteFile(p, Encoded(NoiseImage(40, 30, 1), "png").left(33)); }},
                    BadFile{"BmpHalf", "cut.bmp",
                            [](const QString& p) {
                                const QByteArray whole = Encoded(NoiseImage(40, 30, 1), "bmp");
                                WriteFile(p, whole.left(whole.size() / 2));
                            }},
                    BadFile{"TiffWithoutDirectory", "cut.tif",
                            [](const QString& p) {
                                const QByteArray whole = Encoded(NoiseImage(40, 30, 1), "tiff");
                                WriteFile(p, whole.left(whole.size() - 1));
                            }},
                    BadFile{"JpegMagicFlipped", "flipped.jpg",
                            [](const QString& p) {
                                QByteArray bytes = Encoded(NoiseImage(40, 30, 1), "jpeg");
                                bytes[1] = (char)~bytes[1];
                                WriteFile(p, bytes);
                            }},
                    BadFile{"BmpDeclaring100000x100000", "huge.bmp",
                            [](const QString& p) {
                                QByteArray bmp = Encoded(NoiseImage(4, 4, 1), "bmp");
                                for (int offset : {18, 22}) { // width and height, little-endian
                                    bmp[offset] = (char)0xa0;
                                    bmp[offset + 1] = (char)0x86;
                                    bmp[offset + 2] = 0x01;
                                }
                                WriteFile(p, bmp);
                            }},
                    BadFile{"Folder", "folder.png", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); }},
                    BadFile{"Missing", "gone.png", [](const QString&) {}},
                    // Opening a pipe that nobody writes to would hang the window.
                    BadFile{"Pipe", "pipe.png",
                            [](const QString& p) { ASSERT_EQ(mkfifo(QFile::encodeName(p).constData(), 0600), 0); }}),
    [](const testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

} // namespace
