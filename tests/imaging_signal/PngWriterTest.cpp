/*
 * Checks a PNG encoder by what other readers make of its files. Images built from fixed seeds go
 * through EncodePng or EncodePng16, and the bytes are read back by Qt, by pngcheck and, for 8-bit
 * images, by the Python imaging library. Further tests take the file apart themselves:
 * FilteredRows inflates the image data, and LibpngFilter works out which filter each row should
 * carry. The size tests compare with the file Qt writes of the same picture. The stripe size
 * handed to the encoder runs from one byte to 256 KiB, with 0 leaving it to the encoder, so that
 * rows meet stripe borders in many places.
 */
#include "imaging_signal/PngWriter.h"

#include <QColorSpace>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "EncodedImage.h"
#include "TestFiles.h"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

using Qel::Image::EncodePng;

namespace {

// Red and blue are ramps while green and alpha come from the generator: at x = 10, y = 3 red is 53
// and blue is 9. A fixed seed gives the same picture on each run, so a failure can be repeated.
QImage Noise(int w, int h, QImage::Format format, unsigned seed)
{
    QImage image(w, h, QImage::Format_ARGB32);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgba((x * 5 + y) & 0xff, (int)(rng() & 0xff), (y * 3) & 0xff, (int)(rng() & 0xff)));
    // The pixels are set in ARGB32, where setPixel stores the value as given; the conversion then
    // drops alpha, turns to grey or premultiplies, as the wanted format asks.
    return image.convertToFormat(format);
}

// The table must hold at least one colour, since its size is the divisor that keeps each random
// index inside it.
QImage Indexed(int w, int h, const QList<QRgb>& table, unsigned seed)
{
    QImage image(w, h, QImage::Format_Indexed8);
    image.setColorTable(table);
    std::mt19937 rng(seed);
    // Indices are written straight into the scan line, which works because this format has one
    // byte a pixel.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.scanLine(y)[x] = (uchar)(rng() % (unsigned)table.size());
    return image;
}

// Entry i is the grey level i, so a pixel's index is also its level and the image can be stored as
// plain grey without a palette.
QList<QRgb> GreyRamp()
{
    QList<QRgb> ramp;
    for (int i = 0; i < 256; ++i)
        ramp << qRgb(i, i, i);
    return ramp;
}

// Every byte random: nothing for deflate to find.
QImage Static(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    // One 32-bit draw fills all four channels of a pixel, so alpha is random too.
    std::mt19937 rng(17);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, (QRgb)rng());
    return image;
}

// With all rows alike, predicting a row from the one above leaves nothing but zeros from the
// second row on.
QImage Flat(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Rows alternately smooth and noisy, so that every filter wins somewhere.
QImage Mixed(int w, int h, QImage::Format format)
{
    QImage image(w, h, QImage::Format_ARGB32);
    std::mt19937 rng(21);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Three smooth rows alternate with three noisy ones: rows 0 to 2 get noise of 0 to 2,
            // rows 3 to 5 noise of 0 to 255.
            const int n = (y / 3) % 2 ? (int)(rng() % 256) : (int)(rng() % 3);
            // The underlying pattern changes every six rows and starts again after 24. Row 10, for
            // example, is noisy (10 / 3 = 3, odd) and has kind 1, so v is 50 all along it.
            const int kind = (y / 6) % 4;
            const int v = kind == 0 ? x * 7 : kind == 1 ? y * 5 : kind == 2 ? (x + y) * 3 : x * y;
            // The mask wraps values that leave the byte range, negative ones included: v = 300
            // without noise makes blue 255 - 300 = -45, stored as 211.
            image.setPixel(x, y, qRgba((v + n) & 0xff, (v / 2 + n) & 0xff, (255 - v + n) & 0xff, (v * 3 + n) & 0xff));
        }
    return image.convertToFormat(format);
}

// The image is kept as a function, so it is built when its test runs and not while the list of
// cases is put together. The name becomes part of the test's name, so it must be unique and made
// of letters, digits or underscores.
struct PngCase {
    const char* name;
    std::function<QImage()> make;
    std::size_t stripeBytes; // 0: the writer's own
};

