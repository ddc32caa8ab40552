/*
 * Checks the loading, conversion and saving of image files on real files in a temporary folder.
 * Loading must bring whatever Qt or a fixed byte string holds into one of a few pixel formats,
 * with grey always as an indexed image whose table maps each index to itself. Saving must pick the
 * format from the name, and a failure must leave whatever stood at the path as it was. Most groups
 * pair a table of cases with one parameterised test; FileTest supplies the folder, and
 * ExpectSamePixels compares pictures across formats. Failures are expected as QelException, with
 * the message checked for the file's name or the reason.
 */
#include "common/QelException.h"
#include "imaging_signal/Variety.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "EncodedImage.h"
#include "NoiseImage.h"
#include "TestFiles.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Qel::Common::QelException;
namespace Variety = Qel::Image::Variety;

// ---------------------------------------------------------------- helpers

QRgb Pattern(int x, int y, int alpha = 255)
{
    // Each channel follows its own rule, so swapped channels, rows or columns show up. At x = 3, y
    // = 2 the colour is 130, 125 and 312 & 255 = 56.
    return qRgba((40 * x + 10) & 255, (60 * y + 5) & 255, (x * y * 37 + 90) & 255, alpha);
}

// A small image of `format` whose pixels follow Pattern (opaque), 5 x 3 so
// that rows are padded.
QImage ColourImage(QImage::Format format, int w = 5, int h = 3)
{
    QImage image(w, h, format);
    // setPixelColor converts to whatever layout the format has, so one loop serves all
    // direct-colour formats.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixelColor(x, y, QColor::fromRgba(Pattern(x, y)));
    return image;
}

QImage AlphaImage(QImage::Format format)
{
    QImage image(5, 3, format);
    // Odd columns are opaque and even ones have alpha 128, 168 or 208 by row. None is fully
    // transparent, so ExpectSamePixels compares the colour of every pixel.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            image.setPixelColor(x, y, QColor::fromRgba(Pattern(x, y, x % 2 ? 255 : 128 + 40 * y)));
    return image;
}

QImage GreyImage()
{
    QImage image(5, 3, QImage::Format_Grayscale8);
    // Levels run from 0 to 4 * 17 + 2 * 80 = 228 and fit a byte without wrapping.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            image.scanLine(y)[x] = (uchar)(17 * x + 80 * y);
    return image;
}

QImage Grey16Image()
{
    QImage image(5, 3, QImage::Format_Grayscale16);
    // Multiplying by 257 puts the same byte in both halves: level 97 becomes 24929, or 0x6161.
    // Cutting down to 8 bits is therefore exact, and the cases using this image can demand a
    // tolerance of 0.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            reinterpret_cast<quint16*>(image.scanLine(y))[x] = (quint16)(257 * (17 * x + 80 * y));
    return image;
}

// The palette must not be empty, as its size is the divisor. With four colours the first row has
// indices 0 1 2 3 0 and the second 2 3 0 1 2; with 256 only indices 0 to 8 occur.
QImage IndexedImage(const QList<QRgb>& table, QImage::Format format = QImage::Format_Indexed8)
{
    QImage image(5, 3, format);
    image.setColorTable(table);
    const int n = (int)table.size();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            image.setPixel(x, y, (uint)((x + 2 * y) % n));
    return image;
}

QList<QRgb> ColourPalette() { return {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)}; }

// Grey throughout, but index and level run opposite ways. A loader that kept the indices and
// merely swapped the table would turn the picture into its negative.
QList<QRgb> ReversedGreyPalette()
{
    QList<QRgb> table;
    for (int i = 0; i < 256; ++i)
        table.append(qRgb(255 - i, 255 - i, 255 - i));
    return table;
}

// Index 0 is white and 1 is black, so here too an index taken for a level would be wrong.
QImage MonoImage(QImage::Format format = QImage::Format_Mono)
{
    return IndexedImage({qRgb(255, 255, 255), qRgb(0, 0, 0)}, format);
}

// True when a pixel's byte can be read directly as its grey level. The comparison covers alpha as
// well, since qRgb gives an opaque colour.
bool IsIdentityGrey(const QImage& image)
{
    const QList<QRgb> table = image.colorTable();
    if (table.size() != 256)
        return false;
    for (int i = 0; i < 256; ++i)
        if (table[i] != qRgb(i, i, i))
            return false;
    return true;
}

// Every pixel of `actual` equals that of `expected` (as unpremultiplied
// ARGB) within `tolerance`; fully transparent pixels match whatever colour
// they carry.
void ExpectSamePixels(const QImage& expected, const QImage& actual, int tolerance)
{
    // A fatal failure leaves only this helper; the calling test carries on after it.
    ASSERT_EQ(expected.size(), actual.size());
    const QImage e = expected.convertToFormat(QImage::Format_ARGB32);
    const QImage a = actual.convertToFormat(QImage::Format_ARGB32);
    int worst = 0;
    for (int y = 0; y < e.height(); ++y) {
        for (int x = 0; x < e.width(); ++x) {
            const QRgb ep = e.pixel(x, y);
            const QRgb ap = a.pixel(x, y);
            if (qAlpha(ep) == 0 && qAlpha(ap) == 0)
                continue;
            // The shifts pick blue, green, red and alpha in turn, and the largest difference of
            // all is kept, so the whole picture yields one message.
            for (int shift : {0, 8, 16, 24})
                worst = std::max(worst, std::abs((int)((ep >> shift) & 255) - (int)((ap >> shift) & 255)));
        }
    }
    EXPECT_LE(worst, tolerance);
}

