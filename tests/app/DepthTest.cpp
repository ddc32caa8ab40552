// Images deeper than 8 bits through the real window: loaded beside the
// picture that shows them, run at their own depth, saved at the Filter
// dock's depth as the command saves them; 8-bit images made deeper when the
// depth asks for it.

#include "WindowFixture.h"

#include "BandCommand.h"
#include "band/DetectNotches.h"
#include "imaging/DeepFromEightBit.h"
#include "imaging/IntensityImages.h"
#include "imaging_signal/DeepImage.h"
#include "imaging_signal/DeepWrite.h"
#include "imaging_signal/Variety.h"
#include "run/PrepareRun.h"
#include "run/Recipe.h"

#include <QComboBox>
#include <QDockWidget>
#include <QLabel>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace {

using namespace SpectrelTest;
using Qel::Image::DeepImage;
using Qel::Image::OutputDepth;
using Qel::Image::SampleDepth;

// A w x h image of `colour` planes (1 or 3), with alpha when asked: a wave
// under noise, which any band changes. 16 bits: whole numbers within
// 0..65535; floating point: values of both signs far outside 0..1 and
// 0..255, none near 0 (so that a relative tolerance means something), alpha
// within 0..1; NaN at every 17th pixel of each plane when `blanks`.
DeepImage MadeDeep(SampleDepth depth, int w, int h, int colour, bool alpha, unsigned seed, bool blanks = false)
{
    DeepImage image;
    image.depth = depth;
    image.size = {w, h};
    image.hasAlpha = alpha;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-0.1, 0.1);
    for (int c = 0; c < colour + (alpha ? 1 : 0); ++c) {
        Qel::Image::SimpleImage<float> plane(image.size);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double u = 0.5 + 0.3 * std::sin(0.2 * x + 0.13 * y + c) + noise(random); // 0.1..0.9
                const std::size_t i = (std::size_t)y * w + x;
                if (depth == SampleDepth::sixteen)
                    plane.Data()[i] = (float)std::round(u * 65535);
                else if (c == colour)
                    plane.Data()[i] = (float)u;
                else
                    plane.Data()[i] = (float)(u < 0.3 ? -(20 + u * 1000) : 20 + u * 3e5);
                if (blanks && c < colour && i % 17 == 5)
                    plane.Data()[i] = std::numeric_limits<float>::quiet_NaN();
            }
        image.planes.push_back(std::move(plane));
    }
    Qel::Image::SetDisplayRange(image);
    return image;
}

// The largest difference of two samples in the same place, relative to the
// first one's size when `relative`; a NaN facing a number, or images of other
// sizes or planes, count as infinity.
double Farthest(const DeepImage& a, const DeepImage& b, bool relative)
{
    constexpr double kApart = std::numeric_limits<double>::infinity();
    if (a.size != b.size || a.planes.size() != b.planes.size() || a.hasAlpha != b.hasAlpha)
        return kApart;
    double farthest = 0;
    for (std::size_t p = 0; p < a.planes.size(); ++p)
        for (std::size_t i = 0; i < a.planes[p].Data().size(); ++i) {
            const double x = a.planes[p].Data()[i], y = b.planes[p].Data()[i];
            if (std::isnan(x) || std::isnan(y)) {
                if (std::isnan(x) != std::isnan(y))
                    return kApart;
                continue;
            }
            farthest = std::max(farthest, std::abs(x - y) / (relative ? std::max(std::abs(x), 1e-30) : 1.0));
        }
    return farthest;
}

class DepthTest : public WindowTest {
protected:
    // A file of `image` at its own depth, as the program's writer makes it.
    QString WriteDeep(const DeepImage& image, const QString& name) const
    {
        const QString path = files.filePath(name);
        QByteArray bytes;
        try {
            bytes = Qel::Image::Variety::EncodeDeepImageFile(image, path, {}, OutputDepth::same);
        } catch (const Qel::Common::QelException& e) {
            ADD_FAILURE() << e.Message();
        }
        WriteFile(path, bytes);
        return path;
    }

    // The deeper image a file holds; null for an 8-bit one.
    static std::shared_ptr<DeepImage> ReadDeep(const QString& path)
    {
        std::shared_ptr<DeepImage> deep;
        try {
            Qel::Image::Variety::LoadImageFile(path, nullptr, &deep);
        } catch (const Qel::Common::QelException& e) {
            ADD_FAILURE() << e.Message();
        }
        return deep;
    }

