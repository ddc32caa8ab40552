// The loader's own PNG reader against Qt's (libpng's) decode of the same
// bytes: files assembled here chunk by chunk, their rows random bytes behind
// each filter type, so that every unfilter and conversion is compared with
// libpng's; and damaged files, which it leaves to Qt's reader.

#include "common/QelException.h"
#include "imaging_signal/DeepImage.h"
#include "imaging_signal/DeepRead.h"
#include "imaging_signal/PngRead.h"
#include "imaging_signal/Variety.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QtEndian>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Qel::Common::QelException;
using Qel::Image::DeepImage;
namespace Variety = Qel::Image::Variety;
namespace Png = Qel::Image::Variety::Png;

// Lays out one PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// runs over type and data, so both are joined in body first. Empty data, as for IEND, gives length
// 0 and a CRC over the four type bytes.
QByteArray Chunk(const char* type, const QByteArray& data)
{
    QByteArray out(4, '\0');
    qToBigEndian<quint32>((quint32)data.size(), out.data());
    QByteArray body = QByteArray(type, 4) + data;
    out += body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>((quint32)crc32(0, reinterpret_cast<const Bytef*>(body.constData()), (uInt)body.size()),
                          crc.data());
    return out + crc;
}

QByteArray Be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian<quint32>(v, b.data());
    return b;
}

// compressBound gives the worst-case size for the buffer, compress2 overwrites size with the bytes
// really written, and the resize drops the unused tail. Without it, stray zeros would follow the
// zlib stream into the IDAT data.
QByteArray Deflated(const QByteArray& raw)
{
    uLongf size = compressBound((uLong)raw.size());
    QByteArray out((qsizetype)size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.constData()),
              (uLong)raw.size(), 6);
    out.resize((qsizetype)size);
    return out;
}

// Describes one file to assemble. The defaults give 8-bit RGB, and seven rows are enough for the
// mixed setting to use filters 0 to 4 and then start again with 0 and 1.
struct Spec {
    int width = 13, height = 7;
    int depth = 8;
    int colourType = 2;
    int filter = -1; // -1: row y takes filter y % 5
    qsizetype idatBytes = 0; // 0: one IDAT
    QByteArray before, after; // chunks around the image data
    int interlace = 0;
};

// Samples per pixel for a PNG colour type: one for grey and for palette indices, three for RGB,
// two for grey with alpha, and four for the rest, which here means type 6.
int Channels(int colourType)
{
    return colourType == 0 || colourType == 3 ? 1 : colourType == 2 ? 3 : colourType == 4 ? 2 : 4;
}

// Rows of random bytes, each behind its filter byte.
QByteArray RawRows(const Spec& s, int rows)
{
    // Rounds a row up to whole bytes: 13 grey pixels of 4 bits are 52 bits, so 7 bytes; 13 RGB
    // pixels of 8 bits are 39 bytes.
    const qsizetype rowBytes = ((qsizetype)s.width * Channels(s.colourType) * s.depth + 7) / 8;
    QByteArray raw;
    // The seed depends only on the spec, so repeated calls give the same bytes and a failure can
    // be reproduced. Width, colour type and depth enter it, but the filter does not: cases that
    // differ only in filter carry the same row bytes.
    std::uint32_t seed = 12345u + (std::uint32_t)(s.width * 31 + s.colourType * 7 + s.depth);
    for (int y = 0; y < rows; ++y) {
        // The bytes behind the filter byte are not filtered here. They stand as already filtered
        // data, which works because each of the filters 0 to 4 can be undone on arbitrary bytes.
        raw.append((char)(s.filter < 0 ? y % 5 : s.filter));
        for (qsizetype i = 0; i < rowBytes; ++i) {
            // The unsigned arithmetic wraps at 32 bits by design, and the top byte is taken
            // because the low bits of such a generator repeat with short periods.
            seed = seed * 1664525u + 1013904223u;
            raw.append((char)(seed >> 24));
        }
    }
    return raw;
}

// Takes the compressed stream separately from the spec, so that tests can pair a valid header with
// a stream that is too short, too long or corrupt. The chunk CRCs are computed here, so they still
// match such a stream.
QByteArray Assemble(const Spec& s, const QByteArray& stream)
{
    QByteArray header = Be32((quint32)s.width) + Be32((quint32)s.height);
    // The two zero bytes are the compression and filter methods, for which PNG defines only 0.
    // With the interlace byte they complete the 13 bytes of IHDR.
    header.append((char)s.depth).append((char)s.colourType).append('\0').append('\0').append((char)s.interlace);
    QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) + s.before;
    // With idatBytes at 0 the piece is the whole stream, giving a single IDAT. Otherwise mid()
    // clips the last piece: 250 bytes in pieces of 100 become 100, 100 and 50.
    const qsizetype piece = s.idatBytes > 0 ? s.idatBytes : std::max<qsizetype>(stream.size(), 1);
    for (qsizetype at = 0; at < stream.size(); at += piece)
        png += Chunk("IDAT", stream.mid(at, piece));
    return png + s.after + Chunk("IEND", {});
}