// A smooth picture, for lossy formats.
QImage SmoothImage()
{
    QImage image(16, 16, QImage::Format_RGB32);
    // No channel goes beyond 180, so there is no wrap and no hard edge for a lossy format to
    // smear.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            image.setPixel(x, y, qRgb(8 * x + 40, 8 * y + 60, 4 * (x + y) + 30));
    return image;
}

// A colour-palette GIF (3 x 2, indices 0 1 2 / 3 2 1 into red, green, blue,
// yellow), as a common encoder writes it; Qt writes no GIF. The second one
// marks index 3 transparent.
const unsigned char kPaletteGif[] = {0x47, 0x49, 0x46, 0x38, 0x37, 0x61, 0x03, 0x00, 0x02, 0x00, 0x81, 0x00,
                                     0x00, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                     0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x08,
                                     0x09, 0x00, 0x01, 0x04, 0x10, 0x30, 0x40, 0x40, 0x80, 0x80, 0x00, 0x3b};
const unsigned char kTransparentGif[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x03, 0x00, 0x02, 0x00, 0x81, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0xff, 0x00,
    0x00, 0x00, 0xff, 0xff, 0xff, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x03, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x02, 0x00, 0x00, 0x08, 0x09, 0x00, 0x01, 0x04, 0x10, 0x30, 0x40, 0x40, 0x80, 0x80, 0x00, 0x3b};

QImage GifContent(bool transparent)
{
    QImage image(3, 2, QImage::Format_ARGB32);
    // The colour under the transparent pixel does not matter, as ExpectSamePixels passes over
    // pixels that are fully transparent on both sides.
    const QRgb yellow = transparent ? qRgba(0, 0, 0, 0) : qRgb(255, 255, 0);
    const QRgb c[] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), yellow};
    const int index[2][3] = {{0, 1, 2}, {3, 2, 1}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            image.setPixel(x, y, c[index[y][x]]);
    return image;
}

// Gives each test a folder of its own, which QTemporaryDir deletes together with the fixture.
// Tests can therefore use fixed names and judge the outcome by everything the folder holds.
class FileTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString Path(const QString& name) const { return dir_.filePath(name); }
    void WriteBytes(const QString& name, const QByteArray& bytes) const { WriteFile(Path(name), bytes); }
    QByteArray ReadBytes(const QString& name) const { return ReadFile(Path(name)); }
    QStringList Entries() const
    {
        // Hidden entries are listed too, so a temporary file left behind by a failed save would be
        // seen.
        return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

private:
    QTemporaryDir dir_;
};

// ---------------------------------------------------------------- loading

struct LoadCase {
    const char* label;
    // The name need not suit the content; some cases give a wrong extension or none.
    const char* fileName;
    std::function<QImage()> content; // what the file holds
    const char* qtFormat; // written by Qt in this format, or null: `bytes`
    QByteArray bytes;
    // More than one format may be right: an image with alpha can come back straight or
    // premultiplied.
    std::vector<QImage::Format> accepted;
    // The largest difference allowed in any channel: 0 for lossless paths, more for JPEG and where
    // alpha is rescaled.
    int tolerance;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.label; }

class LoadTest : public FileTest, public testing::WithParamInterface<LoadCase> { };

TEST_P(LoadTest, GivesOneOfTheFiveFormatsWithTheFilesContent)
{
    const LoadCase& c = GetParam();
    const QImage content = c.content();
    if (c.qtFormat != nullptr) {
        QImageWriter writer(Path(c.fileName), c.qtFormat);
        // High quality keeps the JPEG loss small enough for the tolerance of those cases.
        writer.setQuality(95);
        ASSERT_TRUE(writer.write(content)) << qPrintable(writer.errorString());
    } else {
        WriteBytes(c.fileName, c.bytes);
    }

    const QImage loaded = Variety::LoadImageFile(Path(c.fileName));

    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), loaded.format()), c.accepted.end())
        << "format " << (int)loaded.format();
    // The right format alone is not enough for grey: the table must also be the plain ramp, or the
    // bytes would not be levels.
    if (loaded.format() == QImage::Format_Indexed8) {
        EXPECT_TRUE(IsIdentityGrey(loaded));
    }
    ExpectSamePixels(content, loaded, c.tolerance);
}

const std::vector<QImage::Format> kGrey{QImage::Format_Indexed8};
const std::vector<QImage::Format> kOpaque{QImage::Format_RGB32};
const std::vector<QImage::Format> kAlpha{QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied};