    void ShowDock()
    {
        auto* dock = Find<QDockWidget>("dckFilter");
        if (!dock->isVisible())
            Action("itmFilterDock")->trigger();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dock));
    }
    void ChooseDepth(OutputDepth depth)
    {
        ShowDock();
        auto* choice = Find<QComboBox>("cmbDepth");
        choice->setCurrentIndex(choice->findData(static_cast<int>(depth)));
    }
    QString Note() const { return Find<QLabel>("lblNotchNote")->text(); }

    // The band from 0 to the highest order at gain 100: everything kept.
    bool RunAllKept()
    {
        Field("numLowerLimit")->setValue(0);
        Field("numUpperLimit")->setValue(Field("numUpperLimit")->maximum());
        Field("numGain")->setValue(100);
        return RunToCompletion();
    }

    void Save(const QString& path)
    {
        rec.saveAnswer = path;
        rec.saveSelectedFilter.clear();
        QTest::mouseClick(Button("btnSaveAsImageFile"), Qt::LeftButton);
    }
};

struct KeptCase {
    const char* name;
    SampleDepth depth;
    int colour;
    bool alpha;
    bool blanks;
    const char* source; // its file's suffix
    const char* saved; // the suffix saved to
    const char* line; // what the dock says of it
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class KeptAtItsDepth : public DepthTest, public testing::WithParamInterface<KeptCase> { };

// Shown as its 8-bit picture, run with everything kept, saved at the depth
// it came in: 16 bits within one level, floating point within 1e-6 of
// each value, blanks and alpha kept.
TEST_P(KeptAtItsDepth, WithEverythingKeptTheSavedFileIsTheSource)
{
    const KeptCase& c = GetParam();
    const DeepImage source = MadeDeep(c.depth, 64, 48, c.colour, c.alpha, 7, c.blanks);
    LoadThroughButton(WriteDeep(source, QStringLiteral("source.") + c.source));
    ASSERT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.front().text);
    ASSERT_NE(window->SourceDeep(), nullptr);
    EXPECT_TRUE(SamePixels(Picture()->Image(), Qel::Image::EightBitPicture(source))) << "shown mapped to the screen";
    ShowDock();
    EXPECT_EQ(Find<QLabel>("lblSource")->text(), c.line);

