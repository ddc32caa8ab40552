/*
 * Checks how MakeIntensityImages splits an 8-bit QImage into byte images, one per channel, on a
 * grid whose sides are powers of two. The first group of tests writes known bytes into small
 * images and compares the grid samples with the source pixels that hand-made tables name. The
 * second looks at grid sizes alone, and the last at inputs that must give no result. The parameter
 * structs carry the cases, and their PrintTo functions tell gtest how to name one in a failure
 * message.
 */
#include "imaging/IntensityImages.h"

#include <QImage>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Qel::Application::MakeIntensityImages;
using Qel::Image::Size;

// `pixelBytes` is written out for each case, so the expected step does not come from the code
// under test. It also decides what is expected: 1 means a mono image, 3 or 4 mean separate red,
// green and blue.
struct FormatCase {
    QImage::Format format;
    int pixelBytes;
    uchar fourthByte; // stored in byte 3 of 32-bit pixels, never read
    const char* label;
};

// gtest finds this through the argument's type, so it has to stay in the namespace of FormatCase.
void PrintTo(const FormatCase& f, std::ostream* os) { *os << f.label; }

// An alpha of 0 must not blank the colours, and under 0xEE they must come out as stored, not
// divided by it. The largest colour byte written is 144, below 0xEE, so the premultiplied pixels
// are valid.
const FormatCase kFormats[] = {
    {QImage::Format_Indexed8, 1, 0, "Indexed8"},
    {QImage::Format_BGR888, 3, 0, "BGR888"},
    {QImage::Format_RGB32, 4, 0x00, "RGB32"},
    {QImage::Format_ARGB32, 4, 0x00, "ARGB32Transparent"},
    {QImage::Format_ARGB32_Premultiplied, 4, 0xEE, "ARGB32Premultiplied"},
};

// Width, and the source column each grid column takes (centre sampling,
// worked out by hand); rows use 3 -> {0, 1, 1, 2}. Rows of widths 1 to 3
// (and a 24-bit row 5 wide: 16 bytes) are padded, so bytesPerLine / width
// is not the pixel step there.
struct WidthCase {
    int width;
    std::vector<int> columns;
};

void PrintTo(const WidthCase& w, std::ostream* os) { *os << "width " << w.width; }

// A grid column x takes source column floor((x + 0.5) * width / grid width). For width 5 on a grid
// of 8, x = 3 gives 3.5 * 5 / 8 = 2.19, so column 2.
const WidthCase kWidths[] = {
    {1, {0}}, {2, {0, 1}}, {3, {0, 1, 1, 2}}, {4, {0, 1, 2, 3}}, {5, {0, 0, 1, 2, 2, 3, 4, 4}},
};
const std::vector<int> kRowsOfHeight3{0, 1, 1, 2};

// For the sizes used here, up to 5 x 3, blue runs from 1 to 25, green from 60 to 84 and red from
// 120 to 144. The ranges do not overlap and no value repeats within a channel, so a wrong byte
// gives away its channel and position.
uchar Blue(int x, int y) { return (uchar)(1 + x + 10 * y); }
uchar Green(int x, int y) { return (uchar)(60 + x + 10 * y); }
uchar Red(int x, int y) { return (uchar)(120 + x + 10 * y); }

// Bytes written straight into the rows, padding filled with 0xFF so that a
// wrong step reads something else.
QImage SourceImage(const FormatCase& f, int w, int h)
{
    QImage image(w, h, f.format);
    if (f.format == QImage::Format_Indexed8) {
        // A palette of colours: the extraction must not consult it.
        QList<QRgb> table;
        // Red is 255 - i, which no index equals: a lookup of index 25 would give a red of 230.
        for (int i = 0; i < 256; ++i)
            table.append(qRgb(255 - i, (i * 7) & 255, 100));
        image.setColorTable(table);
    }
    for (int y = 0; y < h; ++y) {
        uchar* row = image.scanLine(y);
        std::fill(row, row + image.bytesPerLine(), 0xFF);
        for (int x = 0; x < w; ++x) {
            uchar* p = row + x * f.pixelBytes;
            // The lowest byte of a pixel is blue in the colour formats. In an indexed image it is
            // the index itself.
            p[0] = Blue(x, y);
            if (f.pixelBytes >= 3) {
                p[1] = Green(x, y);
                p[2] = Red(x, y);
            }
            if (f.pixelBytes == 4)
                p[3] = f.fourthByte;
        }
    }
    return image;
}

class PixelStepTest : public testing::TestWithParam<std::tuple<FormatCase, WidthCase>> { };