// GoogleTest finds this overload through the type's namespace and prints the case by name; without
// it the message would show the raw bytes of the struct.
void PrintTo(const PngCase& c, std::ostream* os) { *os << c.name; }

// RGBA bytes of the file as the Python imaging library decodes it.
QByteArray DecodedByPil(const QString& path, const QString& rawPath)
{
    // The script and both paths are passed as separate arguments with no shell between, so spaces
    // in a path do no harm. After -c, Python counts the first path as argv[1] and the second as
    // argv[2].
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c",
                  "import sys; from PIL import Image\n"
                  "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())",
                  path, rawPath});
    // A missing interpreter, a missing library, a crash or a run over 30 seconds ends in an empty
    // array, which cannot equal the pixels of a real image, so the caller's comparison fails.
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return {};
    return ReadFile(rawPath);
}

// RGBA8888 fixes the order of the bytes in memory whatever the machine, which is what the Python
// side writes. Rows are appended by their pixel width, so the result holds no row padding.
QByteArray RgbaBytes(const QImage& image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    QByteArray bytes;
    for (int y = 0; y < rgba.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), rgba.width() * 4);
    return bytes;
}

class PngWriterCases : public testing::TestWithParam<PngCase> { };

TEST_P(PngWriterCases, GivesAValidFileOfTheSamePixelsAndMetadata)
{
    const QImage image = GetParam().make();
    const std::optional<QByteArray> png = EncodePng(image, GetParam().stripeBytes);
    // The optional is dereferenced from here on, so the test has to stop if the encoder declined
    // the image.
    ASSERT_TRUE(png);
    QTemporaryDir dir;
    const QString path = dir.filePath("out.png");
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, *png));

    QImage back;
    ASSERT_TRUE(back.loadFromData(*png, "PNG"));
    // QImage's == calls images of different formats unequal, so both sides are brought to ARGB32
    // before the pixels are compared. The format itself is checked further down.
    const QImage expected = image.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), expected);
    EXPECT_EQ(back.colorSpace(), image.colorSpace());
    for (const QString& key : image.textKeys())
        EXPECT_EQ(back.text(key), image.text(key)) << key.toStdString();
    EXPECT_EQ(back.dotsPerMeterX(), image.dotsPerMeterX());

    // Qt's own writer picks the same colour type and keeps the same chunks.
    const QByteArray qtPng = Encoded(image, "png");
    // The file from Qt serves as the measure for the format, so an empty one must end the test and
    // not be compared.
    ASSERT_FALSE(qtPng.isEmpty());
    QImage qtBack;
    ASSERT_TRUE(qtBack.loadFromData(qtPng, "PNG"));
    // Qt picks the format of a loaded image from the file's colour type, palette and transparency,
    // so equal formats mean that both files describe their pixels in the same way.
    EXPECT_EQ(back.format(), qtBack.format());

    // A missing tool is reported as a failure but does not end the test, so the Python comparison
    // below still runs.
    if (QStandardPaths::findExecutable("pngcheck").isEmpty()) {
        ADD_FAILURE() << "pngcheck is missing (./run installs it)";
    } else {
        QProcess check;
        // With -q the tool prints little but errors, and that output goes into the failure message
        // when the exit code is not 0.
        check.start("pngcheck", {"-q", path});
        ASSERT_TRUE(check.waitForFinished(30000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
    }
    EXPECT_EQ(DecodedByPil(path, dir.filePath("raw")), RgbaBytes(expected)) << "the Python imaging library reads it";
}

// Gathers what a file carries besides pixels. 5905 dots a metre is about 150 to the inch; the note
// lies outside Latin-1, so PNG's plain text chunk cannot hold it and an international one is
// needed.
QImage WithProfileAndText()
{
    QImage image = Noise(61, 40, QImage::Format_RGB32, 9);
    image.setColorSpace(QColorSpace::DisplayP3);
    image.setDotsPerMeterX(5905);
    image.setDotsPerMeterY(5905);
    image.setText("Title", "band");
    image.setText("Comment", QString(70, 'x'));
    image.setText("Note", QString::fromUtf8("高調波"));
    return image;
}

// The sizes decide what a stripe holds. ManySmallStripes has rows of 301 * 3 + 1 = 904 bytes,
// filter byte included, so a stripe of 1000 is hardly more than a row, and 207 rows make some
// 187,000 bytes. The odd widths and the one-pixel, one-row and one-column images reach the edges,
// where a filter has no left or upper neighbour.
INSTANTIATE_TEST_SUITE_P(
    Images, PngWriterCases,
    testing::Values(PngCase{"Colour", [] { return Noise(37, 23, QImage::Format_RGB32, 1); }, 0},
                    PngCase{"ColourBgr", [] { return Noise(40, 31, QImage::Format_BGR888, 2); }, 0},
                    PngCase{"Grey", [] { return Indexed(33, 17, GreyRamp(), 3); }, 0},
                    PngCase{"Grayscale8", [] { return Noise(29, 11, QImage::Format_Grayscale8, 4); }, 0},
                    PngCase{"Palette",
                            [] {
                                return Indexed(30, 20, {qRgb(255, 0, 0), qRgb(0, 9, 200), qRgb(7, 7, 7)}, 5);
                            },
                            0},
                    PngCase{"PaletteWithTransparency",
                            [] {
                                // Alpha 0, 128 and 255 side by side: a palette file needs a
                                // transparency chunk to keep them.
                                return Indexed(30, 20, {qRgba(255, 0, 0, 0), qRgba(0, 9, 200, 128), qRgb(7, 7, 7)}, 6);
                            },
                            0},
                    PngCase{"Alpha", [] { return Noise(45, 19, QImage::Format_ARGB32, 7); }, 0},
                    PngCase{"Premultiplied", [] { return Noise(45, 19, QImage::Format_ARGB32_Premultiplied, 8); }, 0},
                    PngCase{"OnePixel", [] { return Noise(1, 1, QImage::Format_RGB32, 10); }, 0},
                    PngCase{"OneColumn", [] { return Noise(1, 300, QImage::Format_RGB32, 11); }, 0},
                    PngCase{"OneRow", [] { return Noise(300, 1, QImage::Format_ARGB32, 12); }, 0},
                    PngCase{"ProfileResolutionText", WithProfileAndText, 0},
                    PngCase{"ProfileNamedWithStraySpaces",
                            [] {
                                QImage image = Noise(20, 10, QImage::Format_RGB32, 15);
                                QColorSpace profile(QColorSpace::AdobeRgb);
                                // PNG forbids leading, trailing and doubled spaces in a profile's
                                // name and allows no tab, and this description has all four. The
                                // file must still pass pngcheck and give the same colour space
                                // back.
                                profile.setDescription(QStringLiteral(" Adobe  RGB\t(1998) "));
                                image.setColorSpace(profile);
                                return image;
                            },
                            0},
                    // Stripes far below the 32 KiB window, over many rounds.
                    PngCase{"ManySmallStripes", [] { return Noise(301, 207, QImage::Format_RGB32, 13); }, 1000},
                    PngCase{"StripeOfOneRow", [] { return Indexed(257, 90, GreyRamp(), 14); }, 1},
                    // Stripes that deflate keeps as they are (stored blocks).
                    PngCase{"IncompressibleStripes", [] { return Static(200, 120); }, 20000},
                    // Stripes of one flat row each, in the fixed code.
                    PngCase{"FlatStripes", [] { return Flat(40, 60, qRgb(40, 90, 200)); }, 1},
                    // Stripes of several blocks, each with codes of its own.
                    PngCase{"StripesOfManyBlocks", [] { return Mixed(1200, 500, QImage::Format_RGB32); }, 0}),
    [](const testing::TestParamInfo<PngCase>& info) { return std::string(info.param.name); });

// An empty optional is the encoder's way of declining: a null image, 16 bits a channel and 1 bit a
// pixel all get it. The 4 x 4 images are never filled, because the format alone has to decide.
TEST(PngWriter, LeavesOtherFormatsToQt)
{
    EXPECT_FALSE(EncodePng(QImage()));
    EXPECT_FALSE(EncodePng(QImage(4, 4, QImage::Format_RGBA64)));
    EXPECT_FALSE(EncodePng(QImage(4, 4, QImage::Format_Mono)));
}

// A smooth picture with grain.
QImage Grain()
{
    QImage image(900, 700, QImage::Format_RGB32);
    // Red and green get 0 to 5 levels of grain over a slow ramp, and blue stays smooth. The
    // largest red is 899 / 4 + 5 = 229, so no channel wraps at this size.
    std::mt19937 rng(3);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(
                x, y, qRgb((x / 4 + (int)(rng() % 6)) & 0xff, (y / 3 + (int)(rng() % 6)) & 0xff, ((x + y) / 7) & 0xff));
    return image;
}

// Flat panels, frames and lines of text in a few dozen glyphs: rows that
// repeat much, where a quick deflate falls furthest behind.
QImage Screenshot()
{
    QImage image(1000, 760, QImage::Format_RGB32);
    image.fill(qRgb(236, 236, 236));
    std::mt19937 rng(8);
    // Each glyph is 7 x 11 bits, about a third of them set. Drawing the text from only 40 of them
    // makes the same short byte runs return all over the picture.
    std::vector<std::vector<bool>> glyphs(40, std::vector<bool>(7 * 11));
    for (auto& glyph : glyphs)
        for (std::size_t i = 0; i < glyph.size(); ++i)
            glyph[i] = rng() % 3 == 0;
    const QRgb panels[] = {qRgb(255, 255, 255), qRgb(52, 101, 164), qRgb(250, 250, 210), qRgb(255, 255, 255)};
    for (int p = 0; p < 4; ++p) {
        // The panels form a 2 x 2 grid. The last one, p = 3, spans x 505 to 984 and y 400 to 744,
        // which fits the 1000 x 760 image; larger steps would push it over the edge.
        const int x0 = 10 + (p % 2) * 495, y0 = 40 + (p / 2) * 360, x1 = x0 + 480, y1 = y0 + 345;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                image.setPixel(x, y,
                               y == y0 || y == y1 - 1 || x == x0 || x == x1 - 1 ? qRgb(120, 120, 120) : panels[p]);
        // Panel 1 is the dark blue one, so its text is white.
        const QRgb ink = p == 1 ? qRgb(255, 255, 255) : qRgb(20, 20, 20);
        // Lines stand 16 pixels apart for glyphs 11 high, which gives 20 lines a panel. Each line
        // takes up to 58 glyphs but stops early whenever a draw is divisible by 40, so line
        // lengths vary as in real text.
        for (int line = y0 + 8; line + 11 < y1 - 8; line += 16)
            for (int x = x0 + 8; x + 7 < x1 - 8 && rng() % 40; x += 8) {
                const auto& glyph = glyphs[rng() % glyphs.size()];
                for (int gy = 0; gy < 11; ++gy)
                    for (int gx = 0; gx < 7; ++gx)
                        if (glyph[(std::size_t)(gy * 7 + gx)])
                            image.setPixel(x + gx, line + gy, ink);
            }
    }
    return image;
}

// Slow waves, as a band-limited picture is: its filtered rows are nearly all
// zeros and ones, where a quick deflate falls furthest behind.
QImage Waves()
{
    QImage image(1000, 700, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The two waves add up to at most 90 either way, so red stays within 38 to 218 and the
            // other channels vary less: nothing needs clamping or wraps.
            const double v = 60 * std::sin(x / 97.0) * std::cos(y / 71.0) + 30 * std::sin((x + y) / 43.0);
            image.setPixel(x, y, qRgb(128 + (int)v, 128 + (int)(0.7 * v), 128 - (int)(0.5 * v)));
        }
    return image;
}

struct SizeCase {
    const char* name;
    std::function<QImage()> make;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class PngWriterSize : public testing::TestWithParam<SizeCase> { };

// In several stripes, within half a percent of libpng's file at the same level.
TEST_P(PngWriterSize, StaysNearLibpng)
{
    const QImage image = GetParam().make();
    const QByteArray qtPng = Encoded(image, "png");
    ASSERT_FALSE(qtPng.isEmpty());
    // The stripe size is given outright so that the picture really is split: Grain filters to 2701
    // * 700 bytes, a little over seven times 256 KiB.
    const std::optional<QByteArray> ours = EncodePng(image, 256 * 1024);
    ASSERT_TRUE(ours);
    // The bound works one way only; a file smaller than Qt's passes.
    EXPECT_LE((double)ours->size(), 1.005 * (double)qtPng.size()) << "libpng " << qtPng.size();
}

INSTANTIATE_TEST_SUITE_P(Pictures, PngWriterSize,
                         testing::Values(SizeCase{"Grain", Grain}, SizeCase{"Screenshot", Screenshot},
                                         SizeCase{"Waves", Waves}),
                         [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// The image data of a PNG file: its IDAT chunks joined and inflated.
std::vector<std::uint8_t> FilteredRows(const QByteArray& png, std::size_t bytes)
{
    QByteArray stream;
    // Chunks begin after the 8-byte signature, and each has 4 bytes of length, 4 of type, the data
    // and 4 of checksum. The 13-byte header chunk at 8 thus leads to the next one at 8 + 12 + 13 =
    // 33.
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(png.constData() + at);
        // The length is big-endian. The first byte is made unsigned before the shift, since a set
        // top bit would not fit a signed int.
        const qsizetype length = (qsizetype)((std::uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
        if (png.mid(at + 4, 4) == "IDAT")
            stream += png.mid(at + 8, length);
        at += 12 + length;
    }
    std::vector<std::uint8_t> rows(bytes);
    // uncompress takes the room available in this variable and leaves the number of bytes written
    // in it. Too much data gives an error code, too little shows as a size below the expected one,
    // and either way the caller gets an empty vector.
    uLongf size = (uLongf)bytes;
    if (uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(stream.constData()), (uLong)stream.size()) != Z_OK
        || size != bytes)
        rows.clear();
    return rows;
}

// libpng's choice for a row, plainly: the filter whose bytes, taken as
// signed, have the least sum of sizes; the first of equal ones.
int LibpngFilter(const std::vector<int>& raw, const std::vector<int>& above, int bpp)
{
    long long cost[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // a is the byte one pixel to the left, b the one above and c the one above a; left of the
        // first pixel they count as 0. Distances are in whole pixels, hence bpp and not 1.
        const int a = i >= (std::size_t)bpp ? raw[i - bpp] : 0, b = above[i];
        const int c = i >= (std::size_t)bpp ? above[i - bpp] : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Paeth takes the neighbour nearest to a + b - c, with ties going to a, then b. For a =
        // 10, b = 20, c = 12 the target is 18, the distances are 8, 2 and 6, and b is taken.
        const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        // The order is that of PNG's filter numbers (none, sub, up, average, Paeth), so the index
        // returned can be compared directly with a row's filter byte.
        const int predictions[5] = {0, a, b, (a + b) / 2, paeth};
        // The difference wraps to a byte and is then read as signed: raw 3 against prediction 5 is
        // stored as 254 but costs 2.
        for (int f = 0; f < 5; ++f)
            cost[f] += std::abs((int)(std::int8_t)(std::uint8_t)(raw[i] - predictions[f]));
    }
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (cost[f] < cost[best])
            best = f;
    return best;
}

TEST(PngWriter, EveryRowTakesLibpngsFilter)
{
    struct Shape {
        int w, h;
        QImage::Format format;
        int bpp;
    };
    // Images one and two pixels wide are there for the left edge, where most or all bytes have no
    // left neighbour. RGB32 counts 3 bytes a pixel, as its unused byte is not stored.
    for (const Shape& s : {Shape{300, 97, QImage::Format_RGB32, 3}, Shape{211, 60, QImage::Format_ARGB32, 4},
                           Shape{333, 60, QImage::Format_Grayscale8, 1}, Shape{1, 40, QImage::Format_RGB32, 3},
                           Shape{2, 40, QImage::Format_Grayscale8, 1}}) {
        SCOPED_TRACE(testing::Message() << s.w << " x " << s.h << ", " << s.bpp << " bytes a pixel");
        const QImage image = Mixed(s.w, s.h, s.format);
        // Rows of the first shape take 901 bytes, so 4000 puts stripe borders inside the image.
        // The expected filter is still worked out from the row above, whichever stripe that row
        // fell into.
        const std::optional<QByteArray> png = EncodePng(image, 4000);
        ASSERT_TRUE(png);
        const std::size_t rowBytes = (std::size_t)s.w * s.bpp + 1;
        const std::vector<std::uint8_t> rows = FilteredRows(*png, rowBytes * s.h);
        ASSERT_FALSE(rows.empty());

        const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
        // PNG treats the row above the first one as all zeros.
        std::vector<int> above(rowBytes - 1, 0), raw;
        int kinds = 0;
        for (int y = 0; y < s.h; ++y) {
            raw.clear();
            for (int x = 0; x < s.w; ++x) {
                const QRgb c = argb.pixel(x, y);
                if (s.bpp == 1) {
                    raw.push_back(qRed(c));
                    continue;
                }
                raw.insert(raw.end(), {qRed(c), qGreen(c), qBlue(c)});
                if (s.bpp == 4)
                    raw.push_back(qAlpha(c));
            }
            const int expected = LibpngFilter(raw, above, s.bpp);
            // Each row of the inflated data starts with its filter byte, so row y has it at y *
            // rowBytes.
            EXPECT_EQ(rows[(std::size_t)y * rowBytes], expected) << "row " << y;
            // Each filter sets a bit of its own: filters 1, 2 and 4 give binary 10110, which
            // counts as three. This guards the test itself, since a picture in which one filter
            // won throughout would prove little.
            kinds |= 1 << expected;
            above = raw;
        }
        if (s.w > 2) {
            EXPECT_GE(__builtin_popcount(kinds), 3) << "the rows tried too few of the filters";
        }
    }
}

} // namespace

namespace {

using Qel::Image::EncodePng16;
using Qel::Image::Png16;

// 16-bit samples, interleaved, that differ in both bytes: rows alternately
// smooth and noisy as in Mixed, so that every filter wins somewhere.
std::vector<std::uint16_t> Samples16(int w, int h, int channels, unsigned seed)
{
    std::vector<std::uint16_t> samples((std::size_t)w * h * channels);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // The quieter rows still vary by up to 699, more than a byte holds, so the high
                // byte changes along with the low one.
                const int n = (y / 3) % 2 ? (int)(rng() % 65536) : (int)(rng() % 700);
                const int kind = (y / 6) % 4;
                const int v = kind == 0 ? x * 1791 : kind == 1 ? y * 1283 : kind == 2 ? (x + y) * 771 : x * y * 13;
                // Scaling by c + 1 keeps the channels apart, and the cast keeps the low 16 bits:
                // at x = 40 in kind 0, channel 1 has 71640 * 2 = 143280, stored as 12208 before
                // noise.
                samples[((std::size_t)y * w + x) * channels + c] = (std::uint16_t)(v * (c + 1) + n);
            }
    return samples;
}

// The row function refers to the samples and does not copy them, so the vector must outlive the
// returned object. It works out its place from y alone and can serve rows in any order.
Png16 Png16Of(const std::vector<std::uint16_t>& samples, int w, int h, int channels)
{
    Png16 png;
    png.width = w;
    png.height = h;
    png.channels = channels;
    png.row = [&samples, w, channels](int y, std::uint16_t* out) {
        std::copy_n(samples.begin() + (std::ptrdiff_t)((std::size_t)y * w * channels), (std::size_t)w * channels, out);
    };
    return png;
}

struct Png16Case {
    const char* name;
    int w, h, channels;
    std::size_t stripeBytes;
};

void PrintTo(const Png16Case& c, std::ostream* os) { *os << c.name; }

class Png16Cases : public testing::TestWithParam<Png16Case> { };

TEST_P(Png16Cases, GivesAValidFileOfTheSameSamples)
{
    const Png16Case& c = GetParam();
    const std::vector<std::uint16_t> samples = Samples16(c.w, c.h, c.channels, 5);
    Png16 png = Png16Of(samples, c.w, c.h, c.channels);
    const bool colour = c.channels >= 3;
    // An RGB profile belongs only in files with colour samples, so the two grey kinds go without
    // one.
    if (colour)
        png.iccProfile = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
    // The two resolutions differ so that swapped axes would show.
    png.dotsPerMeterX = 3937;
    png.dotsPerMeterY = 7874;
    const std::optional<QByteArray> bytes = EncodePng16(png, c.stripeBytes);
    ASSERT_TRUE(bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath("out.png");
    ASSERT_NO_FATAL_FAILURE(WriteFile(path, *bytes));
    QProcess check;
    check.start("pngcheck", {"-q", path});
    ASSERT_TRUE(check.waitForFinished(30000)) << "pngcheck is missing (./run installs it)";
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();

    // The image data: a 16-bit colour type of these channels, every sample
    // big-endian after its filter byte.
    EXPECT_EQ((int)(unsigned char)(*bytes)[24], 16) << "bit depth";
    // The bit depth and colour type sit at bytes 24 and 25: 8 of signature, 8 of chunk length and
    // type, then 4 each of width and height. The table is looked up by channels - 1: grey, grey
    // with alpha, colour, colour with alpha.
    const int colorTypes[] = {0, 4, 2, 6};
    EXPECT_EQ((int)(unsigned char)(*bytes)[25], colorTypes[c.channels - 1]);
    QImage back;
    ASSERT_TRUE(back.loadFromData(*bytes, "PNG"));
    // Qt has no 16-bit format of grey with alpha, so such a file comes back as RGBA64, and its
    // grey is read from red below.
    const QImage::Format formats[] = {QImage::Format_Grayscale16, QImage::Format_RGBA64, QImage::Format_RGBX64,
                                      QImage::Format_RGBA64};
    EXPECT_EQ(back.format(), formats[c.channels - 1]);
    EXPECT_EQ(back.dotsPerMeterX(), 3937);
    EXPECT_EQ(back.dotsPerMeterY(), 7874);
    if (colour) {
        EXPECT_EQ(back.colorSpace(), QColorSpace(QColorSpace::AdobeRgb));
    }
    const QImage rgba = back.convertToFormat(c.channels == 1 ? QImage::Format_Grayscale16 : QImage::Format_RGBA64);
    // Mismatches are counted and checked once, so a broken file gives one message and not one for
    // each pixel.
    int wrong = 0;
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            const std::uint16_t* s = samples.data() + ((std::size_t)y * c.w + x) * c.channels;
            std::vector<std::uint16_t> seen;
            if (c.channels == 1) {
                seen = {reinterpret_cast<const quint16*>(rgba.constScanLine(y))[x]};
            } else {
                const QRgba64 p = reinterpret_cast<const QRgba64*>(rgba.constScanLine(y))[x];
                seen = c.channels == 2   ? std::vector<std::uint16_t>{p.red(), p.alpha()}
                       : c.channels == 3 ? std::vector<std::uint16_t>{p.red(), p.green(), p.blue()}
                                         : std::vector<std::uint16_t>{p.red(), p.green(), p.blue(), p.alpha()};
            }
            wrong += seen != std::vector<std::uint16_t>(s, s + c.channels);
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Images, Png16Cases,
                         testing::Values(Png16Case{"Grey", 61, 37, 1, 0}, Png16Case{"GreyAlpha", 40, 31, 2, 0},
                                         Png16Case{"Rgb", 45, 19, 3, 0}, Png16Case{"Rgba", 33, 17, 4, 0},
                                         Png16Case{"OnePixel", 1, 1, 3, 0}, Png16Case{"OneColumn", 1, 300, 4, 1000},
                                         Png16Case{"ManySmallStripes", 301, 207, 3, 1000},
                                         Png16Case{"StripeOfOneRow", 257, 90, 1, 1}),
                         [](const testing::TestParamInfo<Png16Case>& info) { return std::string(info.param.name); });

TEST(PngWriter16, EveryRowTakesLibpngsFilterOverItsBytes)
{
    for (const int channels : {1, 2, 3, 4}) {
        for (const int w : {211, 1, 2}) {
            // PNG filters work on bytes even when samples have two, so the left neighbour is 2 *
            // channels bytes away and a high byte is predicted from a high byte.
            const int h = 60, bpp = 2 * channels;
            SCOPED_TRACE(testing::Message() << w << " x " << h << ", " << bpp << " bytes a pixel");
            const std::vector<std::uint16_t> samples = Samples16(w, h, channels, 9);
            const std::optional<QByteArray> png = EncodePng16(Png16Of(samples, w, h, channels), 4000);
            ASSERT_TRUE(png);
            const std::size_t rowBytes = (std::size_t)w * bpp + 1;
            const std::vector<std::uint8_t> rows = FilteredRows(*png, rowBytes * h);
            ASSERT_FALSE(rows.empty());
            std::vector<int> above(rowBytes - 1, 0), raw;
            int kinds = 0;
            for (int y = 0; y < h; ++y) {
                raw.clear();
                for (int i = 0; i < w * channels; ++i) {
                    const std::uint16_t v = samples[(std::size_t)y * w * channels + i];
                    // Samples are stored high byte first: 0x1234 goes in as 0x12, 0x34.
                    raw.insert(raw.end(), {v >> 8, v & 0xff});
                }
                const int expected = LibpngFilter(raw, above, bpp);
                EXPECT_EQ(rows[(std::size_t)y * rowBytes], expected) << "row " << y;
                kinds |= 1 << expected;
                above = raw;
            }
            if (w > 2) {
                EXPECT_GE(__builtin_popcount(kinds), 3) << "the rows tried too few of the filters";
            }
        }
    }
}

// Slow waves at 16 bits, as a band-limited scan is.
QImage Waves16()
{
    QImage image(1000, 700, QImage::Format_RGBX64);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgba64*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The sum stays within 22000 either way, so red runs from 10768 to 54768 and the casts
            // to 16 bits lose nothing but the fraction.
            const double v = 15000 * std::sin(x / 97.0) * std::cos(y / 71.0) + 7000 * std::sin((x + y) / 43.0);
            row[x] = qRgba64((quint16)(32768 + v), (quint16)(32768 + 0.7 * v), (quint16)(32768 - 0.5 * v), 65535);
        }
    }
    return image;
}

// The waves under noise of a few hundred levels: 16-bit grain, as a camera's
// or a band's amplified fine detail gives it.
QImage GrainyWaves16()
{
    QImage image = Waves16();
    std::mt19937 rng(5);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgba64*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The draw shifts a sample by -300 to 300, and the clamp keeps it from wrapping round
            // at either end.
            const auto noisy = [&](quint16 v) {
                return (quint16)std::clamp((int)v + (int)(rng() % 601) - 300, 0, 65535);
            };
            row[x] = qRgba64(noisy(row[x].red()), noisy(row[x].green()), noisy(row[x].blue()), 65535);
        }
    }
    return image;
}