    ASSERT_TRUE(RunAllKept());
    ASSERT_NE(window->ProcessedDeep(), nullptr) << "the run was at the source's depth";
    const QString saved = files.filePath(QStringLiteral("saved.") + c.saved);
    Save(saved);
    ASSERT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.front().text);
    const std::shared_ptr<DeepImage> written = ReadDeep(saved);
    ASSERT_NE(written, nullptr) << "saved at 8 bits";
    EXPECT_EQ(written->depth, c.depth);
    if (c.depth == SampleDepth::sixteen)
        EXPECT_LE(Farthest(source, *written, false), 1.0);
    else
        EXPECT_LE(Farthest(source, *written, true), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptAtItsDepth,
    testing::Values(
        KeptCase{"GreyPng", SampleDepth::sixteen, 1, false, false, "png", "png", "Source: 16 bits a channel, grey"},
        KeptCase{"GreyAlphaPng", SampleDepth::sixteen, 1, true, false, "png", "png",
                 "Source: 16 bits a channel, grey and alpha"},
        KeptCase{"RgbPng", SampleDepth::sixteen, 3, false, false, "png", "png", "Source: 16 bits a channel, colour"},
        KeptCase{"RgbaPng", SampleDepth::sixteen, 3, true, false, "png", "png",
                 "Source: 16 bits a channel, colour and alpha"},
        KeptCase{"GreyTiff", SampleDepth::sixteen, 1, false, false, "tif", "tif", "Source: 16 bits a channel, grey"},
        KeptCase{"RgbTiff", SampleDepth::sixteen, 3, false, false, "tiff", "tif", "Source: 16 bits a channel, colour"},
        KeptCase{"RgbaTiff", SampleDepth::sixteen, 3, true, false, "tif", "tiff",
                 "Source: 16 bits a channel, colour and alpha"},
        KeptCase{"FloatGreyTiff", SampleDepth::floating, 1, false, true, "tif", "tif", "Source: floating point, grey"},
        KeptCase{"FloatRgbTiff", SampleDepth::floating, 3, false, false, "tif", "tif",
                 "Source: floating point, colour"},
        KeptCase{"FitsGreyToTiff", SampleDepth::floating, 1, false, true, "fits", "tif",
                 "Source: floating point, 1 channel, FITS"},
        KeptCase{"FitsCubeToTiff", SampleDepth::floating, 3, false, false, "fit", "tif",
                 "Source: floating point, 3 channels, FITS"}),
    [](const testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

struct CommandCase {
    const char* name;
    std::optional<SampleDepth> depth; // of the source; none: 8 bits
    int colour;
    bool reduceArtifact;
    OutputDepth chosen;
    const char* suffix; // of the source and the output
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class AgainstTheCommand : public DepthTest, public testing::WithParamInterface<CommandCase> { };

// A real band: the window's file is the command's, byte for byte, for the
// same recipe; an 8-bit source at 16 bits is processed at 16 bits, not
// merely saved so.
TEST_P(AgainstTheCommand, ARealBandSavesWhatTheCommandWrites)
{
    const CommandCase& c = GetParam();
    const QString input = files.filePath(QStringLiteral("in.") + c.suffix);
    if (c.depth)
        WriteDeep(MadeDeep(*c.depth, 96, 72, c.colour, false, 11), QStringLiteral("in.") + c.suffix);
    else
        Write(NoiseImage(96, 72, 11), QStringLiteral("in.") + c.suffix);
    LoadThroughButton(input);
    ASSERT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.front().text);
    ChooseDepth(c.chosen);
    if (c.reduceArtifact)
        QTest::mouseClick(ReduceArtifact(), Qt::LeftButton);
    Field("numLowerLimit")->setValue(5);
    Field("numUpperLimit")->setValue(30);
    Field("numGain")->setValue(0);
    ASSERT_TRUE(RunToCompletion());
    const QString saved = files.filePath(QStringLiteral("window.") + c.suffix);
    Save(saved);
    ASSERT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.front().text);

    const QString expected = files.filePath(QStringLiteral("command.") + c.suffix);
    QStringList arguments{"--lower", "5", "--upper", "30",
                          "--gain",  "0", "--depth", Qel::Application::kDepthNames[static_cast<int>(c.chosen)]};
    if (c.reduceArtifact)
        arguments << "--reduce-artifact";
    const Result band = RunBand(arguments << input << expected);
    ASSERT_EQ(band.exitCode, 0) << qPrintable(band.error);
    const QByteArray written = ReadFile(saved);
    EXPECT_FALSE(written.isEmpty());
    EXPECT_TRUE(written == ReadFile(expected));
    const std::shared_ptr<DeepImage> result = ReadDeep(saved);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->depth, c.chosen == OutputDepth::floating  ? SampleDepth::floating
                             : c.chosen == OutputDepth::sixteen ? SampleDepth::sixteen
                                                                : *c.depth);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgainstTheCommand,
    testing::Values(CommandCase{"SixteenBitColour", SampleDepth::sixteen, 3, false, OutputDepth::same, "png"},
                    CommandCase{"SixteenBitGreyReduceArtifact", SampleDepth::sixteen, 1, true, OutputDepth::same,
                                "tif"},
                    CommandCase{"FloatingPointFits", SampleDepth::floating, 1, false, OutputDepth::same, "fits"},
                    CommandCase{"EightBitsAtSixteen", std::nullopt, 3, false, OutputDepth::sixteen, "png"},
                    CommandCase{"EightBitsAtFloatReduceArtifact", std::nullopt, 3, true, OutputDepth::floating, "tif"}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

struct DepthCase {
    const char* name;
    std::optional<SampleDepth> depth; // of the source; none: 8 bits
    OutputDepth chosen;
    const char* suffix; // saved to
    enum { eight, sixteen, floating, refused } outcome;
    const char* note; // the dock's note after the save
    bool chosenAfterTheRun = false; // else before it
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.name; }

class SavedAtTheDocksDepth : public DepthTest, public testing::WithParamInterface<DepthCase> { };

// The depth chosen when Save is pressed is the file's, also for an 8-bit
// result; a format that cannot hold it refuses the save with the reason and
// writes nothing; a file that holds less says so under the dock's list.
TEST_P(SavedAtTheDocksDepth, WritesRefusesOrSaysWhatItConverted)
{
    const DepthCase& c = GetParam();
    const QImage eight = NoiseImage(40, 30, 5);
    const DeepImage deep = MadeDeep(c.depth.value_or(SampleDepth::sixteen), 40, 30, 3, false, 5);
    LoadThroughButton(c.depth ? WriteDeep(deep, "in.tif") : Write(eight, "in.png"));
    ASSERT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.front().text);
    if (!c.chosenAfterTheRun)
        ChooseDepth(c.chosen);
    ASSERT_TRUE(RunAllKept());
    if (c.chosenAfterTheRun)
        ChooseDepth(c.chosen);
    const QString saved = files.filePath(QStringLiteral("result.") + c.suffix);
    Save(saved);

    if (c.outcome == DepthCase::refused) {
        ASSERT_EQ(rec.errors.size(), 1u);
        const auto format = Qel::Image::Variety::SaveFormatFor(saved);
        EXPECT_TRUE(rec.errors[0].text.contains(*Qel::Image::Variety::DepthRefusal(c.chosen, format)))
            << qPrintable(rec.errors[0].text);
        EXPECT_FALSE(QFileInfo::exists(saved));
        return;
    }
    ASSERT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.front().text);
    EXPECT_EQ(Note(), c.note[0] ? QStringLiteral("result.%1: %2").arg(c.suffix, c.note) : QString());
    const std::shared_ptr<DeepImage> written = ReadDeep(saved);
    if (c.outcome == DepthCase::eight) {
        EXPECT_EQ(written, nullptr);
        const QImage picture(saved);
        ASSERT_EQ(picture.size(), QSize(40, 30));
        if (c.suffix != std::string("jpg")) {
            EXPECT_TRUE(SamePixels(picture, window->ProcessedBitmap()));
        }
        return;
    }
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->depth, c.outcome == DepthCase::sixteen ? SampleDepth::sixteen : SampleDepth::floating);
    if (!c.depth) {
        // Everything kept: the bytes at 16 bits as value * 257, in floating
        // point as value / 255.
        const DeepImage expected =
            Qel::Application::DeepFromEightBit(eight.convertToFormat(QImage::Format_RGB32), written->depth);
        EXPECT_LE(Farthest(expected, *written, false), written->depth == SampleDepth::sixteen ? 0.0 : 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SavedAtTheDocksDepth,
    testing::Values(
        DepthCase{"SixteenToJpegSaysSo", SampleDepth::sixteen, OutputDepth::same, "jpg", DepthCase::eight,
                  "saved at 8 bits: JPEG holds no more"},
        DepthCase{"SixteenAtEightToPng", SampleDepth::sixteen, OutputDepth::eight, "png", DepthCase::eight, ""},
        DepthCase{"FloatToPngSaysSo", SampleDepth::floating, OutputDepth::same, "png", DepthCase::sixteen,
                  "saved at 16 bits over the display range: PNG holds no floating point"},
        DepthCase{"FloatAtFloatToPngIsRefused", SampleDepth::floating, OutputDepth::floating, "png", DepthCase::refused,
                  ""},
        DepthCase{"EightAtSixteenToPng", std::nullopt, OutputDepth::sixteen, "png", DepthCase::sixteen, ""},
        DepthCase{"EightRunThenSixteenToPng", std::nullopt, OutputDepth::sixteen, "png", DepthCase::sixteen, "", true},
        DepthCase{"EightAtFloatToTiff", std::nullopt, OutputDepth::floating, "tif", DepthCase::floating, ""},
        DepthCase{"EightAtSixteenToBmpIsRefused", std::nullopt, OutputDepth::sixteen, "bmp", DepthCase::refused, ""}),
    [](const testing::TestParamInfo<DepthCase>& info) { return std::string(info.param.name); });

// Save before any run on it writes the source as read: after a run on an
// 8-bit image a 16-bit one is loaded, and saved whole.
TEST_F(DepthTest, ALoadedDeepSourceIsSavedAsReadAndResetReturnsToIt)
{
    LoadThroughButton(Write(NoiseImage(40, 30, 8), "eight.png"));
    ASSERT_TRUE(RunAllKept());
    const DeepImage source = MadeDeep(SampleDepth::sixteen, 50, 20, 3, false, 9);
    LoadThroughButton(WriteDeep(source, "sixteen.png"));
    Save(files.filePath("as-read.png"));
    ASSERT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.front().text);
    const std::shared_ptr<DeepImage> asRead = ReadDeep(files.filePath("as-read.png"));
    ASSERT_NE(asRead, nullptr);
    EXPECT_EQ(Farthest(source, *asRead, false), 0.0);

    Field("numGain")->setValue(0);
    ASSERT_TRUE(RunToCompletion());
    QTest::mouseClick(Button("btnReset"), Qt::LeftButton);
    EXPECT_EQ(window->ProcessedDeep(), window->SourceDeep());
    EXPECT_TRUE(SamePixels(Picture()->Image(), window->SourceBitmap()));

    // An 8-bit image loaded after it goes the 8-bit way again.
    LoadThroughButton(Write(NoiseImage(40, 30, 10), "again.png"));
    EXPECT_EQ(window->SourceDeep(), nullptr);
    EXPECT_EQ(window->ProcessedDeep(), nullptr);
    EXPECT_EQ(Find<QLabel>("lblSource")->text(), "Source: 8 bits a channel");
}