QByteArray MakePng(const Spec& s) { return Assemble(s, Deflated(RawRows(s, s.height))); }

QImage QtDecode(const QByteArray& png)
{
    QBuffer buffer;
    buffer.setData(png);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    return reader.read();
}

// Runs the reader under test directly, without the loader's fallback to Qt. An empty result means
// that it left the file to Qt's reader.
std::optional<Png::Decoded> OwnDecode(const QByteArray& png, bool deep)
{
    QBuffer buffer;
    buffer.setData(png);
    buffer.open(QIODevice::ReadOnly);
    return Png::Decode(buffer, "test.png", deep);
}

QByteArray ProfileChunk(const QByteArray& profile)
{
    // The explicit length keeps both zero bytes: seven letters of name, its terminator, and
    // compression method 0. The deflated profile follows directly.
    QByteArray data("profile\0\0", 9);
    return Chunk("iCCP", data + Deflated(profile));
}

// The last byte, 1, states that the two densities are per metre, the unit of QImage's dotsPerMeter
// values they are compared with.
QByteArray PhysChunk(quint32 x, quint32 y) { return Chunk("pHYs", Be32(x) + Be32(y) + QByteArray(1, '\1')); }

struct Case {
    std::string label;
    Spec spec;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the label rather than a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    const std::pair<int, const char*> types[] = {{0, "Grey"}, {4, "GreyAlpha"}, {2, "Rgb"}, {6, "Rgba"}};
    for (const auto& [type, typeName] : types)
        for (int depth : {8, 16})
            for (int filter : {-1, 0, 1, 2, 3, 4}) {
                Spec s;
                s.colourType = type;
                s.depth = depth;
                s.filter = filter;
                // Builds labels such as Rgb8FilterMixed or Grey16Filter0. They become test names,
                // so they must be unique and hold only letters, digits and underscores.
                cases.push_back({std::string(typeName) + std::to_string(depth) + "Filter"
                                     + (filter < 0 ? std::string("Mixed") : std::to_string(filter)),
                                 s});
            }
    Spec one;
    one.width = one.height = 1;
    cases.push_back({"OnePixel", one});
    Spec wide;
    // 1001 bytes per row is no multiple of four, to which QImage aligns scan lines. An 8-bit image
    // therefore has three padding bytes per line for the test to look at.
    wide.width = 1001;
    wide.height = 3;
    wide.colourType = 0;
    cases.push_back({"OddWidthGrey", wide});
    Spec pieces;
    pieces.width = 64;
    pieces.height = 40;
    // A row takes 1 + 64 * 3 = 193 bytes and random bytes hardly compress, so rows run across the
    // borders of these 100-byte chunks.
    pieces.idatBytes = 100;
    cases.push_back({"ManyIdats", pieces});
    Spec gamma;
    // gAMA stores the value times 100000, so this is 0.45455, or about 1/2.2.
    gamma.before = Chunk("gAMA", Be32(45455));
    cases.push_back({"Gamma", gamma});
    Spec chromaticities;
    // cHRM holds x and y for the white point, red, green and blue in that order, also times
    // 100000: 31270 is 0.3127.
    chromaticities.before = Chunk("gAMA", Be32(45455))
                            + Chunk("cHRM", Be32(31270) + Be32(32900) + Be32(64000) + Be32(33000) + Be32(30000)
                                                + Be32(60000) + Be32(15000) + Be32(6000));
    cases.push_back({"GammaAndChromaticities", chromaticities});
    Spec srgb;
    srgb.before = Chunk("sRGB", QByteArray(1, '\0')) + Chunk("gAMA", Be32(45455));
    cases.push_back({"Srgb", srgb});
    Spec profile;
    profile.depth = 16;
    profile.colourType = 6;
    // The two densities differ so that swapped axes would show. The deep test repeats 5905 as its
    // expected value, so change both together.
    profile.before = ProfileChunk(QColorSpace(QColorSpace::AdobeRgb).iccProfile()) + PhysChunk(5905, 2953);
    cases.push_back({"Rgba16ProfileAndResolution", profile});
    Spec texts;
    texts.before =
        Chunk("tEXt", QByteArray("Title\0Before", 12)) + Chunk("oFFs", Be32(3) + Be32(5) + QByteArray(1, '\0'));
    // This text stands behind the image data, so a reader that stops at the last IDAT would miss
    // it.
    texts.after = Chunk("tEXt", QByteArray("Comment\0After", 13));
    cases.push_back({"TextAndOffset", texts});
    return cases;
}