// The format written comes from its own field and not from the name, so a PNG can be saved as
// really-a-png.jpg and a BMP as picture. Both must load, which shows that the loader goes by
// content. Palette images are to come back as direct colour, unless their colours are all grey.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadTest,
    testing::Values(
        LoadCase{"GreyPng", "grey.png", GreyImage, "png", {}, kGrey, 0},
        LoadCase{"Grey16Png", "grey16.png", Grey16Image, "png", {}, kGrey, 0},
        LoadCase{"MonoPng", "mono.png", [] { return MonoImage(); }, "png", {}, kGrey, 0},
        LoadCase{"ColourPng", "colour.png", [] { return ColourImage(QImage::Format_RGB32); }, "png", {}, kOpaque, 0},
        LoadCase{"AlphaPng", "alpha.png", [] { return AlphaImage(QImage::Format_ARGB32); }, "png", {}, kAlpha, 0},
        LoadCase{
            "Colour16BitPng", "rgbx64.png", [] { return ColourImage(QImage::Format_RGBX64); }, "png", {}, kOpaque, 0},
        LoadCase{"Alpha16BitPng", "rgba64.png", [] { return AlphaImage(QImage::Format_RGBA64); }, "png", {}, kAlpha, 1},
        LoadCase{"PalettePng", "palette.png", [] { return IndexedImage(ColourPalette()); }, "png", {}, kOpaque, 0},
        LoadCase{"TransparentPalettePng",
                 "tpalette.png",
                 [] {
                     auto table = ColourPalette();
                     // Index 3 is in use from the first row on, so the transparent entry really
                     // appears in the picture.
                     table[3] = qRgba(255, 255, 0, 0);
                     return IndexedImage(table);
                 },
                 "png",
                 {},
                 kAlpha,
                 0},
        LoadCase{"ColourJpeg", "colour.jpg", SmoothImage, "jpeg", {}, kOpaque, 8},
        LoadCase{"GreyJpeg",
                 "grey.jpeg",
                 [] { return SmoothImage().convertToFormat(QImage::Format_Grayscale8); },
                 "jpeg",
                 {},
                 kGrey,
                 8},
        LoadCase{"ColourBmp", "colour.bmp", [] { return ColourImage(QImage::Format_RGB32); }, "bmp", {}, kOpaque, 0},
        LoadCase{"ReversedGreyPaletteBmp",
                 "rgrey.bmp",
                 [] { return IndexedImage(ReversedGreyPalette()); },
                 "bmp",
                 {},
                 kGrey,
                 0},
        LoadCase{
            "ColourPaletteBmp", "palette.bmp", [] { return IndexedImage(ColourPalette()); }, "bmp", {}, kOpaque, 0},
        LoadCase{"ColourTiff", "colour.tif", [] { return ColourImage(QImage::Format_RGB32); }, "tiff", {}, kOpaque, 0},
        LoadCase{"GreyTiff", "grey.tiff", GreyImage, "tiff", {}, kGrey, 0},
        LoadCase{"MonoTiff", "mono.tif", [] { return MonoImage(); }, "tiff", {}, kGrey, 0},
        LoadCase{"AlphaTiff", "alpha.tif", [] { return AlphaImage(QImage::Format_ARGB32); }, "tiff", {}, kAlpha, 2},
        LoadCase{"PaletteGif", "palette.gif", [] { return GifContent(false); }, nullptr,
                 QByteArray(reinterpret_cast<const char*>(kPaletteGif), sizeof kPaletteGif), kOpaque, 0},
        LoadCase{"TransparentGif", "transparent.gif", [] { return GifContent(true); }, nullptr,
                 QByteArray(reinterpret_cast<const char*>(kTransparentGif), sizeof kTransparentGif), kAlpha, 0},
        LoadCase{
            "PngNamedJpg", "really-a-png.jpg", [] { return ColourImage(QImage::Format_RGB32); }, "png", {}, kOpaque, 0},
        LoadCase{"BmpWithoutExtension", "picture", GreyImage, "bmp", {}, kGrey, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FileTest, LoadAppliesTheOrientationTag)
{
    QImage wide(3, 2, QImage::Format_RGB32);
    wide.fill(qRgb(0, 0, 255));
    wide.setPixel(0, 0, qRgb(255, 0, 0));
    QImageWriter writer(Path("turned.tif"), "tiff");
    // The writer leaves the pixels in place and records the turn as a tag in the file, so only a
    // reader that heeds the tag gives 2 x 3 pixels.
    writer.setTransformation(QImageIOHandler::TransformationRotate90);
    ASSERT_TRUE(writer.write(wide));

    const QImage loaded = Variety::LoadImageFile(Path("turned.tif"));
    ASSERT_EQ(loaded.size(), QSize(2, 3));
    // Turned clockwise: the top-left pixel is now top-right.
    EXPECT_EQ(loaded.pixel(1, 0), qRgb(255, 0, 0));
    // In a clockwise turn of an image two rows high, the pixel at (x, y) goes to (1 - y, x). The
    // new top-left therefore comes from the old bottom-left, which is blue.
    EXPECT_EQ(loaded.pixel(0, 0), qRgb(0, 0, 255));
}

struct LoadFailureCase {
    const char* label;
    const char* fileName;
    // Puts the faulty thing at the path, or nothing at all for a missing file.
    std::function<void(const QString& path)> prepare;
};

void PrintTo(const LoadFailureCase& c, std::ostream* os) { *os << c.label; }

class LoadFailureTest : public FileTest, public testing::WithParamInterface<LoadFailureCase> { };

TEST_P(LoadFailureTest, ThrowsOneLineNamingTheFile)
{
    const LoadFailureCase& c = GetParam();
    c.prepare(Path(c.fileName));
    try {
        Variety::LoadImageFile(Path(c.fileName));
        // FAIL returns from the test and throws nothing, so the handler below does not catch it.
        FAIL() << "no exception";
    } catch (const QelException& e) {
        const std::string message = e.Message();
        EXPECT_NE(message.find(c.fileName), std::string::npos) << message;
        // The message must stay on one line, even when a decoder's own text goes into it.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

// Large and varied enough that half of its bytes still hold the start of the image data, and the
// failure then comes from decoding and not from the signature.
QByteArray ValidPng()
{
    QImage image(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y, qRgb(x * 4, y * 4, (x * y) & 255));
    return Encoded(image, "png");
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailureTest,
    testing::Values(
        LoadFailureCase{"Missing", "absent.png", [](const QString&) {}},
        LoadFailureCase{"Folder", "folder.png", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); }},
        LoadFailureCase{"Empty", "empty.png", [](const QString& p) { WriteFile(p, {}); }},
        LoadFailureCase{"RandomBytes", "noise.png", [](const QString& p) { WriteFile(p, RandomBytes(4096, 7)); }},
        LoadFailureCase{"TruncatedPng", "cut.png",
                        [](const QString& p) {
                            const QByteArray png = ValidPng();
                            // Half the file keeps signature and header whole and breaks off later.
                            // The header-only case keeps 16 bytes, which are the signature and the
                            // header chunk's length and type with no dimensions after them.
                            WriteFile(p, png.left(png.size() / 2));
                        }},
        LoadFailureCase{"PngHeaderOnly", "header.png", [](const QString& p) { WriteFile(p, ValidPng().left(16)); }}),
    [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- refused content

// Only the five formats are read, whatever other readers Qt has: an 18-byte
// icon once gave 16 x 16 pixels of earlier memory.
struct OtherContentCase {
    const char* label;
    // The bytes are made when the test runs, not while the tests are being listed.
    std::function<QByteArray()> bytes;
};

void PrintTo(const OtherContentCase& c, std::ostream* os) { *os << c.label; }

class OtherContentTest : public testing::TestWithParam<OtherContentCase> { };

TEST_P(OtherContentTest, IsRefusedAsNoneOfTheFive)
{
    try {
        // The name claims to be a PNG, so the refusal has to rest on the bytes; the name is there
        // to be repeated in the message.
        Variety::LoadImageData(GetParam().bytes(), "picture.png");
        FAIL() << "no exception";
    } catch (const QelException& e) {
        EXPECT_NE(e.Message().find("picture.png"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find("not a JPEG, PNG, GIF, TIFF, BMP or FITS image"), std::string::npos) << e.Message();
    }
}

QByteArray WrittenByQt(const char* format) { return Encoded(ColourImage(QImage::Format_RGB32, 16, 16), format); }

std::vector<OtherContentCase> OtherContentCases()
{
    // The byte strings contain zeros, so their lengths are given outright; without them the text
    // would end at the first zero.
    std::vector<OtherContentCase> cases{
        {"IcnsSmallIcon", [] { return QByteArray("icns\0\0\0\x12is32\0\0\0\x0a\0\x05", 18); }},
        {"IcnsIt32", [] { return QByteArray("icns\0\0\0\x12it32\0\0\0\x0a\0\x05", 18); }},
        {"IcnsIh32", [] { return QByteArray("icns\0\0\0\x12ih32\0\0\0\x0a\0\x05", 18); }},
        {"IcnsIl32", [] { return QByteArray("icns\0\0\0\x12il32\0\0\0\x0a\0\x05", 18); }},
        {"Tga",
         [] {
             return QByteArray("\x01\0\x02\0\0\0\0\0\0\0\0\0\x01\0\x01\0\x18\0S\0\0\0", 22) + QByteArray(8, '\0')
                    + "TRUEVISION-XFILE.";
         }},
        {"MngSignature", [] { return QByteArray("\x8aMNG\r\n\x1a\n", 8) + QByteArray(40, '\0'); }},
        {"Text", [] { return QByteArray("just some words\n"); }},
    };
    // Which formats Qt can write depends on the plugins installed, so the number of cases may
    // differ from one machine to the next.
    for (const QByteArray& format : QImageWriter::supportedImageFormats()) {
        // Leaves out the formats the loader does accept, under each spelling that Qt may list.
        if (format == "png" || format == "jpg" || format == "jpeg" || format == "bmp" || format == "tif"
            || format == "tiff" || format == "gif")
            continue;
        static std::vector<std::string> names;
        names.push_back("WrittenByQtAs" + format.toStdString());
        // The loop variable is a reference into a list that is gone when the test runs, so the
        // lambda keeps a copy.
        const QByteArray f = format;
        cases.push_back({names.back().c_str(), [f] { return WrittenByQt(f.constData()); }});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, OtherContentTest, testing::ValuesIn(OtherContentCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------- save targets

struct SaveTargetCase {
    const char* label;
    std::function<void(const QString& path)> make; // makes what stands at the path
    const char* reason; // part of the failure; null: the save works
};

void PrintTo(const SaveTargetCase& c, std::ostream* os) { *os << c.label; }

class SaveTargetTest : public FileTest, public testing::WithParamInterface<SaveTargetCase> { };

// Binding creates the entry in the file system, and closing the descriptor does not remove it, so
// a socket with nobody listening is left at the path.
void MakeSocket(const QString& path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // The address has room for a short path only; strictly less leaves space for the closing zero,
    // which the cleared struct supplies.
    ASSERT_LT((size_t)name.size(), sizeof address.sun_path);
    std::copy(name.begin(), name.end(), address.sun_path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

// What kind of thing stands at `path` (links followed), as stat's file type.
mode_t KindAt(const QString& path)
{
    struct stat st { };
    // The mask drops the permission bits and keeps the kind. A path that cannot be followed, such
    // as a link to itself, gives 0.
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST_P(SaveTargetTest, RefusesAllButRegularFilesAndWritesThroughLinks)
{
    const SaveTargetCase& c = GetParam();
    const QString path = Path("out.png");
    c.make(path);
    // Recorded before the save so that a refused save can be shown to have left the same kind of
    // thing. For the link loop it is 0, and a regular file put in its place would change that.
    const mode_t before = KindAt(path);
    const QImage image = ColourImage(QImage::Format_RGB32);
    if (!c.reason) {
        Variety::SaveImageFile(image, path);
        // A save through a link must write to the file behind it. Had the link been replaced by a
        // new file, the path would no longer be a link and the target would still hold its earlier
        // bytes.
        EXPECT_TRUE(QFileInfo(path).isSymLink());
        ExpectSamePixels(image, Variety::LoadImageFile(QFileInfo(path).symLinkTarget()), 0);
        return;
    }
    try {
        Variety::SaveImageFile(image, path);
        FAIL() << "no exception";
    } catch (const QelException& e) {
        EXPECT_NE(e.Message().find("out.png"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(c.reason), std::string::npos) << e.Message();
    }
    EXPECT_EQ(KindAt(path), before) << "what stood at the path was replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SaveTargetTest,
    testing::Values(SaveTargetCase{"LinkToDevice", LinkToADevice, "a device, not a regular file"},
                    SaveTargetCase{"LinkToLinkToDevice",
                                   [](const QString& p) {
                                       // A chain of two links: following only the first would find
                                       // another link and miss the device behind it.
                                       LinkToADevice(p + ".first");
                                       ASSERT_TRUE(QFile::link(p + ".first", p));
                                   },
                                   "not a regular file"},
                    SaveTargetCase{
                        "Pipe", [](const QString& p) { ASSERT_EQ(mkfifo(QFile::encodeName(p).constData(), 0600), 0); },
                        "a pipe, not a regular file"},
                    SaveTargetCase{"LinkToPipe",
                                   [](const QString& p) {
                                       // The pipe stands beside the path and the link leads to it,
                                       // so the refusal must come from the target. No reader is
                                       // attached, and opening such a pipe for writing could
                                       // block.
                                       ASSERT_EQ(mkfifo(QFile::encodeName(p + ".fifo").constData(), 0600), 0);
                                       ASSERT_TRUE(QFile::link(p + ".fifo", p));
                                   },
                                   "a pipe, not a regular file"},
                    SaveTargetCase{"Socket", MakeSocket, "a socket, not a regular file"},
                    SaveTargetCase{"LinkToFolder",
                                   [](const QString& p) {
                                       ASSERT_TRUE(QDir().mkdir(p + ".d"));
                                       ASSERT_TRUE(QFile::link(p + ".d", p));
                                   },
                                   "a folder, not a regular file"},
                    SaveTargetCase{"LinkLoop", [](const QString& p) { ASSERT_TRUE(QFile::link(p, p)); },
                                   "too many levels of symbolic links"},
                    SaveTargetCase{"LinkToRegularFile",
                                   [](const QString& p) {
                                       QFile target(p + ".real");
                                       ASSERT_TRUE(target.open(QIODevice::WriteOnly));
                                       // The earlier bytes are no image, so the test can load the
                                       // target afterwards only if the save really replaced them.
                                       target.write("earlier");
                                       target.close();
                                       ASSERT_TRUE(QFile::link(p + ".real", p));
                                   },
                                   nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

// A full disk: a small file system of its own, which only root may mount.
class FullDiskTest : public FileTest, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        // A fatal failure in the base class's method ends only that method and does not stop this
        // one.
        FileTest::SetUp();
        mountPoint_ = Path("small");
        ASSERT_TRUE(QDir().mkdir(mountPoint_));
        // 64 KiB is small enough for a modest picture to fill. A skip here leaves out the test
        // body, but TearDown still runs.
        if (geteuid() != 0 || mount("tmpfs", QFile::encodeName(mountPoint_).constData(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "a small file system cannot be mounted here (not root, or no permission)";
        // Set only after the mount has worked, so that TearDown does not try to unmount an
        // ordinary folder.
        mounted_ = true;
    }
    void TearDown() override
    {
        // This happens before the fixture is destroyed: the temporary folder cannot be deleted
        // while something is mounted inside it.
        if (mounted_)
            umount(QFile::encodeName(mountPoint_).constData());
    }
    QString mountPoint_;
    bool mounted_ = false;
};

TEST_P(FullDiskTest, GivesTheSystemsReasonAndLeavesNoFile)
{
    // Noise hardly compresses, and the test counts on 90,000 pixels of it outgrowing the disk in
    // each of the formats.
    const QImage noise = NoiseImage(300, 300, 3);
    const QString path = mountPoint_ + "/out." + GetParam();
    try {
        Variety::SaveImageFile(noise, path);
        FAIL() << "no exception";
    } catch (const QelException& e) {
        // The system's own words must come through, not a general remark that writing failed.
        EXPECT_NE(e.Message().find("No space left on device"), std::string::npos) << e.Message();
        EXPECT_EQ(e.Message().find('\n'), std::string::npos) << e.Message();
    }
    // The half-written file must be gone as well, under whatever name it was written.
    EXPECT_TRUE(QDir(mountPoint_).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

INSTANTIATE_TEST_SUITE_P(Formats, FullDiskTest, testing::Values("png", "jpg", "bmp", "tif"));

// ---------------------------------------------------------------- names

TEST_F(FileTest, LoadTellsALinkLoopADanglingLinkAndANameThatWasNotUtf8)
{
    // The first argument is the target and the second the link: loop.png leads to itself, while
    // dangling.png leads to a name that is never created.
    ASSERT_TRUE(QFile::link(Path("loop.png"), Path("loop.png")));
    ASSERT_TRUE(QFile::link(Path("gone.png"), Path("dangling.png")));
    // A plain check for existence answers no to a loop, a dangling link and a missing file alike,
    // so each case asks for the wording that tells it from the others.
    const std::vector<std::pair<QString, std::string>> cases{
        {Path("loop.png"), "too many levels of symbolic links"},
        {Path("dangling.png"), "symbolic link to a file that does not exist"},
        // What Qt makes of the argument bytes "bad\xff.png".
        {Path(QStringLiteral("bad\uFFFD.png")), "not valid UTF-8"},
        {Path("absent.png"), "does not exist"},
    };
    for (const auto& [path, reason] : cases) {
        try {
            Variety::LoadImageFile(path);
            // Not fatal, so the remaining paths are still tried.
            ADD_FAILURE() << "no exception for " << path.toStdString();
        } catch (const QelException& e) {
            EXPECT_NE(e.Message().find(reason), std::string::npos) << e.Message();
        }
    }
}

// ---------------------------------------------------------------- conversion

struct ConvertCase {
    const char* label;
    std::function<QImage()> source;
    // Exactly one format is right here, unlike in the loading cases.
    QImage::Format expected;
    int tolerance;
};

void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.label; }

class ConvertTest : public testing::TestWithParam<ConvertCase> { };

TEST_P(ConvertTest, GivesTheNearestHandledFormatWithTheSameColours)
{
    const ConvertCase& c = GetParam();
    const QImage source = c.source();
    const QImage handled = Variety::ToHandledFormat(source);
    EXPECT_EQ(handled.format(), c.expected);
    if (handled.format() == QImage::Format_Indexed8) {
        EXPECT_TRUE(IsIdentityGrey(handled));
    }
    ExpectSamePixels(source, handled, c.tolerance);
}

// The expected formats follow from content as well as layout. Grey goes to the indexed format, but
// only when opaque; 24-bit colour goes to BGR888 and other opaque colour to RGB32. Alpha stays
// straight or premultiplied as it was. A tolerance of 1 allows for rounding where 16-bit channels
// with alpha are cut to 8.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConvertTest,
    testing::Values(
        ConvertCase{"Grayscale8", GreyImage, QImage::Format_Indexed8, 0},
        ConvertCase{"Grayscale16", Grey16Image, QImage::Format_Indexed8, 0},
        ConvertCase{"Mono", [] { return MonoImage(); }, QImage::Format_Indexed8, 0},
        ConvertCase{"MonoLSB", [] { return MonoImage(QImage::Format_MonoLSB); }, QImage::Format_Indexed8, 0},
        ConvertCase{"MonoColourPalette",
                    [] {
                        // One bit a pixel does not make an image grey: with red and blue in its
                        // table it must become a colour image.
                        return IndexedImage({qRgb(255, 0, 0), qRgb(0, 0, 255)}, QImage::Format_Mono);
                    },
                    QImage::Format_RGB32, 0},
        ConvertCase{"IndexedReversedGrey", [] { return IndexedImage(ReversedGreyPalette()); }, QImage::Format_Indexed8,
                    0},
        ConvertCase{"IndexedShortGreyPalette",
                    [] {
                        // The table has three entries in no order, so the pixels must be
                        // rewritten: index 1 has to become 200.
                        return IndexedImage({qRgb(9, 9, 9), qRgb(200, 200, 200), qRgb(30, 30, 30)});
                    },
                    QImage::Format_Indexed8, 0},
        ConvertCase{"IndexedGreyWithTransparency",
                    [] {
                        // Every colour is grey, but the grey format has no place for the
                        // transparent entry, so the image has to go to ARGB32.
                        return IndexedImage({qRgb(9, 9, 9), qRgba(200, 200, 200, 0), qRgb(30, 30, 30)});
                    },
                    QImage::Format_ARGB32, 0},
        ConvertCase{"IndexedColour", [] { return IndexedImage(ColourPalette()); }, QImage::Format_RGB32, 0},
        ConvertCase{"RGB888", [] { return ColourImage(QImage::Format_RGB888); }, QImage::Format_BGR888, 0},
        ConvertCase{"BGR888", [] { return ColourImage(QImage::Format_BGR888); }, QImage::Format_BGR888, 0},
        ConvertCase{"RGB32", [] { return ColourImage(QImage::Format_RGB32); }, QImage::Format_RGB32, 0},
        ConvertCase{"ARGB32", [] { return AlphaImage(QImage::Format_ARGB32); }, QImage::Format_ARGB32, 0},
        ConvertCase{"ARGB32Premultiplied", [] { return AlphaImage(QImage::Format_ARGB32_Premultiplied); },
                    QImage::Format_ARGB32_Premultiplied, 0},
        ConvertCase{"RGB16", [] { return ColourImage(QImage::Format_RGB16); }, QImage::Format_RGB32, 0},
        ConvertCase{"RGB30", [] { return ColourImage(QImage::Format_RGB30); }, QImage::Format_RGB32, 0},
        ConvertCase{"RGBX8888", [] { return ColourImage(QImage::Format_RGBX8888); }, QImage::Format_RGB32, 0},
        ConvertCase{"RGBA8888", [] { return AlphaImage(QImage::Format_RGBA8888); }, QImage::Format_ARGB32, 0},
        ConvertCase{"RGBA8888Premultiplied", [] { return AlphaImage(QImage::Format_RGBA8888_Premultiplied); },
                    QImage::Format_ARGB32_Premultiplied, 0},
        ConvertCase{"RGBX64", [] { return ColourImage(QImage::Format_RGBX64); }, QImage::Format_RGB32, 0},
        ConvertCase{"RGBA64", [] { return AlphaImage(QImage::Format_RGBA64); }, QImage::Format_ARGB32, 1},
        ConvertCase{"RGBA64Premultiplied", [] { return AlphaImage(QImage::Format_RGBA64_Premultiplied); },
                    QImage::Format_ARGB32_Premultiplied, 1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ConvertTest, LeavesTheFiveFormatsUncopied)
{
    for (QImage::Format format :
         {QImage::Format_BGR888, QImage::Format_RGB32, QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied}) {
        const QImage source = ColourImage(format);
        // Equal addresses show that the result shares the source's pixels. constBits is needed for
        // this, since asking for writable bits would make a shared image copy itself.
        EXPECT_EQ(Variety::ToHandledFormat(source).constBits(), source.constBits()) << (int)format;
    }
    // A null image must pass through as null, not fail or turn into an empty image of some format.
    EXPECT_TRUE(Variety::ToHandledFormat(QImage()).isNull());
}

// ---------------------------------------------------------------- saving

struct SaveCase {
    const char* fileName;
    const char* contentFormat; // what a reader finds in the file
    int tolerance;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.fileName; }

class SaveTest : public FileTest, public testing::WithParamInterface<SaveCase> { };

TEST_P(SaveTest, WritesTheFormatOfTheExtension)
{
    const SaveCase& c = GetParam();
    const QImage image = SmoothImage();
    Variety::SaveImageFile(image, Path(c.fileName));

    QImageReader reader(Path(c.fileName));
    // Without this the reader may go by the file's extension, and a file of the wrong format under
    // the right name could slip through.
    reader.setDecideFormatFromContent(true);
    EXPECT_EQ(reader.format(), QByteArray(c.contentFormat));
    ExpectSamePixels(image, Variety::LoadImageFile(Path(c.fileName)), c.tolerance);
    // Nothing else may be left in the folder, and the name must keep its letter case.
    EXPECT_EQ(Entries(), QStringList{c.fileName});
}

INSTANTIATE_TEST_SUITE_P(Extensions, SaveTest,
                         testing::Values(SaveCase{"out.png", "png", 0}, SaveCase{"OUT.PNG", "png", 0},
                                         SaveCase{"out.jpg", "jpeg", 8}, SaveCase{"out.Jpeg", "jpeg", 8},
                                         SaveCase{"out.bmp", "bmp", 0}, SaveCase{"out.tif", "tiff", 0},
                                         SaveCase{"out.TIFF", "tiff", 0}),
                         [](const auto& info) {
                             std::string name = info.param.fileName;
                             // GoogleTest allows letters, digits and underscores in a test's name,
                             // so the dot has to go. The two PNG cases stay apart by their case.
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

class SaveHandledFormatTest : public FileTest, public testing::WithParamInterface<QImage::Format> { };

// What the window saves is always one of the five; PNG gives each back whole.
TEST_P(SaveHandledFormatTest, PngRoundTripIsExact)
{
    // ColourImage cannot make the indexed format, which needs a table, so grey comes through the
    // converter. The formats with alpha get varying alpha, and the rest the opaque pattern.
    const QImage image = GetParam() == QImage::Format_Indexed8 ? Variety::ToHandledFormat(GreyImage())
                         : GetParam() == QImage::Format_ARGB32 || GetParam() == QImage::Format_ARGB32_Premultiplied
                             ? AlphaImage(GetParam())
                             : ColourImage(GetParam());
    // Makes sure that the picture is in the format under test; otherwise the round trip would
    // prove nothing about it.
    ASSERT_EQ(image.format(), GetParam());
    Variety::SaveImageFile(image, Path("five.png"));
    const QImage loaded = Variety::LoadImageFile(Path("five.png"));
    ExpectSamePixels(image, loaded, 0);
    // Only grey must come back in its own format. The others are compared by pixels alone, since a
    // PNG does not record how the image lay in memory.
    if (GetParam() == QImage::Format_Indexed8) {
        EXPECT_EQ(loaded.format(), QImage::Format_Indexed8);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SaveHandledFormatTest,
                         testing::Values(QImage::Format_Indexed8, QImage::Format_BGR888, QImage::Format_RGB32,
                                         QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied));

TEST_F(FileTest, PngIsCompressedAtZlibLevel6)
{
    Variety::SaveImageFile(ColourImage(QImage::Format_RGB32, 64, 64), Path("level.png"));
    const QByteArray png = ReadBytes("level.png");
    const auto idat = png.indexOf("IDAT");
    ASSERT_GE(idat, 0);
    // The zlib header's FLEVEL field: 2 is written for level 6 alone.
    const auto flg = (unsigned char)png[idat + 5];
    EXPECT_EQ(flg >> 6, 2);
}

class SaveRefusedTest : public FileTest, public testing::WithParamInterface<const char*> { };

TEST_P(SaveRefusedTest, UnsupportedExtensionThrowsAndWritesNothing)
{
    try {
        Variety::SaveImageFile(ColourImage(QImage::Format_RGB32), Path(GetParam()));
        FAIL() << "no exception";
    } catch (const QelException& e) {
        // The whole sentence is compared, path included, so a new suffix in the table means a
        // change here as well.
        EXPECT_EQ(e.Message(), QStringLiteral("Unsupported file type for \"%1\": the name must end in .png, .jpg, "
                                              ".jpeg, .bmp, .tif, .tiff, .fits, .fit or .fts.")
                                   .arg(QDir::toNativeSeparators(Path(GetParam())))
                                   .toStdString());
    }
    EXPECT_TRUE(Entries().isEmpty());
}

// In out.png.txt the last suffix counts, and the earlier .png must not be enough.
INSTANTIATE_TEST_SUITE_P(Names, SaveRefusedTest, testing::Values("out.gif", "out.webp", "out.png.txt", "noextension"));

TEST_F(FileTest, SaveIntoMissingFolderThrowsAndWritesNothing)
{
    const QString path = Path("missing/out.png");
    try {
        Variety::SaveImageFile(ColourImage(QImage::Format_RGB32), path);
        FAIL() << "no exception";
    } catch (const QelException& e) {
        EXPECT_NE(e.Message().find("out.png"), std::string::npos) << e.Message();
    }
    // An empty listing also shows that the missing folder was not created along the way.
    EXPECT_TRUE(Entries().isEmpty());
}

TEST_F(FileTest, SaveBelowARegularFileThrows)
{
    WriteBytes("plain", "not a folder");
    // Here the parent exists but is a regular file, which must neither be replaced by a folder nor
    // changed.
    EXPECT_THROW(Variety::SaveImageFile(ColourImage(QImage::Format_RGB32), Path("plain/out.png")), QelException);
    EXPECT_EQ(ReadBytes("plain"), QByteArray("not a folder"));
    EXPECT_EQ(Entries(), QStringList{"plain"});
}

TEST_F(FileTest, SaveOfNullImageThrowsAndLeavesTheFile)
{
    WriteBytes("old.png", "earlier content");
    // A null image has nothing to write, so the refusal must not cost the user the file that
    // already has this name.
    EXPECT_THROW(Variety::SaveImageFile(QImage(), Path("old.png")), QelException);
    EXPECT_EQ(ReadBytes("old.png"), QByteArray("earlier content"));
}

TEST_F(FileTest, SaveReplacesAnEarlierFileOnlyOnSuccess)
{
    WriteBytes("result.jpg", "earlier content");

    // JPEG holds at most 65500 pixels a side: the encoder fails mid-way.
    QImage tooWide(70000, 1, QImage::Format_RGB32);
    tooWide.fill(qRgb(1, 2, 3));
    try {
        Variety::SaveImageFile(tooWide, Path("result.jpg"));
        FAIL() << "no exception";
    } catch (const QelException& e) {
        EXPECT_NE(e.Message().find("result.jpg"), std::string::npos) << e.Message();
    }
    // The encoder has already started when it fails, so the earlier bytes survive only if the new
    // ones go somewhere else until the file is complete.
    EXPECT_EQ(ReadBytes("result.jpg"), QByteArray("earlier content"));
    EXPECT_EQ(Entries(), QStringList{"result.jpg"});

    // A good save to the same path then shows that the failed one left nothing in the way, and
    // that replacing works.
    const QImage image = SmoothImage();
    Variety::SaveImageFile(image, Path("result.jpg"));
    ExpectSamePixels(image, Variety::LoadImageFile(Path("result.jpg")), 8);
    EXPECT_EQ(Entries(), QStringList{"result.jpg"});
}

} // namespace

// The bytes past each row's pixels reach files through writers that copy
// whole rows (BMP); the loader clears them so that one image makes one file.
// Grey images are the handled format whose rows have such bytes.
class RowPaddingTest : public testing::TestWithParam<const char*> { };

TEST_P(RowPaddingTest, IsClearedByTheLoader)
{
    // 33 grey pixels take 33 bytes, and QImage rounds rows up to a multiple of four, so each row
    // ends in three bytes that belong to no pixel.
    const QImage source = NoiseImage(33, 9, 3).convertToFormat(QImage::Format_Grayscale8);
    const QByteArray file = Encoded(source, GetParam());
    // Whether the allocator hands the dirty block back to the reader is a matter of chance, so
    // several rounds raise the odds of catching uncleared bytes.
    for (int round = 0; round < 4; ++round) {
        // Freed dirty memory of the decoded image's size, for the reader to reuse.
        std::vector<unsigned char>(36 * 9, 0xAB).clear();
        const QImage image = Variety::LoadImageData(file, "padded");
        ASSERT_EQ(image.format(), QImage::Format_Indexed8);
        // The loop below reads bytes 33 to 35, which exist only if a row really is 36 bytes long.
        ASSERT_EQ(image.bytesPerLine(), 36);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 33; x < 36; ++x)
                ASSERT_EQ(image.constScanLine(y)[x], 0) << "row " << y << ", byte " << x;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RowPaddingTest, testing::Values("png", "bmp", "tif"));