// Blank pixels take no part in Detect: on a FITS image of noise blank along
// every 8th diagonal there is no spike, where its picture (the blanks black)
// has a lattice of them.
TEST_F(DepthTest, DetectLeavesTheBlankPixelsOut)
{
    DeepImage source = MadeDeep(SampleDepth::floating, 256, 256, 1, false, 12);
    std::mt19937 random(12);
    std::uniform_real_distribution<float> noise(100.0f, 200.0f);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            source.planes[0].Data()[(std::size_t)y * 256 + x] =
                (x + y) % 8 == 3 ? std::numeric_limits<float>::quiet_NaN() : noise(random);
    Qel::Image::SetDisplayRange(source);
    LoadThroughButton(WriteDeep(source, "blanks.fits"));
    ASSERT_TRUE(rec.errors.empty()) << qPrintable(rec.errors.front().text);
    const double threshold = Qel::Application::DetectSettings{}.thresholdDb;
    const std::optional<Qel::Application::IntensityImages> shown =
        Qel::Application::MakeIntensityImages(window->SourceBitmap());
    ASSERT_TRUE(shown.has_value());
    ASSERT_FALSE(Qel::Application::DetectedNotches(*shown, threshold).empty()) << "the picture's blanks are a lattice";

    ShowDock();
    QTest::mouseClick(Button("btnDetect"), Qt::LeftButton);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(Note(), "Detect found no spike.");
}

} // namespace