class PngReadTest : public testing::TestWithParam<Case> { };

TEST_P(PngReadTest, GivesWhatQtsReaderAndTheHandledFormatGive)
{
    const QByteArray png = MakePng(GetParam().spec);
    const QImage qt = QtDecode(png);
    ASSERT_FALSE(qt.isNull());
    const QImage expected = Variety::ToHandledFormat(qt);
    const std::optional<Png::Decoded> own = OwnDecode(png, false);
    ASSERT_TRUE(own.has_value()) << "left to Qt's reader";
    ASSERT_FALSE(own->deep);
    const QImage& got = own->picture;
    EXPECT_EQ(got.format(), expected.format());
    EXPECT_EQ(got.colorTable(), expected.colorTable());
    // Stops the test on a size mismatch, since the loop below reads both images by the height and
    // row length of the first.
    ASSERT_EQ(got.size(), expected.size());
    // Every pixel, and the padding of each row cleared as the loader clears it.
    const qsizetype used = ((qsizetype)got.width() * got.depth() + 7) / 8;
    for (int y = 0; y < got.height(); ++y) {
        const auto* row = reinterpret_cast<const char*>(got.constScanLine(y));
        ASSERT_EQ(QByteArray(row, used), QByteArray(reinterpret_cast<const char*>(expected.constScanLine(y)), used))
            << "row " << y;
        // Only the reader's own padding is checked for zeros; the expected image's padding bytes
        // play no part in the comparison.
        EXPECT_EQ(QByteArray(row + used, got.bytesPerLine() - used), QByteArray(got.bytesPerLine() - used, '\0'));
    }
    EXPECT_EQ(got.colorSpace(), expected.colorSpace());
    EXPECT_EQ(got.colorSpace().iccProfile(), expected.colorSpace().iccProfile());
    EXPECT_EQ(got.dotsPerMeterX(), expected.dotsPerMeterX());
    EXPECT_EQ(got.dotsPerMeterY(), expected.dotsPerMeterY());
    EXPECT_EQ(got.offset(), expected.offset());
    EXPECT_EQ(got.textKeys(), expected.textKeys());
    for (const QString& key : expected.textKeys())
        EXPECT_EQ(got.text(key), expected.text(key)) << key.toStdString();
}

TEST_P(PngReadTest, SixteenBitFilesGiveTheDeepPlanesOfQtsDecode)
{
    const Spec& spec = GetParam().spec;
    if (spec.depth != 16)
        GTEST_SKIP() << "8-bit files make no deep image";
    const QByteArray png = MakePng(spec);
    const QImage qt = QtDecode(png);
    ASSERT_FALSE(qt.isNull());
    const std::shared_ptr<DeepImage> expected =
        Variety::Deep::FromSixteenBitPicture(qt, spec.colourType == 0 || spec.colourType == 4);
    const std::optional<Png::Decoded> own = OwnDecode(png, true);
    ASSERT_TRUE(own.has_value() && own->deep) << "left to Qt's reader";
    EXPECT_TRUE(own->picture.isNull());
    const DeepImage& got = *own->deep;
    EXPECT_EQ(got.size, expected->size);
    EXPECT_EQ(got.hasAlpha, expected->hasAlpha);
    EXPECT_EQ(got.iccProfile, expected->iccProfile);
    ASSERT_EQ(got.planes.size(), expected->planes.size());
    // The floats must match exactly, with no tolerance, so both paths have to scale samples in the
    // same way.
    for (std::size_t p = 0; p < got.planes.size(); ++p)
        EXPECT_TRUE(got.planes[p].Data()
                    == std::vector<float>(expected->planes[p].Data().begin(), expected->planes[p].Data().end()))
            << "plane " << p;
    // Among the 16-bit cases only the one with a pHYs chunk states a density; the others must
    // report 0.
    const int stated = spec.before.contains("pHYs") ? 5905 : 0;
    EXPECT_EQ(got.dotsPerMeterX, stated);
}

INSTANTIATE_TEST_SUITE_P(Variants, PngReadTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.label; });

