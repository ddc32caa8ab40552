// spectrel-band on images deeper than 8 bits: their results at their own
// depth, at --depth's, or converted with one note.

#include "imaging_signal/DeepImage.h"
#include "imaging_signal/DeepWrite.h"
#include "imaging_signal/Variety.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "BandCommand.h"
#include "DeepFiles.h"
#include "NoiseImage.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Qel::Image;

namespace {

// A smooth picture of `planes` planes at 16 bits (0..65535) or in floating
// point (far outside 0..255, with one blank), so that keeping every order
// gives it back.
DeepImage Deep(SampleDepth depth, int planes)
{
    DeepImage image;
    image.depth = depth;
    image.size = {40, 24};
    for (int p = 0; p < planes; ++p) {
        SimpleImage<float> plane(image.size);
        for (int y = 0; y < image.size.Height; ++y)
            for (int x = 0; x < image.size.Width; ++x) {
                const double wave = std::sin(x * 0.3 + p) * std::cos(y * 0.2);
                plane.At(x, y) = depth == SampleDepth::sixteen ? (float)std::round(32768 + 30000 * wave)
                                                               : (float)(-7000.0 + 90000.0 * wave);
            }
        image.planes.push_back(std::move(plane));
    }
    if (depth == SampleDepth::floating)
        image.planes[0].At(5, 7) = std::numeric_limits<float>::quiet_NaN();
    SetDisplayRange(image);
    return image;
}

QString WriteDeep(const DeepImage& image, const QString& path)
{
    const QByteArray bytes = Variety::EncodeDeepImageFile(image, path, {}, OutputDepth::same);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    return path;
}

std::shared_ptr<DeepImage> ReadDeep(const QString& path)
{
    std::shared_ptr<DeepImage> deep;
    Variety::LoadImageFile(path, nullptr, &deep);
    return deep;
}

// Equal within 1 level of 65535 (16 bits) or 1e-6 of the value (floating
// point); blanks stay blank.
void ExpectSameValues(const DeepImage& a, const DeepImage& b)
{
    ASSERT_EQ(a.planes.size(), b.planes.size());
    ASSERT_EQ(a.size, b.size);
    for (std::size_t p = 0; p < a.planes.size(); ++p)
        for (std::size_t i = 0; i < a.planes[p].Data().size(); ++i) {
            const float u = a.planes[p].Data()[i], v = b.planes[p].Data()[i];
            if (std::isnan(u)) {
                EXPECT_TRUE(std::isnan(v)) << "plane " << p << " at " << i;
                continue;
            }
            const double tolerance = a.depth == SampleDepth::sixteen ? 1.0 : 1e-6 * std::max(1.0, (double)std::abs(u));
            ASSERT_NEAR(u, v, tolerance) << "plane " << p << " at " << i;
        }
}

const QStringList kEveryOrder{"--lower", "0", "--upper", "1000000", "--gain", "100"};

struct Case {
    const char* name;
    SampleDepth depth;
    int planes;
    const char* in;
    const char* out;
};

class KeepsItsDepth : public testing::TestWithParam<Case> { };

TEST_P(KeepsItsDepth, WithEveryOrderKeptTheResultIsTheSource)
{
    const Case& c = GetParam();
    QTemporaryDir dir;
    const DeepImage source = Deep(c.depth, c.planes);
    const QString in = WriteDeep(source, dir.filePath(QString("in.") + c.in));
    // The single form refuses a limit beyond the orders: the batch takes it as the maximum.
    const Result r = RunBand(kEveryOrder + QStringList{"--format", c.out, "-o", dir.filePath("o"), in});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.error);
    const auto result = ReadDeep(QDir(dir.filePath("o")).filePath(QString("in.") + c.out));
    ASSERT_TRUE(result) << "the result is deeper than 8 bits";
    EXPECT_EQ(result->depth, c.depth == SampleDepth::sixteen && QString(c.out) != "fits" ? SampleDepth::sixteen
                                                                                         : SampleDepth::floating);
    ExpectSameValues(*ReadDeep(in), *result);
}

INSTANTIATE_TEST_SUITE_P(Formats, KeepsItsDepth,
                         testing::Values(Case{"GreyPng", SampleDepth::sixteen, 1, "png", "png"},
                                         Case{"ColourTiff", SampleDepth::sixteen, 3, "tif", "tif"},
                                         Case{"SixteenPngToFits", SampleDepth::sixteen, 1, "png", "fits"},
                                         Case{"FloatTiff", SampleDepth::floating, 1, "tif", "tif"},
                                         Case{"ColourFits", SampleDepth::floating, 3, "fits", "fits"},
                                         Case{"FitsToTiff", SampleDepth::floating, 1, "fits", "tif"}),
                         [](const auto& info) { return info.param.name; });

TEST(DeepFiles, AnEightBitImageIsWrittenDeeperByChoice)
{
    QTemporaryDir dir;
    const QImage noise = NoiseImage(30, 20, 3);
    const QString in = WriteImage(noise, dir.filePath("in.png"));
    const Result r =
        RunBand({"--lower", "10", "--upper", "1000", "--gain", "0", "--depth", "16", "-o", dir.filePath("o"), in});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.error);
    const auto result = ReadDeep(QDir(dir.filePath("o")).filePath("in.png"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->depth, SampleDepth::sixteen);
    // Some orders removed: values between the 8-bit levels, which 16 bits keep.
    int between = 0;
    for (float v : result->planes[0].Data())
        between += std::fmod(v, 257.0f) != 0.0f;
    EXPECT_GT(between, 0);
}