// An 8-bit run after a deeper one shows what it always has: its result in
// the source's own format, here premultiplied alpha, byte for byte.
TEST_F(DepthTest, AnEightBitRunAfterADeeperOneIsAsBefore)
{
    QImage source = NoiseImage(40, 30, 13).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            source.setPixelColor(x, y, QColor::fromRgba((source.pixel(x, y) & 0xffffff) | ((40u + 5 * x) << 24)));
    LoadThroughButton(Write(source.convertToFormat(QImage::Format_ARGB32_Premultiplied), "alpha.tif", "TIFF"));
    ASSERT_EQ(window->SourceBitmap().format(), QImage::Format_ARGB32_Premultiplied);
    Field("numLowerLimit")->setValue(3);
    Field("numUpperLimit")->setValue(12);
    ASSERT_TRUE(RunToCompletion());
    const QImage before = window->ProcessedBitmap().copy();

    ChooseDepth(OutputDepth::sixteen);
    ASSERT_TRUE(RunToCompletion());
    ASSERT_NE(window->ProcessedDeep(), nullptr);
    ChooseDepth(OutputDepth::same);
    ASSERT_TRUE(RunToCompletion());
    EXPECT_EQ(window->ProcessedDeep(), nullptr);
    EXPECT_EQ(window->ProcessedBitmap().format(), before.format());
    EXPECT_TRUE(window->ProcessedBitmap() == before);
}