// The kinds Qt's reader keeps: their results are its own. A stream longer
// than the rows is among them, which Qt's reader reads without a word.
TEST(PngReadLeavesToQt, InterlacedPaletteFewerBitsTransparencyAndALongStream)
{
    Spec interlaced;
    // In a single-pixel image only the first interlacing pass holds data, so the plain one-row
    // stream is valid interlaced data as well.
    interlaced.width = interlaced.height = 1; // one pass, one row
    interlaced.interlace = 1;
    Spec palette;
    palette.colourType = 3;
    // A full table of 256 entries makes every random index byte valid.
    palette.before = Chunk("PLTE", QByteArray(3 * 256, '\x40'));
    Spec fewerBits;
    fewerBits.colourType = 0;
    fewerBits.depth = 4;
    Spec transparent;
    // For RGB, tRNS names one colour as three 16-bit samples, hence six bytes.
    transparent.before = Chunk("tRNS", QByteArray(6, '\0'));
    // The header states seven rows and the stream holds eight.
    const QByteArray longStream = Assemble(Spec(), Deflated(RawRows(Spec(), Spec().height + 1)));
    for (const QByteArray& png :
         {MakePng(interlaced), MakePng(palette), MakePng(fewerBits), MakePng(transparent), longStream}) {
        EXPECT_FALSE(OwnDecode(png, false).has_value());
        EXPECT_FALSE(OwnDecode(png, true).has_value());
        QImage loaded;
        ASSERT_NO_THROW(loaded = Variety::LoadImageData(png, "kept.png"));
        EXPECT_EQ(loaded, Variety::ToHandledFormat(QtDecode(png)));
    }
}

struct Damage {
    const char* label;
    // A function rather than finished bytes, so the file is built when its test runs and not when
    // the tests are registered.
    std::function<QByteArray()> make;
    const char* told; // in the loader's message
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

// Each row takes 1 + 40 * 3 = 121 bytes, 3630 in all, which hardly compress, so the stream fills
// several 300-byte IDATs. The damage cases below count on these sizes.
Spec Photo()
{
    Spec s;
    s.width = 40;
    s.height = 30;
    s.idatBytes = 300;
    return s;
}

class PngDamageTest : public testing::TestWithParam<Damage> { };

// Each is refused as the loader refused it before (Qt's path tells), and
// never decoded here.
TEST_P(PngDamageTest, IsLeftToQtsPathWhichRefusesIt)
{
    const QByteArray png = GetParam().make();
    EXPECT_FALSE(OwnDecode(png, false).has_value());
    EXPECT_FALSE(OwnDecode(png, true).has_value());
    try {
        Variety::LoadImageData(png, "bad.png");
        FAIL() << "read";
    } catch (const QelException& e) {
        EXPECT_NE(e.Message().find("the image data is damaged or incomplete"), std::string::npos) << e.Message();
        EXPECT_NE(e.Message().find(GetParam().told), std::string::npos) << e.Message();
    }
}

// ShortStream is a complete zlib stream holding 29 of 30 rows. TruncatedFile ends inside the fifth
// IDAT: 33 bytes of signature and IHDR and four chunks of 312 make 1281, and the fifth would reach
// 1593, past the 1500 kept.
INSTANTIATE_TEST_SUITE_P(
    Files, PngDamageTest,
    testing::Values(Damage{"BadIdatCrc",
                           [] {
                               QByteArray png = MakePng(Photo());
                               const qsizetype idat = png.indexOf("IDAT");
                               // Past the four type letters and the 300 data bytes lies the first
                               // byte of the stored CRC. The flipped bit is there, so the
                               // compressed data itself stays intact.
                               png[idat + 4 + 300] = (char)(png[idat + 4 + 300] ^ 1);
                               return png;
                           },
                           "its IDAT chunk fails its CRC"},
                    Damage{"ShortStream", [] { return Assemble(Photo(), Deflated(RawRows(Photo(), 29))); },
                           "its image data ends early"},
                    Damage{"CutStream",
                           [] {
                               const QByteArray stream = Deflated(RawRows(Photo(), 30));
                               // Cuts off the checksum at the end of the stream and some row data
                               // before it. The chunk is made afterwards, so its CRC is right and
                               // only the stream is incomplete.
                               return Assemble(Photo(), stream.left(stream.size() - 40));
                           },
                           "its image data ends early"},
                    Damage{"BadFilterByte",
                           [] {
                               QByteArray raw = RawRows(Photo(), 30);
                               // Offset 121 * 12 is the filter byte of row 12. PNG defines filters
                               // 0 to 4, so 5 is invalid, though the stream inflates to its full
                               // length.
                               raw[(1 + 40 * 3) * 12] = 5;
                               return Assemble(Photo(), Deflated(raw));
                           },
                           "Unable to read image data"},
                    Damage{"CorruptStream",
                           [] {
                               QByteArray stream = Deflated(RawRows(Photo(), 30));
                               // Bytes 0 and 1 are the zlib header, so byte 2 opens the first
                               // deflate block, whose type sits in its low bits.
                               stream[2] = (char)0xff; // a reserved block type
                               return Assemble(Photo(), stream);
                           },
                           "its compressed image data is corrupt"},
                    Damage{"TruncatedFile", [] { return MakePng(Photo()).left(1500); }, "longer than the file"}),
    [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.label); });

} // namespace