TEST_P(PixelStepTest, EachGridPositionTakesItsSourcePixel)
{
    const auto& [f, wc] = GetParam();
    const QImage source = SourceImage(f, wc.width, 3);

    const auto images = MakeIntensityImages(source);
    ASSERT_TRUE(images.has_value());
    const int w2 = (int)wc.columns.size();
    const Size grid{w2, 4};

    if (f.pixelBytes == 1) {
        ASSERT_TRUE(images->mono);
        // The two kinds of result exclude each other: a mono image comes without colour channels,
        // and colour channels without a mono image.
        EXPECT_FALSE(images->r || images->g || images->b);
        ASSERT_EQ(images->mono->PixelSize(), grid);
    } else {
        EXPECT_FALSE(images->mono);
        ASSERT_TRUE(images->r && images->g && images->b);
        ASSERT_EQ(images->r->PixelSize(), grid);
        ASSERT_EQ(images->g->PixelSize(), grid);
        ASSERT_EQ(images->b->PixelSize(), grid);
    }
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < w2; ++x) {
            // For width 5, grid column 6 must hold source column 4, and grid row 2 source row 1.
            const int sx = wc.columns[x];
            const int sy = kRowsOfHeight3[y];
            if (f.pixelBytes == 1) {
                // Blue is expected because SourceImage wrote that value as the index.
                EXPECT_EQ(images->mono->At(x, y), Blue(sx, sy)) << x << "," << y;
            } else {
                EXPECT_EQ(images->b->At(x, y), Blue(sx, sy)) << x << "," << y;
                EXPECT_EQ(images->g->At(x, y), Green(sx, sy)) << x << "," << y;
                EXPECT_EQ(images->r->At(x, y), Red(sx, sy)) << x << "," << y;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FormatsAndWidths, PixelStepTest,
                         testing::Combine(testing::ValuesIn(kFormats), testing::ValuesIn(kWidths)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).label) + "_Width"
                                    + std::to_string(std::get<1>(info.param).width);
                         });

struct SizeCase {
    int w, h, w2, h2;
};

void PrintTo(const SizeCase& s, std::ostream* os) { *os << s.w << "x" << s.h; }

class GridSizeTest : public testing::TestWithParam<std::tuple<SizeCase, QImage::Format>> { };

TEST_P(GridSizeTest, SidesRoundUpToPowersOfTwo)
{
    const auto& [s, format] = GetParam();
    QImage source(s.w, s.h, format);
    // The contents do not matter here, but a new QImage is uninitialised.
    source.fill(0);
    const auto images = MakeIntensityImages(source);
    ASSERT_TRUE(images.has_value());
    const Size expected{s.w2, s.h2};
    if (format == QImage::Format_Indexed8) {
        ASSERT_TRUE(images->mono);
        EXPECT_EQ(images->mono->PixelSize(), expected);
        EXPECT_EQ(images->mono->Data().size(), (std::size_t)s.w2 * s.h2);
    } else {
        ASSERT_TRUE(images->r && images->g && images->b);
        EXPECT_FALSE(images->mono);
        for (const auto& channel : {images->r, images->g, images->b})
            EXPECT_EQ(channel->PixelSize(), expected);
    }
}

// The sides are rounded separately: 257 x 1 becomes 512 x 1. A side that is a power of two already
// stays, so 256 is not doubled, and 1 counts as one.
INSTANTIATE_TEST_SUITE_P(Sizes, GridSizeTest,
                         testing::Combine(testing::Values(SizeCase{300, 200, 512, 256}, SizeCase{256, 256, 256, 256},
                                                          SizeCase{1, 1, 1, 1}, SizeCase{257, 1, 512, 1},
                                                          SizeCase{1, 129, 1, 256}),
                                          testing::Values(QImage::Format_BGR888, QImage::Format_Indexed8)),
                         [](const auto& info) {
                             const SizeCase& s = std::get<0>(info.param);
                             return std::to_string(s.w) + "x" + std::to_string(s.h)
                                    + (std::get<1>(info.param) == QImage::Format_Indexed8 ? "_Indexed8" : "_BGR888");
                         });

class OtherFormatTest : public testing::TestWithParam<QImage::Format> { };

TEST_P(OtherFormatTest, BuildsNothing)
{
    // 8 x 4 would be fine in a handled format, which leaves the format as the one reason to
    // refuse.
    QImage source(8, 4, GetParam());
    source.fill(0);
    EXPECT_FALSE(MakeIntensityImages(source).has_value());
}

// Some of these have the pixel size of a handled format, such as RGB888 beside BGR888, so the size
// of a pixel is not enough to accept an image.
INSTANTIATE_TEST_SUITE_P(Formats, OtherFormatTest,
                         testing::Values(QImage::Format_RGB16, QImage::Format_Mono, QImage::Format_MonoLSB,
                                         QImage::Format_RGBA64, QImage::Format_RGB888, QImage::Format_Grayscale8,
                                         QImage::Format_RGBA8888),
                         [](const auto& info) { return "Format" + std::to_string((int)info.param); });

// A null image has neither pixels nor a valid format, and must give an empty result.
TEST(OtherFormatTest, NullImageBuildsNothing) { EXPECT_FALSE(MakeIntensityImages(QImage()).has_value()); }

} // namespace