// Within half a percent of libpng: smooth 16-bit rows, 16-bit grain, and
// 8-bit grain in 16 bits (whose deflate differs from 16-bit grain's).
TEST(PngWriter16, StaysNearLibpng)
{
    // Widening the 8-bit picture repeats each byte, so level 0x2a becomes 0x2a2a and the two
    // halves of every sample are equal, quite unlike true 16-bit grain.
    for (const auto& [name, image] : {std::pair{"waves", Waves16()}, std::pair{"grainy waves", GrainyWaves16()},
                                      std::pair{"grain", Grain().convertToFormat(QImage::Format_RGBX64)}}) {
        SCOPED_TRACE(name);
        const QByteArray qtPng = Encoded(image, "png");
        // If Qt had written 8 bits a channel, its file would be about half the data and the sizes
        // could not be compared.
        ASSERT_EQ((int)(unsigned char)qtPng[24], 16) << "Qt writes 16 bits too";
        std::vector<std::uint16_t> samples;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgba64 p = reinterpret_cast<const QRgba64*>(image.constScanLine(y))[x];
                samples.insert(samples.end(), {p.red(), p.green(), p.blue()});
            }
        const std::optional<QByteArray> ours = EncodePng16(Png16Of(samples, image.width(), image.height(), 3));
        ASSERT_TRUE(ours);
        EXPECT_LE((double)ours->size(), 1.005 * (double)qtPng.size()) << "libpng " << qtPng.size();
    }
}

// No width, five channels and a default-made Png16 are each declined. For 2 x 2 with five channels
// the rows would need 20 samples and the vector has 12, so the refusal must come before any row is
// asked for.
TEST(PngWriter16, LeavesOutWhatIsNoImage)
{
    const std::vector<std::uint16_t> samples(12);
    EXPECT_FALSE(EncodePng16(Png16Of(samples, 0, 3, 1)));
    EXPECT_FALSE(EncodePng16(Png16Of(samples, 2, 2, 5)));
    EXPECT_FALSE(EncodePng16(Png16{}));
}

} // namespace