TEST(DeepFiles, ASixteenBitResultSavedAsJpegIsConvertedWithOneNoteForTheRun)
{
    QTemporaryDir dir;
    const DeepImage source = Deep(SampleDepth::sixteen, 3);
    const QString a = WriteDeep(source, dir.filePath("a.png")), b = WriteDeep(source, dir.filePath("b.png"));
    const Result r = RunBand(kEveryOrder + QStringList{"--format", "jpg", "-o", dir.filePath("o"), a, b});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.error);
    EXPECT_EQ(r.error.count("saved at 8 bits"), 1) << qPrintable(r.error);
    std::shared_ptr<DeepImage> deep;
    const QImage jpeg = Variety::LoadImageFile(QDir(dir.filePath("o")).filePath("a.jpg"), nullptr, &deep);
    EXPECT_FALSE(deep);
    EXPECT_NEAR(qRed(jpeg.pixel(10, 10)), source.planes[0].At(10, 10) / 257.0, 3.0);

    const Result single = RunBand(kEveryOrder.mid(0, 2) + QStringList{a, dir.filePath("single.jpg")});
    EXPECT_EQ(single.exitCode, 0) << qPrintable(single.error);
    EXPECT_TRUE(single.error.contains("saved at 8 bits")) << qPrintable(single.error);
}

TEST(DeepFiles, ADepthTheFormatCannotHoldIsRefusedBeforeAnyFileIsRead)
{
    QTemporaryDir dir;
    const QString in = WriteDeep(Deep(SampleDepth::floating, 1), dir.filePath("in.tif"));
    for (const QStringList& form :
         {QStringList{in, dir.filePath("out.png")}, QStringList{"--format", "jpg", "-o", dir.filePath("o"), in}}) {
        const Result r = RunBand(QStringList{"--depth", "float"} + form);
        EXPECT_EQ(r.exitCode, 2) << qPrintable(r.error);
        EXPECT_TRUE(r.error.contains("--depth float: ")) << qPrintable(r.error);
        EXPECT_EQ(r.error.trimmed().count('\n'), 0) << qPrintable(r.error);
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("out.png")));
    EXPECT_FALSE(QDir(dir.filePath("o")).exists());
}

// Telescopes keep the image in an extension after an empty primary; the
// result is a plain FITS of one HDU that holds it, with both headers' cards.
TEST(DeepFiles, AFitsImageInAnExtensionComesOutAsAPlainFitsWithItsCards)
{
    QTemporaryDir dir;
    DeepFiles::FitsSpec primary, image;
    primary.bitpix = 8;
    primary.cards = {DeepFiles::Card("TELESCOP= 'SMALL   '")};
    image.bitpix = 16;
    image.axes = {40, 24};
    image.bzero = 32768.0;
    image.cards = {DeepFiles::Card("EXTNAME = 'SCI     '"), DeepFiles::Card("EXPTIME =                 30.0")};
    const DeepImage smooth = Deep(SampleDepth::sixteen, 1);
    std::vector<double> stored;
    for (int y = smooth.size.Height - 1; y >= 0; --y)
        for (int x = 0; x < smooth.size.Width; ++x)
            stored.push_back(smooth.planes[0].At(x, y) - 32768.0);
    const QByteArray file = DeepFiles::Fits({{primary, {}, 0, {}, false}, {image, stored, 0, {}, false}});
    const QString in = dir.filePath("in.fits");
    QFile f(in);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(file) == file.size());
    f.close();

    const Result r = RunBand(kEveryOrder + QStringList{"--format", "fits", "-o", dir.filePath("o"), in});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.error);
    const QString out = QDir(dir.filePath("o")).filePath("in.fits");
    const auto result = ReadDeep(out);
    ASSERT_TRUE(result);
    ExpectSameValues(smooth, *result);

    fitsfile* written = nullptr;
    int status = 0, hdus = 0, bitpix = 0, axes = 0, count = 0;
    ASSERT_EQ(fits_open_diskfile(&written, QFile::encodeName(out).constData(), READONLY, &status), 0);
    fits_get_num_hdus(written, &hdus, &status);
    fits_get_img_param(written, 0, &bitpix, &axes, nullptr, &status);
    fits_get_hdrspace(written, &count, nullptr, &status);
    std::vector<std::string> cards;
    for (int i = 1; i <= count; ++i) {
        char card[FLEN_CARD] = {};
        fits_read_record(written, i, card, &status);
        cards.push_back(DeepFiles::Card(card));
    }
    fits_close_file(written, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(hdus, 1);
    EXPECT_EQ(bitpix, 16);
    EXPECT_EQ(axes, 2);
    for (const std::string& card : {primary.cards[0], image.cards[0], image.cards[1]})
        EXPECT_EQ(std::count(cards.begin(), cards.end(), card), 1) << card;
}

} // namespace
